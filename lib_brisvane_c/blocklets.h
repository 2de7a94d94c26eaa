// The blocklets object: turns a block of bytes into numbered blocklets, each
// with its data address, length and hash. It drives a parser object over
// the block, honours boundaries the caller forces (record boundaries that
// the backup-format filters found) and hashes the blocklets with one
// signature function, in batches, on the parsing thread or on a pool of
// hash threads. A consumer may ask for blocklet n as soon as it exists while
// parsing and hashing go on.
//
// Modes (where parsing and hashing run):
//   BLOCKLETS_FPFH  the thread that feeds     / the parsing thread
//   BLOCKLETS_BPFH  a "background_parser"     / the parsing thread
//   BLOCKLETS_FPBH  the thread that feeds     / "blocklets_hasher" threads
//   BLOCKLETS_BPBH  a "background_parser"     / "blocklets_hasher" threads
// Any other mode value works as BLOCKLETS_FPFH. With hash threads the
// blocklets are dealt out round-robin, so a hash is read only once the
// whole block is hashed (blocklets_get waits for that); with hashing on the
// parsing thread it runs in order and blocklet n's hash is read as soon as
// it is made.
//
// Calling order of a store: blocklets_parse once; per buffer
// blocklets_reset, blocklets_feed, then for n = 0, 1, ... blocklets_wait_parsed
// and blocklets_get; blocklets_wait_done before the end; blocklets_destroy.
//
// States: the parser is idle after creation and reset, busy from
// blocklets_feed until the block is cut; a block is finished when the parser
// is idle and every parsed blocklet is hashed.
//
// Thread rule: one thread feeds, resets and destroys; any threads may wait
// and get. Misuse (bad lengths from the parser, a damaged object, a reset
// while work is pending) stops the process through the assertion handler;
// only construction failures and file errors are returned.
#pragma once

#include <cstdint>

struct blocklet_parser;
struct bv_array;
struct bv_blocklets_object;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BLOCKLETS_FPFH = 0;
inline constexpr uint32_t BLOCKLETS_BPFH = 1;
inline constexpr uint32_t BLOCKLETS_FPBH = 2;
inline constexpr uint32_t BLOCKLETS_BPBH = 3;

// Strengths of blocklets_check: magics; also the parts present; also every
// part checked.
inline constexpr uint32_t BLOCKLETS_CHECK_MAGIC = 0x31EC0A15u;
inline constexpr uint32_t BLOCKLETS_CHECK_PARTS = 0x31EC0A16u;
inline constexpr uint32_t BLOCKLETS_CHECK_FULL = 0x31EC0A17u;

// A new object over parser (borrowed; it must outlive the object), hashing
// with signature function `signature` (at least 4 bytes wide) in batches of
// up to hash_block_count (not 0) blocklets. Modes 2 and 3 need at least one
// hash thread; the others start none. log (may be NULL) receives the
// array's messages. On failure *out is NULL and nothing is left behind.
[[nodiscard]] error_stack* blocklets_parse(bv_log* log, blocklet_parser* parser, uint32_t signature, uint32_t mode,
                                           uint64_t hash_block_count, uint32_t hash_thread_count,
                                           bv_blocklets_object** out);

// Waits until the previous block is finished, then cuts data[0, length)
// into blocklets numbered from where the last reset left the count. forced
// (may be NULL) holds increasing uint64_t offsets from data at which a
// blocklet must end; one closer than minimum_distance (>= 1) after a cut is
// skipped. The data and the forced array are borrowed until the block is
// finished: in the background modes the call returns at once.
void blocklets_feed(bv_blocklets_object* b, const uint8_t* data, uint64_t length, const bv_array* forced,
                    uint64_t minimum_distance);
// true once blocklet n (from 0) exists; false when the block was cut into
// fewer blocklets.
[[nodiscard]] bool blocklets_wait_parsed(bv_blocklets_object* b, uint64_t n);
// Length of blocklet n and, when hash is given, its hash (the function's
// width in bytes), waiting until they are there. Blocklet n must exist
// (see blocklets_wait_parsed).
void blocklets_get(bv_blocklets_object* b, uint64_t n, uint64_t* length, uint8_t* hash);
// Waits until the parser is idle and every parsed blocklet is hashed.
void blocklets_wait_done(bv_blocklets_object* b);
// Waits as blocklets_wait_done, then numbers the next block's blocklets
// from 0.
void blocklets_reset(bv_blocklets_object* b);
// Blocklets cut so far, once the parser is idle.
uint64_t blocklets_count(bv_blocklets_object* b);
// Cuts and hashes a whole file in pieces of up to 1 MiB; the file's first
// read or close error is returned.
[[nodiscard]] error_stack* blocklets_parse_file(bv_blocklets_object* b, const char* file_name);
void blocklets_check(const bv_blocklets_object* b, uint32_t strength);
// Waits until finished, stops and joins the object's threads and frees it.
void blocklets_destroy(bv_blocklets_object* b);
