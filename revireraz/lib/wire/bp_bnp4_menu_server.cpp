#include "revireraz/lib/wire/bp_bnp4_menu_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"
#include "revireraz/lib/wire/bp_bnp4_match.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_store_lane.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"
#include "revireraz/lib/wire/bp_handle_store_parsed.h"

namespace {

constexpr uint32_t kStoreRequestMagic1 = 0x4BA3D9E4u;
constexpr uint32_t kStoreRequestMagic2 = 0xE853C33Eu;
constexpr uint32_t kStoreRequestDead = 0xB45C261Bu;
std::atomic<int64_t> g_drain_wait_us{90000000};
std::atomic<bool> g_store_lane{true};
// Received data waiting for the store lane, at most.
constexpr uint64_t kReadAheadBytes = 4u << 20;
constexpr uint32_t kMaxReadAheadSlots = 1024;
// Menus needing fewer blocklets are stored on the connection's thread: a
// small file's store is not worth a thread hop.
constexpr uint64_t kLaneMinimum = 4;
// One pending menu.
struct StoreRequest {
  uint32_t magic1 = kStoreRequestMagic1;
  bp_bnp4_menu_request* menu = nullptr;  // owned: blocklets, tag, flags, first index, stream length
  std::vector<bp_bnp4_menu_entry> dispositions;
  uint64_t position = 0;
  uint64_t needed = 0;
  uint32_t result = BP_BNP4_RESULT_SUCCESS;
  uint32_t magic2 = kStoreRequestMagic2;

  ~StoreRequest() {
    if (menu != nullptr) bp_bnp4_menu_request_destroy(menu);
    magic1 = magic2 = kStoreRequestDead;
  }
  bool flag(uint32_t f) const { return (menu->flags & f) != 0; }
  std::vector<bp_parsed_blocklet>& blocklets() { return menu->blocklets; }
};

enum StreamState : uint32_t { kIdle = 0, kOpen = 1, kTagged = 2, kFinished = 3 };

// A blocklet's key in the in-flight table: its hash, then its length.
std::string key_of(const bp_parsed_blocklet& b) {
  const uint64_t width = bp_blocklet_hash_width(&b.hash);
  std::string key(width + 4, '\0');
  std::memcpy(key.data(), bp_blocklet_hash_bytes(&b.hash), width);
  en_put_be4(key.data() + width, static_cast<uint32_t>(b.length));
  return key;
}

}  // namespace

struct bp_bnp4_menu_server {
  uint32_t magic1 = BP_BNP4_MENU_SERVER_MAGIC1;
  std::deque<std::unique_ptr<StoreRequest>> queue;
  uint32_t capacity = 0;
  uint32_t menu_count = 0;
  bp::Bnp4Session* session = nullptr;
  bp_store_parsed_handle* handle = nullptr;
  bp_bnp4_match* match = nullptr;
  std::unique_ptr<bp::StitchMaster> stitch_master;
  std::unique_ptr<bp::TagCalculator> calculator;
  // Receive buffers and the thread that stores received blocklets while
  // the next replies are read (see bp_bnp4_store_lane.h).
  std::unique_ptr<bp::Bnp4StoreLane> lane;
  bool store_here = false;  // the oldest menu's stores run on this thread
  // Checks received data against its hash, before its store (wherever the
  // stores run).
  bv_signature* check_signature = nullptr;
  uint32_t hash_function = 0;
  uint64_t hash_width = 0;
  std::unordered_map<std::string, uint32_t> in_flight;
  bv_observe_t* observe = nullptr;
  uint32_t stream_state = kIdle;
  uint32_t store_state = kIdle;
  bp_blob_tag tag{};
  bool have_tag = false;
  uint64_t menus = 0, stitches = 0, replies = 0, requested = 0, blobs = 0, cancels = 0;
  std::atomic<uint64_t> processed{0}, input_bytes{0};  // also counted on the store lane
  bool stitch_failed = false;  // the source's store failed with it: no cancel follows
  bool framing_lost = false;   // a frame could not be read: where the next starts is unknown
  bp_statistics_t* statistics = nullptr;
  bp_store_flags flags;
  bp_store_summary summary{};
  uint32_t version = 0;
  uint32_t magic2 = BP_BNP4_MENU_SERVER_MAGIC2;
};

