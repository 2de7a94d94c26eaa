// The strand system object: its files, opening and closing, flushing,
// verification and the user-data upgrade.
//
// The index and the heap each keep their own locks; the system's
// reader/writer lock is taken first and covers both for a whole operation,
// so an entry and its data change together as other threads see them.
//
// The user-data upgrade builds a new tree beside the index, closes the
// index, then renames the new files over it, journal first. A crash between
// the two renames leaves the new journal beside the old main file; open
// settles the upgrade files before it opens the index (settle_upgrade).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_strand_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/filetype.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

// These replace the live marks when a system is closed, so that check_system rejects a stale
// handle that still reads them.
constexpr uint32_t kDeadMagic1 = 0x2ad11817u;
constexpr uint32_t kDeadMagic2 = 0x3a0d3f30u;

// Builds the name with its suffix first, then merges in the directory, and adds ".dat" only for
// the heap file. Index paths stay without it because they are a stem for two files: the tree's
// ".dat" and its "_journal.dat".
std::string merged_path(const char* directory, const char* name, const char* suffix, bool data) {
  rope* r = rope_create_from_text(name);
  rope_append_text(r, suffix);
  pathname_merge_text(r, directory);
  if (data) pathname_merge_text(r, ".dat");
  // Copied with its length before the rope that owns the text is destroyed.
  std::string path(rope_data_const(r), rope_length(r));
  rope_destroy(r);
  return path;
}

std::string data_path(const char* d, const char* n) { return merged_path(d, n, "_data", true); }
std::string index_path(const char* d, const char* n) { return merged_path(d, n, "_index", false); }
std::string repair_path(const char* d, const char* n) { return merged_path(d, n, "_index_rec", false); }
// Extends the index stem, so "x_index" gives "x_index_user_data_upgrade". The upgrade tree
// therefore lies beside the index, under names that settle_upgrade can work out again after a
// crash.
std::string upgrade_path(const std::string& index) {
  char text[4096];
  std::snprintf(text, sizeof text, "%s_%s", index.c_str(), "user_data_upgrade");
  return text;
}

bool file_present(const std::string& path) {
  bool exists = false;
  error_stack* e = sys_file_exists(nullptr, nullptr, nullptr, path.c_str(), &exists);
  if (e != nullptr) {
    errstack_destroy(e);
    return true;  // unknown counts as present: never delete on a guess
  }
  return exists;
}

// True when the index's two files still open together as one tree.
bool index_pair_opens(const std::string& index, bv_log* log) {
  bv_bplustree* probe = nullptr;
  error_stack* e = bv_bplustree_open(nullptr, nullptr, index.c_str(), 0, 3, 5, "upgrade probe", log, &probe);
  if (e != nullptr) {
    errstack_destroy(e);
    return false;
  }
  // The probe has to be closed before the caller deletes, renames or opens files of the same
  // index. The result of closing it does not matter, since the question was answered by the open.
  errstack_discard(bv_bplustree_close(probe, log, nullptr));
  return true;
}

// Finishes or drops an interrupted upgrade switch: both upgrade files
// mean the switch never began (the index pair is the old one); the main
// file alone means the journal already moved, so the main file follows it
// -- unless the index pair still opens as one tree, which means the upgrade
// tree was cut while being created (main file first) and the old index is
// whole.
void settle_upgrade(const std::string& index, bv_log* log) {
  std::string upgrade = upgrade_path(index);
  bool main = file_present(upgrade + ".dat");
  bool journal = file_present(upgrade + "_journal.dat");
  // The probe runs only when the main file is there without its journal. With both files present
  // the first operand decides and the index is not opened here.
  if (main && (journal || index_pair_opens(index, log))) {
    bvs::log_line(log, LOG_WARNING, "%s: dropping an unfinished user data upgrade.", index.c_str());
    bv_bplustree_delete_files(upgrade.c_str());
  } else if (main) {
    bvs::log_line(log, LOG_WARNING, "%s: completing an interrupted user data upgrade.", index.c_str());
    // One rename finishes the switch, as the journal is already in place. A failure is logged and
    // dropped: both callers open the index right afterwards, and that open reports whether the
    // pair is usable.
    error_stack* e = sys_path_rename(nullptr, nullptr, nullptr, (upgrade + ".dat").c_str(),
                                     (index + ".dat").c_str(), FT_FILE);
    if (e != nullptr) bvs::log_error(log, LOG_ERROR, e, "%s: the upgraded index could not be moved.", index.c_str());
    errstack_discard(e);
  } else if (journal) {
    // A journal without its tree belongs to nothing.
    std::string path = upgrade + "_journal.dat";
    errstack_discard(sys_file_delete(nullptr, nullptr, nullptr, path.c_str(), path.size(), FT_FILE));
  }
}

