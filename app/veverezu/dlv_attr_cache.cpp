/*
 * Holds stat answers by path in entries_ and the listing order of those that came from a listing
 * in order_, tied together by seq. Answers enter through keep_locked, which weighs when they were
 * asked against the changes recorded so far, and leave through fresh_locked, which applies the
 * time-out. Changes drop entries and also leave a record, so that an answer still on its way is
 * judged when it arrives. Functions ending in _locked expect mutex_ to be held already.
 */
#include "app/veverezu/dlv_attr_cache.h"

#include "app/veverezu/dlv_directory_table.h"

#include <algorithm>

namespace dlv {

AttrCache::AttrCache(Clock::duration ttl, size_t max_entries) : max_entries_(max_entries), ttl_(ttl) {}

void AttrCache::set_ttl(Clock::duration ttl) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Both maps are emptied together, since a seq other than 0 must name a place in order_. The
  // recorded changes stay, so an answer asked before one of them is still refused.
  ttl_ = ttl;
  entries_.clear();
  order_.clear();
}

void AttrCache::put(const std::string& path, const struct stat& st, Clock::time_point asked) {
  keep(path, st, asked, true);
}

void AttrCache::note_stat(const std::string& path, const struct stat& st, Clock::time_point asked) {
  keep(path, st, asked, false);
}

void AttrCache::keep(const std::string& path, const struct stat& st, Clock::time_point asked, bool listed) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(mutex_);
  keep_locked(path, st, asked, listed, now, Since::kAny);
}

void AttrCache::put_stated(const std::string& path, const struct stat& st, Clock::time_point asked) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(mutex_);
  keep_locked(path, st, asked, true, now, Since::kTouching);
}

void AttrCache::keep_locked(const std::string& path, const struct stat& st, Clock::time_point asked, bool listed,
                            Clock::time_point now, Since since) {
  const bool own_change = since == Since::kOwnChange;
  // An entry the server could not stat (gone since the listing was taken)
  // comes without a file type: answering a lookup with it would be wrong.
  if ((st.st_mode & S_IFMT) == 0 || ttl_ <= Clock::duration::zero()) return;
  // A change at the very moment of asking counts against the answer, as the server may have
  // replied before it.
  const bool unfit = since == Since::kAny        ? asked <= last_change_
                     : since == Since::kTouching ? changed_since_locked(path, asked)
                                                 : false;
  if (unfit || now - asked >= ttl_) {
    // Too old to answer anything, but a listing's name still says what a
    // walk will ask for next: kept as an expired hint for stat_ahead,
    // unless something is held for the name already.
    if (!listed || entries_.count(path) != 0) return;
    // Backdating makes an unfit answer look expired. With a time-out of 1000 ms and now at 5000,
    // one asked at 4900 is stored as asked at 4000, so fresh_locked refuses it while stat_ahead
    // can still use its name.
    asked = std::min(asked, now - ttl_);
  }
  auto found = entries_.find(path);
  // This holds for an expired listing entry too: replacing it would lose its place in order_.
  if (!listed && found != entries_.end() && found->second.listed) return;
  // Only a new name needs room. The sweep also takes expired hints; if nothing has expired, a
  // fourth name under a limit of 3 empties the cache and is then held alone.
  if (entries_.size() >= max_entries_ && found == entries_.end()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.asked >= ttl_ ? erase_locked(it) : std::next(it);
    }
    if (entries_.size() >= max_entries_) {
      entries_.clear();
      order_.clear();
    }
  }
  found = entries_.find(path);
  // An entry left by a change has seq 0; when a listing names it later, it falls through and is
  // replaced, so that it gains a place in order_.
  if (found != entries_.end() && found->second.listed && listed && (found->second.seq != 0 || own_change)) {
    // Stated again: the entry keeps its place in the listing.
    found->second.st = st;
    found->second.asked = asked;
    return;
  }
  if (found != entries_.end()) erase_locked(found);
  uint64_t seq = 0;
  // A change's own stats answer getattr like a listing's, but name no walk
  // to come: they stay out of the order stat_ahead follows.
  if (listed && !own_change) {
    // Numbering starts at 1, which leaves 0 free to mean no place in order_.
    seq = next_seq_++;
    order_.emplace(seq, path);
  }
  entries_.emplace(path, Entry{st, asked, listed, seq});
}

// The pointer leads into entries_, so callers copy what they need before releasing mutex_. An age
// equal to the time-out already counts as expired.
const AttrCache::Entry* AttrCache::fresh_locked(const std::string& path, Clock::time_point now) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (now - it->second.asked >= ttl_) {
    // A listing's entry stays behind for stat_ahead.
    if (!it->second.listed || it->second.seq == 0) erase_locked(it);
    return nullptr;
  }
  return &it->second;
}

