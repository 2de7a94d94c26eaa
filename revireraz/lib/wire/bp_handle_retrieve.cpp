/*
 * Reads a BLOB by tag through one handle that hides whether the data comes from a local pool or a
 * server, and copies a whole BLOB or a range of it to a file. Each stream call first checks the
 * handle, then goes to the local stream or, if the connection still stands, to the remote one. The
 * file functions build on those calls: they open the stream, take two buffers, open the
 * destination, and alternate the buffers between reading and a writer thread. Errors from closing
 * are chained to the first error, so the close steps run after a failed copy too.
 */
#include "revireraz/lib/wire/bp_handle_retrieve.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/mem_huge_page.h"
#include "lib_brisvane_c/worker_threads.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

// The magic words sit at both ends of the struct, so the check can notice an overwrite from either
// side as well as a handle that destroy has marked dead.
struct bp_retrieve_stream_handle {
  uint32_t magic1;
  bp_session_handle* session;                   // not owned
  std::unique_ptr<bp::RetrieveStream> local;    // local sessions
  bp_trans_stream* remote;                      // remote sessions
  bool colocated;
  // Remote: the length and position as last known, so that a stream the
  // connection closed can still be asked where it stood.
  uint64_t length;
  // Refreshed after a remote seek or read only while the stream is open, so it keeps the last
  // known place once the connection is gone. Local handles leave length and position at 0 and ask
  // their stream.
  uint64_t position;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0xd2644d1d;
constexpr uint32_t kMagic2 = 0xce26f521;
// Written over the live values just before the handle is freed.
constexpr uint32_t kDead1 = 0x2d9bb2e2;
constexpr uint32_t kDead2 = 0x31d90ade;
// Keys for bp_settings_get_int. The file copy verifies a hash only when the first setting is 0.
constexpr int64_t kSettingBlobTag = 7;
constexpr int64_t kSettingRetrieveBufferSize = 35;


// What the StreamBLOB client needs to know of the session's connection.
bp_trans_stream_server stream_server(bp_session_handle* session) {
  bp_client* client = bp_session_handle_get_client(session);
  bp_trans_stream_server s;
  s.features = bp_client_get_server_features(client);
  s.tag_width = bp_session_handle_get_tag_width(session);
  s.link_compression = static_cast<uint32_t>(bp_session_handle_get_link_compression(session));
  return s;
}

error_stack* open_remote(bp_session_handle* session, bv_log* log, const uint8_t* tag, uint32_t tag_length,
                         uint32_t buffer_mode, bp_trans_stream** out) {
  const bp_trans_stream_server server = stream_server(session);
  // bp_trans_stream_create gets the tag as a bare pointer with no length, so a wrong width has to
  // be refused here. The local path passes tag_length along instead.
  if (tag_length != server.tag_width)
    return errstack_create(BP_ERR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                           static_cast<unsigned long>(server.tag_width));
  bp_store_flags flags;
  flags.settings_budget = 0;  // a retrieve writes nothing
  return bp_trans_stream_create(bp_client_get_connection(bp_session_handle_get_client(session)), server,
                                BP_TRANS_STREAM_OPEN_BLOB, BP_TRANS_STREAM_READ_ONLY, bp_store_options{}, flags,
                                buffer_mode, tag, log, out);
}

// The stream session belongs to the local session's transaction and is only borrowed here; the
// opened stream goes to the caller through *out.
error_stack* open_local(bp_session_handle* session, bv_log* log, const uint8_t* tag, uint32_t tag_length,
                        uint32_t buffer_mode, bv_observe_t* observe, std::unique_ptr<bp::RetrieveStream>* out) {
  bp::StreamBlobSession* streams = nullptr;
  if (error_stack* es = bp_revireraz_stream_session(bp_session_handle_get_local(session), &streams)) return es;
  return streams->open_retrieve(log, tag, tag_length, buffer_mode, observe, out);
}

// Tests which stream is present, not the session type, so it is meaningful only once an open has
// succeeded.
bool is_local(const bp_retrieve_stream_handle* h) { return h->local != nullptr; }

}  // namespace

