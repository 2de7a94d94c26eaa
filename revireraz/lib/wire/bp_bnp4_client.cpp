#include "revireraz/lib/wire/bp_bnp4_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_crew.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_kept_buffers.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"

namespace {

constexpr uint32_t kMagic1 = 0x7C0B5E41u;
constexpr uint32_t kMagic2 = 0x2F6DA903u;
constexpr uint32_t kDead1 = ~kMagic1;
constexpr uint32_t kDead2 = ~kMagic2;
constexpr uint64_t kMenuGrowth = 1024;

// Setting numbers of the server's settings that the client reads.
constexpr uint64_t kBlockletParser = 1;
constexpr uint64_t kMinimumLength = 2;
constexpr uint64_t kMeanLength = 3;
constexpr uint64_t kMaximumLength = 4;
constexpr uint64_t kCompressionFunction = 5;
constexpr uint64_t kHashFunction = 6;
constexpr uint64_t kBlobTag = 7;
constexpr uint64_t kClusterRunSize = 70;

// Data writes from this size on are handed to the client's worker thread;
// smaller ones gain less than the hand-over costs.
constexpr uint64_t kBackgroundMinimum = 64 * 1024;
constexpr uint32_t kHashThreads = 2;
// Helpers that mark a large write's cut candidates with the caller as it
// hands the write over (while the worker cuts the one before), and helpers
// that compress requested blocklets with the worker.
constexpr uint32_t kCrewHelpers = 2;
// zlib's and bzip2's coders cost several times LZJB's CPU per byte: with
// them the compressing crew gets a helper per spare core, up to this many,
// so that the ratio they buy does not slow the store.
constexpr uint32_t kStrongCoderHelpers = 6;
// Below this a hand-over's crew wake-up and wait cost more than it saves.
constexpr uint64_t kMarkMinimum = 4 << 20;
// Requested blocklets per crew thread in a batch: compressed, or only
// sampled while the data does not compress, where more of them spread the
// batch's wake-ups (dear on a virtual machine) without output buffers.
constexpr uint32_t kCompressPerThread = 4;
constexpr uint32_t kSamplePerThread = 16;
// Menus of one data write on the wire at once (fewer when the target
// allows fewer): the next is offered while the target stores the one
// before, instead of after its reply.
constexpr uint32_t kMostMenusInFlight = 4;
// Blocklets taken from the parser between looks for the target's requests
// while menus are on the wire.
constexpr uint64_t kServeEvery = 64;

// One requested blocklet of a batch compressed on the crew: its scratch and
// output stay for the next batch.
struct compress_slot {
  rope* work = nullptr;
  rope* out = nullptr;
  std::vector<uint8_t> probe;  // the samples' output
  const bp_parsed_blocklet* found = nullptr;  // in a menu; none: not there
  bp_parsed_blocklet copy{};                   // what goes out
  bool pack = false;                           // copy still to be compressed
  bool worth = false;                          // its samples compress
  error_stack* es = nullptr;
};

// A batch of requested blocklets on the crew: slots [base, base + count).
struct pack_job {
  bp_bnp4_client* client = nullptr;
  size_t base = 0;
  bool sample_only = false;  // the worker compresses what pays as it sends
};

// A menu on the wire whose reply has not been read; its blocklets stay at
// hand while the target may ask for their data.
struct sent_menu {
  uint64_t serial = 0;
  bool tag = false;
  bool asked = false;  // the target asked for data of it
  std::vector<bp_parsed_blocklet> blocklets;
};

// One data write waiting for the worker, in a buffer of its own: its bytes
// start `head` bytes in, room for the bytes the worker carries from the
// write before, so that the buffer can become the client's without a copy.
struct queued_write {
  uint8_t* data = nullptr;
  uint64_t head = 0;
  uint64_t length = 0;
  uint64_t capacity = 0;
  uint64_t* marks = nullptr;  // its cut candidates, when `marked`
  uint64_t mark_words = 0;
  bool marked = false;
  bp_header_matches* headers = nullptr;  // its filter header matches, when `searched`
  bool searched = false;
};

}  // namespace

struct bp_bnp4_client {
  uint32_t magic1 = kMagic1;
  bp_blob_parser* parser = nullptr;
  blocklet_parser* cutter = nullptr;
  uint8_t* buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t buffered = 0;
  // Where the buffered bytes start in `buffer` during a write that took
  // over a queued write's buffer (0 between writes).
  uint64_t start = 0;
  uint64_t head_room = 0;  // a queued write's room for carried bytes
  bp_bnp4_client_counts counts{};
  bv_transact* tr = nullptr;
  bv_signature* signature = nullptr;
  bp_blob_tag* tag = nullptr;
  uint64_t stream_length = 0;
  uint32_t tag_algorithm = 0;
  uint64_t tag_length = 0;
  uint32_t state = BP_BNP4_CLIENT_CREATED;
  bool skip_compression = false;
  uint32_t shift = 0;
  bv_log* log = nullptr;
  uint32_t menu_count = BP_BNP4_DEFAULT_MENU_COUNT;
  uint32_t compression = BV_COMPRESS_NONE;
  uint32_t header_version = BP_BNP4_DEFAULT_HEADER_VERSION;
  rope* work = nullptr;
  rope* compressed = nullptr;
  std::vector<uint8_t> probe;  // the samples' output, one by one
  uint32_t version = 0;
  bp_statistics_operation_t statistics{};
  bool have_statistics = false;
  // The target answered a FINISH menu: it has ended the exchange and no
  // longer listens for a cancel.
  bool target_done = false;
  std::vector<bp_parsed_blocklet> gather;   // blocklets for the next menu
  // Menus on the wire, oldest first; their replies come in this order. A
  // data write offers its next menu without waiting for the reply to the
  // one before (at most `depth` unanswered); other writes wait for each.
  std::deque<sent_menu> menus;
  uint64_t serial = 0;  // of the next menu sent
  uint32_t depth = 1;
  // Where the last requested blocklet was found (the target asks in menu
  // order), and whether the newest menu had a request answered.
  uint64_t cursor_serial = 0;
  size_t cursor_index = 0;
  bool newest_asked = false;
  // Whether the target asked for data of the last menu answered: a write
  // after one it matched whole (a copy of stored data) goes on without
  // waiting for its last menu's answer.
  bool last_answered_asked = true;
  std::vector<std::vector<bp_parsed_blocklet>> spare_menus;  // arrays of answered menus, for reuse
  // The menus of a data write whose blocklet requests were answered but
  // whose replies have not been read: their data stays in `held` until the
  // replies come (the target may still ask again), while the next write is
  // cut and hashed. The replies are read before anything else goes out.
  bool outstanding = false;
  bool leaving = false;  // this write's menus are to stay on the wire (moved to `held` at its end)
  uint8_t* held = nullptr;
  uint64_t held_capacity = 0;
  // The worker: it cuts, hashes and negotiates data writes while the caller
  // gathers the next one. Made on the first large data write. Everything
  // above is the worker's while it is busy; any other call waits for it.
  bool background = true;
  // The target's last answered menu asked for no data and none was asked
  // since: the stream is a copy of stored data. Set by whichever thread
  // negotiates, read at hand-over.
  std::atomic<bool> matching_whole{false};
  bv_crew* marker = nullptr;  // the caller's: marks cut candidates and finds headers at hand-over
  bool mark_cuts = false;       // at hand-over: cut candidates marked
  bool search_headers = false;  // at hand-over: the filter's header matches found
  bv_crew* packer = nullptr;  // the worker's: compresses requested blocklets
  std::vector<compress_slot> slots;  // two batches': one packed while the other goes out
  pack_job pack_jobs[2];
  bool sampling = false;  // the last batch had nothing worth compressing
  bv_thread* worker = nullptr;
  // The connection's send lane, started with the worker: the link cipher
  // and the writes run beside the cutting and hashing.
  bool lane = false;
  bv_mutex* mutex = nullptr;
  condition* changed = nullptr;
  queued_write waiting{};  // handed over, not yet taken (data == nullptr: none)
  queued_write spare[2]{};  // buffers kept for the next hand-overs (faulting fresh ones in is dear)
  bool busy = false;
  bool stop = false;
  bool failed = false;            // a background write failed
  error_stack* deferred = nullptr;  // its error, until a call reports it
  uint32_t magic2 = kMagic2;
};

