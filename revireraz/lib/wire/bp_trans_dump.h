// The Dump request: a diagnostic text listing streamed from the server.
//
//   request   0 "Dump"; 3..9 the arguments (argument i on channel 3+i, each
//             closed, empty ones too); 1 the dump type; 2 "Cancel", at most
//             once, while the client waits
//   reply     0 the dump text, streamed as it is made; 1/2 the status pair;
//             3 the diagnostic tuple ("()" for no findings)
//
// The client sends its end only after the server's end has arrived, so a
// long dump can be cancelled. Dump types and their arguments (choice words:
// the first is true):
//   BLOBSReport [tag bytes]       Metrics ResetMetrics|NoResetMetrics
//   BLOBList cluster,cluster,...  BLOB-Tree NODES-YES|NODES-NO
//   BLOB-Tree-Stats, BLOB-Tree-Free-List, ClusterCache, ClusterCacheIndex,
//   ClusterQueue, ClusterHeaderLog, ClusterHeaderIndex, RetrieveQueue,
//   WorkQueue (no arguments)
//   Blocklet HASHHEX CLUSTER DumpData|DontDumpData ListMetaData|DontListMetaData
//   All-Blocklets DumpData|... ListMetaData|... MINREFS
//   Cluster CLUSTER DumpData|... ListMetaData|...
//   ClusterStats YES|NO (type word in any case)
//   ClusterTable DumpEntireTable|DontDumpEntireTable [cluster,...]
//   Cycle N ListCycleData|DontListCycleData DumpCycleCache|DontDumpCycleCache
//   Find-Blocklet HASH    Index-Tree DumpArray|NoDumpArray DumpGraph|NoDumpGraph N
//   Tag TAGBYTES ListMetaData|... ClusterInfo|NoClusterInfo
// Only BLOBSReport and Metrics write text yet; the others succeed empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_session_handle;
struct bv_log;
struct bv_transact;
struct dg_tuple_t;
struct error_stack;
struct o_stream;

inline constexpr uint32_t BP_DUMP_MAX_ARGUMENTS = 7;

// Asked while the client waits; true once the dump is to be cancelled.
using bp_dump_stop_fn = bool (*)();

// The client: streams the text into out, adds the server's tuple to
// tuple (may be NULL). stop (NULL: the process's termination request)
// makes it send "Cancel" once; the text still runs to the server's end.
[[nodiscard]] error_stack* bp_trans_dump_request(o_stream* out, dg_tuple_t* tuple, bv_transact* tr,
                                                 const std::string& type, const std::vector<std::string>& arguments,
                                                 bp_dump_stop_fn stop = nullptr);
// The server half: 0 after replying, 2 when the connection failed.
int bp_trans_dump_run(bv_transact* tr, bv_log* log, bp_session_handle* session);
// The same dump on a local session, into out.
[[nodiscard]] error_stack* bp_handle_dump_local(bp_session_handle* session, o_stream* out, dg_tuple_t* tuple,
                                                bv_log* log, const std::string& type,
                                                const std::vector<std::string>& arguments);

// The client requests of each dump type.
[[nodiscard]] error_stack* bp_trans_dump_blobs_report(o_stream* out, dg_tuple_t* tuple, bv_transact* tr,
                                                      const std::string& tag);
[[nodiscard]] error_stack* bp_trans_dump_blob_list(o_stream* out, dg_tuple_t* tuple, bv_transact* tr,
                                                   const std::vector<uint32_t>& clusters);
[[nodiscard]] error_stack* bp_trans_dump_blob_tree_stats(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_blob_tree_free_list(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_blob_tree(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool nodes);
[[nodiscard]] error_stack* bp_trans_dump_blocklet(o_stream* out, dg_tuple_t* tuple, bv_transact* tr,
                                                  const uint8_t* hash, uint32_t hash_length, uint32_t cluster,
                                                  bool data, bool meta_data);
[[nodiscard]] error_stack* bp_trans_dump_all_blocklets(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool data,
                                                       bool meta_data, uint32_t minimum_references);
[[nodiscard]] error_stack* bp_trans_dump_cluster(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, uint32_t cluster,
                                                 bool data, bool meta_data);
[[nodiscard]] error_stack* bp_trans_dump_cluster_stats(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool choice);
[[nodiscard]] error_stack* bp_trans_dump_cluster_queue(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_cluster_cache(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_cluster_cache_index(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_cluster_table(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool entire,
                                                       const std::vector<uint32_t>* clusters);
[[nodiscard]] error_stack* bp_trans_dump_index_tree(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool array,
                                                    bool graph, uint32_t number);
[[nodiscard]] error_stack* bp_trans_dump_tag(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, const std::string& tag,
                                             bool meta_data, bool cluster_info);
[[nodiscard]] error_stack* bp_trans_dump_find_blocklet(o_stream* out, dg_tuple_t* tuple, bv_transact* tr,
                                                       const std::string& hash);
[[nodiscard]] error_stack* bp_trans_dump_cycle(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, uint32_t cycle,
                                               bool data, bool cache);
[[nodiscard]] error_stack* bp_trans_dump_metrics(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool reset);
[[nodiscard]] error_stack* bp_trans_dump_cluster_header_log(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_cluster_header_index(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_retrieve_queue(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_dump_work_queue(o_stream* out, dg_tuple_t* tuple, bv_transact* tr);
