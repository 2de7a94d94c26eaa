// Disk heap file format and lifecycle: the heap record, raw and span I/O,
// the header, create, open, close, flush, destroy.
#include "lib_brisvane_c/bv_disk_heap.h"

#include <cstring>

#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/syswrap.h"

namespace dh {

namespace {

// Moves disk heaps between memory and file: a digested header at address 0, followed by equal
// blocks grouped into spans, each span carrying a header and one framed record per block. Spans
// are built whole and written in one go, but read in two steps, first block and then the rest, so
// that lengths are checked before they are used. Raw reads and writes pass through two functions
// that also serve and update in-memory buffers. A heap record moves from unavailable through
// readable to writable as it is opened; damage found on the way leaves it readable, and closing
// makes it unavailable again.
constexpr uint32_t kOpenFlags = FILE_RDWR | FILE_BINARY | FILE_RANDOM;

// Numbers in the header, span headers and record frames are stored big-endian, so the file does
// not depend on the machine's byte order.
uint32_t get4(const uint8_t* p) { return en_get_be4(p); }
uint64_t get8(const uint8_t* p) { return en_get_be8(p); }
void put4(uint8_t* p, uint32_t v) { en_put_be4(p, v); }
void put8(uint8_t* p, uint64_t v) { en_put_be8(p, v); }

}  // namespace

// The NULL test has to come first, since the others read through the pointer. Destroying a heap
// replaces both magics, so they also have to be intact while its close runs.
void bv_disk_heap_check(const bv_disk_heap* heap) {
  BV_ASSERT(heap != nullptr, "Disk heap NULL.");
  BV_ASSERT(heap->magic1 == kMagic1, "Disk heap MAG1 incorrect.");
  BV_ASSERT(heap->magic2 == kMagic2, "Disk heap MAG2 incorrect.");
  if (heap->state != kStateUnavailable && heap->state != kStateReadable && heap->state != kStateWritable) {
    BV_FAIL("Bad state value %d", static_cast<int>(heap->state));
  }
}

// The message is passed as an argument to "%s", so a percent sign in it is never taken as a
// format.
void require_writable(const bv_disk_heap* heap, const char* message) {
  bv_disk_heap_check(heap);
  BV_ASSERT(heap->state == kStateWritable, "%s", message);
}

error_stack* error(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_stack* e = errstack_create_va(code, format, args);
  va_end(args);
  return e;
}

// Running out of space or memory keeps its own heap code whatever the caller asks for; other
// failures get the caller's code. NULL passes through, so the result of a file call can be wrapped
// directly.
error_stack* file_error(error_stack* e, int32_t code) {
  if (e == nullptr) return nullptr;
  int32_t from = errstack_code(e);
  if (from == kErrNoSpace) {
    errstack_set_code(e, BV_DISK_HEAP_NO_SPACE);
  } else if (from == kErrNoMemory) {
    errstack_set_code(e, BV_DISK_HEAP_NO_MEMORY);
  } else {
    errstack_set_code(e, code);
  }
  return e;
}

// Unlike file_error, this replaces the code without exception, so a shortage of space or memory is
// no longer recognisable afterwards.
error_stack* recode(error_stack* e, int32_t code) {
  if (e != nullptr) errstack_set_code(e, code);
  return e;
}

void log_at(bv_log* log, int level, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_print_va(log, level, __FILE__, __func__, __LINE__, format, args);
  va_end(args);
}

// Payload bytes of the first record. The first block also holds the span header and, at the head
// of a data list, the list header, so it carries less than the later blocks.
uint64_t first_capacity(const bv_disk_heap* heap, bool data_list_head) {
  return uint64_t(heap->block_size) - kSpanHeader - kRecordOverhead - (data_list_head ? kListHeader : 0);
}

uint64_t span_capacity(const bv_disk_heap* heap, uint64_t blocks, bool data_list_head) {
  // Without this, blocks - 1 would wrap around to a huge number.
  if (blocks == 0) return 0;
  return first_capacity(heap, data_list_head) + (blocks - 1) * (uint64_t(heap->block_size) - kRecordOverhead);
}

// Number of bytes to write from the start of the span, which may end well before the last block
// does. Three blocks of 4096 with 100 payload bytes left for the last one give 8192 +
// kRecordOverhead + 100.
uint64_t span_used_length(const bv_disk_heap* heap, bool data_list_head, uint64_t blocks, uint64_t data_bytes) {
  // Records fill every block but the last; nothing is written after the
  // last record's end magic.
  const uint64_t first = first_capacity(heap, data_list_head);
  if (blocks <= 1) {
    return kSpanHeader + (data_list_head ? kListHeader : 0) + kRecordOverhead + (data_bytes < first ? data_bytes : first);
  }
  const uint64_t per = uint64_t(heap->block_size) - kRecordOverhead;
  // Payload held by the blocks before the last. The early return above guarantees at least two
  // blocks, so blocks - 2 cannot wrap.
  const uint64_t before_last = first + (blocks - 2) * per;
  const uint64_t last = data_bytes > before_last ? data_bytes - before_last : 0;
  return (blocks - 1) * heap->block_size + kRecordOverhead + (last < per ? last : per);
}

// Blocks start at kHeaderSize and follow each other without gaps, so kHeaderSize + 3 * block_size
// is valid and one byte more is not. The lower bound is tested first to keep the subtraction from
// wrapping. An address equal to the recorded end also passes, so callers have to check the length
// as well.
bool valid_block_address(const bv_disk_heap* heap, uint64_t address) {
  return address >= kHeaderSize && address <= heap->file_size.load(std::memory_order_relaxed) &&
         (address - kHeaderSize) % heap->block_size == 0;
}

// A partial block at the end is not counted, and a size below the header gives 0 instead of
// wrapping.
uint64_t whole_blocks(const bv_disk_heap* heap) {
  uint64_t size = heap->file_size.load(std::memory_order_relaxed);
  return size < kHeaderSize ? 0 : (size - kHeaderSize) / heap->block_size;
}

// Ten times the blocks needed for 1 MiB. With 4096-byte blocks, 0xFFFFF / 4096 + 1 is 256, giving
// 2560 blocks or 10 MiB.
uint32_t default_growth(uint32_t block_size) { return 10 * (0xFFFFF / block_size + 1); }

// The default is also the upper limit. With 4096-byte blocks a growth of 100 stays 100, while 5000
// is cut to 2560.
uint32_t growth_step(uint32_t growth_blocks, uint32_t block_size) {
  uint32_t cap = default_growth(block_size);
  return growth_blocks < cap ? growth_blocks : cap;
}

// Returns the record to an empty heap with the given file size. The block size and requested
// growth are inputs and must be set beforehand. Address 0 can mean "no list" because the header
// lives there and no block can.
void reset_header(bv_disk_heap* heap, uint64_t file_size) {
  heap->version = kVersion;
  heap->growth_blocks = heap->requested_growth != 0 ? heap->requested_growth : default_growth(heap->block_size);
  heap->growth_step = growth_step(heap->growth_blocks, heap->block_size);
  heap->file_size.store(file_size, std::memory_order_relaxed);
  heap->first_data_list = 0;
  heap->current_free_list = 0;
  heap->allocated_blocks = 0;
  heap->initial_lists = 0;
  heap->subsequent_lists = 0;
  heap->data_bytes = 0;
  heap->slack_bytes = 0;
  heap->free_lists = 0;
}

// The offsets are the file format and must match load_header. The image is zeroed first so that
// bytes no field covers are the same each time. growth_step is not stored, since open derives it
// from the growth.
void serialise_header(const bv_disk_heap* heap, uint8_t out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  put4(out + 0, heap->magic1);
  put4(out + 4, heap->version);
  put4(out + 8, heap->block_size);
  put4(out + 12, heap->growth_blocks);
  put8(out + 16, heap->file_size.load(std::memory_order_relaxed));
  put8(out + 24, heap->first_data_list);
  put8(out + 32, heap->current_free_list);
  put8(out + 40, heap->allocated_blocks);
  put8(out + 48, heap->initial_lists);
  put8(out + 56, heap->subsequent_lists);
  put8(out + 64, heap->data_bytes);
  put8(out + 72, heap->slack_bytes);
  put8(out + 80, heap->free_lists);
  put4(out + 88, heap->magic2);
  // Has to be the last step, because the digest covers the fields above and is stored directly
  // behind the digested part.
  sf_md5_buffer(out, kHeaderDigested, out + kHeaderDigested);
}

error_stack* bv_disk_heap_write_header(bv_disk_heap* heap, bv_log* log) {
  // During a repair this reports success without writing, so callers need no special case.
  if (heap->repairing) return nullptr;
  uint8_t image[kHeaderSize];
  serialise_header(heap, image);
  // Counted before the attempt, so the difference from BV_DH_HEADER_WRITES is the number of failed
  // writes.
  bv_disk_heap_stats_add(heap->stats, BV_DH_HEADER_WRITE_REQUESTS, 1);
  error_stack* e = bv_disk_heap_write_at(heap, log, 0, kHeader, image, kHeaderSize);
  if (e == nullptr) bv_disk_heap_stats_add(heap->stats, BV_DH_HEADER_WRITES, 1);
  return e;
}

// Writes to the file first and then copies the same bytes into each buffer that overlaps them, so
// that later reads served from a buffer see the new data. A failed write returns before any buffer
// is touched.
error_stack* bv_disk_heap_write_at(bv_disk_heap* heap, bv_log* log, uint64_t address, Kind kind, const void* bytes,
                                   uint64_t length) {
  int32_t damage = kind == kDataSpan ? BV_DISK_HEAP_DATA_DAMAGED : BV_DISK_HEAP_DAMAGED;
  // The header may only go to address 0, and everything else must start on a block boundary behind
  // it.
  if (kind == kHeader ? address != 0 : !valid_block_address(heap, address)) {
    return error(damage, "Invalid block span address %lu.", static_cast<unsigned long>(address));
  }
  // A span never reaches past the recorded end: writing there would
  // lengthen the file behind the header's back.
  uint64_t size = heap->file_size.load(std::memory_order_relaxed);
  // The address was found to be no greater than the file size, so the subtraction does not wrap,
  // whereas address + length might.
  if (kind != kHeader && length > size - address) {
    return error(damage, "Invalid block span address %lu.", static_cast<unsigned long>(address));
  }
  if (heap->file == nullptr) return error(BV_DISK_HEAP_READ_FAILED, "Disk heap file is not open.");
  error_stack* e = sys_parallel_file_write_at(heap->io, log, nullptr, heap->file, bytes, address, length);
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  bv_disk_heap_stats_add(heap->stats, BV_DH_WRITES, 1);
  bv_disk_heap_stats_add(heap->stats, BV_DH_WRITE_BYTES, length);

  const auto* source = static_cast<const uint8_t*>(bytes);
  // The shared lock keeps the list of buffers steady while it is walked. Each buffer's own lock is
  // taken exclusively because its bytes change.
  mutex_shared_lock(heap->buffer_lock, kMutexLockShared);
  for (Buffer* b : heap->buffers) {
    // Intersects the write with what the buffer holds. A buffer of 500 bytes at 1000 and a write
    // of 200 at 1400 overlap from 1400 to 1500, so 100 bytes go to buffer offset 400.
    uint64_t start = address > b->address ? address : b->address;
    uint64_t b_end = b->address + b->bytes_read;
    uint64_t end = address + length < b_end ? address + length : b_end;
    // No common bytes; without this test the unsigned length end - start would wrap.
    if (start >= end) continue;
    mutex_shared_lock(b->lock, kMutexLockExclusive);
    std::memcpy(b->memory + (start - b->address), source + (start - address), end - start);
    mutex_shared_unlock(b->lock, kMutexLockExclusive);
  }
  mutex_shared_unlock(heap->buffer_lock, kMutexLockShared);
  return nullptr;
}

// Takes what it can from a buffer and the remainder from the file. With actual NULL a short read
// is an error; otherwise the length is reported and the caller decides. dest must have room for
// length bytes.
error_stack* bv_disk_heap_read_at(bv_disk_heap* heap, bv_log* log, uint64_t address, uint64_t length, bool from_caller,
                                  Kind kind, uint8_t* dest, uint64_t* actual, bv_quarantine_event* event) {
  if (actual != nullptr) *actual = 0;
  if (kind == kHeader ? address != 0 : !valid_block_address(heap, address)) {
    // An address supplied by the caller is the caller's mistake, while one found in the file means
    // the file is damaged, hence the different codes.
    int32_t code = from_caller            ? BV_DISK_HEAP_BAD_ADDRESS
                   : kind == kDataSpan    ? BV_DISK_HEAP_DATA_DAMAGED
                                          : BV_DISK_HEAP_DAMAGED;
    return error(code, "Invalid block span address %lu.", static_cast<unsigned long>(address));
  }
  if (heap->file == nullptr) return error(BV_DISK_HEAP_READ_FAILED, "Disk heap file is not open.");

  uint64_t got = 0;
  mutex_shared_lock(heap->buffer_lock, kMutexLockShared);
  for (Buffer* b : heap->buffers) {
    // The buffer must hold the first byte wanted. One that covers only a later part is skipped,
    // because the file loop below can fill in the end of the range but not its start.
    if (address < b->address || address >= b->address + b->bytes_read) continue;
    uint64_t n = b->address + b->bytes_read - address;
    if (n > length) n = length;
    mutex_shared_lock(b->lock, kMutexLockShared);
    std::memcpy(dest, b->memory + (address - b->address), n);
    mutex_shared_unlock(b->lock, kMutexLockShared);
    b->reads.fetch_add(1, std::memory_order_relaxed);
    b->bytes.fetch_add(n, std::memory_order_relaxed);
    // May be less than length. With 500 bytes buffered at 1000, a read of 200 at 1400 gets 100
    // here and the file loop continues at 1500. The first buffer that matches ends the search.
    got = n;
    break;
  }
  mutex_shared_unlock(heap->buffer_lock, kMutexLockShared);

  // The file may return less than asked, so the loop goes on until the range is full or a read
  // returns nothing, which is the end of the file. It is skipped entirely when a buffer supplied
  // everything, and then the file counters do not move.
  while (got < length) {
    size_t n = 0;
    error_stack* e =
        sys_parallel_file_read_at(heap->io, log, nullptr, heap->file, dest + got, address + got, length - got, &n);
    if (e != nullptr) return file_error(e, BV_DISK_HEAP_READ_FAILED);
    bv_disk_heap_stats_add(heap->stats, BV_DH_READS, 1);
    bv_disk_heap_stats_add(heap->stats, BV_DH_READ_BYTES, n);
    if (address + got == 0) bv_disk_heap_stats_add(heap->stats, BV_DH_HEADER_READS, 1);
    if (n == 0) break;
    got += n;
  }
  if (got < length && actual == nullptr) {
    error_stack* e = error(BV_DISK_HEAP_READ_FAILED, "Bad read size.");
    errstack_add(e, "Addr %lu read %lu got %lu.", static_cast<unsigned long>(address),
                 static_cast<unsigned long>(length), static_cast<unsigned long>(got));
    return e;
  }
  if (actual != nullptr) *actual = got;
  // Attaches the bytes actually obtained, from buffer or file, so that a later complaint about
  // their content can be examined.
  if (event != nullptr) {
    char caption[512];
    std::snprintf(caption, sizeof caption,
                  "Disk heap:            '%s'.\nAddress:               0x%016lX\nRequested Read Length: "
                  "0x%016X\nActual Read Length:    0x%016lX\n",
                  heap->description.c_str(), static_cast<unsigned long>(address), static_cast<unsigned>(length),
                  static_cast<unsigned long>(got));
    error_stack* e = bv_quarantine_attach(event, log, caption, dest, got);
    // A full quarantine must not fail the read it documents.
    if (e != nullptr) {
      if (log != nullptr) log_print_with_errstack(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                                                  "Disk heap %s could not quarantine a read.",
                                                  heap->description.c_str());
      errstack_destroy(e);
    }
  }
  return nullptr;
}

// Lays out a span in memory: span header, optional list header, then one record per block. The
// buffer must hold at least span_used_length bytes for the same arguments, which is what
// bv_disk_heap_write_span allocates.
void fill_span(const bv_disk_heap* heap, const SpanOut& span, uint8_t* buffer) {
  BV_ASSERT(span.block_count > 0, "Empty block_span.");
  const uint64_t bs = heap->block_size;
  // The header pointer decides the layout here, but read_span_head decides by a span kind of 1, so
  // the two must agree or the first record is looked for at the wrong offset.
  const bool head = span.header != nullptr;
  const uint64_t first_cap = first_capacity(heap, head);
  BV_ASSERT(span.data_bytes <= span_capacity(heap, span.block_count, head), "Span payload larger than its blocks.");
  put4(buffer + 0, kSpanMagic);
  put8(buffer + 4, span.next);
  put4(buffer + 12, span.kind);
  put4(buffer + 16, span.data_bytes);
  put4(buffer + 20, span.block_count);
  put4(buffer + 24, kSpanEndMagic);
  uint64_t offset = kSpanHeader;
  if (head) {
    const bv_disk_heap_data_list_header& h = *span.header;
    uint8_t* p = buffer + kSpanHeader;
    put4(p + 0, h.initial ? kInitialMagic : kSubsequentMagic);
    put4(p + 4, h.block_size);
    put4(p + 8, h.span_count);
    put4(p + 12, h.data_length);
    put8(p + 16, h.linked);
    std::memcpy(p + 24, h.md5, sizeof h.md5);
    put4(p + 40, h.initial ? kInitialEndMagic : kSubsequentEndMagic);
    offset += kListHeader;
  }
  uint64_t left = span.data_bytes;
  const uint8_t* source = span.payload;
  // Each block gets a record even after the payload has run out; an empty record is the two magics
  // side by side, and readers check for them.
  for (uint32_t k = 0; k < span.block_count; ++k) {
    uint64_t cap = k == 0 ? first_cap : bs - kRecordOverhead;
    uint64_t n = left < cap ? left : cap;
    // The first record follows the headers, while later ones start exactly at their block.
    uint8_t* r = buffer + (k == 0 ? offset : k * bs);
    put4(r, kRecordMagic);
    // An empty span may have a null payload pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(r + 4, source, n);
    put4(r + 4 + n, kRecordEndMagic);
    source += n;
    left -= n;
  }
}

// Builds the image in a temporary buffer and writes only up to the last record's end magic, so the
// remainder of the last block keeps what it had on disk. The header block has its own layout and
// is refused here.
error_stack* bv_disk_heap_write_span(bv_disk_heap* heap, bv_log* log, const SpanOut& span, Kind kind) {
  BV_ASSERT(kind != kHeader, "No block span in disk heap header block.");
  BV_ASSERT(span.block_count > 0, "Empty block_span.");
  const uint64_t used = span_used_length(heap, span.header != nullptr, span.block_count, span.data_bytes);
  auto* buffer = static_cast<uint8_t*>(mem_try_alloc(used));
  if (buffer == nullptr) return error(BV_DISK_HEAP_NO_MEMORY, "Out of memory writing a disk heap span.");
  fill_span(heap, span, buffer);
  error_stack* e = bv_disk_heap_write_at(heap, log, span.address, kind, buffer, used);
  mem_free(buffer);
  return e;
}

// Reads and checks the first block alone and fills in the span's fields from it. The block count
// and payload length it returns have been checked enough for read_span_rest to size its reads from
// them.
error_stack* read_span_head(bv_disk_heap* heap, bv_disk_heap_span* span, bv_log* log, uint64_t address,
                            bool from_caller, Kind kind, bv_quarantine_event* event) {
  const int32_t damage = kind == kDataSpan ? BV_DISK_HEAP_DATA_DAMAGED : BV_DISK_HEAP_DAMAGED;
  const uint64_t bs = heap->block_size;
  const uint64_t size = heap->file_size.load(std::memory_order_relaxed);
  span->address = address;
  span->has_header = false;
  // Written as two comparisons so that an address near the top of the range cannot wrap.
  if (address > size || size - address < bs) {
    return error(from_caller ? BV_DISK_HEAP_BAD_ADDRESS : damage, "Attempt to read past end %s.",
                 heap->description.c_str());
  }
  span->raw.resize(bs);
  error_stack* e = bv_disk_heap_read_at(heap, log, address, bs, from_caller, kind, span->raw.data(), nullptr, event);
  if (e != nullptr) return e;
  const uint8_t* p = span->raw.data();
  span->next = get8(p + 4);
  span->kind = get4(p + 12);
  span->data_bytes = get4(p + 16);
  span->block_count = get4(p + 20);
  // A span naming itself as next would send a walk round in circles, and a block count of 0 would
  // wrap in the count - 1 calculations that follow.
  if (get4(p) != kSpanMagic || get4(p + 24) != kSpanEndMagic || span->next == address || span->block_count == 0) {
    return error(damage, "Invalid block_span header at %lu.", static_cast<unsigned long>(address));
  }
  uint64_t offset = kSpanHeader;
  if (span->kind == 1) {
    BV_ASSERT(bs >= BV_DISK_HEAP_FIRST_OVERHEAD, "Block size too small for first-block header!");
    const uint8_t* h = p + kSpanHeader;
    uint32_t magic = get4(h), end = get4(h + 40);
    bv_disk_heap_data_list_header& dl = span->header;
    dl.address = address;
    dl.block_size = get4(h + 4);
    dl.span_count = get4(h + 8);
    dl.data_length = get4(h + 12);
    dl.linked = get8(h + 16);
    std::memcpy(dl.md5, h + 24, sizeof dl.md5);
    dl.initial = magic == kInitialMagic;
    // Begin and end magic must be of the same sort; an initial magic closed by a subsequent end
    // magic is damage.
    bool pair = (magic == kInitialMagic && end == kInitialEndMagic) ||
                (magic == kSubsequentMagic && end == kSubsequentEndMagic);
    // A list linked to itself is rejected for the same reason as a span. This is reported as data
    // damage whatever kind the caller passed.
    if (!pair || dl.linked == address) {
      return error(BV_DISK_HEAP_DATA_DAMAGED, "Invalid data_list header at %lu.", static_cast<unsigned long>(address));
    }
    span->has_header = true;
    offset += kListHeader;
  } else {
    BV_ASSERT(bs >= kSpanHeader + kRecordOverhead, "Block size too small for block header!");
  }
  uint64_t cap = bs - offset - kRecordOverhead;
  // Clamping to the block keeps the end magic lookup inside raw even when data_bytes is damaged
  // and huge.
  uint64_t n = span->data_bytes < cap ? span->data_bytes : cap;
  if (get4(p + offset) != kRecordMagic || get4(p + offset + 4 + n) != kRecordEndMagic) {
    return error(damage, "Invalid disk_block at %lu.", static_cast<unsigned long>(address));
  }
  // The whole span must lie inside the file before memory is sized from its block count. Three
  // blocks of 4096 need 8192 bytes behind the first block.
  if (span->block_count > 1 && (uint64_t(span->block_count) - 1) * bs > size - address - bs) {
    return error(damage, "Attempt to read past end %s.", heap->description.c_str());
  }
  return nullptr;
}

namespace {

// Needs has_header to be settled, since the list header takes space from the first record.
uint64_t first_record_payload(const bv_disk_heap* heap, const bv_disk_heap_span& span) {
  uint64_t cap = first_capacity(heap, span.has_header);
  return span.data_bytes < cap ? span.data_bytes : cap;
}

// Checks the records of blocks 1 .. block count - 1 of a span whose raw
// bytes start at base.
error_stack* check_later_records(const bv_disk_heap* heap, const bv_disk_heap_span& span, const uint8_t* base,
                                 int32_t damage) {
  const uint64_t bs = heap->block_size;
  // What the first record did not hold must be spread over the later blocks.
  uint64_t left = span.data_bytes - first_record_payload(heap, span);
  for (uint64_t k = 1; k < span.block_count; ++k) {
    const uint8_t* r = base + k * bs;
    // Records are full until the payload runs out and may be empty after that, so n gives the
    // place of the end magic in each block.
    uint64_t n = left < bs - kRecordOverhead ? left : bs - kRecordOverhead;
    if (get4(r) != kRecordMagic || get4(r + 4 + n) != kRecordEndMagic) {
      return error(damage, "Invalid disk_block at %lu.", static_cast<unsigned long>(span.address + k * bs));
    }
    left -= n;
  }
  // The span claims more payload than its blocks can hold. Later copying relies on this test,
  // because it takes data_bytes at its word.
  if (left != 0) return error(damage, "Not all block_span data read by disk_heap.");
  return nullptr;
}

}  // namespace

// Continues after a successful read_span_head, which left the first block in raw and made sure the
// block count is at least 1. With out NULL, raw grows to the whole span, frames included, ready
// for span_payload. Otherwise the bare payload is appended to out and raw stays at one block.
error_stack* read_span_rest(bv_disk_heap* heap, bv_disk_heap_span* span, bv_log* log, Kind kind,
                            bv_quarantine_event* event, PayloadBuffer* out) {
  const int32_t damage = kind == kDataSpan ? BV_DISK_HEAP_DATA_DAMAGED : BV_DISK_HEAP_DAMAGED;
  const uint64_t bs = heap->block_size;
  const uint64_t rest = (uint64_t(span->block_count) - 1) * bs;
  if (out == nullptr) {
    if (rest != 0) {
      span->raw.resize(bs + rest);
      // raw.data() is taken after the resize, which may have moved the bytes.
      error_stack* e =
          bv_disk_heap_read_at(heap, log, span->address + bs, rest, false, kind, span->raw.data() + bs, nullptr, event);
      if (e != nullptr) return e;
    }
    return check_later_records(heap, *span, span->raw.data(), damage);
  }
  // The raw span lands where its payload goes and is packed down in place:
  // one buffer, no second copy of the span.
  const uint64_t need = out->used + bs + rest;
  // Room for the framed span is needed for a while, although the payload that stays is smaller.
  // The extra is kept as capacity for the next span.
  if (need > out->capacity) {
    void* grown = out->data;
    // Works on a local pointer, so out keeps its old data and capacity when memory runs out.
    if (!mem_try_realloc(&grown, need)) {
      return error(BV_DISK_HEAP_NO_MEMORY, "Out of memory reading data list at %lu.",
                   static_cast<unsigned long>(span->address));
    }
    out->data = static_cast<uint8_t*>(grown);
    out->capacity = need;
  }
  uint8_t* base = out->data + out->used;
  // The first block was already read by read_span_head and is not read again.
  std::memcpy(base, span->raw.data(), bs);
  if (rest != 0) {
    error_stack* e = bv_disk_heap_read_at(heap, log, span->address + bs, rest, false, kind, base + bs, nullptr, event);
    if (e != nullptr) return e;
  }
  // Must run before the packing, which overwrites the frames it checks.
  error_stack* e = check_later_records(heap, *span, base, damage);
  if (e != nullptr) return e;
  const uint64_t head = kSpanHeader + (span->has_header ? kListHeader : 0);
  uint64_t left = span->data_bytes;
  uint8_t* to = base;
  for (uint64_t k = 0; k < span->block_count && left != 0; ++k) {
    const uint8_t* from = k == 0 ? base + head + 4 : base + k * bs + 4;
    uint64_t cap = k == 0 ? bs - head - kRecordOverhead : bs - kRecordOverhead;
    uint64_t n = left < cap ? left : cap;
    // Source and destination can overlap, hence memmove. The destination never runs ahead of the
    // source, because each block gives up its frame, so going upwards does not destroy payload
    // still to be moved.
    std::memmove(to, from, n);
    to += n;
    left -= n;
  }
  // Advanced only on success: after a failure the payload of earlier spans is intact and the next
  // append starts at the same place.
  out->used += span->data_bytes;
  return nullptr;
}

error_stack* bv_disk_heap_read_span(bv_disk_heap* heap, bv_disk_heap_span* span, bv_log* log, uint64_t address,
                                    bool from_caller, Kind kind, bv_quarantine_event* event) {
  // The later blocks are read only if the first one was sound, since their number comes from it.
  error_stack* e = read_span_head(heap, span, log, address, from_caller, kind, event);
  if (e == nullptr) e = read_span_rest(heap, span, log, kind, event, nullptr);
  return e;
}

// Copies the payload out without its frames. raw must hold the whole span, as it does after
// bv_disk_heap_read_span, and dest must have room for data_bytes; nothing is checked again here.
void span_payload(const bv_disk_heap* heap, const bv_disk_heap_span& span, uint8_t* dest) {
  const uint64_t bs = heap->block_size;
  uint64_t offset = kSpanHeader + (span.has_header ? kListHeader : 0);
  uint64_t left = span.data_bytes;
  for (uint64_t k = 0; k < span.block_count && left != 0; ++k) {
    uint64_t start = k == 0 ? offset + 4 : k * bs + 4;
    uint64_t cap = k == 0 ? bs - offset - kRecordOverhead : bs - kRecordOverhead;
    uint64_t n = left < cap ? left : cap;
    std::memcpy(dest, span.raw.data() + start, n);
    dest += n;
    left -= n;
  }
}

}  // namespace dh

