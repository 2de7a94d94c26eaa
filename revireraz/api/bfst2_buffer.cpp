// Buffers of the bfst2 interface: detached -> attached to caller memory, a
// file, a shared memory segment or a tag -> detached (bfst2_buffer_detach)
// -> destroyed. An attached buffer is never attached again before a
// detach; stores and retrieves move its position.
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/syswrap.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

// bfst2_buffer_destroy writes this pair over magic1 and magic2 just before freeing the buffer, in
// place of the values api_check_buffer compares against.
constexpr uint32_t kBufferDead1 = 0x6EBB177D;
constexpr uint32_t kBufferDead2 = 0x52D153DF;
// Stored in segment_kind, which is 0 in a buffer that has no shared memory segment. The public
// type argument is translated to these values and never stored as it came.
constexpr uint32_t kSegmentPosix = 1;
constexpr uint32_t kSegmentXsi = 3;

// Puts every field except the two magic numbers into the detached state. It frees nothing, so
// whatever the pointers own has to be released first. Creation and release both go through here,
// and the attach functions therefore set only the fields that differ from these defaults.
void reset(_bfst2_buffer_t* b) {
  b->type = BFST2_BUFFER_TYPE_DETACHED;
  b->tag = nullptr;
  b->file_name = nullptr;
  b->file = nullptr;
  // Stays in force when a file is attached with a block_size of 0.
  b->block_size = 512;
  b->direct_io = false;
  b->position = 0;
  b->address = nullptr;
  b->length = 0;
  b->key = nullptr;
  b->segment_kind = 0;
  // Marks that no modification time is expected; bfst2_buffer_attach_file_mtime replaces it after
  // a successful attach.
  b->expected_mtime = kApiNoModificationTime;
}

