// The open-file table: every open of one path shares one handle.
//
// open_files maps a FUSE path to {refcount, handle}; invalid_files holds the
// handles of a session that has since been replaced, until their last
// release. Both maps are guarded by `mutex_`.
//
// Lock rules: mutex_ is held while a handle's own mutex is taken
// (notify_rename), never the other way round. The server close of a handle
// runs after its entry has been taken out of the maps and mutex_ has been
// released, so one slow close does not stall the opens, lookups and releases
// of every other file. A new handle copies the context's current session
// while mutex_ is held; reconnection calls invalidate_all_files, so the
// context must not hold its own mutex while waiting for mutex_ in a way that
// the session copy could wait on (see pgn::Context's lock notes).
//
// The table is a template over the handle type so that its bookkeeping can
// be tested without a server: the free functions handle_path(Handle*) (a
// copy), handle_set_path(Handle*, string) and handle_has_file_id(Handle*)
// must be visible for Handle.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"

namespace dlv {

template <typename Handle>
class BasicFileTable {
 public:
  using Create = std::function<std::unique_ptr<Handle>(const std::string& path)>;
  // Closes a handle on the server; 0 or a positive errno value.
  using Close = std::function<int(Handle*)>;

  BasicFileTable(Create create, Close close) : create_(std::move(create)), close_(std::move(close)) {}
  BasicFileTable(const BasicFileTable&) = delete;
  BasicFileTable& operator=(const BasicFileTable&) = delete;

  // Handles still here are destroyed without a server close (see
  // close_left_open).
  ~BasicFileTable() = default;

  // The path's handle with a reference taken, created when needed. Throws
  // what the handle's construction throws.
  Handle* acquire(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry& e = open_files_[path];
    if (e.handle) {
      ++e.refcount;
      PGN_LOG(7, "Bumped refcount to %zu for '%s', fi->fh %p.\n", e.refcount, path.c_str(),
              static_cast<void*>(e.handle.get()));
      return e.handle.get();
    }
    if (e.refcount != 0) com_assert_failed(__FILE__, "dlv::FileTable::acquire", __LINE__, nullptr);
    try {
      e.handle = create_(path);
    } catch (...) {
      open_files_.erase(path);
      throw;
    }
    e.refcount = 1;
    PGN_LOG(7, "Created handle for '%s', fi->fh %p.\n", path.c_str(),
            static_cast<void*>(e.handle.get()));
    return e.handle.get();
  }

  // The path's handle with a reference taken, or null when the path is not
  // open or its handle holds no server file id.
  Handle* lookup(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_files_.find(path);
    if (it == open_files_.end() || !it->second.handle || !handle_has_file_id(it->second.handle.get()))
      return nullptr;
    ++it->second.refcount;
    return it->second.handle.get();
  }

  // Drops one reference; the last one closes and destroys the handle. 0 or
  // the close's positive errno value.
  int release(Handle* h) {
    std::unique_ptr<Handle> last;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = open_files_.find(handle_path(h));
      if (it != open_files_.end() && it->second.handle.get() == h) {
        if (it->second.refcount == 0)
          com_assert_failed(__FILE__, "dlv::FileTable::release", __LINE__, nullptr);
        size_t count = --it->second.refcount;
        PGN_LOG(7, "Dropped refcount to %zu for fi->fh %p.\n", count, static_cast<void*>(h));
        if (count > 0) return 0;
        last = std::move(it->second.handle);
        open_files_.erase(it);
      } else {
        auto inv = invalid_files_.find(h);
        if (inv == invalid_files_.end() || inv->second.refcount == 0)
          com_assert_failed(__FILE__, "dlv::FileTable::release", __LINE__, nullptr);
        size_t count = --inv->second.refcount;
        PGN_LOG(7, "Dropped refcount to %zu for (invalid) fi->fh %p.\n", count, static_cast<void*>(h));
        if (count > 0) return 0;
        last = std::move(inv->second.handle);
        invalid_files_.erase(inv);
      }
    }
    // Closed outside the table's mutex: the entry is already gone, so no
    // other thread can reach this handle any more.
    int rc = handle_has_file_id(last.get()) ? close_(last.get()) : 0;
    return rc;
  }

