// Stores of the bfst2 interface: a store context writes one BLOB at a time
// through a started session (see _bfst2_store_t for its states), fed from
// memory, file and tag buffers, or stores a whole file in one call. The
// work below is done by the library's store stream handle and file store.
//
// Each store has its own mutex, held across every call into the layer
// below; the handle mutex is taken inside it for each call that uses the
// connection, so one handle carries one request at a time.
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/huge_pool.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_handle_store.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans_local_blob.h"

namespace {

// Index under which bfst2_store_create looks up the store buffer size in the library's settings;
// the value is read once per context, so a later change of the setting doesn't reach a store that
// already exists.
constexpr uint64_t kStoreBufferSizeSetting = 36;
constexpr uint32_t kLargestTagObject = 32;  // a BLOB tag object's capacity
constexpr const char kNotSupported[] = "Revireraz feature is not supported.";

// Last step of a call that has an error stack: api_take_error fills in the code and the caller's
// text. Callers also pass a null stack when nothing failed, which is why code starts as
// BFST2_SUCCESS, and they don't touch the stack afterwards.
bfst2_error_t take(error_stack* es, const char* name, char** error_text) {
  bfst2_error_t code = BFST2_SUCCESS;
  api_take_error(es, name, &code, error_text);
  return code;
}

// Refusals that come from this layer's own checks, where no error stack exists. The text is built
// here and the code handed straight back, so a check can be written as a single return.
bfst2_error_t refuse(char** error_text, bfst2_error_t code, const char* name, const char* text) {
  api_error_text(error_text, "%s() failed: %s", name, text);
  return code;
}

// A network failure below leaves the handle for a drop: nothing more goes
// over that connection.
void note_failure(_bfst2_store_t* s, const error_stack* es) {
  if (es != nullptr && errstack_code(es) == BP_ERR_NETWORK) s->handle->state = API_HANDLE_NETWORK_FAILED;
}

// Runs one call into the layer below with the handle mutex held.
template <class Call>
error_stack* below(_bfst2_store_t* s, Call call) {
  // The call returns its error stack instead of raising it, so the same place can look at every
  // result for a network failure. The lock spans one call only: between two chunks of a long
  // store, other users of the handle get their turn. Callers hold the store mutex already, and
  // that order, store first and handle second, must be kept to avoid a deadlock.
  error_stack* es = nullptr;
  {
    bv::MutexLock hold(s->handle->mutex);
    es = call();
  }
  note_failure(s, es);
  return es;
}

bv_log* log_of(const _bfst2_store_t* s) { return s->handle->log; }

// Returns flags and options to their defaults. apply_flags mostly switches things on and rarely
// off, so without this step a flag from the previous store would carry over into the next one.
void reset_flags(_bfst2_store_t* s) {
  s->flags = bp_store_flags{};
  s->options = bp_store_options{};
}

// The store flags and the filter kind the interface's flags ask for.
void apply_flags(_bfst2_store_t* s, bfst2_flags_t flags, uint32_t shift) {
  // Expects freshly reset flags and options: apart from the shift and skip_source_compression,
  // which are assigned outright, the lines below only ever set a value and leave it alone when the
  // flag is absent.
  s->options.shift = shift;
  if (flags & BFST2_FLAG_SKIP_COMPACTION) s->flags.skip_compaction = 1;
  if (flags & BFST2_FLAG_SKIP_COMPRESSION) s->flags.skip_compression = 1;
  if (flags & BFST2_FLAG_SKIP_DEDUPLICATION) s->flags.skip_deduplication = 1;
  if (flags & BFST2_FLAG_IMMUNITY) s->flags.check_data = 1;
  // BFST2_FLAG_FILTER_RANDOM only picks between the two kinds here; without
  // BFST2_FLAG_FILTER_METADATA it has no effect and the default kind stays. The kind also matters
  // later, when the staging buffer is sized.
  if (flags & BFST2_FLAG_FILTER_METADATA) s->options.filter_kind = (flags & BFST2_FLAG_FILTER_RANDOM) ? 4 : 3;
  if (flags & BFST2_FLAG_NON_BLOCKING_STITCH) s->options.non_blocking_stitch = 1;
  s->skip_source_compression = (flags & BFST2_FLAG_SKIP_SOURCE_COMPRESSION) != 0;
}

// Skipping source compression is tied to BFST2_FLAG_BNP, so the pair is checked before a mutex is
// taken or any state changes. Both the streaming start and the whole-file store use this check,
// each passing the name that its error text should show.
bfst2_error_t source_compression_refusal(const char* internal_name, bfst2_flags_t flags, char** error_text) {
  if ((flags & BFST2_FLAG_SKIP_SOURCE_COMPRESSION) && !(flags & BFST2_FLAG_BNP)) {
    api_error_text(error_text,
                   "%s failed: Flag BFST2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction with "
                   "BFST2_FLAG_BNP.",
                   internal_name);
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  return BFST2_SUCCESS;
}

// Catches a state value that no live context can have. The second assertion relies on
// API_STORE_IN_ERROR being the highest valid number, so a new state added above it would trip
// here.
void assert_live(uint32_t state) {
  BV_ASSERT(state != API_STORE_DESTROYED, "Encountered store context in BFST_STORE_DESTROYED state.");
  BV_ASSERT(state <= API_STORE_IN_ERROR, "Encountered store context in unknown state.");
}

// Compares the file's modification time with the one the caller expects. kApiNoModificationTime
// means no expectation, and the file isn't looked at. If the time can't be read, for example
// because the file was removed meanwhile, that counts as a change.
bool file_changed(const char* path, uint64_t expected) {
  if (expected == kApiNoModificationTime) return false;
  uint64_t now = 0;
  if (api_get_file_mtime(path, &now, nullptr) != BFST2_SUCCESS) return true;
  return now != expected;
}

// Keeps a copy of the traffic counters in the context, so that bfst2_store_get_link_statistics can
// still answer after the stream is gone.
void save_link(_bfst2_store_t* s, const bp_link_statistics& link) {
  s->link = _bfst2_link_stat_t{link.virtual_sent, link.virtual_received, link.actual_sent, link.actual_received};
}

// Stores a file buffer through the staging buffer; on a read or write
// failure the file goes back to where the call began.
error_stack* store_file_buffer(_bfst2_store_t* s, _bfst2_buffer_t* buffer, uint64_t length) {
  // The staging size depends on the block size and the filter kind, both of which can differ
  // between calls. The buffer is kept in the context and replaced only when the computed size
  // changes, so a run of similar file buffers shares one allocation.
  const uint64_t block = buffer->block_size;
  const uint64_t staging = bp_store_buffer_size(s->store_buffer_size, block, s->options.filter_kind);
  if (staging != s->staging_size || s->staging == nullptr) {
    if (s->staging != nullptr) huge_pool_free(s->staging);
    s->staging = huge_pool_alloc_aligned(staging);
    // A failed allocation records size 0 along with the null pointer, so the next call tries again
    // instead of trusting a stale size.
    s->staging_size = s->staging != nullptr ? staging : 0;
    if (s->staging == nullptr) return errstack_create(BP_ERR_OUT_OF_MEMORY, "Cannot allocate the staging buffer.");
  }
  // A length that fits is read in one go; otherwise each chunk is a whole number of blocks. With
  // staging 10000 and block 4096, chunk is 10000 - 1808 = 8192. A length of 20000 is then read as
  // 8192, 8192 and 3616. The caller has already turned away a staging size of 0.
  uint64_t chunk = length != 0 && length <= staging ? length : staging - staging % block;
  // The starting offset is noted before the first read, because a failure after several good
  // chunks has to rewind over all of them and not just the last.
  int64_t start = 0;
  if (error_stack* es = file_tell(buffer->file, &start)) return es;
  uint64_t total = 0;
  error_stack* es = nullptr;
  for (;;) {
    size_t got = 0;
    // Reading happens outside below(), so the handle mutex is free during disk access and is taken
    // only for the write that follows.
    es = bp_wrapper_file_read(nullptr, log_of(s), false, buffer->file, s->staging, chunk, &got);
    // A read of zero bytes sends nothing. That happens when length is 0 and the file ends exactly
    // on a chunk border: after the last full chunk one more read finds the end.
    if (es == nullptr && got > 0)
      es = below(s, [&] { return bp_handle_store_stream_write(s->stream, log_of(s), s->staging, got, false); });
    // A read shorter than the chunk marks the end of the file and ends the loop after its bytes
    // were written. With length 0 this is the normal way out, since no total is known in advance.
    if (es != nullptr || got < chunk) break;
    total += got;
    if (length != 0) {
      // Once the rest fits into staging, the chunk becomes exactly that rest, so the file isn't
      // read past the requested length and its position ends right behind the last byte stored.
      const uint64_t remaining = length - total;
      if (remaining == 0) break;
      if (remaining <= staging) chunk = remaining;
    }
  }
  // The rewind's own error, if there is one, is joined to the first failure, so neither is lost.
  if (es != nullptr) es = errstack_chain(es, bp_wrapper_file_seek(nullptr, log_of(s), false, buffer->file, start, 0));
  return es;
}

}  // namespace

// Checks the pointer and the two marker words and nothing else: it takes no lock and says nothing
// about the state, which callers test themselves. bfst2_store_create writes the markers and
// bfst2_store_destroy overwrites them.
bfst2_error_t api_check_store(const char*, const _bfst2_store_t* store, char** error_text) {
  if (store == nullptr) {
    api_error_text(error_text, "NULL store context passed.");
    return BFST2_ERROR_INVALID_HANDLE;
  }
  if (store->magic1 != kApiStoreMagic1 || store->magic2 != kApiStoreMagic2) {
    api_error_text(error_text, "Corrupted store context passed.");
    return BFST2_ERROR_INVALID_HANDLE;
  }
  return BFST2_SUCCESS;
}

// Creates an idle context on a started session and claims that session for it. The claim lasts
// until bfst2_store_destroy, so a session serves one store context at a time, though that context
// may store many BLOBs in turn.
bfst2_error_t bfst2_store_create(_bfst2_session_t* session, bfst2_flags_t flags, _bfst2_store_t** p_bfst_store,
                                 char** error_text) {
  static const char kName[] = "bfst2_store_create";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_store, "p_bfst_store", error_text);
    if (!code) code = api_check_session(kName, session, error_text);
    if (!code) code = api_check_session_started(kName, session, error_text);
    if (code) return code;
    _bfst2_handle_t* handle = session->handle;
    uint32_t width = 0;
    int64_t store_buffer_size = 0;
    {
      // Width and settings come from the shared library handle, so they're read under its mutex;
      // the lock is released before the context is built and taken again for the session state.
      bv::MutexLock hold(handle->mutex);
      width = bp_handle_get_tag_width(handle->library);
      store_buffer_size = bp_settings_get_int(bp_handle_get_settings(handle->library), kStoreBufferSizeSetting);
    }
    // The width has to fit into the single length byte at the front of the tag.
    BV_ASSERT(width <= 255, "Tag width too large.");
    auto* s = new _bfst2_store_t{};
    // One marker is written first and the other last, after the fields between them are filled in,
    // so a half-built context doesn't pass api_check_store.
    s->magic1 = kApiStoreMagic1;
    s->state = API_STORE_CREATED;
    s->mutex = bv_mutex_create("BFST Store", false, 0);
    s->handle = handle;
    s->session = session;
    // A zero or negative setting becomes 0 here, because the cast alone would turn -1 into an
    // enormous unsigned size.
    s->store_buffer_size = store_buffer_size > 0 ? static_cast<uint64_t>(store_buffer_size) : 0;
    bp_statistics_operation_init(&s->operation);
    // A tag is one length byte followed by the tag bytes: for a width of 20 this allocates 21
    // bytes and stores 20 in the first. The bytes start out as zeros and receive the tag of each
    // finished BLOB.
    s->tag = static_cast<_bfst2_tag_t*>(std::calloc(1, 1 + width));
    *reinterpret_cast<uint8_t*>(s->tag) = static_cast<uint8_t>(width);
    reset_flags(s);
    s->magic2 = kApiStoreMagic2;
    BV_ASSERT(api_check_store(kName, s, nullptr) == BFST2_SUCCESS, "Store handle corrupted during creation");
    {
      bv::MutexLock hold(handle->mutex);
      // A second context on the same session stops at this assertion instead of returning an error
      // code, so callers must destroy the first one beforehand.
      BV_ASSERT(session->state != API_SESSION_IN_OPERATION, "Session already in operation.");
      session->state = API_SESSION_IN_OPERATION;
    }
    *p_bfst_store = s;
    return BFST2_SUCCESS;
  });
}

