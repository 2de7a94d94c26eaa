// Report, BLOBReport and ConnectionsReport, and the handle-level reports.
#include "revireraz/lib/wire/bp_trans_report.h"

#include <atomic>
#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_trans_dump.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {


constexpr int32_t kErrNoServer = 50008;
// In bytes. It bounds the start tag, the tag width of a received row and, doubled to 64 digits,
// the hexadecimal text.
constexpr size_t kTagLimit = 32;

struct KindWord {
  uint32_t kind;
  const char* word;
};
// Read in both directions, by the client to name a kind and by the server to recognise it. A new
// kind needs a row here before it can cross the wire.
const KindWord kKindWords[] = {
    {BP_REPORT_FULL, "Full"},       {BP_REPORT_SUMMARY, "Sum"},       {BP_REPORT_QUICK, "Quick"},
    {BP_REPORT_INDEX, "IndexTree"}, {BP_REPORT_SETTINGS, "Settings"}, {BP_REPORT_STATS, "Stats"},
};

// For a reply that arrived but cannot be decoded. It carries the network code, and what names the
// part that failed its check.
error_stack* reply_cut(const char* what) {
  error_stack* es = errstack_create(BP_ERR_NETWORK, "The server's report reply does not add up: %s.", what);
  errstack_add(es, "Network connection lost.");
  return es;
}

// Neither reader checks bounds: the caller must know that 4 or 8 bytes follow at, which the
// parsers establish by testing sizes first.
uint32_t be4_at(const std::string& s, size_t at) { return en_get_be4(reinterpret_cast<const uint8_t*>(s.data()) + at); }
uint64_t be8_at(const std::string& s, size_t at) { return en_get_be8(reinterpret_cast<const uint8_t*>(s.data()) + at); }

// Gives 16 bytes in the order read_times expects; the two must change together.
std::string times_bytes(const bp_report_times& t) {
  return bp_admin::be4(t.created) + bp_admin::be4(t.upgraded) + bp_admin::be4(t.opened) +
         bp_admin::be4(t.server_start);
}

void read_times(const std::string& bytes, bp_report_times* t) {
  // Fewer than 16 bytes leave *t as it was and extra bytes are ignored, so missing times are no
  // error.
  if (bytes.size() < 16) return;
  t->created = be4_at(bytes, 0);
  t->upgraded = be4_at(bytes, 4);
  t->opened = be4_at(bytes, 8);
  t->server_start = be4_at(bytes, 12);
}

// A u32 count and then 8 bytes for each value, so three values take 28 bytes.
std::string value_array(uint64_t count, const uint64_t* values) {
  std::string out = bp_admin::be4(static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < count; ++i) out += bp_admin::be8(values[i]);
  return out;
}

// out gets n zeros before parsing, so it has n elements whatever the bytes hold. The parser's
// count is dropped; callers go by the bool.
bool parse_values(const std::string& bytes, uint64_t n, std::vector<uint64_t>* out) {
  out->assign(n, 0);
  uint64_t count = 0;
  return bp_trans_parse_u64_array(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), n, out->data(),
                                  &count);
}

bool is_remote(bp_session_handle* session) {
  const uint32_t kind = bp_session_handle_get_type(session);
  BV_ASSERT(kind == BP_SESSION_LOCAL || kind == BP_SESSION_REMOTE, "Invalid handle type.");
  return kind == BP_SESSION_REMOTE;
}

// For remote sessions: callers test is_remote first, and ask a local session for its transaction
// instead.
bv_transact* connection_of(bp_session_handle* session) {
  return bp_client_get_connection(bp_session_handle_get_client(session));
}

// A report's client is gone when its connection turns readable: it sent
// its end and waits for the reply, so the only input can be the end of
// the stream (or a peer that no longer follows the protocol).
error_stack* client_gone(void* arg) {
  // arg is the transaction that bp_trans_report_serve hands to bp_report_set_stop_test. Zero from
  // cs_poll lets the report run on; another value stops it.
  bv_client_server* cs = tr_get_clientsv(static_cast<bv_transact*>(arg));
  if (cs_poll(cs) == 0) return nullptr;
  return errstack_create(BP_ERR_CANCELLED, "The client has gone; the report was stopped.");
}

}  // namespace

