/*
 * Stores one file, or a range of it, through a store stream, overlapping reads with writes by
 * swapping two buffers. A reader thread fills one buffer while the calling thread passes the other
 * to the stream. The stream may leave a tail of the bytes untaken, and that tail is copied to just
 * before the new data in the other buffer, so each write sees one contiguous run. Both public
 * entry points end in the same routine, which gets its stream from a callback and tears everything
 * down in a fixed order: reader, stream, file, buffers.
 */
#include "revireraz/lib/wire/bp_handle_store.h"

#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/huge_pool.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

constexpr uint64_t kStoreBufferSizeSetting = 36;

// Both helpers return the value unchanged for a step of 0 or 1, which also keeps an alignment of 0
// from dividing by zero. With a step of 4096, 5000 becomes 4096 rounded down and 8192 rounded up.
uint64_t round_down(uint64_t value, uint64_t step) { return step <= 1 ? value : value - value % step; }
uint64_t round_up(uint64_t value, uint64_t step) { return step <= 1 ? value : (value + step - 1) / step * step; }

// Fills one buffer at a time from the file on a thread of its own, so
// that the next piece is read while the previous one is being stored.
class Reader {
 public:
  // The file is borrowed: the reader never closes it, so it has to stay open until the reader is
  // destroyed.
  explicit Reader(bv_file* file) : file_(file) {
    mutex_ = bv_mutex_create("Store file reader", false, 0);
    wake_ = condition_create(mutex_);
  }
  // The stop flag is looked at only between loads, so a load in progress runs to its end before
  // the join returns. The buffer of that load must therefore outlive the reader. Without a started
  // thread there is nothing to join.
  ~Reader() {
    if (thread_ != nullptr) {
      bv_mutex_lock(mutex_);
      stop_ = true;
      condition_broadcast(wake_);
      bv_mutex_unlock(mutex_);
      bv_thread_join(thread_);
    }
    // An error left here belongs to a load nobody waited for, as happens when storing fails while
    // the next piece is being read.
    if (error_ != nullptr) errstack_destroy(error_);
    condition_destroy_free(wake_);
    bv_mutex_destroy_free(mutex_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool start() {
    thread_ = bv_thread_create(&Reader::run, this, "store_reader");
    return thread_ != nullptr;
  }
  // Hands the reader a buffer to fill with up to length bytes.
  void load(uint8_t* buffer, uint64_t length) {
    // There is one slot for a request and one for its result, so each load has to be matched by a
    // wait before the next one. Until that wait returns, the buffer range belongs to the reader
    // thread.
    bv_mutex_lock(mutex_);
    buffer_ = buffer;
    want_ = length;
    pending_ = true;
    done_ = false;
    condition_broadcast(wake_);
    bv_mutex_unlock(mutex_);
  }
  // Waits for the load: the bytes read and whether the file ended.
  error_stack* wait(uint64_t* got, bool* end) {
    bv_mutex_lock(mutex_);
    while (!done_) condition_wait(wake_);
    *got = got_;
    *end = end_;
    // Ownership of the error moves to the caller; clearing the field keeps the destructor from
    // freeing it a second time.
    error_stack* es = error_;
    error_ = nullptr;
    bv_mutex_unlock(mutex_);
    return es;
  }

 private:
  static void run(void* argument) { static_cast<Reader*>(argument)->loop(); }
  void loop() {
    for (;;) {
      bv_mutex_lock(mutex_);
      while (!pending_ && !stop_) condition_wait(wake_);
      if (stop_) {
        bv_mutex_unlock(mutex_);
        return;
      }
      pending_ = false;
      uint8_t* buffer = buffer_;
      const uint64_t want = want_;
      // The read runs without the mutex, so that the storing thread can enter wait, or ask for a
      // stop, while the file is slow.
      bv_mutex_unlock(mutex_);
      // A pipe gives short reads: only a read of nothing is the end.
      uint64_t got = 0;
      bool end = false;
      error_stack* es = nullptr;
      // With want 1000 and reads of 400, 400 and 0, got is 800 and end is true. A load that is
      // filled exactly leaves end false even at the end of the file; the following load then
      // reports 0 bytes and the end.
      while (got < want) {
        size_t n = 0;
        es = bp_wrapper_file_read(nullptr, nullptr, false, file_, buffer + got, want - got, &n);
        if (es != nullptr) break;
        if (n == 0) {
          end = true;
          break;
        }
        got += n;
      }
      bv_mutex_lock(mutex_);
      got_ = got;
      end_ = end;
      error_ = es;
      done_ = true;
      condition_broadcast(wake_);
      bv_mutex_unlock(mutex_);
    }
  }

  bv_file* file_;
  bv_mutex* mutex_;
  condition* wake_;
  bv_thread* thread_ = nullptr;
  uint8_t* buffer_ = nullptr;  // guarded by mutex_ from here on
  uint64_t want_ = 0;
  bool pending_ = false;
  bool done_ = false;
  bool stop_ = false;
  uint64_t got_ = 0;
  bool end_ = false;
  error_stack* error_ = nullptr;
};

// Owns one block of the huge page pool. The constructor does not report a failed allocation, so
// bytes has to be checked for null before use.
struct HugeBuffer {
  explicit HugeBuffer(uint64_t size) : bytes(static_cast<uint8_t*>(huge_pool_alloc_aligned(size))) {}
  ~HugeBuffer() {
    if (bytes != nullptr) huge_pool_free(bytes);
  }
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  uint8_t* bytes;
};

error_stack* open_source(bv_log* log, const bp_handle_file_description& file, bool* console, bv_file** out) {
  *out = nullptr;
  *console = file.path == "-";
  error_stack* es = nullptr;
  if (*console) {
    es = bp_wrapper_open_console(FILE_CONSOLE_STDIN, out);
  } else {
    uint32_t flags = FILE_RDONLY | FILE_BINARY;
    // Direct access is asked for only when the offset and the length are both multiples of 512;
    // otherwise the file is opened without it and no error is raised. A length of 0, meaning no
    // limit, passes this test.
    if (file.direct_io && file.start_offset % 512 == 0 && file.length % 512 == 0) flags |= FILE_DIRECT;
    if (file.extra_open_flag) flags |= FILE_SOCKET_ALLOWED;
    es = bp_wrapper_file_open(nullptr, log, false, file.path.c_str(), flags, out);
  }
  if (es == nullptr && file.start_offset != 0)
    es = bp_wrapper_file_seek(nullptr, log, false, *out, static_cast<int64_t>(file.start_offset), 0);
  // When the seek fails, the file just opened is closed here and the caller gets null. The seek's
  // error is the one returned, and an error from the close is dropped.
  if (es != nullptr && *out != nullptr && !*console) {
    if (error_stack* closed = bp_wrapper_file_close(false, *out)) errstack_destroy(closed);
    *out = nullptr;
  }
  return es;
}

// The rounds of reading and storing; the stream is finished on success.
error_stack* store_rounds(bv_log* log, bp_store_stream_handle* stream, Reader* reader, uint8_t* buffers[2],
                          uint64_t buffer_size, uint64_t reserve, const bp_handle_file_description& file,
                          uint8_t* tag, uint64_t* stored_length) {
  // Each buffer is laid out as reserve bytes for the carried tail followed by one piece of file
  // data. Loads always go to offset reserve, so the tail can be placed in front without moving the
  // data.
  const uint64_t piece = buffer_size - reserve;
  const bool bounded = file.length != 0;
  // Right only while no load is outstanding, since it relies on the count of bytes already read.
  // With a piece of 1000 and a length of 2500 the loads ask for 1000, 1000 and 500.
  auto next_length = [&]() { return bounded ? std::min(piece, file.length - *stored_length) : piece; };
  int current = 0;
  uint64_t carried = 0;
  bool ended = false;
  uint64_t asked = next_length();
  reader->load(buffers[current] + reserve, asked);
  for (;;) {
    uint64_t got = 0;
    if (error_stack* es = reader->wait(&got, &ended)) return es;
    *stored_length += got;
    if (got < asked) ended = true;
    const bool reached = bounded && *stored_length == file.length;
    uint8_t* other = buffers[1 - current];
    // The next load starts before the current piece is written; this is where reading and storing
    // overlap. It is skipped once the data is complete, so no load is left without a wait when the
    // loop ends normally.
    if (!ended && !reached) {
      asked = next_length();
      reader->load(other + reserve, asked);
    }
    uint64_t taken = 0;
    if (error_stack* es = bp_handle_store_stream_write_at(stream, log, buffers[current] + reserve - carried, carried,
                                                          got, false, &taken))
      return es;
    const uint64_t unstored = carried + got - taken;
    // A longer tail would start before the beginning of the other buffer.
    if (unstored > reserve) return errstack_create(BP_ERR_INTERNAL, "Unstored length too big.");
    // With reserve 4096, carried 100, got 10000 and taken 9000, the last 1100 bytes go to offsets
    // 2996 to 4095 of the other buffer. The reader may be filling that buffer at this moment, but
    // only from offset 4096 on, so the two do not touch the same bytes.
    std::memmove(other + reserve - unstored, buffers[current] + reserve + got - unstored, unstored);
    carried = unstored;
    current = 1 - current;
    if (error_stack* es = bp_check_cancelled()) {
      if (!ended && !reached) {  // let the reader finish before its buffer goes
        uint64_t ignored = 0;
        bool end = false;
        if (error_stack* late = reader->wait(&ignored, &end)) errstack_destroy(late);
      }
      return es;
    }
    if (ended || reached) break;
  }
  // The closing call brings no new bytes, only the carried tail, and sets the flag that was false
  // in the loop. An empty file comes through here as well, with nothing carried.
  uint64_t taken = 0;
  if (error_stack* es =
          bp_handle_store_stream_write_at(stream, log, buffers[current] + reserve - carried, carried, 0, true, &taken))
    return es;
  if (error_stack* es = bp_handle_store_stream_finish(stream, log, tag)) return es;
  if (bounded && !ended && *stored_length != file.length)
    return errstack_create(BP_ERR_INTERNAL, "Stored BLOB segment wrong size. Expected: %lu got: %lu.",
                           static_cast<unsigned long>(file.length), static_cast<unsigned long>(*stored_length));
  return nullptr;
}

}  // namespace

void bp_handle_store_file_sizes(const bp_settings_t* settings, uint32_t alignment, uint32_t filter_kind,
                                uint64_t* buffer_size, uint64_t* reserve) {
  const int64_t setting = bp_settings_get_int(settings, kStoreBufferSizeSetting);
  // A setting of zero or below is passed as 0, as a negative value cast to unsigned would turn
  // into an enormous size. The buffer size is then rounded down and the reserve up, so both, and
  // the piece between them, are multiples of the alignment.
  const uint64_t size = bp_store_buffer_size(setting > 0 ? static_cast<uint64_t>(setting) : 0, alignment, filter_kind);
  *buffer_size = round_down(size, alignment);
  uint64_t first = 0, second = 0;
  bp_blob_parser_get_carry_sizes(settings, &first, &second);
  *reserve = round_up(first, alignment);
}

error_stack* bp_handle_store_file_with(const bp_settings_t* settings, bv_log* log,
                                       const bp_handle_file_description& file, uint32_t filter_kind,
                                       const bp_store_stream_maker& make, uint8_t* tag, uint64_t* stored_length,
                                       bp_link_statistics* link, bp_statistics_operation_t* operation) {
  *stored_length = 0;
  // Cleared before anything can fail, so an early error leaves zeros rather than old values.
  if (link != nullptr) *link = bp_link_statistics{};
  BP_WIRE_LOG(log, LOG_INFORMATION, "Storing file \"%s\".", file.path.c_str());
  uint64_t buffer_size = 0, reserve = 0;
  bp_handle_store_file_sizes(settings, file.alignment, filter_kind, &buffer_size, &reserve);
  error_stack* es = nullptr;
  // A buffer no larger than the reserve leaves no room for data: nothing
  // would ever be read.
  if (buffer_size <= reserve) es = errstack_create(BP_ERR_BAD_SETTINGS, "The store buffer size setting is too small.");
  bool console = false;
  bv_file* source = nullptr;
  if (es == nullptr) es = open_source(log, file, &console, &source);
  std::unique_ptr<Reader> reader;
  std::unique_ptr<HugeBuffer> first, second;
  bp_store_stream_handle* stream = nullptr;
  if (es == nullptr) {
    reader = std::make_unique<Reader>(source);
    first = std::make_unique<HugeBuffer>(buffer_size);
    second = std::make_unique<HugeBuffer>(buffer_size);
    if (first->bytes == nullptr || second->bytes == nullptr)
      es = errstack_create(BP_ERR_OUT_OF_MEMORY, "Cannot allocate the store buffers.");
    else if (!reader->start())
      es = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Cannot start the file reader thread.");
  }
  // The stream is made last, so an unreadable file, a failed allocation or a missing thread is
  // reported without a stream ever being opened.
  if (es == nullptr) es = make(&stream);
  if (es == nullptr) {
    uint8_t* buffers[2] = {first->bytes, second->bytes};
    es = store_rounds(log, stream, reader.get(), buffers, buffer_size, reserve, file, tag, stored_length);
  }
  // The statistics are read from the stream handle and so have to be fetched before it is
  // destroyed below.
  if (es == nullptr && link != nullptr) es = bp_handle_store_stream_get_link_statistics(stream, link);
  if (es == nullptr && operation != nullptr) {
    bp_statistics_operation_init(operation);
    if (error_stack* failed = bp_handle_store_stream_get_operation_statistics(stream, operation)) {
      // A stream that cannot supply operation statistics does not fail the store; the caller gets
      // a freshly initialised structure.
      if (errstack_code(failed) == BP_ERR_NOT_SUPPORTED) {
        errstack_destroy(failed);
        bp_statistics_operation_init(operation);
      } else {
        es = failed;
      }
    }
  }
  // The reader goes first because its thread may still be reading the file into one of the
  // buffers; closing the file or freeing the buffers earlier would pull them from under it.
  reader.reset();
  if (stream != nullptr) {
    if (!bp_handle_store_stream_is_done(stream)) {
      // Reached when an error stopped the store midway. The cancel's own error is dropped, while
      // those of destroying the stream and closing the file are chained to the first one.
      if (error_stack* cancelled = bp_handle_store_stream_cancel(stream, log)) errstack_destroy(cancelled);
    }
    es = errstack_chain(es, bp_handle_store_stream_destroy(stream, log));
  }
  if (source != nullptr && !console) es = errstack_chain(es, bp_wrapper_file_close(false, source));
  first.reset();
  second.reset();
  if (es != nullptr) errstack_add(es, "Error storing file \"%s\".", file.path.c_str());
  return es;
}

error_stack* bp_handle_store_file(bp_session_handle* session, bv_log* log, const bp_handle_file_description& file,
                                  const bp_store_options& options, const bp_store_flags& flags,
                                  bool skip_source_compression, bool colocated, bool bnp_requested,
                                  bv_observe_t* observe, uint8_t* tag, uint64_t* stored_length,
                                  bp_link_statistics* link, bp_statistics_operation_t* operation) {
  const bool remote = bp_session_handle_get_type(session) == BP_SESSION_REMOTE;
  // A local store has no link: its statistics read as zero.
  if (link != nullptr) *link = bp_link_statistics{};
  // The callback captures by reference, which holds because it is called, at most once, before
  // this call returns.
  return bp_handle_store_file_with(
      bp_session_handle_get_settings(session), log, file, options.filter_kind,
      [&](bp_store_stream_handle** out) {
        return bp_handle_store_stream_create(session, log, options, flags, skip_source_compression, colocated,
                                             bnp_requested, observe, out);
      },
      tag, stored_length, remote ? link : nullptr, operation);
}
