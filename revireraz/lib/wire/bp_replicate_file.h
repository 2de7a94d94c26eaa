// The moving side of a file replication on the source server: a byte
// range of a local file or BLOB written to a file on the target with
// WriteFile, or a local file stored as a BLOB on the target over BNP4.
// Source files are read only below the source virtual server's
// FileWriteRoot (the same rule as WriteFile's targets), so a request can
// name nothing else the server could read.
//
// Transfer counters: "File actual Rx (bytes)", "File actual Tx (bytes)"
// (the target connection's bytes since the transfer began) and "File
// pre-dedup Tx (bytes)" (source bytes read) on the observe object, with
// "Start Time". Each routine runs on the caller's thread and frees all it
// made on every path; the first error wins, clean-up errors are chained.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_trans_write_file.h"

struct bp_client;
struct bp_session_handle;
struct bv_log;
struct bv_observe_t;
struct error_stack;

inline constexpr int64_t BP_REPLICATE_MTIME_UNCHECKED = INT64_MIN;

struct bp_replicate_source {
  std::string name;     // a path below FileWriteRoot, or the tag bytes of a BLOB
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: to the end
  uint32_t block_size = 512;
  bool direct = false;
  int64_t modification_time = BP_REPLICATE_MTIME_UNCHECKED;  // nanoseconds
};

// A range of the file below root to a file on the target. Code 15 when the
// file is shorter than offset + length (a length 0 goes to the end), 14
// when its modification time differs from the expected one after the copy,
// 11 when it cannot be read.
[[nodiscard]] error_stack* bp_replicate_file_to_file(bv_log* log, bp_client* target, const char* root,
                                                     const bp_replicate_source& source,
                                                     bp_replicate_target target_file, bv_observe_t* observe);
// A range of a BLOB of the session's pool (length 0: to its end).
[[nodiscard]] error_stack* bp_replicate_blob_to_file(bp_session_handle* session, bv_log* log, bp_client* target,
                                                     const std::vector<uint8_t>& tag, uint64_t offset,
                                                     uint64_t length, bp_replicate_target target_file,
                                                     bv_observe_t* observe);
// The file below root stored as a new BLOB on the target (its session
// started); *tag gets the BLOB's tag, *stored its length.
[[nodiscard]] error_stack* bp_replicate_file_to_blob(bv_log* log, bp_client* target, const char* root,
                                                     const bp_replicate_source& source,
                                                     const bp_store_options& options, const bp_store_flags& flags,
                                                     std::vector<uint8_t>* tag, uint64_t* stored,
                                                     bv_observe_t* observe);
