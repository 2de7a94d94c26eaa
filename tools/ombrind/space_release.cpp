#include "tools/ombrind/space_release.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/misc.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_compact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/verify/bp_verify_refcount.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "tools/ombrind/data_path.h"
#include "tools/ombrind/mi_server.h"
#include "tools/ombrind/worker_control.h"

namespace ombrind {
namespace {

using Clock = std::chrono::steady_clock;

// A completion that holds a tag and never lays its extent (its client went)
// stops protecting the tag after this long.
constexpr auto kHoldLife = std::chrono::minutes(10);
// Clusters per background batch: short enough that a pause between two
// reaches client traffic quickly.
constexpr uint32_t kBackgroundBatch = 8;
// A sweep runs at least this often even when nothing told of a change (a
// change missed, or a name that only a descriptor held), and a compaction
// that could take nothing is tried again after as long.
constexpr auto kQuietLimit = std::chrono::seconds(30);

struct Pending {
  uint64_t count = 0;
  Clock::time_point since;
};

// WorkerControl's mutex guards these fields too.
struct State : WorkerControl {
  std::map<std::string, Pending> holds;  // holds of completions in flight
  // Candidates: unnamed BLOBs by tag (lower-case hex), and since when.
  std::map<std::string, Clock::time_point> unnamed;
  // Released, or never in the pool: not candidates until named again.
  std::set<std::string> gone;
  bool changed = true;
  std::atomic<uint64_t> moves{0};  // renames seen (odd while one is in progress is not needed)
};

State& state() {
  static State* s = new State;
  return *s;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string error_text(error_stack* e) {
  std::string text = errstack_to_text(e, kErrstackSingleLine);
  errstack_destroy(e);
  return text;
}

// The files that exist: (map name, birth stamp) of every regular file under
// the shares and of every regular file this process holds open.
struct Walk {
  std::set<std::pair<std::string, std::string>> keys;
  bool ok = true;
};
Walk* g_walk = nullptr;  // nftw has no context argument; only the worker walks

int visit(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_DNR || type == FTW_NS) {
    g_walk->ok = false;  // something unreadable might hold a file
    return 0;
  }
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  std::string name, stamp;
  if (file_key_at(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &name, &stamp)) {
    g_walk->keys.emplace(std::move(name), std::move(stamp));
  } else if (errno != ENOENT) {
    g_walk->ok = false;
  }
  return 0;
}

void open_files(Walk* walk) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) {
    walk->ok = false;
    return;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name, stamp;
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (file_key_at(AT_FDCWD, path.c_str(), 0, &name, &stamp)) walk->keys.emplace(std::move(name), std::move(stamp));
  }
  closedir(d);
}

class Releaser {
 public:
  Releaser(bp_server_context* context, std::string root) : context_(context), root_(std::move(root)) {
    pool_dir_ = root_ + "/pool/";
    intents_ = root_ + "/release-intents";
    shares_ = root_ + "/shares";
    log_ = log_create(nullptr, nullptr, nullptr);
  }
  ~Releaser() { log_destroy(log_); }