namespace {

error_stack* bad_settings(const char* format, unsigned long value) {
  error_stack* es = errstack_create(BP_ERR_BAD_SETTINGS, format, value);
  errstack_add(es, "The server's settings cannot be used for a BNP4 store.");
  return es;
}

// What the server gave in its Open reply, before anything is made from it.
error_stack* check_server_settings(const bp_settings_t* s) {
  const int64_t hash = bp_settings_get_int(s, kHashFunction);
  const uint32_t function = bp_settings_hash_function_id(hash);
  if (function >= SIGNATURE_FUNCTION_COUNT || signature_output_size(function) < 8 ||
      signature_output_size(function) > BP_BLOCKLET_HASH_MAX_WIDTH)
    return bad_settings("Unknown hash function %lu.", static_cast<unsigned long>(hash));
  const int64_t tag = bp_settings_get_int(s, kBlobTag);
  if (tag < 0 || tag > 2) return bad_settings("Unknown BLOB tag kind %lu.", static_cast<unsigned long>(tag));
  const int64_t key = bp_settings_get_int(s, kBlockletParser);
  const int64_t min = bp_settings_get_int(s, kMinimumLength), mean = bp_settings_get_int(s, kMeanLength),
                max = bp_settings_get_int(s, kMaximumLength);
  if (key < 0 || key > INT32_MAX || min < 0 || mean <= 0 || max <= 0)
    return bad_settings("Blocklet parser %lu or its lengths cannot be used.", static_cast<unsigned long>(key));
  return bv_blocklet_parser_check_lengths(static_cast<int32_t>(key), static_cast<uint64_t>(min),
                                          static_cast<uint64_t>(mean), static_cast<uint64_t>(max));
}

void ensure_rope(rope** r, uint64_t length) {
  if (*r == nullptr)
    *r = rope_create(length);
  else if (rope_length(*r) < length)
    rope_set_length(*r, length);
}

// Byte buffers of finished clients, kept for the next: a mount stores file
// after file, and every page of a fresh buffer is faulted in by its first
// use, which costs more than the cutting done in it. One client's set at
// most (its own buffer and two hand-over buffers). Every byte buffer of a
// client comes from the aligned facade, so any of them may be kept.
constexpr size_t kBufferAlignment = 64;
bp_kept_buffers& kept_buffers() {
  static bp_kept_buffers* kept = new bp_kept_buffers(3);  // never destroyed: clients may end during exit
  return *kept;
}

// A kept buffer of at least size bytes, else a fresh one; nullptr when
// there is no memory. `taken` counts a kept one.
uint8_t* take_bytes(uint64_t size, uint64_t* capacity, uint64_t* taken) {
  void* data = kept_buffers().take(size);
  if (data != nullptr) {
    ++*taken;
  } else {
    data = mem_aligned_try_alloc(size, kBufferAlignment);
    if (data == nullptr) return nullptr;
  }
  *capacity = mem_aligned_length(data);
  return static_cast<uint8_t*>(data);
}

void free_queued(queued_write* w) {
  if (w->data != nullptr) mem_aligned_free(w->data);
  if (w->marks != nullptr) mem_free(w->marks);
  bp_header_matches_destroy(w->headers);
  *w = queued_write{};
}

void stop_worker(bp_bnp4_client* c) {
  if (c->worker == nullptr) return;
  {
    bv::MutexLock hold(c->mutex);
    c->stop = true;
    condition_broadcast(c->changed);
  }
  bv_thread_join(c->worker);
  c->worker = nullptr;
}

void free_client(bp_bnp4_client* c) {
  stop_worker(c);
  if (c->changed != nullptr) condition_destroy_free(c->changed);
  if (c->mutex != nullptr) bv_mutex_destroy_free(c->mutex);
  kept_buffers().give_back(std::exchange(c->waiting.data, nullptr));
  free_queued(&c->waiting);
  for (auto& w : c->spare) {
    kept_buffers().give_back(std::exchange(w.data, nullptr));
    free_queued(&w);
  }
  if (c->deferred != nullptr) errstack_destroy(c->deferred);
  if (c->parser != nullptr) bp_blob_parser_destroy(c->parser);
  bv_crew_destroy(c->marker);
  bv_crew_destroy(c->packer);
  for (auto& s : c->slots) {
    if (s.work != nullptr) rope_destroy(s.work);
    if (s.out != nullptr) rope_destroy(s.out);
  }
  if (c->cutter != nullptr) bv_blocklet_parser_destroy(c->cutter);
  if (c->signature != nullptr) {
    if (c->tag_algorithm > 1) BV_FAIL("Invalid state for BLOB signature function.");
    signature_destroy(c->signature);
  }
  if (c->tag != nullptr) bp_blob_tag_destroy(c->tag);
  if (c->work != nullptr) rope_destroy(c->work);
  if (c->compressed != nullptr) rope_destroy(c->compressed);
  kept_buffers().give_back(c->buffer);
  if (c->held != nullptr) mem_aligned_free(c->held);
  c->magic1 = kDead1;
  c->magic2 = kDead2;
  c->~bp_bnp4_client();
  mem_free(c);
}

// The tag as the source computes it: the signature's value cut to the tag
// length, or none without a signature.
bp_blob_tag* current_tag(bp_bnp4_client* c) {
  if (c->signature == nullptr) return nullptr;
  return bp_blob_tag_create(signature_result(c->signature), std::min<uint64_t>(c->tag_length,
                                                                               signature_width(c->signature)));
}

// The end of the exchange: the transaction goes on with the next request.
error_stack* end_exchange(bp_bnp4_client* c) { return bp_bnp4_reset_channels(c->tr); }

// The first blocklet with the asked hash in the menus on the wire. The
// target asks in menu order, so the search starts after the last one found
// and goes round once.
const bp_parsed_blocklet* find_in_menus(bp_bnp4_client* c, const bp_parsed_blocklet& asked) {
  const size_t n = c->menus.size();
  if (n == 0) return nullptr;
  const uint64_t front = c->menus.front().serial;
  size_t start_m = 0, start_i = 0;
  if (c->cursor_serial >= front && c->cursor_serial - front < n) {
    start_m = static_cast<size_t>(c->cursor_serial - front);
    start_i = c->cursor_index;
  }
  // Step n comes back to the first menu's head, before the cursor.
  for (size_t step = 0; step <= n; ++step) {
    const size_t m = (start_m + step) % n;
    const auto& list = c->menus[m].blocklets;
    const size_t to = step == n ? std::min(start_i, list.size()) : list.size();
    for (size_t i = step == 0 ? start_i : 0; i < to; ++i)
      if (bp_blocklet_hash_equal(&list[i].hash, &asked.hash)) {
        c->cursor_serial = c->menus[m].serial;
        c->cursor_index = i + 1;
        c->menus[m].asked = true;
        if (m + 1 == n) c->newest_asked = true;
        return &list[i];
      }
  }
  return nullptr;
}

// The reply to one requested blocklet: `found` (compressed as it goes out),
// or, for a hash the menu does not hold, an error and no data, so that
// neither side waits for the other.
error_stack* write_reply(bp_bnp4_client* c, const bp_bnp4_blocklet_request* request, const bp_parsed_blocklet& asked,
                         const bp_parsed_blocklet* found) {
  bp_bnp4_blocklet_reply reply;
  if (found == nullptr) {
    bp_parsed_blocklet missing = asked;
    bp_bnp4_blocklet_reply_init(&reply, request->flag0, request->flag1, &missing,
                                bp_bnp4_error("Requested blocklet is not in the current menu."));
    error_stack* es = bp_bnp4_blocklet_reply_write(&reply, c->version, c->tr, BP_BNP4_CHANNEL_BLOCKLET, nullptr,
                                                   c->log);
    bp_bnp4_blocklet_reply_clear(&reply);
    return es;
  }
  bp_parsed_blocklet copy = *found;
  bp_bnp4_blocklet_reply_init(&reply, request->flag0, request->flag1, &copy, nullptr);
  return bp_bnp4_blocklet_reply_write(&reply, c->version, c->tr, BP_BNP4_CHANNEL_BLOCKLET, nullptr, c->log);
}

// Data that does not compress (compressed or encrypted files, media) makes
// the coder walk the whole blocklet for nothing, which cost the worker more
// than cutting and hashing it. A long blocklet is first sampled at its
// start, middle and end; when no sample gains a byte it travels plain,
// flagged as not compressible, as after a whole attempt that gave nothing.
constexpr uint64_t kProbeSample = 1024;
constexpr uint64_t kProbeMinimum = 8 * kProbeSample;
// Room for what any coder makes of one sample (with its header).
constexpr uint64_t kProbeRoom = 4 * kProbeSample;

bool samples_compress(const bp_bnp4_client* c, const bp_parsed_blocklet& b, std::vector<uint8_t>& scratch) {
  const uint64_t header = bv_compress_header_size(c->header_version);
  if (scratch.empty()) scratch.resize(kProbeRoom + header);
  const uint64_t at[] = {0, (b.length - kProbeSample) / 2, b.length - kProbeSample};
  for (const uint64_t from : at) {
    uint64_t size = 0;
    error_stack* es = bv_compress(c->compression, c->header_version, b.data + from, kProbeSample, scratch.data(),
                                  scratch.size(), &size);
    if (es != nullptr) {
      // Let the whole attempt meet and report it.
      errstack_destroy(es);
      return true;
    }
    if (size != 0 && size < kProbeSample + header) return true;
  }
  return false;
}

// Whether compressing *b may pay: not without a coder or bytes, nor when
// its samples do not compress (then flagged so, and it travels plain).
bool worth_compressing(const bp_bnp4_client* c, bp_parsed_blocklet* b, std::vector<uint8_t>& scratch) {
  if (c->compression == BV_COMPRESS_NONE || b->length == 0) return false;
  if (b->length >= kProbeMinimum && b->data != nullptr && !samples_compress(c, *b, scratch)) {
    b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    return false;
  }
  return true;
}

error_stack* compress_into(const bp_bnp4_client* c, bp_parsed_blocklet* b, rope** work, rope** out) {
  ensure_rope(work, b->length + 4);
  ensure_rope(out, b->length + bv_compress_header_size(c->header_version) + 4);
  return bp_parsed_blocklet_compress(b, c->compression, c->header_version, *work, *out);
}

error_stack* answer_one(bp_bnp4_client* c, const bp_bnp4_blocklet_request* request, const bp_parsed_blocklet& asked) {
  const bp_parsed_blocklet* found = find_in_menus(c, asked);
  if (found == nullptr) return write_reply(c, request, asked, nullptr);
  bp_parsed_blocklet copy = *found;
  if (worth_compressing(c, &copy, c->probe))
    if (error_stack* es = compress_into(c, &copy, &c->work, &c->compressed)) return es;
  return write_reply(c, request, asked, &copy);
}

// On the crew: samples a slot's blocklet and, unless the batch only
// samples, compresses it where that pays.
void pack_piece(void* argument, uint64_t index) {
  const auto* job = static_cast<const pack_job*>(argument);
  compress_slot& s = job->client->slots[job->base + index];
  if (!s.pack) return;
  s.worth = worth_compressing(job->client, &s.copy, s.probe);
  s.pack = s.worth && job->sample_only;
  if (s.worth && !job->sample_only) s.es = compress_into(job->client, &s.copy, &s.work, &s.out);
}

// Finds `count` asked blocklets from `first` in the menus, in the order
// asked, into the slots of batch `half`, and hands them to the crew.
void start_batch(bp_bnp4_client* c, const bp_bnp4_blocklet_request* request, size_t first, size_t count,
                 size_t half_slots, size_t half) {
  pack_job& job = c->pack_jobs[half];
  job = pack_job{c, half * half_slots, c->sampling};
  for (size_t i = 0; i < count; ++i) {
    compress_slot& s = c->slots[job.base + i];
    s.found = find_in_menus(c, request->blocklets[first + i]);
    s.pack = s.found != nullptr;
    s.worth = false;
    if (s.pack) s.copy = *s.found;
  }
  bv_crew_start(c->packer, count, pack_piece, &job);
}

// Sends a packed batch's replies in order, up to the first failure; the
// slots' errors are taken either way.
error_stack* send_batch(bp_bnp4_client* c, const bp_bnp4_blocklet_request* request, size_t first, size_t count,
                        size_t base) {
  error_stack* es = nullptr;
  for (size_t i = 0; i < count; ++i) {
    compress_slot& s = c->slots[base + i];
    if (es == nullptr) es = std::exchange(s.es, nullptr);
    if (es == nullptr && std::exchange(s.pack, false)) es = compress_into(c, &s.copy, &c->work, &c->compressed);
    if (es == nullptr) es = write_reply(c, request, request->blocklets[first + i], s.found != nullptr ? &s.copy : nullptr);
    if (es == nullptr) ++c->counts.replies_sent;
    if (s.es != nullptr) errstack_destroy(std::exchange(s.es, nullptr));
  }
  return es;
}

// The replies to a request's blocklets in order, sampled and compressed a
// batch at a time on the crew while the worker sends the batch before (the
// same bytes as one by one): the link cipher keeps the worker busy, and
// the samples of data that does not compress cost it a tenth of a store.
// While batches find nothing worth compressing they grow and only sample.
error_stack* answer_batched(bp_bnp4_client* c, const bp_bnp4_blocklet_request* request) {
  const size_t total = request->blocklets.size();
  const size_t threads = bv_crew_width(c->packer);
  const size_t half_slots = threads * kSamplePerThread;
  if (c->slots.size() < 2 * half_slots) c->slots.resize(2 * half_slots);
  auto width = [&] { return threads * (c->sampling ? kSamplePerThread : kCompressPerThread); };
  size_t first = 0, count = std::min(width(), total), half = 0;
  start_batch(c, request, first, count, half_slots, half);
  for (;;) {
    bv_crew_finish(c->packer);
    const size_t base = half * half_slots;
    bool found = false, worth = false;
    for (size_t i = 0; i < count; ++i) {
      found |= c->slots[base + i].found != nullptr;
      worth |= c->slots[base + i].worth;
    }
    if (found) c->sampling = !worth;
    const size_t next = first + count, next_count = std::min(width(), total - next);
    if (next_count > 0) start_batch(c, request, next, next_count, half_slots, half ^ 1);
    error_stack* es = send_batch(c, request, first, count, base);
    if (es != nullptr && next_count > 0) {
      bv_crew_finish(c->packer);
      for (size_t i = 0; i < next_count; ++i)
        if (compress_slot& s = c->slots[(half ^ 1) * half_slots + i]; s.es != nullptr)
          errstack_destroy(std::exchange(s.es, nullptr));
    }
    if (es != nullptr || next_count == 0) return es;
    first = next;
    count = next_count;
    half ^= 1;
  }
}

error_stack* serve_requests(bp_bnp4_client* c) {
  while (tr_bytes_available(c->tr, BP_BNP4_CHANNEL_BLOCKLET) > 0) {
    bp_bnp4_blocklet_request* request = nullptr;
    if (error_stack* es = bp_bnp4_blocklet_request_read(c->tr, BP_BNP4_CHANNEL_BLOCKLET, c->log, &request))
      return es;
    ++c->counts.requests_received;
    c->counts.blocklets_requested += request->blocklets.size();
    if (!request->blocklets.empty()) c->matching_whole.store(false, std::memory_order_relaxed);
    error_stack* es = nullptr;
    if (c->packer != nullptr && c->compression != BV_COMPRESS_NONE && request->blocklets.size() > 1) {
      es = answer_batched(c, request);
    } else {
      for (const auto& asked : request->blocklets) {
        es = answer_one(c, request, asked);
        if (es != nullptr) break;
        ++c->counts.replies_sent;
      }
    }
    bp_bnp4_blocklet_request_destroy(request);
    if (es == nullptr) es = tr_flush_e(c->tr, BP_BNP4_CHANNEL_BLOCKLET);
    if (es != nullptr) return es;
  }
  return nullptr;
}

// Reads the reply to the oldest menu on the wire; its array is free after.
error_stack* take_reply(bp_bnp4_client* c) {
  bp_bnp4_menu_reply* reply = nullptr;
  if (error_stack* es = bp_bnp4_menu_reply_read(&reply, c->tr, BP_BNP4_CHANNEL_MENU, c->log)) return es;
  const bool tag_menu = c->menus.front().tag;
  c->last_answered_asked = c->menus.front().asked;
  if (!c->last_answered_asked &&
      std::none_of(c->menus.begin() + 1, c->menus.end(), [](const sent_menu& m) { return m.asked; }))
    c->matching_whole.store(true, std::memory_order_relaxed);
  if (c->spare_menus.size() < kMostMenusInFlight) {
    c->menus.front().blocklets.clear();
    c->spare_menus.push_back(std::move(c->menus.front().blocklets));
  }
  c->menus.pop_front();
  error_stack* es = nullptr;
  if (reply->final) c->target_done = true;
  if (reply->error != nullptr) {
    es = reply->error;
    reply->error = nullptr;
  } else {
    ++c->counts.menu_replies_received;
    if (reply->statistics.valid != 0) {
      bp_statistics_operation_copy(&c->statistics, &reply->statistics);
      c->have_statistics = true;
    }
    if (reply->tag != nullptr) {
      if (c->tag == nullptr)
        c->tag = bp_blob_tag_copy(reply->tag);
      else if (!bp_blob_tag_equal(c->tag, reply->tag))
        es = bp_bnp4_error("Unexpected BLOB tag.");
    } else if ((tag_menu || reply->final) && c->tag == nullptr) {
      c->tag = current_tag(c);
      if (c->tag == nullptr) es = bp_bnp4_error("Unexpected BLOB tag.");
    }
  }
  bp_bnp4_menu_reply_destroy(reply);
  return es;
}

// Serves the target's blocklet requests and reads menu replies until at
// most `keep` menus are on the wire. With `early`, returns as soon as a
// request for the newest menu was answered and nothing more waits on
// channel 5.
error_stack* await_replies(bp_bnp4_client* c, size_t keep, bool early) {
  while (c->menus.size() > keep) {
    if (tr_bytes_available(c->tr, BP_BNP4_CHANNEL_BLOCKLET) == 0 &&
        tr_bytes_available(c->tr, BP_BNP4_CHANNEL_MENU) == 0) {
      if (early && c->newest_asked) return nullptr;
      if (error_stack* received = tr_receive_parcel_e(c->tr)) return received;
    }
    if (error_stack* es = serve_requests(c)) return es;
    if (tr_bytes_available(c->tr, BP_BNP4_CHANNEL_MENU) > 0)
      if (error_stack* es = take_reply(c)) return es;
  }
  return nullptr;
}

// Serves what the target has sent already, without waiting for more.
error_stack* serve_ready(bp_bnp4_client* c) {
  for (;;) {
    if (tr_bytes_available(c->tr, BP_BNP4_CHANNEL_BLOCKLET) == 0 &&
        tr_bytes_available(c->tr, BP_BNP4_CHANNEL_MENU) == 0) {
      bool received = false;
      if (error_stack* es = tr_poll_receive_timeout_e(c->tr, 0, &received)) return es;
      if (!received) return nullptr;
    }
    if (error_stack* es = serve_requests(c)) return es;
    while (!c->menus.empty() && tr_bytes_available(c->tr, BP_BNP4_CHANNEL_MENU) > 0)
      if (error_stack* es = take_reply(c)) return es;
    if (c->menus.empty()) return nullptr;
  }
}

// Whether every blocklet of the menus on the wire has its data in the
// client's buffer (not in the parser's staging, which the next parse
// reuses).
bool data_in_buffer(const bp_bnp4_client* c) {
  const uint8_t* begin = c->buffer + c->start;
  const uint8_t* end = begin + c->buffered;
  for (const auto& m : c->menus)
    for (const auto& b : m.blocklets)
      if (b.length > 0 && (b.data == nullptr || b.data < begin || b.data + b.length > end)) return false;
  return true;
}

// Reads the replies of menus left outstanding; their data is free after.
error_stack* complete_outstanding(bp_bnp4_client* c) {
  if (!c->outstanding) return nullptr;
  c->outstanding = false;
  return await_replies(c, 0, false);
}

// Sends the gathered blocklets as a menu. A data write goes on cutting
// while its menus are answered (at most `depth` on the wire); every other
// write waits for the reply before it goes on.
error_stack* send_menu(bp_bnp4_client* c, bool last, bp_bnp4_write_kind kind) {
  if (error_stack* es = complete_outstanding(c)) return es;
  const bool pipelined = kind == BP_BNP4_WRITE_DATA;
  if (error_stack* es = await_replies(c, pipelined ? c->depth - 1 : 0, false)) return es;
  const bool finish = last && kind == BP_BNP4_WRITE_FINISH;
  const bool tag = last && kind == BP_BNP4_WRITE_TAG;
  const bool first = c->counts.blocklets_offered == 0 && c->state == BP_BNP4_CLIENT_ACTIVE;
  const uint64_t n = c->gather.size();
  std::vector<bp_parsed_blocklet> next;
  if (!c->spare_menus.empty()) {
    next = std::move(c->spare_menus.back());
    c->spare_menus.pop_back();
  }
  std::swap(next, c->gather);
  bp_bnp4_menu_request* request = bp_bnp4_menu_request_new(
      true, c->skip_compression, first, tag, finish, c->compression != BV_COMPRESS_NONE, false, std::move(next),
      static_cast<uint32_t>(c->counts.blocklets_offered), current_tag(c), c->stream_length);
  error_stack* es = bp_bnp4_menu_request_write(request, c->version, c->tr, BP_BNP4_CHANNEL_MENU, c->log, nullptr);
  // The blocklets stay at hand while the server asks for their data.
  c->menus.push_back(sent_menu{c->serial++, tag, false, std::move(request->blocklets)});
  bp_bnp4_menu_request_destroy(request);
  if (es != nullptr) return es;
  c->newest_asked = false;
  ++c->counts.menus_sent;
  c->counts.blocklets_offered += n;
  if (!pipelined) return await_replies(c, 0, false);
  if (!last) return serve_ready(c);
  // The last menu of a data write: back to the caller once the target has
  // its blocklets, when their bytes can be held until the replies come;
  // at once after a menu the target matched whole (a request that comes
  // all the same is served while the next write is cut, or before its
  // first menu).
  const bool hold = data_in_buffer(c);
  if (hold && !c->last_answered_asked) return nullptr;
  return await_replies(c, 0, hold);
}

error_stack* negotiate(bp_bnp4_client* c, bp_bnp4_write_kind kind) {
  bp_parsed_blocklet b;
  uint64_t taken = 0;
  while (bp_blob_parser_next(c->parser, &b)) {
    if (c->tag_algorithm == 1)
      signature_update(c->signature, bp_blocklet_hash_bytes(&b.hash), bp_blocklet_hash_width(&b.hash));
    if (c->gather.size() == c->gather.capacity()) c->gather.reserve(c->gather.size() + kMenuGrowth);
    c->gather.push_back(b);
    error_stack* es = nullptr;
    if (c->gather.size() == c->menu_count)
      es = send_menu(c, false, kind);
    else if (++taken % kServeEvery == 0 && !c->menus.empty())
      es = serve_ready(c);
    if (es != nullptr) {
      while (bp_blob_parser_next(c->parser, &b)) {
      }
      c->gather.clear();
      return es;
    }
  }
  error_stack* es = nullptr;
  if (!c->gather.empty() || kind == BP_BNP4_WRITE_TAG || kind == BP_BNP4_WRITE_FINISH) es = send_menu(c, true, kind);
  c->gather.clear();
  // Menus still unanswered at the end of a data write stay on the wire
  // while the next write is cut, when their bytes can be held.
  if (es == nullptr && !c->menus.empty() && !c->outstanding) {
    if (kind == BP_BNP4_WRITE_DATA && data_in_buffer(c))
      c->leaving = true;
    else
      es = await_replies(c, 0, false);
  }
  return es;
}

}  // namespace