namespace {

// Shared by both start functions; the plain one passes shift 0. Opens a stream below and moves the
// context to started. Only a created or finished context may start: after a tag, a cancel or an
// error, bfst2_store_finish has to come first, since it is what releases the old stream.
bfst2_error_t start_internal(const char* name, _bfst2_store_t* s, uint32_t shift, bfst2_flags_t flags,
                             char** error_text) {
  bfst2_error_t code = api_check_flags(name, flags, BFST2_ACCEPT_STORE_START, error_text);
  if (!code) code = api_check_store(name, s, error_text);
  if (!code) code = source_compression_refusal("bfst2_store_start_internal", flags, error_text);
  if (code) return code;
  bv::MutexLock hold(s->mutex);
  assert_live(s->state);
  if (s->state == API_STORE_STARTED) return refuse(error_text, BFST2_ERROR_OPERATION_ALREADY_STARTED, name,
                                                   "Store already started.");
  if (s->state != API_STORE_CREATED && s->state != API_STORE_FINISHED)
    return refuse(error_text, BFST2_ERROR_OPERATION_IN_USE, "bfst2_store_start_internal", "Store not finished.");
  // Reset comes before apply, as apply_flags builds on default values. This happens only after the
  // state checks, so a refused start doesn't disturb the flags of a store in progress.
  reset_flags(s);
  apply_flags(s, flags, shift);
  s->bnp_requested = (flags & BFST2_FLAG_BNP) != 0;
  const bool colocated = (flags & BFST2_FLAG_COLOCATED) != 0;
  error_stack* es = below(s, [&] {
    return bp_handle_store_stream_create(s->session->library, log_of(s), s->options, s->flags,
                                         s->skip_source_compression, colocated, s->bnp_requested, nullptr,
                                         &s->stream);
  });
  // The state changes only on success. A failed start leaves the context created or finished, and
  // the caller can start again without a finish in between.
  if (es == nullptr) s->state = API_STORE_STARTED;
  return take(es, name, error_text);
}

}  // namespace