// Shared by the first open, by a reopen that has no tree object, and by the last step of an
// upgrade. It writes s->index, so the caller must hold the system's lock exclusively.
error_stack* open_index(bv_strand_system* s, const char* journal_tag, uint32_t key_width, uint32_t leaf,
                        uint32_t internal, const char* description, bv_log* log) {
  std::string path = index_path(s->directory.c_str(), s->name.c_str());
  settle_upgrade(path, log);
  char display[1024];
  std::snprintf(display, sizeof display, "%s index", description);
  return bv_bplustree_open(s->index_io, journal_tag, path.c_str(), key_width, leaf, internal, display, log,
                           &s->index);
}

// Readable is enough here. Operations that need the heap open for writing call check_writable as
// well.
bool heap_usable(const bv_strand_system* s) {
  return s->heap != nullptr && (bv_disk_heap_is_readable(s->heap) || bv_disk_heap_is_writable(s->heap));
}

}  // namespace

namespace bvs {

// Opening sets the second mark last and closing overwrites both, so a system that is half open or
// already closed fails here.
void check_system(const bv_strand_system* s) {
  BV_ASSERT(s != nullptr, "Strand system is NULL.");
  BV_ASSERT(s->magic1 == kSystemMagic1, "Strand system MAG1.");
  BV_ASSERT(s->magic2 == kSystemMagic2, "Strand system MAG2.");
}

// Callers hold the system's lock, so the answer stays true for the rest of their operation. The
// data is tested before the index: with both closed and need_data set, the result is
// BV_STRAND_DATA_NOT_OPEN. With need_data false the heap's state is ignored, and index-only
// operations still work without it.
error_stack* bv_strand_system_check_open(bv_strand_system* s, bool need_data, const char* site) {
  if (need_data && !heap_usable(s)) {
    return errstack_create(BV_STRAND_DATA_NOT_OPEN, "Strand system data not open. %s", site);
  }
  if (s->index == nullptr || !bv_bplustree_is_open(s->index)) {
    return errstack_create(BV_STRAND_INDEX_NOT_OPEN, "Strand system index not open. %s", site);
  }
  return nullptr;
}

// Stricter than the need_data test above, which accepts a heap that is only readable. The site
// text ends up in the message and tells which caller was refused.
error_stack* check_writable(bv_strand_system* s, const char* site) {
  if (s->heap != nullptr && bv_disk_heap_is_writable(s->heap)) return nullptr;
  return errstack_create(BV_STRAND_DATA_NOT_OPEN, "Strand system data not open for writing. %s", site);
}

error_stack* bv_strand_system_store_data(bv_strand_system* s, bv_log* log, const block_t* data, uint64_t link,
                                         uint64_t* address) {
  // An empty block counts as misuse just like a null one, so the heap is not asked to store zero
  // bytes.
  BV_ASSERT(data != nullptr && data->length != 0, "Attempt to store NULL data in heap.");
  return bv_strand_map_error_code(bv_disk_heap_store(s->heap, log, data->address, data->length, link, address),
                                  BV_STRAND_DATA_ERROR);
}

error_stack* bv_strand_system_read_data_list(bv_strand_system* s, bv_log* log, uint64_t address, int32_t code_161,
                                             block_t** data, uint64_t* link, bv_quarantine_event* event) {
  BV_ASSERT(data != nullptr, "pp_data is NULL.");
  *data = nullptr;
  // Filled by the heap on success. On failure the function returns before building a block, and
  // the caller's pointer keeps the null set above.
  uint8_t* bytes = nullptr;
  uint64_t length = 0;
  error_stack* e = bv_disk_heap_read_linked(s->heap, log, address, &bytes, &length, link, event);
  // The caller supplies the meaning of heap code 161, because the same heap error calls for
  // different codes depending on what was being read.
  if (e != nullptr) return bv_strand_map_error_code(e, code_161);
  *data = block_create_from(bytes, length);
  return nullptr;
}

void log_line(bv_log* log, int level, const char* format, ...) {
  // A null log is allowed and drops the message, so callers need no test of their own.
  if (log == nullptr) return;
  va_list ap;
  va_start(ap, format);
  log_print_va(log, level, __FILE__, "", __LINE__, format, ap);
  va_end(ap);
}

// Logs the error without releasing it; settle_upgrade still discards its error after this call.
void log_error(bv_log* log, int level, error_stack* error, const char* format, ...) {
  if (log == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // The message is formatted here because the call below takes a format of its own. Text beyond
  // 1023 characters is cut.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Passing the text through "%s" keeps a percent sign in a path from being taken as a conversion.
  log_print_with_errstack(log, level, error, __FILE__, "", __LINE__, "%s", text);
}

std::string hex_key(const block_t* key) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const uint8_t*>(key->address);
  for (uint64_t i = 0; i < key->length; ++i) {
    // The high half of the byte comes first, so 0x3F becomes "3F" and a key of n bytes gives 2n
    // digits.
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

}  // namespace bvs

// Translates a heap error to the strand system's codes by changing the code in place and returning
// the same stack. Null passes through, so it can be wrapped directly around a heap call.
error_stack* bv_strand_map_error_code(error_stack* e, int32_t code_for_161) {
  if (e == nullptr) return nullptr;
  int32_t code = 0;
  switch (errstack_code(e)) {
    case 122: code = BV_STRAND_CORRUPT_DATA; break;
    case 132: code = BV_STRAND_READ_FAILED; break;
    case 133: code = BV_STRAND_BLOCK_SIZE_MISMATCH; break;
    case 142: code = BV_STRAND_WRITE_FAILED; break;
    case 151: code = BV_STRAND_OPEN_FAILED; break;
    case 152: code = BV_STRAND_CLOSE_FAILED; break;
    case 161: code = code_for_161; break;
    case 171: code = BV_STRAND_CANCELLED; break;
    case 181: code = BV_STRAND_NO_SPACE; break;
    case 182: code = BV_STRAND_NO_MEMORY; break;
    // Codes without a case of their own become a general data error, so no heap code reaches the
    // caller untranslated.
    default: code = BV_STRAND_DATA_ERROR; break;
  }
  errstack_set_code(e, code);
  return e;
}

std::string bv_strand_system_path(const char* directory, const char* name, const char* which) {
  std::string w = which;
  if (w == "data") return data_path(directory, name);
  if (w == "index") return index_path(directory, name);
  if (w == "repair") return repair_path(directory, name);
  // The three names above have returned by now, so a name other than "upgrade" is a programming
  // error.
  BV_ASSERT(w == "upgrade", "Unknown strand system file.");
  return upgrade_path(index_path(directory, name));
}

// ---- Files by name ----

error_stack* bv_strand_system_create(const char* directory, const char* index_tag, const char* journal_tag,
                                     const char* name, uint32_t key_width, uint32_t user_data_length,
                                     uint32_t node_size, uint32_t block_size, uint32_t growth_blocks,
                                     uint32_t free_list_blocks, bv_io_stat* index_io, bv_io_stat* data_io,
                                     bv_log* log, uint64_t* total_size) {
  BV_ASSERT(total_size != nullptr, "Size pointer NULL.");
  *total_size = 0;
  uint64_t index_bytes = 0;
  std::string index = index_path(directory, name);
  error_stack* e = bv_bplustree_create(index_tag, journal_tag, index.c_str(), node_size, key_width, user_data_length,
                                       index_io, log, &index_bytes);
  // An index failure returns before the heap file is attempted, with the total still 0.
  if (e != nullptr) return e;
  uint64_t data_bytes = 0;
  std::string data = data_path(directory, name);
  e = bv_disk_heap_create_file(data.c_str(), data_io, block_size, growth_blocks, free_list_blocks, log, &data_bytes);
  *total_size = index_bytes + data_bytes;
  return bv_strand_map_error_code(e, BV_STRAND_OPEN_FAILED);
}

// True only when index, repair and data files are all missing. A leftover repair file is enough to
// make this false, so the name does not count as unused while a repair is unfinished.
bool bv_strand_system_files_absent(const char* directory, const char* name) {
  return bv_bplustree_files_absent(index_path(directory, name).c_str()) &&
         bv_bplustree_files_absent(repair_path(directory, name).c_str()) &&
         bv_disk_heap_file_missing(data_path(directory, name).c_str());
}

error_stack* bv_strand_system_data_file_exists(const char* directory, const char* name, bv_io_stat* io, bv_log*,
                                               bool* exists) {
  BV_ASSERT(exists != nullptr, "p_does_exist is NULL.");
  *exists = false;
  error_stack* e = sys_file_exists(io, nullptr, nullptr, data_path(directory, name).c_str(), exists);
  if (e != nullptr) {
    // Lack of space and lack of memory keep their own codes, so a caller can tell them from a
    // check that failed for another reason.
    int32_t code = errstack_code(e);
    errstack_set_code(e, code == kErrNoSpace    ? BV_STRAND_NO_SPACE
                         : code == kErrNoMemory ? BV_STRAND_NO_MEMORY
                                                : BV_STRAND_DATA_CHECK_FAILED);
  }
  return e;
}

error_stack* bv_strand_system_index_file_exists(const char* directory, const char* name, bv_io_stat* io,
                                                bv_log* log, bool* exists) {
  error_stack* e = bv_bplustree_file_exists(index_path(directory, name).c_str(), io, log, exists);
  if (e != nullptr) errstack_set_code(e, BV_STRAND_INDEX_CHECK_FAILED);
  return e;
}

error_stack* bv_strand_system_recreate_missing_data(const char* directory, const char* name, uint32_t block_size,
                                                    uint32_t growth_blocks, uint32_t free_list_blocks,
                                                    bv_io_stat* io, bv_log* log, bool* recreated) {
  BV_ASSERT(recreated != nullptr, "Passed NULL was created pointer.");
  *recreated = false;
  bool exists = false;
  error_stack* e = bv_strand_system_data_file_exists(directory, name, io, log, &exists);
  // Nothing may be deleted unless the data file is known to be missing. A failed check returns
  // here too, before the index files are touched.
  if (e != nullptr || exists) return e;
  // The index entries hold addresses in the heap file. With that file gone they refer to nothing,
  // and they would be wrong for the new empty heap.
  bv_bplustree_delete_files(index_path(directory, name).c_str());
  std::string data = data_path(directory, name);
  uint64_t bytes = 0;
  e = bv_disk_heap_create_file(data.c_str(), io, block_size, growth_blocks, free_list_blocks, log, &bytes);
  if (e != nullptr) return bv_strand_map_error_code(e, BV_STRAND_DATA_ERROR);
  *recreated = true;
  bvs::log_line(log, LOG_WARNING, "%s was missing, recreated.", data.c_str());
  return nullptr;
}

error_stack* bv_strand_system_files_size(const char* directory, const char* name, uint64_t* size, bv_io_stat* io,
                                         bv_log* log) {
  BV_ASSERT(size != nullptr, "NULL p_size.");
  *size = 0;
  uint64_t data = 0;
  error_stack* e = bv_disk_heap_size_by_path(data_path(directory, name).c_str(), &data, io, log);
  // A heap error returns with the size still 0. An index error comes after that point and is
  // returned along with the sum.
  if (e != nullptr) {
    errstack_set_code(e, BV_STRAND_OPEN_FAILED);
    return e;
  }
  uint64_t index = 0;
  e = bv_bplustree_files_size(index_path(directory, name).c_str(), &index);
  *size = data + index;
  return e;
}

// ---- The system object ----

error_stack* bv_strand_system_open(bv_strand_system** out, const char* directory, const char* journal_tag,
                                   const char* name, uint32_t key_width, const char* description,
                                   uint32_t leaf_cache_size, uint32_t internal_cache_size, uint32_t block_size,
                                   uint32_t growth_blocks, uint32_t free_list_blocks, bv_io_stat* index_io,
                                   bv_io_stat* data_io, bv_log* log) {
  BV_ASSERT(out != nullptr, "Passed null handle.");
  *out = nullptr;
  auto* s = new (std::nothrow) bv_strand_system;
  if (s == nullptr) return errstack_create(BV_STRAND_NO_MEMORY, "Unable to create BLOB index mutex.");
  s->magic1 = bvs::kSystemMagic1;
  // Stays 0 until opening is finished, so check_system rejects the object before then.
  s->magic2 = 0;
  s->lock_name = std::string(description) + " mutex";
  s->lock = mutex_shared_create(s->lock_name.c_str(), kBvMutexRankNone);
  // Before the lock exists there is nothing to close, so the object is simply deleted and the
  // caller's handle stays null.
  if (s->lock == nullptr) {
    delete s;
    return errstack_create(BV_STRAND_NO_MEMORY, "Unable to create BLOB index mutex.");
  }
  s->block_size = block_size;
  s->growth_blocks = growth_blocks;
  s->free_list_blocks = free_list_blocks;
  s->key_width = key_width;
  s->leaf_cache_size = leaf_cache_size;
  s->internal_cache_size = internal_cache_size;
  s->directory = directory;
  s->name = name;
  s->description = description;
  s->index_io = index_io;
  s->data_io = data_io;

  // Held over both opens, so the heap and the index become available as one step.
  mutex_shared_lock(s->lock, kMutexLockExclusive);
  std::string heap_name = std::string(description) + " heap";
  s->heap = bv_disk_heap_new(data_path(directory, name).c_str(), heap_name.c_str(), data_io, block_size,
                             growth_blocks, free_list_blocks);
  error_stack* heap_error = bv_strand_map_error_code(bv_disk_heap_open(s->heap, log), BV_STRAND_DATA_ERROR);
  error_stack* index_error = nullptr;
  // Leftover repair files keep the index from being opened, and the caller gets
  // BV_STRAND_NEEDS_REPAIR. After a heap error the repair files are not looked at, since the first
  // operand already decides.
  if (heap_error != nullptr || bv_bplustree_files_absent(repair_path(directory, name).c_str())) {
    index_error = open_index(s, journal_tag, key_width, leaf_cache_size, internal_cache_size, description, log);
  } else {
    index_error =
        errstack_create(BV_STRAND_NEEDS_REPAIR, "Strand system open detected unfinished index repair.");
  }
  mutex_shared_unlock(s->lock, kMutexLockExclusive);
  s->magic2 = bvs::kSystemMagic2;
  *out = s;
  // The caller has the object even when this returns an error, and must still close it. Only the
  // two early returns for lack of memory leave the handle null. If both parts failed, both errors
  // are in the chain.
  return errstack_chain(heap_error, index_error);
}

error_stack* bv_strand_system_close(bv_strand_system* s, bv_log* log, uint64_t* final_size) {
  bvs::check_system(s);
  BV_ASSERT(final_size != nullptr, "Pointer p_final_size is NULL.");
  // A corrupt index that is still referred to must be dealt with before closing; this function
  // does not release it.
  BV_ASSERT(s->old_index == nullptr, "Strand system still refers to a corrupt index.");
  // Open strands would be left with a system that has been deleted.
  BV_ASSERT(s->open_strands.load() == 0, "Attempting to close strand system with open strands.");
  *final_size = 0;
  mutex_shared_lock(s->lock, kMutexLockExclusive);
  error_stack* index_error = nullptr;
  uint64_t index_bytes = 0;
  // Errors are collected instead of returned at once, so a failing index does not leave the heap
  // open.
  if (s->index != nullptr) index_error = bv_bplustree_close(s->index, log, &index_bytes);
  s->index = nullptr;
  uint64_t data_bytes = 0;
  error_stack* heap_error = nullptr;
  // After a detach the heap may already be closed. It then adds nothing to the size, but the heap
  // object is still destroyed below.
  if (heap_usable(s)) {
    data_bytes = bv_disk_heap_file_size(s->heap);
    heap_error = bv_strand_map_error_code(bv_disk_heap_close(s->heap, log), BV_STRAND_CLOSE_FAILED);
  }
  bv_disk_heap_destroy(s->heap, log);
  s->heap = nullptr;
  s->magic1 = kDeadMagic1;
  // The lock must be released before it is destroyed. From here the caller has to be the only user
  // of the system.
  mutex_shared_unlock(s->lock, kMutexLockExclusive);
  mutex_shared_destroy_free(s->lock);
  s->magic2 = kDeadMagic2;
  // The final size and both errors are in locals, so they remain usable after the object is gone.
  delete s;
  *final_size = data_bytes + index_bytes;
  return errstack_chain(index_error, heap_error);
}

bool bv_strand_system_is_open(bv_strand_system* s) {
  // Null is a valid question with the answer no; the other methods assert on it.
  if (s == nullptr) return false;
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  return heap_usable(s) && s->index != nullptr && bv_bplustree_is_open(s->index);
}

void bv_strand_system_get_size(bv_strand_system* s, uint64_t* bytes) {
  bvs::check_system(s);
  BV_ASSERT(bytes != nullptr, "NULL p_size.");
  bvs::Locked hold(s, kMutexLockShared);
  // The open objects are asked only when both are usable and no repair is running. Otherwise the
  // sizes are taken from the files by name.
  if (heap_usable(s) && s->index != nullptr && bv_bplustree_is_open(s->index) && !s->repairing) {
    *bytes = bv_bplustree_get_size(s->index) + bv_disk_heap_file_size(s->heap);
    return;
  }
  // This works on paths and does not take the system's lock, so calling it under the shared lock
  // is fine. It zeroes the result first, so a heap error that is dropped here leaves a size of 0.
  errstack_discard(bv_strand_system_files_size(s->directory.c_str(), s->name.c_str(), bytes, s->data_io, nullptr));
}

error_stack* bv_strand_system_flush(bv_strand_system* s, bool write_free_list, bv_log* log, uint64_t* new_size) {
  bvs::check_system(s);
  BV_ASSERT(new_size != nullptr, "Pointer p_new_size is NULL.");
  *new_size = 0;
  bvs::Locked hold(s, kMutexLockExclusive);
  uint64_t index_bytes = 0;
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #3BD16CDE.");
  // The index is flushed only if the system is fully open, whereas the heap below is flushed on
  // its own condition.
  if (e == nullptr) e = bv_bplustree_flush(s->index, log, &index_bytes);
  error_stack* heap_error = nullptr;
  uint64_t data_bytes = 0;
  // Runs even after an index error, so the data still reaches its file. A heap that is not
  // writable is skipped and counts as 0 bytes.
  if (s->heap != nullptr && bv_disk_heap_is_writable(s->heap)) {
    heap_error = bv_strand_map_error_code(bv_disk_heap_flush(s->heap, log, write_free_list), BV_STRAND_DATA_ERROR);
    data_bytes = bv_disk_heap_file_size(s->heap);
  }
  *new_size = data_bytes + index_bytes;
  return errstack_chain(e, heap_error);
}

// Brings a detached system back, or retries one whose index failed to open. Both parts are
// attempted even if the first fails, and their errors are chained.
error_stack* bv_strand_system_reopen(bv_strand_system* s, const char* journal_tag, bv_log* log) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockExclusive);
  error_stack* heap_error = bv_strand_map_error_code(bv_disk_heap_open(s->heap, log), BV_STRAND_DATA_ERROR);
  error_stack* index_error = nullptr;
  if (s->index != nullptr) {
    // bv_bplustree_reopen does not go through open_index, so upgrade files have to be settled here
    // before the tree touches its own.
    settle_upgrade(index_path(s->directory.c_str(), s->name.c_str()), log);
    index_error = bv_bplustree_reopen(s->index, journal_tag, log);
  } else {
    index_error = open_index(s, journal_tag, s->key_width, s->leaf_cache_size, s->internal_cache_size,
                             s->description.c_str(), log);
  }
  // Counted up whether or not the opens succeeded, so a generation read before this call no longer
  // matches.
  s->generation.fetch_add(1);
  return errstack_chain(heap_error, index_error);
}