void bp_handle_retrieve_stream_check(const bp_retrieve_stream_handle* h) {
  BV_ASSERT(h != nullptr, "Retrieve stream is NULL.");
  BV_ASSERT(h->magic1 == kMagic1 && h->magic2 == kMagic2, "Retrieve stream is corrupt.");
  BV_ASSERT((h->local != nullptr) != (h->remote != nullptr), "Retrieve stream is mixed.");
}

// The handle stays in a unique_ptr until the open has succeeded, so an error return frees it and
// leaves *out null.
error_stack* bp_handle_retrieve_stream_create(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                              uint32_t tag_length, uint32_t buffer_mode, bool colocated,
                                              bv_observe_t* observe, bp_retrieve_stream_handle** out) {
  bp_session_handle_check(session);
  *out = nullptr;
  auto h = std::make_unique<bp_retrieve_stream_handle>();
  h->magic1 = kMagic1;
  h->session = session;
  h->remote = nullptr;
  h->colocated = colocated;
  h->length = 0;
  h->position = 0;
  h->magic2 = kMagic2;
  const uint32_t kind = bp_session_handle_get_type(session);
  BV_ASSERT(kind == BP_SESSION_LOCAL || kind == BP_SESSION_REMOTE, "Invalid handle type.");
  error_stack* es = kind == BP_SESSION_LOCAL
                        ? open_local(session, log, tag, tag_length, buffer_mode, observe, &h->local)
                        : open_remote(session, log, tag, tag_length, buffer_mode, &h->remote);
  if (es) {
    // A failed local open may still have handed over a stream; it has to be finished before the
    // handle is dropped, and its error joins the first one.
    if (h->local) es = errstack_chain(es, h->local->finish(log));
    return es;
  }
  // Asked once and kept, so that the length can still be given after the connection has closed the
  // stream.
  if (h->remote) h->length = bp_trans_stream_get_length(h->remote);
  *out = h.release();
  return nullptr;
}

uint64_t bp_handle_retrieve_stream_get_length(const bp_retrieve_stream_handle* h) {
  bp_handle_retrieve_stream_check(h);
  return is_local(h) ? h->local->length() : h->length;
}

uint64_t bp_handle_retrieve_stream_tell(const bp_retrieve_stream_handle* h) {
  bp_handle_retrieve_stream_check(h);
  return is_local(h) ? h->local->position() : h->position;
}

// Uses >= because a seek may go past the end: position 150 in a BLOB of 100 bytes counts as at the
// end, and an empty BLOB is there from the start.
bool bp_handle_retrieve_stream_at_end(const bp_retrieve_stream_handle* h) {
  bp_handle_retrieve_stream_check(h);
  return is_local(h) ? h->local->at_end() : h->position >= h->length;
}

error_stack* bp_handle_retrieve_stream_seek(bp_retrieve_stream_handle* h, bv_log* log, uint64_t position) {
  bp_handle_retrieve_stream_check(h);
  if (is_local(h)) return h->local->seek(log, position);
  // A stream the connection lost cannot move any more.
  if (bp_trans_stream_is_closed(h->remote))
    return errstack_create(BP_ERR_NETWORK, "The retrieve stream is closed.");
  error_stack* es = bp_trans_stream_seek(h->remote, position);
  // The position is taken from the stream even when the seek failed, as long as the stream is
  // open, so the cached value follows the stream rather than the requested position.
  if (!bp_trans_stream_is_closed(h->remote)) h->position = bp_trans_stream_tell(h->remote);
  return es;
}

error_stack* bp_handle_retrieve_stream_read(bp_retrieve_stream_handle* h, bv_log* log, void* buffer,
                                            uint64_t length, uint64_t* got) {
  bp_handle_retrieve_stream_check(h);
  *got = 0;
  // Comes before the local test, so a local handle created as colocated stops here too.
  BV_ASSERT(!h->colocated, "Calling non-colocated retrieve for colocated retrieve.");
  if (is_local(h)) {
    error_stack* es = h->local->read(log, buffer, length, got);
    // A failed local read reports no bytes, even if some had already been counted.
    if (es) *got = 0;
    return es;
  }
  if (bp_trans_stream_is_closed(h->remote))
    return errstack_create(BP_ERR_NETWORK, "The retrieve stream is closed.");
  error_stack* es = bp_trans_stream_read(h->remote, buffer, length, got);
  if (!bp_trans_stream_is_closed(h->remote)) h->position = bp_trans_stream_tell(h->remote);
  return es;
}

