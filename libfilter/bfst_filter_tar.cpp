// POSIX tar (ustar, pax, GNU): 512-byte headers with "ustar" at 257, an
// octal checksum and size. A header is metadata; a pax extended header ('x'
// or 'g') counts its records as metadata too. The file data ends at a
// forced boundary and the zeros that pad it to 512 bytes are padding.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kBlock = 512;

bool octal(uint8_t c) { return c >= '0' && c <= '7'; }

// The value of an octal field of `width` positions after leading spaces;
// false when only spaces remain or another character appears.
bool octal_field(const uint8_t* p, int width, uint64_t* value, bool all_spaces_is_zero) {
  int i = 0;
  while (i < width && p[i] == ' ') ++i;
  if (i == width) {
    *value = 0;
    return all_spaces_is_zero;
  }
  uint64_t v = 0;
  for (; i < width; ++i) {
    if (!octal(p[i])) return false;
    v = v << 3 | static_cast<uint64_t>(p[i] - '0');
  }
  *value = v;
  return true;
}

uint32_t scan(void*, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  if (r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n < kBlock) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  if (std::memcmp(d + 257, "ustar", 5) != 0) {
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  uint64_t sum = 256;
  for (int i = 0; i < 148; ++i) sum += d[i];
  for (int i = 156; i < 512; ++i) sum += d[i];
  uint64_t stored = 0, size = 0;
  if (!octal_field(d + 148, d[154] == 0 ? 6 : 7, &stored, false) || stored == 0 || stored != sum ||
      !octal_field(d + 124, 11, &size, true)) {
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  const bool extended = d[156] == 'x' || d[156] == 'g';
  // Sizes of extended headers count as metadata, which the header length
  // must be able to carry.
  if (extended && size > 0xFFFFFFFFu - kBlock) {
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  const int64_t data_end = a + static_cast<int64_t>(kBlock + size);
  const uint64_t padding = (kBlock - size % kBlock) % kBlock;
  header(r, extended ? kBlock + size : kBlock, data_end + static_cast<int64_t>(padding));
  boundary(r, data_end);
  if (padding != 0) region(r, BFST_FILTER_MARK_PADDING, data_end, padding);
  return 0;
}

}  // namespace

void bfst_filter_tar_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create_none, scan, next_marker_none, shift_none, marker_at<257>,
                                             destroy_none};
  fill(d, "tar", 10, "POSIX 1003.1-1990", 1, "ustar", 5, 512, ops);
}
