// The Microsoft Tape Format: descriptor blocks (52-byte common header,
// "FILE", "DIRB", ...) and stream headers (22 bytes, "STAN", "SPAD", ...),
// each with a 16-bit XOR checksum, aligned on 4 bytes. The scan walks the
// structures from the offset: everything up to a file's data stream is
// metadata, the data stream's contents are data (a boundary after them), and
// the streams after the data up to the next data stream are metadata again.
// A "SPAD" stream or a block's room before its first event is padding.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kStreamHeader = 22;
constexpr uint64_t kBlockHeader = 52;
constexpr uint64_t k4G = uint64_t{1} << 32;

struct Identifier {
  char name[5];
  bool stream;  // a stream header; else a descriptor block
};
// Sorted for the binary search.
constexpr Identifier kIdentifiers[] = {
    {"ADAT", true},  {"CFIL", false}, {"CPAD", true},  {"CRPT", true},  {"CSUM", true},  {"DIRB", false},
    {"EOTM", false}, {"ESET", false}, {"ESPB", false}, {"FDD2", true},  {"FILE", false}, {"FNAM", true},
    {"MAP2", true},  {"MFID", true},  {"NACL", true},  {"NTEA", true},  {"NTED", true},  {"NTOI", true},
    {"NTPR", true},  {"NTQP", true},  {"NTQU", true},  {"NTRP", true},  {"OTCP", true},  {"PNAM", true},
    {"SFMB", false}, {"SMP2", true},  {"SPAD", true},  {"SPAR", true},  {"SSET", false}, {"STAN", true},
    {"TAPE", false}, {"TFDD", true},  {"TSMP", true},  {"VOLB", false},
};

const Identifier* find_identifier(const uint8_t* p) {
  const Identifier* begin = std::begin(kIdentifiers);
  const Identifier* end = std::end(kIdentifiers);
  const Identifier* it = std::lower_bound(begin, end, p, [](const Identifier& e, const uint8_t* key) {
    return std::memcmp(e.name, key, 4) < 0;
  });
  return it != end && std::memcmp(it->name, p, 4) == 0 ? it : nullptr;
}

bool is(const uint8_t* p, const char* name) { return std::memcmp(p, name, 4) == 0; }

bool data_stream_kind(const uint8_t* p) {
  return is(p, "MAP2") || is(p, "SMP2") || is(p, "SPAD") || is(p, "SPAR") || is(p, "STAN") || is(p, "TSMP");
}

uint16_t xor_words(const uint8_t* p, int words) {
  uint16_t x = 0;
  for (int i = 0; i < words; ++i) x ^= le16(p + 2 * i);
  return x;
}

struct Walk {
  bool data = false, metadata = false, padding = false, boundary = false;
  uint64_t data_start = 0, data_end = 0;  // or padding start and length
  uint64_t pos = 0;                       // where the walk stopped
  uint32_t stop = BFST_FILTER_MORE_DATA;  // the status that stopped it
};

