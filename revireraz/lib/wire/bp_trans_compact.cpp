// Compact: both halves of the conversation.
#include "revireraz/lib/wire/bp_trans_compact.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_trans_flush.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

// check compares both marks before the shown client functions use an object; destroy overwrites
// them with other values.
constexpr uint32_t kMagic1 = 0xdfc22bdb;
constexpr uint32_t kMagic2 = 0xeec0cb9f;
// Channels: the client's flags and codes, the server's answers.
enum : uint32_t { kFlags = 1, kCodes = 2, kAnswer = 0, kStatusCode = 1, kStatusText = 2 };
// These three must stay consecutive and in this order: both halves address the statistics as
// kCompacted + i for i from 0 to 2.
enum : uint32_t { kCompacted = 3, kRemaining = 4, kReclaimed = 5 };
constexpr uint32_t kBatchSetting = 142;  // CompactClustersBatchCount_
constexpr int64_t kStoppedWaitUs = 1000000;
constexpr int64_t kPollIntervalUs = 500000;

// Joins the results of two steps that both had to run, such as work and its cleanup. The earlier
// error wins because it is nearer the cause; a later one is destroyed here so it does not leak.
// With first null, the result is second, which may be null too.
error_stack* chain(error_stack* first, error_stack* second) {
  if (!first) return second;
  if (second) errstack_destroy(second);
  return first;
}

}  // namespace

// The client's side of one conversation. The marks sit at both ends, so damage at either end of
// the object trips check. tr is borrowed: destroy frees this object and leaves the transaction to
// its owner.
struct bp_trans_compact {
  uint32_t magic1;
  bv_transact* tr;
  // Set on every path that ends or loses the conversation. Once true, sending, polling, statistics
  // and close are refused with BP_ERR_STATE, and destroy becomes permitted.
  bool closed;
  // The last status byte poll took from the server. It starts as 'P', so a poll before any answer
  // reports not running.
  uint8_t status;
  uint32_t magic2;
};

namespace {

void check(const bp_trans_compact* c) {
  BV_ASSERT(c != nullptr, "Compact transaction is NULL.");
  BV_ASSERT(c->magic1 == kMagic1, "Compact transaction MAG1.");
  BV_ASSERT(c->magic2 == kMagic2, "Compact transaction MAG2.");
}

// A failure of the transaction closes the conversation for good.
error_stack* lost(bp_trans_compact* c, error_stack* es) {
  c->closed = true;
  return bp_trans_network_error(c->tr, es);
}

// This side's end, the server's end and its status pair.
error_stack* end_conversation(bp_trans_compact* c) {
  // Set before any network step, so the object can be destroyed even when one of the steps below
  // fails.
  c->closed = true;
  error_stack* es = tr_send_eot_e(c->tr);
  if (!es) es = tr_wait_for_eot_e(c->tr);
  if (es) return bp_trans_network_error(c->tr, es);
  error_stack* status = bp_trans_receive_error(c->tr, kStatusCode, kStatusText);
  // A transaction error outranks whatever was read as the status pair, which may be incomplete by
  // then. The status is destroyed first so that one error is returned and none leaks.
  if (tr_has_error(c->tr)) {
    if (status) errstack_destroy(status);
    return bp_trans_exception_to_error(c->tr);
  }
  if ((es = tr_end_e(c->tr))) {
    if (status) errstack_destroy(status);
    return bp_trans_network_error(c->tr, es);
  }
  return status;
}

}  // namespace

error_stack* bp_trans_compact_open(bv_transact* tr, uint32_t flags, bp_trans_compact** out) {
  *out = nullptr;
  if ((flags & ~BP_COMPACT_FLAG_K) != 0) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown compact flags.");
  // The server reads the flags once the command word is complete.
  error_stack* es = bp_admin::write_eoc(tr, kFlags, (flags & BP_COMPACT_FLAG_K) ? "K" : "");
  if (!es) es = tr_write_string_eoc_e(tr, 0, "Compact");
  // On failure no object is created and *out stays null, so the caller has nothing to destroy.
  if (es) return bp_trans_network_error(tr, es);
  *out = new bp_trans_compact{kMagic1, tr, tr_has_error(tr), 'P', kMagic2};
  return nullptr;
}

