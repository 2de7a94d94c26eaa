// The engine parts a cluster cache open builds, from the real modules: the
// cluster pool, the cluster header log, the body pre-allocator, the
// cluster table and the cluster queue (bp_cluster_pool.h,
// bp_cluster_header_log.h, bp_cluster_table.h, bp_cluster_queue.h). The
// table is fitted to the header log's highest cluster at open.
//
// One object serves one cache: it keeps what it made so that the destroy
// calls can find the modules behind the ports. Not safe for concurrent use
// (the cache opens and closes its engine on one thread).
#pragma once

#include "revireraz/lib/cluster/bp_cluster_cache.h"

struct bp_cluster_header_log;
struct bp_cluster_pool;
struct bp_cluster_preallocator;
struct bp_cluster_queue;
struct bp_cluster_table;

namespace bp {

class StandardEngineParts : public ClusterEngineParts {
 public:
  error_stack* create_pool(const Context& c, uint64_t count, ClusterPool** out) override;
  error_stack* destroy_pool(const Context& c, ClusterPool* pool) override;
  error_stack* fix_unused_preallocations(const Context& c, bp_cluster_body_tree* tree) override;
  error_stack* open_header_log(const Context& c, bp_cluster_body_tree* tree, ClusterPool* pool,
                               ClusterHeaderLog** out) override;
  error_stack* close_header_log(const Context& c, ClusterHeaderLog* log) override;
  error_stack* create_preallocator(const Context& c, bp_cluster_body_tree* tree, ClusterPreallocator** out) override;
  error_stack* destroy_preallocator(const Context& c, ClusterPreallocator* p) override;
  error_stack* create_table(const Context& c, uint32_t highest, ClusterTable** out) override;
  error_stack* destroy_table(const Context& c, ClusterTable* table) override;
  error_stack* create_queue(const Context& c, bp_cluster_body_tree* tree, ClusterHeaderLog* log,
                            ClusterQueue** out) override;
  error_stack* destroy_queue(const Context& c, ClusterQueue* queue) override;

  // The modules behind the ports (NULL when not made or destroyed).
  bp_cluster_pool* pool() const { return pool_; }
  bp_cluster_header_log* header_log() const { return log_; }
  bp_cluster_table* table() const { return table_; }
  bp_cluster_queue* queue() const { return queue_; }

 private:
  bp_cluster_pool* pool_ = nullptr;
  bp_cluster_header_log* log_ = nullptr;
  bp_cluster_preallocator* preallocator_ = nullptr;
  bp_cluster_table* table_ = nullptr;
  bp_cluster_queue* queue_ = nullptr;
};

}  // namespace bp