bfst2_error_t bfst2_store_start(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_start";
  return api_guarded(kName, error_text, [&] { return start_internal(kName, store, 0, flags, error_text); });
}

bfst2_error_t bfst2_store_start_shift(_bfst2_store_t* store, uint32_t shift, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_start_shift";
  return api_guarded(kName, error_text, [&] { return start_internal(kName, store, shift, flags, error_text); });
}

// Appends one buffer to the started BLOB. Memory and shared memory go below in one call, files in
// chunks through store_file_buffer, and a tag buffer names a range of an existing BLOB instead of
// carrying data. Refusals made before the store mutex is taken for the transfer leave the store
// usable; errors after it put the store in error.
bfst2_error_t bfst2_store_buffer(_bfst2_store_t* store, _bfst2_buffer_t* buffer, uint64_t length,
                                 bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_buffer";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_store(kName, store, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (code) return code;
    if (store->state != API_STORE_STARTED)
      return refuse(error_text, BFST2_ERROR_OPERATION_NOT_STARTED, kName, "Store not started.");
    if (buffer->type == BFST2_BUFFER_TYPE_DETACHED)
      return refuse(error_text, BFST2_ERROR_INVALID_ARGUMENT, kName, "Buffer is detached.");
    const bool tag_buffer = buffer->type == BFST2_BUFFER_TYPE_TAG;
    // Which flags are allowed depends on the buffer type, so the buffer has to be checked before
    // its type is read and the flags can be judged.
    code = api_check_flags(kName, flags, tag_buffer ? BFST2_ACCEPT_STORE_BUFFER_TAG : 0, error_text);
    if (code) return code;
    if (buffer->type == BFST2_BUFFER_TYPE_SHARED_MEMORY) {
      bool colocated = false;
      {
        bv::MutexLock hold(store->mutex);
        colocated = store->stream != nullptr && bp_handle_store_stream_is_colocated(store->stream);
      }
      if (!colocated)
        return refuse(error_text, BFST2_ERROR_INVALID_ARGUMENT, kName, "Shared memory buffer type requires colocation.");
    }
    if (tag_buffer) {
      code = api_check_tag(kName, store->handle, buffer->tag, error_text);
      if (code) return code;
      // A store started with BFST2_FLAG_IMMUNITY has check_data set and takes no tag buffers; the
      // flag was given at the start but is refused here, when the first such buffer arrives.
      if (store->flags.check_data)
        return refuse(error_text, BFST2_ERROR_INVALID_ARGUMENT, kName, "Invalid flag \"BFST2_FLAG_IMMUNITY\".");
      // A range source is named by a BLOB tag object, which holds 32 bytes.
      if (api_tag_length(buffer->tag) > kLargestTagObject) {
        api_error_text(error_text, "%s() failed: Tags of %u bytes cannot name a range source (at most %u).", kName,
                       api_tag_length(buffer->tag), kLargestTagObject);
        return BFST2_ERROR_INVALID_ARGUMENT;
      }
    }
    if (buffer->type == BFST2_BUFFER_TYPE_FILE) {
      if (buffer->file == nullptr)
        return refuse(error_text, BFST2_ERROR_INVALID_ARGUMENT, kName, "The file buffer has no open file.");
      // A block larger than the staging share leaves no room: nothing
      // would be stored, yet the call would succeed.
      if (bp_store_buffer_size(store->store_buffer_size, buffer->block_size, store->options.filter_kind) == 0) {
        // The share quoted in the text is half of the store buffer for filter kind 1 and a third
        // for the other kinds: with 3 MiB and kind 3, that is 1 MiB.
        api_error_text(error_text, "%s() failed: The block size %u exceeds the store's staging share of %lu bytes.",
                       kName, buffer->block_size,
                       static_cast<unsigned long>(store->store_buffer_size / (store->options.filter_kind == 1 ? 2 : 3)));
        return BFST2_ERROR_INVALID_ARGUMENT;
      }
    }
    bv::MutexLock hold(store->mutex);
    error_stack* es = nullptr;
    bfst2_error_t result = BFST2_SUCCESS;
    if (buffer->type == BFST2_BUFFER_TYPE_MEMORY || buffer->type == BFST2_BUFFER_TYPE_SHARED_MEMORY) {
      // Length 0 asks for everything from the current position to the end: with 100 bytes and
      // position 90, n is 10.
      const uint64_t n = length != 0 ? length : buffer->length - buffer->position;
      // Testing n first keeps the subtraction from wrapping. With 100 bytes, position 90 and
      // length 20, 90 > 80 is refused. A position already beyond the end makes the computed n wrap
      // to a huge number, which the first test catches.
      if (n > buffer->length || buffer->position > buffer->length - n) {
        es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
      } else {
        // A shared memory buffer's bytes the server stores straight out of
        // the segment.
        es = below(store, [&] {
          if (buffer->type == BFST2_BUFFER_TYPE_SHARED_MEMORY)
            return bp_handle_store_stream_write_shared(store->stream, log_of(store), buffer->key,
                                                       buffer->segment_kind, buffer->position, n);
          return bp_handle_store_stream_write(store->stream, log_of(store),
                                              static_cast<uint8_t*>(buffer->address) + buffer->position, n, false);
        });
        if (es == nullptr) buffer->position += length;
      }
    } else if (buffer->type == BFST2_BUFFER_TYPE_FILE) {
      es = store_file_buffer(store, buffer, length);
      // Checked after reading, so that a change during the read is noticed too. By then the bytes
      // are in the stream; the early return reports the change and leaves the store started, so
      // the caller decides whether to cancel.
      if (es == nullptr && file_changed(buffer->file_name, buffer->expected_mtime)) {
        api_error_text(error_text, "%s() failed: File \"%s\" changed while reading.", kName, buffer->file_name);
        return BFST2_ERROR_FILE_CHANGED;
      }
    } else {
      // What remains here is the tag buffer, as detached buffers were refused above. Building a
      // BLOB from a tag needs a server that offers the feature, so that is asked before the stream
      // is touched.
      bool supported = false;
      {
        bv::MutexLock handle_hold(store->handle->mutex);
        supported = bp_session_handle_check_feature(store->session->library, BP_SERVER_FEATURES_STORE_FROM_TAG);
      }
      if (!supported) return refuse(error_text, BFST2_ERROR_FEATURE_UNSUPPORTED, kName, "Buffer type is not supported.");
      uint64_t taken = 0;
      bool corrupt = false;
      const bool allow_corrupt = (flags & BFST2_FLAG_ALLOW_CORRUPT_MATCH) != 0;
      es = below(store, [&] {
        return bp_handle_store_stream_add_range(store->stream, log_of(store), api_tag_bytes(buffer->tag),
                                                api_tag_length(buffer->tag), allow_corrupt, buffer->position, length,
                                                &taken, &corrupt);
      });
      if (es == nullptr) {
        // The position moves by the number of bytes the layer below reports as taken, which
        // needn't equal the requested length.
        buffer->position += taken;
        // The server decides about corruption: a mark it sends although
        // corrupt data was not accepted is reported the same way.
        if (corrupt) result = BFST2_ERROR_CORRUPT_BLOB_DATA;
      }
    }
    // Any error stack ends the streaming, including the one for a length beyond the buffer:
    // further buffers, seeks and tags are refused until bfst2_store_finish clears the context. A
    // corruption mark is only a result code and leaves the store started.
    if (es != nullptr) store->state = API_STORE_IN_ERROR;
    if (es != nullptr) return take(es, kName, error_text);
    return result;
  });
}

