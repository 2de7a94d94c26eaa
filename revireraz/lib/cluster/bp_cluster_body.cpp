#include "revireraz/lib/cluster/bp_cluster_body.h"

#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_kept_buffers.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint32_t kBodyMagic1 = 0xB7E85E98;
constexpr uint32_t kBodyMagic2 = 0x61C3E933;
constexpr uint32_t kBodyDead1 = 0x4817A167;
constexpr uint32_t kBodyDead2 = 0x9E3C16CC;
constexpr uint32_t kContextMagic1 = 0xD1BCF3DE;
constexpr uint32_t kContextMagic2 = 0xE7C1970F;
constexpr uint32_t kContextDead1 = 0x2E430C21;
constexpr uint32_t kContextDead2 = 0x183E68F0;
constexpr size_t kAlignment = 512;

// Buffers of bodies that were let go (most often by the queue once a body is
// written), kept for the next bodies: every page of a fresh allocation of
// this size costs a fault and the kernel's zeroing, which is more than
// filling it. Only a few, and only large ones, are kept. Their old bytes are
// never read: a body is filled element after element and padded before any
// of it is written or read back.
constexpr uint64_t kSpareMinimum = 1 << 20;
constexpr size_t kMostSpares = 4;

bp_kept_buffers& TheSpares() {
  static auto* spares = new bp_kept_buffers(kMostSpares);  // never destroyed: bodies may die during exit
  return *spares;
}

// A buffer for a large body: a kept one no larger than a new one would be,
// else a new one of whole huge-page frames, so that a body a little larger
// than this one (a cluster's next write copy, one store further on) still
// fits in it once it is kept. NULL for a small body or when memory is
// refused: the caller allocates.
uint8_t* LargeBuffer(uint64_t size) {
  if (size < kSpareMinimum) return nullptr;
  const uint64_t largest = std::max(2 * size + 1, bp_kept_buffers::made_capacity(size));
  if (void* data = TheSpares().take(size, largest)) return static_cast<uint8_t*>(data);
  return static_cast<uint8_t*>(bp_kept_buffers::make(size));
}

// Keeps the buffer for a later body, or frees it.
void KeepOrFree(uint8_t* data) {
  if (mem_aligned_length(data) >= kSpareMinimum)
    TheSpares().give_back(data);
  else
    mem_aligned_free(data);
}

// Whether a body already holding data can take the new size without a
// reallocation: it fits, and no more than half the buffer would lie idle.
bool FitsInPlace(const uint8_t* data, uint64_t size) {
  uint64_t capacity = mem_aligned_length(data);
  return size <= capacity && size >= capacity / 2;
}

}  // namespace

struct bp_cluster_body {
  uint32_t magic1 = kBodyMagic1;
  uint64_t size = 0;
  uint8_t* data = nullptr;
  uint32_t magic2 = kBodyMagic2;
};

struct bp_cluster_context {
  uint32_t magic1 = kContextMagic1;
  bv_signature* hash = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t buffer_size = 0;
  bool analysis = false;
  uint32_t magic2 = kContextMagic2;
};

void bp_cluster_body_check(const bp_cluster_body* body) {
  if (body == nullptr) BV_FAIL("Cluster body is NULL.");
  if (body->magic1 != kBodyMagic1) BV_FAIL("Cluster body MAG1.");
  if (body->magic2 != kBodyMagic2) BV_FAIL("Cluster body MAG2.");
}

bp_cluster_body* bp_cluster_body_create_empty() { return new bp_cluster_body(); }

error_stack* bp_cluster_body_create(bp_statistics_t* stats, bv_log* log, const char* reference, uint64_t size,
                                    bp_cluster_body** out) {
  *out = nullptr;
  bp_cluster_body* body = bp_cluster_body_create_empty();
  if (error_stack* e = bp_cluster_body_try_resize(stats, log, reference, body, size)) {
    bp_cluster_body_destroy(body);
    return e;
  }
  *out = body;
  return nullptr;
}

error_stack* bp_cluster_body_duplicate(bp_statistics_t* stats, bv_log* log, const char* reference,
                                       const bp_cluster_body* body, bp_cluster_body** out) {
  bp_cluster_body_check(body);
  *out = nullptr;
  bp_cluster_body* copy = bp_cluster_body_create_empty();
  if (error_stack* e = bp_cluster_body_set(stats, log, reference, copy, body->data, body->size)) {
    bp_cluster_body_destroy(copy);
    return e;
  }
  *out = copy;
  return nullptr;
}

uint8_t* bp_cluster_body_get_data(const bp_cluster_body* body) {
  bp_cluster_body_check(body);
  return body->data;
}

uint64_t bp_cluster_body_get_size(const bp_cluster_body* body) {
  bp_cluster_body_check(body);
  return body->size;
}

