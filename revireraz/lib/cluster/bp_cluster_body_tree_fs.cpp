// The file-system body strategy: one file per cluster body.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree_path.h"

namespace {

constexpr uint32_t kMagic1 = 0xba838b43;
constexpr uint32_t kMagic2 = 0xbfcd35bc;
constexpr uint32_t kDead1 = 0x457c74bc;
constexpr uint32_t kDead2 = 0x4032ca43;
constexpr uint64_t kSector = 512;
constexpr uint64_t kSyncEvery = uint64_t{32} << 20;
constexpr int32_t kNoEntry = 50005;

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kSector == 0; }

// Where a write of a body of length bytes, changed from `from` on, starts:
// whole sectors, so a direct write stays aligned. A start of 0 may create
// the file; any other writes into one that exists.
uint64_t FirstWritten(uint64_t from, uint64_t length) {
  return std::min(from - from % kSector, length - length % kSector);
}

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Drops a failure that only says the file is not there.
error_stack* DropMissing(error_stack* e, bool missing) {
  if (e != nullptr && missing) {
    errstack_destroy(e);
    return nullptr;
  }
  return e;
}

error_stack* SyncFile(bv_file* file) {
  error_stack* e = file_sync(file);
  if (e != nullptr) bp_wrapper_set_error_code(e, true);
  return e;
}

}  // namespace

