#include "common/pgn_directory.h"

#include <cerrno>

#include "common/com_util.h"
#include "common/log.h"
#include "common/pgn_context.h"
#include "common/pgn_file.h"

namespace pgn {

namespace {

// 4096 / 367 - 1: as many entries as one reply is sized for.
constexpr uint32_t kReadCount = 4096 / 367 - 1;
// The server's status for an offset beyond the end of the directory.
constexpr int32_t kBeyondEnd = 6;

}  // namespace

Directory::Directory(Context& ctx, const std::string& path) : ctx_(ctx), path_(path) {}

Directory::~Directory() {
  std::lock_guard<std::mutex> g(mutex_);
  if (handle_ != 0) close_locked();
  release_reply();
  session_.reset();
}

void Directory::release_reply() {
  miFreeReply(MI_READ_DIR, &rep_);
  rep_ = mi_read_dir_reply{};
}

int Directory::open() {
  std::lock_guard<std::mutex> g(mutex_);
  return open_locked();
}

int Directory::close() {
  std::lock_guard<std::mutex> g(mutex_);
  return close_locked();
}

void Directory::seek(off_t offset) {
  std::lock_guard<std::mutex> g(mutex_);
  offset_ = static_cast<uint64_t>(offset);
}

std::string Directory::path() const {
  std::lock_guard<std::mutex> g(mutex_);
  return path_;
}

void Directory::set_path(const std::string& path) {
  std::lock_guard<std::mutex> g(mutex_);
  path_ = path;
  reopen_needed_ = true;
}

void Directory::invalidate_cache() { cache_valid_ = false; }

int Directory::open_locked() {
  std::string sp = pgn_server_path(ctx_.share_path(), path_.c_str());
  session_ = ctx_.currentSession();
  mi_path_req req{const_cast<char*>(sp.c_str())};
  mi_open_dir_reply rep{};
  int rc = miSendRequest(session_->client(), MI_OPEN_DIR, &req, &rep);
  int code = rc != 0 ? rc : rep.status;
  if (code == 0) {
    handle_ = rep.handle;
  } else {
    PGN_LOG(3, "Failed to open directory '%s': %s\n", path_.c_str(), pgn_strerror(code));
  }
  miFreeReply(MI_OPEN_DIR, &rep);
  return map_mi_error(code);
}

int Directory::close_locked() {
  if (!session_) com_assert_failed(__FILE__, "close_locked", __LINE__, nullptr);
  int code = 0;
  if (handle_ == 0) {
    // Nothing open on the server (a reopen that failed).
  } else if (!session_->isConnected()) {
    PGN_LOG(4, "Not closing directory handle %lu, its session handle is no longer connected.\n",
            static_cast<unsigned long>(handle_));
  } else {
    mi_handle_req req{handle_};
    mi_status_reply rep{};
    int rc = miSendRequest(session_->client(), MI_CLOSE_DIR, &req, &rep);
    code = rc != 0 ? rc : rep.status;
    if (code != 0) {
      PGN_LOG(3, "Failed to close directory handle %lu, path '%s': %s\n", static_cast<unsigned long>(handle_),
              path_.c_str(), pgn_strerror(code));
    }
    miFreeReply(MI_CLOSE_DIR, &rep);
  }
  handle_ = 0;
  session_.reset();
  return map_mi_error(code);
}

int Directory::reopen_locked() {
  close_locked();
  int rc = open_locked();
  if (rc == 0) reopen_needed_ = false;
  return rc;
}

int Directory::deliver(size_t i, const char** name, struct stat* attrs, off_t* next_offset) {
  if (i >= rep_.entries.entries_len) com_assert_failed(__FILE__, "read", __LINE__, nullptr);
  const mi_dir_entry& e = rep_.entries.entries_val[i];
  *name = e.name;
  if (attrs != nullptr) pgn_attr_to_stat(e.attr, attrs);
  offset_ += 1;
  *next_offset = static_cast<off_t>(offset_);
  return 0;
}

int Directory::read(const char** name, struct stat* attrs, off_t* next_offset) {
  std::lock_guard<std::mutex> g(mutex_);
  *name = nullptr;
  *next_offset = 0;
  if (!session_) com_assert_failed(__FILE__, "read", __LINE__, nullptr);
  // Renamed, or left without a handle by a reopen that failed: open again
  // before reading.
  if (reopen_needed_ || handle_ == 0) {
    int rc = reopen_locked();
    if (rc != 0) return rc;
  }
  if (cache_valid_ && offset_ >= req_.offset) {
    size_t i = static_cast<size_t>(offset_ - req_.offset);
    if (i < rep_.entries.entries_len) {
      PGN_LOG(8, "Read on directory handle %lu hit in cache. Offset %lu -> offset %zu in cached message.\n",
              static_cast<unsigned long>(req_.handle), static_cast<unsigned long>(offset_), i);
      return deliver(i, name, attrs, next_offset);
    }
    if (rep_.next_offset == 0) {
      PGN_LOG(8, "End of stream reading directory handle %lu from cache.\n", static_cast<unsigned long>(req_.handle));
      return 0;
    }
  }
  bool retry_allowed = true;
  bool restarted = false;
  for (;;) {
    release_reply();
    cache_valid_ = false;
    req_ = mi_read_dir_req{handle_, offset_, kReadCount};
    PGN_LOG(8, "Requesting %d entries of directory handle %lu from offset %lu.\n", static_cast<int>(kReadCount),
            static_cast<unsigned long>(handle_), static_cast<unsigned long>(offset_));
    int rc = miSendRequest(session_->client(), MI_READ_DIR, &req_, &rep_);
    if (rc == EIO) {
      PGN_LOG(4,
              "Received EIO attempting to get %d entries of directory handle %lu from offset %lu. Attempting to "
              "reconnect and reopen %s.\n",
              static_cast<int>(kReadCount), static_cast<unsigned long>(handle_), static_cast<unsigned long>(offset_),
              path_.c_str());
      if (ctx_.reconnect(session_) && reopen_locked() == 0) {
        PGN_LOG(4, "Reopen was successful, directory handle is now %lu.\n", static_cast<unsigned long>(handle_));
        if (retry_allowed) {
          retry_allowed = false;
          continue;
        }
      }
      return EIO;
    }
    if (rc != 0) {
      cache_valid_ = false;
      PGN_LOG(3, "Failed to get directory entries from server for handle %lu, path '%s': %s\n",
              static_cast<unsigned long>(handle_), path_.c_str(), pgn_strerror(rc));
      return map_mi_error(rc);
    }
    if (rep_.status == kBeyondEnd) {
      if (restarted) {
        // A server that keeps answering "beyond the end" from offset 0 would
        // make this loop spin: one restart per read, then give up.
        PGN_LOG(3, "Reading %s from offset 0 is still beyond its end; giving up.\n", path_.c_str());
        return EIO;
      }
      restarted = true;
      PGN_LOG(6,
              "Attempted to read beyond EOD %s, restarting from offset 0. Request paramaters were: handle: %lu, "
              "count: %d, offset: %lu.\n",
              path_.c_str(), static_cast<unsigned long>(handle_), static_cast<int>(kReadCount),
              static_cast<unsigned long>(offset_));
      offset_ = 0;
      continue;
    }
    if (rep_.status != 0) {
      PGN_LOG(3, "Failed to get directory entries from server for handle %lu, path '%s': %s\n",
              static_cast<unsigned long>(handle_), path_.c_str(), pgn_strerror(rep_.status));
      return map_mi_error(rep_.status);
    }
    cache_valid_ = true;
    if (rep_.entries.entries_len == 0) {
      PGN_LOG(8, "End of stream reading directory handle %lu from server.\n", static_cast<unsigned long>(handle_));
      return 0;
    }
    PGN_LOG(8, "Received %u entries from directory handle %lu. Next offset is %lu.\n", rep_.entries.entries_len,
            static_cast<unsigned long>(handle_), static_cast<unsigned long>(rep_.next_offset));
    return deliver(0, name, attrs, next_offset);
  }
}

}  // namespace pgn