  void run() {
    State& s = state();
    bp_handle* handle = nullptr;
    bp_server_access* access = bp_server_context_access(context_);
    // The pool opens at the server's start; until then there is nothing
    // to release.
    for (;;) {
      error_stack* e = bp_server_access_acquire(access, nullptr, pool_dir_.c_str(), log_, &handle);
      if (e == nullptr) break;
      logf("space release: the pool is not open yet: %s\n", error_text(e).c_str());
      std::unique_lock<std::mutex> lock(s.mutex);
      if (s.wake.wait_for(lock, std::chrono::seconds(5), [&] { return s.stop; })) return;
    }
    pool_ = bp_handle_get_revireraz(handle);
    replay_intents();
    if (bp_revireraz_opened_after_unclean_end(pool_)) {
      recount();
      recover_compact_flags();
    }
    let_go(access);
    // At most one sweep an interval: a sweep walks the shares with the
    // data path's lock held.
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.wake.wait_for(lock, std::chrono::milliseconds(space_options().interval_ms), [&] { return s.stop; }))
          break;
      }
      // A pool a client closed waits, its work with it, until it is open
      // again.
      if (!hold_pool(access)) continue;
      bool due = false;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        due = s.changed || !s.unnamed.empty() || Clock::now() - last_sweep_ >= kQuietLimit;
        s.changed = false;
      }
      if (due) {
        last_sweep_ = Clock::now();
        sweep();
      }
      compact_if_due();
      let_go(access);
    }
  }

 private:
  // The pool is held only while a step works on it: a reference kept for
  // the server's life refused every client's close of the pool ("due to
  // active client connections").
  bool hold_pool(bp_server_access* access) {
    if (!bp_server_access_is_open(access, pool_dir_.c_str())) return false;
    bp_handle* handle = nullptr;
    if (error_stack* e = bp_server_access_acquire(access, nullptr, pool_dir_.c_str(), log_, &handle)) {
      logf("space release: %s\n", error_text(e).c_str());
      return false;
    }
    pool_ = bp_handle_get_revireraz(handle);
    return true;
  }
  void let_go(bp_server_access* access) {
    bp_server_access_release(access, pool_dir_.c_str());
    pool_ = nullptr;
  }

  // The tags the maps of existing files and the holds in flight name; false
  // when they cannot be known this time (a rename moved names during the
  // walk, part of the shares could not be read, a map is damaged).
  bool named(std::set<std::string>* tags, std::set<std::string>* known) {
    State& s = state();
    bool ok = true;
    with_data_path_locked([&] {
      std::vector<std::string> held;
      held_tags_locked(&held);
      for (const std::string& tag : held) known->insert(lower(tag));
      const uint64_t moves = s.moves.load();
      Walk walk;
      g_walk = &walk;
      if (nftw(shares_.c_str(), visit, 32, FTW_PHYS) != 0) walk.ok = false;
      g_walk = nullptr;
      open_files(&walk);
      ok = walk.ok && moves == s.moves.load();
      for (const auto& [name, stamp] : walk.keys) {
        if (!ok) break;
        ok = map_tags_locked(name, stamp, tags);
      }
      std::lock_guard<std::mutex> lock(s.mutex);
      const auto now = Clock::now();
      for (auto it = s.holds.begin(); it != s.holds.end();) {
        if (now - it->second.since > kHoldLife) {
          it = s.holds.erase(it);
        } else {
          tags->insert(it->first);
          ++it;
        }
      }
    });
    return ok;
  }

  void sweep() {
    State& s = state();
    std::set<std::string> names;
    std::set<std::string> known;
    if (!named(&names, &known)) {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.changed = true;  // try again after the interval
      return;
    }
    std::vector<std::string> doomed;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      const auto now = Clock::now();
      const auto grace = std::chrono::milliseconds(space_options().grace_ms);
      for (auto it = s.unnamed.begin(); it != s.unnamed.end();) {
        // Named again, or forgotten: no longer a candidate.
        if (names.count(it->first) || !known.count(it->first)) {
          it = s.unnamed.erase(it);
        } else {
          if (now - it->second >= grace) doomed.push_back(it->first);
          ++it;
        }
      }
      for (const std::string& tag : known)
        if (!names.count(tag) && !s.gone.count(tag)) s.unnamed.emplace(tag, now);
    }
    if (!doomed.empty()) release(doomed);
  }

  // Deletes the BLOBs of doomed, each a candidate for at least its grace.
  void release(const std::vector<std::string>& doomed) {
    // The unlinks and renames that dropped their last names are durable
    // before any BLOB goes: a crash must not bring back a name whose data
    // is gone.
    // The map changes that dropped their last extents likewise: the data
    // path commits its journals.
    const int dir = open(shares_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = commit_data_path() && dir >= 0 && syncfs(dir) == 0;
    if (dir >= 0) close(dir);
    std::string text;
    for (const std::string& tag : doomed) text += tag + "\n";
    if (!synced || !write_synced(intents_, text)) {
      logf("space release: cannot sync the shares or record the intents: %s\n", strerror(errno));
      return;
    }
    uint64_t released = 0;
    uint64_t bytes = 0;
    State& s = state();
    for (const std::string& tag : doomed) {
      {
        // A hold or an extent taken since the sweep keeps the BLOB.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.unnamed.count(tag)) continue;
      }
      uint64_t length = 0;
      if (!delete_blob(tag, &length)) continue;
      if (length != 0) ++released;
      bytes += length;
      // Not looked at again unless named again (then a store made the
      // BLOB anew, after the delete).
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.unnamed.erase(tag) != 0) s.gone.insert(tag);
    }
    if (!write_synced(intents_, "")) logf("space release: cannot clear %s: %s\n", intents_.c_str(), strerror(errno));
    if (released != 0) {
      char size[64];
      logf("space release: deleted %llu BLOBs no file names (%s)\n", static_cast<unsigned long long>(released),
           misc_bytes_to_text(bytes, size));
    }
  }

  // Deletes the references the BLOB holds now; a store adding one meanwhile
  // keeps its own. True when the BLOB is gone or was never there.
  bool delete_blob(const std::string& tag, uint64_t* length) {
    std::vector<uint8_t> bytes(tag.size() / 2);
    if (misc_hextobin_buffer(tag.data(), tag.size(), bytes.data(), bytes.size()) != nullptr) return false;
    bp_transaction* t = nullptr;
    if (error_stack* e = bp_transaction_create(pool_, log_, &t)) {
      logf("space release: %s\n", error_text(e).c_str());
      return false;
    }
    uint32_t references = 0;
    uint32_t attributes[4] = {};
    int64_t attribute64 = 0;
    error_stack* e = bp_revireraz_query_blob(t, bytes.data(), static_cast<uint32_t>(bytes.size()), &references,
                                             length, attributes, &attribute64);
    bool gone = false;
    if (e != nullptr && errstack_code(e) == BP_ERR_NOT_FOUND) {
      errstack_destroy(e);
      e = nullptr;
      gone = true;
      *length = 0;
    }
    if (e == nullptr && !gone && references != 0) {
      bp_delete_request request;
      bp_blob_tag_init(&request.tag, bytes.data(), bytes.size());
      request.reference_count = references;
      request.defer_compaction = 1;  // compaction takes the blocklets later, in batches
      request.wait = 0;              // a BLOB in use is left for the next sweep
      e = bp_delete_blob(t, log_, &request, nullptr);
      if (e != nullptr && errstack_code(e) == BP_ERR_NOT_FOUND) {
        errstack_destroy(e);
        e = nullptr;
      }
    }
    bool ok = e == nullptr;
    if (e != nullptr && errstack_code(e) != BP_ERR_BUSY)
      logf("space release: cannot delete BLOB %s: %s\n", tag.c_str(), errstack_to_text(e, kErrstackSingleLine));
    if (e != nullptr) errstack_destroy(e);
    if (error_stack* f = bp_transaction_destroy(t, log_)) {
      logf("space release: %s\n", error_text(f).c_str());
      ok = false;
    }
    return ok;
  }

  // Intents of a run that stopped are candidates at once (they were
  // unnamed for their grace then); the next sweep still checks the names.
  void replay_intents() {
    std::ifstream in(intents_);
    std::string tag;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto long_ago = Clock::now() - std::chrono::milliseconds(space_options().grace_ms);
    while (in >> tag)
      if (valid_tag_text(tag.c_str())) s.unnamed[lower(tag)] = long_ago;
    s.changed = true;
  }

  // A delete lowers its blocklets' counts in cluster headers that are
  // written after it returns, while its BLOB leaves the tree at once: a
  // server killed in between keeps those blocklets counted by no BLOB, and
  // no compaction ever takes them (a header write that landed before the
  // tree's could as well leave a count too low). A recount from the BLOBs
  // puts every count right, before any intent is replayed. Stores and
  // deletes wait for it; reads go on.
  void recount() {
    bp_states* states = bp_revireraz_get_states(pool_);
    if (states != nullptr && bp_verify_references_online_is_running(states)) {
      logf("space release: the online reference recount that was running recounts after the unclean stop\n");
      return;
    }
    bp_transaction* t = nullptr;
    error_stack* e = bp_transaction_create(pool_, log_, &t);
    bp_verify_references_totals_t totals;
    if (e == nullptr) e = bp_transaction_begin_operation(t, log_, BP_ACCESS_EXCLUSIVE_WRITE, BP_OPERATION_VERIFY, false);
    if (e == nullptr) {
      bp_cluster_view* view = bp_transaction_get_cluster_view(t);
      e = bp_verify_references(pool_, log_, view, false, nullptr, nullptr, &totals);
      e = errstack_chain(e, bp_cluster_view_flush(view, log_));
      bp_transaction_end_operation(t);
    }
    if (t != nullptr) e = errstack_chain(e, bp_transaction_destroy(t, log_));
    if (e != nullptr) {
      logf("space release: cannot recount the blocklet references after an unclean stop: %s\n",
           error_text(e).c_str());
      return;
    }
    logf("space release: blocklet references recounted after an unclean stop: %llu counted by no BLOB, %llu too "
         "high, %llu too low\n",
         static_cast<unsigned long long>(totals.orphans), static_cast<unsigned long long>(totals.high),
         static_cast<unsigned long long>(totals.low));
  }

  // The pool's cluster table writes its flags lazily: a server killed after
  // deletes but before the table's next write loses their clusters'
  // "compact" flags (and the statistics the threshold reads may be behind),
  // so nothing would ever compact those clusters; a run of the table grown
  // but not yet written flags its clusters corrupt. Their headers are
  // right: every flag comes back from them, and one compaction is owed.
  void recover_compact_flags() {
    bp_transaction* t = nullptr;
    error_stack* e = bp_transaction_create(pool_, log_, &t);
    uint32_t marked = 0;
    uint32_t corrected = 0;
    if (e == nullptr) e = bp_compact_mark_from_headers(t, &marked, log_, &corrected);
    if (t != nullptr) e = errstack_chain(e, bp_transaction_destroy(t, log_));
    if (e != nullptr) {
      logf("space release: cannot check the clusters after an unclean stop: %s\n", error_text(e).c_str());
      return;
    }
    logf("space release: clusters checked against their headers after an unclean stop: %u with deleted data "
         "marked for compaction, %u cluster table flags corrected\n",
         marked, corrected);
    compaction_owed_ = true;
  }

  void compact_if_due() {
    const uint64_t above = space_options().compact_above;
    if (above == 0) return;
    bp_statistics_t* stats = bp_revireraz_get_statistics(pool_);
    if (stats == nullptr) return;
    const int64_t awaiting = bp_statistics_get(stats, BP_STAT_DELETED_BYTES);
    const bool owed = compaction_owed_;
    compaction_owed_ = false;
    if (!owed && (awaiting <= 0 || static_cast<uint64_t>(awaiting) < above)) return;
    // What a run could not take (clusters in use) is tried again once more
    // has been deleted or a while later, not every interval.
    if (!owed && awaiting == fruitless_at_ && Clock::now() - fruitless_since_ < kQuietLimit) return;
    bp_transaction* t = nullptr;
    if (error_stack* e = bp_transaction_create(pool_, log_, &t)) {
      logf("background compaction: %s\n", error_text(e).c_str());
      return;
    }
    bp_compact_context_t* c = nullptr;
    error_stack* e = bp_compact_start(t, BP_COMPACT_FLAG_K, &c, log_);
    if (e != nullptr && errstack_code(e) == BP_ERR_BUSY) {
      errstack_destroy(e);  // another compaction runs (an administrator's)
      e = nullptr;
    } else if (e == nullptr) {
      const auto start = Clock::now();
      bool finished = false;
      while (!finished && e == nullptr && !stopping()) {
        const auto batch_start = Clock::now();
        e = bp_compact_run(c, kBackgroundBatch, &finished);
        // Clients first: while any is connected, as long a pause as the
        // batch took.
        if (!finished && bp_server_connection_count(context_) != 0) {
          std::unique_lock<std::mutex> lock(state().mutex);
          state().wake.wait_for(lock, Clock::now() - batch_start, [] { return state().stop; });
        }
      }
      fruitless_at_ = bp_compact_get_compacted_count(c) == 0 ? awaiting : -1;
      fruitless_since_ = Clock::now();
      char size[64];
      const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (bp_compact_get_compacted_count(c) != 0 || !finished)
        logf("background compaction: %u clusters compacted, %s reclaimed in %.1f s%s\n",
           bp_compact_get_compacted_count(c), misc_bytes_to_text(bp_compact_get_reclaimed_bytes(c), size), seconds,
           finished ? "" : " (stopped)");
      e = errstack_chain(e, bp_compact_destroy(c));
    }
    if (e != nullptr) logf("background compaction: %s\n", error_text(e).c_str());
    if (error_stack* f = bp_transaction_destroy(t, log_)) logf("background compaction: %s\n", error_text(f).c_str());
  }

  static bool stopping() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().stop;
  }

  bp_server_context* context_;
  std::string root_;
  std::string pool_dir_;
  std::string intents_;
  std::string shares_;
  bv_log* log_ = nullptr;
  bp_revireraz* pool_ = nullptr;
  int64_t fruitless_at_ = -1;
  bool compaction_owed_ = false;  // after an unclean stop, whatever the statistics say
  Clock::time_point fruitless_since_;
  Clock::time_point last_sweep_ = Clock::now();
};

}  // namespace

