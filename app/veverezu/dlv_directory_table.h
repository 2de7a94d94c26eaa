// The open-directory table: finds the open listings by path so that a
// change of the namespace reaches the listings open at that moment.
//
// The table does not own the directories; each is in the table from its
// successful open to its close. One mutex guards the map for the whole of
// every operation; it is taken before a directory's own mutex.
//
// A template over the directory type so that it can be tested without a
// server: the free functions directory_path(Dir*) (a copy),
// directory_set_path(Dir*, string) and directory_invalidate(Dir*) (its next
// listing asks the server again) must be visible for Dir.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/com_util.h"

namespace dlv {

// The parent of a FUSE path: the text before the last "/", or "/".
inline std::string parent_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

template <typename Dir>
class BasicDirectoryTable {
 public:
  void insert(Dir* d) {
    std::lock_guard<std::mutex> guard(mutex_);
    open_directories_.emplace(directory_path(d), d);
  }

  void remove(Dir* d) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto range = open_directories_.equal_range(directory_path(d));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == d) {
        open_directories_.erase(it);
        return;
      }
    }
    com_assert_failed(__FILE__, "dlv::DirectoryTable::remove", __LINE__, nullptr);
  }

  // Marks stale the open listings of the path's parent.
  void invalidate_parent(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    invalidate_locked(parent_path(path));
  }

  void rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (open_directories_.empty()) return;
    std::string p1 = parent_path(from), p2 = parent_path(to);
    invalidate_locked(p1);
    if (p2 != p1) invalidate_locked(p2);
    // Listings open below `from` move with it, so that none of them keeps
    // reading a path that now names something else.
    const std::string prefix = from + "/";
    std::vector<std::pair<std::string, Dir*>> moved;
    for (auto it = open_directories_.begin(); it != open_directories_.end();) {
      if (it->first == from) {
        moved.emplace_back(to, it->second);
      } else if (it->first.compare(0, prefix.size(), prefix) == 0) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
      } else {
        ++it;
        continue;
      }
      it = open_directories_.erase(it);
    }
    for (auto& [path, d] : moved) {
      directory_set_path(d, path);
      open_directories_.emplace(path, d);
    }
  }

  // Forgets every directory (the objects themselves are not destroyed).
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_directories_.clear();
  }

  size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_directories_.size();
  }

 private:
  void invalidate_locked(const std::string& parent) {
    if (open_directories_.empty()) return;
    auto range = open_directories_.equal_range(parent);
    for (auto it = range.first; it != range.second; ++it) directory_invalidate(it->second);
  }

  std::mutex mutex_;
  std::unordered_multimap<std::string, Dir*> open_directories_;  // guarded by mutex_
};

}  // namespace dlv