  // The entry of `from` moves to `to` with its handle and count, and so do
  // the entries below `from` when it is a directory: a file created later at
  // an old path must not reach the moved file's handle. An entry already at
  // a new path (an open rename target) moves aside with the invalid handles,
  // so its opens still release normally.
  void notify_rename(const std::string& from, const std::string& to) {
    if (from == to) return;
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::pair<std::string, std::string>> moves;
    const std::string prefix = from + "/";
    for (const auto& [path, e] : open_files_) {
      if (path == from) moves.emplace_back(path, to);
      else if (path.compare(0, prefix.size(), prefix) == 0)
        moves.emplace_back(path, to + path.substr(from.size()));
    }
    std::vector<std::pair<std::string, Entry>> moved;
    for (const auto& [old_path, new_path] : moves) {
      auto it = open_files_.find(old_path);
      moved.emplace_back(new_path, std::move(it->second));
      open_files_.erase(it);
    }
    for (auto& [new_path, e] : moved) {
      if (e.handle) handle_set_path(e.handle.get(), new_path);
      auto target = open_files_.find(new_path);
      if (target != open_files_.end()) {
        if (target->second.handle) {
          Handle* key = target->second.handle.get();
          invalid_files_.emplace(key, std::move(target->second));
        }
        open_files_.erase(target);
      }
      open_files_.emplace(new_path, std::move(e));
    }
  }

  // The path was removed on the server: its open handle (if any) moves aside
  // so that its opens still release normally, while a new file created at
  // the same path gets a handle of its own instead of the removed file's.
  void forget_path(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_files_.find(path);
    if (it == open_files_.end()) return;
    if (it->second.handle) {
      Handle* key = it->second.handle.get();
      invalid_files_.emplace(key, std::move(it->second));
    }
    open_files_.erase(it);
  }

  // Moves every open handle aside: they belong to a session that is being
  // replaced. Returns how many moved.
  size_t invalidate_all_files() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = open_files_.size();
    for (auto& [path, e] : open_files_) {
      if (!e.handle) continue;
      Handle* key = e.handle.get();
      if (invalid_files_.count(key) != 0)
        com_assert_failed(__FILE__, "dlv::FileTable::invalidate_all_files", __LINE__, nullptr);
      invalid_files_.emplace(key, std::move(e));
    }
    PGN_LOG(4, "Marked %zu files as having invalid session handles.\n", n);
    open_files_.clear();
    return n;
  }

  // Closes on the server every handle still in the table, as its last
  // release would, and empties the table. For a daemon stopped with files
  // open (SIGTERM): after the unmount no release comes, and a handle only
  // destroyed would drop the bytes its write-behind buffer holds. Gives how
  // many handles there were; *failed counts the closes that failed.
  size_t close_left_open(size_t* failed) {
    std::vector<std::unique_ptr<Handle>> left;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& [path, e] : open_files_)
        if (e.handle) left.push_back(std::move(e.handle));
      for (auto& [key, e] : invalid_files_) left.push_back(std::move(e.handle));
      open_files_.clear();
      invalid_files_.clear();
    }
    *failed = 0;
    for (auto& h : left) {
      if (!handle_has_file_id(h.get())) continue;
      PGN_LOG(4, "Closing '%s', left open at exit.\n", handle_path(h.get()).c_str());
      if (close_(h.get()) != 0) ++*failed;
    }
    return left.size();
  }

  // For tests and diagnostics.
  size_t open_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_files_.size();
  }
  size_t invalid_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return invalid_files_.size();
  }

 private:
  struct Entry {
    size_t refcount = 0;
    std::unique_ptr<Handle> handle;
  };

  Create create_;
  Close close_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> open_files_;  // guarded by mutex_
  std::map<Handle*, Entry> invalid_files_;             // guarded by mutex_
};

}  // namespace dlv