// A local session gets an error rather than the assertion, because its test comes before the
// colocated one. On a remote session a handle not created as colocated stops the process.
error_stack* bp_handle_retrieve_stream_read_shared(bp_retrieve_stream_handle* h, const char* segment, uint32_t kind,
                                                   uint64_t offset, uint64_t length, uint64_t* got) {
  bp_handle_retrieve_stream_check(h);
  *got = 0;
  if (is_local(h))
    return bp_error_create_not_supported("84E041AC", "The shared memory interface is not supported in local mode.");
  BV_ASSERT(h->colocated, "Calling colocated retrieve for non-colocated retrieve.");
  if (bp_trans_stream_is_closed(h->remote))
    return errstack_create(BP_ERR_NETWORK, "The retrieve stream is closed.");
  error_stack* es = bp_trans_stream_read_shared(h->remote, segment, kind, offset, length, got);
  if (!bp_trans_stream_is_closed(h->remote)) h->position = bp_trans_stream_tell(h->remote);
  return es;
}

namespace {

error_stack* closed_stream() { return errstack_create(BP_ERR_NETWORK, "The retrieve stream is closed."); }

}  // namespace

// The three request calls share one order: check the handle, serve a local stream directly, and
// refuse a closed remote stream before touching it. Unlike read and seek they leave the handle's
// cached position alone.
error_stack* bp_handle_retrieve_stream_add_requests(bp_retrieve_stream_handle* h,
                                                    const std::vector<bp_retrieve_stream_request*>& requests) {
  bp_handle_retrieve_stream_check(h);
  if (is_local(h)) return h->local->add_requests(&requests);
  if (bp_trans_stream_is_closed(h->remote)) return closed_stream();
  return bp_trans_stream_add_requests(h->remote, requests);
}

error_stack* bp_handle_retrieve_stream_next_request(bp_retrieve_stream_handle* h, int64_t timeout, bv_log* log,
                                                    bp_retrieve_stream_request** out) {
  bp_handle_retrieve_stream_check(h);
  *out = nullptr;
  if (is_local(h)) return h->local->wait_request(timeout, out);
  if (bp_trans_stream_is_closed(h->remote)) return closed_stream();
  return bp_trans_stream_next_request(h->remote, timeout, log, out);
}

error_stack* bp_handle_retrieve_stream_cancel_requests(bp_retrieve_stream_handle* h, uint64_t token) {
  bp_handle_retrieve_stream_check(h);
  if (is_local(h)) return h->local->cancel_request(token);
  if (bp_trans_stream_is_closed(h->remote)) return closed_stream();
  return bp_trans_stream_cancel_request(h->remote, token);
}

// The handle is only checked for validity; the comparison uses the two byte arrays alone, and both
// must hold at least tag_length bytes.
error_stack* bp_handle_retrieve_stream_check_hash(bp_retrieve_stream_handle* h, bv_log*, const uint8_t* computed,
                                                  const uint8_t* tag, uint32_t tag_length) {
  bp_handle_retrieve_stream_check(h);
  if (std::memcmp(computed, tag, tag_length) == 0) return nullptr;
  error_stack* es = errstack_create(BP_ERR_CORRUPT, "Internal reference #F134D537.");
  errstack_add(es, "Final hash check failed.");
  errstack_add(es, "BLOB or blocklet data is missing or corrupt.");
  return es;
}

error_stack* bp_handle_retrieve_stream_destroy(bp_retrieve_stream_handle* h, bv_log* log) {
  bp_handle_retrieve_stream_check(h);
  error_stack* es = nullptr;
  if (is_local(h)) {
    // finish has to run before the reset, since its error is the result of the whole destroy.
    es = h->local->finish(log);
    h->local.reset();
  } else {
    // A stream that the connection has already closed is not closed again, so destroy then returns
    // null. The object is freed below even when the close fails.
    if (!bp_trans_stream_is_closed(h->remote)) es = bp_trans_stream_close(h->remote, nullptr);
    bp_trans_stream_destroy(h->remote, log);
    h->remote = nullptr;
  }
  h->magic1 = kDead1;
  h->magic2 = kDead2;
  delete h;
  return es;
}

