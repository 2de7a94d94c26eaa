// The fixed-length parser: every blocklet has the one set length, the last
// one of a block whatever remains.
#include <cstdint>

#include "lib_brisvane_c/blocklet_parser_i.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

// Lives in memory the caller supplies, PF_OP_STATE_SIZE bytes long; PF_OP_INIT must run before any
// operation that reads the length.
struct FixedState {
  uint64_t length;
};

}  // namespace

// Names travel as pointers cast to the common uint64_t result. The data argument is ignored, since
// cuts depend on length alone, and state is not touched by the queries before PF_OP_INIT.
uint64_t pf_fixed(uint32_t operation, void* state, const uint8_t*, uint64_t number) {
  auto* s = static_cast<FixedState*>(state);
  switch (operation) {
    case PF_OP_IDENTIFY:
      return BV_BLOCKLET_PARSER_IDENTITY;
    case PF_OP_NAME:
      return reinterpret_cast<uint64_t>("Fixed");
    case PF_OP_VERSION_NAME:
      return reinterpret_cast<uint64_t>("Fixed-01");
    case PF_OP_DESCRIPTION:
      return reinterpret_cast<uint64_t>("Fixed-length parser with settable blocklet lengths");
    case PF_OP_AVAILABLE:
      return 1;
    case PF_OP_STATE_SIZE:
      return sizeof(FixedState);
    case PF_OP_INIT:
      s->length = 2048;
      return 0;
    case PF_OP_FINISH:
      return 0;
    // Minimum, set length and maximum are one and the same value here.
    case PF_OP_GET_MIN:
    case PF_OP_GET_LENGTH:
    case PF_OP_GET_MAX:
      return s->length;
    case PF_OP_PARSE:
      // number is the bytes left: at length 2048, a block of 5000 is cut into 2048, 2048 and 904.
      return number < s->length ? number : s->length;
    case PF_OP_SET_LENGTH:
      if (number < 64) BV_FAIL("pf_fixed: Blocklet size too small.");
      s->length = number;
      return 0;
    case PF_OP_SET_MIN:
      BV_FAIL("pf_fixed: Cannot set minimum length.");
      return 0;
    case PF_OP_SET_MAX:
      BV_FAIL("pf_fixed: Cannot set maximum length.");
      return 0;
    default:
      BV_FAIL("pf_fixed: Unknown operation argument.");
      return 0;
  }
}