error_stack* bp_trans_compact_finish_if_ended(bp_trans_compact* c) {
  check(c);
  if (c->closed || !tr_input_at_eot(c->tr)) return nullptr;
  return end_conversation(c);
}

error_stack* bp_trans_compact_send_command(bp_trans_compact* c, uint8_t code) {
  check(c);
  if (c->closed) return errstack_create(BP_ERR_STATE, "Compact transaction must not be closed.");
  if (code != 'S' && code != 'T' && code != 'P') return errstack_create(BP_ERR_INTERNAL, "Unknown command byte.");
  // If the server has already ended, the code is not sent. The result is then the server's status,
  // which may be null: a null return does not prove the command ran, so callers also look at
  // closed, as bp_trans_compact_request does.
  if (tr_input_at_eot(c->tr)) return bp_trans_compact_finish_if_ended(c);
  // Answers not yet taken by poll may still be queued. Waiting for one byte more than are there
  // now keeps an old answer from passing for the new one: with one unread 'P', noted is 1 and the
  // wait is for 2 bytes. The bytes stay queued for poll to interpret.
  const uint64_t noted = tr_bytes_available(c->tr, kAnswer);
  error_stack* es = tr_write_e(c->tr, kCodes, &code, 1);
  if (!es) es = tr_flush_e(c->tr, kCodes);
  if (es) return lost(c, es);
  (void)tr_wait_for_bytes(c->tr, kAnswer, noted + 1);
  // The result of the wait is ignored, so a failure during it is picked up from the transaction
  // here.
  if (tr_has_error(c->tr)) return lost(c, tr_get_error_copy(c->tr));
  return bp_trans_compact_finish_if_ended(c);
}

error_stack* bp_trans_compact_start(bp_trans_compact* c) { return bp_trans_compact_send_command(c, 'S'); }
error_stack* bp_trans_compact_stop(bp_trans_compact* c) { return bp_trans_compact_send_command(c, 'P'); }

error_stack* bp_trans_compact_poll(bp_trans_compact* c, bool* running, int64_t wait_us) {
  check(c);
  *running = false;
  if (c->closed) return errstack_create(BP_ERR_STATE, "Compact transaction must not be closed.");
  // At the server's end no more input can come, so waiting is skipped, but status bytes already
  // queued are still taken below.
  if (!tr_input_at_eot(c->tr)) {
    bool received = false;
    if (error_stack* es = tr_poll_receive_timeout_e(c->tr, wait_us, &received)) return lost(c, es);
  }
  const std::string answers = bp_admin::take(c->tr, kAnswer);
  if (!answers.empty()) {
    // Several answers may have piled up and the newest one decides: "SP" leaves the status at 'P'.
    // The earlier bytes are dropped without being checked.
    const auto last = static_cast<uint8_t>(answers.back());
    if (last != 'S' && last != 'T' && last != 'P') {
      // An unknown byte ends the conversation in both directions. The server's status pair is not
      // read here; the caller gets the error about the byte instead.
      c->closed = true;
      error_stack* es = tr_send_eot_e(c->tr);
      if (!es) es = tr_wait_for_eot_e(c->tr);
      if (es) return bp_trans_network_error(c->tr, es);
      return errstack_create(kErrUnspecified, "Client received unknown status code %u.", last);
    }
    c->status = last;
  }
  if (error_stack* es = bp_trans_compact_finish_if_ended(c)) return es;
  *running = c->status == 'S' && !c->closed;
  return nullptr;
}

