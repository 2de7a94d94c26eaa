// HP Data Protector media blocks: a block header ("nNBSABCD", block size at
// 40) opens each block of 8 KiB to 1 MiB; inside it, records that begin
// 0xAA 0xAA 0xAA 0xAA carry a code that tells their kind, and a record that
// begins 0xBB 0xBB 0xBB 0xBB "ABCD" (kind 2) right after the block header
// tells how much of the block is metadata still to come. The context follows
// the bytes left in the current block.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kWindow = 120;

struct Context {
  uint32_t remaining;  // bytes left in the current media block
  uint32_t pending;    // metadata still to come
  uint8_t has_pending;
};

// Kinds: 0 anything else, 1 block header, 2 the BB..ABCD record, 3..10 the
// AA records of codes 0..9 (codes 4 and 7 are kind 0).
int kind_at(const uint8_t* p) {
  static const int kByCode[10] = {3, 4, 5, 6, 0, 7, 8, 0, 9, 10};
  static const uint8_t aa[4] = {0xAA, 0xAA, 0xAA, 0xAA}, bb[4] = {0xBB, 0xBB, 0xBB, 0xBB};
  if (std::memcmp(p, aa, 4) == 0) {
    uint32_t code = be32(p + 4);
    return code < 10 ? kByCode[code] : 0;
  }
  if (std::memcmp(p, "nNBS", 4) == 0) return std::memcmp(p + 4, "ABCD", 4) == 0 ? 1 : 0;
  if (std::memcmp(p, bb, 4) == 0) return std::memcmp(p + 4, "ABCD", 4) == 0 ? 2 : 0;
  return 0;
}

uint32_t no_match(Context* c, bfst_filter_result* r) {
  *c = Context{};
  status(r, BFST_FILTER_NO_MATCH);
  return 0;
}

uint32_t block_header(Context* c, bfst_filter_result* r, int64_t a, const uint8_t* d) {
  if (be32(d + 32) != 1000) return no_match(c, r);
  *c = Context{};
  const uint32_t size = be32(d + 40);
  if (size < 8192 || size > 1048576) return no_match(c, r);
  c->remaining = size - 80;
  uint64_t length;
  if (kind_at(d + 80) == 2) {
    const uint32_t o = be32(d + 108), rr = be32(d + 112);
    if (!(rr <= o && o <= c->remaining)) return no_match(c, r);
    if (rr < o) {
      c->pending = o - rr;
      c->has_pending = 1;
    }
    c->remaining = size - 224;
    length = 144;
  } else {
    c->remaining = 0;
    length = size - 80;
  }
  header(r, length, a + static_cast<int64_t>(length));
  return 0;
}

uint32_t scan(void* context, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n < kWindow) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  const int kind = kind_at(d);
  if (kind == 1) return block_header(c, r, a, d);
  if (kind == 2) return no_match(c, r);
  if (kind == 0) {
    if (c->has_pending && c->pending == c->remaining) {
      const uint32_t length = c->pending;
      *c = Context{};
      header(r, length, a + length);
      return 0;
    }
    if (kind_at(d + 80) == 1) {
      header(r, 80, a + 80);
      return 0;
    }
    return no_match(c, r);
  }
  if (be32(d + 12) != 1002) return no_match(c, r);
  if (kind == 8) {
    const uint32_t length = c->remaining;
    *c = Context{};
    header(r, length, a + length);
    return 0;
  }
  const uint64_t g = be32(d + 20);
  const uint64_t h = (g + 7) & ~uint64_t{7};
  if (c->remaining < h || ((kind == 5 || kind == 6) && h < 88)) return no_match(c, r);
  if (h != g) region(r, BFST_FILTER_MARK_PADDING, a + static_cast<int64_t>(g), h - g);
  header(r, kind == 5 || kind == 6 ? 88 : g, a + static_cast<int64_t>(h));
  if (kind == 7) boundary(r, a);
  c->remaining -= static_cast<uint32_t>(h);
  return 0;
}

}  // namespace

void bfst_filter_hpdp_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create_plain<Context>, scan, next_marker_none, shift_plain, marker_at_with_context<0>,
                                             destroy_plain};
  fill(d, "hpdp", 14, "V6.0", 1, "nNBSABCD", 8, 120, ops);
}
