// The blocklet matcher's view for tests and benchmarks: a cluster view over
// a cluster cache (with a recording session journal), reached through the
// matcher's own adapter, and a recorder around it that keeps the cluster
// numbers checked out, in order, and can make the next check-outs fail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "tests/fakes/cluster_fakes.h"

namespace vvtest {

class CacheMatchView : public bp::MatchView {
 public:
  // A view of its own over the cache; settings, stats and states must
  // outlive it.
  CacheMatchView(bp_cluster_cache* cache, const bp_settings_t* settings, bp_statistics_t* stats, bp_states* states) {
    error_stack* error = bp_cluster_view_create(&view_, nullptr, cache, settings, stats, states, &journal_);
    if (error != nullptr) {
      errstack_destroy(error);
      std::abort();
    }
    inner_ = std::make_unique<bp::ClusterViewMatchView>(view_);
  }
  ~CacheMatchView() override { bp_cluster_view_destroy(view_); }
  CacheMatchView(const CacheMatchView&) = delete;
  CacheMatchView& operator=(const CacheMatchView&) = delete;

  error_stack* check_out(bv_log* log, bp::BlobBudget* budget, uint32_t number, bool no_wait,
                         bp_cluster** out) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      checked_out_.push_back(number);
    }
    if (fail_check_outs_ > 0) {
      --fail_check_outs_;
      *out = nullptr;
      return errstack_create(10007, "Check-out refused by the test.");
    }
    return inner_->check_out(log, budget, number, no_wait, out);
  }
  error_stack* check_in(bp_cluster* cluster) override { return inner_->check_in(cluster); }
  error_stack* make_complete(bv_log* log, bp_cluster* cluster) override { return inner_->make_complete(log, cluster); }
  error_stack* compact(bv_log* log, bp_cluster* cluster, bool* compacted) override {
    ++compactions;
    return inner_->compact(log, cluster, compacted);
  }
  void candidates(bv_log* log, const uint8_t* hash, bv_array* clusters) override {
    inner_->candidates(log, hash, clusters);
  }
  uint32_t highest_cluster_number() override { return inner_->highest_cluster_number(); }

  std::vector<uint32_t> checked_out() {
    std::lock_guard<std::mutex> hold(mutex_);
    return checked_out_;
  }
  void forget() {
    std::lock_guard<std::mutex> hold(mutex_);
    checked_out_.clear();
  }
  void fail_check_outs(int n) { fail_check_outs_ = n; }
  std::atomic<int> compactions{0};

 private:
  RecordingJournal journal_;
  bp_cluster_view* view_ = nullptr;
  std::unique_ptr<bp::ClusterViewMatchView> inner_;
  std::mutex mutex_;
  std::vector<uint32_t> checked_out_;
  std::atomic<int> fail_check_outs_{0};
};

}  // namespace vvtest