// Refuses with a fixed error before looking at any argument, so even a null store gets the
// unsupported code and not a handle error.
bfst2_error_t bfst2_store_read_buffer(_bfst2_store_t*, _bfst2_buffer_t*, uint64_t, uint64_t*, void*, bfst2_flags_t,
                                      char** error_text) {
  static const char kName[] = "bfst2_store_read_buffer";
  return api_guarded(kName, error_text,
                     [&] { return refuse(error_text, BFST2_ERROR_FEATURE_UNSUPPORTED, kName, kNotSupported); });
}

namespace {

// Seek, length and tell: the started store's stream, under its mutex.
template <class Call>
bfst2_error_t on_started_stream(const char* name, _bfst2_store_t* s, bfst2_flags_t flags, char** error_text,
                                Call call) {
  bfst2_error_t code = api_check_flags(name, flags, 0, error_text);
  if (!code) code = api_check_store(name, s, error_text);
  if (code) return code;
  if (s->state != API_STORE_STARTED)
    return refuse(error_text, BFST2_ERROR_OPERATION_NOT_STARTED, name, "Store not started.");
  bv::MutexLock hold(s->mutex);
  error_stack* es = below(s, call);
  // Applies to the queries as well: a failed length or tell also puts the store in error, and it
  // must then be finished or destroyed.
  if (es != nullptr) s->state = API_STORE_IN_ERROR;
  return take(es, name, error_text);
}

}  // namespace

