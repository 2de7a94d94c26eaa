#include "lib_brisvane_c/transact_send.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/signature.h"

namespace {

constexpr uint32_t kMagic1 = 0xd401d24f;
constexpr uint32_t kMagic2 = 0xe3e19a23;
constexpr uint32_t kDeadMagic1 = 0x2bfe2db0;
constexpr uint32_t kDeadMagic2 = 0x1c1e65dc;
constexpr uint64_t kPlainBlock = 8;
// Parcels built are held and written together once this many bytes wait
// (or when the transaction pushes them): one write for a request's
// channels instead of one per parcel, while a long stream still leaves
// in pieces of about this size.
constexpr uint64_t kHoldLimit = uint64_t{1} << 18;

// A buffer that only grows, so steady traffic allocates nothing.
struct Buffer {
  uint8_t* bytes;
  uint64_t capacity;
};

void reserve(Buffer* b, uint64_t n) {
  if (n <= b->capacity) return;
  if (b->bytes != nullptr) mem_free(b->bytes);
  b->bytes = static_cast<uint8_t*>(mem_alloc_large(n));
  b->capacity = n;
}

// As reserve, keeping the first keep bytes.
void grow(Buffer* b, uint64_t n, uint64_t keep) {
  if (n <= b->capacity) return;
  const uint64_t capacity = std::max(n, b->capacity * 2);
  auto* bytes = static_cast<uint8_t*>(mem_alloc_large(capacity));
  if (keep > 0) std::memcpy(bytes, b->bytes, keep);
  if (b->bytes != nullptr) mem_free(b->bytes);
  b->bytes = bytes;
  b->capacity = capacity;
}

void release(Buffer* b) {
  if (b->bytes != nullptr) mem_free(b->bytes);
  b->bytes = nullptr;
  b->capacity = 0;
}

// The lane's parcels wait in slabs, built one after another into the slab
// the caller fills while the lane's thread writes from the oldest.
constexpr int kSlabs = 4;
constexpr uint64_t kSlabBytes = uint64_t{1} << 20;

struct Slab {
  Buffer buffer{};
  uint64_t ready = 0;   // bytes built and handed over
  uint64_t sent = 0;    // bytes written (or dropped after a failure)
  bool closed = false;  // the caller builds in the next slab now
};

}  // namespace

// A thread that ciphers and writes the parcels the caller builds, in the
// order built: the cipher chain is serial, and on a busy stream it is the
// largest part of a send, so it runs beside the caller's own work.
struct send_lane {
  bv_mutex* mutex = nullptr;
  condition* changed = nullptr;
  bv_thread* thread = nullptr;
  Slab slabs[kSlabs];
  int build = 0;  // the slab parcels are built in
  int write = 0;  // the slab the thread writes from
  bool stop = false;
  error_stack* error = nullptr;  // the first failed write; later parcels are dropped
};

struct transact_send {
  uint32_t magic1;
  bv_client_server* cs;
  uint32_t parcel_count;
  int32_t compression[TR_CHANNELS];
  bool data_crc[TR_CHANNELS];
  bv_signature* crc;
  bv_encryption* cipher;
  bv_random random;
  transact_send_filler filler;
  void* filler_context;
  Buffer held;          // parcels built and not yet written, in order
  uint64_t held_bytes;  // how much of held they fill
  Buffer compressed;
  send_lane* lane;
  uint32_t magic2;
};

namespace {

void fill(transact_send* s, uint8_t* bytes, size_t n) {
  if (n == 0) return;
  if (s->filler != nullptr) s->filler(s->filler_context, bytes, n);
  else bv_random_fill_words(&s->random, bytes, n);
}

void check_channel(uint32_t channel) { BV_ASSERT(channel < TR_CHANNELS, "Channel out of range!"); }

// The connection's write error, then what failed.
error_stack* write_failure(transact_send* s, const char* what) {
  error_stack* es = cs_get_write_error(s->cs);
  es = errstack_create_or_add(es, kCsErrNetwork, "%s", what);
  errstack_set_code(es, kCsErrNetwork);
  return es;
}

}  // namespace

void transact_send_check(const transact_send* s) {
  if (s == nullptr) BV_FAIL("p_transact_send: Object is NULL.");
  else if (s->magic1 != kMagic1) BV_FAIL("p_transact_send: Mag1.");
  else if (s->magic2 != kMagic2) BV_FAIL("p_transact_send: Mag2.");
}

