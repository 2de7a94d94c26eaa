// The cluster reuse table decides which cluster number the cluster
// allocator hands out next for new blocklets: a fresh number above every
// number handed out so far, or an existing cluster that still has room.
//
// The reusable state of every cluster lives in the cluster table's reuse
// flag (0x1 "Skip Reuse": set means not reusable), so it survives restarts.
// The table works through the cluster table one run at a time: it picks the
// run with the most reusable clusters, pins it in the cluster table's cache
// (so that its questions are answered without disk reads), and hands out
// its reusable clusters in ascending order (the candidate walks up) before
// it looks for another run. Runs with fewer than ClusterTableReuseThreshold_
// reusable clusters are passed over while fresh numbers remain, so reuse
// happens in large stretches. With ClusterTableReuseClusters_ 0 reuse is
// off: numbers come out 1, 2, 3, ... from the first never used.
//
// "Next unused" (the lowest number never handed out; 0 once every number up
// to MaxClusterCount has been) starts at the cluster table's highest
// cluster + 1 and only grows.
//
// Every number-handing call takes exclusions: numbers it must not return
// (those the allocator holds, and those above the limit).
//
// Thread rule: the table's mutex serialises its operations; the cluster
// table's mutex is always taken after it. Callers reach it only through the
// cluster allocator. Every function returning error_stack* returns NULL on
// success; the caller owns a returned stack.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster_reuse_table;
struct bp_statistics_t;
struct bv_log;
struct bv_range_list;
struct error_stack;

// Reads the settings and the cluster table's highest cluster; table is
// ignored (reuse off) when ClusterTableReuseClusters_ is 0. table, stats
// and log must outlive the reuse table.
[[nodiscard]] error_stack* bp_cluster_reuse_table_create(bp_cluster_reuse_table** out, bp::ClusterTable* table,
                                                         bp_statistics_t* stats, bv_log* log,
                                                         const bp_settings_t* settings);
// Unpins the current run (its error is returned) and frees the table.
[[nodiscard]] error_stack* bp_cluster_reuse_table_destroy(bp_cluster_reuse_table* table);
void bp_cluster_reuse_table_check(const bp_cluster_reuse_table* table);

// The next number to use, not in exclusions. None left: code 10016
// ("Revireraz is full.") with *out 0.
[[nodiscard]] error_stack* bp_cluster_reuse_table_next(bp_cluster_reuse_table* table, const bv_range_list* exclusions,
                                                       uint32_t* out);
// Records whether cluster n may take more blocklets (mode: the cluster
// table's change mode). A cluster made reusable behind the current run's
// candidate is handed out again before the walk goes on.
[[nodiscard]] error_stack* bp_cluster_reuse_table_set_reusable(bp_cluster_reuse_table* table, uint32_t n,
                                                               bool reusable, uint32_t mode);
// Compares the recorded state with the truth from the cluster's header and
// corrects it (a Debug message when they differ).
[[nodiscard]] error_stack* bp_cluster_reuse_table_correct(bp_cluster_reuse_table* table, uint32_t n, bool reusable);

// For reports and tests.
uint32_t bp_cluster_reuse_table_next_unused(bp_cluster_reuse_table* table);
uint32_t bp_cluster_reuse_table_current_run(bp_cluster_reuse_table* table);