using namespace dh;

namespace {

void drop_free_list(bv_disk_heap* heap) { heap->free_list.reset(); }

error_stack* open_file(bv_disk_heap* heap, bv_log* log, bv_file_parallel** out) {
  error_stack* e = sys_parallel_file_open(heap->io, log, nullptr, heap->path.c_str(), kOpenFlags, out);
  if (e != nullptr) {
    *out = nullptr;
    // A missing file counts as a damaged heap, while other failures mean that it could not be
    // opened.
    errstack_set_code(e, errstack_code(e) == kErrNoEntry ? BV_DISK_HEAP_DAMAGED : BV_DISK_HEAP_OPEN_FAILED);
  }
  return e;
}

// Loads the header image into the record; false when it is damaged.
bool load_header(bv_disk_heap* heap, const uint8_t* image, uint32_t* stored_block_size) {
  // The fields are copied even if the magics turn out wrong, so the caller has to reset the header
  // when this returns false. The stored block size goes to a separate output so that the heap's
  // own size survives for the comparison.
  heap->magic1 = get4(image + 0);
  heap->version = get4(image + 4);
  *stored_block_size = get4(image + 8);
  heap->growth_blocks = get4(image + 12);
  heap->file_size.store(get8(image + 16), std::memory_order_relaxed);
  heap->first_data_list = get8(image + 24);
  heap->current_free_list = get8(image + 32);
  heap->allocated_blocks = get8(image + 40);
  heap->initial_lists = get8(image + 48);
  heap->subsequent_lists = get8(image + 56);
  heap->data_bytes = get8(image + 64);
  heap->slack_bytes = get8(image + 72);
  heap->free_lists = get8(image + 80);
  heap->magic2 = get4(image + 88);
  // Has to be worked out before the magics are overwritten below.
  bool good = heap->magic1 == kMagic1 && heap->magic2 == kMagic2;
  // The record's magics must stay valid whatever the file said.
  heap->magic1 = kMagic1;
  heap->magic2 = kMagic2;
  return good;
}

}  // namespace