error_stack* bp_trans_compact_get_stat(bp_trans_compact* c, bp_compact_stat* stat) {
  check(c);
  if (stat == nullptr) return errstack_create(BP_ERR_INTERNAL, "Compact Stat is NULL");
  if (c->closed) return errstack_create(BP_ERR_STATE, "Compact transaction must not be closed.");
  const uint8_t code = 'T';
  error_stack* es = tr_write_e(c->tr, kCodes, &code, 1);
  if (!es) es = tr_flush_e(c->tr, kCodes);
  if (es) return lost(c, es);
  // The answers are collected here first, so *stat is not written unless all three arrived.
  uint64_t values[3] = {};
  for (uint32_t i = 0; i < 3 && !es; ++i) es = tr_read_u64_e(c->tr, kCompacted + i, &values[i]);
  if (es) {
    // The server ended the conversation instead of answering: its status
    // says why.
    if (!tr_has_error(c->tr) && tr_input_at_eot(c->tr)) {
      errstack_destroy(es);
      es = end_conversation(c);
      return es ? es : errstack_create(BP_ERR_NETWORK, "The server ended the compaction without its statistics.");
    }
    return lost(c, es);
  }
  // The two cluster counts are 32-bit fields. Values from 0xffffffff up are reported as 0, while
  // 0xfffffffe still passes unchanged. The reclaimed bytes keep their full 64 bits.
  auto narrow = [](uint64_t v) { return v >= 0xffffffffu ? 0u : static_cast<uint32_t>(v); };
  stat->clusters_compacted = narrow(values[0]);
  stat->clusters_remaining = narrow(values[1]);
  stat->bytes_reclaimed = values[2];
  return nullptr;
}

error_stack* bp_trans_compact_close(bp_trans_compact* c) {
  check(c);
  if (c->closed) return errstack_create(BP_ERR_STATE, "Compact transaction already closed.");
  return end_conversation(c);
}

void bp_trans_compact_destroy(bp_trans_compact* c) {
  check(c);
  // Destroying does not end the conversation itself, so the caller must have closed it or seen it
  // fail first.
  BV_ASSERT(c->closed, "Compact transaction must be closed.");
  c->magic1 = 0x203dd424;
  c->magic2 = 0x113f3460;
  delete c;
}

bool bp_trans_compact_is_closed(const bp_trans_compact* c) {
  check(c);
  return c->closed;
}

error_stack* bp_trans_compact_request(bv_transact* tr, bool* cancelled) {
  *cancelled = false;
  bp_trans_compact* c = nullptr;
  if (error_stack* es = bp_trans_compact_open(tr, BP_COMPACT_FLAG_K, &c)) return es;
  error_stack* es = bp_trans_compact_start(c);
  // The loop is skipped when start failed or when the server ended during it. Otherwise each round
  // waits up to half a second for input, then looks for a termination request.
  for (bool running = !es && !c->closed; running && !es;) {
    es = bp_trans_compact_poll(c, &running, kPollIntervalUs);
    if (es || !running) break;
    if ((es = bp_check_cancelled())) {
      // Cancellation is reported through *cancelled, not as an error. Any other error from the
      // check is kept and returned. No 'P' is sent in either case: the close below ends the
      // compaction.
      if (errstack_code(es) == BP_ERR_CANCELLED) {
        *cancelled = true;
        errstack_destroy(es);
        es = nullptr;
      }
      break;
    }
  }
  // The close runs even after an error, so the server is told to finish. Its own error is returned
  // when nothing failed before.
  if (!c->closed) es = chain(es, bp_trans_compact_close(c));
  c->closed = true;
  bp_trans_compact_destroy(c);
  return es;
}

// ---- Server ----------------------------------------------------------------

