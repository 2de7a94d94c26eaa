/*
 * Carries out BLOB deletion, tree defragmentation and BLOB listing on a session, choosing between
 * the pool's engine and requests to a server by the session's kind. Defragment and delete are
 * single forwarded calls, while a listing keeps its state in an iterator that is created, advanced
 * until an entry with an empty tag comes back, and destroyed. Locally the iterator wraps the
 * engine's own; remotely it refills a queue batch by batch, and the tag last handed out is the
 * sole position carried from one request to the next.
 */
#include "revireraz/lib/wire/bp_handle_admin.h"

#include <strings.h>

#include <deque>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_flush.h"

namespace {

constexpr uint32_t kIteratorMagic1 = 0xdadf45cc;
constexpr uint32_t kIteratorMagic2 = 0xc129ed26;

// A kind that is neither of the two session constants stops the process instead of being taken for
// local.
bool is_remote(bp_session_handle* session) {
  const uint32_t kind = bp_session_handle_get_type(session);
  BV_ASSERT(kind == BP_SESSION_LOCAL || kind == BP_SESSION_REMOTE, "Invalid handle type.");
  return kind == BP_SESSION_REMOTE;
}

// For local sessions only: callers test is_remote first, because the way to the tree leads through
// the local transaction.
bp_blob_tree* tree_of(bp_session_handle* session) {
  return bp_revireraz_get_blob_tree(bp_transaction_get_revireraz(bp_session_handle_get_local(session)));
}

// Returns -1 for a character that is not a hexadecimal digit, so the caller must test the sign
// before shifting.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The entry gets its own copy of the tag, which lets both callers destroy the attribute object
// right afterwards. The location value ends up in attribute64.
bp_query_entry entry_of(const bp_blob_attributes* a) {
  bp_query_entry e;
  e.tag = bp_blob_attr_get_tag(a);
  e.references = bp_blob_attr_get_references(a);
  e.length = bp_blob_attr_get_length(a);
  e.flags = bp_blob_attr_get_flags(a);
  e.unique_clusters = bp_blob_attr_get_unique_clusters(a);
  e.lowest_cluster = bp_blob_attr_get_lowest_cluster(a);
  e.highest_cluster = bp_blob_attr_get_highest_cluster(a);
  e.attribute64 = bp_blob_attr_get_location(a);
  return e;
}

}  // namespace

std::string bp_tag_to_hex(const std::vector<uint8_t>& tag) {
  // One character more than the digits need, taken off again by pop_back: a 2-byte tag uses a
  // buffer of 5 and yields 4 characters.
  std::string text(2 * tag.size() + 1, '\0');
  bp_tag_bytes_to_hex(tag.data(), tag.size(), text.data());
  text.pop_back();
  return text;
}