// Builds the record only; no file is touched until bv_disk_heap_open. The caller owns the result
// and releases it with bv_disk_heap_destroy. Zero for growth_blocks or free_list_blocks selects
// the default.
bv_disk_heap* bv_disk_heap_new(const char* path, const char* description, bv_io_stat* io, uint32_t block_size,
                               uint32_t growth_blocks, uint32_t free_list_blocks) {
  BV_ASSERT(path != nullptr && description != nullptr, "Disk heap path or description NULL.");
  BV_ASSERT(block_size >= BV_DISK_HEAP_MIN_BLOCK_SIZE, "Block data size too small.");
  auto* heap = new bv_disk_heap;
  heap->path = path;
  heap->description = description;
  heap->io = io;
  heap->block_size = block_size;
  heap->requested_growth = growth_blocks;
  heap->free_list_blocks = free_list_blocks != 0 ? free_list_blocks : kDefaultFreeListBlocks;
  BV_ASSERT(capacity_for(block_size, heap->free_list_blocks) >= 2, "Free list blocks too few for block size.");
  heap->stats = bv_disk_heap_stats_create();
  heap->buffer_lock = mutex_shared_create("Disk Heap Buffer Array", kBvMutexRankNone);
  BV_ASSERT(heap->buffer_lock != nullptr, "Disk heap buffer mutex creation");
  // Comes after the block size and requested growth are set, because the growth values are
  // computed from them.
  reset_header(heap, 0);
  return heap;
}