void bp_cluster_body_resize(bp_cluster_body* body, uint64_t size) {
  bp_cluster_body_check(body);
  if (body->data == nullptr) {
    body->data = LargeBuffer(size);
    if (body->data == nullptr) body->data = static_cast<uint8_t*>(mem_aligned_alloc_large(size, kAlignment));
  } else if (size > mem_aligned_length(body->data)) {
    // Shrinking keeps the buffer: a filling cluster pads its body after
    // every store and grows it again for the next one.
    void* data = body->data;
    mem_aligned_realloc(&data, size);
    body->data = static_cast<uint8_t*>(data);
  }
  body->size = size;
}

error_stack* bp_cluster_body_try_resize(bp_statistics_t*, bv_log*, const char* reference, bp_cluster_body* body,
                                        uint64_t size) {
  bp_cluster_body_check(body);
  if (size == body->size && (body->data != nullptr || size == 0)) return nullptr;
  if (body->data == nullptr) {
    void* data = LargeBuffer(size);
    if (data == nullptr) {
      if (error_stack* e = bp_wrapper_try_alloc_aligned(reference, size, kAlignment, &data)) return e;
    }
    body->data = static_cast<uint8_t*>(data);
  } else if (!FitsInPlace(body->data, size)) {
    void* data = body->data;
    if (error_stack* e = bp_wrapper_try_realloc_aligned(reference, &data, size)) return e;
    body->data = static_cast<uint8_t*>(data);
  }
  body->size = size;
  return nullptr;
}

error_stack* bp_cluster_body_set(bp_statistics_t* stats, bv_log* log, const char* reference, bp_cluster_body* body,
                                 const void* bytes, uint64_t size) {
  if (error_stack* e = bp_cluster_body_try_resize(stats, log, reference, body, size)) return e;
  if (size > 0) std::memcpy(body->data, bytes, size);
  return nullptr;
}

void bp_cluster_body_destroy(bp_cluster_body* body) {
  bp_cluster_body_check(body);
  body->magic1 = kBodyDead1;
  body->magic2 = kBodyDead2;
  if (body->data != nullptr) KeepOrFree(body->data);
  delete body;
}

uint64_t bp_cluster_body_release_spares() { return TheSpares().release(); }

uint64_t bp_cluster_body_max_size(const bp_settings_t* settings) {
  uint64_t body = static_cast<uint64_t>(bp_settings_get_int(settings, 23));
  uint64_t unit = static_cast<uint64_t>(bp_settings_get_int(settings, 53));
  if (unit == 0) BV_FAIL("OptimumBlockTransferSize must not be 0.");
  uint64_t size = body / unit * unit;
  return size == 0 ? unit : size;
}

bool bp_cluster_cache_index_enabled(const bp_settings_t* settings) {
  if (bp_settings_get_int(settings, 195) != 1) return false;
  int64_t index_cache_mode = bp_settings_get_int(settings, 13);
  return index_cache_mode == 0 || index_cache_mode == 1 || bp_settings_get_int(settings, 105) > 1;
}

void bp_cluster_context_check(const bp_cluster_context* c) {
  if (c == nullptr) BV_FAIL("Cluster context is NULL.");
  if (c->magic1 != kContextMagic1) BV_FAIL("Cluster context MAG1.");
  if (c->magic2 != kContextMagic2) BV_FAIL("Cluster context MAG2.");
}

bp_cluster_context* bp_cluster_context_create(const bp_settings_t* settings) {
  auto* c = new bp_cluster_context();
  c->hash = signature_create(bp_settings_get_hash_function(settings));
  c->buffer_size = static_cast<uint32_t>(bp_settings_get_int(settings, 4) + 4);
  c->buffer = static_cast<uint8_t*>(mem_alloc(c->buffer_size));
  c->analysis = bp_settings_get_int(settings, 51) == 1;
  return c;
}

void bp_cluster_context_destroy(bp_cluster_context* c) {
  bp_cluster_context_check(c);
  c->magic1 = kContextDead1;
  c->magic2 = kContextDead2;
  mem_free(c->buffer);
  signature_destroy(c->hash);
  delete c;
}

bv_signature* bp_cluster_context_get_hash(const bp_cluster_context* c) {
  bp_cluster_context_check(c);
  return c->hash;
}

uint8_t* bp_cluster_context_get_buffer(const bp_cluster_context* c) {
  bp_cluster_context_check(c);
  return c->buffer;
}

uint32_t bp_cluster_context_get_buffer_size(const bp_cluster_context* c) {
  bp_cluster_context_check(c);
  return c->buffer_size;
}

bool bp_cluster_context_is_analysis(const bp_cluster_context* c) {
  bp_cluster_context_check(c);
  return c->analysis;
}
