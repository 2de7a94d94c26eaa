/*
 * Stores a large bitmap as checksummed runs in an array file and keeps the number of set bits of
 * each run in memory, with a copy in a second file. Reads and writes of a run first pass through
 * extend_to, which fills the file up to that run, and then through read_run or store_run, which
 * also refresh the count in memory. Counts reach the disk only when write_counts rewrites their
 * file, during flush, sync, close or a rebuild at open. Open either loads that file or recomputes
 * it from the runs. Close builds on sync and sync on flush, and all of them share one unlocked
 * record.
 */
#include "lib_brisvane_c/bv_disk_bitmap.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filetype.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

constexpr uint32_t kMagic1 = 0xD699C778;
constexpr uint32_t kMagic2 = 0x829895D7;
// Replaces the live pair just before a record is freed, so a closed record no longer carries the
// values bv_disk_bitmap_check accepts.
constexpr uint32_t kDeadMagic1 = 0x29663887;
constexpr uint32_t kDeadMagic2 = 0x7D676A28;
constexpr uint64_t kDigest = 16;
constexpr uint64_t kMaxRunBits = 0x7FFFFFFFFull;
constexpr size_t kNameLimit = 4096;
// Direct I/O needs aligned memory, so block buffers are allocated on this boundary whether or not
// it is in use.
constexpr size_t kAlign = 512;

std::string data_name(const char* name) { return std::string(name) + ".dat"; }
std::string counts_name(const char* name) { return std::string(name) + "_counts.dat"; }

void check_name(const char* name) {
  BV_ASSERT(name != nullptr, "Disk bitmap name is NULL.");
  // Measured with the longer of the two suffixes, so the data file name fits as well. The suffix
  // has 11 characters, which leaves 4085 for the name.
  BV_ASSERT(std::strlen(name) + std::strlen("_counts.dat") <= kNameLimit, "Disk bitmap name too long.");
}

// The log is optional throughout, so a null one makes this a no-op. Both arguments are strings; a
// format with one placeholder leaves b at its default.
void log_at(bv_log* log, int level, const char* format, const char* a, const char* b = "") {
  if (log != nullptr) log_print(log, level, __FILE__, __func__, __LINE__, format, a, b);
}

// A 512-byte aligned block buffer, freed on scope exit.
struct AlignedBlock {
  explicit AlignedBlock(size_t n) : bytes(static_cast<uint8_t*>(mem_aligned_alloc(n, kAlign))) {}
  ~AlignedBlock() { mem_aligned_free(bytes); }
  // A copy would free the same memory twice.
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  uint8_t* bytes;
};

}  // namespace

// State of one open bitmap. The magics stand first and last so that a check looks at both ends of
// the record. A null data or counts_file means that file is not open, which abandon relies on.
struct bv_disk_bitmap {
  uint32_t magic1 = kMagic1;
  // Bytes of bits in a run, without the digest that follows them on disk.
  uint32_t run_bytes = 0;
  uint8_t default_value = 0;
  bv_array_file* data = nullptr;
  bv_file* counts_file = nullptr;
  // Indexed by run. It may be longer than the data file has runs, because cutting the reserve
  // leaves the counts alone.
  std::vector<uint64_t> counts;
  uint32_t magic2 = kMagic2;
};

void bv_disk_bitmap_check(const bv_disk_bitmap* b) {
  BV_ASSERT(b != nullptr, "Disk bitmap is NULL.");
  BV_ASSERT(b->magic1 == kMagic1, "MAG1.");
  BV_ASSERT(b->magic2 == kMagic2, "MAG2.");
}

