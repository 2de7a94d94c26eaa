#include "revireraz/lib/wire/bp_stream_blob_serve.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_kept_buffers.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_colocated.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_i.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_stream_request.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

using namespace bp_stream_blob;

// What the loop does after a step.
enum Step { kGoOn, kGiveUp };

// Sequential reads run ahead of the client: once a read asks for more than
// a piece of a BLOB the client wants buffered, a helper thread goes on
// reading the retrieve (disk, decoding, the blocklet checks) piece by piece
// into a ring while the connection's thread sends (link coding, the
// socket). Each half takes about as long as the other, and one after the
// other they doubled a read's time. A buffered retrieve batches far past
// the asked bytes already, so its helper runs on to the BLOB's end (it
// adds no reads of bytes no one asked for but a piece); an unbuffered one
// reads only what was asked, so its helper stops at the end of the read
// that started it (clients that read one BLOB over several connections
// seek past the parts the others read). The helper owns the retrieve
// until it is stopped, by a seek, its limit or the end of the transaction;
// a failed read is told when the sending reaches its place.
// Rings of ended read-aheads, kept for the next: a fresh one is up to
// 16 MiB of pages faulted in by the reads that fill it, for every read.
// Eight: a client may read parts of a file over several connections at
// once. Only the bytes a read wrote are ever sent.
bp_kept_buffers& ahead_rings() {
  static bp_kept_buffers* kept = new bp_kept_buffers(8);  // never destroyed: streams may end during exit
  return *kept;
}

class ReadAhead {
 public:
  static constexpr size_t kSlots = 16;
  static constexpr uint64_t kSlot = kPiece;
  static constexpr uint64_t kRing = kSlots * kSlot;
  static constexpr uint64_t kFirstPiece = 64 << 10;

  // Reads stop at limit (a BLOB offset), or at the BLOB's end.
  ReadAhead(bp::RetrieveStream* retrieve, bv_log* log, uint64_t limit = UINT64_MAX)
      : retrieve_(retrieve), log_(log), limit_(limit) {}
  ~ReadAhead() {
    stop();
    if (ring_ != nullptr) ahead_rings().give_back(ring_);
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Slots for the next `wanted` bytes, at most kSlots of them: a bounded
  // read needs no more than its own length. False when there is no memory
  // for them.
  bool take_slots(uint64_t wanted) {
    slots_ = static_cast<size_t>(std::min<uint64_t>(kSlots, wanted / kSlot + (wanted % kSlot != 0)));
    slots_ = std::max<size_t>(slots_, 1);
    const uint64_t size = slots_ * kSlot;
    ring_ = static_cast<uint8_t*>(ahead_rings().take(size, kRing));
    if (ring_ == nullptr) ring_ = static_cast<uint8_t*>(mem_aligned_try_alloc(size, 64));
    return ring_ != nullptr;
  }

  // False when no thread could be made (the retrieve is untouched then).
  bool start() {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // The next bytes in order, at most max of them, at *data until
  // consumed(); 0 at the end of the BLOB or at a failed read, which then
  // comes back in *failure (the caller's to destroy).
  uint64_t next(uint64_t max, const uint8_t** data, bool* incompressible, error_stack** failure) {
    std::unique_lock<std::mutex> g(m_);
    changed_.wait(g, [this] { return filled_ > sent_ || ended_; });
    if (filled_ == sent_) {
      *failure = failure_;
      failure_ = nullptr;
      return 0;
    }
    const size_t slot = sent_ % slots_;
    *data = slot_at(slot) + head_;
    *incompressible = incompressible_[slot];
    return std::min(max, length_[slot] - head_);
  }

  // n bytes of what next() gave are sent.
  void consumed(uint64_t n) {
    std::lock_guard<std::mutex> g(m_);
    head_ += n;
    if (head_ == length_[sent_ % slots_]) {
      head_ = 0;
      ++sent_;
      changed_.notify_all();
    }
  }

  // Ends the helper; the retrieve is the caller's again, at no particular
  // position.
  void stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      halt_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    errstack_discard(failure_);
    failure_ = nullptr;
  }

 private:
  uint8_t* slot_at(size_t slot) const { return ring_ + slot * kSlot; }

  void run() {
    error_stack* failure = nullptr;
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock<std::mutex> g(m_);
        changed_.wait(g, [&] { return halt_ || i - sent_ < slots_; });
        if (halt_) break;
      }
      if (retrieve_->at_end()) break;
      const uint64_t at = retrieve_->position();
      if (at >= limit_) break;
      uint64_t n = 0;
      // The first pieces are short and grow to a slot: the connection's
      // thread sends nothing until the first is read, and sends each piece
      // in about the time the next one twice its size takes to read.
      const uint64_t piece = std::min(kSlot, kFirstPiece << std::min<size_t>(i, 8));
      failure = retrieve_->read(log_, slot_at(i % slots_), std::min(piece, limit_ - at), &n);
      if (failure || n == 0) break;
      // Data the pool could not compress would only fail the link coder again.
      const bool incompressible = retrieve_->incompressible(at, n);
      std::lock_guard<std::mutex> g(m_);
      length_[i % slots_] = n;
      incompressible_[i % slots_] = incompressible;
      filled_ = i + 1;
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> g(m_);
    failure_ = failure;
    ended_ = true;
    changed_.notify_all();
  }