// Creates the file through a temporary heap record that is destroyed on each way out, so the
// caller gets a closed file and its size, not an open heap.
error_stack* bv_disk_heap_create_file(const char* path, bv_io_stat* io, uint32_t block_size, uint32_t growth_blocks,
                                      uint32_t free_list_blocks, bv_log* log, uint64_t* file_size) {
  BV_ASSERT(block_size >= BV_DISK_HEAP_MIN_BLOCK_SIZE, "Block data size too small.");
  BV_ASSERT(block_size % 4 == 0, "Block data size must be a multiple of %lu.", 4ul);
  BV_ASSERT(file_size != nullptr, "Heap size pointer NULL.");
  *file_size = 0;
  bv_disk_heap* heap =
      bv_disk_heap_new(path, "Disk Heap File Creation", io, block_size, growth_blocks, free_list_blocks);
  heap->free_list = std::make_unique<bv_disk_heap_free_list>();
  uint64_t unit = uint64_t(growth_blocks != 0 ? growth_blocks : default_growth(block_size)) * block_size;
  // Rounds the header up to whole growth units. With 4096-byte blocks and default growth a unit is
  // 10485760 bytes, and a header that fits in one unit yields exactly one.
  uint64_t initial = (kHeaderSize + unit - 1) / unit * unit;

  bool exists = false;
  error_stack* e = sys_file_exists(io, log, nullptr, path, &exists);
  // A failed existence check is treated like an existing file, so creation goes ahead only when
  // the path is known to be free.
  if (e != nullptr || exists) {
    e = errstack_create_or_add(e, BV_DISK_HEAP_EXISTS, "Disk heap create failed - file %s exists.", path);
    errstack_set_code(e, BV_DISK_HEAP_EXISTS);
    bv_disk_heap_destroy(heap, log);
    return e;
  }
  e = sys_file_create_allocated(io, log, nullptr, path, initial, FT_FILE, false, false);
  if (e == nullptr) e = sys_parallel_file_open(io, log, nullptr, path, kOpenFlags, &heap->file);
  if (e != nullptr) {
    heap->file = nullptr;
    errstack_set_code(e, BV_DISK_HEAP_OPEN_FAILED);
    bv_disk_heap_destroy(heap, log);
    return e;
  }
  // Set by hand, because bv_disk_heap_open would need a valid header to get this far.
  heap->state = kStateWritable;
  uint8_t zeros[kHeaderSize] = {};
  // Until the real header is written as the last step, this zeroed one fails the digest check, so
  // a half-created heap is reported as damaged instead of being used.
  e = bv_disk_heap_write_at(heap, log, 0, kHeader, zeros, kHeaderSize);
  if (e == nullptr) {
    // The recorded size starts at the header alone, not at the space allocated above, before the
    // free space is set up.
    heap->file_size.store(kHeaderSize, std::memory_order_relaxed);
    e = bv_disk_heap_init_free_space(heap, log);
  }
  if (e == nullptr) e = bv_disk_heap_write_header(heap, log);
  *file_size = heap->file_size.load(std::memory_order_relaxed);
  // Closed here and not by destroy, so that a failure is returned to the caller; destroy would
  // only log it. Clearing file afterwards keeps destroy from closing it a second time.
  error_stack* closed = sys_parallel_file_close(io, log, nullptr, heap->file);
  heap->file = nullptr;
  e = errstack_chain(e, file_error(closed, BV_DISK_HEAP_WRITE_FAILED));
  heap->state = kStateUnavailable;
  bv_disk_heap_destroy(heap, log);
  return e;
}

