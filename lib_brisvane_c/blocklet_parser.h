// Blocklet parsers: cut a byte stream into blocklets. Given the bytes that
// follow the end of the previous blocklet, a parser answers the length of
// the next one. Client and server must cut identically, so a parser is
// chosen by a small key that both sides know (0 Fixed, 5 Flex5, 6 MD5,
// 7 Playback_Flex5; 8 means none).
//
// Every parser is one entry point (parser_function) that answers a set of
// numbered operations; a parser object pairs such a function with its
// private state. Lookups walk a fixed, ordered table and take the first
// usable entry, so key 5 gives the fastest Flex5 the processor can run.
//
// Misuse (a damaged object, an unknown operation, lengths a parser cannot
// cut with) stops the process through the assertion handler. Lengths that
// come from outside (a server's Open reply, a settings text) must pass
// bv_blocklet_parser_check_lengths first, which answers an error instead.
//
// Thread rule: the table and the lookups are safe for concurrent use; a
// parser object belongs to one thread at a time.
#pragma once

#include <cstdint>

struct error_stack;

// One entry point per parser: (operation, state or none, data or none,
// number) -> a number, a text pointer or a truth value, by operation.
using parser_function = uint64_t (*)(uint32_t operation, void* state, const uint8_t* data, uint64_t number);

// Operation codes.
inline constexpr uint32_t PF_OP_IDENTIFY = 691;        // -> BV_BLOCKLET_PARSER_IDENTITY
inline constexpr uint32_t PF_OP_NAME = 1166;           // -> family name
inline constexpr uint32_t PF_OP_VERSION_NAME = 1503;   // -> versioned name
inline constexpr uint32_t PF_OP_DESCRIPTION = 2188;    // -> one-line description
inline constexpr uint32_t PF_OP_AVAILABLE = 2436;      // -> 1 when this processor can run it
inline constexpr uint32_t PF_OP_STATE_SIZE = 2695;     // -> bytes of private state
inline constexpr uint32_t PF_OP_INIT = 3019;           // default lengths into the zeroed state
inline constexpr uint32_t PF_OP_FINISH = 3554;         // releases what the state holds
inline constexpr uint32_t PF_OP_GET_MIN = 4017;
inline constexpr uint32_t PF_OP_GET_LENGTH = 4437;     // mean (Fixed: its one length)
inline constexpr uint32_t PF_OP_GET_MAX = 5362;
inline constexpr uint32_t PF_OP_PARSE = 5691;          // data, bytes available -> blocklet length
inline constexpr uint32_t PF_OP_SET_MIN = 7489;
inline constexpr uint32_t PF_OP_SET_LENGTH = 8718;
inline constexpr uint32_t PF_OP_SET_MAX = 9328;

inline constexpr uint64_t BV_BLOCKLET_PARSER_IDENTITY = 0xF59C711Du;

inline constexpr int32_t BLOCKLET_PARSER_KEY_FIXED = 0;
inline constexpr int32_t BLOCKLET_PARSER_KEY_FLEX5 = 5;
inline constexpr int32_t BLOCKLET_PARSER_KEY_MD5 = 6;
inline constexpr int32_t BLOCKLET_PARSER_KEY_PLAYBACK = 7;
inline constexpr int32_t BLOCKLET_PARSER_KEY_NONE = 8;

inline constexpr uint32_t BV_BLOCKLET_PARSER_MAGIC1 = 0xB2471FC2u;
inline constexpr uint32_t BV_BLOCKLET_PARSER_MAGIC2 = 0xC8542932u;
inline constexpr uint32_t BV_BLOCKLET_PARSER_DEAD_MAGIC1 = 0x4DB8E03Du;
inline constexpr uint32_t BV_BLOCKLET_PARSER_DEAD_MAGIC2 = 0x37ABD6CDu;

// Largest maximum length a Flex5 parser accepts.
inline constexpr uint64_t BV_FLEX5_MAX_LENGTH = 20971520;

struct blocklet_parser {
  uint32_t magic1;
  parser_function function;
  void* state;  // owned; PF_OP_STATE_SIZE bytes, 512-byte aligned
  uint32_t magic2;
};

// ---- The registry ----

