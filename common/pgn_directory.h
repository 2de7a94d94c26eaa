// Directories of the share: reading entries in batches over MI, and the
// directory-changing operations.
//
// A pgn::Directory keeps the last MI_READ_DIR reply as a cache, so readdir
// calls that continue from the last offset, or restart inside the batch,
// need no request. Offsets count entries: the offset handed back after an
// entry is its index + 1.
//
// A directory read from start to end asks for the batches after the one it
// needs in the same breath, so that several are in flight on the session at
// once (1, 2, 4, up to 64 batches per request round while the reading stays
// sequential); the later ones wait in `ahead_` until the reader gets there.
// The first request asks for 10 entries, as many as fit in a reply whatever
// the names; later ones ask for as many as fit with the longest name the
// directory has shown so far (up to 64).
//
// Lock notes: mutex_ serialises open, close, read, seek and path changes of
// one directory. cache_valid_ and reopen_needed_ are atomic so the
// open-directory table can mark a directory stale from any thread. The
// context's mutex is taken only inside Context::reconnect.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/mi_xdr.h"

namespace pgn {

class Context;
class MISession;

class Directory {
 public:
  // Nothing open. ctx must outlive the directory.
  Directory(Context& ctx, const std::string& path);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // 0 or a positive errno value.
  int open();
  int close();
  // Sets the offset of the next read (FUSE passes its offset first).
  void seek(off_t offset);
  // 0 or a positive errno value. With an entry: *name points into the cached
  // reply (valid until the next read), *attrs is filled when given, and
  // *next_offset is the index after the entry. At the end: *name null and
  // *next_offset 0. *asked_at, when given, is when the entry's batch was
  // asked of the server.
  int read(const char** name, struct stat* attrs, off_t* next_offset,
           std::chrono::steady_clock::time_point* asked_at = nullptr);
  std::string path() const;
  // Renamed while open: the next read reopens under the new path.
  void set_path(const std::string& path);
  // Marks the cached entries stale. Safe from any thread.
  void invalidate_cache();

 private:
  int open_locked();
  int close_locked();
  int reopen_locked();
  int deliver(size_t i, const char** name, struct stat* attrs, off_t* next_offset,
              std::chrono::steady_clock::time_point* asked_at);
  void release_reply();
  // Makes the batch ahead that holds offset_ the current one; false (and
  // nothing ahead) when none does.
  bool take_ahead();
  void drop_ahead();
  // Sends the round of requests from offset_: the first into req_/rep_,
  // the following ones that continue it into ahead_. The first's result.
  int fetch();

  struct Batch {
    mi_read_dir_req req;
    mi_read_dir_reply rep;
    std::chrono::steady_clock::time_point asked;
  };

  Context& ctx_;
  std::string path_;
  std::atomic<bool> reopen_needed_{false};
  uint64_t handle_ = 0;
  std::shared_ptr<MISession> session_;
  uint64_t offset_ = 0;
  mi_read_dir_req req_{};
  mi_read_dir_reply rep_{};
  std::chrono::steady_clock::time_point asked_{};  // when rep_ was asked for
  std::deque<Batch> ahead_;  // each starts where the one before ends
  uint32_t window_ = 1;      // batches the next round asks for
  uint32_t count_ = 4096 / 367 - 1;  // entries each request asks for
  size_t longest_ = 0;       // longest name this handle has shown
  std::atomic<bool> cache_valid_{false};
  mutable std::mutex mutex_;
};

// 0 or a negative errno value, ready for FUSE. mkdir sends the mode with the
// directory type bits added and the context's ids.
int mkdir(Context& ctx, const char* path, mode_t mode);
// The MI_MKDIR request for server path `sp` (which it points into): the mode
// with the directory type bits, the context's ids.
mi_mkdir_req mkdir_request(Context& ctx, const std::string& sp, mode_t mode);
int rmdir(Context& ctx, const char* path);
// Renames path to new_path on the server (the caller tells its caches).
int rename(Context& ctx, const char* path, const char* new_path);
// Creates every directory the path names before a "/" ("/a/b/c" creates /a
// and /a/b); existing ones are passed over. 0 or the first other failure.
int make_parent_directories(Context& ctx, const char* path, int32_t mode);

}  // namespace pgn