// Checks the file step by step and grants writing only at the end. Damage leaves the heap readable
// with its file open, so a caller can tell it from a heap that never opened. Calling it on a
// writable heap does nothing.
error_stack* bv_disk_heap_open(bv_disk_heap* heap, bv_log* log) {
  bv_disk_heap_check(heap);
  if (heap->state == kStateWritable) return nullptr;
  if (heap->state == kStateUnavailable) {
    // The file can still be open after a block size mismatch, and is then reused.
    if (heap->file == nullptr) {
      error_stack* e = open_file(heap, log, &heap->file);
      if (e != nullptr) return e;
    }
    uint64_t length = 0;
    error_stack* e = sys_parallel_file_length(heap->io, log, nullptr, heap->file, &length);
    if (e != nullptr) return file_error(e, BV_DISK_HEAP_READ_FAILED);
    heap->file_size.store(length, std::memory_order_relaxed);
  }
  // Set before the header is read, so each damage return below leaves the heap readable. A retry
  // from that state skips the length query and uses the size in the record, which reset_header
  // kept.
  heap->state = kStateReadable;
  const uint64_t length = heap->file_size.load(std::memory_order_relaxed);

  uint8_t image[kHeaderSize];
  uint64_t got = 0;
  // Passing got makes a file shorter than the header come back as a length instead of a read
  // failure, so it can be reported as damage.
  error_stack* e = bv_disk_heap_read_at(heap, log, 0, kHeaderSize, false, kHeader, image, &got, nullptr);
  if (e != nullptr) return e;
  if (got < kHeaderSize) return error(BV_DISK_HEAP_DAMAGED, "Disk heap header is short.");
  // The digest is checked before a single field is taken over.
  if (!sf_md5_buffer_matches(image, kHeaderDigested, image + kHeaderDigested)) {
    reset_header(heap, length);
    e = error(BV_DISK_HEAP_DAMAGED, "Internal reference #ED281674.");
    errstack_add(e, "Corrupt disk heap header.");
    return e;
  }
  uint32_t stored_block_size = 0;
  bool good = load_header(heap, image, &stored_block_size);
  // A sealed header with no growth or a size that is not whole blocks
  // cannot have been written by a heap: growth and allocation would go
  // wrong from it.
  uint64_t recorded = heap->file_size.load(std::memory_order_relaxed);
  // Tested only when the block sizes agree, because the division uses this heap's size; a mismatch
  // gets its own error further down. The comparison with kHeaderSize comes before the subtraction
  // so that it cannot wrap.
  if (good && stored_block_size == heap->block_size &&
      (heap->growth_blocks == 0 || recorded < kHeaderSize || (recorded - kHeaderSize) % heap->block_size != 0)) {
    good = false;
  }
  if (!good) {
    reset_header(heap, length);
    e = error(BV_DISK_HEAP_DAMAGED, "Internal reference #F515FB8E.");
    errstack_add(e, "Corrupt disk heap header.");
    return e;
  }
  // A growth requested by the caller wins over the stored one. This must happen before growth_step
  // is computed from it.
  if (heap->requested_growth != 0) heap->growth_blocks = heap->requested_growth;
  // The wrong block size is a caller's mismatch and not damage, so the heap goes back to
  // unavailable instead of staying readable.
  if (stored_block_size != heap->block_size) {
    heap->state = kStateUnavailable;
    reset_header(heap, length);
    return error(BV_DISK_HEAP_BLOCK_SIZE_MISMATCH, "Disk block size mismatches. Stored size %u, expected %u.",
                 stored_block_size, heap->block_size);
  }
  // The recorded size must equal the real one exactly. The record is reset to the real length, so
  // it does not keep an end that the file does not have.
  if (recorded != length) {
    reset_header(heap, length);
    return error(BV_DISK_HEAP_DAMAGED, "Disk heap size mismatch. disk file size %lu, recorded file size %lu.",
                 static_cast<unsigned long>(length), static_cast<unsigned long>(recorded));
  }
  heap->growth_step = growth_step(heap->growth_blocks, heap->block_size);
  drop_free_list(heap);
  if (heap->current_free_list == 0) {
    // Creation and repair always place a free list; a header without one
    // is treated as a damaged free list.
    e = error(BV_DISK_HEAP_DAMAGED, "Disk heap header names no current free list.");
  } else {
    e = bv_disk_heap_read_free_list(heap, &heap->free_list, log, heap->current_free_list);
  }
  if (e != nullptr) {
    // Damage replaces the list with an empty one and forgets its address, while the other header
    // fields stay as loaded. Different errors, such as a failed read, leave the stored address
    // alone.
    if (errstack_code(e) == BV_DISK_HEAP_DAMAGED) {
      heap->free_lists = 0;
      heap->free_list = std::make_unique<bv_disk_heap_free_list>();
      heap->current_free_list = 0;
    }
    return e;
  }
  heap->state = kStateWritable;
  return nullptr;
}

