// Attributes from directory listings, kept to answer the kernel's getattr
// calls that follow a listing (`ls -l`, `find`, `du`, `rsync` look up every
// entry they were just given), so they cost no round trip each.
//
// An entry lives for the mount's attribute time-out, counted from when its
// listing was asked of the server, so that a change made elsewhere shows
// within about the time the kernel's own attribute cache allows. Changes
// made through this mount drop the entries they touch (the path, its
// parent, and for a directory everything below it) and make every answer
// asked for before them unfit to keep: a listing that raced with the
// change never puts back what the change replaced.
//
// Thread rule: safe for concurrent use; one mutex guards everything.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace dlv {

class AttrCache {
 public:
  using Clock = std::chrono::steady_clock;

  // ttl zero or less keeps nothing. At most max_entries are held; when full,
  // expired entries go first, then everything.
  explicit AttrCache(Clock::duration ttl, size_t max_entries = 100000);

  // Keeps st for path, as asked of the server at `asked`; dropped when a
  // change through this mount came at or after `asked`, when already
  // expired, or when st has no file type (the server could not stat it).
  // The mount's attribute time-out, told once libfuse's options are known.
  void set_ttl(Clock::duration ttl);
  void put(const std::string& path, const struct stat& st, Clock::time_point asked);
  // True with *st filled when a fresh entry from a listing exists for path.
  bool get(const std::string& path, struct stat* st, Clock::time_point now = Clock::now());
  // Keeps what a stat of path answered, under the same rules as put, for
  // size_of only: a getattr is never answered from it (the kernel asks
  // again when it knows the file changed, and must then hear the server).
  // A listing's entry for path is left as it is.
  void note_stat(const std::string& path, const struct stat& st, Clock::time_point asked);
  // True with *size filled when a fresh entry (a listing's or a stat's)
  // says path is a regular file of that size.
  bool size_of(const std::string& path, off_t* size, Clock::time_point now = Clock::now());
  // A change to path through this mount: drops path and its parent.
  void changed(const std::string& path);
  // A change to a directory that may have entries below it (rename, rmdir):
  // drops path, everything below it and its parent.
  void changed_tree(const std::string& path);
  size_t size() const;

 private:
  struct Entry {
    struct stat st;
    Clock::time_point asked;
    bool listed;  // from a listing: answers getattr
  };
  void keep(const std::string& path, const struct stat& st, Clock::time_point asked, bool listed);
  // The fresh entry for path, or null (an expired one is dropped).
  const Entry* fresh_locked(const std::string& path, Clock::time_point now);
  void erase_locked(const std::string& path);
  void erase_below_locked(const std::string& path);

  const size_t max_entries_;
  mutable std::mutex mutex_;
  Clock::duration ttl_;                   // guarded by mutex_
  std::map<std::string, Entry> entries_;  // guarded by mutex_
  Clock::time_point last_change_{};       // guarded by mutex_
};

}  // namespace dlv
