// The blob-store library's start and end, and the registry of open
// revirerazs through which the memory banks ask pools to give memory back
// when an allocation fails.
//
// States: not initialised -> bp_library_initialise -> initialised ->
// bp_library_finalise -> not initialised. The registry is started by the
// library's initialisation and stopped by its finalisation; misuse (a second
// start, use when stopped, a pool that is not registered) stops the process.
// Thread rule: the registry's mutex guards its array; reclaim runs under it
// on whichever thread failed to allocate.
#pragma once

#include <cstdint>

struct error_stack;

// What the registry needs of an open pool.
struct bp_registry_pool {
  // Releases memory; true when some was given back.
  bool (*release_memory)(bp_registry_pool* pool);
  // Index cycles held in memory (cache mode 2) and hybrid (mode 1).
  uint64_t (*cycles_in_mode)(const bp_registry_pool* pool, int mode);
};

[[nodiscard]] error_stack* bp_library_initialise();
void bp_library_finalise();
bool bp_library_is_initialised();

bool bp_revireraz_registry_is_started();
void bp_revireraz_registry_add(bp_registry_pool* pool);
void bp_revireraz_registry_remove(bp_registry_pool* pool);
bool bp_revireraz_registry_contains(const bp_registry_pool* pool);
// -1, 0 or 1: by cycles in mode 2, then in mode 1.
int bp_revireraz_registry_compare(const bp_registry_pool* a, const bp_registry_pool* b);
// The memory banks' reclaim function: asks the pool with the most cycles in
// memory first; false when none gave memory back or no registry runs.
bool bp_revireraz_registry_reclaim_callback();