  bp::RetrieveStream* retrieve_;
  bv_log* log_;
  const uint64_t limit_;
  std::thread worker_;
  uint8_t* ring_ = nullptr;  // slots_ slots of kSlot bytes
  size_t slots_ = kSlots;
  std::mutex m_;
  std::condition_variable changed_;
  // Guarded by m_. Piece i is in slot i % slots_, filled again only once
  // it is sent; head_ bytes of the oldest unsent piece are sent.
  uint64_t length_[kSlots] = {};
  bool incompressible_[kSlots] = {};
  size_t filled_ = 0;
  size_t sent_ = 0;
  uint64_t head_ = 0;
  bool ended_ = false;
  bool halt_ = false;
  error_stack* failure_ = nullptr;
};

class AccessRegistry;

struct Server {
  // Declared first so that it outlives the retrieve, whose requests' shared
  // buffers map and release through it.
  std::unique_ptr<AccessRegistry> registry;
  bv_transact* tr = nullptr;
  bv_log* log = nullptr;
  bp::StreamBlobSession* session = nullptr;
  uint32_t tag_width = 0;
  uint32_t mode = 0;    // 0 OpenBLOB, 1 CreateBLOB
  uint32_t access = 1;  // 0 read, 1 write
  bool no_reply = false;
  uint32_t buffer_mode = 1;
  bp_store_options options;
  bp_store_flags flags;
  std::unique_ptr<bp::RetrieveStream> retrieve;
  std::unique_ptr<bp::StoreStream> store;
  std::unique_ptr<ReadAhead> ahead;  // ended before the retrieve
  std::vector<uint8_t> buffer;  // the write buffer (write access only)
  uint64_t fill = 0;
  bool done = false;
  int result = 0;
  const bp_trans_stream_colocation* colocation = nullptr;
  bool colocation_checked = false;
  error_stack* colocation_refusal = nullptr;  // why the client may not name segments
  // The segment in use, with one reference in the server's table.
  std::string segment_key;
  bv_shared_memory* segment = nullptr;
  // Bytes of memory buffers of asynchronous requests not yet handed back.
  uint64_t request_memory = 0;
};

// A transport failure: logged, the connection is given up.
Step give_up_on_transport(Server* s, error_stack* es) {
  if (es) errstack_destroy(es);
  error_stack* failure = bp_trans_exception_to_error(s->tr);
  bp_trans_log_error(s->log, failure);
  errstack_destroy(failure);
  s->result = 2;
  return kGiveUp;
}

// The client gave up in the middle of the conversation.
Step aborted_by_client(Server* s) {
  BP_WIRE_LOG(s->log, LOG_SEVERE, "The transaction was aborted by the client.");
  if (!tr_has_error(s->tr))
    if (error_stack* es = tr_send_eot_e(s->tr)) errstack_destroy(es);
  s->result = 2;
  return kGiveUp;
}

// Every orderly end: the status pair (success without es), both ends of
// the transaction. es is logged and destroyed; result is the loop's
// result after a successful ending.
Step end_with_status(Server* s, error_stack* es, int result = 0) {
  if (es) bp_trans_log_error(s->log, es);
  error_stack* failure = bp_trans_put_error_fields(s->tr, es, 0, 1);
  if (es) errstack_destroy(es);
  if (!failure) failure = tr_send_eot_e(s->tr);
  if (!failure && !tr_input_at_eot(s->tr)) failure = tr_wait_for_eot_e(s->tr);
  if (!failure) failure = tr_end_e(s->tr);
  s->done = true;
  if (failure) return give_up_on_transport(s, failure);
  s->result = result;
  return result == 2 ? kGiveUp : kGoOn;
}

// text: the message, its lines separated by line breaks.
Step refuse(Server* s, int32_t code, const char* text, int result = 2) {
  const std::string all = text;
  const size_t nl = all.find('\n');
  error_stack* es = errstack_create(code, "%s", all.substr(0, nl).c_str());
  if (nl != std::string::npos) errstack_add(es, "%s", all.substr(nl + 1).c_str());
  return end_with_status(s, es, result);
}

// At most limit bytes of what has arrived on the channel, without waiting.
std::string available_text(bv_transact* tr, uint32_t channel, uint64_t limit) {
  std::string text(std::min(tr_bytes_available(tr, channel), limit), '\0');
  if (!text.empty()) tr_read(tr, channel, text.data(), text.size());
  return text;
}

// The channel's whole text (waits for its end), at most limit bytes.
error_stack* closed_text(bv_transact* tr, uint32_t channel, uint64_t limit, std::string* out) {
  if (error_stack* es = tr_close_channel_e(tr, channel)) return es;
  *out = available_text(tr, channel, limit);
  return nullptr;
}

// Waits for a u64 on the channel: false when the channel ended first.
error_stack* wait_u64(bv_transact* tr, uint32_t channel, uint64_t* value, bool* got) {
  if (error_stack* es = wait_for_bytes(tr, channel, 8, got)) return es;
  if (*got) {
    uint8_t word[8];
    tr_read(tr, channel, word, 8);
    *value = en_get_be8(word);
  }
  return nullptr;
}

Step serve_open(Server* s) {
  bv_transact* tr = s->tr;
  if (error_stack* es = tr_close_channel_e(tr, kTag)) return give_up_on_transport(s, es);
  const uint64_t waiting = tr_bytes_available(tr, kTag);
  if (waiting < s->tag_width) return aborted_by_client(s);
  if (waiting > s->tag_width) {
    error_stack* es = errstack_create(BP_ERR_NETWORK_ARGUMENT,
                                      "The server received a BLOB tag of %lu bytes; the pool's tags have %u.",
                                      static_cast<unsigned long>(waiting), s->tag_width);
    return end_with_status(s, es, 2);
  }
  uint8_t tag[32];
  tr_read(tr, kTag, tag, s->tag_width);
  if (error_stack* es =
          s->session->open_retrieve(s->log, tag, s->tag_width, s->buffer_mode, tr_get_observe(tr), &s->retrieve))
    return end_with_status(s, es);
  if (error_stack* es = tr_write_u64_e(tr, kCount, s->retrieve->length())) return give_up_on_transport(s, es);
  return kGoOn;
}