// Carries on after errors, so the file is let go and the heap ends up unavailable whatever fails;
// the errors are chained into one result. Header and free list are written only from the writable
// state, so a damaged heap is closed without being altered. The record stays usable and can be
// opened again.
error_stack* bv_disk_heap_close(bv_disk_heap* heap, bv_log* log) {
  bv_disk_heap_check(heap);
  error_stack* e = nullptr;
  if (heap->state == kStateWritable) {
    e = bv_disk_heap_write_header(heap, log);
    // A list without blocks of its own or without an address has no place on disk to be written
    // to.
    if (e == nullptr && heap->free_list != nullptr && heap->free_list->own_blocks != 0 &&
        heap->free_list->address != 0) {
      e = bv_disk_heap_write_free_list(*heap->free_list, heap, log);
    }
    // What close wrote must be on disk before the file is let go.
    if (heap->file != nullptr) {
      error_stack* flushed = sys_parallel_file_flush(heap->io, log, nullptr, heap->file);
      // The sync follows only a successful flush, since otherwise it could not vouch for the data.
      if (flushed == nullptr) flushed = sys_parallel_file_sync(heap->io, log, nullptr, heap->file);
      if (flushed != nullptr) errstack_add(flushed, "Unable to sync disk heap to disk.");
      e = errstack_chain(e, file_error(flushed, BV_DISK_HEAP_WRITE_FAILED));
    }
  }
  if (heap->file != nullptr) {
    error_stack* closed = sys_parallel_file_close(heap->io, log, nullptr, heap->file);
    // Cleared even if closing failed, so that destroy does not try the same handle again.
    heap->file = nullptr;
    if (closed != nullptr) errstack_add(closed, "Unable to close disk heap file.");
    e = errstack_chain(e, file_error(closed, BV_DISK_HEAP_WRITE_FAILED));
  }
  drop_free_list(heap);
  heap->state = kStateUnavailable;
  return e;
}