void bp_bnp4_client_check(const bp_bnp4_client* c) {
  if (c == nullptr) BV_FAIL("BNP4 client is NULL.");
  if (c->magic1 != kMagic1) BV_FAIL("BNP4 client MAG1.");
  if (c->magic2 != kMagic2) BV_FAIL("BNP4 client MAG2.");
}

error_stack* bp_bnp4_client_create(bv_transact* tr, const bp_settings_t* server_settings, uint64_t compression_set,
                                   uint32_t filter_kind, bool skip_compression, bool skip_source_compression,
                                   bool skip_compaction, uint32_t shift, bv_log* log, uint64_t initial_buffer_size,
                                   bp_bnp4_client** out) {
  if (out == nullptr || *out != nullptr) BV_FAIL("BNP4 client out argument must be empty.");
  if (error_stack* es = check_server_settings(server_settings)) return es;
  auto* c = new (mem_alloc(sizeof(bp_bnp4_client))) bp_bnp4_client();
  c->tr = tr;
  c->log = log;
  c->skip_compression = skip_compression;
  c->shift = shift;
  bp_statistics_operation_init(&c->statistics);
  c->cutter = bp_settings_create_blocklet_parser(server_settings);
  // Room for what a parse carries (a few maximum blocklets), 64-aligned.
  c->head_room = (static_cast<uint64_t>(bp_settings_get_int(server_settings, kMaximumLength)) * 4 + 63) & ~uint64_t{63};
  c->tag_length = bp_settings_get_blob_tag_length(server_settings);
  c->tag_algorithm = static_cast<uint32_t>(bp_settings_get_int(server_settings, kBlobTag));
  if (c->tag_algorithm < 2) c->signature = signature_create(bp_settings_get_hash_function(server_settings));
  error_stack* es = bp_blob_parser_create(server_settings, c->cutter, nullptr, false, log, filter_kind, nullptr,
                                          &c->parser);
  if (es == nullptr) {
    c->capacity = std::max<uint64_t>(initial_buffer_size, 1);
    c->buffer = take_bytes(c->capacity, &c->capacity, &c->counts.buffers_kept);
    if (c->buffer == nullptr)
      es = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Unable to allocate a BNP4 buffer of %lu bytes.",
                           static_cast<unsigned long>(c->capacity));
  }
  if (es == nullptr)
    es = bp_bnp4_write_client_message(tr, BP_BNP4_CHANNEL_CONTROL,
                                      (skip_compaction ? BP_BNP4_OPTION_SKIP_COMPACTION : 0) |
                                          (skip_compression ? BP_BNP4_OPTION_SKIP_COMPRESSION : 0),
                                      BP_BNP4_VERSION);
  if (es == nullptr) es = tr_write_string_eoc_e(tr, BP_BNP4_CHANNEL_COMMAND, "BNP4Server");
  if (es != nullptr) {
    free_client(c);
    return es;
  }
  c->state = BP_BNP4_CLIENT_ACTIVE;
  bool refused = false;
  uint32_t version = 0;
  es = bp_bnp4_read_answer(tr, &version);
  if (es != nullptr && errstack_code(es) == BP_ERR_CANCELLED) refused = true;
  if (es == nullptr) {
    if (version == 0 || version > BP_BNP4_VERSION)
      es = bp_bnp4_error("Incompatible BNP4 version.");
    else if (version < BP_BNP4_VERSION_NEW_CODES)
      es = bp_bnp4_error("BNP4 store unsupported by remote server.");
  }
  if (!tr_has_error(tr)) es = errstack_chain(es, tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND));
  uint32_t pending = 0, header_version = 0;
  if (es == nullptr) {
    c->version = version;
    es = bp_bnp4_get_server_configuration(tr, BP_BNP4_CHANNEL_CONTROL, &pending, &c->menu_count, &header_version);
    if (es == nullptr && c->menu_count == 0) es = bp_bnp4_error("Received BNP4 menu count of 0.");
    // The target reads as many menus ahead as it allows unanswered.
    c->depth = std::clamp<uint32_t>(pending, 1, kMostMenusInFlight);
  }
  if (es == nullptr) {
    c->header_version = header_version < 4 ? header_version : BP_BNP4_DEFAULT_HEADER_VERSION;
    const auto function = static_cast<uint32_t>(bp_settings_get_int(server_settings, kCompressionFunction));
    if (skip_compression || skip_source_compression || function == BV_COMPRESS_NONE ||
        bp_settings_get_int(server_settings, kClusterRunSize) != 0)
      c->compression = BV_COMPRESS_NONE;
    else if (bv_compress_algorithm_is_usable(function))
      c->compression = function;
    else if (bv_compress_set_contains(compression_set, BV_COMPRESS_LZJB))
      c->compression = BV_COMPRESS_LZJB;
    // A header version this side cannot write (an 8-byte configuration
    // gives 0): the blocklets travel plain.
    if (c->header_version != 2 && c->header_version != 3) c->compression = BV_COMPRESS_NONE;
    if (c->compression != BV_COMPRESS_NONE) {
      const auto longest = static_cast<uint64_t>(bp_settings_get_int(server_settings, kMaximumLength));
      ensure_rope(&c->work, longest + 4);
      ensure_rope(&c->compressed, bv_compress_header_size(c->header_version) + longest + 4);
    }
    *out = c;
    return nullptr;
  }
  // A refusal ("Cancelled") leaves no exchange to cancel on the server.
  if (!refused && c->state == BP_BNP4_CLIENT_ACTIVE) bp_bnp4::drop(bp_bnp4_cancel_exchange(tr, es));
  if (!tr_has_error(tr)) bp_bnp4::drop(end_exchange(c));
  c->state = BP_BNP4_CLIENT_FAILED;
  free_client(c);
  return es;
}

