/*
 * Holds the state a dump carries while it writes: where the text goes, where findings are counted,
 * and whether the client has cancelled. Both create functions build the context through one
 * helper, and the functions that use it validate it before touching its fields. A long dump is
 * expected to ask for cancellation between pieces of work; that question polls the transaction and
 * remembers a positive answer. Warnings go to the output and, when there is a tuple, into its
 * count.
 */
#include "revireraz/lib/admin/bp_dump.h"

#include <cstdarg>
#include <cstring>

#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"

namespace {

// These two values stand at the two ends of a live context. Destroying it overwrites both before
// the memory is freed, so that a stale pointer has a chance to be noticed by check.
constexpr uint32_t kMagic1 = 0xebc33660;
constexpr uint32_t kMagic2 = 0xd6b26138;
constexpr uint32_t kCancelChannel = 2;

}  // namespace

struct bp_dump_context_t {
  uint32_t magic1;
  // 1 without a transaction, 0 with one. It repeats what the transaction pointer says so that
  // check can compare the two.
  uint32_t local;
  o_stream* output;
  // May be NULL: warnings are then written but not counted.
  dg_tuple_t* tuple;
  bv_log* log;
  bv_transact* transaction;
  // Once set it stays set: the transaction is no longer polled and later checks report the
  // cancellation again.
  bool cancelled;
  uint32_t magic2;
};

namespace {

// The NULL test must come first, as the other tests read through the pointer. Output and tuple are
// not tested here.
void check(const bp_dump_context_t* c) {
  BV_ASSERT(c != nullptr, "Dump context is NULL.");
  BV_ASSERT((c->local == 1) == (c->transaction == nullptr), "Dump context local/p_tr conflict.");
  BV_ASSERT(c->log != nullptr, "Dump context does not have log object.");
  BV_ASSERT(c->magic1 == kMagic1, "Dump context MAG1.");
  BV_ASSERT(c->magic2 == kMagic2, "Dump context MAG2.");
}

// The initialisers follow the order of the fields, so a field added or moved in the struct must be
// matched here. The check at the end makes a missing log fail at creation, not at first use.
bp_dump_context_t* make(o_stream* output, dg_tuple_t* tuple, bv_log* log, bv_transact* tr) {
  auto* c = new bp_dump_context_t{kMagic1, tr ? 0u : 1u, output, tuple, log, tr, false, kMagic2};
  check(c);
  return c;
}

}  // namespace

bp_dump_context_t* bp_dump_context_create(o_stream* output, dg_tuple_t* tuple, bv_log* log) {
  return make(output, tuple, log, nullptr);
}

bp_dump_context_t* bp_dump_context_create_remote(o_stream* output, dg_tuple_t* tuple, bv_log* log, bv_transact* tr) {
  // The helper derives local from tr, so a NULL here would otherwise quietly produce a valid local
  // context.
  BV_ASSERT(tr != nullptr, "Dump context local/p_tr conflict.");
  return make(output, tuple, log, tr);
}

void bp_dump_context_destroy(bp_dump_context_t* c) {
  if (!c) return;
  check(c);
  c->magic1 = 0x143cc99f;
  c->magic2 = 0x294d9ec7;
  delete c;
}

o_stream* bp_dump_context_get_output(bp_dump_context_t* c) {
  check(c);
  return c->output;
}

bv_log* bp_dump_context_get_log(bp_dump_context_t* c) {
  check(c);
  return c->log;
}

dg_tuple_t* bp_dump_context_get_tuple(bp_dump_context_t* c) {
  check(c);
  return c->tuple;
}

bv_observe_t* bp_dump_context_get_observe(bp_dump_context_t* c) {
  check(c);
  return c->transaction ? tr_get_observe(c->transaction) : nullptr;
}

