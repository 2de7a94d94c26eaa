// The cluster allocator hands out the numbers of clusters that are to take
// new blocklets, takes unused ones back, keeps recently freed numbers for
// quick reuse and remembers partly filled clusters that a later store may go
// on filling (the fill list). Fresh numbers come from the cluster reuse
// table (bp_cluster_reuse_table.h), which it owns.
//
// Every number handed out is "marked" (held in a range list, which is also
// what the reuse table must not return) until it is given back. Numbers
// above MaxClusterCount are marked from creation, so they are never handed
// out. Up to 10000 recently freed numbers stay marked on a stack and go out
// again first (last freed, first out); beyond that a kept number is
// unmarked. Every number handed out must be given back before the allocator
// is destroyed ("Clusters are still allocated." otherwise).
//
// Cluster flags (one byte per cluster in the cluster table): 0 "Normal",
// 1 "Skip Reuse", 2 "Skipped compaction", 4 "Skipped compression",
// 8 "Skipped dedupe", 16 "Corrupt", 32 "Verified", 64 "RCVOL"; 0x80 is not
// defined.
//
// Thread rule: every operation runs under the allocator mutex except the
// two reuse-table forwards (the reuse table locks itself). Functions
// returning error_stack* return NULL on success; the caller owns a returned
// stack.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster_allocator;
struct bp_cluster_reuse_table;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_CLUSTER_ALLOCATOR_FREED_SLOTS = 10000;

// table, stats and log must outlive the allocator.
[[nodiscard]] error_stack* bp_cluster_allocator_create(bp_cluster_allocator** out, bp::ClusterTable* table,
                                                       bp_statistics_t* stats, bv_log* log,
                                                       const bp_settings_t* settings);
// Unmarks the numbers above the maximum and those on the recently freed
// stack; a number still marked stops the process. Returns the reuse
// table's error of letting its run go.
[[nodiscard]] error_stack* bp_cluster_allocator_destroy(bp_cluster_allocator* allocator);
void bp_cluster_allocator_check(const bp_cluster_allocator* allocator);
// The allocator as the cluster cache's port.
bp::ClusterAllocator* bp_cluster_allocator_port(bp_cluster_allocator* allocator);

// Appends n (at least 1) numbers to numbers (4-byte elements); *fill is a
// partly filled cluster to fill first, or 0. On failure (the reuse table's:
// the pool is full) nothing of this call stays marked or appended.
[[nodiscard]] error_stack* bp_cluster_allocator_allocate(bp_cluster_allocator* allocator, uint32_t n, uint32_t* fill,
                                                         bv_array* numbers);
// Gives back the numbers of an allocation (keep: onto the recently freed
// stack) and records fill (when not 0) as partly filled.
void bp_cluster_allocator_return(bp_cluster_allocator* allocator, uint32_t fill, const bv_array* numbers, bool keep);
// Gives back one number.
void bp_cluster_allocator_free(bp_cluster_allocator* allocator, uint32_t number, bool keep);
// Forward to the reuse table: record a cluster's reusable state; compare it
// with the truth from the header and correct it.
[[nodiscard]] error_stack* bp_cluster_allocator_set_reusable(bp_cluster_allocator* allocator, uint32_t number,
                                                             bool reusable, uint32_t mode);
[[nodiscard]] error_stack* bp_cluster_allocator_check_reusable(bp_cluster_allocator* allocator, uint32_t number,
                                                               bool reusable);
// For reports and tests.
bool bp_cluster_allocator_is_marked(bp_cluster_allocator* allocator, uint32_t number);
uint32_t bp_cluster_allocator_freed_count(bp_cluster_allocator* allocator);
bp_cluster_reuse_table* bp_cluster_allocator_reuse_table(bp_cluster_allocator* allocator);

// The name of one flag value ("Unknown" for anything else, combinations
// included).
const char* bp_cluster_flags_name(uint32_t value);
// Stops the process on the undefined bit 0x80 ("Unknown cluster flags.").
void bp_cluster_flags_check(uint32_t flags);
// Accepts every value (a hook for checks of blocklet flag bits).
void bp_cluster_flag_check_bit(uint32_t bit);
