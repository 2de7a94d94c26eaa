/*
 * Copies BLOBs or a single file between two servers by sending requests to the source server,
 * which itself connects to the target. Both entry points check any tag text first, then open a
 * RemoteLink on the caller's transaction, send their replication requests over it and read the
 * byte counts from an observe object. The link ends when the function returns, whichever way that
 * happens. Failures pass through failed(), which prints the report and gives the exit status, so
 * callers only have to return the result.
 */
#include "tools/ombrind-admin/admin_replicate.h"

#include <cinttypes>
#include <cstdlib>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_trans_remote_connect.h"
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"
#include "tools/ombrind-admin/admin_cli.h"

namespace ombrind_admin {

namespace {

// Counters arrive as text and are parsed as decimal; text that does not start with a number gives
// 0. The name has to match the counter's name exactly.
uint64_t observed(bv_observe_t* observe, const char* name) {
  bv_observe_data_t data{};
  bv_observe_get_value(observe, name, 0, &data);
  return std::strtoull(data.value, nullptr, 10);
}

// The remote connection and session on the target, ended on every path.
class RemoteLink {
 public:
  // The transaction is borrowed and must outlive the link, because the destructor still sends
  // requests on it.
  explicit RemoteLink(bv_transact* tr) : tr_(tr) {}
  ~RemoteLink() {
    // The session runs inside the connection, so it is closed first. Errors are discarded because
    // a destructor cannot return them, and the command's result is already settled.
    if (session_) errstack_discard(bp_trans_close_remote_session(tr_));
    if (connected_) errstack_discard(bp_trans_remote_disconnect(tr_));
  }
  // A copy would close the same session and connection a second time.
  RemoteLink(const RemoteLink&) = delete;
  RemoteLink& operator=(const RemoteLink&) = delete;

  // Connects the source to the target and then opens the session, setting each flag only once its
  // step has succeeded, so the destructor undoes just what was done. Returns null on success,
  // otherwise an error that the caller owns.
  error_stack* open(const ReplicationTarget& t) {
    const uint32_t method = bp_security_method_parse(t.method.c_str());
    bp_credential* credential = nullptr;
    error_stack* es = method == 0 ? errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown security method \"%s\".",
                                                    t.method.c_str())
                                  : bp_credential_create_from_text(t.method.c_str(), t.secret.c_str(), &credential);
    if (!es)
      es = bp_trans_remote_connect(tr_, t.vserver, t.host, t.port, credential, BP_BNP_VERSION_4, nullptr, nullptr,
                                   nullptr);
    // Released on success and failure alike, before the early return; it stays null when the
    // method is unknown or the credential could not be made.
    if (credential) bp_credential_destroy(credential);
    if (es) return es;
    connected_ = true;
    if ((es = bp_trans_open_remote_session(tr_))) {
      // A failed session ends the source's connection to us as well.
      connected_ = false;
      return es;
    }
    session_ = true;
    return nullptr;
  }
  // After a failure that ended the connection nothing more is sent.
  void lost() { session_ = connected_ = false; }

 private:
  bv_transact* tr_;
  bool connected_ = false;
  bool session_ = false;
};

// Prints the report and returns kFailed. error_report destroys es, so callers must take the code
// or a hint from it beforehand.
int failed(FILE* err, const std::string& sentence, error_stack* es, const std::string& next) {
  fputs(error_report(sentence, es, next).c_str(), err);
  return kFailed;
}

std::string refusal_hint(const error_stack* es) {
  switch (errstack_code(es)) {
    case BP_ERR_ADDRESS_REFUSED:
      return "add the target as host:port to the source's replication_targets.txt and restart it";
    case BP_ERR_NOT_SUPPORTED:
      return "use pools of the same settings, and an encrypting security method to the source";
    default:
      return "check the target's address and secret, and that it runs";
  }
}

}  // namespace

// The amount sent appears rounded and exact: 1048576 bytes of which 1536 were sent give "AB -> AB
// 1.0 MiB  sent 1.5 KiB (1536 B)".
std::string replicate_line(const std::string& tag, const std::string& target_tag, uint64_t length, uint64_t sent) {
  return tag + " -> " + target_tag + "  " + binary_size(length) + "  sent " + binary_size(sent) + " (" +
         std::to_string(sent) + " B)";
}

