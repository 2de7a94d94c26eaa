/*
 * Finds a parser function by key or name in a fixed table, wraps it in an object with its own
 * state, and judges whether blocklet lengths are usable. A parser does its work through one
 * function and an operation number, so the object calls check the object and pass the request on.
 * The state belongs to the object from create to destroy. Lengths are judged by key, without an
 * object.
 */
#include "lib_brisvane_c/blocklet_parser.h"

#include <cmath>
#include <cstring>

#include "lib_brisvane_c/blocklet_parser_i.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/misc.h"

namespace {

constexpr int32_t kBadSettings = 9;

// A key may have several rows. The row without a function ends every walk, so its key is never
// matched and looking up BLOCKLET_PARSER_KEY_NONE finds nothing.
struct TableEntry {
  parser_function function;
  int32_t key;
};

// Lookups take the first usable entry: the order decides which Flex5
// implementation key 5 gives.
constexpr TableEntry kTable[] = {
    {pf_fixed, BLOCKLET_PARSER_KEY_FIXED},
    {pf_flex5_03, BLOCKLET_PARSER_KEY_FLEX5},
    {pf_flex5_02, BLOCKLET_PARSER_KEY_FLEX5},
    {pf_flex5_01, BLOCKLET_PARSER_KEY_FLEX5},
    {pf_flex5_ck, BLOCKLET_PARSER_KEY_FLEX5},
    {pf_md5, BLOCKLET_PARSER_KEY_MD5},
    {pf_playback, BLOCKLET_PARSER_KEY_PLAYBACK},
    {nullptr, BLOCKLET_PARSER_KEY_NONE},
};

// Asks without a state, so it works before any object exists; the answered number is the address
// of the text.
const char* text_of(parser_function f, uint32_t operation) {
  return reinterpret_cast<const char*>(f(operation, nullptr, nullptr, 0));
}

uint64_t ask(const blocklet_parser* parser, uint32_t operation, uint64_t number = 0) {
  bv_blocklet_parser_check(parser);
  return parser->function(operation, parser->state, nullptr, number);
}

}  // namespace

// A row the processor cannot run is passed over: without the vector unit, key 5 goes from
// pf_flex5_03 on to pf_flex5_02.
parser_function bv_blocklet_parser_find(int32_t key) {
  for (const TableEntry* e = kTable; e->function != nullptr; ++e)
    if (e->key == key && bv_blocklet_parser_available(e->function)) return e->function;
  return nullptr;
}

bool bv_blocklet_parser_available(parser_function function) {
  return function(PF_OP_AVAILABLE, nullptr, nullptr, 0) != 0;
}

int32_t bv_blocklet_parser_key_by_name(const char* name) {
  if (name == nullptr) return BLOCKLET_PARSER_KEY_NONE;
  for (const TableEntry* e = kTable; e->function != nullptr; ++e)
    if (bv_string_equal(name, text_of(e->function, PF_OP_NAME), BV_STRING_IGNORE_CASE)) return e->key;
  return BLOCKLET_PARSER_KEY_NONE;
}

parser_function bv_blocklet_parser_find_by_name(const char* name) {
  int32_t key = bv_blocklet_parser_key_by_name(name);
  if (key != BLOCKLET_PARSER_KEY_NONE) return bv_blocklet_parser_find(key);
  if (name == nullptr) return nullptr;
  // Availability is not tested here. Ask bv_blocklet_parser_available before creating an object
  // from the result, since pf_flex5_03 stops the process at PF_OP_INIT when it cannot run.
  for (const TableEntry* e = kTable; e->function != nullptr; ++e)
    if (bv_string_equal(name, text_of(e->function, PF_OP_VERSION_NAME), BV_STRING_IGNORE_CASE)) return e->function;
  return nullptr;
}