namespace {

// The write itself, on the caller's thread or the worker's. From the
// worker `job` is the queued write (else none): its cut candidates and
// filter header matches found at hand-over are used, and its buffer
// becomes the client's when the carried bytes fit its head room (the
// client's old buffer goes back with the job).
error_stack* write_now(bp_bnp4_client* c, const void* data, uint64_t length, bp_bnp4_write_kind kind,
                       queued_write* job = nullptr) {
  const uint64_t* marks = job != nullptr && job->marked ? job->marks : nullptr;
  const bp_header_matches* headers = job != nullptr && job->searched ? job->headers : nullptr;
  const bool active = c->state == BP_BNP4_CLIENT_ACTIVE;
  const bool tagged_finish = c->state == BP_BNP4_CLIENT_TAGGED && kind == BP_BNP4_WRITE_FINISH && length == 0;
  if (!active && !tagged_finish) BV_FAIL("Invalid store BNP4 state.");
  if (length == 0 && kind == BP_BNP4_WRITE_DATA) BV_FAIL("Zero blocks are only on parse all data or tag or finish.");
  if (length > 0 && (kind == BP_BNP4_WRITE_TAG || kind == BP_BNP4_WRITE_PARSE_ALL)) BV_FAIL("Missing data to store.");
  uint8_t* appended = nullptr;
  if (job != nullptr && job->head >= c->buffered) {
    // The carried bytes go in front of the job's instead of the job's
    // after them.
    c->start = job->head - c->buffered;
    std::memcpy(job->data + c->start, c->buffer, c->buffered);
    std::swap(c->buffer, job->data);
    std::swap(c->capacity, job->capacity);
    job->head = 0;
    appended = c->buffer + c->start + c->buffered;
    ++c->counts.buffers_taken;
  } else if (length > 0) {
    if (c->buffered + length > c->capacity) {
      uint64_t grown = std::max(c->capacity * 2, c->buffered + length);
      void* p = c->buffer;
      if (!mem_aligned_try_realloc(&p, grown)) {
        c->state = BP_BNP4_CLIENT_FAILED;
        return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Unable to grow the BNP4 buffer to %lu bytes.",
                               static_cast<unsigned long>(grown));
      }
      c->buffer = static_cast<uint8_t*>(p);
      c->capacity = grown;
    }
    appended = c->buffer + c->buffered;
    std::memcpy(appended, data, length);
  }
  if (length > 0) {
    if (c->shift != 0) bp_misc_add_to_words(appended, length, static_cast<uint16_t>(c->shift));
    if (c->tag_algorithm == 0) signature_update(c->signature, appended, length);
    // Marked before the shift: they fit only unshifted bytes.
    if (marks != nullptr && c->shift == 0) bp_blob_parser_use_marks(c->parser, appended, length, marks);
    if (headers != nullptr && c->shift == 0) bp_blob_parser_use_headers(c->parser, appended, length, headers);
  }
  bp_blob_parser_set_offset(c->parser, c->stream_length);
  const bool final = kind != BP_BNP4_WRITE_DATA;
  error_stack* es = bp_blob_parser_parse(c->parser, c->buffer + c->start, c->buffered, length, final);
  if (es == nullptr) {
    c->buffered += length;
    c->stream_length += length;
    es = negotiate(c, kind);
  }
  if (es == nullptr) {
    const uint64_t consumed = bp_blob_parser_get_parsed_length(c->parser);
    const uint64_t kept = c->buffered - consumed;
    // Only this write's own unanswered menus move `held`: menus left by an
    // earlier write (when this one offered none) keep their bytes there.
    if (c->leaving) {
      c->leaving = false;
      // The unanswered menus' data stays where it is; the kept bytes go on
      // in the other buffer.
      if (c->held_capacity < kept) {
        if (c->held != nullptr) mem_aligned_free(c->held);
        c->held_capacity = std::max(kept, c->capacity);
        c->held = static_cast<uint8_t*>(mem_aligned_try_alloc(c->held_capacity, kBufferAlignment));
        if (c->held == nullptr) c->held_capacity = 0;
      }
      if (c->held != nullptr) {
        std::memcpy(c->held, c->buffer + c->start + consumed, kept);
        std::swap(c->buffer, c->held);
        std::swap(c->capacity, c->held_capacity);
        c->outstanding = true;
      } else {
        es = await_replies(c, 0, false);
        if (es == nullptr) std::memmove(c->buffer, c->buffer + c->start + consumed, kept);
      }
    } else {
      std::memmove(c->buffer, c->buffer + c->start + consumed, kept);
    }
    c->buffered = kept;
    c->start = 0;
    if (kind == BP_BNP4_WRITE_TAG) {
      if (c->tag == nullptr) es = bp_bnp4_error("BNP4 client stream is not tagged #1.");
      else c->state = BP_BNP4_CLIENT_TAGGED;
    } else if (kind == BP_BNP4_WRITE_FINISH) {
      if (c->tag == nullptr) es = bp_bnp4_error("BNP4 client stream is not tagged #2.");
      else c->state = BP_BNP4_CLIENT_FINISHED;
      if (es == nullptr) es = end_exchange(c);
    }
    if (es == nullptr) return nullptr;
  }
  c->outstanding = false;
  c->leaving = false;
  c->menus.clear();
  c->start = 0;
  const int32_t code = errstack_code(es);
  if (!tr_has_error(c->tr) && code != BP_ERR_NETWORK && code != BP_ERR_PROTOCOL) {
    if (!c->target_done) bp_bnp4::drop(bp_bnp4_cancel_exchange(c->tr, es));
    if (!tr_has_error(c->tr)) bp_bnp4::drop(end_exchange(c));
  }
  c->state = BP_BNP4_CLIENT_FAILED;
  return es;
}

