// Replication of one stored BLOB started on a session handle: on a local
// session the pool is the source (push) or the target (pull) of a BNP4
// exchange with the connected destination client; on a remote session the
// server the session is on is asked to do it ("ReplicateBLOB").
//
// Arguments shared by every front end: update_reference_counts (false:
// the target's reference counts stay), no_compress (blocklets travel
// plain), skip_compaction (the target's new clusters are not compacted).
// The destination's tag of the copy goes into *out_tag.
#pragma once

#include <cstdint>
#include <vector>

struct bp_client;
struct bp_session_handle;
struct bv_log;
struct bv_observe_t;
struct error_stack;

[[nodiscard]] error_stack* bp_handle_replicate(bp_session_handle* session, bp_client* destination, bv_log* log,
                                               const std::vector<uint8_t>& tag, std::vector<uint8_t>* out_tag,
                                               bv_observe_t* observe, bool update_reference_counts,
                                               bool no_compress, bool skip_compaction);
// Pull: the destination fetches the BLOB. Code 7 "Replicate pull feature is
// not supported by remote server." when the server that would serve it
// lacks the feature.
[[nodiscard]] error_stack* bp_handle_replicate_pull(bp_session_handle* session, bp_client* destination, bv_log* log,
                                                    const std::vector<uint8_t>& tag, std::vector<uint8_t>* out_tag,
                                                    bv_observe_t* observe, bool update_reference_counts,
                                                    bool no_compress, bool skip_compaction);
// The local halves (a local session on the source or target pool).
[[nodiscard]] error_stack* bp_handle_replicate_bnp(bp_session_handle* session, bp_client* destination, bv_log* log,
                                                   const std::vector<uint8_t>& tag, std::vector<uint8_t>* out_tag,
                                                   bv_observe_t* observe, bool pull, bool update_reference_counts,
                                                   bool no_compress, bool skip_compaction);
// The remote half: "ReplicateBLOB" on the session's connection.
[[nodiscard]] error_stack* bp_handle_replicate_remote(bp_session_handle* session, const std::vector<uint8_t>& tag,
                                                      std::vector<uint8_t>* out_tag, bv_observe_t* observe, bool pull,
                                                      bool update_reference_counts, bool no_compress,
                                                      bool skip_compaction);
