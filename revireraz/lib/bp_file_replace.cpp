/*
 * Writes a file's new bytes under a temporary name and renames that over the old file, and reads
 * back the start of a file. Both replace functions go through Replace and differ in the durable
 * flag, which is passed to file_save and decides whether the directory is synced after the rename.
 */
#include "revireraz/lib/bp_file_replace.h"

#include <cstring>
#include <mutex>
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"

namespace {

error_stack* Replace(const char* path, const void* bytes, uint64_t length, bool durable) {
  // Two replacements of one file share its temporary name; one at a time.
  static std::mutex replacing;
  std::lock_guard<std::mutex> one_at_a_time(replacing);
  std::string temporary = std::string(path) + ".tmp";
  error_stack* e = file_save(temporary.c_str(), FILE_BINARY, durable, bytes, length, nullptr);
  if (e == nullptr)
    e = file_rename_object(temporary.c_str(), temporary.size(), path, std::strlen(path), FT_FILE);
  // The caller gets the save or rename error; a failure of the clean-up itself is dropped.
  if (e != nullptr) {
    bool exists = false;
    error_stack* gone = file_exists(temporary.c_str(), &exists);
    if (gone == nullptr && exists) gone = file_delete_object(temporary.c_str(), temporary.size(), FT_FILE);
    if (gone != nullptr) errstack_destroy(gone);
    return e;
  }
  if (!durable) return nullptr;
  rope* directory = rope_create_from_text(nullptr);
  pathname_directory(path, std::strlen(path), directory);
  // A bare name such as "state.dat" has no directory part, so the current directory is synced.
  if (rope_length(directory) == 0) rope_set_text(directory, ".");
  // The rename has already happened, so an error from here means the new file is in place but its
  // directory entry may not be on disk.
  e = file_sync_directory(rope_data(directory));
  rope_destroy(directory);
  return e;
}

}  // namespace

error_stack* bp_file_replace(const char* path, const void* bytes, uint64_t length) {
  return Replace(path, bytes, length, true);
}

error_stack* bp_file_replace_unsynced(const char* path, const void* bytes, uint64_t length) {
  return Replace(path, bytes, length, false);
}

error_stack* bp_file_read_prefix(const char* path, uint64_t max_bytes, std::vector<uint8_t>* out, bool* missing) {
  *missing = false;
  out->assign(max_bytes, 0);
  size_t count = 0;
  error_stack* e = file_load_buffer(path, max_bytes, FILE_BINARY, out->data(), &count);
  if (e != nullptr) {
    *missing = errstack_code(e) == kErrNoEntry;
    out->clear();
    return e;
  }
  out->resize(count);
  return nullptr;
}