namespace {

// Widened before multiplying: a run of 0x20000000 bytes would already wrap to 0 in 32 bits.
uint64_t run_bits(const bv_disk_bitmap* b) { return uint64_t(b->run_bytes) * 8; }
// Open has checked that this sum fits in 32 bits. A run of 32640 bits gives 4080 + 16 = 4096
// bytes.
uint32_t block_bytes(const bv_disk_bitmap* b) { return b->run_bytes + uint32_t(kDigest); }

void check_bits(const bv_disk_bitmap* b, const bv_bitmap* bits) {
  BV_ASSERT(bits != nullptr, "Bitmap is NULL.");
  BV_ASSERT(bv_bitmap_size(bits) == run_bits(b), "Bitmap wrong size.");
}

// Grows the vector when needed and gives skipped runs a count of 0: setting run 5 in an empty
// vector leaves six entries.
void set_count(bv_disk_bitmap* b, uint64_t run, uint64_t count) {
  if (run >= b->counts.size()) b->counts.resize(run + 1, 0);
  b->counts[run] = count;
}

// Builds the bits and their digest in one buffer and writes them as a single block, so that both
// travel together. The count changes only after the write succeeded; a failed write leaves the old
// count in place. The run must already be within the reserve, which extend_to arranges.
error_stack* store_run(bv_disk_bitmap* b, const bv_bitmap* bits, uint64_t run, bv_io_stat* io) {
  check_bits(b, bits);
  AlignedBlock block(block_bytes(b));
  bv_bitmap_to_bytes(bits, block.bytes, b->run_bytes);
  sf_md5_buffer(block.bytes, b->run_bytes, block.bytes + b->run_bytes);
  error_stack* error = bv_array_file_write_blocks(b->data, io, run, 1, block.bytes);
  if (error == nullptr) set_count(b, run, bv_bitmap_count(bits));
  return error;
}

// Makes run `run` addressable and, for a read (final 1), present: runs from
// the end up to it (exclusive for a write) are stored with the default.
error_stack* extend_to(bv_disk_bitmap* b, uint64_t run, uint64_t final, bv_io_stat* io, uint64_t* bytes_added) {
  uint64_t reserved = bv_array_file_reserved_blocks(b->data, nullptr);
  if (run >= reserved) {
    // The reserve must include the run itself, hence the + 1: with 10 blocks reserved, run 12 adds
    // 3 and makes 13.
    error_stack* error =
        bv_array_file_adjust_reserved_blocks(b->data, io, static_cast<int64_t>(run - reserved + 1), true);
    if (error != nullptr) return error;
  }
  uint64_t total = bv_array_file_length_blocks(b->data, nullptr);
  // The run already exists, so nothing is added and *bytes_added keeps the 0 its caller stored.
  if (run < total) return nullptr;
  bv_bitmap* fill = bv_bitmap_create(run_bits(b));
  if (b->default_value != 0) bv_bitmap_set_all(fill);
  error_stack* error = nullptr;
  uint64_t made = 0;
  // With 5 runs present and run 8 wanted, a write (final 0) fills 5 to 7 and leaves 8 to the
  // caller's own store_run, while a read (final 1) fills 5 to 8.
  for (uint64_t r = total; r < run + final && error == nullptr; ++r) {
    error = store_run(b, fill, r, io);
    // Runs stored before a failure stay in the file, so they are still reported. Each counts as
    // its block plus the 8 bytes of its entry in the counts file.
    if (error == nullptr) ++made;
  }
  bv_bitmap_destroy(fill);
  *bytes_added = made * (uint64_t(b->run_bytes) + kDigest + 8);
  return error;
}

// Checks the block before touching bits, so a failed read leaves the caller's bitmap as it was.
// Damage gets its own error code, which lets rebuild_counts tell a run it can reset from an I/O
// failure it must report.
error_stack* read_run(bv_disk_bitmap* b, bv_bitmap* bits, uint64_t run, bv_io_stat* io) {
  AlignedBlock block(block_bytes(b));
  bool short_read = true;
  error_stack* error = bv_array_file_read_blocks(b->data, io, run, 1, &short_read, block.bytes);
  if (error != nullptr) return error;
  const char* reason = nullptr;
  if (short_read) {
    reason = "short read";
  } else if (!sf_md5_buffer_matches(block.bytes, b->run_bytes, block.bytes + b->run_bytes)) {
    reason = "checksum mismatch";
  }
  if (reason != nullptr) {
    return errstack_create(BV_DISK_BITMAP_RUN_DAMAGED, "Disk bitmap \"%s\" run %lu is corrupt with \"%s\".",
                           bv_array_file_path_text(b->data), static_cast<unsigned long>(run), reason);
  }
  bv_bitmap_from_bytes(bits, block.bytes, b->run_bytes);
  // Recounting on each read also corrects an outdated count that came from the counts file.
  set_count(b, run, bv_bitmap_count(bits));
  return nullptr;
}

// Serialises all counts and their digest and writes them from offset 0: three counts make 24 + 16
// = 40 bytes. With no counts the image is just the digest of empty input, the same as
// new_counts_file produces.
error_stack* write_counts(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log) {
  BV_ASSERT(b->counts_file != nullptr, "Counts file not open.");
  std::vector<uint8_t> image(b->counts.size() * 8 + kDigest);
  for (size_t i = 0; i < b->counts.size(); ++i) en_put_le(&image[i * 8], 8, b->counts[i]);
  sf_md5_buffer(image.data(), image.size() - kDigest, image.data() + image.size() - kDigest);
  error_stack* error = sys_file_seek(io, log, nullptr, b->counts_file, 0, 0);
  if (error == nullptr) error = sys_file_write(io, log, nullptr, b->counts_file, image.data(), image.size());
  return error;
}

// The digest of zero bytes is a complete counts file with no entries, so load_counts_image accepts
// it as valid.
error_stack* new_counts_file(const char* path) {
  uint8_t digest[kDigest];
  sf_md5_buffer(nullptr, 0, digest);
  int64_t written = 0;
  return sys_file_save(nullptr, nullptr, nullptr, path, FILE_BINARY, digest, sizeof digest, &written);
}

// Reads the whole counts file; *valid when it is whole and sealed.
error_stack* load_counts_image(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log, std::vector<uint8_t>* image,
                               bool* valid) {
  *valid = false;
  uint64_t length = 0;
  error_stack* error = sys_file_length(io, log, nullptr, b->counts_file, &length);
  if (error == nullptr) error = sys_file_seek(io, log, nullptr, b->counts_file, 0, 0);
  if (error != nullptr) return error;
  BV_ASSERT(length <= SIZE_MAX, "Counts file too large.");
  image->assign(length, 0);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the image is full.
  while (got < length) {
    size_t n = 0;
    error = sys_file_read(io, log, nullptr, b->counts_file, image->data() + got, length - got, &n);
    if (error != nullptr) return error;
    // The file ended before its reported length. This is no error here; the short image shows up
    // as *valid staying false.
    if (n == 0) break;
    got += n;
  }
  *valid = got == length && length >= kDigest && length % 8 == 0 &&
           sf_md5_buffer_matches(image->data(), length - kDigest, image->data() + length - kDigest);
  return nullptr;
}

// Recomputes every count from the runs; damaged runs are reset to the
// default value (and *repaired set).
error_stack* rebuild_counts(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log, bool* repaired) {
  // The counts are filled in run order by read_run and store_run as the loop goes, so leftovers
  // from an earlier load must not be present.
  BV_ASSERT(b->counts.empty(), "Counts array not empty.");
  uint64_t total = bv_array_file_length_blocks(b->data, nullptr);
  bv_progress* progress = bv_progress_create(log, "Rebuilding bitmap count", total, nullptr);
  bv_progress_start(progress);
  bv_bitmap* bits = bv_bitmap_create(run_bits(b));
  bv_bitmap* fill = bv_bitmap_create(run_bits(b));
  if (b->default_value != 0) bv_bitmap_set_all(fill);
  error_stack* failure = nullptr;
  for (uint64_t run = 0; run < total && failure == nullptr; ++run) {
    error_stack* error = read_run(b, bits, run, io);
    if (error != nullptr && errstack_code(error) == BV_DISK_BITMAP_RUN_DAMAGED) {
      // store_run also sets the count, so a reset run is counted as its default: all bits of the
      // run or none.
      error_stack* stored = store_run(b, fill, run, io);
      if (stored == nullptr) {
        if (log != nullptr) {
          log_print_with_errstack(log, LOG_WARNING, error, __FILE__, __func__, __LINE__,
                                  "Corruption encountered while recalculating bitmap count. Reset bitmap run to "
                                  "default.");
        }
        errstack_destroy(error);
        *repaired = true;
      } else {
        // The read error stays the main one and takes over the text of the failed store, whose own
        // stack is then released.
        errstack_add(error, "%s", errstack_to_text(stored, kErrstackSingleLine));
        errstack_destroy(stored);
        failure = error;
      }
    } else if (error != nullptr) {
      b->counts.clear();
      failure = error;
    }
    bv_progress_set_count(progress, run);
  }
  bv_bitmap_destroy(fill);
  bv_bitmap_destroy(bits);
  // Only runs below total were rewritten, in place, so the length must be unchanged.
  BV_ASSERT(bv_array_file_length_blocks(b->data, nullptr) == total, "Disk bitmap should not grow.");
  bv_progress_finish(progress, failure);
  bv_progress_destroy(progress);
  if (failure == nullptr) b->counts.resize(total, 0);
  return failure;
}

// Frees only the record; both files must have been closed before.
void free_record(bv_disk_bitmap* b) {
  b->magic1 = kDeadMagic1;
  b->magic2 = kDeadMagic2;
  delete b;
}

// Closes whatever an open made and frees the record.
void abandon(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log) {
  // The caller already holds the error it will return, so errors from closing are dropped.
  if (b->data != nullptr) errstack_discard(bv_array_file_destroy(b->data, io, log));
  if (b->counts_file != nullptr) errstack_discard(sys_file_close(io, log, nullptr, b->counts_file));
  free_record(b);
}

}  // namespace