// Caller holds c->mutex.
void keep_spare(bp_bnp4_client* c, queued_write* job) {
  for (auto& w : c->spare)
    if (w.data == nullptr) {
      w = *job;
      *job = queued_write{};
      return;
    }
  free_queued(job);
}

void worker_main(void* argument) {
  auto* c = static_cast<bp_bnp4_client*>(argument);
  bv::MutexLock hold(c->mutex);
  for (;;) {
    while (c->waiting.data == nullptr && !c->stop) condition_wait(c->changed);
    if (c->waiting.data == nullptr) return;
    queued_write job = c->waiting;
    c->waiting = queued_write{};
    c->busy = true;
    const bool skip = c->failed;
    condition_broadcast(c->changed);
    bv_mutex_unlock(c->mutex);
    // After a failure the rest of the data has nowhere to go.
    error_stack* es = nullptr;
    if (!skip) {
      ++c->counts.background_writes;
      es = write_now(c, job.data + job.head, job.length, BP_BNP4_WRITE_DATA, &job);
    }
    bv_mutex_lock(c->mutex);
    c->busy = false;
    if (es != nullptr) {
      c->failed = true;
      if (c->deferred == nullptr)
        c->deferred = es;
      else
        errstack_destroy(es);
    }
    keep_spare(c, &job);
    condition_broadcast(c->changed);
  }
}