namespace {

void forget(bp_bnp4_menu_server* s, StoreRequest* r) {
  for (const auto& b : r->blocklets()) {
    auto it = s->in_flight.find(key_of(b));
    if (it == s->in_flight.end()) continue;
    if (--it->second == 0) s->in_flight.erase(it);
  }
}

bp_blob_tag* copy_tag(const bp_blob_tag* t) { return t != nullptr ? bp_blob_tag_copy(t) : nullptr; }

// Answers a menu at once (no store, or refused), then forgets its keys.
error_stack* answer_now(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, StoreRequest* r, error_stack* error) {
  const uint64_t count = error == nullptr ? r->dispositions.size() : 0;
  bp_bnp4_menu_reply* reply = bp_bnp4_menu_reply_new(error == nullptr && r->flag(BP_BNP4_MENU_FINISH), error,
                                                     r->menu->first_index, count, r->dispositions,
                                                     error == nullptr ? copy_tag(r->menu->tag) : nullptr, nullptr);
  error_stack* es = bp_bnp4_menu_reply_write(reply, tr, BP_BNP4_CHANNEL_MENU, log);
  bp_bnp4_menu_reply_destroy(reply);
  forget(s, r);
  return es;
}

// Does the stream state allow this menu?
error_stack* check_sequence(bp_bnp4_menu_server* s, StoreRequest* r) {
  const bool first = r->flag(BP_BNP4_MENU_FIRST);
  switch (s->stream_state) {
    case kIdle:
    case kFinished:
      if (!first)
        return errstack_create(-1, "Invalid BNP4 server command sequence. Only idle server streams may be opened.");
      s->stream_state = kOpen;
      return nullptr;
    case kOpen:
      if (first) return errstack_create(-1, "Invalid BNP4 server command sequence. Server stream is already open.");
      return nullptr;
    default:
      if (first || r->flag(BP_BNP4_MENU_TAG) || !r->flag(BP_BNP4_MENU_FINISH) || !r->blocklets().empty())
        return errstack_create(-1, "Invalid BNP4 server command sequence. Server stream is tagged.");
      return nullptr;
  }
}

error_stack* read_menu(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, uint32_t code, uint32_t length) {
  bp_bnp4_menu_request* menu = nullptr;
  if (error_stack* es =
          bp_bnp4_menu_request_read(&menu, code, tr, BP_BNP4_CHANNEL_MENU, log, length, s->menu_count)) {
    s->framing_lost = true;
    return es;
  }
  ++s->menus;
  auto r = std::make_unique<StoreRequest>();
  r->menu = menu;
  r->dispositions.assign(menu->blocklets.size(), {BP_BNP4_NEEDED, 0});
  error_stack* es = nullptr;
  for (const auto& b : menu->blocklets)
    if (bp_blocklet_hash_width(&b.hash) != s->hash_width) {
      es = bp_bnp4_error("Incorrect hash length.");
      break;
    }
  if (es == nullptr) {
    // The same blocklet earlier in this or a pending menu: stored by hash
    // once that one is stored, without a lookup.
    for (size_t i = 0; i < menu->blocklets.size(); ++i)
      if (s->in_flight[key_of(menu->blocklets[i])]++ > 0) r->dispositions[i] = {BP_BNP4_MATCHED, 0};
    es = bp_bnp4_match_blocklets(s->match, log, menu->blocklets, 0, &r->dispositions);
  }
  if (es == nullptr && !r->flag(BP_BNP4_MENU_STORE)) return answer_now(s, tr, log, r.get(), nullptr);
  if (es == nullptr) es = check_sequence(s, r.get());
  if (es != nullptr) {
    // A refused menu is answered with its error; the exchange then ends.
    error_stack* written = answer_now(s, tr, log, r.get(), errstack_copy(es));
    return errstack_chain(es, written);
  }
  for (const auto& d : r->dispositions)
    if (d.disposition != BP_BNP4_MATCHED) ++r->needed;
  if (s->observe != nullptr) {
    bv_observe_add(s->observe, "Skip Compression", r->flag(BP_BNP4_MENU_SKIP_COMPRESSION) ? "Yes" : "No", 0);
    bv_observe_add(s->observe, "Compressed Blocklets Enabled",
                   r->flag(BP_BNP4_MENU_COMPRESSED_BLOCKLETS) ? "Yes" : "No", 0);
  }
  if (r->needed > 0) {
    bp_bnp4_blocklet_request* request = bp_bnp4_blocklet_request_create();
    bp_bnp4_blocklet_request_init(request, false, false, r->flag(BP_BNP4_MENU_COMPRESSED_BLOCKLETS),
                                  copy_tag(menu->tag), menu->blocklets);
    uint32_t count = 0;
    es = bp_bnp4_blocklet_request_write(request, s->version, tr, BP_BNP4_CHANNEL_BLOCKLET, 0, r->dispositions, log,
                                        &count);
    if (request->tag == nullptr) request->tag = bp_blob_tag_create(nullptr, 0);
    bp_bnp4_blocklet_request_destroy(request);
    s->requested += count;
    if (es != nullptr) {
      forget(s, r.get());
      return es;
    }
  }
  if (r->flag(BP_BNP4_MENU_TAG) && s->stream_state == kOpen) s->stream_state = kTagged;
  if (r->flag(BP_BNP4_MENU_FINISH)) s->stream_state = kFinished;
  s->queue.push_back(std::move(r));
  return nullptr;
}

void drop_pending(bp_bnp4_menu_server* s) {
  for (auto& r : s->queue) forget(s, r.get());
  s->queue.clear();
}

error_stack* answer_cancel(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, uint32_t length) {
  bp_bnp4::Body body(tr, BP_BNP4_CHANNEL_MENU, length);
  error_stack* reason = nullptr;
  error_stack* read = body.error(&reason);
  if (read == nullptr) read = body.finish();
  if (read != nullptr) {
    bp_bnp4::drop(reason);
    s->framing_lost = true;
    return read;
  }
  BP_LOG(log, LOG_INFORMATION, "BNP server cancelled.");
  drop_pending(s);
  error_stack* es = bp_bnp4_write_header(tr, BP_BNP4_CHANNEL_MENU, BP_BNP4_CANCEL_REPLY, 0);
  if (es == nullptr) es = tr_flush_e(tr, BP_BNP4_CHANNEL_MENU);
  ++s->cancels;
  return errstack_chain(es, reason);
}

error_stack* open_store(bp_bnp4_menu_server* s, bv_log* log, const StoreRequest* r) {
  if (s->handle != nullptr) return nullptr;
  if (s->store_state != kIdle && s->store_state != kFinished)
    return errstack_create(BP_ERR_STATE, "Invalid BNP4 store state.");
  if (r != nullptr && s->version <= 4) {
    s->flags.skip_compression = r->flag(BP_BNP4_MENU_SKIP_COMPRESSION) ? 1 : 0;
    s->flags.unfiltered = r->flag(BP_BNP4_MENU_UNFILTERED) ? 1 : 0;
  }
  if (error_stack* es = bp_handle_store_parsed_create(s->session, s->flags, log, &s->handle)) return es;
  s->store_state = kOpen;
  s->have_tag = false;
  return nullptr;
}

error_stack* serve_stitch(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, uint32_t length) {
  bp_bnp4_stitch_request request{};
  if (error_stack* es = bp_bnp4_stitch_request_read(&request, tr, BP_BNP4_CHANNEL_MENU, length)) {
    s->framing_lost = true;
    return es;
  }
  ++s->menus;
  ++s->stitches;
  uint64_t appended = 0;
  bool corrupt = false;
  error_stack* es = nullptr;
  if (s->stitch_master == nullptr)
    es = bp_bnp4_error("Stitching is not supported by a pool whose BLOB tags are hashes of the data.");
  if (es == nullptr) es = open_store(s, log, nullptr);
  if (es == nullptr) {
    es = s->stitch_master->stitch(bp_handle_store_parsed_get_store(s->handle), s->calculator.get(), log,
                                  bp_blob_tag_get_bytes(&request.tag), bp_blob_tag_get_length(&request.tag),
                                  request.allow_corrupt, request.offset, request.length, &appended, &corrupt);
    if (es != nullptr) s->stitch_master->cancel();
  }
  bp_blob_tag_deinit(&request.tag);
  error_stack* written = bp_bnp4_stitch_reply_write(appended, corrupt, es, tr, BP_BNP4_CHANNEL_MENU);
  if (written == nullptr) written = tr_flush_e(tr, BP_BNP4_CHANNEL_MENU);
  // A failed stitch fails the source's store: the exchange ends here.
  if (es != nullptr) s->stitch_failed = true;
  return errstack_chain(es, written);
}

// The menu blocklet takes what the received one says of its data.
error_stack* merge_received(bp_parsed_blocklet* menu, const bp_parsed_blocklet& got) {
  if (!bp_blocklet_hash_equal(&menu->hash, &got.hash)) return bp_bnp4_error("Incompatible hashes during replicate.");
  if (got.data == nullptr) return bp_bnp4_error("Received blocklet missing blocklet data.");
  const bool menu_compressed = (menu->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  const bool got_compressed = (got.flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  if (menu_compressed && got_compressed && menu->compressed_length != got.compressed_length)
    return bp_bnp4_error("Incompatible blocklet compressed lengths during replication.");
  if (!menu_compressed && !got_compressed && menu->length != got.length)
    return bp_bnp4_error("Incompatible blocklet lengths during replication.");
  constexpr uint32_t kTaken = BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_INCOMPRESSIBLE |
                              BP_PARSED_BLOCKLET_SKIPPED_FILTER | BP_PARSED_BLOCKLET_COLLIDED;
  menu->flags = (menu->flags & ~kTaken) | (got.flags & kTaken);
  menu->compressed_length = got_compressed ? got.compressed_length : 0;
  if ((menu->flags & BP_PARSED_BLOCKLET_META_DATA) != 0) menu->input_length = got.input_length;
  menu->data = got.data;
  if (error_stack* es = bp_parsed_blocklet_check(menu)) {
    errstack_set_code(es, BP_ERR_BNP4_PROTOCOL);
    return es;
  }
  return nullptr;
}

// Waits until the lane has stored everything handed over; a failure there
// is the menu's, with the result code of the step that failed.
error_stack* settle_lane(bp_bnp4_menu_server* s, StoreRequest* r) {
  uint32_t result = BP_BNP4_RESULT_STORE_DATA;
  error_stack* es = s->lane->wait(&result);
  if (es != nullptr && r != nullptr) r->result = result;
  return es;
}

// The next reply's data has not arrived: once the lane has caught up it
// writes out what it stored while the data is in flight.
void request_flush(bp_bnp4_menu_server* s, bv_log* log) {
  bp_store_parsed_handle* handle = s->handle;
  s->lane->run(
      [handle, log]() -> error_stack* {
        return bp_handle_store_parsed_is_done(handle) ? nullptr : bp_handle_store_parsed_flush(handle, log);
      },
      nullptr, BP_BNP4_RESULT_STORE_DATA, true, s->store_here);
}

// Stores a received blocklet on the lane once its data is what its hash
// says; its data is in slot, which the lane frees afterwards. A mismatch is
// the menu's failure and nothing after it is stored. The check runs where
// the store does: on the lane it leaves this thread free to read the next
// replies (it is most of the lane's work on new data).
void hand_over(bp_bnp4_menu_server* s, bv_log* log, const bp_parsed_blocklet& b, uint32_t disposition,
               uint8_t* slot) {
  // Whatever the source claims, the data must be what its hash says, or a
  // source could make every BLOB that shares this blocklet read wrongly.
  s->lane->run(
      [s, log, b]() -> error_stack* {
        bool match = false;
        error_stack* es = bp_parsed_blocklet_verify_hash(log, &b, s->check_signature, true, &match);
        if (es == nullptr && match) return nullptr;
        bp_bnp4::drop(es);
        return errstack_create(BP_ERR_NETWORK, "Blocklet hash or CRC does not match contents.");
      },
      nullptr, BP_BNP4_RESULT_PROTOCOL, false, s->store_here);
  bp_store_parsed_handle* handle = s->handle;
  s->lane->run(
      [s, handle, log, b, disposition]() -> error_stack* {
        const uint64_t offset = bp_handle_store_parsed_get_length(handle);
        error_stack* es = nullptr;
        if (disposition == BP_BNP4_NEEDED_STORE)
          es = bp_handle_store_parsed_data(handle, log, &b);
        else
          es = bp_handle_store_parsed_data_ex(handle, log, &b, disposition == BP_BNP4_NEEDED_UNINDEXED ? 1 : 0);
        if (es != nullptr) return es;
        s->calculator->add(&b.hash, b.unfiltered_length, offset);
        s->processed.fetch_add(1, std::memory_order_relaxed);
        s->input_bytes.fetch_add(b.input_length, std::memory_order_relaxed);
        return nullptr;
      },
      slot, BP_BNP4_RESULT_STORE_DATA, false, s->store_here);
}

// Receives one requested blocklet's reply and hands it to the lane.
error_stack* take_data(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, StoreRequest* r, uint64_t i) {
  constexpr uint64_t kHeader = 8;
  // About to wait for the network: the lane writes out what it stored.
  if (tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) < kHeader) request_flush(s, log);
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_blocklet_reply_read_header(tr, BP_BNP4_CHANNEL_BLOCKLET, &code, &length)) {
    r->result = BP_BNP4_RESULT_PROTOCOL;
    s->framing_lost = true;
    return es;
  }
  if (tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) < length) request_flush(s, log);
  uint8_t* slot = s->lane->acquire();
  if (slot == nullptr) {
    r->result = BP_BNP4_RESULT_STORE_DATA;
    s->framing_lost = true;
    return errstack_create(BP_ERR_OUT_OF_MEMORY, "No memory for a blocklet receive buffer.");
  }
  bp_parsed_blocklet got{};
  bp_bnp4_blocklet_reply reply;
  bp_bnp4_blocklet_reply_init(&reply, false, false, &got, nullptr);
  // The pool counts the blocklet data it received (what crossed the wire).
  if (error_stack* es = bp_bnp4_blocklet_reply_read_body(&reply, slot, s->lane->slot_size(), tr,
                                                         BP_BNP4_CHANNEL_BLOCKLET, s->statistics, log, code, length)) {
    s->lane->release(slot);
    r->result = BP_BNP4_RESULT_PROTOCOL;
    s->framing_lost = true;
    return es;
  }
  ++s->replies;
  if (error_stack* es = bp_bnp4_blocklet_reply_take_error(&reply)) {
    s->lane->release(slot);
    r->result = BP_BNP4_RESULT_RETRIEVE;
    return es;
  }
  bp_parsed_blocklet& b = r->blocklets()[i];
  if (error_stack* es = merge_received(&b, got)) {
    b.data = nullptr;
    s->lane->release(slot);
    r->result = BP_BNP4_RESULT_PROTOCOL;
    return es;
  }
  hand_over(s, log, b, r->dispositions[i].disposition, slot);
  b.data = nullptr;  // the slot belongs to the lane now
  return nullptr;
}

