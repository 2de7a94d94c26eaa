// The Dump request: both halves, the argument parsing shared by the server
// and the local dump, and the client requests of each type.
#include "revireraz/lib/wire/bp_trans_dump.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_dump.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_trans_report.h"

namespace {

// Channel numbers are reused per direction. In the request 0 is the request name, 1 the dump type,
// 2 the cancel word and 3 onwards the arguments; in the reply 0 is the dump's text, 1 and 2 the
// status pair and 3 the diagnostic tuple.
constexpr uint32_t kText = 0;
constexpr uint32_t kType = 1;
constexpr uint32_t kStatusChannel = 1;
constexpr uint32_t kErrorChannel = 2;
constexpr uint32_t kCancel = 2;
constexpr uint32_t kTuple = 3;
constexpr uint32_t kFirstArgument = 3;
// One past the last argument channel, so that data beyond a full set of arguments is noticed too.
constexpr uint32_t kLastChecked = 10;

// The buffer has one extra character for the terminating zero, which is dropped again: 3 bytes use
// a buffer of 7 and give 6 digits.
std::string hex_of(const std::string& bytes) {
  std::string text(2 * bytes.size() + 1, '\0');
  bp_tag_bytes_to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data());
  text.pop_back();
  return text;
}

// Accepts decimal numbers up to 4294967295 and leaves *out alone on failure. The first character
// must be a digit because strtoull itself would skip blanks and accept a sign, turning "-1" into a
// huge value.
bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Appends the parsed numbers to *out, and nothing when the text is bad. The temporary list is
// destroyed on both paths, and at most 200 characters of the received text go into the error.
error_stack* parse_clusters(const std::string& text, std::vector<uint32_t>* out) {
  bv_array* list = bv_array_create(sizeof(uint32_t));
  error_stack* es = bp_trans_parse_cluster_list(list, text.c_str());
  for (uint64_t i = 0; !es && i < array_get_length(list); ++i)
    out->push_back(*static_cast<uint32_t*>(bv_array_element(list, i)));
  bv_array_destroy(list);
  if (es) errstack_add(es, "Error parsing received cluster number \"%s\".", text.substr(0, 200).c_str());
  return es;
}

// What one dump sees of its request.
struct Request {
  bp_dump_context_t* context;
  bp_session_handle* session;
  bv_log* log;
  std::string type;
  std::vector<std::string> arguments;  // channels 3..9
  // The first channel from first up to 10 that holds data, 0 for none.
  std::function<uint32_t(uint32_t first)> data_from;
  // A missing argument reads as empty, so run_dump can index without checking how many were given.
  std::string arg(size_t i) const { return i < arguments.size() ? arguments[i] : std::string(); }
  // Only the exact word means yes; any other text, or no argument at all, means no.
  bool choice(size_t i, const char* first_word) const { return arg(i) == first_word; }
  // Does nothing when the context has no observation record.
  void publish(const char* description, const std::string& value) const {
    if (bv_observe_t* o = bp_dump_context_get_observe(context)) bv_observe_add(o, description, value.c_str(), 0);
  }
};

// Refuses data beyond the arguments a type takes. Cluster takes 3, on channels 3 to 5, so the
// search starts at channel 6. Empty surplus arguments pass.
error_stack* check_unused(const Request& r, uint32_t arguments) {
  const uint32_t channel = r.data_from(kFirstArgument + arguments);
  if (channel == 0) return nullptr;
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Dump type %s received unexpected data on channel %u.", r.type.c_str(),
                         channel);
}

// The caller's line is passed through "%s", so it is plain text and not a format.
error_stack* code8(const char* line) { return errstack_create(BP_ERR_INVALID_ARGUMENT, "%s", line); }