error_stack* bv_disk_bitmap_create_files(const char* name, bv_io_stat* io, bv_log* log, uint64_t* bytes_added) {
  check_name(name);
  *bytes_added = 0;
  error_stack* error = bv_array_file_create_file(io, data_name(name).c_str(), kAlign, 0, nullptr, log);
  // If this step fails, the data file stays behind. A later open then finds it, creates the
  // missing counts file and rebuilds the counts.
  if (error == nullptr) error = new_counts_file(counts_name(name).c_str());
  if (error == nullptr) *bytes_added = kDigest;
  return error;
}

error_stack* bv_disk_bitmap_open(const char* name, uint64_t run_length, bool default_value, bool direct_io,
                                 bv_io_stat* io, bv_log* log, bv_disk_bitmap** out, bool* created, bool* repaired,
                                 uint64_t* bytes_added) {
  check_name(name);
  BV_ASSERT(run_length % 8 == 0, "run_length not byte aligned.");
  // The first limit keeps the byte count within 32 bits, as 0x7FFFFFFFF / 8 is 0xFFFFFFFF. The
  // second leaves room for the digest, which block_bytes adds in 32-bit arithmetic.
  BV_ASSERT(run_length <= kMaxRunBits && run_length / 8 + kDigest <= UINT32_MAX, "run_length too large.");
  *out = nullptr;
  *created = false;
  *repaired = false;
  *bytes_added = 0;
  std::string data_path = data_name(name);
  std::string counts_path = counts_name(name);

  bool exists = false;
  // The data file alone decides whether the bitmap exists; a missing counts file is handled
  // further down.
  error_stack* error = sys_file_exists(io, log, nullptr, data_path.c_str(), &exists);
  if (error != nullptr) return error;
  if (!exists) {
    error = bv_disk_bitmap_create_files(name, io, log, bytes_added);
    if (error != nullptr) {
      if (log != nullptr) {
        log_print(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "Unable to create new disk bitmap file: %s",
                  errstack_to_text(error, kErrstackSingleLine));
      }
      // The cause goes only to the debug log; the caller receives a plain "does not exist" error.
      errstack_destroy(error);
      *bytes_added = 0;
      return errstack_create(kErrUnspecified, "File %s does not exist.", data_path.c_str());
    }
    *created = true;
  }

  // From here on a failure must go through abandon, which closes whatever has been opened so far.
  auto* b = new bv_disk_bitmap;
  b->run_bytes = static_cast<uint32_t>(run_length / 8);
  b->default_value = default_value ? 1 : 0;
  uint32_t block = block_bytes(b);
  // Direct I/O depends on the block size: 32640 bits give blocks of 4096 bytes, which qualify,
  // while 4096 bits give 528, which do not.
  error = bv_array_file_create(data_path.c_str(), block, direct_io && bv_array_file_direct_io_supported(block), true,
                               io, &b->data);
  if (error == nullptr) {
    bool trimmed = false;
    uint64_t dropped = 0;
    // Done before the run total is compared with the counts and before any append, so that the
    // file again ends on a block boundary.
    error = bv_array_file_trim_partial_block(b->data, io, &trimmed, &dropped);
    if (trimmed) *repaired = true;
  }
  if (error != nullptr) {
    abandon(b, io, log);
    return error;
  }

  bool rebuild = false;
  error = sys_file_open(io, log, nullptr, counts_path.c_str(), FILE_RDWR | FILE_BINARY, &b->counts_file);
  if (error != nullptr) {
    // Cleared so that abandon does not try to close a file that was never opened.
    b->counts_file = nullptr;
    error_stack* made = new_counts_file(counts_path.c_str());
    if (made == nullptr) {
      made = sys_file_open(io, log, nullptr, counts_path.c_str(), FILE_RDWR | FILE_BINARY, &b->counts_file);
    }
    if (made != nullptr) {
      b->counts_file = nullptr;
      errstack_destroy(made);
      errstack_add(error, "Error opening bitmap counts file \"%s\", unable to create new file.", counts_path.c_str());
      abandon(b, io, log);
      return error;
    }
    errstack_destroy(error);
    error = nullptr;
    log_at(log, LOG_WARNING, "Error opening bitmap counts file \"%s\", new file created.", counts_path.c_str());
    // The new file loads as valid with no counts, so this flag is what forces the rebuild.
    rebuild = true;
  }

  std::vector<uint8_t> image;
  bool valid = false;
  // A counts file that cannot be loaded does not stop the open. Its error waits in pending and is
  // returned only if the rebuild fails too.
  error_stack* pending = load_counts_image(b, io, log, &image, &valid);
  if (pending != nullptr) {
    if (log != nullptr) {
      log_print(log, LOG_WARNING, __FILE__, __func__, __LINE__, "Bitmap counts file \"%s\" access error: %s.",
                counts_path.c_str(), errstack_to_text(pending, kErrstackSingleLine));
    }
  } else if (!valid) {
    pending = errstack_create(kErrUnspecified, "Bitmap counts file \"%s\" corrupt.", counts_path.c_str());
    log_at(log, LOG_WARNING, "Bitmap counts file \"%s\" corrupt.", counts_path.c_str());
  } else if (!rebuild) {
    // An image of 40 bytes holds (40 - 16) / 8 = 3 counts. It is accepted for up to 3 runs and
    // rebuilt for 4. Surplus counts are allowed because bv_disk_bitmap_truncate_reserve can cut
    // runs without dropping their counts.
    uint64_t k = (image.size() - kDigest) / 8;
    // Counts that know fewer runs than the data file holds were written
    // before runs were added and a crash kept the next rewrite from
    // landing: rebuild them rather than report those runs empty.
    if (k >= bv_array_file_length_blocks(b->data, nullptr)) {
      b->counts.resize(k);
      for (uint64_t i = 0; i < k; ++i) b->counts[i] = en_get_le(&image[i * 8], 8);
      *out = b;
      return nullptr;
    }
    pending = errstack_create(kErrUnspecified, "Bitmap counts file \"%s\" corrupt.", counts_path.c_str());
    log_at(log, LOG_WARNING, "Bitmap counts file \"%s\" corrupt.", counts_path.c_str());
  }

  error = rebuild_counts(b, io, log, repaired);
  if (error == nullptr) error = write_counts(b, io, log);
  if (error == nullptr) error = sys_file_flush(io, log, nullptr, b->counts_file);
  // Runs reset by the rebuild are forced to disk before the counts that describe them.
  if (error == nullptr) error = bv_array_file_sync(b->data);
  if (error == nullptr) error = sys_file_sync(io, log, nullptr, b->counts_file);
  if (error != nullptr) {
    abandon(b, io, log);
    return errstack_chain(pending, error);
  }
  errstack_discard(pending);
  *out = b;
  return nullptr;
}