// Reads and drops the blocklet replies still due for the pending menus.
error_stack* discard_due(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log) {
  uint8_t* slot = s->lane->acquire();
  if (slot == nullptr) return errstack_create(BP_ERR_OUT_OF_MEMORY, "No memory for a blocklet receive buffer.");
  error_stack* es = nullptr;
  for (auto& r : s->queue) {
    for (uint64_t i = r->position; es == nullptr && i < r->dispositions.size(); ++i) {
      if (r->dispositions[i].disposition == BP_BNP4_MATCHED) continue;
      if (r.get() == s->queue.front().get() && i == r->position) continue;  // the one to ask for again
      bp_parsed_blocklet got{};
      bp_bnp4_blocklet_reply reply;
      bp_bnp4_blocklet_reply_init(&reply, false, false, &got, nullptr);
      es = bp_bnp4_blocklet_reply_read(&reply, slot, s->lane->slot_size(), tr, BP_BNP4_CHANNEL_BLOCKLET, nullptr, log);
      bp_bnp4_blocklet_reply_clear(&reply);
    }
  }
  s->lane->release(slot);
  return es;
}

// A copy in the pool could not be used after all: ask for the data of
// everything still due, the failed entry included.
error_stack* retry_by_data(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log) {
  if (error_stack* es = discard_due(s, tr, log)) return es;
  for (auto& r : s->queue) {
    bp_bnp4_blocklet_request* request = bp_bnp4_blocklet_request_create();
    bp_bnp4_blocklet_request_init(request, false, false, r->flag(BP_BNP4_MENU_COMPRESSED_BLOCKLETS),
                                  r->menu->tag != nullptr ? bp_blob_tag_copy(r->menu->tag) : bp_blob_tag_create(nullptr, 0),
                                  r->blocklets());
    uint32_t count = 0;
    error_stack* es = bp_bnp4_blocklet_request_write(request, s->version, tr, BP_BNP4_CHANNEL_BLOCKLET, r->position,
                                                     r->dispositions, log, &count);
    bp_bnp4_blocklet_request_destroy(request);
    if (es != nullptr) return es;
    s->requested += count;
    bp_statistics_add(s->statistics, log, BP_STAT_REPLICATION_RESENDS, count);
  }
  return nullptr;
}