// Gives the buffer its own malloc copy, terminator included, so the caller may reuse or free the
// string after the attach returns. release() hands the copy to std::free, so the allocation must
// stay with malloc.
char* copy_text(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Releases what an attached buffer holds; the file's close error, if any.
error_stack* release(_bfst2_buffer_t* b) {
  BV_ASSERT(b->type != BFST2_BUFFER_TYPE_DETACHED, "Buffer already detached.");
  error_stack* es = nullptr;
  if (b->type == BFST2_BUFFER_TYPE_FILE) {
    // The handle is null when the file was attached with BFST2_FLAG_NO_OPEN.
    if (b->file) es = bp_wrapper_file_close(false, b->file);
    std::free(b->file_name);
  } else if (b->type == BFST2_BUFFER_TYPE_SHARED_MEMORY) {
    std::free(b->key);
  }
  // Must follow the frees, because it overwrites the pointers they need.
  reset(b);
  return es;
}

bfst2_error_t still_attached(const char* name, char** error_text) {
  api_error_text(error_text, "%s() failed: Buffer is still attached.", name);
  return BFST2_ERROR_OPERATION_IN_USE;
}

bfst2_error_t detached_refusal(const char* name, char** error_text) {
  api_error_text(error_text, "%s() failed: Buffer is detached.", name);
  return BFST2_ERROR_INVALID_ARGUMENT;
}

// Turns an internal error stack into an API code and text. A forced code replaces whatever failure
// code api_take_error chose, but never turns a success into a failure: with forced set to
// BFST2_ERROR_INVALID_ARGUMENT, a code that is still BFST2_SUCCESS is returned unchanged.
bfst2_error_t take(error_stack* es, const char* name, char** error_text, bfst2_error_t forced = BFST2_SUCCESS) {
  bfst2_error_t code = BFST2_SUCCESS;
  api_take_error(es, name, &code, error_text);
  return forced != BFST2_SUCCESS && code != BFST2_SUCCESS ? forced : code;
}

// Shared by both file attach functions, with name being the function quoted in error texts.
// Everything that can be refused is checked, and the file opened, before the first field is
// written, so a refused attach leaves the buffer as it was.
bfst2_error_t attach_file(const char* name, _bfst2_buffer_t* buffer, const char* file_name, int32_t mode,
                          uint32_t block_size, bfst2_flags_t flags, char** error_text) {
  // The checks run in sequence and the first failure wins, since each later one is skipped once
  // code is nonzero. This relies on BFST2_SUCCESS being zero, as do the same chains in the
  // functions below.
  bfst2_error_t code = api_check_flags(name, flags, BFST2_ACCEPT_BUFFER_ATTACH_FILE | BFST2_FLAG_SOCKET_ALLOWED,
                                       error_text);
  if (!code) code = api_check_pointer(name, file_name, "file_name", error_text);
  if (!code) code = api_check_buffer(name, buffer, error_text);
  if (code) return code;
  // The block size is validated only for direct I/O, and before the buffer's state is looked at,
  // so a bad size is reported even if the buffer is still attached.
  if (flags & BFST2_FLAG_DIRECT_IO) {
    if (error_stack* es = bp_param_check_block_size(block_size)) {
      errstack_add(es, "The block_size argument is not valid.");
      return take(es, name, error_text, BFST2_ERROR_INVALID_ARGUMENT);
    }
  }
  // This applies to either mode and also with BFST2_FLAG_NO_OPEN, because the name is looked up
  // separately from the open.
  if (flags & BFST2_FLAG_FAIL_IF_EXISTS) {
    bool exists = false;
    if (error_stack* es = file_exists(file_name, &exists)) errstack_destroy(es);
    if (exists) {
      api_error_text(error_text,
                     "%1s() failed: A file called \"%1s\" as specified in the 'file_name' argument already exists.",
                     name, file_name);
      return BFST2_ERROR_LOCATION_EXISTS;
    }
  }
  if (buffer->type != BFST2_BUFFER_TYPE_DETACHED) return still_attached(name, error_text);
  // The mode only selects the open flags and is not kept in the buffer. An unknown mode is refused
  // even when BFST2_FLAG_NO_OPEN means the flags go unused.
  uint32_t open_flags = 0;
  if (mode == BFST2_BUFFER_MODE_READ)
    open_flags = FILE_RDONLY | FILE_BINARY;
  else if (mode == BFST2_BUFFER_MODE_WRITE)
    open_flags = FILE_WRONLY | FILE_BINARY | FILE_CREATE;
  else
    return take(errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid buffer mode specified."), name, error_text,
                BFST2_ERROR_INVALID_ARGUMENT);
  if (flags & BFST2_FLAG_DIRECT_IO) open_flags |= FILE_DIRECT;
  if (flags & BFST2_FLAG_SOCKET_ALLOWED) open_flags |= FILE_SOCKET_ALLOWED;
  bv_file* file = nullptr;
  // Without an open the buffer is still of the file type but has a null handle, which seek, sync
  // and release each handle separately.
  if (!(flags & BFST2_FLAG_NO_OPEN)) {
    if (error_stack* es = bp_wrapper_file_open(nullptr, nullptr, false, file_name, open_flags, &file))
      return take(es, name, error_text);
  }
  buffer->type = BFST2_BUFFER_TYPE_FILE;
  buffer->file_name = copy_text(file_name);
  buffer->file = file;
  buffer->direct_io = (flags & BFST2_FLAG_DIRECT_IO) != 0;
  if (block_size != 0) buffer->block_size = block_size;
  return BFST2_SUCCESS;
}

}  // namespace

