#include "app/veverezu/dlv_attr_cache.h"

#include "app/veverezu/dlv_directory_table.h"

namespace dlv {

AttrCache::AttrCache(Clock::duration ttl, size_t max_entries) : max_entries_(max_entries), ttl_(ttl) {}

void AttrCache::set_ttl(Clock::duration ttl) {
  std::lock_guard<std::mutex> guard(mutex_);
  ttl_ = ttl;
  entries_.clear();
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
  // An entry the server could not stat (gone since the listing was taken)
  // comes without a file type: answering a lookup with it would be wrong.
  if ((st.st_mode & S_IFMT) == 0) return;
  if (ttl_ <= Clock::duration::zero() || asked <= last_change_ || now - asked >= ttl_) return;
  auto found = entries_.find(path);
  if (!listed && found != entries_.end() && found->second.listed) return;
  if (entries_.size() >= max_entries_ && found == entries_.end()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.asked >= ttl_ ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= max_entries_) entries_.clear();
  }
  entries_[path] = Entry{st, asked, listed};
}

const AttrCache::Entry* AttrCache::fresh_locked(const std::string& path, Clock::time_point now) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (now - it->second.asked >= ttl_) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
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
  last_change_ = Clock::now();
  erase_locked(path);
  erase_locked(parent_path(path));
}

void AttrCache::changed_tree(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  last_change_ = Clock::now();
  erase_locked(path);
  erase_below_locked(path);
  erase_locked(parent_path(path));
}

size_t AttrCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

void AttrCache::erase_locked(const std::string& path) { entries_.erase(path); }

void AttrCache::erase_below_locked(const std::string& path) {
  const std::string prefix = path == "/" ? "/" : path + "/";
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = entries_.erase(it);
}

}  // namespace dlv