error_stack* settle_tag(bp_bnp4_menu_server* s, bv_log* log, StoreRequest* r) {
  if (s->store_state > kOpen) return errstack_create(BP_ERR_STATE, "Invalid store BNP state.");
  if (r->menu->stream_length != bp_handle_store_parsed_get_length(s->handle)) {
    r->result = BP_BNP4_RESULT_LENGTH;
    error_stack* es = bp_bnp4_error("Unexpected BLOB length.");
    errstack_add(es, "Expected %lu bytes, stored %lu.", static_cast<unsigned long>(r->menu->stream_length),
                 static_cast<unsigned long>(bp_handle_store_parsed_get_length(s->handle)));
    return es;
  }
  uint8_t tag[BP_BLOB_TAG_MAX_WIDTH];
  uint64_t width = 0;
  if (error_stack* es = s->calculator->finish(bp_handle_store_parsed_get_store(s->handle), log, tag, &width)) {
    r->result = BP_BNP4_RESULT_TAG;
    return es;
  }
  // With tags that are hashes of the data the source names the BLOB; the
  // name must be the hash of what was stored.
  if (s->calculator->algorithm() == 0) {
    const bp_blob_tag* claimed = r->menu->tag;
    if (claimed == nullptr || bp_blob_tag_get_length(claimed) != width ||
        std::memcmp(bp_blob_tag_get_bytes(claimed), tag, width) != 0) {
      r->result = BP_BNP4_RESULT_TAG;
      return bp_bnp4_error("Unexpected BLOB tag.");
    }
  }
  bp_blob_tag_init(&s->tag, tag, width);
  s->have_tag = true;
  s->store_state = kTagged;
  return nullptr;
}