Step serve_create(Server* s) {
  bv_transact* tr = s->tr;
  std::string text;
  if (error_stack* es = closed_text(tr, kCheckData, BP_TRANS_TEXT_LIMIT, &text)) return give_up_on_transport(s, es);
  if (text == "CheckData")
    s->flags.check_data = 1;
  else if (text == "DontCheckData")
    s->flags.check_data = 0;
  else
    return refuse(s, BP_ERR_NETWORK, "The server received an unknown check data setting.");
  bool got = false;
  if (error_stack* es = wait_for_bytes(tr, kShift, 2, &got)) return give_up_on_transport(s, es);
  if (!got) return refuse(s, BP_ERR_NETWORK, "The transaction was aborted by the client.");
  uint8_t shift[2];
  tr_read(tr, kShift, shift, 2);
  s->options.shift = en_get_be2(shift);
  // Written before channel 4, so they have arrived.
  s->flags.skip_compression = available_text(tr, kSkipCompression, BP_TRANS_TEXT_LIMIT) == "Yes";
  s->flags.skip_deduplication = available_text(tr, kSkipDeduplication, BP_TRANS_TEXT_LIMIT) == "Yes";
  if (tr_get_channel_count(tr) > 16)
    s->flags.skip_compaction = available_text(tr, kSkipCompaction, BP_TRANS_TEXT_LIMIT) == "Yes";
  const std::string filter = available_text(tr, kFilter, 256);
  if (filter.size() == 4) {
    s->options.filter_kind = static_cast<uint8_t>(filter[3]);
    s->flags.unfiltered = filter == std::string("\0\0\0\1", 4);
  } else if (!filter.empty()) {
    return refuse(s, BP_ERR_NETWORK, "The server received an incorrect filter data type.", 0);
  }
  if (error_stack* es = s->session->create_store(s->log, s->options, s->flags, tr_get_observe(tr), &s->store))
    return end_with_status(s, es);
  return kGoOn;
}

Step serve_request(Server* s, uint32_t link_compression) {
  bv_transact* tr = s->tr;
  for (uint32_t channel : {kCount, kTagReply, kStatistics}) tr_set_buffering(tr, channel, TR_BUFFER_NONE, 0);
  if (link_compression != 0) {
    // Decompression may only start on a channel without waiting bytes;
    // only a peer breaking the order could have sent some already.
    if (tr_bytes_available(tr, kData) != 0) {
      BP_WIRE_LOG(s->log, LOG_SEVERE, "Data arrived before the StreamBLOB request was read.");
      s->result = 2;
      return kGiveUp;
    }
    tr_set_channel_compress(tr, kReadData, link_compression);
    tr_set_channel_decompress(tr, kData);
  }
  std::string word;
  if (error_stack* es = closed_text(tr, 1, BP_TRANS_TEXT_LIMIT, &word)) return give_up_on_transport(s, es);
  if (word == "OpenBLOB")
    s->mode = 0;
  else if (word == "CreateBLOB")
    s->mode = 1;
  else
    return refuse(s, BP_ERR_NOT_SUPPORTED, "The server received an unknown mode. Try upgrading the server.");
  if (error_stack* es = closed_text(tr, 2, BP_TRANS_TEXT_LIMIT, &word)) return give_up_on_transport(s, es);
  if (word == "ReadOnly")
    s->access = 0;
  else if (word == "ReadWrite" || word == "WriteOnly")
    s->access = 1;
  else
    return refuse(s, BP_ERR_NOT_SUPPORTED, "The server received an unknown access type. Try upgrading the server.");
  if (s->mode != s->access)
    return refuse(s, BP_ERR_NOT_SUPPORTED,
                  "The server received an unsupported mode/access combination.\nTry upgrading the server.");
  // Written before channel 2, so they have arrived.
  const std::string buffering = available_text(tr, kBufferMode, BP_TRANS_TEXT_LIMIT);
  if (buffering == "Yes") s->buffer_mode = 1;
  if (buffering == "No") s->buffer_mode = 0;
  if (tr_get_channel_count(tr) > 20 && available_text(tr, kNoReply, BP_TRANS_TEXT_LIMIT) == "Yes") s->no_reply = true;
  Step step = s->mode == 1 ? serve_create(s) : serve_open(s);
  if (step == kGoOn && !s->done && s->access == 1) s->buffer.resize(kPiece);
  return step;
}

// Passes the buffered bytes to the store.
error_stack* flush_buffer(Server* s) {
  error_stack* es = nullptr;
  if (s->fill > 0) es = s->store->write(s->log, s->buffer.data(), s->fill);
  s->fill = 0;
  return errstack_chain(es, s->store->flush(s->log));
}

// ---- Shared memory ------------------------------------------------------------

constexpr uint32_t kSegmentOffset = 12;
constexpr uint32_t kSegmentKind = 19;

// Null when the client may name segments; else the refusal (a copy).
error_stack* colocation_refusal(Server* s) {
  if (s->colocation == nullptr || s->colocation->access == nullptr)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "Shared memory is not served on this connection.");
  if (!s->colocation_checked) {
    s->colocation_checked = true;
    if (error_stack* why = bp_colocated_check_peer(s->colocation->peer, "Shared memory")) {
      s->colocation_refusal = errstack_create(BP_ERR_NOT_SUPPORTED, "Shared memory is served only to colocated clients.");
      s->colocation_refusal = errstack_chain(s->colocation_refusal, why);
    }
  }
  return s->colocation_refusal ? errstack_copy(s->colocation_refusal) : nullptr;
}