blocklet_parser* bv_blocklet_parser_create(parser_function function) {
  if (function == nullptr || function(PF_OP_IDENTIFY, nullptr, nullptr, 0) != BV_BLOCKLET_PARSER_IDENTITY)
    BV_FAIL("Not a blocklet parser function.");
  uint64_t state_size = function(PF_OP_STATE_SIZE, nullptr, nullptr, 0);
  auto* parser = static_cast<blocklet_parser*>(mem_aligned_alloc(sizeof(blocklet_parser), 64));
  parser->function = function;
  parser->state = mem_aligned_alloc(state_size, 512);
  std::memset(parser->state, 0, state_size);
  function(PF_OP_INIT, parser->state, nullptr, 0);
  // The marks go in last, so an object passes the check only once its state is initialised.
  parser->magic1 = BV_BLOCKLET_PARSER_MAGIC1;
  parser->magic2 = BV_BLOCKLET_PARSER_MAGIC2;
  bv_blocklet_parser_check(parser);
  return parser;
}

void bv_blocklet_parser_destroy(blocklet_parser* parser) {
  bv_blocklet_parser_check(parser);
  // Marked dead before anything is released. PF_OP_FINISH needs the state still allocated, because
  // it releases what the state holds, and the state must go before the object that points to it.
  parser->magic1 = BV_BLOCKLET_PARSER_DEAD_MAGIC1;
  parser->function(PF_OP_FINISH, parser->state, nullptr, 0);
  mem_aligned_free(parser->state);
  parser->state = nullptr;
  parser->magic2 = BV_BLOCKLET_PARSER_DEAD_MAGIC2;
  mem_aligned_free(parser);
}

void bv_blocklet_parser_check(const blocklet_parser* parser) {
  if (parser == nullptr) BV_FAIL("Parser is NULL.");
  if (parser->magic1 != BV_BLOCKLET_PARSER_MAGIC1) BV_FAIL("Mag1.");
  // Comes after the magic1 test, so an object with a wrong first mark stops before its function
  // pointer is called.
  if (parser->function == nullptr ||
      parser->function(PF_OP_IDENTIFY, nullptr, nullptr, 0) != BV_BLOCKLET_PARSER_IDENTITY)
    BV_FAIL("Function.");
  if (parser->magic2 != BV_BLOCKLET_PARSER_MAGIC2) BV_FAIL("Mag2.");
}

const char* bv_blocklet_parser_name(const blocklet_parser* parser) {
  return reinterpret_cast<const char*>(ask(parser, PF_OP_NAME));
}
const char* bv_blocklet_parser_version_name(const blocklet_parser* parser) {
  return reinterpret_cast<const char*>(ask(parser, PF_OP_VERSION_NAME));
}
const char* bv_blocklet_parser_description(const blocklet_parser* parser) {
  return reinterpret_cast<const char*>(ask(parser, PF_OP_DESCRIPTION));
}
uint64_t bv_blocklet_parser_min_length(const blocklet_parser* parser) { return ask(parser, PF_OP_GET_MIN); }
uint64_t bv_blocklet_parser_length(const blocklet_parser* parser) { return ask(parser, PF_OP_GET_LENGTH); }
uint64_t bv_blocklet_parser_max_length(const blocklet_parser* parser) { return ask(parser, PF_OP_GET_MAX); }
void bv_blocklet_parser_set_min_length(blocklet_parser* parser, uint64_t value) {
  (void)ask(parser, PF_OP_SET_MIN, value);
}
void bv_blocklet_parser_set_length(blocklet_parser* parser, uint64_t value) {
  (void)ask(parser, PF_OP_SET_LENGTH, value);
}
void bv_blocklet_parser_set_max_length(blocklet_parser* parser, uint64_t value) {
  (void)ask(parser, PF_OP_SET_MAX, value);
}

// Setters store the number untested, so the lengths can be changed one after another through
// combinations that would not work together. Only the return value tells whether the operation was
// handled, as 0 may be a stored length.
bool pf_length_operation(uint32_t operation, uint64_t* min, uint64_t* mean, uint64_t* max, uint64_t number,
                         uint64_t* answer) {
  *answer = 0;
  switch (operation) {
    case PF_OP_GET_MIN:
      *answer = *min;
      return true;
    case PF_OP_GET_LENGTH:
      *answer = *mean;
      return true;
    case PF_OP_GET_MAX:
      *answer = *max;
      return true;
    case PF_OP_SET_MIN:
      *min = number;
      return true;
    case PF_OP_SET_LENGTH:
      *mean = number;
      return true;
    case PF_OP_SET_MAX:
      *max = number;
      return true;
    default:
      return false;
  }
}

