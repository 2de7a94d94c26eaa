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
// A listing's entry that has expired is kept (until room is needed) only to
// say what to ask next: a walk that outlasts the time-out (`ls -l` or `find
// -ls` of a large directory) misses on the entries listed first, and the
// entries listed after the one missed are then stated together with it in
// one round (stat_ahead), not one round trip each.
//
// Thread rule: safe for concurrent use; one mutex guards everything.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  // Keeps what a stat asked ahead (stat_ahead) answered as a listing's
  // entry, as put does, but judged by the changes through this mount that
  // touch path (the name, a name in it, a directory above it) rather than
  // by any change: with other names changing all the time (rm -rf, several
  // writers) the walk's answers would otherwise never be kept, and every
  // lookup would ask ahead again.
  void put_stated(const std::string& path, const struct stat& st, Clock::time_point asked);
  // Keeps what a stat of path answered, under the same rules as put, for
  // size_of only: a getattr is never answered from it (the kernel asks
  // again when it knows the file changed, and must then hear the server).
  // A listing's entry for path is left as it is.
  void note_stat(const std::string& path, const struct stat& st, Clock::time_point asked);
  // True with *size filled when a fresh entry (a listing's or a stat's)
  // says path is a regular file of that size.
  bool size_of(const std::string& path, off_t* size, Clock::time_point now = Clock::now());
  // For a getattr of path that found no fresh entry: when path came from a
  // listing, path and then the entries listed after it in the same
  // directory whose answers are older than half the time-out (so that they
  // would soon miss one by one), at most `max` paths in all; else nothing.
  std::vector<std::string> stat_ahead(const std::string& path, size_t max, Clock::time_point now = Clock::now());
  // Drops path alone (the server no longer has it).
  void forget(const std::string& path);
  // A change to path through this mount: drops path and its parent.
  void changed(const std::string& path);
  // A change to a directory that may have entries below it (rename, rmdir):
  // drops path, everything below it and its parent.
  void changed_tree(const std::string& path);
  // A change through this mount whose stats were asked in the same round,
  // after it on the server (at `asked`): drops what changed_tree drops for
  // each of `changed`, then keeps each of `fresh` as a listing's answer
  // (put), unless another change through this mount that touches it (the
  // same name, a name in it, or a directory above it) came since `asked`:
  // its effect may be missing from the stat.
  void changed_with(const std::vector<std::string>& changed,
                    const std::vector<std::pair<std::string, struct stat>>& fresh, Clock::time_point asked);
  size_t size() const;

 private:
  struct Entry {
    struct stat st;
    Clock::time_point asked;
    bool listed;   // from a listing: answers getattr
    uint64_t seq;  // from a listing: its place in order_; else 0
  };
  void keep(const std::string& path, const struct stat& st, Clock::time_point asked, bool listed);
  // keep, with mutex_ held. Unfit when a change came since `asked`: any
  // (kAny), one touching path (kTouching), or none counts (kOwnChange:
  // asked with a change of this mount that it already shows).
  enum class Since { kAny, kTouching, kOwnChange };
  void keep_locked(const std::string& path, const struct stat& st, Clock::time_point asked, bool listed,
                   Clock::time_point now, Since since);
  // The fresh entry for path, or null (an expired one is dropped).
  const Entry* fresh_locked(const std::string& path, Clock::time_point now);
  void erase_locked(const std::string& path);
  std::map<std::string, Entry>::iterator erase_locked(std::map<std::string, Entry>::iterator it);
  void erase_below_locked(const std::string& path);
  // Records a change of path at `when` for changed_since_locked.
  void note_change_locked(const std::string& path, Clock::time_point when);
  // Whether a change through this mount at or after `asked` may have
  // altered what a stat of path asked at `asked` says.
  bool changed_since_locked(const std::string& path, Clock::time_point asked) const;

  struct Change {
    Clock::time_point when;
    std::string path;
  };
  // Changes kept to judge a change's own stats; beyond that, older ones are
  // only known to have happened before forgotten_until_.
  static constexpr size_t kRecentChanges = 4096;

  const size_t max_entries_;
  mutable std::mutex mutex_;
  Clock::duration ttl_;                   // guarded by mutex_
  std::map<std::string, Entry> entries_;  // guarded by mutex_
  Clock::time_point last_change_{};       // guarded by mutex_
  // This mount's changes of the last time-out, oldest first.
  std::deque<Change> recent_;            // guarded by mutex_
  Clock::time_point forgotten_until_{};  // guarded by mutex_
  // Listed entries in the order they were listed (by seq).
  std::map<uint64_t, std::string> order_;  // guarded by mutex_
  uint64_t next_seq_ = 1;                  // guarded by mutex_
};

}  // namespace dlv
