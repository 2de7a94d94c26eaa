// The playback parser: cuts like Flex5 (whose state it carries), except that
// a mocklet -- a recorded stand-in blocklet -- is always one blocklet of its
// own, and a blocklet ends where the next mocklet begins.
#include <cstdint>

#include "lib_brisvane_c/blocklet_parser_i.h"
#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/bv_scanner.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

// Passed as the only needle of the scan in playback_parse, which looks for the start of a later
// mocklet.
const uint8_t kMockletSignature[4] = {0x44, 0xD4, 0x47, 0xE5};

// Flex5 is asked for its cut first, on every call, and that cut is the answer when neither the
// probe at the start nor the scan further on finds a mocklet.
uint64_t playback_parse(parser_function flex5, void* state, const uint8_t* start, uint64_t n) {
  const uint64_t cut = flex5(PF_OP_PARSE, state, start, n);
  const uint64_t min = flex5(PF_OP_GET_MIN, state, nullptr, 0);
  const uint64_t max = flex5(PF_OP_GET_MAX, state, nullptr, 0);
  bool matched = false;
  uint64_t length = bv_mocklet_probe(start, n, &matched);
  // A mocklet shorter than the minimum counts only when it reaches the end of the data: with min
  // 2048, a 100-byte mocklet is accepted if n is 100 but not if n is 5000.
  if (matched && length <= max && (length >= min || length >= n)) return length;
  if (n <= min) return cut;
  const block_t needle{const_cast<uint8_t*>(kMockletSignature), sizeof kMockletSignature};
  bv_scanner* scanner = bv_scanner_create_auto(&needle, 1);
  bv_scanner_match found{};
  // The scan begins at min, so a blocklet that ends at a hit is never shorter than the minimum.
  bool hit = bv_scanner_find_one(scanner, start, n < max ? n : max, min, &found);
  bv_scanner_destroy(scanner);
  return hit ? found.position : cut;
}

}  // namespace

uint64_t pf_playback(uint32_t operation, void* state, const uint8_t* data, uint64_t number) {
  switch (operation) {
    case PF_OP_NAME:
      return reinterpret_cast<uint64_t>("Playback_Flex5");
    case PF_OP_VERSION_NAME:
      return reinterpret_cast<uint64_t>("Playback_Flex5-01");
    case PF_OP_DESCRIPTION:
      return reinterpret_cast<uint64_t>("Playback parser simulating flex5 performance.");
    case PF_OP_IDENTIFY:
    case PF_OP_AVAILABLE:
    case PF_OP_STATE_SIZE:
    case PF_OP_INIT:
    case PF_OP_FINISH:
    case PF_OP_GET_MIN:
    case PF_OP_GET_LENGTH:
    case PF_OP_GET_MAX:
    case PF_OP_SET_MIN:
    case PF_OP_SET_LENGTH:
    case PF_OP_SET_MAX:
    case PF_OP_PARSE: {
      parser_function flex5 = bv_blocklet_parser_find(BLOCKLET_PARSER_KEY_FLEX5);
      if (operation == PF_OP_PARSE) return playback_parse(flex5, state, data, number);
      // State size, set-up and length settings all go to Flex5 with the same state pointer, so the
      // state must stay exactly what Flex5 expects.
      return flex5(operation, state, data, number);
    }
    default:
      BV_FAIL("Unknown operation argument.");
      return 0;
  }
}