// Gatekeeper for the functions that take a buffer. The null test comes first because the other
// tests read the fields. Both magic numbers must match and the type must be one of the five
// listed, so a new buffer type has to be added here or its buffers will be reported as corrupted.
bfst2_error_t api_check_buffer(const char* name, const _bfst2_buffer_t* buffer, char** error_text) {
  if (buffer == nullptr) {
    api_error_text(error_text, "%s() failed: NULL buffer passed.", name);
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  bool known = buffer->type == BFST2_BUFFER_TYPE_DETACHED || buffer->type == BFST2_BUFFER_TYPE_MEMORY ||
               buffer->type == BFST2_BUFFER_TYPE_FILE || buffer->type == BFST2_BUFFER_TYPE_SHARED_MEMORY ||
               buffer->type == BFST2_BUFFER_TYPE_TAG;
  if (buffer->magic1 != kApiBufferMagic1 || buffer->magic2 != kApiBufferMagic2 || !known) {
    api_error_text(error_text, "%s() failed: Corrupted buffer passed.", name);
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  return BFST2_SUCCESS;
}

// Hands the caller a detached buffer that has to be given back through bfst2_buffer_destroy. The
// output pointer is written last, so a failed argument check leaves it untouched.
bfst2_error_t bfst2_buffer_create(bfst2_flags_t flags, _bfst2_buffer_t** p_bfst_buffer, char** error_text) {
  static const char kName[] = "bfst2_buffer_create";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_pointer(kName, p_bfst_buffer, "p_bfst_buffer", error_text);
    if (code) return code;
    auto* b = new _bfst2_buffer_t{};
    b->magic1 = kApiBufferMagic1;
    reset(b);
    b->magic2 = kApiBufferMagic2;
    *p_bfst_buffer = b;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_buffer_attach_file(_bfst2_buffer_t* buffer, const char* file_name, int32_t mode,
                                       uint32_t block_size, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_attach_file";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    return attach_file(kName, buffer, file_name, mode, block_size, flags, error_text);
  });
}

bfst2_error_t bfst2_buffer_attach_file_mtime(_bfst2_buffer_t* buffer, const char* file_name, uint64_t file_mtime,
                                             int32_t mode, uint32_t block_size, bfst2_flags_t flags,
                                             char** error_text) {
  static const char kName[] = "bfst2_buffer_attach_file";
  // This value is what reset() stores for "no expectation", so accepting it would make the
  // requested check indistinguishable from none.
  if (file_mtime == kApiNoModificationTime) {
    api_error_text(error_text, "Invalid file_mtime supplied.");
    return BFST2_ERROR_INVALID_ARGUMENT;
  }
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = attach_file(kName, buffer, file_name, mode, block_size, flags, error_text);
    // Set only after the attach succeeded; on failure the buffer may still be attached to
    // something else, whose expected time must not change. Detaching clears it again through
    // reset().
    if (code == BFST2_SUCCESS) buffer->expected_mtime = file_mtime;
    return code;
  });
}

// The memory remains the caller's: the address is stored as given and release() does not free it.
// A length of 0 is accepted, after which only a seek to position 0 succeeds.
bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t* buffer, void* blk_addr, uint64_t length,
                                         bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_attach_memory";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, blk_addr, "blk_addr", error_text);
    if (code) return code;
    if (buffer->type != BFST2_BUFFER_TYPE_DETACHED) return still_attached(kName, error_text);
    buffer->type = BFST2_BUFFER_TYPE_MEMORY;
    buffer->address = blk_addr;
    buffer->length = length;
    buffer->position = 0;
    return BFST2_SUCCESS;
  });
}