// Shared by the server and the local dump. Surplus arguments are refused first, then the type
// picks its branch, which checks its arguments before it starts the dump. The returned error
// belongs to the caller; null means the dump ran through.
error_stack* run_dump(const Request& r) {
  bp_dump_context_t* c = r.context;
  bp_transaction* t = bp_session_handle_get_local(r.session);
  const std::string& type = r.type;
  // Holds the number of arguments per type. It is built on the first call and deliberately has no
  // destructor run at exit, as it is reached through a pointer. A new type that takes arguments
  // needs an entry here, or surplus data for it goes unnoticed.
  static const std::map<std::string, uint32_t>* const kArguments = new std::map<std::string, uint32_t>{
      {"BLOBSReport", 1}, {"BLOBList", 1}, {"BLOB-Tree", 1}, {"Blocklet", 4}, {"All-Blocklets", 3},
      {"Cluster", 3},     {"ClusterTable", 2}, {"Cycle", 3}, {"Find-Blocklet", 1}, {"Index-Tree", 3},
      {"Metrics", 1},     {"Tag", 3}};
  auto found = kArguments->find(type);
  if (found != kArguments->end()) {
    if (error_stack* es = check_unused(r, found->second)) return es;
  } else if (strcasecmp(type.c_str(), "ClusterStats") == 0) {
    // ClusterStats is compared without regard to case, which the exact lookup in the map cannot
    // do, so it has its own check.
    if (error_stack* es = check_unused(r, 1)) return es;
  } else if (type == "ClusterCache") {
    // One argument is tolerated for this type, though its branch below does not read it.
    if (error_stack* es = check_unused(r, 1)) return es;
  }

  if (type == "BLOBSReport") {
    // The tag arrives as raw bytes and is handed on as hexadecimal text. An empty tag skips the
    // width check and is handed on as empty text.
    const std::string tag = r.arg(0);
    const uint32_t width = bp_session_handle_get_tag_width(r.session);
    if (!tag.empty() && tag.size() != width)
      return errstack_create(BP_ERR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                             static_cast<unsigned long>(width));
    BP_LOG(r.log, LOG_DEBUG, "Generating BLOBs report.");
    return bp_handle_report_blobs(r.session, bp_dump_context_get_output(c), hex_of(tag), r.log);
  }
  if (type == "Metrics") {
    // The second parameter is true only when the client sent exactly "ResetMetrics".
    bv_metrics_dump(bp_dump_context_get_output(c), r.choice(0, "ResetMetrics"));
    return nullptr;
  }
  if (type == "BLOBList") {
    // An empty list is an error here, whereas ClusterTable below takes it to mean all clusters.
    if (r.arg(0).empty()) return code8("Didn't receive any cluster number arguments.");
    std::vector<uint32_t> clusters;
    if (error_stack* es = parse_clusters(r.arg(0), &clusters)) return es;
    return bp_dump_blob_list(c, t, clusters);
  }
  if (type == "BLOB-Tree-Stats") return bp_dump_blob_tree_stats(c, t);
  if (type == "BLOB-Tree-Free-List") return bp_dump_blob_tree_free_list(c, t);
  if (type == "BLOB-Tree") return bp_dump_blob_tree(c, t, r.choice(0, "NODES-YES"));
  if (type == "Blocklet") {
    // Published before parsing, so the observation shows the values even when they are refused.
    // The hash is argument 0 and the cluster argument 1.
    r.publish("Cluster Number", r.arg(1));
    r.publish("Blocklet Hash", r.arg(0));
    uint32_t cluster = 0;
    if (!parse_u32(r.arg(1), &cluster)) return code8("Error parsing received cluster number.");
    std::string hash;
    const std::string& text = r.arg(0);
    // Two digits make one byte, so an empty or odd-length text is refused at once.
    bool ok = !text.empty() && text.size() % 2 == 0;
    for (size_t i = 0; ok && i < text.size(); i += 2) {
      char* end = nullptr;
      const std::string pair = text.substr(i, 2);
      const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
      // The end pointer catches a bad second digit, as in "5g". The first needs isxdigit because
      // strtoul would skip a blank or accept a sign, as in "+5". The text "0aff" gives the two
      // bytes 0x0a and 0xff.
      ok = *end == '\0' && isxdigit(static_cast<unsigned char>(pair[0]));
      hash += static_cast<char>(v);
    }
    if (!ok) return code8("Error parsing received blocklet hash.");
    return bp_dump_blocklet(c, t, hash, cluster, {r.choice(2, "DumpData"), r.choice(3, "ListMetaData")});
  }
  if (type == "All-Blocklets") {
    uint32_t minimum = 0;
    // The minimum is the third argument, after the two choices. If it is missing, it reads as
    // empty and is refused; it does not default to 0.
    if (!parse_u32(r.arg(2), &minimum))
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Error parsing received received minimum reference count (%s).",
                             r.arg(2).substr(0, 200).c_str());
    return bp_dump_all_blocklets(c, t, {r.choice(0, "DumpData"), r.choice(1, "ListMetaData")}, minimum);
  }
  if (type == "Cluster") {
    r.publish("Cluster Number", r.arg(0));
    uint32_t cluster = 0;
    if (!parse_u32(r.arg(0), &cluster)) return code8("Error parsing received cluster number.");
    return bp_dump_cluster(c, t, cluster, {r.choice(1, "DumpData"), r.choice(2, "ListMetaData")});
  }
  if (strcasecmp(type.c_str(), "ClusterStats") == 0) return bp_dump_cluster_stats(c, t, r.choice(0, "YES"));
  if (type == "ClusterCache") return bp_dump_cluster_cache(c, t);
  if (type == "ClusterCacheIndex") return bp_dump_cluster_cache_index(c, t);
  if (type == "ClusterQueue") return bp_dump_cluster_queue(c, t);
  if (type == "ClusterTable") {
    // Stays empty when no list was sent, which is published below as "All Clusters".
    std::vector<uint32_t> clusters;
    if (!r.arg(1).empty()) {
      if (error_stack* es = parse_clusters(r.arg(1), &clusters)) return es;
    }
    const bool entire = r.choice(0, "DumpEntireTable");
    r.publish("Cluster Number", r.arg(1).empty() ? "All Clusters" : r.arg(1));
    r.publish("Dump Cache?", entire ? "Yes" : "No");
    return bp_dump_cluster_table(c, t, entire, clusters);
  }
  if (type == "ClusterHeaderLog") return bp_dump_cluster_header_log(c, t);
  if (type == "ClusterHeaderIndex") return bp_dump_cluster_header_index(c, t);
  if (type == "Cycle") {
    r.publish("Cycle Number", r.arg(0));
    uint32_t cycle = 0;
    if (!parse_u32(r.arg(0), &cycle)) return code8("Error parsing received cycle number.");
    return bp_dump_cycle(c, t, cycle, r.choice(1, "ListCycleData"), r.choice(2, "DumpCycleCache"));
  }
  // The argument is handed on as received; unlike Blocklet, no hexadecimal text is decoded here.
  if (type == "Find-Blocklet") return bp_dump_find_blocklet(c, t, r.arg(0));
  if (type == "Index-Tree") {
    uint32_t number = 0;
    if (!parse_u32(r.arg(2), &number))
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "'%s' is not a valid uint32.", r.arg(2).substr(0, 200).c_str());
    return bp_dump_index_tree(c, t, r.choice(0, "DumpArray"), r.choice(1, "DumpGraph"), number);
  }
  if (type == "Tag") {
    const std::string tag = r.arg(0);
    const uint32_t width = bp_session_handle_get_tag_width(r.session);
    // Unlike BLOBSReport, this makes no exception for an empty tag.
    if (tag.size() != width)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Tag width was %lu but should be %lu.",
                             static_cast<unsigned long>(tag.size()), static_cast<unsigned long>(width));
    r.publish("BLOB Tag", hex_of(tag));
    // The dump reads inside a shared-read operation. When it cannot begin, nothing has to be
    // ended; once it has begun, the result is kept in es so that the operation ends on success and
    // on failure alike.
    if (error_stack* es = bp_transaction_begin_operation(t, r.log, BP_ACCESS_SHARED_READ, 0, false)) return es;
    error_stack* es = bp_dump_blob_by_tag(c, t, tag, r.choice(1, "ListMetaData"), r.choice(2, "ClusterInfo"));
    bp_transaction_end_operation(t);
    return es;
  }
  if (type == "RetrieveQueue") return bp_dump_retrieve_queue(c, t);
  if (type == "WorkQueue") return bp_dump_work_queue(c, t);
  // Reached by each type that no branch above matched. The name comes from the request, so it is
  // cut to 200 characters.
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Dump type \"%s\" is unknown.", type.substr(0, 200).c_str());
}

}  // namespace

