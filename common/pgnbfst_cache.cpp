// Read-ahead cache and write-behind buffer: plain byte buffers between the
// open file and the data path, so that the blob store sees large sequential
// transfers instead of single kernel requests. Neither locks: both are used
// only under the image's mutex.
//
// Read-ahead window: the file range [start, end) is held from the buffer's
// first byte on; the end-of-file flag says a refill at `end` found nothing.
// Write-behind buffer: `fill` bytes for the range starting at `start`;
// `next` is the offset a write must have to be appended.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/pgnbfst.h"

struct read_ahead_cache_t {
  read_ahead_cb_t read_cb;
  void* ctx;
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t start;
  uint64_t end;
  uint8_t eof;
};

struct write_behind_cache_t {
  write_behind_cb_t write_cb;
  void* ctx;
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t fill;
  uint64_t start;
  uint64_t next;
};

namespace {

const char kReadFn[] = "read_ahead_cache_read_gp";

template <typename Cache, typename Cb>
int create(uint64_t capacity, Cb cb, void* ctx, Cache** out) {
  if (out != nullptr) *out = nullptr;
  if (capacity == 0 || cb == nullptr || out == nullptr || capacity > SIZE_MAX) {
    std::free(ctx);
    return EINVAL;
  }
  auto* c = static_cast<Cache*>(std::calloc(1, sizeof(Cache)));
  uint8_t* buffer = c != nullptr ? static_cast<uint8_t*>(std::malloc(capacity)) : nullptr;
  if (buffer == nullptr) {
    std::free(c);
    std::free(ctx);
    return ENOMEM;
  }
  c->buffer = buffer;
  c->capacity = capacity;
  c->ctx = ctx;
  *out = c;
  return 0;
}

template <typename Cache>
int free_cache(Cache* c) {
  if (c == nullptr) return EINVAL;
  std::free(c->buffer);
  std::free(c->ctx);
  std::free(c);
  return 0;
}

template <typename Cache>
int resize(Cache* c, uint64_t capacity) {
  if (c == nullptr || capacity == 0 || capacity > SIZE_MAX) return EINVAL;
  auto* b = static_cast<uint8_t*>(std::realloc(c->buffer, capacity));
  if (b == nullptr) return ENOMEM;
  c->buffer = b;
  c->capacity = capacity;
  return 0;
}

}  // namespace

int read_ahead_cache_create_gp(uint64_t capacity, read_ahead_cb_t cb, void* ctx, read_ahead_cache_t** out) {
  int rc = create(capacity, cb, ctx, out);
  if (rc == 0) (*out)->read_cb = cb;
  return rc;
}

int read_ahead_cache_free_gp(read_ahead_cache_t* cache) { return free_cache(cache); }

int read_ahead_cache_resize_gp(read_ahead_cache_t* cache, uint64_t capacity) { return resize(cache, capacity); }

int read_ahead_cache_read_gp(read_ahead_cache_t* c, void* buf, uint64_t offset, size_t length, size_t* count) {
  if (c == nullptr) return EINVAL;
  *count = 0;
  auto* dest = static_cast<uint8_t*>(buf);
  auto done = [&] {
    PGN_LOG(LOG_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", kReadFn,
            static_cast<long long>(c->start), static_cast<long long>(c->end), static_cast<long long>(*count), c->eof);
    return 0;
  };
  if (c->eof && offset >= c->end) return done();
  if (length > c->capacity) {
    int rc = c->read_cb(dest, offset, length, c->ctx, count);
    if (rc != 0) {
      PGN_LOG(LOG_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadFn,
              static_cast<long long>(offset), static_cast<long long>(length), rc);
      PGN_LOG(LOG_ERROR, "%s: retval=%d\n", kReadFn, rc);
      return rc;
    }
    return done();
  }
  if (offset < c->start) {
    PGN_LOG(LOG_TRACE, "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
            kReadFn, static_cast<long long>(offset), static_cast<long long>(c->start), static_cast<long long>(c->end),
            static_cast<long long>(length), c->eof);
    c->start = c->end = 0;
    c->eof = 0;
  }
  if (length == 0) {
    PGN_LOG(LOG_ERROR, "%s: retval=%d\n", kReadFn, EINVAL);
    return EINVAL;
  }
  for (;;) {
    PGN_LOG(LOG_TRACE, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n", kReadFn,
            static_cast<long long>(offset), static_cast<long long>(c->start), static_cast<long long>(c->end),
            static_cast<long long>(length), c->eof);
    if (c->start <= offset && offset < c->end) {
      const uint64_t at = offset - c->start;
      if (length <= c->end - offset) {
        std::memcpy(dest, c->buffer + at, length);
        *count += length;
        return done();
      }
      const uint64_t n = c->end - offset;
      std::memcpy(dest, c->buffer + at, n);
      *count += n;
      dest += n;
      offset += n;
      length -= n;
      if (length == 0 || c->eof) return done();
      continue;
    }
    size_t got = 0;
    int rc = c->read_cb(c->buffer, offset, c->capacity, c->ctx, &got);
    if (rc != 0) {
      PGN_LOG(LOG_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadFn,
              static_cast<long long>(offset), static_cast<long long>(c->capacity), rc);
      PGN_LOG(LOG_ERROR, "%s: retval=%d\n", kReadFn, rc);
      return rc;
    }
    c->start = offset;
    c->end = offset + std::min<uint64_t>(got, c->capacity);
    if (got == 0) {
      c->eof = 1;
      return done();
    }
  }
}