void forget_segment(Server* s) {
  if (s->segment == nullptr) return;
  bp_server_access_release_segment(s->colocation->access, s->segment_key.c_str());
  s->segment = nullptr;
  s->segment_key.clear();
}

// The key block of channel 8: u32 length and the key. *got false: the
// channel ended first; a key longer than any segment name is *too_long.
error_stack* read_key(bv_transact* tr, std::string* key, bool* got, bool* too_long) {
  *too_long = false;
  uint32_t length = 0;
  if (error_stack* es = wait_for_bytes(tr, kData, 4, got)) return es;
  if (!*got) return nullptr;
  uint8_t word[4];
  tr_read(tr, kData, word, 4);
  length = en_get_be4(word);
  if (length > BP_TRANS_STREAM_KEY_LIMIT) {
    *too_long = true;
    return nullptr;
  }
  key->assign(length, '\0');
  if (length == 0) return nullptr;
  if (error_stack* es = wait_for_bytes(tr, kData, length, got)) return es;
  if (*got) tr_read(tr, kData, key->data(), length);
  return nullptr;
}

// What sub-commands 7 and 8 name besides the length: the segment's kind,
// the offset inside it and its key.
struct SegmentRange {
  uint32_t kind = BV_SHM_POSIX;
  uint64_t offset = 0;
  std::string key;
};

// Reads the segment arguments; kGoOn with *ok when they are all there.
Step read_segment_range(Server* s, SegmentRange* range, bool* ok) {
  *ok = false;
  bv_transact* tr = s->tr;
  // The key block is flushed last: once it is here, so are the others.
  bool got = false, too_long = false;
  if (error_stack* es = read_key(tr, &range->key, &got, &too_long)) return give_up_on_transport(s, es);
  if (too_long)
    return refuse(s, BP_ERR_INVALID_ARGUMENT, "The shared memory key is longer than any segment name.");
  if (!got) return aborted_by_client(s);
  if (tr_bytes_available(tr, kSegmentOffset) >= 8) {
    uint8_t word[8];
    tr_read(tr, kSegmentOffset, word, 8);
    range->offset = en_get_be8(word);
  }
  if (tr_get_channel_count(tr) > kSegmentKind && tr_bytes_available(tr, kSegmentKind) >= 4) {
    uint8_t word[4];
    tr_read(tr, kSegmentKind, word, 4);
    range->kind = en_get_be4(word);
  }
  *ok = true;
  return kGoOn;
}

// Maps the range's segment (or keeps the one in use): *address is the
// range's first byte. kGoOn without *address: the transaction ended.
Step map_range(Server* s, const SegmentRange& range, uint64_t length, uint8_t** address) {
  *address = nullptr;
  if (error_stack* refusal = colocation_refusal(s)) return end_with_status(s, refusal);
  if (range.kind < 1 || range.kind > 3)
    return end_with_status(s, errstack_create(-1, "Unknown Shared Memory segment type received."));
  if (s->segment == nullptr || s->segment_key != range.key) {
    forget_segment(s);
    bv_shared_memory* segment = nullptr;
    if (error_stack* es = bp_server_access_attach_segment(s->colocation->access, range.key.c_str(), range.kind,
                                                          &segment))
      return end_with_status(s, es);
    s->segment = segment;
    s->segment_key = range.key;
  }
  const uint64_t size = bv_shared_memory_length(s->segment);
  if (range.offset > size || length > size - range.offset) {
    error_stack* es = errstack_create(-1, "Shared memory segment overflow. Offset %lu length %lu segment size %lu.",
                                      static_cast<unsigned long>(range.offset), static_cast<unsigned long>(length),
                                      static_cast<unsigned long>(size));
    bp_trans_log_error(s->log, es);
    errstack_destroy(es);
    s->result = 2;
    return kGiveUp;
  }
  *address = static_cast<uint8_t*>(bv_shared_memory_address(s->segment)) + range.offset;
  return kGoOn;
}

Step serve_write_shared(Server* s, uint64_t length) {
  SegmentRange range;
  bool ok = false;
  Step step = read_segment_range(s, &range, &ok);
  if (!ok) return step;
  uint8_t* data = nullptr;
  step = map_range(s, range, length, &data);
  if (data == nullptr) return step;
  const bool check = s->colocation->modification_check;
  uint8_t digest[16] = {};
  if (check) sf_md5_buffer(data, length, digest);
  error_stack* es = s->store->write(s->log, data, length);
  if (!es && check && !bp_wrapper_md5_check(data, length, digest))
    es = errstack_create(BP_ERR_SHARED_MEMORY_CHANGED, "Data in shared memory buffer changed while being stored.");
  es = errstack_chain(es, s->store->flush(s->log));
  error_stack* failure = tr_write_e(s->tr, kReadData, "Complete", 8);
  if (!failure) failure = tr_flush_e(s->tr, kReadData);
  if (failure) {
    errstack_discard(es);
    return give_up_on_transport(s, failure);
  }
  if (es) return end_with_status(s, es);
  return kGoOn;
}