error_stack* bv_disk_bitmap_delete(const char* name) {
  check_name(name);
  std::string data_path = data_name(name);
  std::string counts_path = counts_name(name);
  error_stack* error = file_delete_object(data_path.c_str(), data_path.size(), FT_FILE);
  return errstack_chain(error, file_delete_object(counts_path.c_str(), counts_path.size(), FT_FILE));
}

error_stack* bv_disk_bitmap_exists(const char* name, bv_io_stat* io, bv_log* log, bool* exists) {
  check_name(name);
  *exists = false;
  return sys_file_exists(io, log, nullptr, data_name(name).c_str(), exists);
}

error_stack* bv_disk_bitmap_rename(const char* old_name, const char* new_name, bv_io_stat* io, bv_log* log,
                                   bool must_exist, bool* renamed) {
  check_name(old_name);
  check_name(new_name);
  *renamed = false;
  std::string a_data = data_name(old_name), a_counts = counts_name(old_name);
  std::string b_data = data_name(new_name), b_counts = counts_name(new_name);
  bool a_d = false, a_c = false, b_d = false, b_c = false;
  error_stack* error = sys_file_exists(io, log, nullptr, a_data.c_str(), &a_d);
  if (error == nullptr) error = sys_file_exists(io, log, nullptr, a_counts.c_str(), &a_c);
  if (error == nullptr) error = sys_file_exists(io, log, nullptr, b_data.c_str(), &b_d);
  if (error == nullptr) error = sys_file_exists(io, log, nullptr, b_counts.c_str(), &b_c);
  if (error != nullptr) return error;

  // Each of the two files must exist under one of the names, though not necessarily the same one,
  // as an interrupted rename leaves them split.
  if (must_exist && ((!a_d && !b_d) || (!a_c && !b_c))) {
    return errstack_create(kErrUnspecified, "No disk bitmap named [%s] or [%s] exists.", old_name, new_name);
  }
  // Sets *renamed at each success, so it stays true when the data file moved but the counts file
  // then failed.
  auto move = [&](const std::string& from, const std::string& to, const char* what) -> error_stack* {
    error_stack* e = sys_path_rename(io, log, nullptr, from.c_str(), to.c_str(), FT_FILE);
    if (e != nullptr) {
      errstack_add(e, "Error renaming disk bitmap %s [%s] to [%s].", what, from.c_str(), to.c_str());
      return e;
    }
    *renamed = true;
    return nullptr;
  };
  if (a_d) {
    // Refuses to overwrite a file of the same kind. Counts found only under the new name are no
    // conflict; the data file simply joins them.
    if (b_d || (a_c && b_c)) {
      return errstack_create(kErrUnspecified, "Disk bitmaps [%s] and [%s] both exist.", old_name, new_name);
    }
    error = move(a_data, b_data, "data");
    if (error == nullptr && a_c) error = move(a_counts, b_counts, "counts");
    return error;
  }
  // Only the counts are left under the old name, the state after a rename was cut once the data
  // file had moved.
  if (a_c) {
    if (b_c) return errstack_create(kErrUnspecified, "Disk bitmaps [%s] and [%s] both exist.", old_name, new_name);
    return move(a_counts, b_counts, "counts");
  }
  // Nothing is left under the old name, so repeating a finished rename succeeds with *renamed
  // false.
  return nullptr;
}