// ---- Server and local ---------------------------------------------------------------------

int bp_trans_dump_run(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  // The dump collects its diagnostics here while its text streams to channel 0. The context keeps
  // the tuple's address, so the tuple must outlive it.
  dg_tuple_t tuple{};
  bp_dump_context_t* c = bp_dump_context_create_remote(tr_get_channel_output(tr, kText), &tuple, log, tr);
  error_stack* fatal = tr_close_channel_e(tr, kType);
  error_stack* reply = nullptr;
  if (!fatal) {
    std::string type = bp_admin::take(tr, kType);
    // Cut before it is published or compared, so an overlong type cannot flood the observation; it
    // then fails as unknown.
    if (type.size() > BP_TRANS_TEXT_LIMIT) type.resize(BP_TRANS_TEXT_LIMIT);
    if (bv_observe_t* o = tr_get_observe(tr)) bv_observe_add(o, "Dump Type", type.c_str(), 0);
    Request r{c, session, log, type, {}, {}};
    // The client writes its arguments before the type: what they hold has
    // arrived by now.
    for (uint32_t ch = kFirstArgument; ch < kFirstArgument + BP_DUMP_MAX_ARGUMENTS; ++ch)
      r.arguments.push_back(bp_admin::take(tr, ch));
    // Only bytes count as data: an argument may be sent empty.
    r.data_from = [tr, &r](uint32_t first) -> uint32_t {
      for (uint32_t ch = first; ch <= kLastChecked && ch < tr_get_channel_count(tr); ++ch) {
        // Taking the arguments has emptied their channels, so those are looked up in the strings.
        // For a channel past them, such as 10, the transaction is asked whether bytes are waiting.
        // The lambda refers to r and must not outlive this block.
        const size_t i = ch - kFirstArgument;
        if ((i < r.arguments.size() && !r.arguments[i].empty()) || (i >= r.arguments.size() && tr_bytes_available(tr, ch) > 0))
          return ch;
      }
      return 0;
    };
    if (bp_session_handle_get_type(session) != BP_SESSION_LOCAL)
      reply = errstack_create(BP_ERR_INTERNAL, "Invalid handle type.");
    else
      reply = run_dump(r);
  }
  // A refused or failed dump still gets its text channel closed and its tuple sent; only a failure
  // of the transaction skips these steps. The text is ended before the tuple and the status
  // follow.
  if (!fatal) fatal = tr_flush_e(tr, kText);
  if (!fatal) fatal = tr_send_eoc_e(tr, kText);
  char text[DG_TEXT_SIZE];
  if (!fatal) fatal = bp_admin::write_eoc(tr, kTuple, dg_tup(&tuple, text));
  // The server ends its side first: the client keeps its own side open, for a cancel, until it has
  // seen the end of the reply.
  const int result = bp_admin::end_before_client(tr, log, fatal, reply, kStatusChannel, kErrorChannel);
  // The context refers to the transaction's output and to the tuple, so it is released after the
  // last use of both, and the result is held meanwhile.
  bp_dump_context_destroy(c);
  return result;
}