error_stack* bv_strand_system_detach(bv_strand_system* s, bv_log* log) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockExclusive);
  // The tree object is kept in s->index, so a later reopen takes the branch that reuses it with
  // its settings.
  if (s->index != nullptr) bv_bplustree_detach(s->index, log);
  error_stack* e = bv_strand_map_error_code(bv_disk_heap_close(s->heap, log), BV_STRAND_DATA_ERROR);
  s->generation.fetch_add(1);
  return e;
}

error_stack* bv_strand_system_empty_index_caches(bv_strand_system* s, bv_log* log) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockExclusive);
  // Only the index is required, so this works while the heap is closed.
  error_stack* e = bvs::bv_strand_system_check_open(s, false, "Internal reference #95F97FC2.");
  if (e == nullptr) bv_bplustree_empty_caches(s->index, log);
  return e;
}

error_stack* bv_strand_system_attach_buffer(bv_strand_system* s, bv_log* log, uint64_t offset, void* memory,
                                            uint64_t length) {
  bvs::check_system(s);
  // Shared is enough: the lock keeps s->heap from being closed or replaced, while the heap guards
  // its own state with its own locks.
  bvs::Locked hold(s, kMutexLockShared);
  return bv_disk_heap_attach_buffer(s->heap, log, offset, length, memory);
}

