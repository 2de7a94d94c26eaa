// A BLOB budget limits the expensive disk operations that storing one BLOB
// may cause, in proportion to the bytes it writes: every window of bytes
// credits the read and write allowances again. Operations (bit n of the
// mask stands for operation n; operations outside the mask are never
// limited):
//   0 "ClusterHeaderReads"   read cost 1
//   1 "ClusterHeaderWrites"  write cost 1 (charged per cluster checked out)
//   2 "IndexBucketReads"     read cost 1
// An allowance of -1 is unlimited. A budget starts with one window credited,
// so a store may spend one window's allowance before its first byte.
//
// The cluster cache and the blocklet index see a budget through the
// bp::BlobBudget port; the functions below take a NULL budget as "no
// budget" (everything allowed, nothing counted) where the comment says so.
// Misuse (operation 1 given to the read checks, an operation above 2, a
// mask above 7 to the text) stops the process.
//
// No lock: a budget belongs to one store.
#pragma once

#include <cstdint>
#include <string>

#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_blob_budget;
struct bp_settings_t;
struct error_stack;

inline constexpr uint32_t BP_BLOB_BUDGET_CLUSTER_HEADER_READS = 0;
inline constexpr uint32_t BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1;
// (2, "IndexBucketReads", is BP_BLOB_BUDGET_INDEX_BUCKET_READS of the
// index.)
inline constexpr uint32_t BP_BLOB_BUDGET_MAX_CHECKED_OUT = 262144;

// window bytes per step (above 0); allowances per step, -1 unlimited.
[[nodiscard]] bp_blob_budget* bp_blob_budget_create(int64_t window, int64_t read_allowance, int64_t write_allowance,
                                                    uint32_t mask);
// From BLOBBudgetWindow (111), BLOBBudgetReadCount (112),
// BLOBBudgetWriteCount (113) and BLOBBudgetOperations (110).
[[nodiscard]] bp_blob_budget* bp_blob_budget_create_from_settings(const bp_settings_t* settings);
// Nothing limited.
[[nodiscard]] bp_blob_budget* bp_blob_budget_create_unlimited();
void bp_blob_budget_destroy(bp_blob_budget* budget);
void bp_blob_budget_check(const bp_blob_budget* budget);
// The budget as the engine's port (the same object).
bp::BlobBudget* bp_blob_budget_port(bp_blob_budget* budget);

// budget may be NULL in these four.
void bp_blob_budget_add_bytes(bp_blob_budget* budget, uint64_t bytes);
// Whether one more operation 0 or 2 is allowed.
bool bp_blob_budget_check_operation(const bp_blob_budget* budget, uint32_t operation);
void bp_blob_budget_spend_operation(bp_blob_budget* budget, uint32_t operation);
// Whether a header write of the cluster is allowed: one more operation 1
// is, or the cluster was charged already.
bool bp_blob_budget_check_cluster(const bp_blob_budget* budget, uint32_t cluster);

// Charges one operation 1 for a cluster not yet checked out (up to 262144
// clusters are remembered; beyond that nothing is added or charged).
void bp_blob_budget_checkout_cluster(bp_blob_budget* budget, uint32_t cluster);
uint64_t bp_blob_budget_checkout_count(const bp_blob_budget* budget);
int64_t bp_blob_budget_get_read_budget(const bp_blob_budget* budget);
int64_t bp_blob_budget_get_write_budget(const bp_blob_budget* budget);

// The mask as text: "Disabled" for 0, else the names in table order joined
// by "," (a mask above 7 stops the process).
std::string bp_blob_budget_mask_to_text(uint32_t mask);
// "Disabled" (any case) or names joined by ",", each exactly a name in any
// case without surrounding blanks; else code 9 "\"%s\" is not the name of an
// operation which can be budgeted.". *mask is set only on success.
[[nodiscard]] error_stack* bp_blob_budget_mask_from_text(const char* text, uint32_t* mask);
// Code 9 "The BLOB budget mask has invalid bits set." above 7.
[[nodiscard]] error_stack* bp_blob_budget_validate_mask(int64_t mask);