// Runs the same run_dump as the server, but writes straight to the caller's stream and returns the
// error directly instead of sending it.
error_stack* bp_handle_dump_local(bp_session_handle* session, o_stream* out, dg_tuple_t* tuple, bv_log* log,
                                  const std::string& type, const std::vector<std::string>& arguments) {
  if (bp_session_handle_get_type(session) != BP_SESSION_LOCAL)
    return errstack_create(BP_ERR_INTERNAL, "Invalid handle type.");
  // The server half reads no more argument channels than this, so both ways accept the same
  // number.
  if (arguments.size() > BP_DUMP_MAX_ARGUMENTS)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "A dump takes at most %u arguments.", BP_DUMP_MAX_ARGUMENTS);
  // Receives the diagnostics when the caller passes no tuple, so the context has one to fill
  // either way.
  dg_tuple_t own{};
  bp_dump_context_t* c = bp_dump_context_create(out, tuple ? tuple : &own, log);
  Request r{c, session, log, type, arguments, {}};
  r.data_from = [&arguments](uint32_t first) -> uint32_t {
    // check_unused passes at least 3, so the subtraction cannot wrap. The index is turned back
    // into a channel number, which makes the error text the same as for a remote dump: a fourth
    // argument to Cluster is index 3 and is reported as channel 6.
    for (size_t i = first - kFirstArgument; i < arguments.size(); ++i)
      if (!arguments[i].empty()) return static_cast<uint32_t>(kFirstArgument + i);
    return 0;
  };
  error_stack* es = run_dump(r);
  bp_dump_context_destroy(c);
  return es;
}

// ---- Client ----------------------------------------------------------------------------------

namespace {

// Passes on the text in pieces of up to 64 KiB until tr_read gives 0. The size is counted, so zero
// bytes in the output survive.
void copy_text(bv_transact* tr, o_stream* out) {
  char buffer[65536];
  for (uint64_t n; (n = tr_read(tr, kText, buffer, sizeof buffer)) > 0;) os_write_bytes(out, buffer, n);
}

bool termination_requested() { return ms_termination_requested(); }

}  // namespace