error_stack* bv_strand_system_detach_buffer(bv_strand_system* s, void* memory, uint64_t* reads, uint64_t* bytes) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  return bv_disk_heap_detach_buffer(s->heap, memory, reads, bytes);
}

uint32_t bv_strand_system_get_key_width(bv_strand_system* s) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  // 0 means that there is no index object, as after an open refused for unfinished repair.
  return s->index != nullptr ? bv_bplustree_get_key_width(s->index) : 0;
}

uint32_t bv_strand_system_get_user_data_length(bv_strand_system* s) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  return s->index != nullptr ? bv_bplustree_get_user_data_length(s->index) : 0;
}

uint64_t bv_strand_system_count_strands(bv_strand_system* s) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  // 0 can mean an empty heap or one that is not open for writing; the caller cannot tell them
  // apart from the result.
  return s->heap != nullptr && bv_disk_heap_is_writable(s->heap) ? bv_disk_heap_initial_count(s->heap) : 0;
}

error_stack* bv_strand_system_count_keys(bv_strand_system* s, bv_log* log, uint64_t* count) {
  bvs::check_system(s);
  *count = 0;
  bvs::Locked hold(s, kMutexLockShared);
  // The count was zeroed before this check, so a closed index gives 0 together with the error.
  error_stack* e = bvs::bv_strand_system_check_open(s, false, "Internal reference #1D97F7B2.");
  if (e == nullptr) e = bv_bplustree_count_elements(s->index, log, count);
  return e;
}