bool bp_tag_from_hex(const std::string& text, uint32_t width, std::vector<uint8_t>* tag) {
  // The exact length test comes first, so the indexing below stays inside the text. *tag is
  // written only on success and keeps its old value after a false.
  if (text.size() != 2 * static_cast<size_t>(width)) return false;
  std::vector<uint8_t> bytes(width);
  for (uint32_t i = 0; i < width; ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "3F" gives 3 << 4 | 15 = 63.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  *tag = std::move(bytes);
  return true;
}

error_stack* bp_handle_defrag(bp_session_handle* session, bv_log* log, uint32_t sub_tree) {
  // The log serves the local engine only; the remote request goes out without it.
  if (is_remote(session)) return bp_trans_defrag(bp_client_get_connection(bp_session_handle_get_client(session)), sub_tree);
  return bp_blob_tree_defragment_sub_tree(tree_of(session), log, sub_tree);
}

error_stack* bp_handle_delete_blob(bp_session_handle* session, bv_log* log, const bp_delete_request* request,
                                   bp_statistics_operation_t* statistics) {
  if (is_remote(session)) return bp_trans_delete_blob(bp_session_handle_get_client(session), request, statistics);
  return bp_delete_blob(bp_session_handle_get_local(session), log, request, statistics);
}

error_stack* bp_handle_delete_blob_all(bp_session_handle* session, bv_log* log, const bp_delete_request* request,
                                       bp_statistics_operation_t* statistics) {
  if (is_remote(session)) return bp_trans_delete_blob_all(bp_session_handle_get_client(session), request, statistics);
  return bp_delete_blob_all(bp_session_handle_get_local(session), log, request, statistics);
}

struct bp_handle_query_iterator {
  uint32_t magic1;
  bp_session_handle* session;
  // Owned by the iterator and null for a remote session; next picks its branch by this pointer.
  bp_query_iterator* local;  // local sessions
  std::deque<bp_query_entry> queue;  // remote sessions: the batch not handed out yet
  // Set once a batch came back short; after that an empty queue means the end and no more requests
  // are sent.
  bool done;
  // Creation has no error result, so an unusable start text is remembered here and reported by
  // next.
  bool bad_start;
  std::string last;  // the tag the next batch starts from (hexadecimal)
  uint32_t magic2;
};

namespace {

void check(const bp_handle_query_iterator* it) {
  BV_ASSERT(it != nullptr, "Handle query iterator is NULL.");
  BV_ASSERT(it->magic1 == kIteratorMagic1, "Handle query iterator Mag1.");
  BV_ASSERT(it->magic2 == kIteratorMagic2, "Handle query iterator Mag2.");
}

// A null start lists from the beginning. The session is borrowed: it must stay valid while next is
// called, and destroying the iterator leaves it alone.
bp_handle_query_iterator* make(bp_session_handle* session, bv_log* log, const std::string* start) {
  auto* it = new bp_handle_query_iterator{kIteratorMagic1, session, nullptr, {}, false, false, {}, kIteratorMagic2};
  if (is_remote(session)) {
    if (start) it->last = *start;
    return it;
  }
  if (!start) {
    it->local = bp_query_iterator_create_all(tree_of(session), log);
    return it;
  }
  std::vector<uint8_t> tag;
  if (bp_tag_from_hex(*start, bp_session_handle_get_tag_width(session), &tag))
    it->local = bp_query_iterator_create_from(tree_of(session), log, tag.data());
  else
    it->bad_start = true;
  // Kept on the local path just for the error text in next.
  it->last = *start;
  return it;
}

// Asks for one batch beginning at last. The attribute objects belong to this function and are
// destroyed on failure too, when nothing is queued; done then stays false, so another next repeats
// the same request.
error_stack* fill_remote(bp_handle_query_iterator* it) {
  std::vector<bp_blob_attributes*> batch;
  error_stack* es = bp_trans_query_all_blobs(bp_client_get_connection(bp_session_handle_get_client(it->session)),
                                             it->last, BP_QUERY_BATCH, &batch);
  for (bp_blob_attributes* a : batch) {
    if (!es) it->queue.push_back(entry_of(a));
    bp_blob_attr_destroy(a);
  }
  // A full batch proves nothing about the end. With exactly 1024 BLOBs the first batch leaves done
  // false, and the second holds just the repeated last tag: 1 < 1024 sets done.
  if (!es && batch.size() < BP_QUERY_BATCH) it->done = true;
  return es;
}

}  // namespace

bp_handle_query_iterator* bp_handle_query_iterator_create(bp_session_handle* session, bv_log* log) {
  return make(session, log, nullptr);
}

bp_handle_query_iterator* bp_handle_query_iterator_create_from(bp_session_handle* session, bv_log* log,
                                                               const std::string& start) {
  return make(session, log, &start);
}

error_stack* bp_handle_query_iterator_next(bp_handle_query_iterator* it, bv_log* log, bp_query_entry* entry) {
  check(it);
  *entry = bp_query_entry{};
  // Must precede the test of local: a bad start leaves local null, and the local session would
  // otherwise fall into the remote branch. The quoted text is cut to 200 characters.
  if (it->bad_start)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "The start tag \"%s\" is not %u bytes in hexadecimal.",
                           it->last.substr(0, 200).c_str(), bp_session_handle_get_tag_width(it->session));
  if (it->local) {
    bp_blob_attributes* a = bp_blob_attr_create(bp_session_handle_get_tag_width(it->session));
    bool found = false;
    error_stack* es = bp_query_iterator_next(it->local, log, a, &found);
    // When nothing is found the entry keeps its empty tag, which the caller reads as the end.
    if (!es && found) *entry = entry_of(a);
    bp_blob_attr_destroy(a);
    if (es) return es;
  } else {
    // A batch asked from the last tag starts with that tag again.
    for (;;) {
      if (it->queue.empty() && !it->done) {
        if (error_stack* es = fill_remote(it)) return es;
      }
      // Still empty after the refill: the listing is over and *entry stays empty.
      if (it->queue.empty()) break;
      bp_query_entry next = std::move(it->queue.front());
      it->queue.pop_front();
      const std::string hex = bp_tag_to_hex(next.tag);
      if (!it->last.empty() && strcasecmp(hex.c_str(), it->last.c_str()) == 0) continue;
      it->last = hex;
      *entry = std::move(next);
      break;
    }
  }
  // Runs after the entry is filled, so a cancel can be reported together with a valid entry that
  // the iterator has already passed.
  return bp_check_cancelled();
}

void bp_handle_query_iterator_destroy(bp_handle_query_iterator* it) {
  if (!it) return;
  check(it);
  if (it->local) bp_query_iterator_destroy(it->local);
  // Once the magic words differ, check no longer accepts the object.
  it->magic1 = 0x3ed612d9;
  it->magic2 = 0x2520ba33;
  delete it;
}