// One structure at w.pos; false when the walk ends (w.stop says why when
// nothing was recognised).
bool step(Walk& w, const uint8_t* d, uint64_t n) {
  if (w.pos > n || n - w.pos < 7) {
    w.stop = BFST_FILTER_MORE_DATA;
    return false;
  }
  uint64_t p = w.pos;
  int zeros = 0;
  while (zeros < 4 && d[p + zeros] == 0) ++zeros;
  if (zeros == 4) {
    w.stop = BFST_FILTER_NO_MATCH;
    return false;
  }
  p += zeros;
  if (n - p < 4) {
    w.stop = BFST_FILTER_MORE_DATA;
    return false;
  }
  const Identifier* id = find_identifier(d + p);
  if (id == nullptr) {
    w.stop = BFST_FILTER_NO_MATCH;
    return false;
  }
  const uint8_t* s = d + p;
  if (id->stream) {
    if (n - p < kStreamHeader) {
      w.stop = BFST_FILTER_MORE_DATA;
      return false;
    }
    if (w.data && data_stream_kind(s)) return false;  // the next file's data: stop before it
    const uint64_t m = le64(s + 8);
    const uint16_t fs = le16(s + 4), media = le16(s + 6);
    bool ok = xor_words(s, 10) == le16(s + 20) && m <= (uint64_t{1} << 63) - 2 && (fs & ~0xFu) == 0 &&
              media <= 127 && (media & 6) != 4;
    if (ok && (fs & 0x8) != 0) ok = m != 0 ? is(s, "SPAR") : is(s, "STAN");
    if (ok && (fs & 0x8) == 0 && m == 0) ok = is(s, "SPAD");
    if (!ok) {
      w.stop = BFST_FILTER_NO_MATCH;
      return false;
    }
    const uint64_t start = p + kStreamHeader;
    const bool sparse_prefix = is(s, "SPAR") || is(s, "TSMP");
    const bool mapped = is(s, "MAP2") || is(s, "SMP2") || sparse_prefix;
    if (mapped && m != 0 && sparse_prefix && m < 8) {
      w.stop = BFST_FILTER_NO_MATCH;
      return false;
    }
    if (mapped && m > (sparse_prefix ? 8u : 0u)) {
      w.data = w.boundary = true;
      w.data_start = start + (sparse_prefix ? 8 : 0);
      w.data_end = start + m;
    } else if (is(s, "SPAD") && m >= 1 && m < k4G) {
      w.padding = true;
      w.data_start = start;
      w.data_end = m;
      w.pos = start + m;
      return false;
    } else if (is(s, "STAN") && m > 0) {
      w.data = true;
      w.boundary = (media & 6) != 2;
      w.data_start = start;
      w.data_end = start + m;
    } else if (m == 0 && data_stream_kind(s)) {
      w.metadata = true;
    } else {
      const uint64_t limit = w.data ? w.data_end : 0;
      if (start + m < start || start + m >= limit + k4G) {
        w.stop = BFST_FILTER_NO_MATCH;
        return false;
      }
      w.metadata = true;
    }
    w.pos = start + m;
    return true;
  }
  if (n - p < kBlockHeader) {
    w.stop = BFST_FILTER_MORE_DATA;
    return false;
  }
  if (w.data && is(s, "ESPB")) return false;
  const uint16_t first_event = le16(s + 8);
  if (xor_words(s, 25) != le16(s + 50) || s[48] > 2 || first_event <= 51 ||
      (first_event == 52 && !is(s, "ESPB"))) {
    w.stop = BFST_FILTER_NO_MATCH;
    return false;
  }
  if (is(s, "ESPB") && first_event > kBlockHeader) {
    w.padding = true;
    w.data_start = p + kBlockHeader;
    w.data_end = first_event - kBlockHeader;
    w.pos = p + first_event;
    return false;
  }
  w.metadata = true;
  w.pos = p + first_event;
  return true;
}

uint32_t scan(void*, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  if (r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  Walk w;
  while (step(w, d, n)) {
  }
  if (!w.data && !w.padding && !w.metadata) {
    status(r, w.stop);
    return 0;
  }
  // Lengths reach the caller as 32-bit header lengths.
  const uint64_t length = w.data || w.padding ? w.data_start : w.pos;
  if (length > 0xFFFFFFFFu || w.pos > (uint64_t{1} << 62)) {
    status(r, BFST_FILTER_NO_MATCH);
    return 0;
  }
  header(r, length, a + static_cast<int64_t>(w.pos));
  if (w.data) {
    if (w.boundary) boundary(r, a + static_cast<int64_t>(w.data_end));
    if (w.pos > w.data_end)
      region(r, BFST_FILTER_MARK_METADATA, a + static_cast<int64_t>(w.data_end), w.pos - w.data_end);
  } else if (w.padding) {
    region(r, BFST_FILTER_MARK_PADDING, a + static_cast<int64_t>(w.data_start), w.data_end);
  }
  return 0;
}

}  // namespace

void bfst_filter_mtf_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create_none, scan, next_marker_none, shift_none, marker_at<0>,
                                             destroy_none};
  fill(d, "mtf", 22, "1.x", 1, "STAN", 4, 55, ops);
}
