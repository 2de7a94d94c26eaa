// SVR4 cpio in the "newc" ASCII form: a 110-byte header of 8-digit
// hexadecimal fields after "070701", then the NUL-terminated name, padded to
// a multiple of 4; the file data follows and is padded to a multiple of 4.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kHeader = 110;
// 110 + 1938 is 2048, the window given in the descriptor, so an accepted header and its name
// always fit in one window.
constexpr uint64_t kMaxName = 1938;

}  // namespace

// Eight digits fill exactly 32 bits, so the shift loses nothing: "0000001F" gives 31. On a bad
// digit *value keeps its old content.
bool bfst::bfst_filter_hex8(const uint8_t* p, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = p[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    v = v << 4 | digit;
  }
  *value = v;
  return true;
}

namespace {

uint32_t scan(void*, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  if (r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n < kHeader) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  uint32_t check = 0, size = 0, name_size = 0;
  // The three fields are parsed before anything depends on them, and the name length is bounded
  // here so that the next test cannot ask for more than a window.
  if (std::memcmp(d, "070701", 6) != 0 || !bfst_filter_hex8(d + 102, &check) || check != 0 ||
      !bfst_filter_hex8(d + 54, &size) || !bfst_filter_hex8(d + 94, &name_size) || name_size > kMaxName) {
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  if (n < kHeader + name_size) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  // The zero test must come first, because name_size - 1 would wrap around otherwise. The name has
  // to end in a NUL and contain no earlier one.
  if (name_size == 0 || d[kHeader + name_size - 1] != 0 || std::memchr(d + kHeader, 0, name_size - 1) != nullptr) {
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  // For name_size 5 this is (115 + 3) & ~3 = 116. With size 5 the data ends at a + 121, 3 bytes of
  // padding follow and scanning resumes at a + 124.
  const uint64_t length = (kHeader + name_size + 3) & ~uint64_t{3};
  const int64_t data_end = a + static_cast<int64_t>(length + size);
  header(r, length, data_end);
  if (size % 4 != 0) {
    const uint64_t padding = 4 - size % 4;
    boundary(r, data_end);
    region(r, BFST_FILTER_MARK_PADDING, data_end, padding);
    r->next_offset = data_end + static_cast<int64_t>(padding);
  } else if (size != 0) {
    boundary(r, data_end);
  }
  return 0;
}

}  // namespace

void bfst_filter_cpio_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create_none, scan, next_marker_none, shift_none, marker_at<0>,
                                             destroy_none};
  fill(d, "cpio_newc", 20, "SVR4", 1, "070701", 6, 2048, ops);
}