// Waits until the worker has nothing left. Caller holds c->mutex.
void wait_idle_locked(const bp_bnp4_client* c) {
  while (c->waiting.data != nullptr || c->busy) condition_wait(c->changed);
}

void wait_idle(const bp_bnp4_client* c) {
  if (c->worker == nullptr) return;
  bv::MutexLock hold(c->mutex);
  wait_idle_locked(c);
}

// Waits for the worker and gives the error of a background write that no
// call has reported yet.
error_stack* settle(bp_bnp4_client* c) {
  if (c->worker == nullptr) return nullptr;
  bv::MutexLock hold(c->mutex);
  wait_idle_locked(c);
  error_stack* es = c->deferred;
  c->deferred = nullptr;
  return es;
}

// Stops the send lane; its failure, when no error of the stream came first.
error_stack* stop_lane(bp_bnp4_client* c) {
  if (!std::exchange(c->lane, false)) return nullptr;
  const bool failed_before = tr_has_error(c->tr);
  error_stack* es = tr_stop_send_lane_e(c->tr);
  if (failed_before) {
    bp_bnp4::drop(es);
    return nullptr;
  }
  return es;
}

uint32_t pack_helpers(uint32_t compression) {
  if (compression != BV_COMPRESS_GZIP && compression != BV_COMPRESS_FAST_GZIP && compression != BV_COMPRESS_BZIP2)
    return kCrewHelpers;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<uint32_t>(cores > 1 ? cores - 1 : 1, kCrewHelpers, kStrongCoderHelpers);
}