// Gives null for an unknown kind; bp_trans_report_request asserts on that before it writes
// anything.
const char* bp_report_kind_word(uint32_t kind) {
  for (const KindWord& k : kKindWords)
    if (k.kind == kind) return k.word;
  return nullptr;
}

// Matches the whole word, case included. On false *kind keeps its value.
bool bp_report_kind_from_word(const std::string& word, uint32_t* kind) {
  for (const KindWord& k : kKindWords) {
    if (word == k.word) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

// ---- Report ------------------------------------------------------------------------

error_stack* bp_trans_report_parse(const std::string& root, const std::string& fields, const std::string& statistics,
                                   const std::string& states, const std::string& index_tree, const std::string& times,
                                   bp_report_t* report) {
  // index_tree takes part in this test only; its bytes are not decoded.
  if (statistics.empty() && states.empty() && index_tree.empty())
    return errstack_create(BP_ERR_NOT_SUPPORTED,
                           "The client and server report transactions are incompatible.\nTry upgrading the server.");
  // Root and times are set before the arrays are decoded, so an error return can leave these two
  // filled in. The numbers are set only after all three arrays have parsed.
  bp_report_set_root(report, root);
  bp_report_times t;
  read_times(times, &t);
  bp_report_set_times(report, t);
  std::vector<uint64_t> f, s, st;
  const bool ok = parse_values(fields, BP_REPORT_FIELD_COUNT, &f) && parse_values(statistics, BP_STAT_COUNT, &s) &&
                  parse_values(states, BP_STATES_COUNT, &st);
  if (!ok) return errstack_create(BP_ERR_NETWORK, "Error retrieving report values.");
  for (uint32_t i = 0; i < BP_REPORT_FIELD_COUNT; ++i) bp_report_set_field(report, i, f[i]);
  for (uint32_t i = 0; i < BP_STAT_COUNT; ++i) bp_report_set_statistic(report, i, s[i]);
  for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) bp_report_set_state(report, i, st[i]);
  return nullptr;
}

// Two readers fill the report: bp_trans_report_parse for the channels taken as strings, then
// bp_settings_array_read directly from channel 5. The second is skipped when the first fails.
error_stack* bp_trans_report_request(bv_transact* tr, uint32_t kind, bp_report_t* report) {
  const char* word = bp_report_kind_word(kind);
  BV_ASSERT(word != nullptr, "Unknown type.");
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Report");
  if (!es) es = tr_write_string_eoc_e(tr, 1, word);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  const std::string root = bp_admin::take(tr, 2), fields = bp_admin::take(tr, 3), stats = bp_admin::take(tr, 4),
                    states = bp_admin::take(tr, 6), index_tree = bp_admin::take(tr, 7), times = bp_admin::take(tr, 8);
  es = bp_trans_report_parse(root, fields, stats, states, index_tree, times, report);
  if (!es) es = bp_settings_array_read(bp_report_settings(report), tr, 5);
  // The exchange itself worked, so content that cannot be decoded ends the transaction as a
  // refusal does, not as a network error.
  if (es) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

// Builds the report through bp_handle_report and then turns it into channels. The report object is
// created for an unknown type too, so the time handling and the one destroy call serve both cases.
int bp_trans_report_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, uint32_t server_start) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  std::string word = bp_admin::take(tr, 1);
  if (word.size() > BP_TRANS_TEXT_LIMIT) word.resize(BP_TRANS_TEXT_LIMIT);
  bv_observe_t* observe = tr_get_observe(tr);
  if (observe) bv_observe_add(observe, "Report Type", word.c_str(), 0);
  uint32_t kind = 0;
  error_stack* reply = nullptr;
  bp_report_t* report = bp_report_create();
  if (!bp_report_kind_from_word(word, &kind)) {
    reply = errstack_create(BP_ERR_NOT_SUPPORTED, "The server received an unknown report type. Try upgrading the server.");
  } else {
    // Set before the work starts, so that a client that leaves meanwhile can end it.
    bp_report_set_stop_test(report, client_gone, tr);
    reply = bp_handle_report(session, log, kind, report);
  }
  // Read, changed and set again: the caller's start time replaces server_start, while created,
  // upgraded and opened stay as the report has them.
  bp_report_times times = bp_report_get_times(report);
  times.server_start = server_start;
  bp_report_set_times(report, times);
  if (!reply) {
    std::vector<uint64_t> v(BP_REPORT_FIELD_COUNT);
    for (uint32_t i = 0; i < BP_REPORT_FIELD_COUNT; ++i) v[i] = bp_report_get_field(report, i);
    std::vector<uint64_t> s(BP_STAT_COUNT);
    for (uint32_t i = 0; i < BP_STAT_COUNT; ++i) s[i] = bp_report_get_statistic(report, i);
    std::vector<uint64_t> st(BP_STATES_COUNT);
    for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) st[i] = bp_report_get_state(report, i);
    // The write order is not the channel order. That is no problem for the client, which waits for
    // the end of the turn and then takes channels by number.
    fatal = bp_admin::write_eoc(tr, 2, bp_report_get_root(report));
    if (!fatal) fatal = bp_admin::write_eoc(tr, 8, times_bytes(times));
    if (!fatal) fatal = bp_admin::write_eoc(tr, 3, value_array(v.size(), v.data()));
    if (!fatal) fatal = bp_admin::write_eoc(tr, 4, value_array(s.size(), s.data()));
    if (!fatal) fatal = bp_settings_array_write(bp_report_settings(report), tr, 5);
    // The settings do not go through bp_admin::write_eoc, so the end of channel 5 is sent by hand.
    if (!fatal) fatal = tr_send_eoc_e(tr, 5);
    if (!fatal) fatal = bp_admin::write_eoc(tr, 6, value_array(st.size(), st.data()));
    // Four zero bytes, for the index report only. The client tests whether this channel is empty
    // and does not use its value.
    if (!fatal && kind == BP_REPORT_INDEX) fatal = bp_admin::write_eoc(tr, 7, bp_admin::be4(0));
  }
  bp_report_destroy(report);
  // No status pair has been written up to here, so reply is handed over for that. The observation
  // is removed afterwards and is thus still set while the transaction ends.
  const int result = bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
  if (observe) {
    if (error_stack* es = bv_observe_remove(observe, "Report Type", 0)) errstack_destroy(es);
  }
  return result;
}