error_stack* transact_send_create(bv_client_server* cs, transact_send** out) {
  auto* s = static_cast<transact_send*>(mem_alloc(sizeof(transact_send)));
  std::memset(s, 0, sizeof *s);
  s->magic1 = kMagic1;
  s->cs = cs;
  for (bool& on : s->data_crc) on = true;
  s->crc = signature_create(SIG_CRC32);
  bv_random_init(&s->random, ms_random_seed());
  s->magic2 = kMagic2;
  *out = s;
  return nullptr;
}

void transact_send_destroy(transact_send* s) {
  transact_send_check(s);
  errstack_discard(transact_send_stop_lane(s));
  signature_destroy(s->crc);
  if (s->cipher != nullptr) bv_encryption_destroy(s->cipher);
  bv_random_finalise(&s->random);
  release(&s->held);
  release(&s->compressed);
  s->magic1 = kDeadMagic1;
  s->magic2 = kDeadMagic2;
  mem_free(s);
}

namespace {

// Ciphers n bytes of whole parcels in place and writes them.
error_stack* put_out(transact_send* s, uint8_t* p, uint64_t n) {
  if (s->cipher != nullptr) {
    size_t produced = 0;
    bv_cipher_update(s->cipher, p, n, p, n, &produced);
    BV_ASSERT(produced == n, "transact_send.send_parcel: Encrypted data wrong size.");
  }
  if (!cs_write(s->cs, p, static_cast<int64_t>(n))) return write_failure(s, "Error writing parcel to client server.");
  if (!cs_flush(s->cs)) return write_failure(s, "Error flushing parcel to client server.");
  return nullptr;
}

bool slab_done(const Slab& slab) { return slab.sent == slab.ready && !slab.closed; }

void lane_main(void* argument) {
  auto* s = static_cast<transact_send*>(argument);
  send_lane* l = s->lane;
  bv::MutexLock hold(l->mutex);
  for (;;) {
    Slab& slab = l->slabs[l->write];
    if (slab.sent < slab.ready) {
      uint8_t* p = slab.buffer.bytes + slab.sent;
      const uint64_t n = slab.ready - slab.sent;
      const bool failed = l->error != nullptr;
      bv_mutex_unlock(l->mutex);
      error_stack* es = failed ? nullptr : put_out(s, p, n);
      bv_mutex_lock(l->mutex);
      slab.sent += n;
      if (es != nullptr) {
        l->error = es;
        // A reader waiting for the answer to what was not sent would wait
        // for ever: the connection ends now (after the error is kept, so
        // that the reader's failure finds it).
        cs_shut_down(s->cs);
      }
      condition_broadcast(l->changed);
    } else if (slab.closed) {
      slab.ready = slab.sent = 0;
      slab.closed = false;
      l->write = (l->write + 1) % kSlabs;
      condition_broadcast(l->changed);
    } else if (l->stop) {
      return;
    } else {
      condition_wait(l->changed);
    }
  }
}

// Room for a parcel of n bytes at the end of the slab being built, or null
// once a write has failed.
uint8_t* lane_room(send_lane* l, uint64_t n) {
  bv::MutexLock hold(l->mutex);
  for (;;) {
    if (l->error != nullptr) return nullptr;
    Slab& slab = l->slabs[l->build];
    if (slab.closed) {
      // Filled a round ago and not yet written.
      condition_wait(l->changed);
      continue;
    }
    if (slab.ready + n <= slab.buffer.capacity) return slab.buffer.bytes + slab.ready;
    if (slab.ready == 0) {
      // Empty: the thread holds none of it.
      reserve(&slab.buffer, std::max(n, kSlabBytes));
      return slab.buffer.bytes;
    }
    slab.closed = true;
    condition_broadcast(l->changed);
    l->build = (l->build + 1) % kSlabs;
  }
}

void lane_hand_over(send_lane* l, uint64_t n) {
  bv::MutexLock hold(l->mutex);
  l->slabs[l->build].ready += n;
  condition_broadcast(l->changed);
}

error_stack* lane_error(send_lane* l) {
  bv::MutexLock hold(l->mutex);
  return l->error != nullptr ? errstack_copy(l->error) : nullptr;
}

error_stack* send_one(transact_send* s, uint32_t channel, uint32_t transaction, uint16_t flags, const void* data,
                      uint64_t length, bool known_incompressible) {
  transact_send_check(s);
  check_channel(channel);
  signature_reset(s->crc);
  static const uint8_t kNothing = 0;
  // Data known not to compress gets the stored block the coder's attempt
  // would end in, without the attempt, made straight in the parcel.
  bool stored_in_place = false;
  uint64_t source_length = length;
  if (flags & TR_PARCEL_EOT) {
    BV_ASSERT(!(flags & TR_PARCEL_EOC), "transact_send.send_parcel: EOT+EOC.");
    BV_ASSERT(length == 0, "transact.send_parcel: EOT and (blk_len>0).");
  } else if (s->compression[channel] != 0) {
    flags |= TR_PARCEL_COMPRESSED;
    if (known_incompressible) {
      stored_in_place = true;
      length += BV_COMPRESS_HEADER_SIZE;
    } else {
      reserve(&s->compressed, length + BV_COMPRESS_HEADER_SIZE);
      uint64_t block = 0;
      error_stack* es = bv_compress(static_cast<uint32_t>(s->compression[channel]), 2, length > 0 ? data : &kNothing,
                                    length, s->compressed.bytes, s->compressed.capacity, &block);
      if (es != nullptr) {
        errstack_destroy(es);
        BV_FAIL("transact_send -> compress_compress_this(): Should never fail.");
      }
      data = s->compressed.bytes;
      length = block;
    }
  }
  const uint64_t block_size = s->cipher != nullptr ? bv_encryption_block_size(s->cipher) : kPlainBlock;
  const uint64_t prefix = calcpad(TR_PARCEL_HEADER, block_size);
  const uint64_t padding = calcpad(prefix + length + 24, block_size);
  BV_ASSERT(padding < block_size, "transact_send.send_parcel: Padding.");
  const uint64_t total = prefix + length + padding + 24;
  BV_ASSERT(total % block_size == 0, "transact_send.send_parcel: Length.");
  BV_ASSERT(length <= 0xFFFFFFFFull, "Overflow.");
  uint8_t* p = nullptr;
  if (s->lane != nullptr) {
    p = lane_room(s->lane, total);
    if (p == nullptr) return lane_error(s->lane);
  } else {
    if (s->held_bytes > 0 && s->held_bytes + total > kHoldLimit) {
      if (error_stack* es = transact_send_push(s)) return es;
    }
    grow(&s->held, s->held_bytes + total, s->held_bytes);
    p = s->held.bytes + s->held_bytes;
  }
  const uint32_t number = ++s->parcel_count;
  const bool covered = s->data_crc[channel];
  if (!covered) flags |= TR_PARCEL_NO_DATA_CRC;
  fill(s, p, prefix);
  uint8_t* header = p + prefix;
  en_put_be4(header, number);
  en_put_be4(header + 4, transaction);
  en_put_be2(header + 8, static_cast<uint16_t>(channel));
  en_put_be2(header + 10, flags);
  en_put_be4(header + 12, static_cast<uint32_t>(length));
  signature_update(s->crc, p, prefix + 16);
  en_put_be4(header + 16, signature_result_u32(s->crc));
  signature_update(s->crc, header + 16, 4);
  uint8_t* body = header + TR_PARCEL_HEADER;
  if (stored_in_place) {
    uint64_t block = 0;
    error_stack* es = bv_compress(0, 2, source_length > 0 ? data : &kNothing, source_length, body, length, &block);
    if (es != nullptr || block != length) {
      errstack_discard(es);
      BV_FAIL("transact_send -> compress_compress_this(): Should never fail.");
    }
  } else if (length > 0) {
    std::memcpy(body, data, length);
  }
  fill(s, body + length, padding);
  if (covered) signature_update(s->crc, body, length + padding);
  en_put_be4(body + length + padding, signature_result_u32(s->crc));

  if (s->lane == nullptr) {
    s->held_bytes += total;
    return s->held_bytes >= kHoldLimit ? transact_send_push(s) : nullptr;
  }
  lane_hand_over(s->lane, total);
  return nullptr;
}

}  // namespace