// A stop of the process is looked at first and its error is passed on unchanged. Only then, for a
// remote context not yet cancelled, is the client's side examined.
error_stack* bp_dump_context_check_cancelled(bp_dump_context_t* c) {
  check(c);
  if (error_stack* es = bp_check_cancelled()) return es;
  if (c->transaction && !c->cancelled) {
    // Negative counts as a lost connection and cancels the dump; zero means there is nothing to
    // read, and the dump goes on.
    const int ready = tr_poll(c->transaction);
    if (ready < 0) {
      c->cancelled = true;
    } else if (ready > 0) {
      if (error_stack* es = tr_receive_parcel_e(c->transaction)) {
        // The receive error is dropped because the caller gets the cancellation error below in its
        // place.
        errstack_destroy(es);
        c->cancelled = true;
      } else if (tr_input_at_eoc(c->transaction, kCancelChannel)) {
        char word[8] = {};
        // Reading up to 7 bytes, one more than the word needs, tells "Cancel" from longer text:
        // "Cancel" gives n = 6 and matches, while "Cancelled" gives n = 7 and is ignored.
        const uint64_t n = tr_read(c->transaction, kCancelChannel, word, sizeof word - 1);
        c->cancelled = n == 6 && std::memcmp(word, "Cancel", 6) == 0;
      }
    }
  }
  if (c->cancelled) return errstack_create(BP_ERR_CANCELLED, "Dump cancelled by remote client.");
  return nullptr;
}

// The text is written as it stands and never used as a format, so a percent sign in it is
// harmless.
void bp_dump_context_warning_text(bp_dump_context_t* c, const char* text) {
  check(c);
  os_write_text(c->output, "W: ");
  os_write_text(c->output, text);
  os_write_text(c->output, "\n");
  if (c->tuple) ++c->tuple->warnings;
}

void bp_dump_context_warning(bp_dump_context_t* c, const char* format, ...) {
  char text[1024];
  // Longer messages are cut to 1023 characters plus the terminator by vsnprintf.
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  bp_dump_context_warning_text(c, text);
}

// ---- Entry points without text -------------------------------------------------------

error_stack* bp_dump_blob_list(bp_dump_context_t* c, bp_transaction*, const std::vector<uint32_t>&) {
  // The context is checked even though nothing is written, so misuse shows up here as it would in
  // a dump with text.
  check(c);
  return nullptr;
}
error_stack* bp_dump_blob_tree_stats(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_blob_tree_free_list(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_blob_tree(bp_dump_context_t* c, bp_transaction*, bool) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_blocklet(bp_dump_context_t* c, bp_transaction*, const std::string&, uint32_t, bp_dump_choices) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_all_blocklets(bp_dump_context_t* c, bp_transaction*, bp_dump_choices, uint32_t) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster(bp_dump_context_t* c, bp_transaction*, uint32_t, bp_dump_choices) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_stats(bp_dump_context_t* c, bp_transaction*, bool) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_cache(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_cache_index(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_queue(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_table(bp_dump_context_t* c, bp_transaction*, bool, const std::vector<uint32_t>&) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_header_log(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cluster_header_index(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_cycle(bp_dump_context_t* c, bp_transaction*, uint32_t, bool, bool) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_find_blocklet(bp_dump_context_t* c, bp_transaction*, const std::string&) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_index_tree(bp_dump_context_t* c, bp_transaction*, bool, bool, uint32_t) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_blob_by_tag(bp_dump_context_t* c, bp_transaction*, const std::string&, bool, bool) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_retrieve_queue(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
error_stack* bp_dump_work_queue(bp_dump_context_t* c, bp_transaction*) {
  check(c);
  return nullptr;
}
// There is no context to check here. The caller must set the three results beforehand, since
// success does not mean they were filled in.
error_stack* bp_dump_blob_clusters(bp_blob*, bv_log*, uint32_t*, uint32_t*, uint32_t*) { return nullptr; }
error_stack* bp_dump_blob_object(bp_dump_context_t* c, bp_blob*) {
  check(c);
  return nullptr;
}