// ---- BLOBReport ---------------------------------------------------------------------

std::string bp_blob_report_row_encode(const bp_blob_report_row_t& row, uint32_t w) {
  // Offsets in a row: width 0, position 4, blob references 12, blocklet references 16, length 20,
  // sixteen zero bytes 28, blocklet count 44, the three cluster words 52, 56 and 60, sequence 64,
  // flags 72, tag 73. A 20-byte tag makes a row of 93 bytes. bp_trans_report_blobs_parse reads the
  // same offsets as plain numbers, so a change here needs one there.
  std::string tag = row.tag;
  // Brings the tag to exactly w bytes, adding zeros or cutting the end, because the reader finds
  // the next row from the width.
  tag.resize(w, '\0');
  std::string out = bp_admin::be4(w) + bp_admin::be8(row.position) + bp_admin::be4(row.blob_references) +
                    bp_admin::be4(row.blocklet_references) + bp_admin::be8(row.length) + std::string(16, '\0') +
                    bp_admin::be8(row.blocklet_count) + bp_admin::be4(row.unique_clusters) +
                    bp_admin::be4(row.start_cluster) + bp_admin::be4(row.end_cluster) + bp_admin::be8(row.sequence);
  out += static_cast<char>(row.flags & 0xff);
  out += tag;
  BV_ASSERT(out.size() == BP_BLOB_REPORT_ROW_FIXED + w, "Invalid blob data write length.");
  return out;
}

