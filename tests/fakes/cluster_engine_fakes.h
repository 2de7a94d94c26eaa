// The engine parts a cluster cache open builds from outside its folder --
// pool, header log, table, queue, pre-allocator -- as stand-ins on real
// files (tests only), so that whole-engine tests can open, store, close,
// crash and reopen: bodies go through the real body tree (the cache hands
// it over); each cluster's newest header record is a file of its own,
// "headers/<n>.rec" under the cluster directory, replaced crash-safely; the
// queue writes at once (body first, then header) and reads a missing or
// damaged header back by rebuilding it from the body. The cluster table
// lives in memory. Every make and close is recorded in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "tests/fakes/cluster_fakes.h"

namespace vvtest {

class FileEngineParts : public bp::ClusterEngineParts {
 public:
  error_stack* create_pool(const Context& c, uint64_t count, bp::ClusterPool** out) override;
  error_stack* destroy_pool(const Context& c, bp::ClusterPool* pool) override;
  error_stack* fix_unused_preallocations(const Context& c, bp_cluster_body_tree* tree) override;
  error_stack* open_header_log(const Context& c, bp_cluster_body_tree* tree, bp::ClusterPool* pool,
                               bp::ClusterHeaderLog** out) override;
  error_stack* close_header_log(const Context& c, bp::ClusterHeaderLog* log) override;
  error_stack* create_preallocator(const Context& c, bp_cluster_body_tree* tree,
                                   bp::ClusterPreallocator** out) override;
  error_stack* destroy_preallocator(const Context& c, bp::ClusterPreallocator* p) override;
  error_stack* create_table(const Context& c, uint32_t highest, bp::ClusterTable** out) override;
  error_stack* destroy_table(const Context& c, bp::ClusterTable* table) override;
  error_stack* create_queue(const Context& c, bp_cluster_body_tree* tree, bp::ClusterHeaderLog* log,
                            bp::ClusterQueue** out) override;
  error_stack* destroy_queue(const Context& c, bp::ClusterQueue* queue) override;

  // "pool", "body tree fix", "header log", "table", "queue" on open; the
  // same prefixed by "close " on teardown.
  std::vector<std::string> events();
  // Header reads that had to rebuild a header from its body.
  int rebuilds();

 private:
  void Note(const std::string& event);
  std::mutex mutex_;
  std::vector<std::string> events_;
  int rebuilds_ = 0;
  friend class FileQueue;
};

}  // namespace vvtest