error_stack* finish_blob(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, StoreRequest* r) {
  if (s->store_state != kTagged)
    if (error_stack* es = settle_tag(s, log, r)) return es;
  if (!s->have_tag) return errstack_create(BP_ERR_STATE, "BLOB not tagged.");
  bp_handle_store_parsed_get_summary(s->handle, &s->summary);
  if (error_stack* es = bp_handle_store_parsed_finish(s->handle, log, bp_blob_tag_get_bytes(&s->tag),
                                                      bp_blob_tag_get_length(&s->tag))) {
    r->result = BP_BNP4_RESULT_FINALISE;
    return es;
  }
  s->store_state = kFinished;
  if (s->session->logs_blob_operations()) {
    char counts[BP_STORE_COUNTS_SIZE] = "";
    bp_stitch_counts stitched{};
    if (s->stitch_master != nullptr) stitched = s->stitch_master->counts();
    bp_format_store_counts(counts, &s->summary, s->stitch_master != nullptr ? &stitched : nullptr);
    char text[65];
    bp_blob_tag_to_hex(&s->tag, text);
    rope* peer = cs_peer_text(tr_get_clientsv(tr));
    BP_LOG(log, LOG_INFORMATION, "%s BLOB %s %s %s%s.", "Replicated new", text, "from", rope_data(peer), counts);
    rope_destroy(peer);
  }
  ++s->blobs;
  return nullptr;
}