// Walks the rows by their own width words and checks the bytes left before each read. The page is
// reset first and filled after the last check, so an error leaves it empty and not half filled.
error_stack* bp_trans_report_blobs_parse(const std::string& rows, const std::string& count,
                                         const std::string& description, const std::string& times,
                                         bp_blob_report_page* out) {
  *out = bp_blob_report_page{};
  if (count.size() != 4) return reply_cut("no row count");
  const uint32_t n = be4_at(count, 0);
  // Bounds the loop and the vector before either starts, whatever count was sent.
  if (n > BP_BLOB_REPORT_PAGE) return reply_cut("more rows than a page holds");
  size_t at = 0;
  std::vector<bp_blob_report_row_t> taken;
  uint32_t width = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // at moves only past a row that was checked in full, so it stays within rows.size() and this
    // subtraction cannot wrap.
    if (rows.size() - at < 4) return reply_cut("a row's tag width");
    const uint32_t w = be4_at(rows, at);
    // The first row sets the width for the page: after a 20, a row with 32 is refused although 32
    // is within the limit.
    if (w == 0 || w > kTagLimit || (i > 0 && w != width)) return reply_cut("a row's tag width");
    if (rows.size() - at < BP_BLOB_REPORT_ROW_FIXED + w) return reply_cut("a row");
    width = w;
    bp_blob_report_row_t r;
    r.position = be8_at(rows, at + 4);
    r.blob_references = be4_at(rows, at + 12);
    r.blocklet_references = be4_at(rows, at + 16);
    r.length = be8_at(rows, at + 20);
    r.blocklet_count = be8_at(rows, at + 44);
    r.unique_clusters = be4_at(rows, at + 52);
    r.start_cluster = be4_at(rows, at + 56);
    r.end_cluster = be4_at(rows, at + 60);
    r.sequence = be8_at(rows, at + 64);
    r.flags = static_cast<uint8_t>(rows[at + 72]);
    r.tag = rows.substr(at + BP_BLOB_REPORT_ROW_FIXED, w);
    taken.push_back(std::move(r));
    at += BP_BLOB_REPORT_ROW_FIXED + w;
  }
  // Two rows with 20-byte tags must come to exactly 186 bytes; with 187 the count and the bytes
  // disagree.
  if (at != rows.size()) return reply_cut("bytes after the last row");
  out->rows = std::move(taken);
  // Stays 0 for a page without rows, so the pool's width cannot be learned from an empty page.
  out->tag_width = width;
  out->description = description;
  read_times(times, &out->times);
  return nullptr;
}

// Asks for one page. start_tag holds raw bytes, and skip counts the rows of that tag already
// received, since one tag can have several rows. Without a start tag its channel is left out.
error_stack* bp_trans_report_blobs_request(bv_transact* tr, bv_log*, const std::string& start_tag, uint32_t skip,
                                           bp_blob_report_page* out) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, "BLOBReport");
  if (!es && !start_tag.empty()) es = bp_admin::write_eoc(tr, 1, start_tag);
  if (!es) es = bp_admin::write_eoc(tr, 2, bp_admin::be4(skip));
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  const std::string rows = bp_admin::take(tr, 2), count = bp_admin::take(tr, 3), description = bp_admin::take(tr, 4),
                    times = bp_admin::take(tr, 5);
  es = bp_trans_report_blobs_parse(rows, count, description, times, out);
  if (es) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

namespace {

std::string hex_of(const std::string& bytes) {
  // One character more than the digits need, for a closing zero that is dropped again: 20 bytes
  // use a buffer of 41 and give 40 characters.
  std::string text(2 * bytes.size() + 1, '\0');
  bp_tag_bytes_to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data());
  text.pop_back();
  return text;
}