error_stack* bv_strand_system_get_last_key(bv_strand_system* s, bv_log* log, block_t** key) {
  bvs::check_system(s);
  *key = nullptr;
  bvs::Locked hold(s, kMutexLockShared);
  error_stack* e = bvs::bv_strand_system_check_open(s, false, "Internal reference #CE8DE5DC.");
  if (e == nullptr) e = bv_bplustree_get_last_key(s->index, log, key);
  return e;
}

void bv_strand_system_get_index_info(bv_strand_system* s, bv_strand_index_info* info) {
  bvs::check_system(s);
  *info = bv_strand_index_info{};
  bvs::Locked hold(s, kMutexLockShared);
  // The structure was cleared above, so a closed index reads as all zeros without an error.
  if (s->index == nullptr || !bv_bplustree_is_open(s->index)) return;
  bv_bplustree_info t{};
  bv_bplustree_get_info(s->index, &t);
  info->depth = t.depth;
  info->max_node_cache_memory = t.max_node_cache_memory;
  info->node_cache_memory = t.node_cache_memory;
  info->leaf_cache_hits = t.leaf_cache_hits;
  info->leaf_cache_misses = t.leaf_cache_misses;
  info->leaf_cache_churn = t.leaf_cache_churn;
  info->internal_cache_hits = t.internal_cache_hits;
  info->internal_cache_misses = t.internal_cache_misses;
  info->internal_cache_churn = t.internal_cache_churn;
  info->max_journal_cache_memory = t.max_journal_cache_memory;
  info->journal_cache_memory = t.journal_cache_memory;
}