bool start_worker(bp_bnp4_client* c) {
  // Large writes: the worker cuts while these hash. Without them the
  // worker hashes as well.
  bp_bnp4::drop(bp_blob_parser_set_hash_threads(c->parser, kHashThreads));
  c->packer = bv_crew_create(pack_helpers(c->compression), "bnp4_pack");
  // Marks fit, and header matches are found in, unshifted bytes only.
  c->mark_cuts = c->shift == 0 && bv_blocklet_parser_can_mark(c->cutter);
  c->search_headers = c->shift == 0 && bp_blob_parser_filters(c->parser);
  // Prepared here, before the worker cuts: marking only reads the parser.
  if (c->mark_cuts) bv_blocklet_parser_prepare(c->cutter);
  if (c->mark_cuts || c->search_headers) c->marker = bv_crew_create(kCrewHelpers, "bnp4_mark");
  c->mutex = bv_mutex_create("BNP4 client worker", false, kBvMutexRankNone);
  if (c->mutex == nullptr) return false;
  c->changed = condition_create(c->mutex);
  c->worker = bv_thread_create(worker_main, c, "bnp4_client");
  if (c->worker != nullptr) c->lane = tr_start_send_lane(c->tr);
  return c->worker != nullptr;
}

// Hands a data write to the worker once the one before it was taken; the
// caller goes on gathering data while the worker stores. Returns false
// when the write must run on the caller's thread instead.
bool hand_over(bp_bnp4_client* c, const void* data, uint64_t length, error_stack** es) {
  *es = nullptr;
  if (!c->background || length < kBackgroundMinimum) return false;
  // A copy of stored data puts only hashes on the wire: copying each write
  // for the worker cost such a re-write more than the overlap gained, so it
  // is cut and offered from the caller's bytes until the target asks for
  // data again.
  if (c->matching_whole.load(std::memory_order_relaxed)) return false;
  if (c->worker == nullptr) {
    if (c->state != BP_BNP4_CLIENT_ACTIVE) return false;
    if (!start_worker(c)) {
      c->background = false;
      return false;
    }
  }
  queued_write job;
  {
    bv::MutexLock hold(c->mutex);
    while (c->waiting.data != nullptr && !c->failed) condition_wait(c->changed);
    if (!c->busy && !c->failed && c->state != BP_BNP4_CLIENT_ACTIVE) BV_FAIL("Invalid store BNP4 state.");
    if (c->failed) {
      // Reported once; later writes meet the failed state as before.
      wait_idle_locked(c);
      *es = c->deferred;
      c->deferred = nullptr;
      return *es != nullptr;
    }
    for (auto& w : c->spare)
      if (w.data != nullptr && (job.data == nullptr || w.capacity > job.capacity)) std::swap(w, job);
  }
  if (job.capacity < c->head_room + length) {
    free_queued(&job);
    uint64_t taken = 0;
    job.data = take_bytes(c->head_room + length, &job.capacity, &taken);
    if (job.data == nullptr) {
      // No room for a copy: store on the caller's thread after the worker.
      wait_idle(c);
      return false;
    }
    if (taken != 0) {
      bv::MutexLock hold(c->mutex);
      c->counts.buffers_kept += taken;
    }
  }
  job.head = c->head_room;
  std::memcpy(job.data + job.head, data, length);
  job.length = length;
  job.marked = false;
  job.searched = false;
  if (c->marker != nullptr && length >= kMarkMinimum) {
    const uint64_t words = bp_blob_parser_mark_words(length);
    if (c->mark_cuts && job.mark_words < words) {
      if (job.marks != nullptr) mem_free(job.marks);
      job.marks = static_cast<uint64_t*>(mem_try_alloc(words * sizeof(uint64_t)));
      job.mark_words = job.marks != nullptr ? words : 0;
    }
    if (c->search_headers && job.headers == nullptr) job.headers = bp_header_matches_create();
    job.marked = c->mark_cuts && job.marks != nullptr;
    job.searched = c->search_headers && job.headers != nullptr;
    // One job: the helpers wake once per hand-over.
    bp_blob_parser_look_ahead(c->marker, c->cutter, job.data + job.head, length,
                              job.marked ? job.marks : nullptr, job.searched ? job.headers : nullptr);
  }
  bv::MutexLock hold(c->mutex);
  c->waiting = job;
  condition_broadcast(c->changed);
  return true;
}

}  // namespace

