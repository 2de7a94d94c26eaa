// The replication requests a client sends to a replication source whose
// remote session is open: "ReplicateBLOB" copies one BLOB by tag through
// the handle-level replication (BNP4 push, or pull), "ReplicateBLOBV2"
// moves between BLOBs and files (a file's bytes travel with WriteFile).
//
// ReplicateBLOB channels: 1 the source tag bytes (at most 32), 2
// "RequestObservation", 3 "DontUpdateRefcounts", 4 "DontCompress", 5
// "Yes"/"No" (skip compaction on the target), 6 "Yes"/"No" (pull). Reply:
// status pair 0/1, 2 the target tag after a success, 3 the observation
// data when asked for. A remote connection that fails during the copy
// (10021) is reported as 10029 and the client connection is given up.
//
// ReplicateBLOBV2 channels: 1 source kind "BLOB"/"File", 2 source name,
// 3 offset (u64), 4 length (u64), 5 direct, 6 block size (u32), 7
// modification time (u64), 8 target kind, 9 target name, 10 target offset
// (u64), 11 target direct, 12 target block size (u32), 13
// "RequestObservation", 14 "DontUpdateRefcounts", 15 "DontCompress", 16
// target commit, 17 skip de-duplication, 18 shift (u32), 19 check data, 20
// filter kind (u32), 21 extra flag, 22 skip compaction. Reply: status pair,
// 3 the result text (BLOB targets), 4 the observation data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_replicate_file.h"
#include "revireraz/lib/wire/bp_store_flags.h"

struct bp_client;
struct bp_session_handle;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;

enum : uint32_t {
  BP_REPLICATE_DONT_UPDATE_REFCOUNTS = 0x1,
  BP_REPLICATE_DONT_COMPRESS = 0x2,
  BP_REPLICATE_SKIP_COMPACTION = 0x4,
  BP_REPLICATE_PULL = 0x8,
};

enum bp_replicate_kind : uint32_t { BP_REPLICATE_KIND_BLOB = 1, BP_REPLICATE_KIND_FILE = 2 };

// Client halves. *out_tag gets the target's tag (more than 32 bytes is
// code 10021). observe (may be NULL) asks for the server's observations.
[[nodiscard]] error_stack* bp_trans_replicate_blob(bv_transact* tr, uint32_t flags, const std::vector<uint8_t>& tag,
                                                   std::vector<uint8_t>* out_tag, bv_observe_t* observe);
// target may be NULL (a BLOB target); out_result (may be NULL) gets the
// result text of a BLOB target (the new BLOB's tag bytes).
[[nodiscard]] error_stack* bp_trans_replicate_blob_v2(bv_transact* tr, uint32_t source_kind,
                                                      const bp_replicate_source& source,
                                                      const bp_store_options& options, const bp_store_flags& flags,
                                                      uint32_t target_kind, const bp_replicate_target* target,
                                                      bool dont_update_refcounts, bool extra,
                                                      std::string* out_result, bv_observe_t* observe);

// Server halves: 0, or 2 when the connection is given up. file_root: the
// virtual server's FileWriteRoot (NULL or empty: file sources refused).
int bp_trans_replicate_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, bp_client* remote);
int bp_trans_replicate_blob_v2_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, bp_client* remote,
                                     const char* file_root);
