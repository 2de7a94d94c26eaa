// The kinds of lock a thread can hold on a BLOB tag (see bp_blob_space.h):
// Read shares the tag's reader/writer lock, Write takes it alone, and Delete
// takes it alone once every thread that references the tag has asked to
// delete it. Unlocked is never an argument of a lock or unlock. A value
// above Delete is a caller's bug and stops the process.
#pragma once

#include <cstdint>

enum bp_blob_lock_type : uint32_t {
  BP_BLOB_UNLOCKED = 0,
  BP_BLOB_LOCK_READ = 1,
  BP_BLOB_LOCK_WRITE = 2,
  BP_BLOB_LOCK_DELETE = 3,
};

// "Unlocked", "Read", "Write", "Delete".
const char* bp_blob_lock_type_name(bp_blob_lock_type type);
void bp_blob_lock_type_check(bp_blob_lock_type type);
// True for Read, Write and Delete.
bool bp_blob_lock_type_is_locked(bp_blob_lock_type type);
