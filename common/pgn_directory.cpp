#include "common/pgn_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgn_context.h"
#include "common/pgn_file.h"

namespace pgn {

namespace {

// 4096 / 367 - 1: as many entries as one reply holds whatever their names
// (an entry with a name of 255 bytes takes 367).
constexpr uint32_t kReadCount = 4096 / 367 - 1;
// Most entries asked for in one request (the server sends no more).
constexpr uint32_t kMaxCount = 64;
// Bytes of a reply left for its entries: the 4096-byte message less the MI
// header (36), the status, the next offset and the entry count.
constexpr size_t kEntryRoom = 4096 - 36 - 4 - 8 - 4;
// An entry's attributes on the wire: five 8-byte and five 4-byte fields and
// three times of 16 bytes.
constexpr size_t kAttrBytes = 8 * 5 + 4 * 5 + 16 * 3;
// The server's status for an offset beyond the end of the directory.
constexpr int32_t kBeyondEnd = 6;
// Most batches asked for in one round.
constexpr uint32_t kMaxWindow = 64;

// Entries that fit in one reply when no name is longer than `longest`.
uint32_t count_for(size_t longest) {
  const size_t entry = 4 + ((longest + 3) & ~size_t{3}) + kAttrBytes;
  return static_cast<uint32_t>(std::clamp<size_t>(kEntryRoom / entry, kReadCount, kMaxCount));
}

}  // namespace

Directory::Directory(Context& ctx, const std::string& path) : ctx_(ctx), path_(path) {}

Directory::~Directory() {
  std::lock_guard<std::mutex> g(mutex_);
  if (handle_ != 0) close_locked();
  release_reply();
  drop_ahead();
  session_.reset();
}

void Directory::release_reply() {
  miFreeReply(MI_READ_DIR, &rep_);
  rep_ = mi_read_dir_reply{};
}

void Directory::drop_ahead() {
  for (Batch& b : ahead_) miFreeReply(MI_READ_DIR, &b.rep);
  ahead_.clear();
}

bool Directory::take_ahead() {
  while (!ahead_.empty() && offset_ >= ahead_.front().req.offset) {
    Batch b = ahead_.front();
    ahead_.pop_front();
    if (offset_ - b.req.offset < b.rep.entries.entries_len) {
      release_reply();
      req_ = b.req;
      rep_ = b.rep;
      asked_ = b.asked;
      return true;
    }
    miFreeReply(MI_READ_DIR, &b.rep);
  }
  drop_ahead();
  return false;
}

int Directory::fetch() {
  const uint32_t n = window_;
  std::vector<mi_read_dir_req> reqs(n);
  std::vector<mi_read_dir_reply> reps(n);
  std::vector<void*> rq(n), rp(n);
  std::vector<int> results(n, 0);
  for (uint32_t k = 0; k < n; ++k) {
    reqs[k] = mi_read_dir_req{handle_, offset_ + static_cast<uint64_t>(k) * count_, count_};
    rq[k] = &reqs[k];
    rp[k] = &reps[k];
    PGN_LOG(8, "Requesting %d entries of directory handle %lu from offset %lu.\n", static_cast<int>(count_),
            static_cast<unsigned long>(handle_), static_cast<unsigned long>(reqs[k].offset));
  }
  const auto asked = std::chrono::steady_clock::now();
  miSendRequests(session_->client(), MI_READ_DIR, n, rq.data(), rp.data(), results.data());
  req_ = reqs[0];
  rep_ = reps[0];
  asked_ = asked;
  // A later batch is kept only where the one before it was whole and said
  // that this one follows.
  uint64_t expect = results[0] == 0 && rep_.status == 0 && rep_.entries.entries_len > 0 ? rep_.next_offset : 0;
  for (uint32_t k = 1; k < n; ++k) {
    if (expect != 0 && expect == reqs[k].offset && results[k] == 0 && reps[k].status == 0 &&
        reps[k].entries.entries_len > 0) {
      ahead_.push_back(Batch{reqs[k], reps[k], asked});
      expect = reps[k].next_offset;
    } else {
      expect = 0;
      miFreeReply(MI_READ_DIR, &reps[k]);
    }
  }
  // A directory that fills the batches is read on with more of them.
  if (results[0] == 0 && rep_.status == 0 && rep_.next_offset != 0) window_ = std::min(window_ * 2, kMaxWindow);
  // Later requests ask for as many entries as fit with the longest name
  // seen so far; a longer one ahead only makes the server send fewer, and
  // the batches asked for behind that one are then not used.
  auto note_names = [this](const mi_read_dir_reply& r) {
    for (uint32_t i = 0; i < r.entries.entries_len; ++i) {
      if (r.entries.entries_val[i].name != nullptr)
        longest_ = std::max(longest_, std::strlen(r.entries.entries_val[i].name));
    }
  };
  if (results[0] == 0 && rep_.status == 0) note_names(rep_);
  for (const Batch& b : ahead_) note_names(b.rep);
  count_ = count_for(longest_);
  return results[0];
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
  // Batches of an earlier handle say nothing about this one.
  drop_ahead();
  window_ = 1;
  longest_ = 0;
  count_ = kReadCount;
  std::string sp = pgn_server_path(ctx_.share_path(), path_.c_str());
  mi_path_req req{const_cast<char*>(sp.c_str())};
  mi_open_dir_reply rep{};
  // Like every other request, a first open after the server went away
  // reconnects and tries once more; the handle is the last session's.
  int rc = ctx_.exchangeWithRetry(true, MI_OPEN_DIR, &req, &rep, &session_);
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

int Directory::deliver(size_t i, const char** name, struct stat* attrs, off_t* next_offset,
                       std::chrono::steady_clock::time_point* asked_at) {
  if (i >= rep_.entries.entries_len) com_assert_failed(__FILE__, "read", __LINE__, nullptr);
  const mi_dir_entry& e = rep_.entries.entries_val[i];
  *name = e.name;
  if (attrs != nullptr) pgn_attr_to_stat(e.attr, attrs);
  if (asked_at != nullptr) *asked_at = asked_;
  // A server may leave names out of a batch (ones removed since the open):
  // after its last entry the reply's next offset, not a count, says where
  // the listing goes on.
  const bool last = i + 1 == rep_.entries.entries_len && rep_.next_offset != 0;
  offset_ = last ? rep_.next_offset : offset_ + 1;
  *next_offset = static_cast<off_t>(offset_);
  return 0;
}

int Directory::read(const char** name, struct stat* attrs, off_t* next_offset,
                    std::chrono::steady_clock::time_point* asked_at) {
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
  if (!cache_valid_) drop_ahead();
  if (cache_valid_ && offset_ >= req_.offset) {
    size_t i = static_cast<size_t>(offset_ - req_.offset);
    if (i < rep_.entries.entries_len) {
      PGN_LOG(8, "Read on directory handle %lu hit in cache. Offset %lu -> offset %zu in cached message.\n",
              static_cast<unsigned long>(req_.handle), static_cast<unsigned long>(offset_), i);
      return deliver(i, name, attrs, next_offset, asked_at);
    }
    if (rep_.next_offset == 0) {
      PGN_LOG(8, "End of stream reading directory handle %lu from cache.\n", static_cast<unsigned long>(req_.handle));
      return 0;
    }
  }
  if (cache_valid_ && take_ahead())
    return deliver(static_cast<size_t>(offset_ - req_.offset), name, attrs, next_offset, asked_at);
  bool retry_allowed = true;
  bool restarted = false;
  for (;;) {
    // Only a reader that goes on where the last batch ended gets more
    // batches per round; any other position starts again with one.
    if (!(cache_valid_ && rep_.next_offset != 0 && offset_ == rep_.next_offset)) window_ = 1;
    release_reply();
    drop_ahead();
    cache_valid_ = false;
    int rc = fetch();
    if (rc == EIO) {
      PGN_LOG(4,
              "Received EIO attempting to get %d entries of directory handle %lu from offset %lu. Attempting to "
              "reconnect and reopen %s.\n",
              static_cast<int>(count_), static_cast<unsigned long>(handle_), static_cast<unsigned long>(offset_),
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
              path_.c_str(), static_cast<unsigned long>(handle_), static_cast<int>(count_),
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
    return deliver(0, name, attrs, next_offset, asked_at);
  }
}

}  // namespace pgn