error_stack* bv_disk_bitmap_read_run(bv_disk_bitmap* b, bv_bitmap* bits, uint64_t run, bv_io_stat* io, bv_log*,
                                     uint64_t* bytes_added) {
  bv_disk_bitmap_check(b);
  check_bits(b, bits);
  *bytes_added = 0;
  // Reading can grow the file: a run past the end is stored first and then read back like any
  // other.
  error_stack* error = extend_to(b, run, 1, io, bytes_added);
  if (error == nullptr) error = read_run(b, bits, run, io);
  return error;
}

error_stack* bv_disk_bitmap_write_run(bv_disk_bitmap* b, const bv_bitmap* bits, uint64_t run, bv_io_stat* io,
                                      uint64_t* bytes_added) {
  bv_disk_bitmap_check(b);
  check_bits(b, bits);
  *bytes_added = 0;
  error_stack* error = extend_to(b, run, 0, io, bytes_added);
  // Skipped when the fill failed, since the run would otherwise land behind runs that were never
  // stored.
  if (error == nullptr) error = store_run(b, bits, run, io);
  return error;
}

error_stack* bv_disk_bitmap_flush(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log) {
  bv_disk_bitmap_check(b);
  error_stack* error = bv_array_file_flush(b->data);
  // The counts are written even if the data flush failed; the data error comes first in the chain.
  error_stack* counts = write_counts(b, io, log);
  if (counts == nullptr) counts = sys_file_flush(io, log, nullptr, b->counts_file);
  return errstack_chain(error, counts);
}

