/*
 * Gives streamed requests one interface over three kinds of storage: caller memory, an owned
 * block, or a named shared segment. Creating a shared buffer only records the segment's name, kind
 * and length; the first take maps it, and later takes just add the current offset to the stored
 * address. Destroy undoes whatever creation and mapping acquired, using the mapped and owns_data
 * flags to decide. Bad argument values come back as error stacks, while broken internal rules go
 * to BV_FAIL. A separate helper computes a staging buffer size and touches no buffer.
 */
#include "revireraz/lib/pipeline/bp_stream_buffer.h"

#include <string>

#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_huge_page.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"

namespace {

constexpr uint32_t kMagic1 = 0x81b94c8a, kMagic2 = 0x8086728d;
// Bitwise complements of the two live values, written on destroy so that a dead record cannot
// match the check.
constexpr uint32_t kDead1 = 0x7e46b375, kDead2 = 0x7f798d72;

// The format must contain exactly one %lu, which the cast to unsigned long matches.
error_stack* Invalid(const char* format, uint64_t value) {
  error_stack* e = errstack_create(BP_ERR_INVALID_ARGUMENT, format, static_cast<unsigned long>(value));
  return e;
}

// Used by the allocating and shared constructors; the caller-memory constructor accepts its length
// unchecked. A length equal to the maximum passes.
error_stack* CheckLength(uint64_t length) {
  if (length == 0) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Zero buffer length.");
  if (length > BP_STREAM_BUFFER_MAX_LENGTH) {
    error_stack* e = Invalid("Stream buffer length %lu is too large.", length);
    errstack_add(e, "The largest stream buffer is %lu bytes.", static_cast<unsigned long>(BP_STREAM_BUFFER_MAX_LENGTH));
    return e;
  }
  return nullptr;
}

}  // namespace

struct bp_stream_buffer {
  uint32_t magic1 = kMagic1;
  uint32_t type = BP_STREAM_BUFFER_MEMORY;
  uint8_t* data = nullptr;  // NULL for a shared buffer until mapped
  // The length asked for at creation. A mapped segment may be larger, but the excess is never
  // counted here.
  uint64_t length = 0;
  std::string segment_name;
  uint32_t segment_kind = 0;
  bv_shared_memory* segment = nullptr;      // attached by the buffer itself
  bp::SegmentRegistry* registry = nullptr;  // or mapped through the server's registry
  // Set only once mapping has fully succeeded; take and destroy both rely on it.
  bool mapped = false;
  uint64_t offset = 0;
  // True only for blocks from the allocating constructor, so destroy leaves caller memory and
  // segment addresses alone.
  bool owns_data = false;
  uint32_t magic2 = kMagic2;
};

// The magics are the first and last fields, so a stray write over either end of the record is
// likely to be noticed.
void bp_stream_buffer_check(const bp_stream_buffer* b) {
  if (b == nullptr) BV_FAIL("p_stream_buffer is NULL.");
  if (b->magic1 != kMagic1) BV_FAIL("Magic 1.");
  if (b->magic2 != kMagic2) BV_FAIL("Magic 2.");
}

bp_stream_buffer* bp_stream_buffer_create_memory(void* address, uint64_t length) {
  auto* b = new bp_stream_buffer();
  b->data = static_cast<uint8_t*>(address);
  b->length = length;
  return b;
}

error_stack* bp_stream_buffer_create_alloc(uint64_t length, bp_stream_buffer** out) {
  if (error_stack* e = CheckLength(length)) return e;
  void* block = mem_try_alloc_large(length);
  if (block == nullptr) {
    error_stack* e = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Internal reference #3F0C6B52.");
    errstack_add(e, "Out of memory or other system resources.");
    errstack_add(e, "Cannot allocate a stream buffer of %lu bytes.", static_cast<unsigned long>(length));
    return e;
  }
  bp_stream_buffer* b = bp_stream_buffer_create_memory(block, length);
  b->owns_data = true;
  *out = b;
  return nullptr;
}

error_stack* bp_stream_buffer_create_shared(bp::SegmentRegistry* registry, const char* name, uint32_t kind,
                                            uint64_t length, bp_stream_buffer** out) {
  if (error_stack* e = CheckLength(length)) return e;
  if (name == nullptr || name[0] == '\0')
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Shared memory segment name is empty.");
  if (kind != BV_SHM_POSIX && kind != BV_SHM_XSI) return Invalid("Unsupported shared memory kind %lu.", kind);
  auto* b = new bp_stream_buffer();
  b->type = BP_STREAM_BUFFER_SHARED;
  b->length = length;
  b->segment_name = name;
  b->segment_kind = kind;
  // Borrowed, and used again at destroy to drop the reference.
  b->registry = registry;
  *out = b;
  return nullptr;
}