// Answers the oldest menu, whose entries are all processed.
error_stack* answer_oldest(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log) {
  StoreRequest* r = s->queue.front().get();
  bp_statistics_operation_t statistics;
  bp_statistics_operation_init(&statistics);
  if (s->handle != nullptr) bp_handle_store_parsed_get_operation_statistics(s->handle, &statistics);
  const bool with_tag = r->flag(BP_BNP4_MENU_FINISH) || r->flag(BP_BNP4_MENU_TAG);
  bp_bnp4_menu_reply* reply =
      bp_bnp4_menu_reply_new(r->flag(BP_BNP4_MENU_FINISH), nullptr, r->menu->first_index, r->dispositions.size(),
                             r->dispositions, with_tag ? bp_blob_tag_copy(&s->tag) : nullptr, &statistics);
  error_stack* es = bp_bnp4_menu_reply_write(reply, tr, BP_BNP4_CHANNEL_MENU, log);
  bp_bnp4_menu_reply_destroy(reply);
  if (s->observe != nullptr && statistics.valid != 0) {
    bv_observe_add(s->observe, "Operation stats are valid", "Yes", 0);
    bv_observe_add(s->observe, "Input bytes", std::to_string(statistics.input_bytes).c_str(), 0);
    bv_observe_add(s->observe, "Unique bytes pre-compression", std::to_string(statistics.unique_before).c_str(), 0);
    bv_observe_add(s->observe, "Unique bytes post-compression", std::to_string(statistics.unique_after).c_str(), 0);
  }
  uint64_t data = 0, matched = 0;
  for (size_t i = 0; i < r->dispositions.size(); ++i) {
    if (r->dispositions[i].disposition == BP_BNP4_MATCHED)
      ++matched;
    else
      data += bp_bnp4_blocklet_data_length(&r->blocklets()[i]);
  }
  bp_statistics_add_triple(s->statistics, log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, static_cast<int64_t>(data),
                           BP_STAT_REPLICATE_BLOCKLETS_RECEIVED, static_cast<int64_t>(r->dispositions.size()),
                           BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, static_cast<int64_t>(matched));
  forget(s, r);
  s->queue.pop_front();
  return es;
}

error_stack* process_oldest(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log) {
  StoreRequest* r = s->queue.front().get();
  if (error_stack* es = open_store(s, log, r)) return es;
  s->store_here = !g_store_lane.load() || r->needed < kLaneMinimum;
  error_stack* es = nullptr;
  bool retry = false;
  const bool framing_lost = s->framing_lost;
  const uint64_t n = r->dispositions.size();
  while (r->position < n) {
    const uint64_t i = r->position;
    bp_parsed_blocklet& b = r->blocklets()[i];
    if (r->dispositions[i].disposition == BP_BNP4_MATCHED) {
      // Stored by hash here, in order: the lane must have caught up.
      es = settle_lane(s, r);
      if (es != nullptr) break;
      const uint64_t offset = bp_handle_store_parsed_get_length(s->handle);
      bool matched = false;
      es = bp_handle_store_parsed_match_in_cluster(s->handle, log, &b, r->dispositions[i].cluster, &matched);
      if (es != nullptr) {
        r->result = BP_BNP4_RESULT_STORE_HASH;
        break;
      }
      if (!matched) {
        r->dispositions[i] = {BP_BNP4_NEEDED, 0};
        ++r->needed;
        retry = true;
        break;
      }
      s->calculator->add(&b.hash, b.unfiltered_length, offset);
      s->processed.fetch_add(1, std::memory_order_relaxed);
      s->input_bytes.fetch_add(b.input_length, std::memory_order_relaxed);
    } else {
      if (s->lane->failed()) {
        es = settle_lane(s, r);
        break;
      }
      if (tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) == 0) break;  // the menu waits for its data
      es = take_data(s, tr, log, r, i);
      if (es != nullptr) break;
    }
    es = bp_check_cancelled();
    if (es != nullptr) {
      r->result = BP_BNP4_RESULT_PROTOCOL;
      break;
    }
    ++r->position;
  }
  if (es == nullptr && (r->position == n || s->lane->failed())) {
    es = settle_lane(s, r);
  } else if (es != nullptr) {
    // Blocklets handed over before this failure are stored first; when one
    // of them fails, that failure comes first in the stream and is the
    // menu's, as if the replies after it had not been read.
    uint32_t result = r->result;
    if (error_stack* earlier = s->lane->wait(&result)) {
      bp_bnp4::drop(es);
      es = earlier;
      r->result = result;
      s->framing_lost = framing_lost;
    }
  }
  if (retry) {
    error_stack* why = bp_bnp4_error("Replicating by hash failed. Requesting data.");
    BP_LOG(log, LOG_INFORMATION, "%s Retrying.", errstack_to_text(why, kErrstackSingleLine));
    errstack_destroy(why);
    es = retry_by_data(s, tr, log);
  }
  if (es == nullptr && r->position == n) {
    if (r->flag(BP_BNP4_MENU_TAG)) es = settle_tag(s, log, r);
    if (es == nullptr && r->flag(BP_BNP4_MENU_FINISH)) es = finish_blob(s, tr, log, r);
    if (es == nullptr) es = answer_oldest(s, tr, log);
    else r = s->queue.front().get();
  }
  if (es != nullptr && !s->queue.empty() && s->queue.front().get() == r) {
    bp_bnp4_menu_result_to_error(es, r->result);
    if (!tr_has_error(tr)) {
      bp_bnp4_menu_reply* reply =
          bp_bnp4_menu_reply_new(false, errstack_copy(es), r->menu->first_index, 0, {}, nullptr, nullptr);
      es = errstack_chain(es, bp_bnp4_menu_reply_write(reply, tr, BP_BNP4_CHANNEL_MENU, log));
      bp_bnp4_menu_reply_destroy(reply);
    }
    forget(s, r);
    s->queue.pop_front();
  }
  if (s->store_state == kFinished && s->handle != nullptr) {
    es = errstack_chain(es, settle_lane(s, nullptr));
    es = errstack_chain(es, bp_handle_store_parsed_destroy(s->handle, log));
    s->handle = nullptr;
  } else if (s->handle != nullptr) {
    request_flush(s, log);
  }
  return es;
}

}  // namespace