namespace {

// These four functions adapt the pool's compaction to the engine table by casting the untyped
// context. The context is handed out even when the start fails, so serve_loop can destroy whatever
// was created.
error_stack* pool_start(bp_transaction* transaction, uint32_t flags, void** context, bv_log* log) {
  bp_compact_context_t* c = nullptr;
  error_stack* es = bp_compact_start(transaction, flags, &c, log);
  *context = c;
  return es;
}
error_stack* pool_run(void* context, uint32_t batch, bool* done) {
  return bp_compact_run(static_cast<bp_compact_context_t*>(context), batch, done);
}
error_stack* pool_stat(void* context, bp_compact_stat* stat) {
  return bp_compact_get_cluster_stat(static_cast<bp_compact_context_t*>(context), stat);
}
error_stack* pool_destroy(void* context) { return bp_compact_destroy(static_cast<bp_compact_context_t*>(context)); }

const bp_compact_engine kPoolEngine = {pool_start, pool_run, pool_stat, pool_destroy};
std::atomic<const bp_compact_engine*> g_engine{&kPoolEngine};

void observe(bv_transact* tr, const char* description, const std::string& value) {
  bv_observe_add(tr_get_observe(tr), description, value.c_str(), 0);
}

// The flush matters because the client blocks in send_command until this byte arrives.
error_stack* send_status(bv_transact* tr, uint8_t status) {
  observe(tr, "Compact Status", status == 'S' ? "Started" : status == 'P' ? "Stopped" : "Unknown");
  error_stack* es = tr_write_e(tr, kAnswer, &status, 1);
  if (!es) es = tr_flush_e(tr, kAnswer);
  return es;
}

// The engine's statistics as observations; *stat receives them.
error_stack* publish(bv_transact* tr, const bp_compact_engine* engine, void* context, bp_compact_stat* stat) {
  if (error_stack* es = engine->get_stat(context, stat)) return es;
  observe(tr, "Compact Clusters Compacted", std::to_string(stat->clusters_compacted));
  observe(tr, "Compact Clusters Remaining", std::to_string(stat->clusters_remaining));
  observe(tr, "Compact Bytes Reclaimed", std::to_string(stat->bytes_reclaimed));
  return nullptr;
}

// Goes through publish, so the observations show the same numbers the client receives. Each value
// is flushed on its own channel, in the order the client reads them.
error_stack* send_stat(bv_transact* tr, const bp_compact_engine* engine, void* context) {
  bp_compact_stat stat;
  if (error_stack* es = publish(tr, engine, context, &stat)) return es;
  const uint64_t values[3] = {stat.clusters_compacted, stat.clusters_remaining, stat.bytes_reclaimed};
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string cell = bp_admin::be8(values[i]);
    error_stack* es = tr_write_e(tr, kCompacted + i, cell.data(), cell.size());
    if (!es) es = tr_flush_e(tr, kCompacted + i);
    if (es) return es;
  }
  return nullptr;
}

// Limits the batch to 1 through 100000, with 100 when there are no settings: 0 becomes 1 and
// 250000 becomes 100000. Control codes are read between batches, so a large batch delays the
// answer to a stop.
uint32_t batch_of(bp_transaction* local) {
  const bp_settings_t* settings = bp_revireraz_get_settings(bp_transaction_get_revireraz(local));
  const int64_t batch = settings ? bp_settings_get_int(settings, kBatchSetting) : 100;
  return batch < 1 ? 1 : batch > 100000 ? 100000 : static_cast<uint32_t>(batch);
}