namespace {

// Leaves data, mapped and segment untouched on failure, so a later take may try again.
error_stack* Map(bp_stream_buffer* b, bv_log* log) {
  if (b->type != BP_STREAM_BUFFER_SHARED) BV_FAIL("Buffer type must be shared.");
  void* address = nullptr;
  uint64_t length = 0;
  if (b->registry != nullptr) {
    uint32_t kind = 0;
    if (error_stack* e = b->registry->map(log, b->segment_name.c_str(), b->segment_kind, &address, &length, &kind))
      return e;
    // The registry has already counted a reference here. It must be given back now, because mapped
    // stays false and destroy would skip it.
    if (length < b->length) {
      // A release failure is only logged, since the caller gets the length error built below.
      if (error_stack* r = b->registry->release(log, b->segment_name.c_str())) {
        BP_LOG_ERRSTACK(log, LOG_WARNING, r, "Error releasing shared memory segment %s.", b->segment_name.c_str());
        errstack_destroy(r);
      }
    } else {
      b->segment_kind = kind;
    }
  } else {
    rope* key = rope_create_from_text(b->segment_name.c_str());
    bv_shared_memory* segment = nullptr;
    error_stack* e = bv_shared_memory_attach(key, b->segment_kind, BV_SHM_READ_WRITE, &segment);
    // Freed before the result is tested so that the error return does not leak the key.
    rope_destroy(key);
    if (e != nullptr) return e;
    address = bv_shared_memory_address(segment);
    length = bv_shared_memory_length(segment);
    if (length < b->length) {
      if (error_stack* d = bv_shared_memory_detach(segment)) errstack_destroy(d);
      bv_shared_memory_destroy(segment);
    } else {
      b->segment = segment;
      b->segment_kind = bv_shared_memory_kind(segment);
    }
  }
  // Both branches meet here with length holding the segment's real size. A 4096-byte buffer over a
  // 1000-byte segment has already been unmapped above and only needs its error.
  if (length < b->length) {
    error_stack* e = errstack_create(BP_ERR_INVALID_ARGUMENT, "Buffer length exceeds shared memory segment size.");
    errstack_add(e, "Buffer length %lu, segment %s holds %lu bytes.", static_cast<unsigned long>(b->length),
                 b->segment_name.c_str(), static_cast<unsigned long>(length));
    return e;
  }
  b->data = static_cast<uint8_t*>(address);
  b->mapped = true;
  return nullptr;
}

}  // namespace

error_stack* bp_stream_buffer_take(bp_stream_buffer* b, bv_log* log, uint8_t** out) {
  bp_stream_buffer_check(b);
  if (out == nullptr) BV_FAIL("Null output buffer.");
  // Each new take, for example after moving the offset, needs the caller to clear its pointer
  // first.
  if (*out != nullptr) BV_FAIL("Buffer container is in use.");
  if (b->type == BP_STREAM_BUFFER_SHARED && !b->mapped) {
    if (b->segment != nullptr) BV_FAIL("Shared memory object exists without mapping.");
    if (error_stack* e = Map(b, log)) return e;
  }
  *out = b->data + b->offset;
  return nullptr;
}

uint32_t bp_stream_buffer_get_type(const bp_stream_buffer* b) {
  bp_stream_buffer_check(b);
  return b->type;
}

uint64_t bp_stream_buffer_get_length(const bp_stream_buffer* b) {
  bp_stream_buffer_check(b);
  return b->length;
}

uint64_t bp_stream_buffer_get_offset(const bp_stream_buffer* b) {
  bp_stream_buffer_check(b);
  return b->offset;
}

uint64_t bp_stream_buffer_get_remaining(const bp_stream_buffer* b) {
  bp_stream_buffer_check(b);
  // Cannot wrap below zero, because set_offset refuses anything at or past the length.
  return b->length - b->offset;
}

error_stack* bp_stream_buffer_set_offset(bp_stream_buffer* b, uint64_t offset) {
  bp_stream_buffer_check(b);
  // For a length of 10, offset 9 is accepted and 10 is refused, so a completely filled buffer
  // cannot be expressed through the offset.
  if (offset >= b->length) {
    error_stack* e = errstack_create(BP_ERR_INVALID_ARGUMENT, "Offset exceeds length.");
    errstack_add(e, "Offset %lu, buffer length %lu.", static_cast<unsigned long>(offset),
                 static_cast<unsigned long>(b->length));
    return e;
  }
  b->offset = offset;
  return nullptr;
}

const char* bp_stream_buffer_get_shared_name(const bp_stream_buffer* b) {
  bp_stream_buffer_check(b);
  if (b->type != BP_STREAM_BUFFER_SHARED) BV_FAIL("Buffer type must be shared.");
  return b->segment_name.c_str();
}

uint32_t bp_stream_buffer_get_shared_kind(const bp_stream_buffer* b) {
  bp_stream_buffer_check(b);
  if (b->type != BP_STREAM_BUFFER_SHARED) BV_FAIL("Buffer type must be shared.");
  return b->segment_kind;
}

void bp_stream_buffer_destroy(bp_stream_buffer* b, bv_log* log) {
  bp_stream_buffer_check(b);
  // A shared buffer that was never taken, or whose mapping failed, holds no reference and has
  // nothing to release.
  if (b->type == BP_STREAM_BUFFER_SHARED && b->mapped) {
    error_stack* e = nullptr;
    if (b->registry != nullptr) {
      e = b->registry->release(log, b->segment_name.c_str());
    } else {
      if (b->segment == nullptr) BV_FAIL("NULL shared memory object.");
      e = bv_shared_memory_detach(b->segment);
      bv_shared_memory_destroy(b->segment);
    }
    // Cleanup continues after a failed detach, so the record is freed either way.
    if (e != nullptr) {
      BP_LOG_ERRSTACK(log, LOG_WARNING, e, "Error detaching shared memory segment %s.", b->segment_name.c_str());
      errstack_destroy(e);
    }
  }
  if (b->owns_data) mem_free(b->data);
  b->magic1 = kDead1;
  b->magic2 = kDead2;
  delete b;
}

uint64_t bp_store_buffer_size(uint64_t store_buffer_size, uint64_t step, uint32_t filter_type) {
  uint64_t size = store_buffer_size / (filter_type == 1 ? 2 : 3);
  // Avoids a modulo by zero below.
  if (step == 0) step = 1;
  size -= size % step;
  // With 16 MiB, step 1000 and filter type 2, 16777216 / 3 gives 5592405, trimmed to 5592000, then
  // raised to 6291456 (6 MiB). The final figure therefore need not be a multiple of step.
  return mem_huge_page_round_up(size);
}