// Records the segment's key, kind and length without opening the segment here. The key is copied,
// while the length is taken from the caller unchecked.
bfst2_error_t bfst2_buffer_attach_shared_memory_type(_bfst2_buffer_t* buffer, const char* key, int32_t type,
                                                     uint64_t length, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_attach_shared_memory_type";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, key, "key", error_text);
    if (code) return code;
    if (buffer->type != BFST2_BUFFER_TYPE_DETACHED) return still_attached(kName, error_text);
    // Resolved into a local first, so an invalid type returns before the buffer is modified and it
    // stays detached.
    uint32_t kind = 0;
    if (type == BFST2_SHARED_MEMORY_POSIX)
      kind = kSegmentPosix;
    else if (type == BFST2_SHARED_MEMORY_XSI)
      kind = kSegmentXsi;
    else {
      api_error_text(error_text, "%s() failed: Invalid type specified.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    buffer->type = BFST2_BUFFER_TYPE_SHARED_MEMORY;
    buffer->key = copy_text(key);
    buffer->segment_kind = kind;
    buffer->length = length;
    buffer->position = 0;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_buffer_attach_shared_memory(_bfst2_buffer_t* buffer, const char* key, uint64_t length,
                                                bfst2_flags_t flags, char** error_text) {
  return bfst2_buffer_attach_shared_memory_type(buffer, key, BFST2_SHARED_MEMORY_POSIX, length, flags, error_text);
}

// Stores the caller's pointer, not a copy of the tag, so the tag has to stay valid while the
// buffer is attached to it. The length stays 0, which is why seek and get_length treat this type
// separately.
bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t* buffer, const _bfst2_tag_t* p_tag, bfst2_flags_t flags,
                                      char** error_text) {
  static const char kName[] = "bfst2_buffer_attach_tag";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, p_tag, "p_tag", error_text);
    if (code) return code;
    if (buffer->type != BFST2_BUFFER_TYPE_DETACHED) return still_attached(kName, error_text);
    buffer->type = BFST2_BUFFER_TYPE_TAG;
    buffer->tag = p_tag;
    return BFST2_SUCCESS;
  });
}

// How a position is checked and applied depends on what is attached: an open file is moved through
// its handle, while the other kinds just record the number for later use.
bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t* buffer, uint64_t position, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_seek";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (code) return code;
    switch (buffer->type) {
      case BFST2_BUFFER_TYPE_DETACHED:
        return detached_refusal(kName, error_text);
      case BFST2_BUFFER_TYPE_FILE:
        // There is no handle to move yet, so the offset is kept in the buffer.
        if (buffer->file == nullptr) {
          buffer->position = position;
          return BFST2_SUCCESS;
        }
        // The file seek takes a signed 64-bit offset. Without this limit a position of
        // 9223372036854775808 would turn negative in the cast below.
        if (position > static_cast<uint64_t>(INT64_MAX)) {
          api_error_text(error_text, "%s() failed: Seek (%llu) exceeds the largest file offset.", kName,
                         static_cast<unsigned long long>(position));
          return BFST2_ERROR_INVALID_ARGUMENT;
        }
        return take(bp_wrapper_file_seek(nullptr, nullptr, false, buffer->file, static_cast<int64_t>(position), 0),
                    kName, error_text);
      // No upper bound is applied, as the length field is 0 for a tag and the comparison in the
      // default branch would refuse every position but 0.
      case BFST2_BUFFER_TYPE_TAG:
        buffer->position = position;
        return BFST2_SUCCESS;
      // Only memory and shared memory get here, since api_check_buffer has ruled out unknown
      // types. The end itself is a valid position: with a length of 100, seeking to 100 succeeds
      // and 101 is refused.
      default:
        if (position > buffer->length) {
          api_error_text(error_text, "%s() failed: Seek (%llu) exceeds buffer length (%lu).", kName,
                         static_cast<unsigned long long>(position), static_cast<unsigned long>(buffer->length));
          return BFST2_ERROR_INVALID_ARGUMENT;
        }
        buffer->position = position;
        return BFST2_SUCCESS;
    }
  });
}

bfst2_error_t bfst2_buffer_sync(_bfst2_buffer_t* buffer, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_sync";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (code) return code;
    // Only an open file has anything to flush. Every other buffer, even a detached one, counts as
    // success, unlike in seek and tell.
    if (buffer->type != BFST2_BUFFER_TYPE_FILE || buffer->file == nullptr) return BFST2_SUCCESS;
    return take(sys_file_sync(nullptr, nullptr, nullptr, buffer->file), kName, error_text);
  });
}

bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t* buffer, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_detach";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (code) return code;
    // Refused here as an ordinary error, because release() asserts that the buffer is attached.
    if (buffer->type == BFST2_BUFFER_TYPE_DETACHED) return detached_refusal(kName, error_text);
    // A close error is returned to the caller, yet the buffer is already detached and can be
    // attached again.
    return take(release(buffer), kName, error_text);
  });
}