error_stack* bv_disk_bitmap_sync(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log) {
  // The flush also validates the record, so neither this function nor close checks it again.
  error_stack* error = bv_disk_bitmap_flush(b, io, log);
  error = errstack_chain(error, bv_array_file_sync(b->data));
  return errstack_chain(error, sys_file_sync(io, log, nullptr, b->counts_file));
}

// Each step runs even if an earlier one failed, and the record is freed in any case, so the caller
// must not use the pointer again.
error_stack* bv_disk_bitmap_close(bv_disk_bitmap* b, bv_io_stat* io, bv_log* log) {
  error_stack* error = bv_disk_bitmap_sync(b, io, log);
  error = errstack_chain(error, bv_array_file_destroy(b->data, io, log));
  b->data = nullptr;
  // The digest must be the last 16 bytes of the file, where load_counts_image looks for it, so
  // anything behind the current counts is cut off.
  error = errstack_chain(error, sys_file_set_length_and_close(io, log, nullptr, b->counts_file,
                                                              b->counts.size() * 8 + kDigest));
  b->counts_file = nullptr;
  free_record(b);
  return error;
}

error_stack* bv_disk_bitmap_truncate_reserve(bv_disk_bitmap* b, uint64_t runs, bv_io_stat* io) {
  bv_disk_bitmap_check(b);
  uint64_t reserved = bv_array_file_reserved_blocks(b->data, nullptr);
  if (runs >= reserved) return nullptr;
  // With 25 runs reserved and 10 wanted, the change is -15.
  return bv_array_file_adjust_reserved_blocks(b->data, io, -static_cast<int64_t>(reserved - runs), true);
}