// Does not check that path itself has expired. Skipped entries use up steps as well: with max 64,
// at most 256 places after path are looked at.
std::vector<std::string> AttrCache::stat_ahead(const std::string& path, size_t max, Clock::time_point now) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.seq == 0 || max == 0) return out;
  out.push_back(path);
  const std::string parent = parent_path(path);
  // Entries of other directories listed at the same time may lie between;
  // the walk past them is bounded.
  size_t steps = 4 * max;
  for (auto o = order_.upper_bound(it->second.seq); o != order_.end() && out.size() < max && steps > 0;
       ++o, --steps) {
    auto e = entries_.find(o->second);
    if (e == entries_.end() || now - e->second.asked < ttl_ / 2) continue;
    if (parent_path(o->second) == parent) out.push_back(o->second);
  }
  return out;
}

// Records no change, so an answer asked earlier may still be kept afterwards.
void AttrCache::forget(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  erase_locked(path);
}

bool AttrCache::get(const std::string& path, struct stat* st, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Entry* e = fresh_locked(path, now);
  if (e == nullptr || !e->listed) return false;
  *st = e->st;
  return true;
}

bool AttrCache::size_of(const std::string& path, off_t* size, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Entry* e = fresh_locked(path, now);
  if (e == nullptr || !S_ISREG(e->st.st_mode)) return false;
  *size = e->st.st_size;
  return true;
}

void AttrCache::changed(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Read under the mutex, so an answer kept once this returns is compared with this change.
  last_change_ = Clock::now();
  note_change_locked(path, last_change_);
  erase_locked(path);
  erase_locked(parent_path(path));
}

void AttrCache::changed_tree(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  last_change_ = Clock::now();
  note_change_locked(path, last_change_);
  erase_locked(path);
  erase_below_locked(path);
  erase_locked(parent_path(path));
}

void AttrCache::changed_with(const std::vector<std::string>& changed,
                             const std::vector<std::pair<std::string, struct stat>>& fresh, Clock::time_point asked) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(mutex_);
  last_change_ = now;
  for (const std::string& path : changed) {
    erase_locked(path);
    erase_below_locked(path);
    erase_locked(parent_path(path));
  }
  for (const auto& [path, st] : fresh) {
    if (!changed_since_locked(path, asked)) keep_locked(path, st, asked, true, now, Since::kOwnChange);
  }
  // Recorded only after the fresh stats are kept. Recorded earlier, a change of /d/n would count
  // as touching both /d/n and its parent /d, and the stats asked with it would be refused.
  for (const std::string& path : changed) note_change_locked(path, now);
}

void AttrCache::note_change_locked(const std::string& path, Clock::time_point when) {
  while (!recent_.empty() && (when - recent_.front().when >= ttl_ || recent_.size() >= kRecentChanges)) {
    // Once a change is dropped its path is lost, so changed_since_locked treats any answer asked
    // up to this time as touched, whatever its name.
    forgotten_until_ = std::max(forgotten_until_, recent_.front().when);
    recent_.pop_front();
  }
  recent_.push_back(Change{when, path});
}

bool AttrCache::changed_since_locked(const std::string& path, Clock::time_point asked) const {
  if (asked <= forgotten_until_) return true;
  for (auto it = recent_.rbegin(); it != recent_.rend() && it->when >= asked; ++it) {
    // The check for a slash keeps siblings apart: a change of /a/b touches /a/b/c but not /a/bc.
    // The root needs its own test because its path already ends in the slash.
    const std::string& x = it->path;
    // The name itself, its parent's entry list, or a directory above it.
    if (path == x || path == parent_path(x) || x == "/" ||
        (path.size() > x.size() && path.compare(0, x.size(), x) == 0 && path[x.size()] == '/'))
      return true;
  }
  return false;
}

// Counts expired entries that are still held as hints.
size_t AttrCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

void AttrCache::erase_locked(const std::string& path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) erase_locked(it);
}

std::map<std::string, AttrCache::Entry>::iterator AttrCache::erase_locked(
    std::map<std::string, Entry>::iterator it) {
  // The place in order_ goes first, while the entry holding its seq still exists.
  if (it->second.seq != 0) order_.erase(it->second.seq);
  return entries_.erase(it);
}

void AttrCache::erase_below_locked(const std::string& path) {
  // The map is sorted, so the names below path lie in one run starting at the prefix. For /a/b the
  // prefix /a/b/ leaves out /a/b2 and also /a/b itself, which callers erase separately.
  const std::string prefix = path == "/" ? "/" : path + "/";
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = erase_locked(it);
}

}  // namespace dlv
