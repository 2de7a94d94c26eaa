/*
 * Creates, maps and removes shared memory through one interface over XSI and POSIX segments, with
 * the system calls reached through bv_os_shm. Create finds an unused key, writes it to the
 * caller's rope and drops its own record, while the segment stays in the system. Attach opens that
 * key, asks for the size, maps the segment and returns a record; detach unmaps it, remove takes
 * the segment out of the system and destroy frees the record. Failures of these system calls in
 * create, attach, detach and remove come back as error stacks, while misuse goes to BV_FAIL.
 */
#include "lib_brisvane_c/bv_shared_memory.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_shm.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0xD68690F4u;
constexpr uint32_t kMagic2 = 0xCFBED88Eu;
// Written over the live words just before the record is freed, so the two states cannot be
// confused by the check.
constexpr uint32_t kDeadMagic1 = 0x29796F0Bu;
constexpr uint32_t kDeadMagic2 = 0x30412771u;

constexpr char kDigits62[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Candidates pid, pid + 62, ... below pid + 62^4.
constexpr uint64_t kCandidates = 238328;

bv_shared_memory* MakeRecord(uint32_t kind, uint64_t length, const char* name) {
  auto* s = static_cast<bv_shared_memory*>(mem_alloc(sizeof(bv_shared_memory)));
  s->magic1 = kMagic1;
  // Means that nothing is open: destroy closes a POSIX descriptor only when it is not -1, so a
  // record whose open failed can be destroyed too.
  s->descriptor = -1;
  s->length = length;
  s->name = rope_create_from_text(name);
  s->address = nullptr;
  s->open_flags = 0;
  s->kind = kind;
  s->magic2 = kMagic2;
  return s;
}

void CheckKind(uint32_t kind) {
  if (kind == 0 || kind == 4 || kind > 4) BV_FAIL("Invalid shared memory type.");
}

void CheckMapped(const bv_shared_memory* s) {
  bv_shared_memory_check(s);
  if (s->address == nullptr) BV_FAIL("Shared memory segment is not mapped.");
}

error_stack* FromErrno(int e, const char* format, const char* argument) {
  return errstack_from_errno_value(e, format, argument);
}

// The six "X" of the name template become n's base-62 digits, least
// significant first.
void FillCandidate(char* name, size_t x_at, uint64_t n) {
  // For n = 1000 the remainders are 8, 16 and then zeros, giving "IQAAAA". Adding 62 changes only
  // the digits after the first: 1062 gives "IRAAAA".
  for (size_t i = 0; i < 6; ++i) {
    name[x_at + i] = kDigits62[n % 62];
    n /= 62;
  }
}

// Draws random 32-bit keys until one is free. IPC_EXCL makes shmget refuse a key in use with
// EEXIST, the one error that leads to another draw. On success the name template gives way to the
// key in decimal, which attach parses.
error_stack* CreateXsi(bv_shared_memory* s, mode_t permissions) {
  for (;;) {
    uint32_t key = static_cast<uint32_t>(ms_random_seed() & 0xFFFFFFFFu);
    int id = bv_os_shm.shmget(static_cast<key_t>(key), s->length, static_cast<int>(permissions) | IPC_CREAT | IPC_EXCL);
    if (id >= 0) {
      s->descriptor = id;
      // The key text holds only the 32 bits the system uses: a whole 64-bit
      // seed above the signed range could not be read back by an attach.
      rope_printf_into(s->name, "%lu", static_cast<unsigned long>(key));
      return nullptr;
    }
    if (errno != EEXIST) return FromErrno(errno, "Error creating %s.", rope_data_const(s->name));
  }
}

error_stack* CreatePosix(bv_shared_memory* s, mode_t permissions) {
  char name[300];
  // The template ends in six "X", so they start six from the end: "/abXXXXXX" has 9 characters and
  // x_at is 3. With the prefix held to 200 characters, the whole name fits the 300-byte buffer.
  size_t x_at = strlen(rope_data_const(s->name)) - 6;
  snprintf(name, sizeof name, "%s", rope_data_const(s->name));
  uint64_t first = static_cast<uint64_t>(ms_get_pid());
  int last_errno = EEXIST;
  for (uint64_t i = 0; i < kCandidates; ++i) {
    FillCandidate(name, x_at, first + i * 62);
    // O_EXCL makes the open fail when the name exists, so a segment made by someone else is never
    // taken over or resized.
    int fd = bv_os_shm.shm_open(name, O_CREAT | O_EXCL | O_RDWR, permissions);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc;
    do {
      // A new POSIX object has size zero and must be given its length before it can be mapped; an
      // interrupted call is repeated.
      rc = bv_os_shm.ftruncate(fd, static_cast<off_t>(s->length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      s->descriptor = fd;
      rope_set_text(s->name, name);
      return nullptr;
    }
    // Leave nothing behind for a candidate that could not be sized.
    last_errno = errno;
    // The errno of the failed sizing is saved before these calls, which may overwrite it.
    bv_os_shm.close(fd);
    bv_os_shm.shm_unlink(name);
  }
  return FromErrno(last_errno, "Error creating %s.", name);
}

}  // namespace

void bv_shared_memory_check(const bv_shared_memory* segment) {
  if (segment == nullptr) BV_FAIL("Is NULL.");
  if (segment->magic1 != kMagic1) BV_FAIL("MAG1.");
  if (segment->magic2 != kMagic2) BV_FAIL("MAG2.");
}

// The key rope must come in empty and is filled only on success. XSI and POSIX share the name
// template, but for XSI it serves just as the label in an error message.
error_stack* bv_shared_memory_create(const char* prefix, uint64_t length, mode_t permissions, uint32_t kind,
                                     rope* key) {
  if (rope_length(key) != 0) BV_FAIL("Rope not empty.");
  if (strchr(prefix, '/') != nullptr) BV_FAIL("Name contains one or more / characters.");
  if (strlen(prefix) > 200) BV_FAIL("Shared memory name prefix is too long.");
  CheckKind(kind);
  if (kind != BV_SHM_XSI && kind != BV_SHM_POSIX)
    BV_FAIL("Attempted to use invalid shared memory type: %d on OS_UNX build.", kind);
  rope* name = rope_create_from_text(nullptr);
  rope_printf_into(name, "%s%sXXXXXX", "/", prefix);
  bv_shared_memory* s = MakeRecord(kind, length, rope_data_const(name));
  rope_destroy(name);
  error_stack* error = kind == BV_SHM_XSI ? CreateXsi(s, permissions) : CreatePosix(s, permissions);
  if (error == nullptr) rope_set_text(key, rope_data_const(s->name));
  // Closes the creator's POSIX descriptor and frees the record, not the segment: that lives on
  // under its key until it is removed.
  bv_shared_memory_destroy(s);
  return error;
}

// Open, size and map run in turn, each only while error is null, so the first failure falls
// through to one cleanup at the end. The caller gets a record only on success and must destroy it.
error_stack* bv_shared_memory_attach(const rope* key, uint32_t kind, int mode, bv_shared_memory** out) {
  *out = nullptr;
  if (mode != BV_SHM_READ_ONLY && mode != BV_SHM_READ_WRITE) BV_FAIL("Invalid attach mode flags.");
  CheckKind(kind);
  if (kind == BV_SHM_WINDOWS) BV_FAIL("Incompatible OS. This function must be called on Windows.");
  bv_shared_memory* s = MakeRecord(kind, 0, rope_data_const(key));
  s->open_flags = mode == BV_SHM_READ_WRITE ? O_RDWR : O_RDONLY;
  const char* text = rope_data_const(s->name);
  error_stack* error = nullptr;
  int xsi_id = -1;
  if (kind == BV_SHM_POSIX) {
    s->descriptor = bv_os_shm.shm_open(text, static_cast<int>(s->open_flags), 0);
    if (s->descriptor < 0) error = errstack_from_errno("Error opening shared memory segment.");
  } else {
    int64_t number = 0;
    const char* complaint = bv_string_to_i64(text, &number);
    if (complaint != nullptr) {
      error = errstack_create(kErrInvalid, "Error parsing shared memory key: %s", complaint);
    } else {
      // Masking to 32 bits brings back the key that CreateXsi printed as unsigned: 4294967295
      // becomes the key_t value -1. Size 0 and no flags look up an existing segment without
      // creating one.
      xsi_id = bv_os_shm.shmget(static_cast<key_t>(static_cast<uint64_t>(number) & 0xFFFFFFFFu), 0, 0);
      if (xsi_id < 0) error = errstack_from_errno("Error opening shared memory segment.");
      s->descriptor = xsi_id;
    }
  }
  if (error == nullptr) {
    if (kind == BV_SHM_POSIX) {
      struct stat status;
      int rc;
      do {
        rc = bv_os_shm.fstat(s->descriptor, &status);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0)
        s->length = static_cast<uint64_t>(status.st_size);
      else
        error = FromErrno(errno, "Error getting %s size.", text);
    } else {
      struct shmid_ds status;
      if (bv_os_shm.shmctl(xsi_id, IPC_STAT, &status) == 0)
        s->length = status.shm_segsz;
      else
        error = FromErrno(errno, "Error getting %s size.", text);
    }
  }
  if (error == nullptr) {
    void* address;
    if (kind == BV_SHM_POSIX) {
      int protection = mode == BV_SHM_READ_WRITE ? PROT_READ | PROT_WRITE : PROT_READ;
      // Maps the size just read from the system. An empty object fails here, since mmap refuses a
      // length of zero.
      address = bv_os_shm.mmap(nullptr, s->length, protection, MAP_SHARED, s->descriptor, 0);
      if (address == MAP_FAILED) address = nullptr;
    } else {
      address = bv_os_shm.shmat(xsi_id, nullptr, mode == BV_SHM_READ_ONLY ? SHM_RDONLY : 0);
      if (address == reinterpret_cast<void*>(-1)) address = nullptr;
    }
    if (address == nullptr) {
      // Read at once, before building the error can change errno.
      int e = errno;
      error = errstack_create(bv_error_code_from_errno(e), "%s. Error mapping shared memory segment \"%s\".",
                              bv_error_text(e), bv_shared_memory_kind_name(s));
    }
    s->address = address;
  }
  if (error != nullptr) {
    // Both the kind name and text come from the record, so the line is added before destroy frees
    // it.
    errstack_add(error, "Error attaching to %s with key %s.", bv_shared_memory_kind_name(s), text);
    bv_shared_memory_destroy(s);
    return error;
  }
  *out = s;
  return nullptr;
}

// The address is cleared even when the unmap fails, so a second detach stops in CheckMapped. Name
// and descriptor stay, which lets remove and destroy still work.
error_stack* bv_shared_memory_detach(bv_shared_memory* segment) {
  CheckMapped(segment);
  int rc = segment->kind == BV_SHM_XSI ? bv_os_shm.shmdt(segment->address)
                                       : bv_os_shm.munmap(segment->address, segment->length);
  error_stack* error = nullptr;
  if (rc != 0) error = FromErrno(errno, "Error unmapping %s segment.", bv_shared_memory_kind_name(segment));
  segment->address = nullptr;
  segment->length = 0;
  return error;
}

// Needs a valid record but no mapping, so it works before or after detach. It takes away the name
// or marks the XSI segment for removal; existing mappings stay usable until they are detached.
error_stack* bv_shared_memory_remove(bv_shared_memory* segment) {
  bv_shared_memory_check(segment);
  int rc = segment->kind == BV_SHM_XSI ? bv_os_shm.shmctl(segment->descriptor, IPC_RMID, nullptr)
                                       : bv_os_shm.shm_unlink(rope_data_const(segment->name));
  if (rc == 0) return nullptr;
  return FromErrno(errno, "Error removing %s segment.", bv_shared_memory_kind_name(segment));
}

// Accepts null. It does not unmap, so detach comes first; for XSI the descriptor is a segment id,
// which has nothing to close.
void bv_shared_memory_destroy(bv_shared_memory* segment) {
  if (segment == nullptr) return;
  bv_shared_memory_check(segment);
  if (segment->kind == BV_SHM_POSIX && segment->descriptor != -1) {
    if (bv_os_shm.close(segment->descriptor) != 0 && errno != EINTR && errno != EIO)
      BV_FAIL("close() returned an error (errno=%d).", errno);
  }
  segment->magic1 = kDeadMagic1;
  segment->magic2 = kDeadMagic2;
  rope_destroy(segment->name);
  mem_free(segment);
}

void* bv_shared_memory_address(const bv_shared_memory* segment) {
  CheckMapped(segment);
  return segment->address;
}

uint64_t bv_shared_memory_length(const bv_shared_memory* segment) {
  CheckMapped(segment);
  return segment->length;
}

uint32_t bv_shared_memory_kind(const bv_shared_memory* segment) {
  CheckMapped(segment);
  return segment->kind;
}

// The text belongs to the record and ends with it. Like the other accessors that call CheckMapped,
// this one is refused after detach, so copy the name earlier if it is needed later.
const char* bv_shared_memory_name(const bv_shared_memory* segment) {
  CheckMapped(segment);
  return rope_data_const(segment->name);
}

// Checks only the magic words, because attach and detach use it in error messages for records that
// may not be mapped.
const char* bv_shared_memory_kind_name(const bv_shared_memory* segment) {
  bv_shared_memory_check(segment);
  switch (segment->kind) {
    case BV_SHM_POSIX: return "Posix Realtime shared memory";
    case BV_SHM_WINDOWS: return "Windows shared memory";
    case BV_SHM_XSI: return "XSI shared memory";
    default: BV_FAIL("Unknown shared memory type"); return "";
  }
}
