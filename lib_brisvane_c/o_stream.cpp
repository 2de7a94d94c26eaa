/*
 * Copies written bytes to a list of sinks, directly or through one buffer. The text, line, number
 * and printf writers all end in write_locked, which counts the bytes and then buffers them or
 * passes them on. Buffered bytes leave when a write no longer fits or when os_flush is called. The
 * public calls check the stream's magic numbers before they take its mutex, and the helpers
 * to_sinks, drain and write_locked rely on the mutex being held already.
 */
#include "lib_brisvane_c/o_stream.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0x704DD72D;
constexpr uint32_t kMagic2 = 0xE70CFD2F;

// The context is the caller's and is never freed here; it has to stay valid while attached. flush
// may be null.
struct Sink {
  void* context;
  os_write_fn write;
  os_flush_fn flush;
};

void rope_sink(void* context, const void* bytes, uint64_t length) {
  rope_append_bytes(static_cast<rope*>(context), bytes, length);
}

}  // namespace

struct o_stream {
  uint32_t magic1;
  bv_mutex mutex;
  // Counts bytes as they are accepted, so it includes those still in the buffer and counts each
  // byte once however many sinks there are.
  uint64_t written;
  char* buffer;
  uint64_t size;
  // Bytes waiting in buffer, never more than size.
  uint64_t fill;
  // A pointer, because the stream comes from mem_alloc, which runs no constructors; os_create has
  // to set each field itself.
  std::vector<Sink>* sinks;
  uint32_t magic2;
};