uint64_t bv_blocklet_parser_mean_divisor(uint64_t min, uint64_t mean, uint64_t max) {
  // Solve min + (1 - (1 - p)^(max - min)) / p = mean for p = 1/D, with
  // x = 1 - p, by Newton's method on x^(N+1) - (K+1)x + K.
  const double k = static_cast<double>(mean) - static_cast<double>(min);
  const double n = static_cast<double>(max) - static_cast<double>(min);
  // x = 1 is also a root, but a useless one, as D would be infinite. For a mean well inside the
  // range, f is x^(N+1) + 1/K at this start, still positive, so the steps climb to the smaller
  // root and not to 1.
  double x = 1.0 - 1.0 / k;
  // Taken for small K. With 64/65/128, K = 1 moves x from 0 to 1, the useless root; v becomes
  // infinite, d stays 0 and the mean 65 gives the prime 67.
  if (x < 0.9) x += 1.0;
  double next = x;
  for (int step = 0; step < 1000; ++step) {
    double f = std::pow(x, n + 1.0) - (k + 1.0) * x + k;
    double df = (n + 1.0) * std::pow(x, n) - (k + 1.0);
    next = x - f / df;
    if (next == x) break;
    x = next;
  }
  double v = 1.0 / (1.0 - next);
  uint64_t d = 0;
  // Lengths with no solution give no finite positive value; they take the
  // mean below like a divisor of 0 (converting such a value is undefined).
  if (v >= 0.0 && v < 18446744073709549568.0) {
    double whole = std::floor(v);
    // Rounds to the nearest whole number, halves upward: 512/2048/8192 gives about 1546.8, so
    // 1547, whose nearest prime is 1549.
    d = static_cast<uint64_t>(v - whole < 0.5 ? whole : std::ceil(v));
  }
  if (d > max || d == 0) d = mean;
  return misc_find_nearest_prime(d);
}

error_stack* bv_blocklet_parser_check_lengths(int32_t key, uint64_t min, uint64_t mean, uint64_t max) {
  if (bv_blocklet_parser_find(key) == nullptr)
    return errstack_create(kBadSettings, "Blocklet parser %d is not available.", key);
  switch (key) {
    case BLOCKLET_PARSER_KEY_FIXED:
      if (mean < 64)
        return errstack_create(kBadSettings, "Fixed blocklet length %lu is below 64 bytes.",
                               static_cast<unsigned long>(mean));
      return nullptr;
    case BLOCKLET_PARSER_KEY_MD5:
      // The mean must keep 64 bytes from both ends: between 128 and 8192 it may run from 192 to
      // 8128. The tests before them keep min + 64 and max - 64 from wrapping.
      if (min < 64 || max > 102400 || min >= max || mean < min + 64 || mean > max - 64)
        return errstack_create(kBadSettings,
                               "Blocklet lengths minimum %lu, mean %lu, maximum %lu are not usable by the MD5 parser.",
                               static_cast<unsigned long>(min), static_cast<unsigned long>(mean),
                               static_cast<unsigned long>(max));
      return nullptr;
    default: {
      // Flex5 and the playback parser, which cuts with Flex5.
      const char* refusal = nullptr;
      if (min < 64 || max > BV_FLEX5_MAX_LENGTH || min >= max)
        refusal = "minimum of at least 64, maximum of at most 20971520 above the minimum";
      else if (mean > max)
        refusal = "mean not above the maximum";
      else if (pf_flex5_derive(min, mean, max).refusal != nullptr)
        refusal = "mean giving a boundary divisor of at least 3";
      if (refusal == nullptr) return nullptr;
      return errstack_create(kBadSettings,
                             "Blocklet lengths minimum %lu, mean %lu, maximum %lu are not usable by the Flex5 "
                             "parser (it needs a %s).",
                             static_cast<unsigned long>(min), static_cast<unsigned long>(mean),
                             static_cast<unsigned long>(max), refusal);
    }
  }
}
