// Luminex virtual-tape blocks: a 24-byte header ("1XENIMUL", the previous
// block's data length, "LUMINEX1", this block's data length) before each
// block of data. Consecutive headers must agree on the length between them.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kHeader = 24;
constexpr uint32_t kMaxLength = 0x40000;
constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Context {
  uint32_t previous;  // data length the last header announced
};

uint32_t create(bv_log*, const void*, void*, void** context) {
  if (context == nullptr) return BFST_FILTER_ERROR;
  auto* c = static_cast<Context*>(context_alloc(sizeof(Context)));
  if (c == nullptr) return BFST_FILTER_ERROR;
  c->previous = kNone;
  *context = c;
  return 0;
}

uint32_t scan(void* context, bv_log* log, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n < kHeader) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  if (std::memcmp(d, "1XENIMUL", 8) != 0) {
    warn(log, "Encountered unexpected Luminex header format. No data loss occurred. Dedupe performance may be "
              "impacted.");
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  const uint32_t previous = be32(d + 8), length = be32(d + 20);
  if ((c->previous != kNone && previous != c->previous) || length > kMaxLength || previous > kMaxLength) {
    warn(log, "Filter encountered unexpected Luminex header format. No data loss occurred. Dedupe performance may "
              "be impacted.");
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  c->previous = length;
  header(r, kHeader, a + static_cast<int64_t>(kHeader + length));
  return 0;
}

}  // namespace

void bfst_filter_luminex_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create, scan, next_marker_none, shift_plain, marker_at_with_context<12>, destroy_plain};
  fill(d, "luminex", 26, "v1.0.1.6", 1, "LUMINEX1", 8, 24, ops);
}