Step serve_release_segment(Server* s) {
  std::string key;
  bool got = false, too_long = false;
  if (error_stack* es = read_key(s->tr, &key, &got, &too_long)) return give_up_on_transport(s, es);
  if (too_long) return refuse(s, BP_ERR_INVALID_ARGUMENT, "The shared memory key is longer than any segment name.");
  if (!got) return aborted_by_client(s);
  if (error_stack* refusal = colocation_refusal(s)) return end_with_status(s, refusal);
  if (s->segment != nullptr && s->segment_key == key) forget_segment(s);
  error_stack* es = bp_server_access_remove_segment(s->colocation->access, key.c_str());
  const char* word = "Complete";
  if (es && errstack_code(es) == BP_ERR_BUSY) word = "BusyBusy";
  if (es && errstack_code(es) == kErrNoEntry) word = "NotFound";
  if (es && std::strcmp(word, "Complete") == 0) return end_with_status(s, es);
  errstack_discard(es);
  error_stack* failure = tr_write_e(s->tr, kReadData, word, 8);
  if (!failure) failure = tr_flush_e(s->tr, kReadData);
  if (failure) return give_up_on_transport(s, failure);
  return kGoOn;
}

// ---- Asynchronous range requests ------------------------------------------------

constexpr uint32_t kRequests = 20;
constexpr uint32_t kReplies = 8;
// Most requests one batch may carry, and the memory the buffers of one
// stream's requests may hold at once: a peer's counts and lengths size
// allocations.
constexpr uint32_t kMaxBatch = 4096;
constexpr uint64_t kRequestMemoryLimit = 256ull << 20;

// The requests' shared buffers map the colocated client's segments through
// the server's table (each request takes its own reference).
class AccessRegistry final : public bp::SegmentRegistry {
 public:
  explicit AccessRegistry(bp_server_access* access) : access_(access) {}
  error_stack* map(bv_log*, const char* name, uint32_t kind, void** address, uint64_t* length,
                   uint32_t* mapped_kind) override {
    bv_shared_memory* segment = nullptr;
    if (error_stack* es = bp_server_access_attach_segment(access_, name, kind, &segment)) return es;
    *address = bv_shared_memory_address(segment);
    *length = bv_shared_memory_length(segment);
    *mapped_kind = bv_shared_memory_kind(segment);
    return nullptr;
  }
  error_stack* release(bv_log*, const char* name) override {
    bp_server_access_release_segment(access_, name);
    return nullptr;
  }

 private:
  bp_server_access* access_;
};

void free_request(Server* s, bp_retrieve_stream_request* r) {
  if (bp_stream_buffer* b = bp_retrieve_stream_request_get_buffer(r)) {
    if (bp_stream_buffer_get_type(b) == BP_STREAM_BUFFER_MEMORY)
      s->request_memory -= bp_stream_buffer_get_offset(b) + bp_stream_buffer_get_remaining(b);
    s->retrieve->release_buffer(b);
  }
  bp_retrieve_stream_request_destroy(r);
}

// A request a descriptor asks for; code 8 or 10009 before anything is
// allocated for one the server cannot serve.
error_stack* make_request(Server* s, AccessRegistry* registry, const bp_trans_stream_descriptor& d,
                          bp_retrieve_stream_request** out) {
  if (d.token != 0 || d.bytes_read != 0 || d.error != nullptr)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
  if (d.length == 0 || d.buffer_offset >= d.buffer_length || d.length > d.buffer_length - d.buffer_offset)
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "The asynchronous retrieve request of %lu bytes at %lu does not fit its buffer of %lu bytes.",
                           static_cast<unsigned long>(d.length), static_cast<unsigned long>(d.buffer_offset),
                           static_cast<unsigned long>(d.buffer_length));
  bp::SegmentRegistry* through = nullptr;
  if (d.kind == BP_STREAM_BUFFER_SHARED) {
    if (error_stack* refusal = colocation_refusal(s)) return refusal;
    through = registry;
  } else if (d.buffer_length > kRequestMemoryLimit - s->request_memory) {
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES,
                           "Request would exceed the server's retrieve stream buffer memory limit. Limit %lu, used %lu, "
                           "requested %lu.",
                           static_cast<unsigned long>(kRequestMemoryLimit),
                           static_cast<unsigned long>(s->request_memory), static_cast<unsigned long>(d.buffer_length));
  }
  bp_stream_buffer* buffer = nullptr;
  if (error_stack* es = s->retrieve->create_buffer(through, d.kind, d.buffer_length, d.buffer_offset, d.shared_kind,
                                                   d.key.c_str(), &buffer))
    return es;
  if (d.kind == BP_STREAM_BUFFER_MEMORY) s->request_memory += d.buffer_length;
  bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
  bp_retrieve_stream_request_set_buffer(r, buffer);
  bp_retrieve_stream_request_set_length(r, d.length);
  bp_retrieve_stream_request_set_offset(r, d.blob_offset);
  *out = r;
  return nullptr;
}