void read_ahead_cache_invalidate_gp(read_ahead_cache_t* c, uint64_t offset, uint64_t length) {
  if (c == nullptr) return;
  const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  if (std::max(c->start, offset) >= end) return;
  if (c->end > end || c->end <= offset || offset <= c->start) {
    // Covered from its start, touched in its middle, or left behind by a
    // write past it (which also ends the end of the data): nothing stays.
    c->start = c->end = 0;
  } else {
    c->end = offset;  // only the tail is covered
  }
  c->eof = 0;
}

int write_behind_cache_create_gp(uint64_t capacity, write_behind_cb_t cb, void* ctx, write_behind_cache_t** out) {
  int rc = create(capacity, cb, ctx, out);
  if (rc == 0) (*out)->write_cb = cb;
  return rc;
}

int write_behind_cache_free_gp(write_behind_cache_t* cache) { return free_cache(cache); }

int write_behind_cache_resize_gp(write_behind_cache_t* cache, uint64_t capacity) {
  // The buffered bytes must still fit.
  if (cache != nullptr && capacity < cache->fill) return EINVAL;
  return resize(cache, capacity);
}

int write_behind_cache_append_gp(write_behind_cache_t* c, const void* data, size_t length) {
  if (c == nullptr || c->buffer == nullptr || length == 0 || data == nullptr || length > c->capacity - c->fill)
    return EINVAL;
  std::memcpy(c->buffer + c->fill, data, length);
  c->fill += length;
  c->next += length;
  return 0;
}

int write_behind_cache_flush_gp(write_behind_cache_t* c) {
  if (c == nullptr) return EINVAL;
  if (c->fill == 0) return 0;
  int rc = c->write_cb(c->buffer, c->start, c->fill, c->ctx);
  if (rc != 0) return rc;
  c->start += c->fill;
  c->next = c->start;
  c->fill = 0;
  return 0;
}

int write_behind_cache_write_gp(write_behind_cache_t* c, const void* data, uint64_t offset, size_t length) {
  if (c == nullptr) return EINVAL;
  if (offset != c->next) {
    if (c->fill > 0) {
      int rc = write_behind_cache_flush_gp(c);
      if (rc != 0) return rc;
    }
    c->start = c->next = offset;
  }
  if (length > c->capacity) {
    int rc = write_behind_cache_flush_gp(c);
    if (rc != 0) return rc;
    rc = c->write_cb(data, offset, length, c->ctx);
    if (rc == 0) c->start = c->next = offset + length;
    return rc;
  }
  if (length <= c->capacity - c->fill) {
    int rc = write_behind_cache_append_gp(c, data, length);
    if (rc == 0 && c->fill == c->capacity) rc = write_behind_cache_flush_gp(c);
    return rc;
  }
  const size_t first = static_cast<size_t>(c->capacity - c->fill);
  int rc = write_behind_cache_append_gp(c, data, first);
  if (rc == 0) rc = write_behind_cache_flush_gp(c);
  if (rc == 0) rc = write_behind_cache_append_gp(c, static_cast<const uint8_t*>(data) + first, length - first);
  return rc;
}