uint64_t bv_disk_bitmap_get_run_total(const bv_disk_bitmap* b, uint64_t* remainder) {
  bv_disk_bitmap_check(b);
  return bv_array_file_length_blocks(b->data, remainder);
}

uint64_t bv_disk_bitmap_run_count(const bv_disk_bitmap* b, uint64_t run) {
  bv_disk_bitmap_check(b);
  return run < b->counts.size() ? b->counts[run] : 0;
}

uint64_t bv_disk_bitmap_run_length(const bv_disk_bitmap* b) {
  bv_disk_bitmap_check(b);
  return run_bits(b);
}

uint64_t bv_disk_bitmap_disk_size(const bv_disk_bitmap* b) {
  bv_disk_bitmap_check(b);
  // Uses the counts in memory, so it gives the size after the next close: three blocks of 4096
  // bytes and three counts make 12288 + 24 + 16 = 12328.
  return bv_array_file_length(b->data) + b->counts.size() * 8 + kDigest;
}

uint64_t bv_disk_bitmap_bits_for_size(uint32_t block_size) {
  // The inverse of block_bytes: 4096 gives 32640 bits. The test keeps the unsigned subtraction
  // from wrapping for blocks smaller than a digest.
  return block_size < kDigest ? 0 : (uint64_t(block_size) - kDigest) * 8;
}