namespace {

class Lock {
 public:
  explicit Lock(o_stream* os) : m_(&os->mutex) { bv_mutex_lock(m_); }
  ~Lock() { bv_mutex_unlock(m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bv_mutex* m_;
};

void to_sinks(o_stream* os, const void* bytes, uint64_t length) {
  // Sinks are not called for empty writes.
  if (length == 0) return;
  for (const Sink& s : *os->sinks) s.write(s.context, bytes, length);
}

void drain(o_stream* os) {
  if (os->fill) to_sinks(os, os->buffer, os->fill);
  os->fill = 0;
}

// Caller holds the mutex.
void write_locked(o_stream* os, const void* bytes, uint64_t length) {
  os->written += length;
  if (os->buffer) {
    // With size 10 and fill 7, a write of 3 still fits. A write of 4 drains the 7 and is then
    // stored, and a write of 12 goes straight to the sinks after the drain.
    if (os->fill + length <= os->size) {
      std::memcpy(os->buffer + os->fill, bytes, length);
      os->fill += length;
      return;
    }
    // The older bytes must leave first, or the sinks would receive the new ones out of order.
    drain(os);
    if (length <= os->size) {
      std::memcpy(os->buffer, bytes, length);
      os->fill = length;
      return;
    }
  }
  to_sinks(os, bytes, length);
}

}  // namespace

o_stream* os_create() {
  auto* os = static_cast<o_stream*>(mem_alloc(sizeof(o_stream)));
  os->magic1 = kMagic1;
  bv_mutex_initialise(&os->mutex, "output stream mutex", kBvMutexRankNone);
  os->written = 0;
  os->buffer = nullptr;
  os->size = os->fill = 0;
  os->sinks = new std::vector<Sink>();
  os->magic2 = kMagic2;
  return os;
}

void os_check(const o_stream* os) {
  BV_ASSERT(os, "o_stream: NULL stream.");
  BV_ASSERT(os->magic1 == kMagic1, "o_stream: Magic1.");
  BV_ASSERT(os->magic2 == kMagic2, "o_stream: Magic2.");
}

void os_destroy(o_stream* os) {
  os_check(os);
  // Lock is not used here, since its destructor would unlock the mutex after the stream's memory
  // was freed.
  bv_mutex_lock(&os->mutex);
  delete os->sinks;
  os->sinks = nullptr;
  if (os->buffer) mem_free(os->buffer);
  os->magic1 = os->magic2 = 0;
  bv_mutex_unlock(&os->mutex);
  bv_mutex_finalise(&os->mutex);
  mem_free(os);
}

void os_att(o_stream* os, void* context, os_write_fn write, os_flush_fn flush) {
  os_check(os);
  // A stream attached to itself would be written to again while its own mutex is held.
  BV_ASSERT(context != os, "os_att: Attempted to connect an output stream to itself.");
  Lock l(os);
  os->sinks->push_back(Sink{context, write, flush});
}

void os_att_rope(o_stream* os, rope* r) { os_att(os, r, rope_sink, nullptr); }

void os_det(o_stream* os, void* context) {
  os_check(os);
  Lock l(os);
  for (auto it = os->sinks->begin(); it != os->sinks->end(); ++it) {
    if (it->context == context) {
      // Erasing invalidates the iterator, so the loop must end here.
      os->sinks->erase(it);
      return;
    }
  }
  BV_FAIL("os_det: Argument object is not attached.");
}

bool os_is_attached(o_stream* os, void* context) {
  os_check(os);
  Lock l(os);
  for (const Sink& s : *os->sinks)
    if (s.context == context) return true;
  return false;
}

void os_buf(o_stream* os, uint64_t size) {
  os_check(os);
  Lock l(os);
  BV_ASSERT(!os->buffer, "os_buf: Arg is already buffered.");
  if (os->buffer) return;
  // A size of 0 still allocates one byte, so the buffer is not null and the stream counts as
  // buffered. As size stays 0, non-empty writes then pass straight to the sinks.
  os->buffer = static_cast<char*>(mem_alloc(size ? size : 1));
  os->size = size;
  os->fill = 0;
}

// Bytes still in the stream's buffer have not reached the rope and are not moved; call os_flush
// first if they are wanted.
void os_get_rope_data(o_stream* os, rope* attached, rope* dest) {
  BV_ASSERT(os_is_attached(os, attached), "os_get_rope_data: Rope is not attached to output stream!");
  BV_ASSERT(rope_is_empty(dest), "os_get_rope_data: Dest rope isn't empty!");
  Lock l(os);
  rope_set_rope(dest, attached);
  rope_clear(attached);
}

void os_write_bytes(o_stream* os, const void* bytes, uint64_t length) {
  os_check(os);
  Lock l(os);
  write_locked(os, bytes, length);
}

void os_write_text(o_stream* os, const char* text) { os_write_bytes(os, text, std::strlen(text)); }

void os_write_line(o_stream* os, const char* text) {
  os_check(os);
  // One lock covers both writes, so no other thread's bytes can come between the text and its
  // newline.
  Lock l(os);
  write_locked(os, text, std::strlen(text));
  write_locked(os, "\n", 1);
}

void os_write_fmt(o_stream* os, const char* format, const char* text) { os_printf(os, format, text); }

void os_write_line_fmt(o_stream* os, const char* format, const char* text) {
  os_printf(os, format, text);
  os_write_bytes(os, "\n", 1);
}

void os_write_u32_be(o_stream* os, uint32_t value) {
  // The highest byte goes first on any host: 0x01020304 is written as 01 02 03 04.
  const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  os_write_bytes(os, bytes, 4);
}

void os_printf(o_stream* os, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  os_vprintf(os, format, ap);
  va_end(ap);
}

void os_vprintf(o_stream* os, const char* format, va_list args) {
  os_check(os);
  char small[1024] = {0};
  va_list copy;
  // The first vsnprintf uses up its argument list, and args may be needed for a second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  BV_ASSERT(n >= 0, "Failed to get buffer size.");
  if (n < 0) return;
  char* text = small;
  // 1023 characters and the NUL just fill the array. From 1024 on, the text is formatted again
  // into a block of n + 1 bytes.
  if (n > 1023) {
    text = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
    int again = std::vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    BV_ASSERT(again == n, "Incorrect buffer size allocation.");
  }
  // The text goes up to its first NUL, as a formatted "%c" of 0 ends it.
  os_write_bytes(os, text, std::strlen(text));
  if (text != small) mem_free(text);
}

void os_flush(o_stream* os) {
  os_check(os);
  Lock l(os);
  drain(os);
  for (const Sink& s : *os->sinks)
    if (s.flush) s.flush(s.context);
}

uint64_t os_bytes_written(o_stream* os) {
  os_check(os);
  Lock l(os);
  return os->written;
}
