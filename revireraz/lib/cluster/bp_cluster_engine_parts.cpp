/*
 * Builds and takes down the modules of a cluster engine on behalf of a cache. A create call makes
 * a module, keeps it in a member and hands the caller its port; the matching destroy call takes
 * the port back, stops the process if it is not the one handed out, and destroys the module behind
 * it. The arguments set the order: the header log needs the body tree and the pool, the table
 * needs the highest cluster number, and the queue needs the header log.
 */
#include "revireraz/lib/cluster/bp_cluster_engine_parts.h"

#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "revireraz/lib/cluster/bp_cluster_pool.h"
#include "revireraz/lib/cluster/bp_cluster_queue.h"
#include "revireraz/lib/cluster/bp_cluster_table.h"

namespace bp {

error_stack* StandardEngineParts::create_pool(const Context& c, uint64_t count, ClusterPool** out) {
  *out = nullptr;
  if (error_stack* e = bp_cluster_pool_create(c.settings, c.states, count, c.log, &pool_)) return e;
  *out = bp_cluster_pool_port(pool_);
  return nullptr;
}

error_stack* StandardEngineParts::destroy_pool(const Context& c, ClusterPool* pool) {
  // The null test comes first, so that no port is asked of a pool that was not made or is already
  // gone.
  if (pool_ == nullptr || pool != bp_cluster_pool_port(pool_)) BV_FAIL("Not the pool these parts made.");
  bp_cluster_pool_destroy(pool_, c.log);
  // From here pool() returns null and a second destroy call stops at the check above.
  pool_ = nullptr;
  return nullptr;
}

error_stack* StandardEngineParts::fix_unused_preallocations(const Context& c, bp_cluster_body_tree* tree) {
  // Keeps nothing in this object, so it has no destroy call to match and does not need the
  // pre-allocator to exist.
  return bp_cluster_preallocator_fix_unused(tree, c.log);
}

error_stack* StandardEngineParts::open_header_log(const Context& c, bp_cluster_body_tree* tree, ClusterPool* pool,
                                                  ClusterHeaderLog** out) {
  *out = nullptr;
  if (error_stack* e = bp_cluster_header_log_open(tree, pool, c.quarantine, c.log, c.settings, c.states, c.stats,
                                                  c.cluster_directory, &log_))
    return e;
  *out = bp_cluster_header_log_port(log_);
  return nullptr;
}

error_stack* StandardEngineParts::close_header_log(const Context& c, ClusterHeaderLog* log) {
  // Goes from the port back to the module, the reverse of the other destroy calls, which compare
  // ports.
  bp_cluster_header_log* x = bp_cluster_header_log_from_port(log);
  if (x != log_) BV_FAIL("Not the header log these parts made.");
  // Cleared before the close, so the member is null even when closing returns an error; the caller
  // gets that error but cannot close the log a second time.
  log_ = nullptr;
  return bp_cluster_header_log_close(x, c.log);
}

error_stack* StandardEngineParts::create_preallocator(const Context& c, bp_cluster_body_tree* tree,
                                                      ClusterPreallocator** out) {
  *out = nullptr;
  if (error_stack* e = bp_cluster_preallocator_create(&preallocator_, c.log, tree, c.stats, c.settings)) return e;
  *out = bp_cluster_preallocator_port(preallocator_);
  return nullptr;
}

error_stack* StandardEngineParts::destroy_preallocator(const Context&, ClusterPreallocator* p) {
  if (preallocator_ == nullptr || p != bp_cluster_preallocator_port(preallocator_))
    BV_FAIL("Not the pre-allocator these parts made.");
  bp_cluster_preallocator* x = preallocator_;
  // Forgotten before it is destroyed, as with the header log, so an error from the destruction
  // leaves no pointer behind.
  preallocator_ = nullptr;
  return bp_cluster_preallocator_destroy(x);
}

error_stack* StandardEngineParts::create_table(const Context& c, uint32_t highest, ClusterTable** out) {
  *out = nullptr;
  if (error_stack* e = bp_cluster_table_create(&table_, c.stats, c.log, c.cluster_directory, c.settings, c.states,
                                               true, highest))
    return e;
  *out = bp_cluster_table_port(table_);
  return nullptr;
}

error_stack* StandardEngineParts::destroy_table(const Context&, ClusterTable* table) {
  if (table_ == nullptr || table != bp_cluster_table_port(table_)) BV_FAIL("Not the table these parts made.");
  bp_cluster_table* x = table_;
  // The local copy carries the table into the destroy call while table() already returns null.
  table_ = nullptr;
  return bp_cluster_table_destroy(x);
}

error_stack* StandardEngineParts::create_queue(const Context& c, bp_cluster_body_tree* tree, ClusterHeaderLog* log,
                                               ClusterQueue** out) {
  *out = nullptr;
  // The queue works with the header log module itself, so the port is turned back into it; the log
  // has to be open by now.
  if (error_stack* e = bp_cluster_queue_create(&queue_, c.log, tree, bp_cluster_header_log_from_port(log), c.stats,
                                               c.settings, c.states))
    return e;
  *out = bp_cluster_queue_port(queue_);
  return nullptr;
}

error_stack* StandardEngineParts::destroy_queue(const Context& c, ClusterQueue* queue) {
  if (queue_ == nullptr || queue != bp_cluster_queue_port(queue_)) BV_FAIL("Not the queue these parts made.");
  bp_cluster_queue* x = queue_;
  // Cleared first here too: whatever the destruction returns, this object no longer refers to the
  // queue.
  queue_ = nullptr;
  return bp_cluster_queue_destroy(x, c.log);
}

}  // namespace bp
