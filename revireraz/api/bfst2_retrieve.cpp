// Retrieves of the bfst2 interface: a retrieve is started on a tag, read
// into buffers from a position that seek moves, and finished; it can then
// be started on another tag. A whole BLOB or a range of it can also be
// written to a file in one call. The work is done by the retrieve stream
// handle below.
//
// States (guarded by the retrieve mutex): 0 idle -> start -> 1 started ->
// (a failed read or seek) 3 in error -> finish -> 4 finishing -> 0 ->
// destroy -> freed. Refusals leave the state as it was.
#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_trans_local_blob.h"

namespace {

constexpr int64_t kSettingRetrieveBufferSize = 35;
// Widest tag, in bytes, for which bfst2_retrieve_buffer accepts a tag buffer: a width of 32 passes
// and 33 is refused.
constexpr uint32_t kLongestTagBufferWidth = 32;

using Lock = bv::MutexLock;

// Turns a stack, or its absence, into the result of a public function. api_take_error leaves the
// code alone when es is null, so code has to start as BFST2_SUCCESS. That makes take(nullptr, ...)
// the success exit, which also stores null as the error text.
bfst2_error_t take(error_stack* es, const char* name, char** error_text) {
  bfst2_error_t code = BFST2_SUCCESS;
  api_take_error(es, name, &code, error_text);
  return code;
}

// Shared answer of the three asynchronous entry points at the end. It goes through api_guarded, so
// an uninitialised or latched interface is reported first; the retrieve and the other arguments
// are not looked at.
bfst2_error_t async_refusal(const char* name, char** error_text) {
  return api_guarded(name, error_text, [&]() -> bfst2_error_t {
    api_error_text(error_text, "%s() failed: Asynchronous retrieve not supported.", name);
    return BFST2_ERROR_FEATURE_UNSUPPORTED;
  });
}

// The state refusals shared by the functions below; start and retrieve
// file run in state 0, the others in state 1.
bfst2_error_t check_state(const char* name, const _bfst2_retrieve_t* r, bool idle_wanted, char** error_text) {
  // With idle_wanted true, state 0 passes and state 1 is "already started"; with false, state 1
  // passes and state 0 is "not started". States 3 and 4 are refused either way. The caller holds
  // the retrieve mutex and keeps it for the work that follows, so the answer stays true until that
  // work is done.
  switch (r->state) {
    case API_RETRIEVE_IDLE:
      if (idle_wanted) return BFST2_SUCCESS;
      api_error_text(error_text, "%s() failed: Retrieve not started.", name);
      return BFST2_ERROR_OPERATION_NOT_STARTED;
    case API_RETRIEVE_STARTED:
      if (!idle_wanted) return BFST2_SUCCESS;
      api_error_text(error_text, "%s() failed: Retrieve already started.", name);
      return BFST2_ERROR_OPERATION_ALREADY_STARTED;
    case API_RETRIEVE_IN_ERROR:
      api_error_text(error_text, "%s() failed: Retrieve context in error.", name);
      return BFST2_ERROR_OPERATION_IN_ERROR;
    case API_RETRIEVE_FINISHING:
      api_error_text(error_text, "%s() failed: Retrieve context is in the finish state.", name);
      return BFST2_ERROR_OPERATION_IN_USE;
    default:
      BV_FAIL("Encountered retrieve context in BFST_RETRIEVE_DESTROYED state");
  }
  // Reached only if BV_FAIL returns.
  return BFST2_ERROR_INTERNAL;
}

// After a stream failure: a lost connection leaves the handle for a drop,
// so nothing more is sent over it (the handle mutex is held).
void note_failure(_bfst2_retrieve_t* r, const error_stack* es) {
  // A null stack is accepted, so callers can pass their result on without testing it first.
  // bfst2_retrieve_start and bfst2_retrieve_file look at this state before they send anything and
  // answer with connection_lost() instead.
  if (es != nullptr && bp_error_is_invalid(errstack_code(es))) r->handle->state = API_HANDLE_NETWORK_FAILED;
}

error_stack* connection_lost() {
  return errstack_create(BP_ERR_NETWORK, "The connection to the server was lost; disconnect the handle.");
}

// Bytes between the stream's position and the end of the BLOB. The comparison keeps the unsigned
// subtraction from wrapping when a seek went past the end: with a length of 100, position 30 gives
// 70 and position 120 gives 0.
uint64_t remaining(const _bfst2_retrieve_t* r) {
  const uint64_t position = bp_handle_retrieve_stream_tell(r->stream);
  return position < r->blob_length ? r->blob_length - position : 0;
}

// Frees the staging block (retrieve mutex held).
void drop_staging(_bfst2_retrieve_t* r) {
  // Called when a file buffer needs another staging size and when the retrieve is destroyed.
  // Finish leaves the block in place, so the next BLOB read through the same retrieve can use it
  // again. Setting the size to 0 makes the next file read allocate afresh.
  if (r->staging) huge_pool_free(r->staging);
  r->staging = nullptr;
  r->staging_size = 0;
}

// Ends the stream (both mutexes held); its error is the result.
error_stack* end_stream(_bfst2_retrieve_t* r) {
  // The stream pointer is cleared even when ending it failed, so a later destroy does not end the
  // same stream twice. Finish hands the returned stack to its caller, while destroy discards it.
  error_stack* es = bp_handle_retrieve_stream_destroy(r->stream, r->handle->log);
  r->stream = nullptr;
  note_failure(r, es);
  return es;
}

// A file buffer: the stream through the staging block into the file at
// its position (retrieve mutex held). Refusals come back as *code with
// their text and change nothing; stream and file errors as the stack.
error_stack* read_into_file(const char* name, _bfst2_retrieve_t* r, _bfst2_buffer_t* b, uint64_t length,
                            uint64_t* total, bfst2_error_t* code, char** error_text) {
  *total = 0;
  // A file buffer can be attached without opening its file, and then there is nothing to write to.
  // The refusal comes before the stream is touched, so the retrieve stays started and can go on
  // with another buffer.
  if (b->file == nullptr) {
    api_error_text(error_text, "%s() failed: The buffer's file is not open.", name);
    *code = BFST2_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  // A block size of 0 counts as 1 here, which avoids a division by zero when the chunk is rounded
  // below.
  const uint64_t block = b->block_size == 0 ? 1 : b->block_size;
  const uint64_t size = bp_retrieve_buffer_alloc(r->retrieve_buffer_size, b->block_size);
  // A block larger than half the retrieve buffer leaves no staging room:
  // nothing could be read, and success would be a lie.
  if (size == 0) {
    api_error_text(error_text,
                   "%s() failed: The buffer's block size of %u bytes exceeds the staging room of the retrieve "
                   "(half of %llu bytes).",
                   name, b->block_size, static_cast<unsigned long long>(r->retrieve_buffer_size));
    *code = BFST2_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  // A new retrieve has a staging size of 0, and size is not 0 at this point, so the first file
  // read allocates here. Later calls keep the block as long as the computed size stays the same.
  if (size != r->staging_size) {
    drop_staging(r);
    r->staging = huge_pool_alloc(size);
    // drop_staging has already left a null pointer and a size of 0, so a failed allocation leaves
    // the record consistent and no stale block behind.
    if (r->staging == nullptr) return errstack_create(BP_ERR_OUT_OF_MEMORY, "Out of memory for the staging buffer.");
    r->staging_size = size;
  }
  // A length that fits is read in one go; otherwise the chunk is the largest whole number of
  // blocks in the staging block. With size 10000, block 4096 and length 20000 the chunk is 8192. A
  // length of 0 means up to the end of the BLOB and uses the rounded chunk throughout.
  uint64_t chunk = length != 0 && length <= size ? length : size / block * block;
  int64_t start = 0;
  // The file position is noted before the first read, because the error path below needs it to put
  // the file back where it was.
  if (error_stack* es = file_tell(b->file, &start)) return es;
  error_stack* es = nullptr;
  // Held over the whole loop, file writes included, so no other request uses the connection
  // between two chunks. The callers hold the retrieve mutex but must not yet hold this one.
  Lock hold(r->handle->mutex);
  do {
    uint64_t got = 0;
    es = bp_handle_retrieve_stream_read(r->stream, r->handle->log, r->staging, chunk, &got);
    if (es) {
      note_failure(r, es);
      break;
    }
    if (got == 0) break;  // the end came early (a seek past it)
    int64_t written = 0;
    es = file_write(b->file, r->staging, got, &written);
    if (es) {
      // The code is replaced so that the caller sees a file error, whatever file_write reported.
      // note_failure is not called here, because a failed write says nothing about the connection.
      errstack_set_code(es, BP_ERR_FILE_IO);
      errstack_add(es, "Error retrieving BLOB to file \"%s\".", b->file_name ? b->file_name : "");
      break;
    }
    *total += got;
    if (length != 0) {
      // Shrinks the last chunk to what is still wanted. In the example above, 11808 bytes are left
      // after the first 8192, more than size, so the chunk stays; after 16384 bytes the remaining
      // 3616 become the chunk. Once nothing is left the chunk is 0 and the loop ends. Since a
      // chunk is not larger than what is left, the total cannot pass length and the subtraction
      // cannot wrap.
      const uint64_t left = length - *total;
      if (left <= size) chunk = left;
    }
  } while (!bp_handle_retrieve_stream_at_end(r->stream) && chunk != 0);
  if (es) {
    *total = 0;
    // Puts the file position back to where the call found it, to match the total of 0. An error
    // from the seek is chained to the first one, so the original cause is kept. Bytes already
    // written stay in the file.
    es = errstack_chain(es, file_seek(b->file, start, 0));
  }
  return es;
}

}  // namespace

// The function name goes unused because the texts carry none. Both marks, at the two ends of the
// record, have to match. This check comes before any other use of the record, since the mutex and
// the handle are read from it.
bfst2_error_t api_check_retrieve(const char*, const _bfst2_retrieve_t* retrieve, char** error_text) {
  if (retrieve == nullptr) {
    api_error_text(error_text, "NULL retrieve context passed.");
    return BFST2_ERROR_INVALID_HANDLE;
  }
  if (retrieve->magic1 != kApiRetrieveMagic1 || retrieve->magic2 != kApiRetrieveMagic2) {
    api_error_text(error_text, "Corrupted retrieve context passed.");
    return BFST2_ERROR_INVALID_HANDLE;
  }
  return BFST2_SUCCESS;
}

bfst2_error_t bfst2_retrieve_create(_bfst2_session_t* session, bfst2_flags_t flags,
                                    _bfst2_retrieve_t** p_bfst_retrieve, char** error_text) {
  static const char kName[] = "bfst2_retrieve_create";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    // The checks run in this order and the first failure decides code and text, as each later one
    // is skipped once code is set. The session has to pass before its handle is read.
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_retrieve, "p_bfst_retrieve", error_text);
    if (!code) code = api_check_session(kName, session, error_text);
    if (!code) code = api_check_session_started(kName, session, error_text);
    if (code) return code;
    _bfst2_handle_t* handle = session->handle;
    auto* r = new _bfst2_retrieve_t{};
    {
      // The settings belong to the library handle, which the handle mutex guards. The inner block
      // releases the mutex, as the same one is taken again further down.
      Lock hold(handle->mutex);
      // A negative setting becomes 0. Without the lower bound the cast would turn -1 into
      // 18446744073709551615, and the staging size would be worked out from that.
      r->retrieve_buffer_size = static_cast<uint64_t>(
          std::max<int64_t>(0, bp_settings_get_int(bp_handle_get_settings(handle->library),
                                                   kSettingRetrieveBufferSize)));
    }
    r->magic1 = kApiRetrieveMagic1;
    r->state = API_RETRIEVE_IDLE;
    r->mutex = bv_mutex_create("BFST Retrieve", false, 0);
    r->handle = handle;
    r->session = session;
    r->magic2 = kApiRetrieveMagic2;
    BV_ASSERT(api_check_retrieve(kName, r, nullptr) == BFST2_SUCCESS, "Retrieve handle corrupted during creation");
    Lock hold(handle->mutex);
    BV_ASSERT(session->state != API_SESSION_IN_OPERATION, "Session already in operation.");
    // Marks the session as taken, so that api_check_session_started refuses another store or
    // retrieve on it. bfst2_retrieve_destroy sets it back; finishing the retrieve does not. The
    // handle mutex guards this field because the session shares it.
    session->state = API_SESSION_IN_OPERATION;
    *p_bfst_retrieve = r;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t* retrieve, const _bfst2_tag_t* p_tag, bfst2_flags_t flags,
                                   char** error_text) {
  static const char kName[] = "bfst2_retrieve_start";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, BFST2_ACCEPT_RETRIEVE_START, error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    // Must follow the check of the retrieve, because it reads the handle from it. The tag has to
    // be as wide as the handle's tags.
    if (!code) code = api_check_tag(kName, retrieve->handle, p_tag, error_text);
    if (code) return code;
    Lock hold(retrieve->mutex);
    if ((code = check_state(kName, retrieve, true, error_text))) return code;
    // Taken after the retrieve mutex, the order used by the other functions here. Taking them the
    // other way round could deadlock against a running read.
    Lock handle_hold(retrieve->handle->mutex);
    if (retrieve->handle->state == API_HANDLE_NETWORK_FAILED) return take(connection_lost(), kName, error_text);
    bp_retrieve_stream_handle* stream = nullptr;
    error_stack* es = bp_handle_retrieve_stream_create(retrieve->session->library, retrieve->handle->log,
                                                       api_tag_bytes(p_tag), api_tag_length(p_tag),
                                                       (flags & BFST2_FLAG_BUFFERED) ? 1 : 0,
                                                       (flags & BFST2_FLAG_COLOCATED) != 0, nullptr, &stream);
    // Nothing in the retrieve has been changed yet apart from a possible mark on its handle, so it
    // is still idle and can be started again.
    if (es) {
      note_failure(retrieve, es);
      return take(es, kName, error_text);
    }
    retrieve->stream = stream;
    retrieve->colocated = (flags & BFST2_FLAG_COLOCATED) != 0;
    retrieve->buffered = (flags & BFST2_FLAG_BUFFERED) != 0;
    // Kept for remaining(), which compares the stream position with it after each read and seek.
    retrieve->blob_length = bp_handle_retrieve_stream_get_length(stream);
    // Set last, once stream and length are in place, because the other functions use the stream as
    // soon as they see this state.
    retrieve->state = API_RETRIEVE_STARTED;
    return take(nullptr, kName, error_text);
  });
}

bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t* retrieve, _bfst2_buffer_t* buffer, uint64_t length,
                                    bfst2_flags_t flags, uint64_t* bytes_retrieved, uint64_t* bytes_remaining,
                                    char** error_text) {
  static const char kName[] = "bfst2_retrieve_buffer";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, bytes_retrieved, "bytes_retrieved", error_text);
    if (!code) code = api_check_pointer(kName, bytes_remaining, "bytes_remaining", error_text);
    if (code) return code;
    *bytes_retrieved = 0;
    *bytes_remaining = 0;
    // Both results are already 0 here, so a refusal or failure from this point on leaves no stale
    // counts with the caller.
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (code) return code;
    Lock hold(retrieve->mutex);
    const int32_t type = buffer->type;
    const bool shared = type == BFST2_BUFFER_TYPE_SHARED_MEMORY;
    // A colocated retrieve goes with shared memory and the other kind with memory and files. The
    // test is true when the two disagree: colocated with a memory buffer, or not colocated with a
    // shared one. Tag and detached buffers pass and get their own answers below.
    if (retrieve->colocated == !shared && type != BFST2_BUFFER_TYPE_TAG && type != BFST2_BUFFER_TYPE_DETACHED) {
      api_error_text(error_text, "%s() failed: Buffer type is incompatible with colocation.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    if ((code = check_state(kName, retrieve, false, error_text))) return code;
    uint64_t got = 0;
    error_stack* es = nullptr;
    if (type == BFST2_BUFFER_TYPE_MEMORY || shared) {
      // The position is tested first so that the subtraction cannot wrap, and length is compared
      // with the room left rather than added to the position, where a huge value could overflow.
      // With a buffer of 100 bytes at position 60, a length of 40 fits and 41 does not.
      if (buffer->position > buffer->length || length > buffer->length - buffer->position) {
        es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
      } else {
        // A length of 0 asks for the rest of the buffer: 40 bytes in the same example.
        const uint64_t n = length != 0 ? length : buffer->length - buffer->position;
        Lock handle_hold(retrieve->handle->mutex);
        // A colocated retrieve has the server write into the segment.
        es = shared ? bp_handle_retrieve_stream_read_shared(retrieve->stream, buffer->key, buffer->segment_kind,
                                                            buffer->position, n, &got)
                    : bp_handle_retrieve_stream_read(retrieve->stream, retrieve->handle->log,
                                                     static_cast<uint8_t*>(buffer->address) + buffer->position, n,
                                                     &got);
        note_failure(retrieve, es);
        // The next call continues behind the bytes just stored. After a failure the position
        // stays, even if part of the data arrived.
        if (!es) buffer->position += got;
      }
    } else if (type == BFST2_BUFFER_TYPE_FILE) {
      code = BFST2_SUCCESS;
      // read_into_file takes the handle mutex itself, so it is not locked here. It fails in two
      // ways: a code means a refusal with its text already set, and the retrieve stays started; a
      // stack goes to the common error exit below.
      es = read_into_file(kName, retrieve, buffer, length, &got, &code, error_text);
      if (code) return code;
    } else if (type == BFST2_BUFFER_TYPE_TAG) {
      // Nothing is read into a tag; wide tags are refused as for stores.
      uint32_t width = 0;
      {
        Lock handle_hold(retrieve->handle->mutex);
        width = bp_handle_get_tag_width(retrieve->handle->library);
      }
      // With a width of 32 or less the call succeeds, reports 0 bytes retrieved and leaves the
      // stream where it was.
      if (width > kLongestTagBufferWidth) {
        api_error_text(error_text, "%s() failed: Tag buffers are not supported for tags wider than %u bytes.", kName,
                       kLongestTagBufferWidth);
        return BFST2_ERROR_INVALID_ARGUMENT;
      }
    } else {
      api_error_text(error_text, "%s() failed: Buffer is detached.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    if (es) {
      // From here on reads, seeks and queries are refused, because the stream position can no
      // longer be relied on. Finish is still allowed and brings the retrieve back to idle; destroy
      // works directly.
      retrieve->state = API_RETRIEVE_IN_ERROR;
      return take(es, kName, error_text);
    }
    *bytes_retrieved = got;
    *bytes_remaining = remaining(retrieve);
    return take(nullptr, kName, error_text);
  });
}

bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t* retrieve, uint64_t position, bfst2_flags_t flags,
                                  uint64_t* bytes_remaining, char** error_text) {
  static const char kName[] = "bfst2_retrieve_seek";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, bytes_remaining, "bytes_remaining", error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (code) return code;
    *bytes_remaining = 0;
    Lock hold(retrieve->mutex);
    if ((code = check_state(kName, retrieve, false, error_text))) return code;
    Lock handle_hold(retrieve->handle->mutex);
    error_stack* es = bp_handle_retrieve_stream_seek(retrieve->stream, retrieve->handle->log, position);
    // The position after a failed seek is unknown, so the retrieve goes into error just as after a
    // failed read, and has to be finished before it can be started again.
    if (es) {
      note_failure(retrieve, es);
      retrieve->state = API_RETRIEVE_IN_ERROR;
      return take(es, kName, error_text);
    }
    *bytes_remaining = remaining(retrieve);
    return take(nullptr, kName, error_text);
  });
}

bfst2_error_t bfst2_retrieve_get_length(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, uint64_t* blob_length,
                                        char** error_text) {
  static const char kName[] = "bfst2_retrieve_get_length";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, blob_length, "blob_length", error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (code) return code;
    *blob_length = 0;
    Lock hold(retrieve->mutex);
    // The length can be asked for only between start and finish; an idle retrieve has no stream to
    // ask.
    if ((code = check_state(kName, retrieve, false, error_text))) return code;
    *blob_length = bp_handle_retrieve_stream_get_length(retrieve->stream);
    return take(nullptr, kName, error_text);
  });
}