// The conversation; a failure of the transaction is the result as well.
error_stack* serve_loop(bv_transact* tr, bp_transaction* local, uint32_t batch, uint32_t flags, bv_log* log) {
  // Loaded once, so a conversation keeps the same engine from start to destroy even if another is
  // set meanwhile.
  const bp_compact_engine* engine = g_engine.load();
  void* context = nullptr;
  error_stack* es = engine->start(local, flags, &context, log);
  bp_compact_stat stat;
  // Published before any code is read, so the observations exist while the compaction is still
  // stopped.
  if (!es) es = publish(tr, engine, context, &stat);
  if (!es) observe(tr, "Compact Status", "Stopped");
  uint8_t state = 'P';
  while (!es && !tr_input_at_eot(tr)) {
    if (state == 'P') {
      // Stopped: nothing to do until the client's next code.
      bool received = false;
      es = tr_poll_receive_timeout_e(tr, kStoppedWaitUs, &received);
    } else {
      // While running, the input is polled rather than waited for: with nothing ready, the next
      // batch follows at once.
      const int ready = tr_poll(tr);
      if (ready < 0) es = tr_get_error_copy(tr);
      if (ready > 0) es = tr_receive_parcel_e(tr);
    }
    // All queued codes are answered in order before any work. For "SP" the client gets both
    // answers, the state ends at 'P' and no batch runs.
    while (!es && tr_bytes_available(tr, kCodes) > 0) {
      uint8_t code = 0;
      tr_read(tr, kCodes, &code, 1);
      if (code == 'S' || code == 'P') {
        es = send_status(tr, code);
        state = code;
      } else if (code == 'T') {
        es = send_stat(tr, engine, context);
      } else {
        // The error leaves the loop and becomes the reply, so the client learns of it from the
        // status pair.
        es = errstack_create(kErrUnspecified, "Server received unknown control code %u.", code);
      }
    }
    if (!es && state == 'S') {
      bool done = false;
      es = engine->run(context, batch, &done);
      if (!es) es = publish(tr, engine, context, &stat);
      // Finishing pauses rather than ends the conversation: the client may still ask for
      // statistics or send 'S' again, until it ends its side.
      if (!es && done) {
        es = send_status(tr, 'P');
        state = 'P';
      }
    }
  }
  // Runs on success and failure alike, since a context may exist even if the start reported an
  // error.
  if (context) es = chain(es, engine->destroy(context));
  return es;
}

// Declared ahead because both handlers below end through it. They pass at most one of fatal and
// reply as non-null.
int end_serve(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply);

}  // namespace

// The pointer is stored, not the table's contents, so the table must outlive the conversations
// that use it. Conversations already running keep their engine.
void bp_trans_compact_set_engine(const bp_compact_engine* engine) { g_engine.store(engine ? engine : &kPoolEngine); }

int bp_trans_compact_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  bp_trans_observe_session observing(tr, session);
  if (bp_session_handle_get_type(session) != BP_SESSION_LOCAL) {
    return end_serve(tr, log, nullptr, errstack_create(BP_ERR_INTERNAL, "Invalid handle type"));
  }
  bp_transaction* local = bp_session_handle_get_local(session);
  return bp_trans_compact_serve_on(tr, log, local, batch_of(local));
}

int bp_trans_compact_serve_on(bv_transact* tr, bv_log* log, bp_transaction* local, uint32_t batch) {
  std::string text;
  error_stack* fatal = bp_trans_read_text(tr, kFlags, BP_TRANS_TEXT_LIMIT, &text);
  error_stack* reply = nullptr;
  if (!fatal) {
    // Letters other than 'K' are ignored, and an empty text means no flags.
    const uint32_t flags = text.find('K') != std::string::npos ? BP_COMPACT_FLAG_K : 0;
    reply = serve_loop(tr, local, batch, flags, log);
    // With the transaction broken, the reply can no longer reach the client. It is logged and
    // destroyed, and the transaction's own error takes its place as fatal.
    if (tr_has_error(tr)) {
      if (reply) {
        bp_trans_log_error(log, reply);
        errstack_destroy(reply);
        reply = nullptr;
      }
      fatal = tr_get_error_copy(tr);
    }
  }
  return end_serve(tr, log, fatal, reply);
}

namespace {

// The outcome as the status pair, this side's end, the client's end.
int end_serve(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply) {
  return bp_admin::end_before_client(tr, log, fatal, reply, kStatusCode, kStatusText);
}

}  // namespace
