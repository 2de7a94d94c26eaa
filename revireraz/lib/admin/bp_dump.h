// Dumps: diagnostic text listings of one internal structure of a pool,
// written for an engineer into a dump context. A local context writes into
// any output stream; a remote one writes into channel 0 of a "Dump"
// transaction (bp_trans_dump.h), whose client may ask to cancel. Beside the
// text a dump counts its findings by severity in a diagnostic tuple.
//
// Most dump entry points have no text yet: they accept their arguments,
// write nothing and succeed, so a client can already ask for every dump
// type. The BLOBs report and the metrics registry are dumped by the
// Dump transaction's server half itself.
//
// A context lives for one dump, belongs to one thread and owns none of its
// output, tuple, log or transaction. Misuse (a NULL or destroyed context,
// no log, local with a transaction) stops the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_blob;
struct bp_transaction;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct dg_tuple_t;
struct error_stack;
struct o_stream;

struct bp_dump_context_t;

bp_dump_context_t* bp_dump_context_create(o_stream* output, dg_tuple_t* tuple, bv_log* log);
bp_dump_context_t* bp_dump_context_create_remote(o_stream* output, dg_tuple_t* tuple, bv_log* log,
                                                 bv_transact* transaction);
void bp_dump_context_destroy(bp_dump_context_t* context);
o_stream* bp_dump_context_get_output(bp_dump_context_t* context);
bv_log* bp_dump_context_get_log(bp_dump_context_t* context);
dg_tuple_t* bp_dump_context_get_tuple(bp_dump_context_t* context);
// The transaction's observe object; NULL for a local context.
bv_observe_t* bp_dump_context_get_observe(bp_dump_context_t* context);
// Code 10017 when the process is to stop, or (remote) once the client sent
// "Cancel" on channel 2 or its connection failed ("Dump cancelled by
// remote client."). Never waits: only a parcel already arrived is read.
[[nodiscard]] error_stack* bp_dump_context_check_cancelled(bp_dump_context_t* context);
// "W: " and the message on a line of the output; one more warning counted.
void bp_dump_context_warning(bp_dump_context_t* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void bp_dump_context_warning_text(bp_dump_context_t* context, const char* text);

// ---- Dump entry points (no text yet: each succeeds and writes nothing) ----

struct bp_dump_choices {
  bool data = false;       // DumpData
  bool meta_data = false;  // ListMetaData
};

[[nodiscard]] error_stack* bp_dump_blob_list(bp_dump_context_t* c, bp_transaction* t,
                                             const std::vector<uint32_t>& clusters);
[[nodiscard]] error_stack* bp_dump_blob_tree_stats(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_blob_tree_free_list(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_blob_tree(bp_dump_context_t* c, bp_transaction* t, bool nodes);
[[nodiscard]] error_stack* bp_dump_blocklet(bp_dump_context_t* c, bp_transaction* t, const std::string& hash,
                                            uint32_t cluster, bp_dump_choices choices);
[[nodiscard]] error_stack* bp_dump_all_blocklets(bp_dump_context_t* c, bp_transaction* t, bp_dump_choices choices,
                                                 uint32_t minimum_references);
[[nodiscard]] error_stack* bp_dump_cluster(bp_dump_context_t* c, bp_transaction* t, uint32_t cluster,
                                           bp_dump_choices choices);
[[nodiscard]] error_stack* bp_dump_cluster_stats(bp_dump_context_t* c, bp_transaction* t, bool choice);
[[nodiscard]] error_stack* bp_dump_cluster_cache(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_cluster_cache_index(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_cluster_queue(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_cluster_table(bp_dump_context_t* c, bp_transaction* t, bool entire,
                                                 const std::vector<uint32_t>& clusters);
[[nodiscard]] error_stack* bp_dump_cluster_header_log(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_cluster_header_index(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_cycle(bp_dump_context_t* c, bp_transaction* t, uint32_t cycle, bool data,
                                         bool cache);
[[nodiscard]] error_stack* bp_dump_find_blocklet(bp_dump_context_t* c, bp_transaction* t, const std::string& hash);
[[nodiscard]] error_stack* bp_dump_index_tree(bp_dump_context_t* c, bp_transaction* t, bool array, bool graph,
                                              uint32_t number);
[[nodiscard]] error_stack* bp_dump_blob_by_tag(bp_dump_context_t* c, bp_transaction* t, const std::string& tag,
                                               bool meta_data, bool cluster_info);
[[nodiscard]] error_stack* bp_dump_retrieve_queue(bp_dump_context_t* c, bp_transaction* t);
[[nodiscard]] error_stack* bp_dump_work_queue(bp_dump_context_t* c, bp_transaction* t);
// A BLOB's unique, start and end cluster: left as they were (no
// cluster-usage walk yet).
[[nodiscard]] error_stack* bp_dump_blob_clusters(bp_blob* blob, bv_log* log, uint32_t* unique, uint32_t* start,
                                                 uint32_t* end);
[[nodiscard]] error_stack* bp_dump_blob_object(bp_dump_context_t* c, bp_blob* blob);