SpaceOptions& space_options() {
  static SpaceOptions options;
  return options;
}

bool parse_compact_above(const char* text, uint64_t* bytes) {
  if (std::strcmp(text, "off") == 0) {
    *bytes = 0;
    return true;
  }
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || mib == 0 || mib > (UINT64_MAX >> 20)) return false;
  *bytes = static_cast<uint64_t>(mib) << 20;
  return true;
}

void space_release_start(bp_server_context* context, const std::string& root) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.running) return;
  s.running = true;
  s.stop = false;
  s.worker = std::thread([context, root] {
    Releaser releaser(context, root);
    releaser.run();
  });
}

void space_release_stop() { state().stop_and_join(); }

void space_hold_taken(const std::string& tag) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string t = lower(tag);
  Pending& p = s.holds[t];
  ++p.count;
  p.since = Clock::now();
  s.unnamed.erase(t);
  s.gone.erase(t);
}

void space_hold_dropped(const std::string& tag, bool) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.holds.find(lower(tag));
  if (it != s.holds.end() && --it->second.count == 0) s.holds.erase(it);
  s.changed = true;
  s.wake.notify_all();
}

void space_extent_laid(const std::string& tag) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string t = lower(tag);
  // The completion is over: its extent names the tag from now on.
  auto it = s.holds.find(t);
  if (it != s.holds.end() && --it->second.count == 0) s.holds.erase(it);
  s.unnamed.erase(t);
  s.gone.erase(t);
  s.changed = true;
  s.wake.notify_all();
}

void space_names_changed() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.changed = true;
  s.wake.notify_all();
}

void space_names_moved() {
  state().moves.fetch_add(1);
  space_names_changed();
}

}  // namespace ombrind
