// Stand-in (tests only) for the operation's cluster view as the blocklet
// matcher uses it, until the real view lands: every call goes straight to
// the cluster cache (compaction to the cluster itself). It records the
// cluster numbers checked out, in order, and lets a test make the next
// check-outs fail.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_cache_index.h"
#include "revireraz/lib/cluster/bp_cluster_creator.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"

namespace vvtest {

class CacheMatchView : public bp::MatchView {
 public:
  CacheMatchView(bp_cluster_cache* cache, bp_statistics_t* stats) : cache_(cache), stats_(stats) {}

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
    return bp_cluster_cache_check_out(cache_, log, budget, number, no_wait ? BP_CHECK_OUT_NO_WAIT : 0, out);
  }
  error_stack* check_in(bp_cluster* cluster) override { return bp_cluster_cache_check_in(cache_, cluster, 0); }
  error_stack* make_complete(bv_log* log, bp_cluster* cluster) override {
    return bp_cluster_cache_make_complete(cache_, log, cluster);
  }
  error_stack* compact(bv_log* log, bp_cluster* cluster, bool* compacted) override {
    uint64_t freed = 0;
    error_stack* error = bp_cluster_compact(cluster, stats_, &freed, log);
    *compacted = error == nullptr && freed != 0;
    ++compactions;
    return error;
  }
  void candidates(bv_log*, const uint8_t* hash, bv_array* clusters) override {
    bp_cluster_cache_index* index = bp_cluster_cache_get_index(cache_);
    uint64_t prefix = 0;
    for (int i = 7; i >= 0; --i) prefix = prefix << 8 | hash[i];
    if (index != nullptr) bp_cluster_cache_index_lookup(index, stats_, prefix, clusters);
  }
  uint32_t highest_cluster_number() override {
    bp_cluster_creator* creator = bp_cluster_cache_get_creator(cache_);
    return creator != nullptr ? bp_cluster_creator_get_highest(creator) : 0;
  }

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
  bp_cluster_cache* cache_;
  bp_statistics_t* stats_;
  std::mutex mutex_;
  std::vector<uint32_t> checked_out_;
  std::atomic<int> fail_check_outs_{0};
};

}  // namespace vvtest