Step serve_add_requests(Server* s) {
  bv_transact* tr = s->tr;
  if (s->access == 1) return refuse(s, BP_ERR_NETWORK, "Attempt to read with write-only access.");
  uint32_t count = 0;
  if (error_stack* es = tr_read_u32_e(tr, kRequests, &count)) return give_up_on_transport(s, es);
  // A count no client sends: the list cannot be read past, the
  // transaction ends here.
  if (count > kMaxBatch)
    return end_with_status(s, errstack_create(BP_ERR_INVALID_ARGUMENT,
                                              "A batch of %u asynchronous retrieve requests is more than %u.", count,
                                              kMaxBatch),
                           2);
  // The requests go to the stream's own thread, not the read-ahead's.
  s->ahead.reset();
  if (!s->registry && s->colocation != nullptr)
    s->registry = std::make_unique<AccessRegistry>(s->colocation->access);
  std::vector<bp_retrieve_stream_request*> made;
  error_stack* error = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    bp_trans_stream_descriptor d;
    if (error_stack* es = bp_trans_stream_read_request(tr, kRequests, &d)) {
      for (bp_retrieve_stream_request* r : made) free_request(s, r);
      errstack_discard(error);
      bp_trans_log_error(s->log, es);
      errstack_destroy(es);
      s->result = 2;
      return kGiveUp;
    }
    if (error) continue;  // the rest is read, not used
    bp_retrieve_stream_request* r = nullptr;
    error = make_request(s, s->registry.get(), d, &r);
    if (r) made.push_back(r);
  }
  if (!error && !made.empty()) error = s->retrieve->add_requests(&made);
  if (error) {
    for (bp_retrieve_stream_request* r : made) free_request(s, r);
    made.clear();
    bp_trans_log_error(s->log, error);
  }
  error_stack* es = tr_write_u32_e(tr, kReplies, static_cast<uint32_t>(made.size()));
  for (size_t i = 0; i < made.size() && !es; ++i)
    es = tr_write_u64_e(tr, kReplies, bp_retrieve_stream_request_get_number(made[i]));
  if (!es) es = bp_trans_write_error(tr, kReplies, error);
  if (!es) es = tr_flush_e(tr, kReplies);
  errstack_discard(error);
  if (es) return give_up_on_transport(s, es);
  return kGoOn;
}

Step serve_next_request(Server* s) {
  bv_transact* tr = s->tr;
  if (s->access == 1) return refuse(s, BP_ERR_NETWORK, "Attempt to read with write-only access.");
  uint32_t timeout = 0;
  if (error_stack* es = tr_read_u32_e(tr, kRequests, &timeout)) return give_up_on_transport(s, es);
  bp_retrieve_stream_request* r = nullptr;
  error_stack* error = s->retrieve->wait_request(static_cast<int32_t>(timeout), &r);
  if (error) bp_trans_log_error(s->log, error);
  error_stack* es = bp_trans_write_error(tr, kReplies, error);
  errstack_discard(error);
  if (!es && r != nullptr) {
    es = bp_trans_stream_write_request(tr, r, kReplies);
    bp_stream_buffer* b = bp_retrieve_stream_request_get_buffer(r);
    const uint64_t n = bp_retrieve_stream_request_get_retrieved(r);
    if (!es && bp_stream_buffer_get_type(b) == BP_STREAM_BUFFER_MEMORY && n > 0) {
      uint8_t* data = nullptr;
      es = bp_stream_buffer_take(b, s->log, &data);
      // The count was bounded by the buffer when the request was served.
      if (!es) es = tr_write_e(tr, kReadData, data, std::min(n, bp_stream_buffer_get_remaining(b)));
      if (!es) es = tr_flush_e(tr, kReadData);
    }
    free_request(s, r);
  }
  if (!es) es = tr_flush_e(tr, kReplies);
  if (es) return give_up_on_transport(s, es);
  return kGoOn;
}

Step serve_cancel_request(Server* s) {
  bv_transact* tr = s->tr;
  uint64_t token = 0;
  if (error_stack* es = tr_read_u64_e(tr, kRequests, &token)) return give_up_on_transport(s, es);
  error_stack* error = s->retrieve ? s->retrieve->cancel_request(token)
                                   : errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown retrieve stream token.");
  if (error) bp_trans_log_error(s->log, error);
  error_stack* es = bp_trans_write_error(tr, kReplies, error);
  errstack_discard(error);
  if (!es) es = tr_flush_e(tr, kReplies);
  if (es) return give_up_on_transport(s, es);
  return kGoOn;
}

// The read buffer outlives the stream: a connection's thread keeps one, so
// reading a BLOB does not fault in a fresh megabyte. Only what a read
// returns is sent from it.
std::vector<uint8_t>& read_piece() {
  thread_local std::vector<uint8_t> piece;
  return piece;
}