// The rows of one page into *rows (encoded), *n of them.
error_stack* collect_rows(bp_transaction* t, bv_log* log, bv_observe_t* observe, const std::string& start,
                          uint32_t skip, std::string* rows, uint32_t* n) {
  // Needs the operation that bp_trans_report_blobs_serve began. *rows and *n grow during the walk,
  // so after an error they hold what was read until then.
  bp_revireraz* pool = bp_transaction_get_revireraz(t);
  const uint32_t width = bp_revireraz_get_tag_width(pool);
  bp_blob_iterator* it = bp_blob_tree_iterator_create(
      bp_revireraz_get_blob_tree(pool), start.empty() ? nullptr : reinterpret_cast<const uint8_t*>(start.data()),
      BP_BLOB_UNLOCKED);
  error_stack* es = nullptr;
  bp_blob_report_row_t row;
  bool more = true;
  // Passes over rows that an earlier page delivered. With skip 2 and rows A, A, B the loop reads
  // both A rows and leaves B as the first row of the page.
  while (skip > 0 && more) {
    if ((es = bp_blob_report_row_next(&row, &more, t, it, log)) || !more) break;
    skip = row.tag == start ? skip - 1 : 0;
  }
  // Ends at an error, at the end of the tree or with a full page; a full page is what makes
  // blobs_paged ask for another.
  while (!es && more && *n < BP_BLOB_REPORT_PAGE) {
    if ((es = bp_blob_report_row_next(&row, &more, t, it, log)) || !more) break;
    if (observe) bv_observe_add(observe, "Report Current BLOB", hex_of(row.tag).c_str(), 0);
    *rows += bp_blob_report_row_encode(row, width);
    ++*n;
  }
  bp_blob_tree_iterator_destroy(it);
  return es;
}

}  // namespace

// Serves one page and keeps no position between requests: the client sends it each time, and the
// read operation is open for this page alone.
int bp_trans_report_blobs_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, uint32_t server_start) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  std::string start = bp_admin::take(tr, 1);
  if (start.size() > kTagLimit) start.resize(kTagLimit);
  uint64_t skip = 0;
  // A number that is not 4 bytes long counts as nothing to skip and is not an error.
  if (!bp_admin::exact(bp_admin::take(tr, 2), 4, &skip)) skip = 0;
  error_stack* reply = nullptr;
  std::string rows, root;
  uint32_t n = 0;
  bp_report_times times;
  times.server_start = server_start;
  // The rows are read from the local blob tree, so a remote session is refused and not passed on.
  if (bp_session_handle_get_type(session) != BP_SESSION_LOCAL) {
    reply = errstack_create(BP_ERR_INTERNAL, "Invalid handle type.");
  } else {
    bp_transaction* t = bp_session_handle_get_local(session);
    bp_revireraz* pool = bp_transaction_get_revireraz(t);
    const uint32_t width = bp_revireraz_get_tag_width(pool);
    const bp_settings_t* s = bp_revireraz_get_settings(pool);
    root = bp_revireraz_root_dir(pool);
    times.created = static_cast<uint32_t>(bp_settings_get_creation_time(s));
    times.upgraded = bp_settings_get_upgrade_time(s);
    times.opened = bp_revireraz_get_open_time(pool);
    // The iterator gets a bare pointer without a length, so a tag of another width must be stopped
    // before it. An empty tag is allowed and becomes a null pointer.
    if (!start.empty() && start.size() != width) {
      reply = errstack_create(BP_ERR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                              static_cast<unsigned long>(width));
    } else if (!(reply = bp_transaction_begin_operation(t, log, BP_ACCESS_SHARED_READ, 0, false))) {
      reply = collect_rows(t, log, tr_get_observe(tr), start, static_cast<uint32_t>(skip), &rows, &n);
      // Runs whether or not the rows could be collected, but only after the operation was begun.
      bp_transaction_end_operation(t);
    }
    if (reply) errstack_add(reply, "Error analysing BLOBs report.");
  }
  // Logged here because reply is destroyed below and bp_trans_serve_end gets null in its place.
  if (reply) bp_trans_log_error(log, reply);
  fatal = bp_trans_put_error_fields(tr, reply, kStatus, kError);
  // The data channels are written after an error too; a wrong tag length, for example, sends a
  // count of 0 and empty rows. The client does not take them when the status is an error.
  if (!fatal) fatal = bp_admin::write_eoc(tr, 4, root);
  if (!fatal) fatal = bp_admin::write_eoc(tr, 3, bp_admin::be4(n));
  if (!fatal) fatal = bp_admin::write_eoc(tr, 5, times_bytes(times));
  if (!fatal) fatal = bp_admin::write_eoc(tr, 2, rows);
  if (reply) errstack_destroy(reply);
  return bp_trans_serve_end(tr, log, fatal, nullptr, 0, kStatus, kError, true);
}

