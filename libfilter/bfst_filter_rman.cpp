// Oracle RMAN backup pieces: fixed-size blocks (2 KiB to 32 KiB) whose
// first word names the format and size (06 F 00 00 for a header block),
// whose bytes 8 and 9 repeat in the last two bytes and whose first byte
// repeats three bytes from the end; a flag may ask for a 16-bit XOR
// checksum over the block. A header block's metadata runs to a length that
// its format word gives, its 4-byte tail is metadata too, and data blocks
// pass through. Blocks are trusted once four in a row (or one with a good
// checksum) check out.
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint8_t kFormats[5] = {0x62, 0x82, 0xA2, 0xC2, 0xE2};

enum State : uint8_t { kNone = 0, kHeaderBlock = 1, kTail = 2, kDataBlock = 3 };

struct Context {
  uint8_t previous;
  uint8_t state;
  uint8_t header_seen;
  uint32_t descriptor_size;
  uint32_t size;       // of the current block
  uint32_t validated;  // consecutive good blocks, up to 4
  uint32_t first_word;
};

struct Reported {
  uint32_t format;
  uint32_t length;
};
constexpr Reported kLengths[] = {
    {0x10100, 112}, {0x10200, 114}, {0x10300, 116}, {0x10400, 118}, {0x10500, 120}, {0x10600, 122}, {0x10700, 124},
    {0x11000, 144}, {0x11200, 148}, {0x11400, 150}, {0x11600, 154}, {0x11800, 190}, {0x11900, 160}, {0x12000, 174},
    {0x12300, 180}, {0x12C00, 198}, {0x20700, 128}, {0x20800, 130}, {0x30200, 122},
};

// Block size of format byte f, 0 for none.
uint32_t size_of(uint8_t f) {
  for (uint32_t k = 0; k < 5; ++k)
    if (kFormats[k] == f) return 2048u << k;
  return 0;
}

void reset(Context* c) {
  const uint32_t size = c->descriptor_size;
  *c = Context{};
  c->descriptor_size = size;
  c->size = size;
}

uint32_t no_match(Context* c, bfst_filter_result* r) {
  reset(c);
  status(r, BFST_FILTER_NO_MATCH);
  return 0;
}

bool block_ok(const uint8_t* b, uint32_t s, const uint8_t* w) {
  if (b[8] != b[s - 2] || b[9] != b[s - 1] || b[0] != b[s - 3]) return false;
  return b[0] == 0x06 ? std::memcmp(b, w, 4) == 0 : std::memcmp(b + 1, w + 1, 3) == 0;
}

bool checksum_ok(const uint8_t* b, uint32_t s) {
  uint16_t x = 0;
  for (uint32_t i = 0; i < s; i += 2) x ^= be16(b + i);
  return x == 0;
}

uint32_t scan(void* context, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (n <= 3) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  const uint32_t format_size = d[2] == 0 && d[3] == 0 ? size_of(d[1]) : 0;
  uint8_t kind;
  uint32_t s;
  if (d[0] == 0x06 && format_size != 0) {
    kind = kHeaderBlock;
    s = format_size;
  } else if (d[1] == 0x06) {
    kind = kTail;
    s = c->size;
  } else if (format_size != 0) {
    kind = kDataBlock;
    s = format_size;
  } else {
    return no_match(c, r);
  }
  if (kind == kTail) {
    if (c->header_seen && c->state == kHeaderBlock) {
      c->previous = c->state;
      c->state = kTail;
      c->header_seen = 0;
      header(r, 4, a + 4);
      return 0;
    }
    if (n >= s) return no_match(c, r);
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  // Judging a block reads all of it: wait until it is all there.
  if (n < s) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  bool accepted = false;
  for (uint64_t j = 0; !accepted; j += s) {
    if (j + s > n || !block_ok(d + j, s, d)) return no_match(c, r);
    if (++c->validated > 3) {
      c->validated = 4;
      accepted = true;
      break;
    }
    const uint8_t flag = d[j + 15];
    if (flag > 15) return no_match(c, r);
    if ((flag & 0x4) != 0) {
      if (!checksum_ok(d + j, s)) return no_match(c, r);
      accepted = true;
    }
  }
  c->previous = c->state;
  c->state = kind;
  c->size = s;
  c->first_word = be32(d);
  if (kind == kDataBlock) {
    status(r, BFST_FILTER_SKIP);
    r->next_offset = a + s;
    return 0;
  }
  uint32_t length = 224;
  uint32_t padding = 0;
  for (uint32_t o = 96; o <= 120; o += 8) {
    if (be16(d + o) != 0xFFFF) continue;
    const uint32_t format = be32(d + o - 4);
    padding = be16(d + o + 5);
    for (const Reported& e : kLengths)
      if (e.format == format) length = o - 96 + e.length;
    break;
  }
  if (s - length - 3 <= padding) {
    length = 224;
    padding = 0;
  }
  header(r, length, a + s - 4);
  if (padding != 0) region(r, BFST_FILTER_MARK_PADDING, a + length, padding);
  c->header_seen = 1;
  return 0;
}

uint32_t create_sized(void** context, uint32_t size) {
  if (context == nullptr) return BFST_FILTER_ERROR;
  auto* c = static_cast<Context*>(context_alloc(sizeof(Context)));
  if (c == nullptr) return BFST_FILTER_ERROR;
  c->descriptor_size = size;
  c->size = size;
  *context = c;
  return 0;
}

template <uint32_t K>
uint32_t create(bv_log*, const void*, void*, void** context) {
  return create_sized(context, 2048u << K);
}

}  // namespace

void bfst_filter_rman_descriptor(bfst_filter_descriptor* d, uint32_t k) {
  static const bfst_filter_operations ops[5] = {
      {create<0>, scan, next_marker_none, shift_none, marker_at_with_context<0>, destroy_plain},
      {create<1>, scan, next_marker_none, shift_none, marker_at_with_context<0>, destroy_plain},
      {create<2>, scan, next_marker_none, shift_none, marker_at_with_context<0>, destroy_plain},
      {create<3>, scan, next_marker_none, shift_none, marker_at_with_context<0>, destroy_plain},
      {create<4>, scan, next_marker_none, shift_none, marker_at_with_context<0>, destroy_plain},
  };
  static const char* const names[5] = {"rman2K", "rman4K", "rman8K", "rman16K", "rman32K"};
  if (k > 4) k = 4;
  const uint8_t marker[4] = {0x06, kFormats[k], 0x00, 0x00};
  fill(d, names[k], static_cast<uint8_t>(15 + k), "10.2.0.1.0", 1, marker, 4, 32768, ops[k]);
}