Step serve_read(Server* s, bool shared) {
  bv_transact* tr = s->tr;
  if (s->access == 1) return refuse(s, BP_ERR_NETWORK, "Attempt to read with write-only access.");
  uint64_t length = 0;
  bool got = false;
  if (error_stack* es = wait_u64(tr, kLength, &length, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  // A shared read writes the data into the client's segment instead.
  uint8_t* into = nullptr;
  if (shared) {
    SegmentRange range;
    bool ok = false;
    Step step = read_segment_range(s, &range, &ok);
    if (!ok) return step;
    if (s->ahead || !s->retrieve->at_end()) {
      step = map_range(s, range, length, &into);
      if (into == nullptr) return step;
    } else {
      length = 0;
    }
  }
  const bool buffered = s->buffer_mode == 1;
  if (!s->ahead && length > kPiece) {
    const uint64_t end = s->retrieve->length(), position = s->retrieve->position();
    if (position < end && end - position > kPiece) {
      const uint64_t limit = buffered || length > UINT64_MAX - position ? UINT64_MAX : position + length;
      auto ahead = std::make_unique<ReadAhead>(s->retrieve.get(), s->log, limit);
      if (ahead->take_slots(std::min(limit, end) - position) && ahead->start()) s->ahead = std::move(ahead);
    }
  }
  uint64_t total = 0;
  if (s->ahead) {
    while (total < length) {
      const uint8_t* data = nullptr;
      bool incompressible = false;
      error_stack* failure = nullptr;
      const uint64_t n = s->ahead->next(length - total, &data, &incompressible, &failure);
      if (failure) return end_with_status(s, failure);
      if (n == 0) break;
      error_stack* es = nullptr;
      if (into != nullptr)
        std::memcpy(into + total, data, n);
      else
        es = incompressible ? tr_write_incompressible_e(tr, kReadData, data, n) : tr_write_e(tr, kReadData, data, n);
      if (es) return give_up_on_transport(s, es);
      s->ahead->consumed(n);
      total += n;
    }
    // An unbuffered read's helper stopped at its end: the retrieve is back
    // here, where the client stands.
    if (!buffered) s->ahead.reset();
  } else {
    std::vector<uint8_t>& piece = read_piece();
    if (into == nullptr && piece.size() < std::min(length, kPiece))
      piece.resize(static_cast<size_t>(std::min(length, kPiece)));
    while (total < length && !s->retrieve->at_end()) {
      uint64_t n = 0;
      const uint64_t at = s->retrieve->position();
      uint8_t* to = into != nullptr ? into + total : piece.data();
      if (error_stack* es = s->retrieve->read(s->log, to, std::min(length - total, kPiece), &n))
        return end_with_status(s, es);
      if (n == 0) break;
      total += n;
      if (into != nullptr) continue;
      // Data the pool could not compress would only fail the link coder again.
      error_stack* es = s->retrieve->incompressible(at, n) ? tr_write_incompressible_e(tr, kReadData, piece.data(), n)
                                                            : tr_write_e(tr, kReadData, piece.data(), n);
      if (es) return give_up_on_transport(s, es);
    }
  }
  error_stack* es = into != nullptr ? nullptr : tr_flush_e(tr, kReadData);
  if (!es) es = tr_write_u64_e(tr, kCount, total);
  if (es) return give_up_on_transport(s, es);
  return kGoOn;
}

Step serve_write(Server* s, bool shared) {
  bv_transact* tr = s->tr;
  if (s->access == 0) return refuse(s, BP_ERR_NETWORK, "Attempt to write with read-only access.");
  uint64_t length = 0;
  bool got = false;
  if (error_stack* es = wait_u64(tr, kLength, &length, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  if (shared) return serve_write_shared(s, length);
  if (length == 0) {
    if (error_stack* es = flush_buffer(s)) return end_with_status(s, es);
    return kGoOn;
  }
  uint64_t taken = 0;
  while (!tr_input_at_eot(tr) && taken < length) {
    const uint64_t want = std::min(kPiece - s->fill, length - taken);
    bool complete = false;
    uint64_t count = 0;
    if (error_stack* es = tr_read_exact_e(tr, kData, s->buffer.data() + s->fill, want, &complete, &count))
      return give_up_on_transport(s, es);
    s->fill += count;
    taken += count;
    if (s->fill == kPiece || tr_bytes_available(tr, kData) == 0)
      if (error_stack* es = flush_buffer(s)) return end_with_status(s, es);
    if (!complete) break;
  }
  return kGoOn;
}

Step serve_seek(Server* s) {
  uint64_t offset = 0;
  bool got = false;
  if (error_stack* es = wait_u64(s->tr, kLength, &offset, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  error_stack* es = nullptr;
  // The retrieve goes back from the read-ahead, which has run past the
  // place the client stands at.
  s->ahead.reset();
  if (s->mode == 0)
    es = s->retrieve->seek(s->log, offset);
  else
    es = errstack_chain(s->store->seek(s->log, offset), s->store->flush(s->log));
  if (es) return end_with_status(s, es);
  return kGoOn;
}

Step serve_close(Server* s) {
  bv_transact* tr = s->tr;
  uint8_t tag[32];
  error_stack* es = nullptr;
  bp_statistics_operation_t statistics;
  bp_statistics_operation_init(&statistics);
  statistics.valid = 0;
  error_stack* failure = nullptr;
  if (s->mode == 1) {
    es = s->store->finish(s->log, tag, s->tag_width);
    if (!es) {
      failure = tr_write_e(tr, kTagReply, tag, s->tag_width);
      // A store that was made is not failed by its statistics.
      if (error_stack* missing = s->store->operation_statistics(&statistics)) {
        bp_trans_log_error(s->log, missing);
        errstack_destroy(missing);
        statistics.valid = 0;
      }
    }
  }
  if (!failure) failure = bp_trans_put_error_fields(tr, es, 0, 1);
  if (!failure && s->mode == 1 && !es) failure = bp_trans_write_operation_statistics(tr, kStatistics, &statistics);
  if (es) {
    bp_trans_log_error(s->log, es);
    errstack_destroy(es);
  }
  if (!failure) failure = tr_send_eot_e(tr);
  if (!failure && !tr_input_at_eot(tr)) failure = tr_wait_for_eot_e(tr);
  if (!failure) failure = tr_end_e(tr);
  s->done = true;
  s->buffer.clear();
  if (failure) return give_up_on_transport(s, failure);
  return kGoOn;
}

Step serve_add_range(Server* s) {
  bv_transact* tr = s->tr;
  if (s->access == 0) return refuse(s, BP_ERR_NETWORK, "Attempt to write with read-only access.");
  uint8_t tag[32];
  bool got = false;
  if (error_stack* es = wait_for_bytes(tr, kSourceTag, s->tag_width, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  tr_read(tr, kSourceTag, tag, s->tag_width);
  uint64_t offset = 0, length = 0;
  if (error_stack* es = wait_u64(tr, kRangeOffset, &offset, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  if (error_stack* es = wait_u64(tr, kRangeLength, &length, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  if (error_stack* es = wait_for_bytes(tr, kAllowCorrupt, 1, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  char word[4] = {};
  tr_read(tr, kAllowCorrupt, word, 1);
  const uint64_t rest = word[0] == 'Y' ? 2 : word[0] == 'N' ? 1 : 0;
  if (rest == 0) {
    error_stack* es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Received an invalid store corrupt request.");
    bp_trans_log_error(s->log, es);
    errstack_destroy(es);
    s->result = 2;
    return kGiveUp;
  }
  if (error_stack* es = wait_for_bytes(tr, kAllowCorrupt, rest, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  tr_read(tr, kAllowCorrupt, word + 1, rest);
  const bool allow_corrupt = std::strcmp(word, "Yes") == 0;
  uint64_t appended = 0;
  bool corrupt = false;
  error_stack* es =
      s->store->add_range(s->log, tag, s->tag_width, allow_corrupt, offset, length, &appended, &corrupt);
  if (es) {
    appended = 0;
    corrupt = false;
  }
  if (length == 0 || !s->no_reply) {
    error_stack* failure = tr_write_u64_e(tr, kAppended, appended);
    if (!failure) failure = tr_flush_e(tr, kAppended);
    if (!failure) failure = tr_write_string_e(tr, kCorruptFlag, corrupt ? "Yes" : "No");
    if (!failure) failure = tr_flush_e(tr, kCorruptFlag);
    if (failure) {
      if (es) errstack_destroy(es);
      return give_up_on_transport(s, failure);
    }
  }
  if (es) return end_with_status(s, es);
  return kGoOn;
}

Step serve_get_tag(Server* s) {
  if (s->mode != 1) return kGoOn;
  uint8_t tag[32];
  if (error_stack* es = s->store->tag(s->log, tag, s->tag_width)) return end_with_status(s, es);
  if (error_stack* es = tr_write_e(s->tr, kTagReply, tag, s->tag_width)) return give_up_on_transport(s, es);
  return kGoOn;
}

Step serve_statistics(Server* s) {
  if (s->mode != 1) return kGoOn;
  bp_statistics_operation_t op;
  bp_statistics_operation_init(&op);
  // The client waits for the counters: a failure ends the transaction.
  if (error_stack* es = s->store->operation_statistics(&op)) return end_with_status(s, es);
  error_stack* es = tr_write_u64_e(s->tr, kStatistics, op.input_bytes);
  if (!es) es = tr_write_u64_e(s->tr, kStatistics, op.unique_before);
  if (!es) es = tr_write_u64_e(s->tr, kStatistics, op.unique_after);
  if (es) return give_up_on_transport(s, es);
  return kGoOn;
}

Step serve_command(Server* s) {
  bv_transact* tr = s->tr;
  bool got = false;
  if (error_stack* es = wait_for_bytes(tr, kCommand, 1, &got)) return give_up_on_transport(s, es);
  if (!got) return aborted_by_client(s);
  uint8_t command = 0;
  tr_read(tr, kCommand, &command, 1);
  if (s->fill > 0 && command != kWriteCommand)
    if (error_stack* es = flush_buffer(s)) return end_with_status(s, es);
  Step step = kGoOn;
  switch (command) {
    case kReadCommand: step = serve_read(s, false); break;
    case kReadSharedCommand: step = serve_read(s, true); break;
    case kWriteCommand: step = serve_write(s, false); break;
    case kWriteSharedCommand: step = serve_write(s, true); break;
    case kReleaseSegmentCommand: step = serve_release_segment(s); break;
    case kSeekCommand: step = serve_seek(s); break;
    case kAbortCommand: step = end_with_status(s, nullptr); break;
    case kCloseCommand: step = serve_close(s); break;
    case kAddRangeCommand: step = serve_add_range(s); break;
    case kGetTagCommand: step = serve_get_tag(s); break;
    case kStatisticsCommand: step = serve_statistics(s); break;
    case kAddRequestsCommand: step = serve_add_requests(s); break;
    case kNextRequestCommand: step = serve_next_request(s); break;
    case kCancelRequestCommand: step = serve_cancel_request(s); break;
    default:
      step = refuse(s, BP_ERR_NOT_SUPPORTED, "The server received an unknown command. Try upgrading the server.");
      break;
  }
  if (!s->done && s->store &&
      (command == kWriteCommand || command == kWriteSharedCommand || command == kAddRangeCommand ||
       command == kGetTagCommand)) {
    if (error_stack* es = s->store->flush(s->log)) {
      bp_trans_log_error(s->log, es);
      errstack_destroy(es);
    }
  }
  return step;
}

}  // namespace

int bp_trans_stream_serve(bv_transact* tr, bv_log* log, bp::StreamBlobSession* session, uint32_t tag_width,
                          uint32_t link_compression, const bp_trans_stream_colocation* colocation) {
  BV_ASSERT(tag_width > 0 && tag_width <= 32, "Pool tag width %u is out of range.", tag_width);
  Server s;
  s.tr = tr;
  s.log = log;
  s.session = session;
  s.tag_width = tag_width;
  s.colocation = colocation;
  Step step = serve_request(&s, link_compression);
  while (step == kGoOn && !s.done) step = serve_command(&s);
  BV_ASSERT(!(s.retrieve && s.store), "Both objects can't be in use!");
  s.ahead.reset();
  error_stack* es = nullptr;
  if (s.retrieve) es = s.retrieve->finish(log);
  if (s.store && !s.store->is_done()) es = errstack_chain(es, s.store->cancel(log));
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
  }
  forget_segment(&s);
  errstack_discard(s.colocation_refusal);
  return s.result;
}