error_stack* send_parcel(transact_send* s, uint32_t channel, uint32_t transaction, uint16_t flags,
                         const void* data, uint64_t length) {
  return send_one(s, channel, transaction, flags, data, length, false);
}

error_stack* send_parcel_incompressible(transact_send* s, uint32_t channel, uint32_t transaction, uint16_t flags,
                                        const void* data, uint64_t length) {
  return send_one(s, channel, transaction, flags, data, length, true);
}

void transact_send_set_compress(transact_send* s, uint32_t channel, uint32_t algorithm) {
  transact_send_check(s);
  check_channel(channel);
  BV_ASSERT(algorithm != BV_COMPRESS_NONE, "Compress type \"none\" not supported.");
  BV_ASSERT(s->compression[channel] == 0, "Enabling compression when already enabled.");
  s->compression[channel] = static_cast<int32_t>(algorithm);
}

void transact_send_clear_compress(transact_send* s) {
  transact_send_check(s);
  for (int32_t& c : s->compression) c = 0;
}

void transact_send_crc_off(transact_send* s, uint32_t channel) {
  transact_send_check(s);
  check_channel(channel);
  s->data_crc[channel] = false;
}

void transact_send_crc_on(transact_send* s) {
  transact_send_check(s);
  for (bool& on : s->data_crc) on = true;
}