bfst2_error_t bfst2_store_seek(_bfst2_store_t* store, uint64_t position, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_seek";
  return api_guarded(kName, error_text, [&] {
    return on_started_stream(kName, store, flags, error_text,
                             [&] { return bp_handle_store_stream_seek(store->stream, log_of(store), position); });
  });
}

bfst2_error_t bfst2_store_get_length(_bfst2_store_t* store, bfst2_flags_t flags, uint64_t* blob_length,
                                     char** error_text) {
  static const char kName[] = "bfst2_store_get_length";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    if (bfst2_error_t code = api_check_pointer(kName, blob_length, "blob_length", error_text)) return code;
    *blob_length = 0;
    // The answer is collected in a local and copied out only on success, so on failure the caller
    // finds the 0 written above and no partial value.
    uint64_t length = 0;
    bfst2_error_t code = on_started_stream(kName, store, flags, error_text,
                                           [&] { return bp_handle_store_stream_get_length(store->stream, &length); });
    if (!code) *blob_length = length;
    return code;
  });
}

bfst2_error_t bfst2_store_tell(_bfst2_store_t* store, bfst2_flags_t flags, uint64_t* blob_offset, char** error_text) {
  static const char kName[] = "bfst2_store_tell";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    if (bfst2_error_t code = api_check_pointer(kName, blob_offset, "blob_offset", error_text)) return code;
    *blob_offset = 0;
    uint64_t position = 0;
    bfst2_error_t code = on_started_stream(kName, store, flags, error_text,
                                           [&] { return bp_handle_store_stream_tell(store->stream, &position); });
    if (!code) *blob_offset = position;
    return code;
  });
}

// Hands out the BLOB's tag. The first call on a started store obtains it from the stream; once the
// store is tagged, tag-ended or finished, the saved copy is returned without going below. After a
// successful whole-file store the state is finished, so that tag is fetched here too.
bfst2_error_t bfst2_store_tag(_bfst2_store_t* store, bfst2_flags_t flags, _bfst2_tag_t* p_tag, char** error_text) {
  static const char kName[] = "bfst2_store_tag";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (!code) code = api_check_pointer(kName, p_tag, "p_tag", error_text);
    if (code) return code;
    const uint32_t state = store->state;
    assert_live(state);
    if (state == API_STORE_CREATED)
      return refuse(error_text, BFST2_ERROR_OPERATION_NOT_STARTED, kName, "Store not started.");
    if (state == API_STORE_CANCELLED) return refuse(error_text, BFST2_ERROR_CANCELLED, kName, "Store was cancelled.");
    if (state == API_STORE_IN_ERROR) return refuse(error_text, BFST2_ERROR_OPERATION_IN_ERROR, kName, "Store in error.");
    bv::MutexLock hold(store->mutex);
    // The tag is an output, but its length byte must already be set by the caller: it is checked
    // against the handle before the tag bytes are copied into it.
    code = api_check_tag(kName, store->handle, p_tag, error_text);
    if (code) return code;
    if (store->state == API_STORE_STARTED) {
      uint8_t* bytes = api_tag_bytes(store->tag);
      // If the stream can give its tag early, it stays open and the state becomes tagged, leaving
      // the end of the stream to bfst2_store_finish. Otherwise the stream has to be finished to
      // learn the tag, and the state becomes tag-ended so that it isn't finished twice. Either way
      // no more data can be added.
      const bool early = bp_handle_store_stream_can_tag(store->stream);
      error_stack* es = below(store, [&] {
        return early ? bp_handle_store_stream_tag(store->stream, log_of(store), bytes)
                     : bp_handle_store_stream_finish(store->stream, log_of(store), bytes);
      });
      if (es != nullptr) {
        store->state = API_STORE_IN_ERROR;
        return take(es, kName, error_text);
      }
      store->state = early ? API_STORE_TAGGED : API_STORE_TAG_ENDED;
    }
    std::memcpy(api_tag_bytes(p_tag), api_tag_bytes(store->tag), api_tag_length(store->tag));
    return BFST2_SUCCESS;
  });
}