int replicate(bv_transact* tr, bp_session_handle* session, bv_log* log, const ReplicationTarget& target,
              const ReplicateRequest& request, FILE* out, FILE* err) {
  const uint32_t width = bp_session_handle_get_tag_width(session);
  std::vector<std::vector<uint8_t>> tags;
  // Every tag is converted before the link is opened, so a mistyped one ends the command before
  // anything has been copied. The width is in bytes, hence twice as many hexadecimal digits.
  for (const std::string& text : request.tags) {
    std::vector<uint8_t> tag;
    if (!bp_tag_from_hex(text, width, &tag)) {
      fprintf(err, "ombrind-admin: \"%s\" is not a BLOB tag of this pool (%u hexadecimal digits).\n", text.c_str(),
              2 * width);
      return kUsage;
    }
    tags.push_back(tag);
  }
  if (request.all) {
    bp_handle_query_iterator* it = bp_handle_query_iterator_create(session, log);
    error_stack* es = nullptr;
    for (;;) {
      bp_query_entry e;
      // An empty tag without an error marks the end of the list. Both ways out leave the loop
      // here, and es tells them apart once the iterator is destroyed.
      if ((es = bp_handle_query_iterator_next(it, log, &e)) || e.tag.empty()) break;
      tags.push_back(e.tag);
    }
    bp_handle_query_iterator_destroy(it);
    if (es) return failed(err, "the source's BLOBs could not be listed.", es, "run the command again");
  }
  RemoteLink link(tr);
  if (error_stack* es = link.open(target)) {
    const std::string hint = refusal_hint(es);
    return failed(err, "the source server did not connect to " + target.host + ":" + std::to_string(target.port) + ".",
                  es, hint);
  }
  uint32_t flags = 0;
  if (request.no_refcounts) flags |= BP_REPLICATE_DONT_UPDATE_REFCOUNTS;
  if (request.no_compress) flags |= BP_REPLICATE_DONT_COMPRESS;
  if (request.pull) flags |= BP_REPLICATE_PULL;
  uint64_t done = 0, total_length = 0, total_sent = 0;
  for (const auto& tag : tags) {
    // Ctrl-C is looked at only between BLOBs, so a running request is finished and counted first.
    // The return also closes the link.
    if (interrupted()) {
      fprintf(out, "Stopped: %" PRIu64 " of %zu BLOBs replicated (%s, %s sent).\n", done, tags.size(),
              binary_size(total_length).c_str(), binary_size(total_sent).c_str());
      return kCancelled;
    }
    // A new observe object for each BLOB keeps its counts separate; the totals are added up below.
    bv_observe_t* observe = nullptr;
    errstack_discard(bv_observe_create(&observe));
    std::vector<uint8_t> copy;
    error_stack* es = bp_trans_replicate_blob(tr, flags, tag, &copy, observe);
    const uint64_t length = observed(observe, "Pre-dedup Tx (bytes)");
    const uint64_t sent = observed(observe, "Actual Tx (bytes)");
    bv_observe_destroy(observe);
    // The first failure ends the run. BLOBs copied before it stay counted, so the message can say,
    // for example, that 3 of 10 were replicated.
    if (es) {
      const int32_t code = errstack_code(es);
      // After a network error the destructor must not send its close requests; other errors leave
      // the link to be closed normally.
      if (code == BP_ERR_NETWORK || code == BP_ERR_REPLICATION_NETWORK) link.lost();
      return failed(err, "BLOB " + bp_tag_to_hex(tag) + " was not replicated (" + std::to_string(done) + " of " +
                             std::to_string(tags.size()) + " were).",
                    es,
                    code == BP_ERR_REPLICATION_NETWORK ? "check that the target still runs, then run the command again"
                                                       : "see the source server's log");
    }
    fputs((replicate_line(bp_tag_to_hex(tag), bp_tag_to_hex(copy), length, sent) + "\n").c_str(), out);
    // Shows each finished BLOB at once, even when the output goes to a file or a pipe and would be
    // buffered.
    fflush(out);
    ++done;
    total_length += length;
    total_sent += sent;
  }
  fprintf(out, "Replicated %" PRIu64 " BLOBs: %s, %s sent.\n", done, binary_size(total_length).c_str(),
          binary_size(total_sent).c_str());
  return kDone;
}

// Copies one source to a file on the target. The source is a file name, or a BLOB tag when
// from_blob is set; tag_width matters only in the second case.
int replicate_file(bv_transact* tr, const ReplicationTarget& target, const std::string& source,
                   const std::string& target_path, bool from_blob, uint32_t tag_width, FILE* out, FILE* err) {
  bp_replicate_source s;
  if (from_blob) {
    std::vector<uint8_t> tag;
    if (!bp_tag_from_hex(source, tag_width, &tag)) {
      fprintf(err, "ombrind-admin: \"%s\" is not a BLOB tag of this pool (%u hexadecimal digits).\n", source.c_str(),
              2 * tag_width);
      return kUsage;
    }
    // The request carries the tag's raw bytes in the name field, not its hexadecimal text.
    s.name.assign(tag.begin(), tag.end());
  } else {
    s.name = source;
  }
  bp_replicate_target t;
  t.name = target_path;
  t.commit = true;
  RemoteLink link(tr);
  if (error_stack* es = link.open(target)) {
    const std::string hint = refusal_hint(es);
    return failed(err, "the source server did not connect to " + target.host + ":" + std::to_string(target.port) + ".",
                  es, hint);
  }
  bv_observe_t* observe = nullptr;
  errstack_discard(bv_observe_create(&observe));
  error_stack* es = bp_trans_replicate_blob_v2(tr, from_blob ? BP_REPLICATE_KIND_BLOB : BP_REPLICATE_KIND_FILE, s,
                                               bp_store_options{}, bp_store_flags{}, BP_REPLICATE_KIND_FILE, &t, false,
                                               false, nullptr, observe);
  // The counts are read before the observe object is destroyed, and before the error check so that
  // both outcomes release it.
  const uint64_t read = observed(observe, "File pre-dedup Tx (bytes)");
  const uint64_t sent = observed(observe, "File actual Tx (bytes)");
  bv_observe_destroy(observe);
  if (es) {
    if (errstack_code(es) == BP_ERR_REPLICATION_NETWORK || errstack_code(es) == BP_ERR_NETWORK) link.lost();
    return failed(err, source + " was not copied to " + target_path + ".", es,
                  "name files below each server's FileWriteRoot (ROOT/files/)");
  }
  fprintf(out, "Copied %s to %s: %s, %s sent.\n", source.c_str(), target_path.c_str(), binary_size(read).c_str(),
          binary_size(sent).c_str());
  return kDone;
}

}  // namespace ombrind_admin