error_stack* bv_strand_system_verify(bv_strand_system* s, bool corruption, bool skip_references, bv_log* log) {
  bvs::check_system(s);
  // Exclusive, so neither the free lists nor the index can change between the checks of one run.
  bvs::Locked hold(s, kMutexLockExclusive);
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #01F2570F.");
  // A heap that opened only readable (damaged header) fails here: its free
  // lists cannot be trusted until a repair.
  if (e == nullptr) e = bvs::check_writable(s, "Internal reference #01F2570F.");
  // Free lists come first and a failure ends the run: the references below are not examined
  // against a heap already found damaged.
  if (e == nullptr) e = bv_disk_heap_verify_free_lists(s->heap, corruption, log);
  if (e != nullptr) {
    // With the corruption flag a read failure counts as damage, not as 321.
    bool read_failure = errstack_code(e) == 132;
    // The mapping overwrites the code in place, which is why the test for 132 is made before it.
    // The returned pointer is the same stack and can be ignored.
    bv_strand_map_error_code(e, BV_STRAND_DATA_ERROR);
    if (corruption && read_failure) errstack_set_code(e, BV_STRAND_DATA_ERROR);
  }
  if (e != nullptr || skip_references) return e;
  uint64_t count = 0;
  // Checks the tree itself before its entries are followed, and supplies the number of entries for
  // the progress display.
  e = bv_bplustree_verify(s->index, log, &count);
  if (e != nullptr) return e;
  bv_progress* progress = bv_progress_create_f(log, count, nullptr, "Verifying %s index references",
                                               s->description.c_str());
  bv_progress_start(progress);
  bv_bplus_iterator* it = nullptr;
  e = bv_bplustree_iterator_create(s->index, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log, &it);
  uint64_t done = 0;
  // If the iterator could not be created, e is set and the loop is skipped; the null test at the
  // end covers that case.
  while (e == nullptr && !bv_bplustree_iterator_at_end(it)) {
    uint64_t address = bv_bplustree_iterator_get_value(it);
    e = bv_disk_heap_verify_start(s->heap, log, address);
    if (e != nullptr) {
      // The key is read while the iterator still stands on the bad entry, so the message names the
      // right one.
      errstack_add(e, "Index entry of key %s refers to a bad data address %" PRIu64 ".",
                   bvs::hex_key(bv_bplustree_iterator_get_key(it)).c_str(), address);
      errstack_set_code(e, BV_STRAND_NEEDS_REPAIR);
      // Leaves at the first bad entry, before the calls below could overwrite e and lose the
      // error.
      break;
    }
    // Counted up before reporting, so the first entry reports 1 and the last one reaches the
    // total. An error from here is treated as cancellation, whatever its own code was.
    e = bv_progress_set_count_check(progress, ++done);
    if (e != nullptr) {
      errstack_set_code(e, BV_STRAND_CANCELLED);
      break;
    }
    e = bv_bplustree_iterator_next(it, log);
  }
  // Reached on success, damage and cancellation alike, and told which by e. The error stays with
  // this function, which returns it.
  bv_progress_finish(progress, e);
  bv_progress_destroy(progress);
  if (it != nullptr) bv_bplustree_iterator_destroy(it);
  return e;
}