// ---- ConnectionsReport -----------------------------------------------------------------

void bp_report_connections_clear(std::vector<bp_vserver_count_t>* entries) {
  // The entries hold ropes, which the vector would not release by itself, so each is cleared
  // before the vector drops it.
  for (bp_vserver_count_t& e : *entries) bp_vserver_count_clear(&e);
  entries->clear();
}

namespace {

// The next block (u32 length, bytes) of bytes at *at.
bool next_block(const std::string& bytes, size_t* at, std::string* out) {
  // *at must not be past the end, or the subtraction would wrap. A block of length 3 at 0 gives
  // its three bytes and moves *at to 7; on false both *at and *out are unchanged.
  if (bytes.size() - *at < 4) return false;
  const uint32_t n = be4_at(bytes, *at);
  // Compares n with the bytes left and does not add it to *at, so a huge length cannot overflow
  // the test.
  if (bytes.size() - *at - 4 < n) return false;
  *out = bytes.substr(*at + 4, n);
  *at += 4 + static_cast<size_t>(n);
  return true;
}

// Null and empty text both become four zero bytes; "ab" becomes six bytes.
std::string block(const char* text) {
  const std::string s = text ? text : "";
  return bp_admin::be4(static_cast<uint32_t>(s.size())) + s;
}

}  // namespace

// Names and ids are streams of blocks read in step, counts is a flat array, and entry i is the
// i-th of each. Entries are built in a local vector, so *entries and *time_out change only after
// full success.
error_stack* bp_trans_report_connections_parse(const std::string& time, const std::string& count,
                                               const std::string& names, const std::string& counts,
                                               const std::string& ids, uint32_t* time_out,
                                               std::vector<bp_vserver_count_t>* entries) {
  if (time.size() < 4) return reply_cut("no time");
  if (count.size() < 4) return reply_cut("no entry count");
  const uint32_t n = be4_at(count, 0);
  // Every entry takes at least 4 bytes of counts and a length word of each
  // text: a count the bytes cannot hold is refused before anything grows.
  if (counts.size() / 4 < n || ids.size() / 4 < n || names.size() / 4 < n) return reply_cut("fewer entries than counted");
  std::vector<bp_vserver_count_t> out;
  size_t at_id = 0, at_name = 0;
  for (uint32_t i = 0; i < n; ++i) {
    std::string id, name;
    if (!next_block(ids, &at_id, &id) || !next_block(names, &at_name, &name)) {
      // The entries built so far hold ropes and are about to be dropped with the local vector.
      bp_report_connections_clear(&out);
      return reply_cut("an entry's text");
    }
    bp_vserver_count_t e{};
    // In range because counts was found to hold at least n words; entry 2 is read at offset 8.
    bp_vserver_count_init(&e, rope_create_from_text(id.c_str()), rope_create_from_text(name.c_str()),
                          be4_at(counts, 4 * static_cast<size_t>(i)));
    // The copy in the vector takes over the ropes, so e itself must not be cleared here.
    out.push_back(e);
  }
  *time_out = be4_at(time, 0);
  // Appends: entries the caller already had stay in front.
  entries->insert(entries->end(), out.begin(), out.end());
  return nullptr;
}

// After a success the caller holds the entries and has to release them with
// bp_report_connections_clear.
error_stack* bp_trans_report_connections_request(bv_transact* tr, uint32_t* time,
                                                 std::vector<bp_vserver_count_t>* entries) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, "ConnectionsReport");
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  const std::string t = bp_admin::take(tr, 2), count = bp_admin::take(tr, 3), names = bp_admin::take(tr, 4),
                    counts = bp_admin::take(tr, 5), ids = bp_admin::take(tr, 6);
  es = bp_trans_report_connections_parse(t, count, names, counts, ids, time, entries);
  if (es) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) {
    // The parsed entries are already in the caller's vector. All of it is emptied, so after this
    // error the caller has nothing to release.
    bp_report_connections_clear(entries);
    return bp_trans_network_error(tr, es);
  }
  return nullptr;
}

