// BNP4 replication: one stored BLOB copied from a pool to another
// blob-store server so that only the blocklets the other side lacks
// travel.
//
// Push: this side is the source. It sends the client message and
// "BNP4Server" on the connection to the target, checks with a tag request
// whether the target already holds the BLOB (no tag check for pools with
// sequence tags, BLOBTag 2), and otherwise offers the BLOB's blocklets in
// menus (up to the pending menu count unanswered) and answers the target's
// blocklet requests through the blocklet server. Pull: this side is the
// target. It sends a pull request and "BNP4Source"; the remote runs the
// source side on its own pool (bp_bnp4_source_accept) and this side serves
// the menus as a BNP4 target.
//
// Both directions need pools of the same settings (kind 1 of the settings
// comparison: code 7). Waits for the peer are bounded by the connection's
// I/O limit (a silent peer: code 10021). When the exchange ends in order
// both sides make channels 0 and 3 to 6 new, so that the open transaction
// carries the next request.
//
// The replicate request records the outcome: states 0 new, 1 started, 2
// done by the tag check, 3 failed before data, 4 sending menus, 5
// replicated, 6 failed while sending menus. Everything runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_client;
struct bp_session_handle;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;

enum bp_replicate_state : uint32_t {
  BP_REPLICATE_NEW = 0,
  BP_REPLICATE_STARTED = 1,
  BP_REPLICATE_TAG_DONE = 2,
  BP_REPLICATE_TAG_FAILED = 3,
  BP_REPLICATE_SENDING = 4,
  BP_REPLICATE_DONE = 5,
  BP_REPLICATE_SEND_FAILED = 6,
};

struct bp_replicate_request;

// A new request in state 0 for the tag; compression_set: algorithms whose
// blocklets travel decompressed (all ones: every blocklet plain).
bp_replicate_request* bp_replicate_request_create(const uint8_t* tag, uint32_t width, uint64_t compression_set,
                                                  bool skip_compression, uint32_t update_reference_counts,
                                                  bool pattern_blocklets);
void bp_replicate_request_destroy(bp_replicate_request* r);
void bp_replicate_request_check(const bp_replicate_request* r);
bool bp_replicate_request_is_started(const bp_replicate_request* r);
uint32_t bp_replicate_request_get_state(const bp_replicate_request* r);
const std::vector<uint8_t>& bp_replicate_request_get_tag(const bp_replicate_request* r);
const std::vector<uint8_t>& bp_replicate_request_get_result_tag(const bp_replicate_request* r);
// A copy of its error, or NULL.
[[nodiscard]] error_stack* bp_replicate_request_get_error(const bp_replicate_request* r);
bool bp_replicate_request_get_pattern_blocklets(const bp_replicate_request* r);
// Bytes of blocklet data the target took (acknowledged menus).
uint64_t bp_replicate_request_bytes_acknowledged(const bp_replicate_request* r);
// The BLOB's length as the source knows it.
uint64_t bp_replicate_request_blob_length(const bp_replicate_request* r);

// Push and pull over the connected client (its session started); the
// session is a local one on the pool. The outcome is in the request.
void bp_bnp4_replicate_push(bp_session_handle* session, bp_client* client, bp_replicate_request* request,
                            bool skip_compaction, bv_log* log, bv_observe_t* observe);
void bp_bnp4_replicate_pull(bp_session_handle* session, bp_client* client, bp_replicate_request* request,
                            bool skip_compaction, bv_log* log, bv_observe_t* observe);
// The same exchanges over tr, a transaction open to the other server,
// without the settings comparison (the two above make it first).
void bp_bnp4_replicate_push_over(bp_session_handle* session, bv_transact* tr, bp_replicate_request* request,
                                 bool skip_compaction, bv_log* log, bv_observe_t* observe);
void bp_bnp4_replicate_pull_over(bp_session_handle* session, bv_transact* tr, bp_replicate_request* request,
                                 bool skip_compaction, bv_log* log, bv_observe_t* observe);

// The handler of "BNP4Source" (the command word already read) on the
// remote source: 0, or 2 after logging an error.
int bp_bnp4_source_accept(bp_session_handle* session, bv_transact* tr, bv_log* log);

// The source side over an answered exchange on tr: the tag check, then the
// menus. version: the negotiated BNP4 version.
void bp_bnp4_replicate(bp_session_handle* session, bp::Bnp4Session* pool, bv_transact* tr, uint32_t version,
                       bp_replicate_request* request, uint32_t menu_count, uint32_t pending_menus,
                       uint64_t buffer_size, bv_observe_t* observe, bv_log* log);

// "Failed to replicate BLOB %s." (the tag's hexadecimal text) or, without
// a tag, "Failed to replicate.".
void bp_replicate_error_add_tag(const uint8_t* tag, uint32_t width, error_stack* es);

// The replication log line at level Information when the pool logs BLOB
// operations: "%s BLOB %s %s %s%s." (kind, tag, "from"/"to", peer,
// trailing) or with " @ other tag" when another, different tag is given.
void bp_replicate_note_blob(bool logs_blob_operations, bv_log* log, bv_transact* tr, bool to, bool skip_reference,
                            bool is_new, const std::vector<uint8_t>& tag, const std::vector<uint8_t>* other,
                            const char* trailing);
// "Replicated file %s %s %s." (path, "from"/"to", peer) at Information.
void bp_replicate_note_file(bv_log* log, bv_transact* tr, bool to, const std::string& path);
