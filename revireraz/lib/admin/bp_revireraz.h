// The revireraz (local pool) as the server side sees it: an object for a
// root directory, opened and closed, with live settings, and local
// transactions inside which BLOBs are queried, stored and retrieved.
//
// This program does not open local pools: the built-in open refuses with
// code 7 "Revireraz feature is not supported.", so the server answers Open
// and TransactionStart with that refusal. The lines below the object (open,
// close, settings, transactions, BLOB queries, BLOB streams) sit behind
// one table that a test installs its own stand-in into; the program never
// replaces it.
//
// Ownership: bp_revireraz_create gives a new object (bp_revireraz_destroy);
// a transaction (bp_transaction_create) lives until bp_transaction_destroy
// and must end before its pool is closed.
// Threads: the server access object serialises open and close; queries run
// on the connection thread that owns the transaction.
#pragma once

#include <cstdint>

struct bp_revireraz;
struct bp_settings_t;
struct bp_transaction;
struct bv_log;
struct bv_observe_t;
struct error_stack;
struct rope;
namespace bp {
class StreamBlobSession;
}

// Open modes.
inline constexpr uint32_t BP_OPEN_RECOVER_FOREGROUND = 0x53a48cea;
inline constexpr uint32_t BP_OPEN_RECOVER_BACKGROUND = 0x3a972922;

// The lines that a stand-in may replace; each receives the pool object.
struct bp_revireraz_lines {
  error_stack* (*open)(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log);
  error_stack* (*close)(bp_revireraz* pool, bool flag, bv_log* log);
  error_stack* (*transaction_create)(bp_revireraz* pool, void* argument, void** state);
  error_stack* (*transaction_destroy)(bp_revireraz* pool, void* state, void* argument);
  // The seven values of a BLOB query; code 5 for a tag the pool lacks.
  error_stack* (*query_blob)(bp_revireraz* pool, void* state, const uint8_t* tag, uint32_t width,
                             uint32_t* references, uint64_t* length, uint32_t attributes[4], int64_t* attribute64);
  error_stack* (*query_blob_length)(bp_revireraz* pool, void* state, const uint8_t* tag, uint32_t width,
                                    bool* exists, uint64_t* length);
  // The BLOB streams of a local transaction (reading and storing whole
  // BLOBs for "StreamBLOB"); the session stays the stand-in's.
  error_stack* (*stream_session)(bp_revireraz* pool, void* state, bp::StreamBlobSession** out);
};
// Installs lines for pools created from now on (null: the built-in ones).
// Tests only; set before the server starts.
void bp_revireraz_set_lines(const bp_revireraz_lines* lines);

// No error is possible.
bp_revireraz* bp_revireraz_create(const char* root_dir);
[[nodiscard]] error_stack* bp_revireraz_open(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log);
[[nodiscard]] error_stack* bp_revireraz_close(bp_revireraz* pool, bool flag, bv_log* log);
void bp_revireraz_destroy(bp_revireraz* pool);
bool bp_revireraz_is_open(const bp_revireraz* pool);
// The pool's live settings (owned by the pool).
bp_settings_t* bp_revireraz_get_settings(bp_revireraz* pool);
// Appends the root directory to the empty rope.
void bp_revireraz_get_root_dir(const bp_revireraz* pool, rope* empty);
const char* bp_revireraz_root_dir(const bp_revireraz* pool);
bv_observe_t* bp_revireraz_get_observe(bp_revireraz* pool);
// A stand-in's own state of the pool.
void* bp_revireraz_get_context(const bp_revireraz* pool);
void bp_revireraz_set_context(bp_revireraz* pool, void* context);

[[nodiscard]] error_stack* bp_transaction_create(bp_revireraz* pool, void* argument, bp_transaction** out);
[[nodiscard]] error_stack* bp_transaction_destroy(bp_transaction* transaction, void* argument);
bp_revireraz* bp_transaction_get_revireraz(bp_transaction* transaction);
[[nodiscard]] error_stack* bp_revireraz_query_blob(bp_transaction* transaction, const uint8_t* tag, uint32_t width,
                                                   uint32_t* references, uint64_t* length, uint32_t attributes[4],
                                                   int64_t* attribute64);
[[nodiscard]] error_stack* bp_revireraz_query_blob_length(bp_transaction* transaction, const uint8_t* tag,
                                                          uint32_t width, bool* exists, uint64_t* length);
// The transaction's BLOB streams (owned by the pool; valid until the
// transaction is destroyed).
[[nodiscard]] error_stack* bp_revireraz_stream_session(bp_transaction* transaction, bp::StreamBlobSession** out);
