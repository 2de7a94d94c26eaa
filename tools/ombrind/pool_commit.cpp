#include "tools/ombrind/pool_commit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "tools/ombrind/mi_server.h"
#include "tools/ombrind/worker_control.h"

namespace ombrind {
namespace {

struct State : WorkerControl {
  std::atomic<unsigned long> commits{0};
};

State& state() {
  static State s;
  return s;
}

// When the pool is open: marks it as sharing its commits and, with commit,
// commits it. False when it is not open.
bool share_and_commit(bp_server_context* context, const std::string& pool_dir, bv_log* log, bool commit) {
  bp_server_access* access = bp_server_context_access(context);
  if (!bp_server_access_is_open(access, pool_dir.c_str())) return false;
  bp_handle* handle = nullptr;
  if (error_stack* e = bp_server_access_acquire(access, nullptr, pool_dir.c_str(), log, &handle)) {
    errstack_destroy(e);  // closed meanwhile: nothing to commit
    return false;
  }
  bp_revireraz* pool = bp_handle_get_revireraz(handle);
  bp_revireraz_set_shared_commits(pool, true);
  if (commit) {
    if (error_stack* e = bp_revireraz_commit(pool, log)) {
      logf("pool commit: %s\n", errstack_to_text(e, kErrstackSingleLine));
      errstack_destroy(e);
    }
    ++state().commits;
  }
  bp_server_access_release(access, pool_dir.c_str());
  return true;
}

// While the pool is closed it is looked at this often, so that it shares
// its commits from its first stores on, not from the commit after them.
constexpr std::chrono::milliseconds kClosedPoolPoll{100};

}  // namespace

void pool_commit_start(bp_server_context* context, const std::string& root, int interval_secs) {
  if (interval_secs <= 0) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.running) return;
  s.running = true;
  s.stop = false;
  const std::string pool_dir = root + "/pool/";
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  bool open = share_and_commit(context, pool_dir, log, true);
  s.worker = std::thread([context, pool_dir, interval_secs, log, open]() mutable {
    State& st = state();
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(interval_secs);
    for (;;) {
      bool stopping = false;
      const auto wake = open ? next : std::min(next, std::chrono::steady_clock::now() + kClosedPoolPoll);
      {
        std::unique_lock<std::mutex> lk(st.mutex);
        stopping = st.wake.wait_until(lk, wake, [&] { return st.stop; });
      }
      if (!stopping && std::chrono::steady_clock::now() < next) {
        open = share_and_commit(context, pool_dir, log, false);
        continue;
      }
      open = share_and_commit(context, pool_dir, log, true);
      next = std::chrono::steady_clock::now() + std::chrono::seconds(interval_secs);
      if (stopping) break;
    }
    log_destroy(log);
  });
}

void pool_commit_stop() { state().stop_and_join(); }

unsigned long pool_commits() { return state().commits; }

}  // namespace ombrind