namespace bp {

struct FilesystemClusterBodyTreeStrategy::Locks {
  bv::Mutex io{kBvMutexRankNone, "Cluster body tree filesystem I/O strategy mutex"};
  bv::Mutex preserve{kBvMutexRankNone, "cluster body tree preserve copy mutex"};
};

FilesystemClusterBodyTreeStrategy::FilesystemClusterBodyTreeStrategy(const ClusterBodyTreePath* path,
                                                                     bp_statistics_t* stats,
                                                                     const bp_settings_t* settings,
                                                                     QuarantinePort* quarantine)
    : magic1_(kMagic1),
      path_(path),
      stats_(stats),
      body_size_(bp_cluster_body_max_size(settings)),
      direct_io_(bp_settings_get_int(settings, 52) == 1),
      preallocate_(bp_settings_get_int(settings, 62) != 0),
      quarantine_(quarantine),
      locks_(new Locks),
      magic2_(kMagic2) {}

FilesystemClusterBodyTreeStrategy::~FilesystemClusterBodyTreeStrategy() {
  check();
  delete locks_;
  magic1_ = kDead1;
  magic2_ = kDead2;
}

void FilesystemClusterBodyTreeStrategy::check() const {
  if (magic1_ != kMagic1) BV_FAIL("Cluster body tree filesystem strategy MAG1.");
  if (magic2_ != kMagic2) BV_FAIL("Cluster body tree filesystem strategy MAG2.");
}

uint64_t FilesystemClusterBodyTreeStrategy::get_body_size() {
  check();
  return body_size_;
}

std::string FilesystemClusterBodyTreeStrategy::pending_directory() {
  check();
  bv::MutexLock hold(locks_->io.get());
  return pending_directory_;
}

error_stack* FilesystemClusterBodyTreeStrategy::write_file(bv_log* log, uint32_t n, bool safe,
                                                           const std::string& target, bp_cluster_body* body,
                                                           uint64_t* written, uint64_t from, bool* missing_file) {
  *written = 0;
  uint64_t length = bp_cluster_body_get_size(body);
  const uint8_t* data = bp_cluster_body_get_data(body);
  const uint64_t start = FirstWritten(from, length);
  // A tail goes into the existing file: created afresh, the bytes before it
  // would read as zeros.
  uint32_t flags = FILE_WRONLY | FILE_BINARY | (start == 0 ? FILE_CREATE : 0);
  // A temporary file may be left from an earlier attempt: start it afresh.
  // The body file itself is overwritten in place (a crash then tears it,
  // which is what safe writes are for).
  if (safe) flags |= FILE_TRUNC;
  const bool direct = direct_io_ && length % kSector == 0;
  if (direct) {
    if (length != 0 && !Aligned(data)) BV_FAIL("Cluster body data is not aligned for a direct I/O.");
    flags |= FILE_DIRECT;
  }
  for (int attempt = 0;; ++attempt) {
    bool missing = false;
    error_stack* e = nullptr;
    if (safe && preallocate_ && attempt == 0)
      e = bp_wrapper_file_allocate(stats_, log, true, target.c_str(), length, false, &missing);
    if (e == nullptr) {
      bv_file* file = nullptr;
      e = bp_wrapper_file_open(stats_, log, true, target.c_str(), flags, &file, &missing);
      if (e == nullptr) {
        if (start != 0) e = bp_wrapper_file_seek(stats_, log, true, file, static_cast<int64_t>(start), 0);
        if (e == nullptr && length > start)
          e = bp_wrapper_file_write(stats_, log, true, file, data + start, length - start);
        if (e == nullptr) *written = length;
        // The rename of a safe write must never publish bytes still in
        // flight. Bodies written in place are synced every kSyncEvery
        // bytes as well: the disk then takes them while later ones
        // arrive, and the sync that ends a store (the commit, a client's
        // synced step) does not wait for all of them at once.
        const uint64_t sent = length - start;
        const bool sync_now = e == nullptr && !safe && unsynced_.fetch_add(sent) + sent >= kSyncEvery;
        if (sync_now) unsynced_ = 0;
        if (e == nullptr && (safe || sync_now)) e = SyncFile(file);
        if (e == nullptr && !safe && !direct && !sync_now) {
          // Its pages go to the disk from now on; the sync that ends a
          // store then waits for little.
          file_start_writeback(file);
          std::lock_guard<std::mutex> g(unsynced_mutex_);
          unsynced_bodies_.insert(n);
        }
        e = errstack_chain(e, bp_wrapper_file_close(true, file));
        if (e != nullptr) *written = 0;
      }
    }
    if (start != 0 && e != nullptr && missing) {
      if (missing_file != nullptr) *missing_file = true;
      return e;
    }
    if (e == nullptr || !missing || attempt != 0) return e;
    errstack_destroy(e);
    std::string directory = DirectoryOf(target);
    BP_LOG(log, LOG_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
           directory.c_str(), "50FF6D26");
    if (error_stack* again = path_->recreate_cluster_directories(log, n)) return again;
  }
}

error_stack* FilesystemClusterBodyTreeStrategy::note_written(bv_log* log, const std::string& directory,
                                                             bool synced_now) {
  bv::MutexLock hold(locks_->io.get());
  if (!pending_directory_.empty() && pending_directory_ != directory) {
    if (error_stack* e = path_->sync_directory(log, pending_directory_.c_str())) return e;
  }
  pending_directory_ = synced_now ? std::string() : directory;
  return nullptr;
}

error_stack* FilesystemClusterBodyTreeStrategy::write_body(bv_log* log, uint32_t n, bool safe,
                                                           bp_cluster_body* body, int64_t* pending, int64_t* disk) {
  check();
  std::string body_path = path_->file_path(n, false);
  std::string target = safe ? path_->file_path(n, true) : body_path;
  int64_t length = static_cast<int64_t>(bp_cluster_body_get_size(body));
  int64_t pending_before = *pending;
  uint64_t written = 0;
  error_stack* e = write_file(log, n, safe, target, body, &written);
  if (e == nullptr && *pending < 0)
    e = bp_wrapper_file_truncate(stats_, log, true, target.c_str(), written);
  *disk = static_cast<int64_t>(written) + *pending - length;
  if (e != nullptr) {
    if (*disk < 0)
      *disk = 0;
    else
      *pending = length - static_cast<int64_t>(written);
    return e;
  }
  *pending = length - static_cast<int64_t>(written);
  std::string directory = DirectoryOf(body_path);
  if (safe) {
    // Rename over the old body: at every instant the name holds a whole
    // body, the old or the new one. A failed rename leaves the old body and
    // must be reported, or the caller would take the new one as stored.
    if ((e = bp_wrapper_rename(stats_, log, true, target.c_str(), body_path.c_str()))) {
      *pending = pending_before;
      *disk = 0;
      return e;
    }
    if ((e = path_->sync_directory(log, directory.c_str()))) return e;
  }
  return note_written(log, directory, safe);
}

error_stack* FilesystemClusterBodyTreeStrategy::write_body_from(bv_log* log, uint32_t n, bp_cluster_body* body,
                                                                uint64_t from, int64_t* pending, int64_t* disk) {
  check();
  // A file longer than the body is cut by the whole write.
  if (*pending < 0) return write_body(log, n, false, body, pending, disk);
  std::string body_path = path_->file_path(n, false);
  int64_t length = static_cast<int64_t>(bp_cluster_body_get_size(body));
  uint64_t written = 0;
  bool missing = false;
  error_stack* e = write_file(log, n, false, body_path, body, &written, from, &missing);
  if (e != nullptr && missing) {
    // The file is gone (an operator, a lost directory): the whole body.
    errstack_destroy(e);
    return write_body(log, n, false, body, pending, disk);
  }
  *disk = static_cast<int64_t>(written) + *pending - length;
  if (e != nullptr) {
    if (*disk < 0)
      *disk = 0;
    else
      *pending = length - static_cast<int64_t>(written);
    return e;
  }
  *pending = length - static_cast<int64_t>(written);
  // Written into the file that was there: the directory did not change and
  // needs no sync of its own (a file it created is still pending).
  if (FirstWritten(from, static_cast<uint64_t>(length)) != 0) return nullptr;
  return note_written(log, DirectoryOf(body_path), false);
}

error_stack* FilesystemClusterBodyTreeStrategy::load(bv_log* log, const std::string& path, bp_cluster_body* body,
                                                     uint64_t limit, bool* missing, uint64_t* length) {
  *length = 0;
  uint8_t* data = bp_cluster_body_get_data(body);
  uint32_t flags = FILE_RDONLY | FILE_BINARY;
  bool direct = direct_io_ && limit % kSector == 0 && Aligned(data);
  if (direct) flags |= FILE_DIRECT;
  bv_file* file = nullptr;
  if (error_stack* e = bp_wrapper_file_open(stats_, log, true, path.c_str(), flags, &file, missing)) return e;
  error_stack* e = nullptr;
  while (*length < limit) {
    size_t got = 0;
    e = bp_wrapper_file_read(stats_, log, true, file, data + *length, limit - *length, &got);
    if (e != nullptr || got == 0) break;
    *length += got;
    // A short read is the end of the file; a direct read must not go on
    // from an unaligned position.
    if (direct && *length % kSector != 0) break;
  }
  e = errstack_chain(e, bp_wrapper_file_close(true, file));
  if (e != nullptr) *length = 0;
  return e;
}

error_stack* FilesystemClusterBodyTreeStrategy::read_body(bv_log* log, uint32_t n, bp_cluster_body* body,
                                                          uint64_t* length) {
  check();
  *length = 0;
  std::string body_path = path_->file_path(n, false);
  uint64_t limit = std::min<uint64_t>(body_size_, bp_cluster_body_get_size(body));
  bool missing = false;
  error_stack* e = load(log, body_path, body, limit, &missing, length);
  if (e != nullptr && missing) {
    errstack_destroy(e);
    BP_LOG(log, LOG_WARNING, "Cluster body \"%s\" is missing. Checking temporary cluster.", body_path.c_str());
    std::string temporary = path_->file_path(n, true);
    if (error_stack* renamed = bp_wrapper_rename(stats_, log, true, temporary.c_str(), body_path.c_str()))
      errstack_destroy(renamed);
    e = load(log, body_path, body, limit, &missing, length);
    if (e != nullptr && missing) {
      errstack_destroy(e);
      e = nullptr;
      BP_LOG(log, LOG_WARNING, "Cluster file \"%s\" is missing.", body_path.c_str());
    }
  }
  if (e != nullptr) return e;
  return bp_cluster_body_try_resize(stats_, log, "CED36E57", body, *length);
}

error_stack* FilesystemClusterBodyTreeStrategy::read_body_range(bv_log* log, uint32_t n, uint64_t offset,
                                                                uint64_t length, void* buffer, uint64_t* read) {
  check();
  uint32_t flags = 0;
  if (direct_io_ && length % kSector == 0) {
    if (offset % kSector != 0) BV_FAIL("Offset is not aligned for a direct I/O random cluster body read.");
    if (!Aligned(buffer)) BV_FAIL("Buffer is not aligned for a direct I/O.");
    flags = FILE_DIRECT;
  }
  std::string body_path = path_->file_path(n, false);
  return bp_wrapper_file_read_range(stats_, log, true, body_path.c_str(), offset, length, flags, buffer, read);
}

error_stack* FilesystemClusterBodyTreeStrategy::truncate_body(bv_log* log, uint32_t n, uint64_t length) {
  check();
  std::string body_path = path_->file_path(n, false);
  bool missing = false;
  error_stack* e = bp_wrapper_file_truncate(stats_, log, true, body_path.c_str(), length, &missing);
  if (e != nullptr && missing) errstack_set_code(e, kNoEntry);
  return e;
}

error_stack* FilesystemClusterBodyTreeStrategy::delete_temporary_body(bv_log* log, uint32_t n) {
  check();
  std::string body_path = path_->file_path(n, false);
  std::string temporary = path_->file_path(n, true);
  bool exists = false;
  if (error_stack* e = bp_wrapper_file_exists(stats_, log, true, body_path.c_str(), &exists)) return e;
  bool missing = false;
  error_stack* e = nullptr;
  if (exists)
    e = bp_wrapper_delete(stats_, log, true, temporary.c_str(), FT_FILE, &missing);
  else  // a safe write cut short after it was complete: finish it
    e = bp_wrapper_rename(stats_, log, true, temporary.c_str(), body_path.c_str(), &missing);
  return DropMissing(e, missing);
}

error_stack* FilesystemClusterBodyTreeStrategy::sync_unsynced_bodies(bv_log* log) {
  std::set<uint32_t> bodies;
  {
    std::lock_guard<std::mutex> g(unsynced_mutex_);
    bodies.swap(unsynced_bodies_);
  }
  error_stack* e = nullptr;
  for (auto it = bodies.begin(); it != bodies.end() && e == nullptr; ++it) {
    const std::string body_path = path_->file_path(*it, false);
    bool missing = false;
    bv_file* file = nullptr;
    e = bp_wrapper_file_open(stats_, log, true, body_path.c_str(), FILE_RDONLY | FILE_BINARY, &file, &missing);
    // A body deleted since has nothing left to keep.
    if (e != nullptr && missing) {
      errstack_destroy(e);
      e = nullptr;
      continue;
    }
    if (e == nullptr) {
      e = SyncFile(file);
      e = errstack_chain(e, bp_wrapper_file_close(true, file));
    }
    if (e != nullptr) {
      // Tried again at the next sync, with those not reached.
      std::lock_guard<std::mutex> g(unsynced_mutex_);
      unsynced_bodies_.insert(it, bodies.end());
    }
  }
  return e;
}

error_stack* FilesystemClusterBodyTreeStrategy::sync(bv_log* log) {
  check();
  if (error_stack* e = sync_unsynced_bodies(log)) return e;
  bv::MutexLock hold(locks_->io.get());
  if (pending_directory_.empty()) return nullptr;
  if (error_stack* e = path_->sync_directory(log, pending_directory_.c_str())) return e;
  pending_directory_.clear();
  return nullptr;
}

error_stack* FilesystemClusterBodyTreeStrategy::preserve_body(bv_quarantine_event* event, bv_log* log, uint32_t n) {
  check();
  std::string body_path = path_->file_path(n, false);
  std::string temporary = path_->file_path(n, true);
  error_stack* e = nullptr;
  {
    bv::MutexLock hold(locks_->preserve.get());
    bp_cluster_body* copy = nullptr;
    e = bp_cluster_body_create(stats_, log, "AC226B15", body_size_, &copy);
    uint64_t length = 0;
    if (e == nullptr) e = read_body(log, n, copy, &length);
    uint64_t written = 0;
    if (e == nullptr) e = write_file(log, n, true, temporary, copy, &written);
    if (copy != nullptr) bp_cluster_body_destroy(copy);
    if (e == nullptr) {
      if (stats_ != nullptr) bp_statistics_add(stats_, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
      char description[64];
      snprintf(description, sizeof description, "original cluster body %u", n);
      if (quarantine_ == nullptr)
        e = bp_error_create_not_supported("3C1F7B52", "No quarantine manager to preserve a cluster body in.");
      else
        e = quarantine_->move_file(event, log, description, body_path.c_str());
    }
    if (e == nullptr) e = bp_wrapper_rename(stats_, log, true, temporary.c_str(), body_path.c_str());
  }
  if (e != nullptr) errstack_add(e, "Error preserving cluster body %u.", n);
  return e;
}

void FilesystemClusterBodyTreeStrategy::print(uint32_t n, o_stream* out) {
  check();
  std::string body_path = path_->file_path(n, false);
  os_printf(out, "  Strategy     : File system\n  Body location: %s\n", body_path.c_str());
}

}  // namespace bp