// Closes the heap if its file is still open. There is no way to return an error from here, so it
// is logged, if there is a log, and dropped; callers that care should close first.
void bv_disk_heap_destroy(bv_disk_heap* heap, bv_log* log) {
  bv_disk_heap_check(heap);
  if (heap->file != nullptr) {
    error_stack* e = bv_disk_heap_close(heap, log);
    if (e != nullptr) {
      if (log != nullptr) log_print_with_errstack(log, LOG_INFORMATION, e, __FILE__, __func__, __LINE__,
                                                  "Error closing %s", heap->description.c_str());
      errstack_destroy(e);
    }
  }
  // Has to come after the close, which checks the magics itself.
  heap->magic1 = kDeadMagic1;
  heap->magic2 = kDeadMagic2;
  bv_disk_heap_stats_destroy(heap->stats);
  // The heap owns its buffer records and their locks. The lock on the list goes last, once nothing
  // is left in it.
  for (Buffer* b : heap->buffers) {
    mutex_shared_destroy_free(b->lock);
    delete b;
  }
  mutex_shared_destroy_free(heap->buffer_lock);
  delete heap;
}

error_stack* bv_disk_heap_close_and_delete(bv_disk_heap* heap, bv_log* log) {
  bv_disk_heap_check(heap);
  // Without an open file nothing is deleted, even if a file exists at the heap's path.
  if (heap->file == nullptr) return bv_disk_heap_close(heap, log);
  // Copied before the close, because the name is asked from the file handle, which the close
  // releases.
  std::string name = bv_file_parallel_get_name(heap->file);
  error_stack* e = bv_disk_heap_close(heap, log);
  // A failed delete is ignored; the result tells only how the close went.
  errstack_discard(sys_file_delete(heap->io, log, nullptr, name.c_str(), name.size(), FT_FILE));
  return e;
}