// With a setting of 10,000,000 and blocks of 4096, half is 5,000,000, rounded down to 4,997,120
// and then up to three 2 MiB pages, 6,291,456. The result can thus exceed half the setting. A
// setting of 8192 with blocks of 8192 gives 0, because half holds no whole block. Block size 0
// counts as 1 to avoid a division by zero.
uint64_t bp_retrieve_buffer_alloc(uint64_t retrieve_buffer_size, uint32_t block_size) {
  const uint64_t block = block_size == 0 ? 1 : block_size;
  const uint64_t half = retrieve_buffer_size / 2 / block * block;
  return (half + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
}

// ---------------------------------------------------------------------------
// Retrieve to a file.

namespace {

// One retrieve to a file: the stream, the destination and the two
// buffers, each released by the destructor whatever happened.
class FileRetrieve {
 public:
  FileRetrieve(bp_session_handle* session, bv_log* log, bp_statistics_t* stats,
               const bp_handle_file_description& file)
      : session_(session), log_(log), stats_(stats), file_(file) {}
  // Errors are discarded here, so a caller that wants them calls close_destination and
  // close_stream first; those null the pointers, and nothing is closed twice. Standard output is
  // left open.
  ~FileRetrieve() {
    for (void* b : buffers_)
      if (b) huge_pool_free(b);
    if (stream_) errstack_discard(bp_handle_retrieve_stream_destroy(stream_, log_));
    if (out_ && !console_) errstack_discard(bp_wrapper_file_close(false, out_));
  }

  error_stack* open_stream(const uint8_t* tag, uint32_t tag_length) {
    return bp_handle_retrieve_stream_create(session_, log_, tag, tag_length, 0, false, nullptr, &stream_);
  }
  uint64_t length() const { return bp_handle_retrieve_stream_get_length(stream_); }

  // Opens the destination for count bytes from the description's start.
  error_stack* open_destination(uint64_t count) {
    // For the console the start offset, truncate and direct I/O settings of the description are
    // all ignored.
    if (file_.path == "-") {
      console_ = true;
      return bp_wrapper_open_console(FILE_CONSOLE_STDOUT, &out_);
    }
    uint32_t flags = FILE_WRONLY | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED;
    // Direct I/O is used only when both the start offset and the byte count are multiples of 512.
    // A count of 1024 from offset 0 qualifies; 1000 falls back to ordinary writes.
    if (file_.direct_io && file_.start_offset % 512 == 0 && count % 512 == 0) flags |= FILE_DIRECT;
    if (file_.extra_open_flag) flags |= FILE_SOCKET_ALLOWED;
    if (error_stack* es = bp_wrapper_file_open(stats_, log_, false, file_.path.c_str(), flags, &out_)) return es;
    if (file_.truncate) {
      uint64_t size = 0;
      error_stack* es = file_get_length(out_, &size);
      // Only ever shortens the file: with start offset 100 and count 50, a file of 400 bytes is
      // cut to 150, while one of 120 keeps its length until the writes extend it. This happens
      // before any data is written.
      if (!es && size > file_.start_offset + count) es = file_set_length(out_, file_.start_offset + count);
      if (es) {
        bp_wrapper_set_error_code(es, false);
        return es;
      }
    }
    if (file_.start_offset != 0)
      return bp_wrapper_file_seek(stats_, log_, false, out_, static_cast<int64_t>(file_.start_offset), 0);
    return nullptr;
  }

  // Sizes and takes the two buffers; before the destination is touched,
  // so that a refusal changes no file.
  error_stack* take_buffers() {
    const bp_settings_t* settings = bp_session_handle_get_settings(session_);
    const uint32_t alignment = file_.alignment == 0 ? 1 : file_.alignment;
    // Rounded down to the alignment once more, because a multiple of the huge page size need not
    // be one of the alignment. One 2,097,152 byte page with an alignment of 3000 leaves 2,097,000
    // usable bytes.
    size_ = bp_retrieve_buffer_alloc(
                static_cast<uint64_t>(bp_settings_get_int(settings, kSettingRetrieveBufferSize)), alignment) /
            alignment * alignment;
    // A buffer size of 0 would read nothing and report success.
    if (size_ == 0)
      return errstack_create(BP_ERR_INVALID_ARGUMENT,
                             "The retrieve buffer size is too small for a block size of %u bytes.", alignment);
    for (void*& b : buffers_) {
      b = huge_pool_alloc(size_);
      // If the second allocation fails, the first buffer is released by the destructor.
      if (b == nullptr) return errstack_create(BP_ERR_OUT_OF_MEMORY, "Out of memory for the retrieve buffers.");
    }
    return nullptr;
  }

  // The double-buffered copy of the stream from its position up to end
  // (exclusive), hashing what passes when hash is given.
  error_stack* copy(uint64_t end, hash_thread* hash) {
    const uint64_t size = size_;
    write_thread* writer = nullptr;
    if (error_stack* es = bp_wrapper_write_thread_create(nullptr, out_, &writer)) return es;
    error_stack* es = nullptr;
    bool writing = false;
    int current = 0;
    while (!bp_handle_retrieve_stream_at_end(stream_)) {
      const uint64_t position = bp_handle_retrieve_stream_tell(stream_);
      if (position >= end) break;
      uint64_t got = 0;
      es = bp_handle_retrieve_stream_read(stream_, log_, buffers_[current], std::min(size, end - position), &got);
      // The previous write must end before the writer gets the next buffer, and before the other
      // buffer is read into again. The wait also runs after a failed read, so a write error is not
      // lost.
      if (writing) es = errstack_chain(es, bp_wrapper_write_thread_wait(stats_, log_, false, writer));
      writing = false;
      if (es) break;
      // A stream that gives nothing before its end would loop for ever.
      if (got == 0) {
        es = errstack_create(BP_ERR_NETWORK, "The retrieve stream returned no data before the end of the BLOB.");
        break;
      }
      if (hash) hash_thread_start(hash, buffers_[current], got);
      write_thread_write(writer, buffers_[current], got);
      writing = true;
      current ^= 1;
      // Checked after the write has been handed over, so a cancel leaves writing true and the wait
      // below the loop still collects that write.
      if ((es = bp_check_cancelled())) break;
    }
    if (writing) es = errstack_chain(es, bp_wrapper_write_thread_wait(stats_, log_, false, writer));
    // The threads must be done with the buffers before this returns, because the destructor frees
    // them.
    if (hash) hash_thread_wait(hash);
    write_thread_destroy(writer);
    return es;
  }

  error_stack* close_destination() {
    error_stack* es = nullptr;
    if (out_ && !console_) es = bp_wrapper_file_close(false, out_);
    // Cleared even if the close failed, so the destructor does not try again.
    out_ = nullptr;
    return es;
  }
  error_stack* close_stream() {
    error_stack* es = bp_handle_retrieve_stream_destroy(stream_, log_);
    stream_ = nullptr;
    return es;
  }
  bp_retrieve_stream_handle* stream() { return stream_; }

 private:
  bp_session_handle* session_;
  bv_log* log_;
  bp_statistics_t* stats_;
  // A reference, so the description must outlive this object.
  const bp_handle_file_description& file_;
  bp_retrieve_stream_handle* stream_ = nullptr;
  bv_file* out_ = nullptr;
  // Set when out_ is standard output, which neither close_destination nor the destructor may
  // close.
  bool console_ = false;
  void* buffers_[2] = {nullptr, nullptr};
  uint64_t size_ = 0;
};

// Passes null through, so it can wrap a successful result unchanged.
error_stack* with_file_line(error_stack* es, const std::string& path) {
  if (es) errstack_add(es, "Error retrieving BLOB to file \"%s\".", path.c_str());
  return es;
}

// Adds the "Destination" observation for the life of one retrieve.
class Observation {
 public:
  Observation(bv_observe_t* observer, const std::string& path) : observer_(observer) {
    if (observer_) bv_observe_add(observer_, "Destination", path.c_str(), -1);
  }
  ~Observation() {
    if (observer_) errstack_discard(bv_observe_remove(observer_, "Destination", -1));
  }

 private:
  bv_observe_t* observer_;
};

// The hash run over the data, or none when the pool's tags are not hashes
// of the data or no check was asked for.
error_stack* start_hash(const bp_settings_t* settings, uint32_t tag_length, bool check_hash, hash_thread** out) {
  *out = nullptr;
  // Leaving with *out null and no error means that no check will be made; the copy then runs
  // without a hash.
  if (!check_hash || bp_settings_get_int(settings, kSettingBlobTag) != 0) return nullptr;
  // The settings may come from a server: a width that does not match is
  // an error, not a crash.
  if (tag_length != bp_settings_get_hash_length(settings))
    return errstack_create(BP_ERR_INTERNAL, "bp_handle_retrieve.retrieve_complete_file: Hash width.");
  return bp_wrapper_hash_thread_create(nullptr, bp_settings_get_hash_function(settings), out);
}

}  // namespace

// Buffers come before the destination, so running out of memory leaves an existing file untouched.
// The hash is compared only after all data has been written, so on a mismatch the file stays in
// place with that data and the error is the only sign.
error_stack* retrieve_complete_file(bp_session_handle* session, bv_log* log, bp_statistics_t* stats,
                                    const uint8_t* tag, uint32_t tag_length, const bp_handle_file_description& file,
                                    bool check_hash, bv_observe_t* observer) {
  // Declared before the FileRetrieve and therefore destroyed after it, so the observation lasts
  // until the stream and file have been closed, on early returns too.
  Observation observation(observer, file.path);
  FileRetrieve r(session, log, stats, file);
  if (error_stack* es = r.open_stream(tag, tag_length)) return with_file_line(es, file.path);
  // Keeps the tag bytes as they stood when the stream was opened, for the comparison at the end.
  const std::string tag_copy(reinterpret_cast<const char*>(tag), tag_length);
  const uint64_t length = r.length();
  error_stack* es = r.take_buffers();
  if (!es) es = r.open_destination(length);
  const bp_settings_t* settings = bp_session_handle_get_settings(session);
  hash_thread* hash = nullptr;
  if (!es) es = start_hash(settings, tag_length, check_hash, &hash);
  if (!es) es = r.copy(length, hash);
  if (!es && hash) {
    if (bp_settings_get_int(settings, kSettingBlobTag) != 0) {
      es = errstack_create(BP_ERR_INTERNAL, "bp_handle_retrieve.retrieve_stream_check_hash: Wrong tag type.");
    } else {
      uint8_t digest[64] = {};
      hash_thread_result(hash, digest);
      es = bp_handle_retrieve_stream_check_hash(r.stream(), log, digest,
                                                reinterpret_cast<const uint8_t*>(tag_copy.data()), tag_length);
    }
  }
  if (hash) hash_thread_destroy(hash);
  // Runs after success and failure alike. The file is closed first, and a close error turns an
  // otherwise good retrieve into a failed one.
  es = errstack_chain(es, r.close_destination());
  es = errstack_chain(es, r.close_stream());
  return with_file_line(es, file.path);
}

// Two offsets are independent here: start counts in the BLOB, the description's start_offset in
// the file. With start 900 and start_offset 50, BLOB byte 900 lands at file byte 50. For a BLOB of
// 1000 bytes a requested length of 500 is cut to 100.
error_stack* retrieve_partial_file(bp_session_handle* session, bv_log* log, bp_statistics_t* stats,
                                   const uint8_t* tag, uint32_t tag_length, const bp_handle_file_description& file,
                                   uint64_t start, uint64_t length, bv_observe_t* observer) {
  Observation observation(observer, file.path);
  FileRetrieve r(session, log, stats, file);
  if (error_stack* es = r.open_stream(tag, tag_length)) return with_file_line(es, file.path);
  const uint64_t blob_length = r.length();
  // A start at or past the end leaves nothing to copy (the length must not
  // wrap round).
  length = start >= blob_length ? 0 : std::min(length, blob_length - start);
  error_stack* es = r.take_buffers();
  if (!es) es = r.open_destination(length);
  if (!es) es = bp_handle_retrieve_stream_seek(r.stream(), log, start);
  // With nothing to copy the destination has still been opened, and cut to its start offset if
  // truncate is set.
  if (!es && length > 0) es = r.copy(start + length, nullptr);
  es = errstack_chain(es, r.close_destination());
  es = errstack_chain(es, r.close_stream());
  return with_file_line(es, file.path);
}