error_stack* bp_bnp4_client_write(bp_bnp4_client* c, const void* data, uint64_t length, bp_bnp4_write_kind kind) {
  bp_bnp4_client_check(c);
  if (kind == BP_BNP4_WRITE_DATA) {
    error_stack* es = nullptr;
    if (hand_over(c, data, length, &es)) return es;
  }
  if (error_stack* es = settle(c)) return es;
  error_stack* es = write_now(c, data, length, kind);
  // The data is out: what follows are a few answers, and the link's
  // counts are read next, so they must be whole.
  if (kind == BP_BNP4_WRITE_TAG || kind == BP_BNP4_WRITE_FINISH) es = errstack_chain(es, stop_lane(c));
  return es;
}

error_stack* bp_bnp4_client_add_range(bp_bnp4_client* c, const uint8_t* source_tag, uint64_t source_width,
                                      bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t* appended,
                                      bool* source_corrupt) {
  bp_bnp4_client_check(c);
  *appended = 0;
  *source_corrupt = false;
  if (error_stack* es = settle(c)) return es;
  if (c->state != BP_BNP4_CLIENT_ACTIVE) BV_FAIL("Invalid store BNP4 state.");
  if (error_stack* es = bp_bnp4_client_write(c, nullptr, 0, BP_BNP4_WRITE_PARSE_ALL)) return es;
  // The target appends the range when the stitch arrives: every menu before
  // it must be stored first.
  error_stack* es = complete_outstanding(c);
  bp_blob_tag tag;
  bp_blob_tag_init(&tag, source_tag, source_width);
  if (es == nullptr)
    es = bp_bnp4_stitch_request_write(allow_corrupt, &tag, offset, length, c->tr, BP_BNP4_CHANNEL_MENU);
  bp_blob_tag_deinit(&tag);
  if (es == nullptr) es = tr_flush_e(c->tr, BP_BNP4_CHANNEL_MENU);
  bp_bnp4_stitch_reply* reply = nullptr;
  if (es == nullptr) {
    ++c->counts.menus_sent;
    ++c->counts.stitches_sent;
    es = bp_bnp4_stitch_reply_read(&reply, c->tr, BP_BNP4_CHANNEL_MENU);
  }
  if (es == nullptr) {
    ++c->counts.stitch_replies_received;
    if (reply->error != nullptr) {
      es = reply->error;
      reply->error = nullptr;
    } else {
      *appended = reply->appended;
      *source_corrupt = reply->source_corrupt;
      c->stream_length += reply->appended;
    }
  }
  bp_bnp4_stitch_reply_destroy(reply);
  if (es != nullptr) {
    // The target ends the exchange with a failed stitch; no cancel follows.
    if (!tr_has_error(c->tr)) bp_bnp4::drop(end_exchange(c));
    c->state = BP_BNP4_CLIENT_FAILED;
  }
  return es;
}

error_stack* bp_bnp4_client_tag(bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  if (error_stack* es = settle(c)) return es;
  if (c->state != BP_BNP4_CLIENT_ACTIVE) BV_FAIL("Invalid BNP4 stream state.");
  return bp_bnp4_client_write(c, nullptr, 0, BP_BNP4_WRITE_TAG);
}

error_stack* bp_bnp4_client_finish(bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  // A data write that failed in the background is reported here at the
  // latest, never passed over as a finished store.
  if (error_stack* es = settle(c)) return es;
  if (c->state == BP_BNP4_CLIENT_CANCELLED || c->state == BP_BNP4_CLIENT_FAILED ||
      c->state == BP_BNP4_CLIENT_FINISHED)
    return nullptr;
  return bp_bnp4_client_write(c, nullptr, 0, BP_BNP4_WRITE_FINISH);
}

error_stack* bp_bnp4_client_get_tag(const bp_bnp4_client* c, uint8_t* buffer, uint64_t* width) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  if (c->tag == nullptr) return errstack_create(BP_ERR_STATE, "BNP4 client stream is not tagged #3.");
  *width = bp_blob_tag_get_length(c->tag);
  std::memcpy(buffer, bp_blob_tag_get_bytes(c->tag), *width);
  return nullptr;
}

error_stack* bp_bnp4_client_cancel(bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  // A background failure already ended the exchange (with its own cancel).
  if (error_stack* es = settle(c)) {
    if (c->state == BP_BNP4_CLIENT_FAILED) return es;
    errstack_destroy(es);
  }
  if (c->state != BP_BNP4_CLIENT_ACTIVE) BV_FAIL("Stream must be active.");
  // The reply of a menu left outstanding comes before the cancel reply.
  bp_bnp4::drop(complete_outstanding(c));
  error_stack* es = bp_bnp4_cancel_exchange(c->tr, nullptr);
  c->state = es == nullptr ? BP_BNP4_CLIENT_CANCELLED : BP_BNP4_CLIENT_FAILED;
  if (!tr_has_error(c->tr)) es = errstack_chain(es, end_exchange(c));
  return es;
}

bool bp_bnp4_client_is_done(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->state == BP_BNP4_CLIENT_CANCELLED || c->state == BP_BNP4_CLIENT_FAILED ||
         c->state == BP_BNP4_CLIENT_FINISHED;
}

bool bp_bnp4_client_is_active(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->state == BP_BNP4_CLIENT_ACTIVE;
}

uint32_t bp_bnp4_client_get_state(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->state;
}

uint64_t bp_bnp4_client_get_length(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->stream_length;
}

uint32_t bp_bnp4_client_get_version(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->version;
}

uint32_t bp_bnp4_client_get_compression(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->compression;
}

bp_bnp4_client_counts bp_bnp4_client_get_counts(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  return c->counts;
}

error_stack* bp_bnp4_client_get_operation_statistics(const bp_bnp4_client* c, bp_statistics_operation_t* out) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  if (!c->have_statistics) return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported.");
  bp_statistics_operation_copy(out, &c->statistics);
  return nullptr;
}

error_stack* bp_bnp4_client_settle(bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  return settle(c);
}

void bp_bnp4_client_wait(const bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
}

void bp_bnp4_client_set_background(bp_bnp4_client* c, bool on) {
  bp_bnp4_client_check(c);
  if (c->worker != nullptr) BV_FAIL("The BNP4 client's worker is running.");
  c->background = on;
}

void bp_bnp4_client_destroy(bp_bnp4_client* c) {
  bp_bnp4_client_check(c);
  wait_idle(c);
  if (c->state == BP_BNP4_CLIENT_ACTIVE) BV_FAIL("Stream must not be active.");
  bp_bnp4::drop(stop_lane(c));
  free_client(c);
}

void bp_bnp4_client_release_kept() { kept_buffers().release(); }