bfst2_error_t bfst2_buffer_get_memory_buffer(_bfst2_buffer_t* buffer, bfst2_flags_t flags, void** p_buffer,
                                             char** error_text) {
  static const char kName[] = "bfst2_buffer_get_memory_buffer";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, p_buffer, "p_buffer", error_text);
    if (code) return code;
    // Shared memory is refused too, because its attach records a key and no address.
    if (buffer->type != BFST2_BUFFER_TYPE_MEMORY) {
      api_error_text(error_text, "%s() failed: Buffer is not attached to memory.", kName);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    *p_buffer = buffer->address;
    return BFST2_SUCCESS;
  });
}

// Also answers for a detached buffer, reporting BFST2_BUFFER_TYPE_DETACHED, so callers can use it
// to test the state before attaching or detaching.
bfst2_error_t bfst2_buffer_get_type(_bfst2_buffer_t* buffer, bfst2_flags_t flags, int32_t* p_type,
                                    char** error_text) {
  static const char kName[] = "bfst2_buffer_get_type";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, p_type, "p_type", error_text);
    if (code) return code;
    *p_type = buffer->type;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_buffer_tell(_bfst2_buffer_t* buffer, bfst2_flags_t flags, uint64_t* p_offset, char** error_text) {
  static const char kName[] = "bfst2_buffer_tell";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, p_offset, "p_offset", error_text);
    if (code) return code;
    // A detached buffer has no meaningful position, so it is refused instead of reporting the 0
    // left by reset().
    if (buffer->type == BFST2_BUFFER_TYPE_DETACHED) return detached_refusal(kName, error_text);
    *p_offset = buffer->position;
    return BFST2_SUCCESS;
  });
}

bfst2_error_t bfst2_buffer_get_length(_bfst2_buffer_t* buffer, bfst2_flags_t flags, uint64_t* p_length,
                                      char** error_text) {
  static const char kName[] = "bfst2_buffer_get_length";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (!code) code = api_check_pointer(kName, p_length, "p_length", error_text);
    if (code) return code;
    // The type matches at most one of these tests, so their order does not matter. Memory and
    // shared memory remain, the two kinds whose attach call supplies a length.
    const char* refusal = nullptr;
    if (buffer->type == BFST2_BUFFER_TYPE_TAG) refusal = "Buffer is attached to a BLOB tag.";
    if (buffer->type == BFST2_BUFFER_TYPE_DETACHED) refusal = "Buffer is detached.";
    if (buffer->type == BFST2_BUFFER_TYPE_FILE) refusal = "Buffer is attached to a file.";
    if (refusal != nullptr) {
      api_error_text(error_text, "%s() failed: %s", kName, refusal);
      return BFST2_ERROR_INVALID_ARGUMENT;
    }
    *p_length = buffer->length;
    return BFST2_SUCCESS;
  });
}

// Accepts attached buffers as well, releasing them first. If a check fails the buffer survives,
// but once the checks pass it is freed even when closing its file fails. An error from that close
// therefore must not lead the caller to destroy the buffer again.
bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t* buffer, bfst2_flags_t flags, char** error_text) {
  static const char kName[] = "bfst2_buffer_destroy";
  return api_guarded(kName, error_text, [&]() -> bfst2_error_t {
    bfst2_error_t code = api_check_flags(kName, flags, 0, error_text);
    if (!code) code = api_check_buffer(kName, buffer, error_text);
    if (code) return code;
    // The detached case is skipped because release() asserts against it. The error is held in a
    // local so that it outlives the buffer and can be reported after the delete.
    error_stack* es = buffer->type == BFST2_BUFFER_TYPE_DETACHED ? nullptr : release(buffer);
    buffer->magic1 = kBufferDead1;
    buffer->magic2 = kBufferDead2;
    delete buffer;
    return take(es, kName, error_text);
  });
}
