// Named shared memory segments: one process creates a segment and passes
// its key text to another, which attaches to it, so bulk data moves between
// processes on one host without a socket. Two kinds work here: POSIX
// shared memory objects (mapped with mmap) and XSI segments (shmat); the
// Windows kind is known by name only and refused.
//
// States: created (exists in the system, no record) -> attached (record,
// mapped) -> detached (record, not mapped: the field accessors refuse) ->
// record destroyed. Removal from the system is separate; a removed segment
// disappears when its last user detaches.
//
// Failures of the system come back as error stacks; wrong arguments and use
// of an unmapped record's fields are assertions. A record belongs to one
// user at a time; nothing is locked.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct error_stack;
struct rope;

inline constexpr uint32_t BV_SHM_POSIX = 1;
inline constexpr uint32_t BV_SHM_WINDOWS = 2;
inline constexpr uint32_t BV_SHM_XSI = 3;

// Attach modes.
inline constexpr int BV_SHM_READ_ONLY = 1;
inline constexpr int BV_SHM_READ_WRITE = 3;

struct bv_shared_memory {
  uint32_t magic1;
  int32_t descriptor;   // POSIX descriptor or XSI segment id; -1 when none
  uint64_t length;
  rope* name;           // POSIX object name or XSI key in decimal
  void* address;        // NULL when not mapped
  uint64_t open_flags;  // shm_open flags: 0 read-only, 2 read-write
  uint32_t kind;
  uint32_t magic2;
};

// Creates a segment of length bytes with the permission bits and writes its
// key text into the empty rope. The prefix may not hold '/'. The segment
// stays in the system; no record is kept.
[[nodiscard]] error_stack* bv_shared_memory_create(const char* prefix, uint64_t length, mode_t permissions,
                                                   uint32_t kind, rope* key);
// Attaches to the segment the key text names; *out is set only on success
// (bv_shared_memory_destroy frees it). mode BV_SHM_READ_ONLY or
// BV_SHM_READ_WRITE.
[[nodiscard]] error_stack* bv_shared_memory_attach(const rope* key, uint32_t kind, int mode, bv_shared_memory** out);
// Unmaps or detaches; the record keeps its name and descriptor.
[[nodiscard]] error_stack* bv_shared_memory_detach(bv_shared_memory* segment);
// Deletes the segment from the system.
[[nodiscard]] error_stack* bv_shared_memory_remove(bv_shared_memory* segment);
// Frees the record (closing a POSIX descriptor); the segment itself is
// neither unmapped nor removed. Nothing for NULL.
void bv_shared_memory_destroy(bv_shared_memory* segment);

// Fields of a mapped segment.
void* bv_shared_memory_address(const bv_shared_memory* segment);
uint64_t bv_shared_memory_length(const bv_shared_memory* segment);
uint32_t bv_shared_memory_kind(const bv_shared_memory* segment);
const char* bv_shared_memory_name(const bv_shared_memory* segment);
// "Posix Realtime shared memory", "Windows shared memory" or "XSI shared
// memory".
const char* bv_shared_memory_kind_name(const bv_shared_memory* segment);
void bv_shared_memory_check(const bv_shared_memory* segment);