// The array from the config is freed here: each element is cleared once its texts are copied, and
// the array is destroyed before the first write, so a failed write leaves nothing behind.
int bp_trans_report_connections_serve(bv_transact* tr, bv_log* log, bp_config_t* config) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  bv_array* entries = bp_config_connection_counts(config);
  const uint64_t n = array_get_length(entries);
  std::string ids, names, counts;
  for (uint64_t i = 0; i < n; ++i) {
    auto* e = static_cast<bp_vserver_count_t*>(bv_array_element(entries, i));
    // A missing id or name still adds an empty block; without it the later entries would shift
    // against their counts.
    ids += block(e->id ? rope_data_const(e->id) : "");
    names += block(e->name ? rope_data_const(e->name) : "");
    counts += bp_admin::be4(e->count);
    bp_vserver_count_clear(e);
  }
  bv_array_destroy(entries);
  fatal = bp_trans_put_error_fields(tr, nullptr, kStatus, kError);
  if (!fatal) fatal = bp_admin::write_eoc(tr, 2, bp_admin::be4(bv_datetime_now()));
  if (!fatal) fatal = bp_admin::write_eoc(tr, 3, bp_admin::be4(static_cast<uint32_t>(n)));
  if (!fatal) fatal = bp_admin::write_eoc(tr, 6, ids);
  if (!fatal) fatal = bp_admin::write_eoc(tr, 4, names);
  if (!fatal) fatal = bp_admin::write_eoc(tr, 5, counts);
  return bp_trans_serve_end(tr, log, fatal, nullptr, 0, kStatus, kError, true);
}

// ---- On a session handle -------------------------------------------------------------------

error_stack* bp_handle_report(bp_session_handle* session, bv_log* log, uint32_t kind, bp_report_t* report) {
  // Used on both sides of the wire: with a remote session it sends the request, and
  // bp_trans_report_serve calls it with its own session to have the report made.
  if (is_remote(session)) return bp_trans_report_request(connection_of(session), kind, report);
  return bp_report_generate_local(report, log, bp_session_handle_get_local(session), kind);
}

namespace {

// Both cases are accepted, so c and C give 12. The -1 must be tested before the value is shifted,
// as decode_hex does.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal text; null, or the complaint.
const char* decode_hex(const std::string& text, std::string* out) {
  // An empty text passes and gives no bytes. After a bad digit *out can hold the bytes decoded
  // before it, so it counts only when null is returned.
  if (text.size() % 2 != 0) return "odd number of hexadecimal digits";
  if (text.size() > 2 * kTagLimit) return "longer than any BLOB tag";
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    // The first digit of a pair is the high half: "4f" gives 4 and 15, joined to 4 * 16 + 15 = 79.
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return "not a hexadecimal digit";
    *out += static_cast<char>(high << 4 | low);
  }
  return nullptr;
}

error_stack* blobs_local(bp_session_handle* session, o_stream* out, const std::string& tag, bv_log* log) {
  bp_transaction* t = bp_session_handle_get_local(session);
  bp_revireraz* pool = bp_transaction_get_revireraz(t);
  // Here too the iterator gets only a pointer, so the width has to match before it is created.
  if (!tag.empty() && tag.size() != bp_revireraz_get_tag_width(pool))
    return errstack_create(kErrUnspecified, "BLOB tag sizes do not match.");
  if (error_stack* es = bp_transaction_begin_operation(t, log, BP_ACCESS_SHARED_READ, 0, false)) return es;
  bp_blob_iterator* it = bp_blob_tree_iterator_create(
      bp_revireraz_get_blob_tree(pool), tag.empty() ? nullptr : reinterpret_cast<const uint8_t*>(tag.data()),
      BP_BLOB_UNLOCKED);
  error_stack* es = bp_report_blobs_local(t, it, out, log);
  // Taken down in reverse order of setup, after success and failure alike: first the iterator,
  // then the operation it ran under.
  bp_blob_tree_iterator_destroy(it);
  bp_transaction_end_operation(t);
  return es;
}

// One switch for the whole process, atomic so that it can be set while another thread starts a
// report.
std::atomic<bool> g_force_paging{false};