error_stack* bv_strand_system_print_data_statistics(bv_strand_system* s, o_stream* out) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  // A heap that is only readable is accepted here, unlike in the two dumps below.
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #E05D7159.");
  if (e == nullptr) bv_disk_heap_print_statistics(s->heap, out);
  return e;
}

error_stack* bv_strand_system_dump_free_list(bv_strand_system* s, bv_log* log, o_stream* out) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #CB09C56E.");
  if (e == nullptr) e = bvs::check_writable(s, "Internal reference #CB09C56E.");
  // Nothing is written until both checks have passed, so a refused dump leaves the stream
  // untouched.
  if (e != nullptr) return e;
  os_write_text(out, "DUMPING DATA FREE LIST\n");
  os_write_text(out, "----------------------\n\n");
  return bv_strand_map_error_code(bv_disk_heap_dump_free_lists(s->heap, log, out), BV_STRAND_READ_FAILED);
}

error_stack* bv_strand_system_dump(bv_strand_system* s, bv_log* log, o_stream* out, bool node_list) {
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #69001D56.");
  if (e == nullptr) e = bvs::check_writable(s, "Internal reference #69001D56.");
  if (e != nullptr) return e;
  os_write_text(out, "STRAND SYSTEM INDEX\n-------------------\n\n");
  e = bv_bplustree_dump(s->index, log, out, node_list);
  // An index error ends the dump before the heap heading appears, so the output has no empty heap
  // section. The index error keeps its code, while heap errors are mapped.
  if (e != nullptr) return e;
  os_write_text(out, "\nSTRAND SYSTEM DATA HEAP\n-----------------------\n\n");
  return bv_strand_map_error_code(bv_disk_heap_dump(s->heap, log, out), BV_STRAND_READ_FAILED);
}