void bp_bnp4_menu_server_set_drain_wait(int64_t microseconds) { g_drain_wait_us = microseconds; }

void bp_bnp4_menu_server_set_store_lane(bool on) { g_store_lane = on; }

void bp_bnp4_menu_server_check(const bp_bnp4_menu_server* s) {
  if (s == nullptr || s->magic1 != BP_BNP4_MENU_SERVER_MAGIC1 || s->magic2 != BP_BNP4_MENU_SERVER_MAGIC2)
    BV_FAIL("Corrupted Menu Server object");
}

error_stack* bp_bnp4_menu_server_create(bp::Bnp4Session* session, bv_observe_t* observe, bv_log* log,
                                        uint32_t queue_capacity, uint32_t menu_count, uint64_t buffer_size,
                                        uint32_t version, const bp_store_flags& flags, bp_bnp4_menu_server** out) {
  *out = nullptr;
  auto* s = new (mem_alloc(sizeof(bp_bnp4_menu_server))) bp_bnp4_menu_server();
  s->session = session;
  s->observe = observe;
  s->capacity = queue_capacity;
  s->menu_count = menu_count;
  const auto lane_slots = static_cast<uint32_t>(
      std::clamp<uint64_t>(kReadAheadBytes / std::max<uint64_t>(buffer_size, 1), 2, kMaxReadAheadSlots));
  s->lane = std::make_unique<bp::Bnp4StoreLane>(buffer_size, lane_slots);
  // The pool's store keeps a cluster checked out between calls, locked by
  // the thread that took it: it is checked in whenever the store changes
  // threads. Also after a finish or failure: destroy checks in on this
  // thread.
  s->lane->set_hand_back(
      [s, log]() -> error_stack* { return s->handle == nullptr ? nullptr : bp_handle_store_parsed_flush(s->handle, log); },
      BP_BNP4_RESULT_STORE_DATA);
  s->version = version;
  s->flags = flags;
  s->statistics = session->statistics();
  const bp_settings_t* settings = session->settings();
  s->hash_width = bp_settings_get_hash_length(settings);
  s->hash_function = bp_settings_get_hash_function(settings);
  s->check_signature = signature_create(s->hash_function);
  // Grows with the store: a table sized for the largest queue up front was
  // megabytes to clear and free for every small file.
  s->in_flight.reserve(1024);
  bp_blob_tag_init(&s->tag, nullptr, 0);
  bp::TagCalculator* calculator = nullptr;
  error_stack* es = bp_bnp4_match_create(session, &s->match);
  if (es == nullptr) es = session->create_tag_calculator(log, &calculator);
  s->calculator.reset(calculator);
  if (es == nullptr && bp_settings_get_int(settings, 7) != 0) {
    bp::StitchMaster* master = nullptr;
    es = session->create_stitch_master(&master);
    s->stitch_master.reset(master);
  }
  if (es != nullptr) {
    bp_bnp4_menu_server_destroy(s, log);
    return es;
  }
  *out = s;
  return nullptr;
}

error_stack* bp_bnp4_menu_server_receive(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log) {
  bp_bnp4_menu_server_check(s);
  // Menus are looked up, stitches and cancels touch the store: the lane
  // finishes first. A failure there comes first in the stream: the menu it
  // belongs to is answered with it before anything later is read.
  if (tr_bytes_available(tr, BP_BNP4_CHANNEL_MENU) > 0) s->lane->settle();
  if (s->lane->failed()) return s->queue.empty() ? settle_lane(s, nullptr) : process_oldest(s, tr, log);
  while (s->queue.size() < s->capacity && tr_bytes_available(tr, BP_BNP4_CHANNEL_MENU) > 0) {
    uint32_t code = 0, length = 0;
    if (error_stack* es = bp_bnp4_read_header(tr, BP_BNP4_CHANNEL_MENU, &code, &length)) {
      s->framing_lost = true;
      return es;
    }
    error_stack* es = nullptr;
    switch (code) {
      case BP_BNP4_MENU_REQUEST:
      case BP_BNP4_MENU_REQUEST_V2:
        es = read_menu(s, tr, log, code, length);
        break;
      case BP_BNP4_CANCEL_REQUEST:
        return answer_cancel(s, tr, log, length);
      case BP_BNP4_STITCH_REQUEST:
        es = serve_stitch(s, tr, log, length);
        break;
      default:
        s->framing_lost = true;
        es = bp_bnp4_unexpected(code);
    }
    if (es != nullptr) return es;
  }
  if (error_stack* es = bp_check_cancelled()) return es;
  if (s->queue.empty()) return nullptr;
  return process_oldest(s, tr, log);
}