// Fetches and prints page by page, so one page is held at a time. The position is kept on this
// side, in previous and run, and sent with each request.
error_stack* blobs_paged(bp_session_handle* session, o_stream* out, const std::string& tag, bv_log* log,
                         bool (*stop)()) {
  bv_transact* tr = connection_of(session);
  const uint32_t width = bp_session_handle_get_tag_width(session);
  bp_blob_report_page page;
  error_stack* es = bp_trans_report_blobs_request(tr, log, tag, 0, &page);
  // Header and closing separator are printed even when the first request fails; the page is then
  // without rows.
  bp_report_print_blobs_header(out, page.description.c_str(), width, page.times);
  uint64_t counter = 0;
  // run: how many rows of the last row's tag were seen in a row; the next
  // page starts at that tag and skips them.
  uint32_t run = 0;
  std::string previous = tag;
  bool first = true;
  while (!es) {
    for (const bp_blob_report_row_t& row : page.rows) {
      const bool same = first ? (tag.empty() || row.tag == tag) : row.tag == previous;
      // Rows A, B, B at the end of a full page give run 1, 1, 2, so the next request is B with
      // skip 2. If that page opens with a third B, previous is still B and run becomes 3.
      run = same && !first ? run + 1 : 1;
      first = false;
      previous = row.tag;
      // With a tag given, a page can run on into later tags. Such rows move previous and run along
      // but are not printed.
      if (tag.empty() || row.tag == tag) bp_report_print_blob_row(out, row, &counter, width);
    }
    // A page that is not full is the last one. The size is tested first, so back() is not reached
    // on an empty page.
    if (page.rows.size() < BP_BLOB_REPORT_PAGE || (!tag.empty() && page.rows.back().tag != tag)) break;
    // Cancelling and stop take effect between pages, so the rows of a fetched page have been
    // handled by then.
    if ((es = bp_check_cancelled())) break;
    if (stop && stop()) {
      es = errstack_create(BP_ERR_CANCELLED, "The BLOBs report was stopped after %lu rows.",
                           static_cast<unsigned long>(counter));
      break;
    }
    // The parser resets page before filling it. After an error the loop ends without reading page
    // again.
    es = bp_trans_report_blobs_request(tr, log, previous, run, &page);
  }
  bp_report_print_separator(out, width);
  return es;
}

}  // namespace

void bp_handle_report_blobs_force_paging(bool force) { g_force_paging = force; }

error_stack* bp_handle_report_blobs(bp_session_handle* session, o_stream* out, const std::string& tag_text,
                                    bv_log* log, bool (*stop)()) {
  // Stays empty when no tag text is given, which asks for the report without a tag filter.
  std::string tag;
  if (!tag_text.empty()) {
    if (const char* complaint = decode_hex(tag_text, &tag))
      return errstack_create(kErrUnspecified, "Invalid BLOB tag: [%s] -> %s", tag_text.substr(0, 200).c_str(),
                             complaint);
  }
  if (!is_remote(session)) return blobs_local(session, out, tag, log);
  // The dump request needs a server with this feature and paging not forced. Otherwise the rows
  // come in pages, with the same stop callback asked between them.
  if (!g_force_paging && bp_session_handle_check_feature(session, BP_SERVER_FEATURES_DUMP_BLOBS_REPORT))
    return bp_trans_dump_request(out, nullptr, connection_of(session), "BLOBSReport", {tag}, stop);
  return blobs_paged(session, out, tag, log, stop);
}

error_stack* bp_handle_report_connections(bp_session_handle* session, o_stream* out) {
  if (!is_remote(session))
    return errstack_create(kErrNoServer,
                           "Connections report should be run for BFST server. There is no server in local mode.");
  uint32_t time = 0;
  std::vector<bp_vserver_count_t> entries;
  // After an error entries is empty and nothing has been printed, so the early return has nothing
  // to clean up.
  if (error_stack* es = bp_trans_report_connections_request(connection_of(session), &time, &entries)) return es;
  bp_report_connections_begin(out, time);
  for (const bp_vserver_count_t& e : entries) bp_report_connections_entry(out, &e);
  bp_report_connections_end(out);
  bp_report_connections_clear(&entries);
  return nullptr;
}
