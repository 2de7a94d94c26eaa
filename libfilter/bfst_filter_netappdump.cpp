// The BSD dump format that NetApp filers write: 1024-byte big-endian
// headers (magic 0x0000EA6C at 24, the 256 words summing to 84446), each
// followed by `count` 1024-byte records. For an inode's data the file size
// tells where the file ends inside its last record: a boundary there, and
// the rest of the record is padding.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kHeader = 1024;
constexpr uint32_t kChecksum = 84446;
const uint8_t kMagic[4] = {0x00, 0x00, 0xEA, 0x6C};

struct Context {
  uint32_t type;       // of the last header
  uint64_t accounted;  // file bytes of the current inode so far
};

uint32_t no_match(Context* c, bfst_filter_result* r) {
  *c = Context{};
  status(r, BFST_FILTER_NO_MATCH);
  return 0;
}

uint32_t scan(void* context, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n < kHeader) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  const uint32_t type = be32(d);
  if (type < 1 || type > 7 || std::memcmp(d + 24, kMagic, 4) != 0) return no_match(c, r);
  const bool counted = type != 1 && type != 5;
  const uint32_t count = counted ? be32(d + 160) : 0;
  if (counted && (count & 0x80000000u) != 0) return no_match(c, r);
  uint32_t sum = 0;
  for (uint64_t i = 0; i < kHeader; i += 4) sum += be32(d + i);
  if (sum != kChecksum) return no_match(c, r);
  c->type = type;
  if (type == 2) c->accounted = 0;
  const int64_t next = a + static_cast<int64_t>(kHeader + uint64_t{count} * kHeader);
  header(r, kHeader, next);
  if (type != 2 && type != 4) {
    if (count != 0) boundary(r, next);
    return 0;
  }
  // Inode data: the file ends in this header's records when the bytes
  // accounted reach its size.
  const uint64_t size = be64(d + 40);
  const uint64_t before = c->accounted;
  const uint64_t added = uint64_t{count} * kHeader;
  if (size < before || before + added < before) return no_match(c, r);
  c->accounted = before + added;
  if (c->accounted >= size) {
    const uint64_t excess = c->accounted - size;
    if (excess > 0xFFFFFFFFu) return no_match(c, r);
    const int64_t end = a + static_cast<int64_t>(kHeader + (size - before));
    boundary(r, end);
    if (excess != 0) region(r, BFST_FILTER_MARK_PADDING, end, excess);
    c->accounted = 0;
  }
  return 0;
}

}  // namespace

void bfst_filter_netappdump_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create_plain<Context>, scan, next_marker_none, shift_plain, marker_at_with_context<24>,
                                             destroy_plain};
  fill(d, "netappdump", 21, "7.2.4", 1, kMagic, 4, 1024, ops);
}