// Adds references to an existing BLOB by its tag alone, over the session and without a stream. It
// is refused only while a store is started, and it doesn't change the state, even on failure.
bfst2_error_t bfst2_store_increment_reference_count(_bfst2_store_t* store, const _bfst2_tag_t* p_tag, int32_t count,
                                                   bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_increment_reference_count";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, BFST2_ACCEPT_INCREMENT_REFERENCE_COUNT, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (!code) code = api_check_pointer(kName, p_tag, "p_tag", error_text);
    if (code) return code;
    bv::MutexLock hold(store->mutex);
    if (store->state == API_STORE_STARTED)
      return refuse(error_text, BFST2_ERROR_OPERATION_ALREADY_STARTED, kName, "Store has been started.");
    code = api_check_tag(kName, store->handle, p_tag, error_text);
    if (code) return code;
    // Counted separately and added to the context's totals only after success, so a failed call
    // leaves the earlier statistics as they were.
    bp_statistics_operation_t added;
    bp_statistics_operation_init(&added);
    error_stack* es = below(store, [&] {
      return bp_handle_store_parsed_tag(store->session->library, log_of(store), api_tag_bytes(p_tag),
                                        api_tag_length(p_tag), static_cast<uint32_t>(count),
                                        (flags & BFST2_FLAG_ALLOW_CORRUPT_MATCH) != 0, &added);
    });
    if (es != nullptr) return take(es, kName, error_text);
    bp_statistics_operation_accumulate(&store->operation, &added);
    return BFST2_SUCCESS;
  });
}

// Abandons a started store. The stream object stays allocated: bfst2_store_finish must still
// follow to release it, and bfst2_store_destroy refuses a cancelled store until then.
bfst2_error_t bfst2_store_cancel(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_cancel";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (code) return code;
    bv::MutexLock hold(store->mutex);
    if (store->state != API_STORE_STARTED)
      return refuse(error_text, BFST2_ERROR_OPERATION_NOT_STARTED, kName, "Store not started.");
    // A stream that is already done has nothing left to cancel below, so only the state changes.
    if (bp_handle_store_stream_is_done(store->stream)) {
      store->state = API_STORE_CANCELLED;
      return BFST2_SUCCESS;
    }
    error_stack* es = below(store, [&] { return bp_handle_store_stream_cancel(store->stream, log_of(store)); });
    store->state = es == nullptr ? API_STORE_CANCELLED : API_STORE_IN_ERROR;
    return take(es, kName, error_text);
  });
}