// Sends the arguments, then the type, and copies the text to out while the server is still
// producing it. The diagnostics and the status are read after the server has ended its side. Text
// already written to out stays there when the dump fails later.
error_stack* bp_trans_dump_request(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, const std::string& type,
                                   const std::vector<std::string>& arguments, bp_dump_stop_fn stop) {
  BV_ASSERT(arguments.size() <= BP_DUMP_MAX_ARGUMENTS, "Too many arguments.");
  if (!stop) stop = termination_requested;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Dump");
  // Argument i goes to channel 3 + i. All of them must precede the type, since the server takes
  // the arguments as soon as it has the type.
  for (size_t i = 0; !es && i < arguments.size(); ++i)
    es = bp_admin::write_eoc(tr, kFirstArgument + static_cast<uint32_t>(i), arguments[i]);
  if (!es) es = tr_write_string_eoc_e(tr, kType, type.c_str());
  bool cancel_sent = false;
  while (!es && !tr_input_at_eot(tr)) {
    bool received = false;
    // The wait is bounded so that stop is asked again even while the server sends nothing.
    es = tr_poll_receive_timeout_e(tr, 200000, &received);
    if (!es) copy_text(tr, out);
    if (!es && !cancel_sent && stop()) {
      // The cancel word goes out once. The loop then keeps reading, because the server still has
      // to finish its reply with the status.
      cancel_sent = true;
      es = tr_write_string_eoc_e(tr, kCancel, "Cancel");
      // The client's side stays open here, so without the flush the word could sit in the buffer.
      if (!es) es = tr_flush_e(tr, kCancel);
    }
  }
  // Text may have arrived together with the end of the input, after the loop's last copy.
  if (!es) copy_text(tr, out);
  // Sent this late because ending the side earlier would leave no way to send a cancel.
  if (!es) es = tr_send_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // Status and tuple are both read before either path below ends the transaction.
  error_stack* status = bp_trans_receive_error(tr, kStatusChannel, kErrorChannel);
  std::string text = bp_admin::take(tr, kTuple);
  if (text.size() > BP_TRANS_TEXT_LIMIT) text.resize(BP_TRANS_TEXT_LIMIT);
  if (!text.empty()) {
    dg_tuple_t received{};
    if (dg_parse(&received, text.c_str())) {
      // Added even when the server reported an error, so the diagnostics of a failed dump reach
      // the caller.
      if (tuple) dg_add(tuple, &received);
    } else if (!status) {
      // An unreadable tuple becomes the result only when the server reported no error, so that it
      // does not hide the real cause. An empty tuple is accepted.
      status = errstack_create(BP_ERR_NETWORK, "Received invalid diagnostic tuple from the server.");
    }
  }
  if (status) return bp_trans_end_after_refusal(tr, status);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

namespace {

// The server tests for the yes word alone; the no word merely has to differ from it.
const char* word(bool v, const char* yes, const char* no) { return v ? yes : no; }

// Joins with commas and no trailing one: 3, 7 and 12 give "3,7,12". No clusters give an empty
// text, which BLOBList refuses and ClusterTable reads as all clusters.
std::string cluster_text(const std::vector<uint32_t>& clusters) {
  std::string text;
  for (size_t i = 0; i < clusters.size(); ++i) text += std::to_string(clusters[i]) + (i + 1 < clusters.size() ? "," : "");
  return text;
}

}  // namespace

// The tag is sent as raw bytes and must have the pool's tag width, or be empty.
error_stack* bp_trans_dump_blobs_report(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, const std::string& tag) {
  return bp_trans_dump_request(out, tuple, tr, "BLOBSReport", {tag});
}
error_stack* bp_trans_dump_blob_list(o_stream* out, dg_tuple_t* tuple, bv_transact* tr,
                                     const std::vector<uint32_t>& clusters) {
  return bp_trans_dump_request(out, tuple, tr, "BLOBList", {cluster_text(clusters)});
}
// Here and in the wrappers below, the type has to match the name run_dump compares with. A
// misspelt one still compiles and comes back as BP_ERR_NOT_SUPPORTED.
error_stack* bp_trans_dump_blob_tree_stats(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "BLOB-Tree-Stats", {});
}
error_stack* bp_trans_dump_blob_tree_free_list(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "BLOB-Tree-Free-List", {});
}
error_stack* bp_trans_dump_blob_tree(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool nodes) {
  return bp_trans_dump_request(out, tuple, tr, "BLOB-Tree", {word(nodes, "NODES-YES", "NODES-NO")});
}
// The hash is sent as hexadecimal text, which run_dump turns back into bytes. Arguments are told
// apart by position alone, so the order hash, cluster, data, meta data must match the indexes used
// there.
error_stack* bp_trans_dump_blocklet(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, const uint8_t* hash,
                                    uint32_t hash_length, uint32_t cluster, bool data, bool meta_data) {
  return bp_trans_dump_request(out, tuple, tr, "Blocklet",
                               {hex_of(std::string(reinterpret_cast<const char*>(hash), hash_length)),
                                std::to_string(cluster), word(data, "DumpData", "DontDumpData"),
                                word(meta_data, "ListMetaData", "DontListMetaData")});
}
// Here the two choices come first and the number last, the reverse of the Blocklet and Cluster
// requests.
error_stack* bp_trans_dump_all_blocklets(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool data, bool meta_data,
                                         uint32_t minimum_references) {
  return bp_trans_dump_request(out, tuple, tr, "All-Blocklets",
                               {word(data, "DumpData", "DontDumpData"),
                                word(meta_data, "ListMetaData", "DontListMetaData"),
                                std::to_string(minimum_references)});
}
error_stack* bp_trans_dump_cluster(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, uint32_t cluster, bool data,
                                   bool meta_data) {
  return bp_trans_dump_request(out, tuple, tr, "Cluster",
                               {std::to_string(cluster), word(data, "DumpData", "DontDumpData"),
                                word(meta_data, "ListMetaData", "DontListMetaData")});
}
error_stack* bp_trans_dump_cluster_stats(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool choice) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterStats", {word(choice, "YES", "NO")});
}
error_stack* bp_trans_dump_cluster_queue(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterQueue", {});
}
error_stack* bp_trans_dump_cluster_cache(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterCache", {});
}
error_stack* bp_trans_dump_cluster_cache_index(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterCacheIndex", {});
}
// A null list and an empty one are sent alike, as an empty argument, and both mean all clusters.
error_stack* bp_trans_dump_cluster_table(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool entire,
                                         const std::vector<uint32_t>* clusters) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterTable",
                               {word(entire, "DumpEntireTable", "DontDumpEntireTable"),
                                clusters ? cluster_text(*clusters) : std::string()});
}
error_stack* bp_trans_dump_index_tree(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool array, bool graph,
                                      uint32_t number) {
  return bp_trans_dump_request(out, tuple, tr, "Index-Tree",
                               {word(array, "DumpArray", "NoDumpArray"), word(graph, "DumpGraph", "NoDumpGraph"),
                                std::to_string(number)});
}
// The tag goes out as raw bytes, and the server refuses it unless its length equals the pool's tag
// width.
error_stack* bp_trans_dump_tag(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, const std::string& tag,
                               bool meta_data, bool cluster_info) {
  return bp_trans_dump_request(out, tuple, tr, "Tag",
                               {tag, word(meta_data, "ListMetaData", "DontListMetaData"),
                                word(cluster_info, "ClusterInfo", "NoClusterInfo")});
}
// The hash is passed through unchanged, while bp_trans_dump_blocklet converts its bytes to
// hexadecimal first.
error_stack* bp_trans_dump_find_blocklet(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, const std::string& hash) {
  return bp_trans_dump_request(out, tuple, tr, "Find-Blocklet", {hash});
}
// The cycle is sent in decimal, as parse_u32 on the server expects.
error_stack* bp_trans_dump_cycle(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, uint32_t cycle, bool data,
                                 bool cache) {
  return bp_trans_dump_request(out, tuple, tr, "Cycle",
                               {std::to_string(cycle), word(data, "ListCycleData", "DontListCycleData"),
                                word(cache, "DumpCycleCache", "DontDumpCycleCache")});
}
// This request can change state on the server: with reset, the metrics dump is asked to reset them
// as well.
error_stack* bp_trans_dump_metrics(o_stream* out, dg_tuple_t* tuple, bv_transact* tr, bool reset) {
  return bp_trans_dump_request(out, tuple, tr, "Metrics", {word(reset, "ResetMetrics", "NoResetMetrics")});
}
error_stack* bp_trans_dump_cluster_header_log(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterHeaderLog", {});
}
error_stack* bp_trans_dump_cluster_header_index(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "ClusterHeaderIndex", {});
}
error_stack* bp_trans_dump_retrieve_queue(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "RetrieveQueue", {});
}
error_stack* bp_trans_dump_work_queue(o_stream* out, dg_tuple_t* tuple, bv_transact* tr) {
  return bp_trans_dump_request(out, tuple, tr, "WorkQueue", {});
}