void transact_send_encrypt(transact_send* s, uint32_t cipher, const void* key, size_t key_length) {
  transact_send_check(s);
  BV_ASSERT(s->cipher == nullptr, "transact_send_encrypt: Encryption already on.");
  // Parcels built before go out plain.
  errstack_discard(transact_send_push(s));
  errstack_discard(transact_send_settle_lane(s));
  s->cipher = bv_encryption_create(cipher, BV_CIPHER_ENCRYPT, key, key_length);
}

bool transact_send_is_encrypted(const transact_send* s) {
  transact_send_check(s);
  return s->cipher != nullptr;
}

error_stack* transact_send_push(transact_send* s) {
  transact_send_check(s);
  if (s->held_bytes == 0) return nullptr;
  const uint64_t n = s->held_bytes;
  // A failed write drops what was held: the connection is done for.
  s->held_bytes = 0;
  return put_out(s, s->held.bytes, n);
}

uint64_t transact_send_held(const transact_send* s) {
  transact_send_check(s);
  return s->held_bytes;
}

uint32_t transact_send_parcel_count(const transact_send* s) {
  transact_send_check(s);
  return s->parcel_count;
}

void transact_send_set_filler(transact_send* s, transact_send_filler filler, void* context) {
  transact_send_check(s);
  s->filler = filler;
  s->filler_context = context;
}

bool transact_send_start_lane(transact_send* s) {
  transact_send_check(s);
  if (s->lane != nullptr) return true;
  // The lane writes after what is held, never before it.
  if (error_stack* es = transact_send_push(s)) {
    errstack_destroy(es);
    return false;
  }
  auto* l = new (mem_alloc(sizeof(send_lane))) send_lane();
  l->mutex = bv_mutex_create("transact send lane", false, kBvMutexRankNone);
  l->changed = l->mutex != nullptr ? condition_create(l->mutex) : nullptr;
  s->lane = l;
  if (l->changed != nullptr) l->thread = bv_thread_create(lane_main, s, "tr_send_lane");
  if (l->thread != nullptr) return true;
  errstack_discard(transact_send_stop_lane(s));
  return false;
}

error_stack* transact_send_settle_lane(transact_send* s) {
  transact_send_check(s);
  send_lane* l = s->lane;
  if (l == nullptr) return nullptr;
  bv::MutexLock hold(l->mutex);
  while (!std::all_of(std::begin(l->slabs), std::end(l->slabs), slab_done)) condition_wait(l->changed);
  return l->error != nullptr ? errstack_copy(l->error) : nullptr;
}

error_stack* transact_send_lane_error(transact_send* s) {
  transact_send_check(s);
  return s->lane != nullptr ? lane_error(s->lane) : nullptr;
}

error_stack* transact_send_stop_lane(transact_send* s) {
  transact_send_check(s);
  send_lane* l = s->lane;
  if (l == nullptr) return nullptr;
  error_stack* es = nullptr;
  if (l->thread != nullptr) {
    es = transact_send_settle_lane(s);
    bv_mutex_lock(l->mutex);
    l->stop = true;
    condition_broadcast(l->changed);
    bv_mutex_unlock(l->mutex);
    bv_thread_join(l->thread);
  }
  for (Slab& slab : l->slabs) release(&slab.buffer);
  errstack_discard(l->error);
  if (l->changed != nullptr) condition_destroy_free(l->changed);
  if (l->mutex != nullptr) bv_mutex_destroy_free(l->mutex);
  l->~send_lane();
  mem_free(l);
  s->lane = nullptr;
  return es;
}