bfst2_error_t bfst2_retrieve_tell(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, uint64_t* blob_offset,
                                  char** error_text) {
  static const char kName[] = "bfst2_retrieve_tell";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, blob_offset, "blob_offset", error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (code) return code;
    *blob_offset = 0;
    Lock hold(retrieve->mutex);
    if ((code = check_state(kName, retrieve, false, error_text))) return code;
    *blob_offset = bp_handle_retrieve_stream_tell(retrieve->stream);
    return take(nullptr, kName, error_text);
  });
}

bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_retrieve_finish";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (code) return code;
    Lock hold(retrieve->mutex);
    // The default case lets both a started retrieve and one in error through, which makes finish
    // the way out of the error state.
    switch (retrieve->state) {
      case API_RETRIEVE_FINISHING:
        api_error_text(error_text, "%s() failed: Retrieve context already finising in another thread.", kName);
        return BFST2_ERROR_OPERATION_IN_USE;
      case API_RETRIEVE_IDLE:
        api_error_text(error_text, "%s() failed: Retrieve not started.", kName);
        return BFST2_ERROR_OPERATION_NOT_STARTED;
      case API_RETRIEVE_DESTROYED:
        BV_FAIL("Encountered retrieve context in BFST_RETRIEVE_DESTROYED state");
      default:
        break;
    }
    // Nothing holds a retrieve beyond one call, so there is nobody to wait
    // for between the finishing state and the end of the stream.
    retrieve->state = API_RETRIEVE_FINISHING;
    error_stack* es = nullptr;
    {
      Lock handle_hold(retrieve->handle->mutex);
      es = end_stream(retrieve);
    }
    // The retrieve becomes idle even when ending the stream failed. The caller gets that error,
    // but needs no second finish and may start another tag if the connection still stands.
    retrieve->state = API_RETRIEVE_IDLE;
    retrieve->colocated = false;
    retrieve->buffered = false;
    retrieve->blob_length = 0;
    return take(es, kName, error_text);
  });
}

bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_retrieve_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (code) return code;
    // The mutex is locked by hand and its pointer copied, because the record holding it is deleted
    // before the unlock and the mutex itself is freed afterwards. A scoped Lock would unlock it
    // after it was gone.
    bv_mutex* mutex = retrieve->mutex;
    bv_mutex_lock(mutex);
    // A started retrieve has to be finished first. Idle ones and those in error can be destroyed.
    if (retrieve->state == API_RETRIEVE_STARTED || retrieve->state == API_RETRIEVE_FINISHING) {
      bv_mutex_unlock(mutex);
      api_error_text(error_text, "%s() failed: Retrieve in use.", kName);
      return BFST2_ERROR_OPERATION_IN_USE;
    }
    BV_ASSERT(retrieve->state != API_RETRIEVE_DESTROYED,
              "Encountered retrieve context in BFST_RETRIEVE_DESTROYED state");
    // Copied out because both are still needed after the record is deleted.
    _bfst2_handle_t* handle = retrieve->handle;
    _bfst2_session_t* session = retrieve->session;
    // A retrieve in error still holds its stream: end it here rather than
    // leave a half-read stream open on the connection.
    if (retrieve->stream) {
      Lock handle_hold(handle->mutex);
      // The caller is not told about an error here, but end_stream has already marked the handle
      // if the connection was lost.
      errstack_discard(end_stream(retrieve));
    }
    // Both marks are overwritten with values that api_check_retrieve does not accept.
    retrieve->magic1 = kApiRetrieveDead1;
    retrieve->state = API_RETRIEVE_DESTROYED;
    drop_staging(retrieve);
    retrieve->magic2 = kApiRetrieveDead2;
    delete retrieve;
    bv_mutex_unlock(mutex);
    bv_mutex_destroy_free(mutex);
    Lock hold(handle->mutex);
    // Frees the session for the next store or retrieve. The handle mutex is taken again because it
    // guards the session's state.
    session->state = API_SESSION_STARTED;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_retrieve_file(_bfst2_retrieve_t* retrieve, const _bfst2_tag_t* p_tag, const uint64_t* range,
                                  const char* file_path_name, uint64_t* destination, uint32_t block_size,
                                  bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_retrieve_file";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, BFST2_ACCEPT_RETRIEVE_FILE, error_text);
    if (!code) code = api_check_pointer(kName, file_path_name, "file_path_name", error_text);
    if (!code) code = api_check_retrieve(kName, retrieve, error_text);
    if (!code) code = api_check_tag(kName, retrieve->handle, p_tag, error_text);
    if (code) return code;
    bp_handle_file_description file;
    file.path = file_path_name;
    file.alignment = block_size;
    file.direct_io = (flags & BFST2_FLAG_DIRECT_IO) != 0;
    file.extra_open_flag = (flags & BFST2_FLAG_SOCKET_ALLOWED) != 0;
    // The block size is checked only for direct I/O; otherwise it is passed on as the alignment
    // without a test.
    if (file.direct_io) {
      if (error_stack* es = bp_param_check_block_size(block_size)) {
        errstack_add(es, "The block_size argument is not valid.");
        return take(es, kName, error_text);
      }
    }
    // destination[0] is the offset in the file at which writing starts, and destination[1]
    // receives the byte count. With a destination the file is not marked for truncation, so data
    // around the written part can be kept; without one it is.
    if (destination) {
      file.start_offset = destination[0];
      destination[1] = 0;
    } else {
      file.truncate = true;
    }
    if (flags & BFST2_FLAG_FAIL_IF_EXISTS) {
      bool exists = false;
      errstack_discard(file_exists(file_path_name, &exists));
      if (exists) {
        api_error_text(error_text,
                       "%1s() failed: A file called \"%1s\" as specified in the 'file_path_name' argument already "
                       "exists.",
                       kName, file_path_name);
        return BFST2_ERROR_LOCATION_EXISTS;
      }
    }
    Lock hold(retrieve->mutex);
    // The retrieve has to be idle and stays idle, whatever the result. Its mutex is held to the
    // end, so no other call can start it during the transfer.
    if ((code = check_state(kName, retrieve, true, error_text))) return code;
    Lock handle_hold(retrieve->handle->mutex);
    _bfst2_handle_t* handle = retrieve->handle;
    if (handle->state == API_HANDLE_NETWORK_FAILED) return take(connection_lost(), kName, error_text);
    bp_session_handle* session = retrieve->session->library;
    const uint8_t* tag = api_tag_bytes(p_tag);
    const uint32_t width = api_tag_length(p_tag);
    if (destination) {
      bool exists = false;
      uint64_t length = 0;
      // The length is asked for only when the caller wants a count. A missing BLOB is not refused
      // here: the count stays 0 and the transfer below goes ahead.
      error_stack* es = bp_handle_query_blob_length(session, handle->log, tag, width, &exists, &length);
      if (es) {
        note_failure(retrieve, es);
        return take(es, kName, error_text);
      }
      if (exists) {
        const uint64_t offset = range ? range[0] : 0;
        const uint64_t wanted = range ? range[1] : length;
        if (length < offset) {
          api_error_text(error_text, "%1s() failed: The offset specified is greater than the BLOB length.", kName);
          return BFST2_ERROR_INVALID_ARGUMENT;
        }
        // The count is worked out before the transfer, by cutting the range at the end of the
        // BLOB. For a BLOB of 1000 bytes, offset 200 and length 300 give 300, offset 900 and
        // length 300 give 100, and no range gives 1000. Offset 1000 is accepted and gives 0; 1001
        // is refused above, so the subtraction cannot wrap.
        destination[1] = length - offset < wanted ? length - offset : wanted;
      }
    }
    const bool check = (flags & BFST2_FLAG_SKIP_VERIFY) == 0;
    error_stack* es = nullptr;
    // The flag matters only for a remote session; with another type the file is written by the
    // ordinary path in the else branch.
    if ((flags & BFST2_FLAG_COLOCATED) != 0 && bp_session_handle_get_type(session) == BP_SESSION_REMOTE) {
      // The server writes the file itself, by its absolute path.
      file.path = api_absolute_path(file_path_name);
      es = bp_trans_retrieve_local_blob(bp_client_get_connection(bp_session_handle_get_client(session)), file, tag,
                                        width, range != nullptr, range ? range[0] : 0, range ? range[1] : 0, check);
    } else {
      // Only the complete retrieve takes the check argument, so the skip-verify flag makes no
      // difference to a range written this way.
      es = range ? retrieve_partial_file(session, handle->log, nullptr, tag, width, file, range[0], range[1], nullptr)
                 : retrieve_complete_file(session, handle->log, nullptr, tag, width, file, check, nullptr);
    }
    // Covers both paths and accepts success as a null stack. The handle mutex is still held, as
    // the state change needs.
    note_failure(retrieve, es);
    return take(es, kName, error_text);
  });
}

// Asynchronous retrieves are not offered through this interface.
bfst2_error_t bfst2_retrieve_request_issue_list(_bfst2_retrieve_t*, void*, uint64_t, void*, char** error_text) {
  return async_refusal("bfst2_retrieve_request_issue_list", error_text);
}

bfst2_error_t bfst2_retrieve_request_next(_bfst2_retrieve_t*, int64_t, void**, void*, char** error_text) {
  return async_refusal("bfst2_retrieve_request_next", error_text);
}

bfst2_error_t bfst2_retrieve_request_cancel(_bfst2_retrieve_t*, uint64_t, void*, char** error_text) {
  return async_refusal("bfst2_retrieve_request_cancel", error_text);
}