// The first function of this key that the processor can run, or none.
parser_function bv_blocklet_parser_find(int32_t key);
bool bv_blocklet_parser_available(parser_function function);
// The key of the family name (ASCII case ignored), or
// BLOCKLET_PARSER_KEY_NONE. Versioned names give none.
int32_t bv_blocklet_parser_key_by_name(const char* name);
// By family name as bv_blocklet_parser_find; otherwise the first function
// with this versioned name (case ignored), available or not; or none.
parser_function bv_blocklet_parser_find_by_name(const char* name);

// ---- Parser objects ----

// A new object around function with default lengths; destroy with
// bv_blocklet_parser_destroy. A function that is no parser stops.
blocklet_parser* bv_blocklet_parser_create(parser_function function);
void bv_blocklet_parser_destroy(blocklet_parser* parser);
void bv_blocklet_parser_check(const blocklet_parser* parser);

const char* bv_blocklet_parser_name(const blocklet_parser* parser);
const char* bv_blocklet_parser_version_name(const blocklet_parser* parser);
const char* bv_blocklet_parser_description(const blocklet_parser* parser);
uint64_t bv_blocklet_parser_min_length(const blocklet_parser* parser);
uint64_t bv_blocklet_parser_length(const blocklet_parser* parser);
uint64_t bv_blocklet_parser_max_length(const blocklet_parser* parser);
// Lengths are validated at the next parse (Fixed: at once).
void bv_blocklet_parser_set_min_length(blocklet_parser* parser, uint64_t value);
void bv_blocklet_parser_set_length(blocklet_parser* parser, uint64_t value);
void bv_blocklet_parser_set_max_length(blocklet_parser* parser, uint64_t value);

// Length of the blocklet that starts at data, with available >= 1 bytes
// there (never more than available). The hot path: the object is not
// checked.
inline uint64_t bv_blocklet_parser_parse(blocklet_parser* parser, const uint8_t* data, uint64_t available) {
  return parser->function(PF_OP_PARSE, parser->state, data, available);
}

// ---- Candidates marked ahead (Flex5-01, -02, -03) ----
// Whether a position is a Flex5 cut candidate depends only on the 16 bytes
// before it, so a buffer's candidates can be marked on several threads
// before it is cut; the cuts come out the same.
//
// Whether this parser can cut from marked candidates.
bool bv_blocklet_parser_can_mark(const blocklet_parser* parser);
// Derives the tables for the current lengths on the calling thread (stops
// on lengths the parser refuses, as a parse would). Only a parser that can
// mark.
void bv_blocklet_parser_prepare(blocklet_parser* parser);
// Sets bit q of `bits` for every candidate position q in [from, to) of
// data (from >= 16; the bits must start cleared). Writes only the words
// that hold bits of [from, to): threads whose ranges start and end on
// multiples of 64 (or at the end) may mark one bitmap at once. Reads the
// parser only: safe for concurrent use on a prepared parser.
void bv_blocklet_parser_mark_candidates(const blocklet_parser* parser, const uint8_t* data, uint64_t from,
                                        uint64_t to, uint64_t* bits);
// From now on a parse of bytes inside data[0, length) takes its candidates
// from `bits` (marked over [16, length) for the current lengths; borrowed
// until cleared); NULL bits clears. A length setter clears as well. Caller
// owns the parser (same thread rule as a parse).
void bv_blocklet_parser_use_candidates(blocklet_parser* parser, const uint8_t* data, uint64_t length,
                                       const uint64_t* bits);

// ---- Lengths ----

// The boundary divisor of the content-defined parsers: the prime nearest the
// divisor whose cut probability gives the wanted mean between min and max.
uint64_t bv_blocklet_parser_mean_divisor(uint64_t min, uint64_t mean, uint64_t max);

// Whether the parser of `key` can cut with these lengths (min and max are
// ignored for Fixed, whose one length is the mean). Code 9 when no parser
// has the key or a parser would stop on the lengths (or, for a mean above
// the maximum, spend unbounded time deriving its divisor).
[[nodiscard]] error_stack* bv_blocklet_parser_check_lengths(int32_t key, uint64_t min, uint64_t mean, uint64_t max);