// Pushes written data down to the disk, on request together with the free list. The header is not
// written here.
error_stack* bv_disk_heap_flush(bv_disk_heap* heap, bv_log* log, bool include_free_list) {
  require_writable(heap, "Not writable for flush.");
  bool reconstructed = false;
  error_stack* e = bv_file_parallel_reconstruct(heap->file, &reconstructed);
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  // After a reconstruction the heap needs a new handle. It is opened before the old one is closed,
  // so a failed open leaves the heap with the handle it had. The call ends there, without writing
  // the free list, but still counts as a flush.
  if (reconstructed) {
    bv_file_parallel* fresh = nullptr;
    e = open_file(heap, log, &fresh);
    if (e != nullptr) return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
    errstack_discard(sys_parallel_file_close(heap->io, log, nullptr, heap->file));
    heap->file = fresh;
    bv_disk_heap_stats_add(heap->stats, BV_DH_FLUSHES, 1);
    return nullptr;
  }
  if (include_free_list && heap->free_list != nullptr && heap->free_list->own_blocks != 0 &&
      heap->free_list->address != 0) {
    e = bv_disk_heap_write_free_list(*heap->free_list, heap, log);
    if (e != nullptr) return e;
  }
  // Flush comes before sync, so that what the file layer still holds is handed over before the
  // disk is asked to make it lasting.
  e = sys_parallel_file_flush(heap->io, log, nullptr, heap->file);
  if (e != nullptr) {
    errstack_add(e, "Unable to flush disk heap to disk.");
    return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  }
  e = sys_parallel_file_sync(heap->io, log, nullptr, heap->file);
  if (e != nullptr) {
    errstack_add(e, "Unable to sync disk heap to disk.");
    return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  }
  bv_disk_heap_stats_add(heap->stats, BV_DH_FLUSHES, 1);
  return nullptr;
}

// True for the readable state alone: a writable heap answers false, so this is no test of whether
// reading is possible.
bool bv_disk_heap_is_readable(const bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  return heap->state == kStateReadable;
}

bool bv_disk_heap_is_writable(const bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  return heap->state == kStateWritable;
}

uint64_t bv_disk_heap_file_size(const bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  // Both open states have a size taken from the file; an unavailable heap may carry a stale one.
  BV_ASSERT(heap->state != kStateUnavailable, "Not readable for get file size.");
  return heap->file_size.load(std::memory_order_relaxed);
}

// A missing file is not an error but has size 0, so a caller cannot tell it from an empty file;
// bv_disk_heap_file_missing makes that distinction.
error_stack* bv_disk_heap_size_by_path(const char* path, uint64_t* size, bv_io_stat* io, bv_log* log) {
  BV_ASSERT(size != nullptr, "NULL p_size supplied.");
  *size = 0;
  error_stack* e = sys_file_size(io, log, nullptr, path, size);
  if (e != nullptr && errstack_code(e) == kErrNoEntry) {
    errstack_destroy(e);
    *size = 0;
    return nullptr;
  }
  return e;
}

// If the check itself fails, the answer is false, so true means that the file is known to be
// absent.
bool bv_disk_heap_file_missing(const char* path) {
  bool exists = false;
  error_stack* e = sys_file_exists(nullptr, nullptr, nullptr, path, &exists);
  if (e != nullptr) {
    errstack_destroy(e);
    return false;
  }
  return !exists;
}

uint64_t bv_disk_heap_initial_count(const bv_disk_heap* heap) {
  // The count is taken from the header, and only a fully opened heap is sure to have loaded it;
  // after damage it may have been reset to 0.
  require_writable(heap, "Not writable for initial data list count.");
  return heap->initial_lists;
}

// Copies the values in memory, which can be ahead of the header on disk. It works in any state, so
// after a failed open it can show the reset values.
void bv_disk_heap_get_header(const bv_disk_heap* heap, bv_disk_heap_header* out) {
  bv_disk_heap_check(heap);
  out->version = heap->version;
  out->block_size = heap->block_size;
  out->growth_blocks = heap->growth_blocks;
  out->file_size = heap->file_size.load(std::memory_order_relaxed);
  out->first_data_list = heap->first_data_list;
  out->current_free_list = heap->current_free_list;
  out->allocated_blocks = heap->allocated_blocks;
  out->initial_data_lists = heap->initial_lists;
  out->subsequent_data_lists = heap->subsequent_lists;
  out->data_bytes = heap->data_bytes;
  out->slack_bytes = heap->slack_bytes;
  out->free_lists = heap->free_lists;
}

uint32_t bv_disk_heap_block_size(const bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  return heap->block_size;
}

// The string belongs to the heap and is valid only until the heap is destroyed.
const char* bv_disk_heap_path(const bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  return heap->path.c_str();
}

const char* bv_disk_heap_description(const bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  return heap->description.c_str();
}

// The counters stay the heap's property: they survive close and reopen, and bv_disk_heap_destroy
// frees them.
bv_disk_heap_stats* bv_disk_heap_statistics(bv_disk_heap* heap) {
  bv_disk_heap_check(heap);
  return heap->stats;
}
