/*
 * Checks and names the lock kinds, with every function here passing its argument through the same
 * range check first.
 */
#include "revireraz/lib/blob/bp_blob_lock.h"

#include "lib_brisvane_c/low/low_log.h"

void bp_blob_lock_type_check(bp_blob_lock_type type) {
  // The enum is unsigned underneath, so one upper bound covers every bad value.
  if (type > BP_BLOB_LOCK_DELETE) BV_FAIL("Unknown BLOB lock type %d.", static_cast<int>(type));
}

const char* bp_blob_lock_type_name(bp_blob_lock_type type) {
  bp_blob_lock_type_check(type);
  static const char* const kNames[] = {"Unlocked", "Read", "Write", "Delete"};
  return type <= BP_BLOB_LOCK_DELETE ? kNames[type] : "";
}

bool bp_blob_lock_type_is_locked(bp_blob_lock_type type) {
  bp_blob_lock_type_check(type);
  return type != BP_BLOB_UNLOCKED;
}
