/*
 * Drives one filter over arbitrary bytes much as the store pipeline would. The init function must
 * run first, because it fills the descriptor list from which the first input byte picks. The rest
 * of the input is copied to the heap and revealed in growing pieces, while a position and an
 * in-stream flag carry over from piece to piece along with the filter's context.
 */
#include "libfilter/bfst_filter_fuzz.h"

#include <string.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libfilter/bfst_filter.h"

namespace {

std::vector<bfst_filter_descriptor>& filters() {
  static std::vector<bfst_filter_descriptor> all;
  return all;
}

}  // namespace

void bfst_filter_fuzz_init() {
  // The static initialiser runs once, so a repeated call cannot register the filters twice and
  // change which one an input byte selects.
  static const bool done = [] {
    bfst_filter_register_all([](const bfst_filter_descriptor* d) -> uint32_t {
      filters().push_back(*d);
      return 0;
    });
    return true;
  }();
  (void)done;
}

void bfst_filter_fuzz_one(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const bfst_filter_descriptor& d = filters()[data[0] % filters().size()];
  const size_t pieces = 1 + data[1] % 4;
  data += 2;
  size -= 2;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  void* context = nullptr;
  if (d.operations.create(nullptr, nullptr, nullptr, &context) != 0) return;
  // Follow the stream the way the driver does: find a marker, ask where its
  // header starts, scan there and from header to header while the filter
  // answers HEADER or SKIP; then search on.
  const size_t step = size / pieces + 1;
  int64_t at = 0;
  bool in_stream = false;
  for (size_t end = 0; end < size;) {
    end = end + step < size ? end + step : size;
    // The cap limits the work per piece. A position beyond end simply waits for a later piece to
    // reach it.
    for (int rounds = 0; rounds < 256 && at >= 0 && static_cast<uint64_t>(at) < end; ++rounds) {
      if (!in_stream) {
        const void* hit = memmem(copy.get() + at, end - static_cast<uint64_t>(at), d.marker, d.marker_length);
        if (hit == nullptr) break;
        const auto p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - copy.get());
        const int64_t back = d.operations.marker_offset(context, nullptr, nullptr, p, copy.get(), end);
        // The filter could not tell, or the header would begin before the buffer; the search goes
        // on one byte past this marker.
        if (back < 0 || static_cast<uint64_t>(back) > p) {
          at = static_cast<int64_t>(p) + 1;
          continue;
        }
        at = static_cast<int64_t>(p) - back;
      }
      bfst_filter_result r{};
      const uint64_t available = end - static_cast<uint64_t>(at);
      if (d.operations.scan(context, nullptr, &r, nullptr, at, copy.get() + at, available) != 0) break;
      // Position and flag stay as they are, so the same header is tried again once more bytes are
      // revealed.
      if (r.status == BFST_FILTER_MORE_DATA) break;
      // A next_offset that does not move forward counts as leaving the stream, which keeps the
      // position from standing still or going back.
      in_stream = (r.status == BFST_FILTER_HEADER || r.status == BFST_FILTER_SKIP) && r.next_offset > at;
      at = in_stream ? r.next_offset : at + 1;
    }
  }
  d.operations.shift(context, nullptr, nullptr, size);
  d.operations.destroy(context, nullptr, nullptr);
}