error_stack* bp_bnp4_menu_server_process(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log) {
  bp_bnp4_menu_server_check(s);
  if (s->queue.empty()) return nullptr;
  return process_oldest(s, tr, log);
}

void bp_bnp4_menu_server_quiesce(bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  s->lane->settle();
}

bool bp_bnp4_menu_server_head_ready(const bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  if (s->queue.empty()) return false;
  const StoreRequest* r = s->queue.front().get();
  return r->position == r->dispositions.size() || r->dispositions[r->position].disposition == BP_BNP4_MATCHED;
}

bool bp_bnp4_menu_server_is_done(const bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  return s->blobs > 0 || s->cancels > 0 || s->stitch_failed;
}

bool bp_bnp4_menu_server_framing_lost(const bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  return s->framing_lost;
}

bool bp_bnp4_menu_server_ended_in_order(const bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  return s->cancels > 0 || s->stitch_failed;
}

std::string bp_bnp4_menu_server_tag_text(const bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  if (!s->have_tag) return "";
  char text[65];
  bp_blob_tag_to_hex(&s->tag, text);
  return text;
}

std::string bp_bnp4_menu_server_input_bytes(const bp_bnp4_menu_server* s) {
  bp_bnp4_menu_server_check(s);
  return std::to_string(s->input_bytes.load(std::memory_order_relaxed));
}

error_stack* bp_bnp4_menu_server_drain(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log, bool* cancel_answered) {
  bp_bnp4_menu_server_check(s);
  *cancel_answered = false;
  drop_pending(s);
  for (;;) {
    if (tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) > 0)
      (void)tr_skip(tr, BP_BNP4_CHANNEL_BLOCKLET, tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET));
    while (tr_bytes_available(tr, BP_BNP4_CHANNEL_MENU) > 0) {
      uint32_t code = 0, length = 0;
      if (error_stack* es = bp_bnp4_read_header(tr, BP_BNP4_CHANNEL_MENU, &code, &length)) return es;
      if (code == BP_BNP4_CANCEL_REQUEST) {
        error_stack* reason = answer_cancel(s, tr, log, length);
        if (reason != nullptr && tr_has_error(tr)) return reason;
        bp_bnp4::drop(reason);
        *cancel_answered = true;
        return nullptr;
      }
      // Menus and anything else are read past; a menu's error field is
      // not counted in its body, so only the menu body is skipped as is.
      if (error_stack* es = bp_bnp4_skip(tr, BP_BNP4_CHANNEL_MENU, length)) return es;
    }
    if (tr_input_at_eoc(tr, BP_BNP4_CHANNEL_MENU)) return bp_bnp4_error("Unexpected EOC");
    bool received = false;
    if (error_stack* es = tr_poll_receive_timeout_e(tr, g_drain_wait_us.load(), &received)) return es;
    if (!received) return bp_bnp4_error("Timeout waiting for cancel request.");
  }
}

void bp_bnp4_menu_server_close(bp_bnp4_menu_server* s, bv_log* log) {
  bp_bnp4_menu_server_check(s);
  // The exchange is over: what was handed over is stored (or dropped after
  // a failure) before the store is cancelled.
  bp_bnp4::drop(settle_lane(s, nullptr));
  drop_pending(s);
  if (s->handle != nullptr) {
    // A store that failed, or that a hard termination ended, is done: a
    // cancel of it would be a broken invariant that stops the server.
    if (s->store_state != kFinished && !bp_handle_store_parsed_is_done(s->handle))
      bp_bnp4::drop(bp_handle_store_parsed_cancel(s->handle, log));
    if (s->stitch_master != nullptr) s->stitch_master->cancel();
    bp_bnp4::drop(bp_handle_store_parsed_destroy(s->handle, log));
    s->handle = nullptr;
  }
}

void bp_bnp4_menu_server_destroy(bp_bnp4_menu_server* s, bv_log* log) {
  bp_bnp4_menu_server_check(s);
  if (s->handle != nullptr) BV_FAIL("Store parsed not NULL");
  if (!s->queue.empty()) BV_FAIL("Queue not empty");
  (void)log;
  if (s->match != nullptr) bp_bnp4_match_destroy(s->match);
  if (s->check_signature != nullptr) signature_destroy(s->check_signature);
  bp_blob_tag_deinit(&s->tag);
  s->magic1 = ~BP_BNP4_MENU_SERVER_MAGIC1;
  s->magic2 = ~BP_BNP4_MENU_SERVER_MAGIC2;
  s->~bp_bnp4_menu_server();
  mem_free(s);
}