// Closes the current store, whatever way it went, and makes the context ready for the next. Past
// the state check it runs to the end even after errors: finish or cancel the stream, collect
// statistics, destroy the stream. The context is finished afterwards even if an error is returned,
// so the call isn't to be repeated.
bfst2_error_t bfst2_store_finish(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_finish";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (code) return code;
    bv::MutexLock hold(store->mutex);
    assert_live(store->state);
    if (store->state == API_STORE_CREATED || store->state == API_STORE_FINISHED)
      return refuse(error_text, BFST2_ERROR_OPERATION_NOT_STARTED, kName, "Store not started.");
    error_stack* es = nullptr;
    // Tag-ended stores skip this because bfst2_store_tag has finished their stream already;
    // cancelled ones must not be finished at all.
    if (store->state == API_STORE_STARTED || store->state == API_STORE_TAGGED) {
      es = below(store, [&] {
        return bp_handle_store_stream_finish(store->stream, log_of(store), api_tag_bytes(store->tag));
      });
      if (es != nullptr) store->state = API_STORE_IN_ERROR;
    }
    // Covers a finish that just failed as well as a store put in error by an earlier call. A
    // stream that isn't done is cancelled before it is destroyed.
    if (store->state == API_STORE_IN_ERROR && store->stream != nullptr &&
        !bp_handle_store_stream_is_done(store->stream)) {
      error_stack* cancelled =
          below(store, [&] { return bp_handle_store_stream_cancel(store->stream, log_of(store)); });
      // The first failure is the one reported. If the finish failed, a cancel error is dropped; if
      // the store was in error from before, es is still null and only a failing cancel is
      // returned, since the original error went to the caller at the time.
      if (es == nullptr)
        es = cancelled;
      else if (cancelled != nullptr)
        errstack_destroy(cancelled);
    }
    if (store->stream != nullptr) {
      // Statistics have to be read before the stream is destroyed. A failure to get the link
      // counters is dropped and the previously saved ones stay, as the BLOB's outcome doesn't
      // depend on them.
      bp_link_statistics link;
      if (error_stack* failed = bp_handle_store_stream_get_link_statistics(store->stream, &link))
        errstack_destroy(failed);
      else
        save_link(store, link);
      if (es == nullptr) {
        bp_statistics_operation_init(&store->operation);
        if (error_stack* failed = bp_handle_store_stream_get_operation_statistics(store->stream, &store->operation)) {
          // A server without operation statistics mustn't turn a good store into a failure, so
          // this one code is dropped; other errors are returned.
          if (errstack_code(failed) == BP_ERR_NOT_SUPPORTED)
            errstack_destroy(failed);
          else
            es = failed;
        }
      }
      // Destroying the stream is done whether or not es is set, and its error is chained on. The
      // null pointer that follows tells the statistics calls to use the saved values and
      // bfst2_store_destroy that no stream is left.
      es = errstack_chain(es, below(store, [&] { return bp_handle_store_stream_destroy(store->stream, log_of(store)); }));
      store->stream = nullptr;
    }
    store->state = API_STORE_FINISHED;
    reset_flags(store);
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t* store, bfst2_flags_t flags,
                                              _bfst2_link_stat_t* link_statistics, char** error_text) {
  static const char kName[] = "bfst2_store_get_link_statistics";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (code) return code;
    if (link_statistics == nullptr)
      return refuse(error_text, BFST2_ERROR_INVALID_ARGUMENT, kName, "NULL link statistics argument.");
    bv::MutexLock hold(store->mutex);
    // While a stream exists its current counters are fetched and saved; afterwards the values from
    // the last save are returned, which are zeros if nothing was stored yet.
    if (store->stream != nullptr) {
      bp_link_statistics link;
      if (error_stack* es = bp_handle_store_stream_get_link_statistics(store->stream, &link))
        return take(es, kName, error_text);
      save_link(store, link);
    }
    *link_statistics = store->link;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_store_get_operation_statistics(_bfst2_store_t* store, bfst2_flags_t flags,
                                                   _bfst2_operation_statistics_t* p_operation_statistics,
                                                   char** error_text) {
  static const char kName[] = "bfst2_store_get_operation_statistics";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (!code) code = api_check_pointer(kName, p_operation_statistics, "p_operation_statistics", error_text);
    if (code) return code;
    *p_operation_statistics = _bfst2_operation_statistics_t{0, 0, 0};
    bv::MutexLock hold(store->mutex);
    assert_live(store->state);
    if (store->state == API_STORE_IN_ERROR)
      return refuse(error_text, BFST2_ERROR_OPERATION_IN_ERROR, kName, "Store in error.");
    if (store->state == API_STORE_CREATED)
      return refuse(error_text, BFST2_ERROR_OPERATION_NOT_STARTED, kName, "Store not started.");
    // A live stream is asked anew, into freshly initialised counters. Without one, the values kept
    // by bfst2_store_finish or a whole-file store are used, together with what reference
    // increments added.
    if (store->stream != nullptr) {
      bp_statistics_operation_init(&store->operation);
      error_stack* es = below(store, [&] {
        return bp_handle_store_stream_get_operation_statistics(store->stream, &store->operation);
      });
      if (es != nullptr) {
        // A failed query on a live stream puts the store in error, like any other failed stream
        // call.
        store->state = API_STORE_IN_ERROR;
        return take(es, kName, error_text);
      }
    }
    if (store->operation.valid) {
      *p_operation_statistics = _bfst2_operation_statistics_t{
          store->operation.input_bytes, store->operation.unique_before, store->operation.unique_after};
      return BFST2_SUCCESS;
    }
    // No valid figures: the server's feature list decides which error fits. A server that offers
    // the statistics has marked them invalid for this operation, reported as busy; one that
    // doesn't gives the unsupported error.
    bool reported = false;
    {
      bv::MutexLock handle_hold(store->handle->mutex);
      reported = bp_session_handle_check_feature(store->session->library,
                                                 BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    }
    if (reported)
      return take(errstack_create(BP_ERR_BUSY, "Operation statistics have been reported as invalid by the server."),
                  kName, error_text);
    return take(errstack_create(BP_ERR_NOT_SUPPORTED, "%s", kNotSupported), kName, error_text);
  });
}

// Frees the context and gives the session back. Started, tagged and cancelled stores are refused
// and need bfst2_store_finish first; created, finished, tag-ended and failed ones are accepted.
bfst2_error_t bfst2_store_destroy(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_store(kName, store, error_text);
    if (code) return code;
    // Locked by hand, because the mutex is reached through the context that is deleted below; a
    // scoped lock would sit awkwardly around that.
    bv_mutex_lock(store->mutex);
    assert_live(store->state);
    if (store->state == API_STORE_STARTED || store->state == API_STORE_TAGGED ||
        store->state == API_STORE_CANCELLED) {
      bv_mutex_unlock(store->mutex);
      return refuse(error_text, BFST2_ERROR_OPERATION_IN_USE, kName, "Store not finished.");
    }
    store->magic1 = kApiStoreDead1;
    store->state = API_STORE_DESTROYED;
    error_stack* es = nullptr;
    // A stream can still exist here if the store is tag-ended or in error and was not finished.
    // Its error is returned at the end, but the context is freed regardless, so the caller must
    // drop the pointer even when this call fails.
    if (store->stream != nullptr)
      es = below(store, [&] { return bp_handle_store_stream_destroy(store->stream, log_of(store)); });
    if (store->staging != nullptr) huge_pool_free(store->staging);
    std::free(store->tag);
    // Session, handle and mutex are still needed after the delete, so their pointers are copied
    // out first. The mutex is unlocked and destroyed last.
    _bfst2_session_t* session = store->session;
    _bfst2_handle_t* handle = store->handle;
    bv_mutex* mutex = store->mutex;
    store->magic2 = kApiStoreDead2;
    delete store;
    bv_mutex_unlock(mutex);
    bv_mutex_destroy_free(mutex);
    {
      bv::MutexLock hold(handle->mutex);
      // Returns the session to started, which lets bfst2_store_create accept it again.
      session->state = API_SESSION_STARTED;
    }
    return take(es, kName, error_text);
  });
}

