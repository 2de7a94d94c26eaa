// The cluster creator decides which cluster numbers are new and hands out
// new clusters. Numbers start at 1; the creator knows the highest number
// created so far and the lower numbers never created (gaps, left when a
// caller creates a number above the next free one). Nothing of it is
// stored: the counts come from the cluster header log at every open and the
// gap set starts empty, so numbers skipped before a restart are new again
// only when they lie above the highest number the log knows.
//
// Thread rule: safe for concurrent use. Creation, abandonment and the
// is-new question take "cluster creator mutex"; the two counters are
// atomics and are read without it.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"

struct bp_cluster;
struct bp_cluster_creator;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

namespace bp {
class ClusterBodyTree;
class ClusterHeaderLog;
class ClusterPool;
}  // namespace bp

// Counts from the header log; BP_STAT_HIGHEST_CLUSTER_NUMBER is set to the
// highest number. The ports must outlive the creator. *out is set only on
// success.
[[nodiscard]] error_stack* bp_cluster_creator_create(const bp_settings_t* settings, bp_states* states,
                                                     bp_statistics_t* stats, bv_log* log,
                                                     bp::ClusterHeaderLog* header_log, bp::ClusterBodyTree* body_tree,
                                                     bp::ClusterPool* pool, bp_cluster_creator** out);
void bp_cluster_creator_destroy(bp_cluster_creator* creator);
void bp_cluster_creator_check(const bp_cluster_creator* creator);

// Above the highest number, or a gap.
bool bp_cluster_creator_is_new(bp_cluster_creator* creator, uint32_t number);
// A new complete cluster for a new number (an old number stops the process:
// "Cluster is not new."), marked header and body modified. Beyond
// MaxClusterCount: code 10016 "Reached maximum number of clusters.",
// "Revireraz is full.", nothing changed. A body tree error is returned as
// it is.
[[nodiscard]] error_stack* bp_cluster_creator_create_cluster(bp_cluster_creator* creator, bv_log* log,
                                                             uint32_t number, bp_cluster** out);
// Takes back a cluster created but not used: its number is new again.
void bp_cluster_creator_abandon(bp_cluster_creator* creator, bp_cluster* cluster);
uint32_t bp_cluster_creator_get_count(bp_cluster_creator* creator);
uint32_t bp_cluster_creator_get_highest(bp_cluster_creator* creator);