// Rebuilds the index with longer user data and puts the result in its place, holding the lock
// exclusively throughout. The heap file is not touched, which is why the heap need not be open.
// The node size suited to the new length is handed back through node_size.
error_stack* bv_strand_system_upgrade_user_data(bv_strand_system* s, const char* index_tag, const char* journal_tag,
                                                uint32_t* node_size, uint32_t new_length, uint32_t leaf,
                                                uint32_t internal, bv_log* log, const char* description,
                                                bv_strand_convert_fn convert, void* context) {
  bvs::check_system(s);
  BV_ASSERT(node_size != nullptr, "Invalid node size pointer.");
  bvs::Locked hold(s, kMutexLockExclusive);
  error_stack* e = bvs::bv_strand_system_check_open(s, false, "Internal reference #3683B47C.");
  if (e != nullptr) return e;
  std::string index = index_path(s->directory.c_str(), s->name.c_str());
  std::string upgrade = upgrade_path(index);
  uint32_t key_width = bv_bplustree_get_key_width(s->index);
  *node_size = bv_bplustree_node_size_for(s->index, key_width, new_length);
  bool exists = false;
  e = bv_bplustree_file_exists(upgrade.c_str(), s->index_io, log, &exists);
  if (e == nullptr) {
    // A tree left by an earlier attempt is removed so that creation starts with free names.
    if (exists) bv_bplustree_delete_files(upgrade.c_str());
    // An equal length is refused as well: with 8 bytes now, the new length must be at least 9.
    BV_ASSERT(new_length > bv_bplustree_get_user_data_length(s->index), "User data length must grow.");
    uint64_t bytes = 0;
    e = bv_bplustree_create(index_tag, journal_tag, upgrade.c_str(), *node_size, key_width, new_length, s->index_io,
                            log, &bytes);
    bv_bplustree* fresh = nullptr;
    if (e == nullptr) {
      std::string display = s->description + " upgrade index";
      // The cache sizes are 32 times those asked for, for the rebuild only. After the switch the
      // index is opened again with the plain leaf and internal values.
      e = bv_bplustree_open(s->index_io, journal_tag, upgrade.c_str(), key_width, leaf * 32, internal * 32,
                            display.c_str(), log, &fresh);
    }
    if (e == nullptr) {
      // Writes are held back while the entries are copied. Eager flushing is restored before the
      // close, whether or not the rebuild succeeded.
      bv_bplustree_set_flush_mode(fresh, BV_BPLUSTREE_FLUSH_DEFERRED);
      e = bv_bplustree_rebuild(s->index, fresh, log, description, convert, context);
      bv_bplustree_set_flush_mode(fresh, BV_BPLUSTREE_FLUSH_EAGER);
      // The new tree is closed even after a failed rebuild, because its files are about to be
      // renamed or deleted. An error from either step stops the switch.
      e = errstack_chain(e, bv_bplustree_close(fresh, log, nullptr));
    }
  }
  // Up to here the old index is still open and its files are unchanged, so dropping the upgrade
  // files is all it takes to back out.
  if (e != nullptr) {
    bv_bplustree_delete_files(upgrade.c_str());
    s->generation.fetch_add(1);
    return e;
  }
  // The switch: from here the system has no index until the reopen.
  e = bv_bplustree_close(s->index, log, nullptr);
  // Cleared even if closing failed, so later calls report that the index is not open instead of
  // using a closed tree.
  s->index = nullptr;
  // The later steps run only if the earlier ones succeeded. After a failure s->index may be null;
  // bv_strand_system_reopen then goes through open_index, which settles whatever files the switch
  // left.
  if (e == nullptr) e = bv_bplustree_rename_files(upgrade.c_str(), index.c_str());
  if (e == nullptr) e = open_index(s, journal_tag, key_width, leaf, internal, description, log);
  s->generation.fetch_add(1);
  return e;
}