namespace {

// Stores a whole file, or one range of it, in a single call without the started state. The context
// goes from created or finished directly to finished, so neither bfst2_store_start nor
// bfst2_store_finish is needed around it.
bfst2_error_t store_file_internal(const char* name, _bfst2_store_t* s, const char* path, uint64_t expected_mtime,
                                  const uint64_t* range, int32_t block_size, uint32_t shift, bfst2_flags_t flags,
                                  char** error_text) {
  bfst2_error_t code = api_check_flags(name, flags, BFST2_ACCEPT_STORE_FILE, error_text);
  if (!code) code = api_check_pointer(name, path, "file_path_name", error_text);
  if (!code) code = api_check_store(name, s, error_text);
  if (!code) code = source_compression_refusal("store_file_internal", flags, error_text);
  if (code) return code;
  bp_handle_file_description file;
  file.path = path;
  // A range is a pair of start offset and length: {4096, 8192} names bytes 4096 to 12287. Without
  // one the description keeps its defaults.
  if (range != nullptr) {
    file.start_offset = range[0];
    file.length = range[1];
  }
  file.alignment = static_cast<uint32_t>(block_size);
  file.direct_io = (flags & BFST2_FLAG_DIRECT_IO) != 0;
  file.extra_open_flag = (flags & BFST2_FLAG_SOCKET_ALLOWED) != 0;
  // The block size is validated only for direct I/O; for ordinary reads it is passed on as the
  // alignment unchecked by this function.
  if (file.direct_io) {
    if (error_stack* es = bp_param_check_block_size(block_size)) {
      errstack_add(es, "The block_size argument is not valid.");
      return take(es, name, error_text);
    }
  }
  bv::MutexLock hold(s->mutex);
  assert_live(s->state);
  if (s->state != API_STORE_CREATED && s->state != API_STORE_FINISHED)
    return refuse(error_text, BFST2_ERROR_OPERATION_ALREADY_STARTED, name, "Store already in operation.");
  reset_flags(s);
  apply_flags(s, flags, shift);
  s->bnp_requested = (flags & BFST2_FLAG_BNP) != 0;
  bp_link_statistics link;
  uint64_t stored = 0;
  bp_statistics_operation_init(&s->operation);
  bp_session_handle* session = s->session->library;
  // A colocated store has the server read the file itself, by its absolute
  // path; a local pool reads it here either way.
  const bool server_reads =
      (flags & BFST2_FLAG_COLOCATED) != 0 && bp_session_handle_get_type(session) == BP_SESSION_REMOTE;
  // The server can't resolve a path relative to this process's working directory, so it is made
  // absolute for it. The string is a local that lives through both the call below and the later
  // time check.
  const std::string absolute = server_reads ? api_absolute_path(path) : std::string(path);
  file.path = absolute;
  error_stack* es = below(s, [&] {
    if (server_reads)
      return bp_trans_store_local_blob(bp_session_handle_get_client(session), file, s->options, s->flags,
                                       api_tag_bytes(s->tag), api_tag_length(s->tag), &s->operation);
    return bp_handle_store_file(session, log_of(s), file, s->options, s->flags, s->skip_source_compression, false,
                                s->bnp_requested, nullptr, api_tag_bytes(s->tag), &stored, &link, &s->operation);
  });
  // The options are cleared before the result is looked at, so success and failure both leave the
  // context with defaults. On failure the state is untouched and another store can begin at once.
  reset_flags(s);
  if (es != nullptr) return take(es, name, error_text);
  // The link counters are filled in only when the file is read on this side; the server-side call
  // doesn't take them.
  if (!server_reads) save_link(s, link);
  s->state = API_STORE_FINISHED;
  // Runs after the state is set: a changed file is reported as an error, yet the BLOB has been
  // stored and bfst2_store_tag can still return its tag.
  if (file_changed(absolute.c_str(), expected_mtime)) {
    api_error_text(error_text, "File \"%s\" changed while being stored.", path);
    return BFST2_ERROR_FILE_CHANGED;
  }
  return BFST2_SUCCESS;
}

}  // namespace

bfst2_error_t bfst2_store_file(_bfst2_store_t* store, const char* file_path_name, const uint64_t* range,
                               int32_t block_size, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_file";
  return api_guarded(kName, error_text, [&] {
    // The special time value turns the change check off, and the shift is 0.
    return store_file_internal(kName, store, file_path_name, kApiNoModificationTime, range, block_size, 0, flags,
                               error_text);
  });
}

bfst2_error_t bfst2_store_file_shift(_bfst2_store_t* store, const char* file_path_name, const uint64_t* range,
                                     int32_t block_size, int32_t shift, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_store_file_shift";
  return api_guarded(kName, error_text, [&] {
    return store_file_internal(kName, store, file_path_name, kApiNoModificationTime, range, block_size,
                               static_cast<uint32_t>(shift), flags, error_text);
  });
}

bfst2_error_t bfst2_store_file_mtime(_bfst2_store_t* store, const char* file_path_name, uint64_t file_mtime,
                                     const uint64_t* range, int32_t block_size, bfst2_flags_t flags,
                                     char** error_text) {
  static const char kName[] = "bfst2_store_file_mtime";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    if (bfst2_error_t code = api_check_pointer(kName, file_path_name, "file_path_name", error_text)) return code;
    // kApiNoModificationTime would silently disable the check that this variant exists for, so it
    // is refused as an argument.
    if (file_mtime == kApiNoModificationTime) {
      api_error_text(error_text, "Invalid file_mtime supplied.");
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    return store_file_internal(kName, store, file_path_name, file_mtime, range, block_size, 0, flags, error_text);
  });
}
