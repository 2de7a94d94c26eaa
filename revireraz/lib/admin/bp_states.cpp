/*
 * Keeps a numbered array of 64-bit state values behind a mutex and stores it as a little-endian
 * file sealed with an MD5 digest. Changes mark the object dirty and raise a counter; a save copies
 * the image under the lock, writes it without the lock, and uses the counter to see whether the
 * copy is still current. A load tries the main file, then the backup, which bp_states_backup
 * refreshes from the main file. States absent from a shorter file keep the defaults in the table.
 */
#include "revireraz/lib/admin/bp_states.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint32_t kMagic1 = 0xE86EDB42;
constexpr uint32_t kMagic2 = 0xDE3946EC;
// The dead patterns are the bitwise complements of the live ones, so a destroyed object cannot
// match the live check by a partial overwrite of the pattern.
constexpr uint32_t kDead1 = 0x179124BD;
constexpr uint32_t kDead2 = 0x21C6B913;
constexpr uint64_t kMaxFileBytes = 102400;
constexpr const char* kMainPart = "admin/states.dat";
constexpr const char* kBackupPart = "backup/admin/states.dat";

struct Row {
  const char* name;
  uint64_t value;
};

// The position of a row is its state number, so the order must follow the BP_STATES_ constants;
// get, set, the names and the defaults rely on it. Rows with BP_STATES_UNSET are resolved from the
// settings when first asked for.
constexpr Row kRows[BP_STATES_COUNT] = {
    {"BP_STATES_HAS_SIFTED_INDEX", 0},
    {"BP_STATES_UNCLEAN_SHUTDOWN", 0},
    {"BP_STATES_REPOPULATE_INDEX_CLUSTER", 0},
    {"BP_STATES_INTEGRITY_TAG", 0},
    {"BP_STATES_UPGRADE_CLUSTER_HEADER_STATE", 0},
    {"BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT", 0},
    {"BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT", 0},
    {"BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION", 0},
    {"BP_STATES_MAX_CLUSTER_RUN_SIZE", 0},
    {"BP_STATES_MIN_INDEX_FREQUENCY", 0},
    {"BP_STATES_MAX_INDEX_FREQUENCY", 0},
    {"BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC", 1},
    {"BP_STATES_INITIAL_COMPRESSION_FUNCTION", BP_STATES_UNSET},
    {"BP_STATES_LAST_BLOB_SEQUENCE_NUMBER", 0},
    {"BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET", 0},
    {"BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET", 0},
    {"BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP", 0},
    {"BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE", 0},
    {"BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS", 0},
    {"BP_STATES_REFERENCE_JOURNAL_TAIL_OFFSET", 0},
    {"BP_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET", 0},
    {"BP_STATES_REFERENCE_COUNTS_SUSPECT", 0},
    {"BP_STATES_CLUSTER_CACHE2_INDEX_AGE", 0},
    {"BP_STATES_MASTER_JOURNAL_COUNT", 0},
    {"BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED", 1},
    {"BP_STATES_BLOB_REFERENCE_COUNTS_INVALID", 0},
    {"BP_STATES_STORE_COMPACT_CLUSTERS", BP_STATES_UNSET},
    {"BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG", 0},
    {"BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES", 0},
    {"BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS", 0},
    {"BP_STATES_CLUSTER_TABLE_VERIFY", 0x0d80313e},
    {"BP_STATES_BLOB_TREE_SUB_TREE_COUNT", 0},
    {"BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME", 0xffffffff},
    {"BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME", 0xffffffff},
    {"BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME", 0xffffffff},
    {"BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME", 0xffffffff},
    {"BP_STATES_COMPACT_DISABLED", 0},
    {"BP_STATES_RCVOL_PHASE", BP_RCVOL_PHASE_IDLE},
    {"BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT", 0},
    {"BP_STATES_CLUSTER_BODY_EPOCH", 0},
    {"BP_STATES_CLUSTER_UPGRADE_USAGE_STATS", 0},
    {"BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY", 0},
};

// Used by the load to choose which values to warn about; it does not restrict what bp_states_set
// accepts.
bool IsBooleanState(uint64_t number) {
  return number == BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED || number == BP_STATES_BLOB_REFERENCE_COUNTS_INVALID ||
         number == BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES || number == BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS ||
         number == BP_STATES_CLUSTER_UPGRADE_USAGE_STATS;
}

void CheckNumber(uint32_t number) {
  // Tests against the known count and not the array's size, so extra values from a longer file
  // cannot be reached by number.
  if (number >= BP_STATES_COUNT) BV_FAIL("State out of range.");
}

// A states image is whole when it is at least a count and a digest long and
// its last 16 bytes are the MD5 of the rest.
bool DigestHolds(const std::vector<uint8_t>& bytes) {
  // The size test comes first because size() - 16 would wrap for a shorter buffer.
  return bytes.size() >= 17 && sf_md5_buffer_matches(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16);
}

enum class Read { kGood, kMissing, kDamaged, kUnreadable };

// The error object is used up here, so the caller learns the outcome from the result alone, and
// bytes hold a usable image only with kGood. The fallback flag changes nothing but the wording of
// the warnings.
Read ReadImage(bv_log* log, const std::string& path, bool fallback_follows, std::vector<uint8_t>* bytes) {
  bool missing = false;
  error_stack* e = bp_file_read_prefix(path.c_str(), kMaxFileBytes, bytes, &missing);
  const char* tail = fallback_follows ? " Trying to read backup file..." : "";
  if (e != nullptr) {
    errstack_destroy(e);
    // Unlike the missing and damaged cases, this one writes no warning.
    if (!missing) return Read::kUnreadable;
    BP_LOG(log, LOG_WARNING, "The states file %s is missing.%s", path.c_str(), tail);
    return Read::kMissing;
  }
  if (!DigestHolds(*bytes)) {
    BP_LOG(log, LOG_WARNING, "States file %s checksum mismatch.%s", path.c_str(), tail);
    return Read::kDamaged;
  }
  return Read::kGood;
}

}  // namespace

struct bp_states {
  uint32_t magic1 = kMagic1;
  std::vector<uint64_t> values;  // guarded by mutex
  bool dirty = false;            // guarded by mutex
  uint64_t changes = 0;          // guarded by mutex; counts changes so a save knows what it wrote
  bv_mutex mutex;
  uint32_t magic2 = kMagic2;

  // Reset runs without the lock because no other thread can know the object yet.
  bp_states() {
    bv_mutex_initialise(&mutex, "bp_states_mutex", kBvMutexRankNone);
    Reset();
  }
  ~bp_states() { bv_mutex_finalise(&mutex); }

  // Caller holds mutex.
  void Reset() {
    // Also cuts the array back to the known count, dropping extra values from an earlier load. The
    // dirty flag is left as it was.
    values.assign(BP_STATES_COUNT, 0);
    for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) values[i] = kRows[i].value;
  }
  // The caller holds the mutex and calls this for every change of a value; a change without it
  // would not be picked up by an unforced save.
  void Touch() {
    dirty = true;
    ++changes;
  }
  // The caller holds the mutex. The image is a 4-byte count, 8 bytes for each value and the
  // 16-byte digest, so 40 values give 4 + 320 + 16 = 340 bytes.
  std::vector<uint8_t> Image() const {
    std::vector<uint8_t> image(8 * values.size() + 20);
    en_put_le(image.data(), 4, values.size());
    for (size_t i = 0; i < values.size(); ++i) en_put_le(image.data() + 4 + 8 * i, 8, values[i]);
    sf_md5_buffer(image.data(), image.size() - 16, image.data() + image.size() - 16);
    if (image.size() != 8 * values.size() + 20) BV_FAIL("Serialised states size is incorrect.");
    return image;
  }
};

// The caller owns the object and gives it back through bp_states_destroy.
bp_states* bp_states_create() { return new bp_states(); }

void bp_states_check(const bp_states* s) {
  if (s == nullptr) BV_FAIL("States is NULL.");
  if (s->magic1 != kMagic1) BV_FAIL("States MAG1.");
  if (s->magic2 != kMagic2) BV_FAIL("States MAG2.");
  // A larger array is accepted, since loading a longer file grows it.
  if (s->values.size() < BP_STATES_COUNT) BV_FAIL("States array.");
  if (!bv_mutex_is_valid(&s->mutex)) BV_FAIL("States mutex.");
}

// No other thread may still use the object or wait for its mutex, because the destructor finalises
// the mutex.
void bp_states_destroy(bp_states* s) {
  bp_states_check(s);
  s->magic1 = kDead1;
  s->magic2 = kDead2;
  delete s;
}

// Replaces the first match and keeps what surrounds it: "/pool/admin/states.dat" becomes
// "/pool/backup/admin/states.dat". A path without that part gives an empty string, which the
// callers take to mean that there is no backup.
std::string bp_states_backup_path(const char* path) {
  std::string p = path;
  size_t at = p.find(kMainPart);
  if (at == std::string::npos) return std::string();
  return p.substr(0, at) + kBackupPart + p.substr(at + std::strlen(kMainPart));
}

error_stack* bp_states_load(bp_states* s, bv_log* log, bp_statistics_t* stats, const char* path, bool read_only) {
  bp_states_check(s);
  std::string main_path = path;
  std::string backup_path = bp_states_backup_path(path);
  // Recovery rewrites the main file, so a read-only load does without the backup altogether.
  bool can_fall_back = !read_only && !backup_path.empty();
  std::vector<uint8_t> bytes;
  if (ReadImage(log, main_path, can_fall_back, &bytes) != Read::kGood) {
    bool recovered = false;
    if (can_fall_back && ReadImage(log, backup_path, false, &bytes) == Read::kGood) {
      // The good backup becomes the main file again; a failure here only
      // means the next open falls back once more.
      if (error_stack* e = bp_file_replace(main_path.c_str(), bytes.data(), bytes.size())) errstack_destroy(e);
      recovered = true;
    }
    if (!recovered) {
      // The files are read without the lock; it is taken once the values change. After this
      // failure the object holds the defaults, not leftovers.
      bv::MutexLock hold(&s->mutex);
      s->Reset();
      return errstack_create(BP_ERR_POOL_IO, "Unable to read the states files.");
    }
  }

  bv::MutexLock hold(&s->mutex);
  uint64_t count = en_get_le(bytes.data(), 4);
  // The count comes from four bytes, so this cannot overflow: a count of 2 expects 36 bytes. The
  // exact match is also what keeps the loop below inside the buffer.
  uint64_t expected = 8 * count + 20;
  // Done before the length test, so an invalid file leaves plain defaults. It also provides the
  // values for states that a shorter file lacks.
  s->Reset();
  if (bytes.size() != expected) {
    error_stack* e = errstack_create(BP_ERR_CORRUPT, "States file length is %lu. Expected %lu.",
                                     static_cast<unsigned long>(bytes.size()), static_cast<unsigned long>(expected));
    errstack_add(e, "The states file \"%s\" is invalid.", path);
    return e;
  }
  // Extra values of a longer file are kept, so the next save writes them back instead of dropping
  // them.
  if (count > s->values.size()) s->values.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t value = en_get_le(bytes.data() + 4 + 8 * i, 8);
    if (i >= BP_STATES_COUNT) {
      BP_LOG(log, LOG_WARNING, "State field %d is invalid.", static_cast<int>(i));
    } else if (IsBooleanState(i) && value > 1) {
      BP_LOG(log, LOG_WARNING, "State \"%s\" contains invalid value (%ld). Should contain a boolean (0/1) value.",
             kRows[i].name, static_cast<long>(value));
    }
    // The warnings above do not stop the load; the value is stored as it was read.
    s->values[i] = value;
  }
  // The object now holds states that the file lacks. Marking it dirty makes the next save write
  // them, and the statistic grows by 8 bytes for each one, so two missing states add 16.
  if (!read_only && count < BP_STATES_COUNT) {
    if (stats != nullptr)
      bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(8 * s->values.size() + 20 - bytes.size()));
    s->Touch();
  }
  return nullptr;
}

error_stack* bp_states_save(bp_states* s, bp_statistics_t*, bv_log*, const char* path, bool force) {
  bp_states_check(s);
  std::vector<uint8_t> image;
  uint64_t written_changes = 0;
  {
    // The lock covers the copy and the counter together, so both describe the same moment. It is
    // released before the file is written, and other threads can go on using the states meanwhile.
    bv::MutexLock hold(&s->mutex);
    if (!force && !s->dirty) return nullptr;
    image = s->Image();
    written_changes = s->changes;
  }
  // On failure the dirty flag is not cleared, so a later save tries again.
  if (error_stack* e = bp_file_replace(path, image.data(), image.size())) {
    bp_wrapper_set_error_code(e, true);
    errstack_add(e, "Error writing states to states file.");
    return e;
  }
  bv::MutexLock hold(&s->mutex);
  // A change made while the file was written is not in it: stay dirty.
  if (s->changes == written_changes) s->dirty = false;
  return nullptr;
}

// Copies the bytes of the main file, not the object in memory, so changes that are still unsaved
// do not reach the backup.
error_stack* bp_states_backup(bv_log* log, bp_statistics_t* stats, const char* path) {
  std::string backup_path = bp_states_backup_path(path);
  // A path that has no backup counterpart is a success with nothing to do.
  if (backup_path.empty()) return nullptr;
  uint64_t old_size = 0;
  uint64_t allocated = 0;
  bool existed = false;
  if (error_stack* e = bp_wrapper_file_size(true, backup_path.c_str(), &old_size, &allocated, &existed)) {
    // An error for a file that exists is passed on; a backup that is missing counts as size 0 and
    // is created below.
    if (existed) return e;
    errstack_destroy(e);
    old_size = 0;
  }
  if (!existed) BP_LOG(log, LOG_WARNING, "The states backup file %s is missing.", backup_path.c_str());
  std::vector<uint8_t> bytes;
  bool missing = false;
  if (error_stack* e = bp_file_read_prefix(path, kMaxFileBytes, &bytes, &missing)) {
    bp_wrapper_set_error_code(e, true);
    return e;
  }
  if (error_stack* e = bp_file_replace(backup_path.c_str(), bytes.data(), bytes.size())) {
    bp_wrapper_set_error_code(e, true);
    return e;
  }
  uint64_t new_size = bytes.size();
  // The comparison also keeps the unsigned difference from wrapping when the backup shrinks.
  if (stats != nullptr && new_size > old_size)
    bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(new_size - old_size));
  return nullptr;
}

uint64_t bp_states_get(bp_states* s, uint32_t number) {
  bp_states_check(s);
  CheckNumber(number);
  bv::MutexLock hold(&s->mutex);
  return s->values[number];
}

void bp_states_set(bp_states* s, uint32_t number, uint64_t value) {
  bp_states_check(s);
  CheckNumber(number);
  bv::MutexLock hold(&s->mutex);
  // Writing the value already held leaves the object clean, which saves a needless file write.
  if (s->values[number] == value) return;
  s->values[number] = value;
  s->Touch();
}

// Reads and writes under one lock, so of two threads that both exchange 0 for 1, exactly one gets
// the 0 back.
uint64_t bp_states_exchange(bp_states* s, uint32_t number, uint64_t value) {
  bp_states_check(s);
  CheckNumber(number);
  bv::MutexLock hold(&s->mutex);
  uint64_t old = s->values[number];
  if (old != value) {
    s->values[number] = value;
    s->Touch();
  }
  return old;
}

bool bp_states_is_dirty(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  return s->dirty;
}

// May be larger than BP_STATES_COUNT after a longer file was loaded.
uint32_t bp_states_count(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  return static_cast<uint32_t>(s->values.size());
}

int32_t bp_states_get_initial_compression(bp_states* s, const bp_settings_t* settings) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  // The reference points into the array and stays valid because the lock keeps a load from
  // resizing it.
  uint64_t& v = s->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION];
  if (v == BP_STATES_UNSET) {
    // Copied from setting 5 once and then kept, so a later change of the setting does not alter
    // the answer.
    v = static_cast<uint64_t>(bp_settings_get_int(settings, 5));
    s->Touch();
  }
  return static_cast<int32_t>(v);
}

bool bp_states_get_store_compact_clusters(bp_states* s, const bp_settings_t* settings) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  uint64_t& v = s->values[BP_STATES_STORE_COMPACT_CLUSTERS];
  if (v == BP_STATES_UNSET) {
    // Any nonzero setting 156 is stored as 1, and the result is then fixed in the same way as the
    // initial compression.
    v = bp_settings_get_int(settings, 156) != 0 ? 1 : 0;
    s->Touch();
  }
  return v == 1;
}

uint64_t bp_states_next_cluster_body_epoch(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  // Adds before returning, so a start value of 0 makes the first epoch 1. A result of 0 can
  // therefore only come from wrapping around.
  uint64_t v = ++s->values[BP_STATES_CLUSTER_BODY_EPOCH];
  if (v == 0) BV_FAIL("Invalid cluster body epoch number found (possible overflow).");
  s->Touch();
  return v;
}

uint64_t bp_states_next_blob_sequence_number(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  uint64_t v = ++s->values[BP_STATES_LAST_BLOB_SEQUENCE_NUMBER];
  // The number must stay positive as a signed 64-bit value, so the highest one given out is 2^63 -
  // 1.
  if (static_cast<int64_t>(v) < 1) BV_FAIL("Invalid BLOB sequenece number found (possible overflow).");
  s->Touch();
  return v;
}

uint32_t bp_states_next_sub_tree_id(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  uint64_t& v = s->values[BP_STATES_BLOB_TREE_SUB_TREE_COUNT];
  // Returns the stored value and then adds one, so IDs start at 0 by default. 0xffffffff can still
  // be given out; it leaves 0x100000000 behind, and the next call stops here.
  if (v > 0xffffffffULL) BV_FAIL("Next sub-tree ID is out of range.");
  uint32_t id = static_cast<uint32_t>(v);
  ++v;
  s->Touch();
  return id;
}

bool bp_states_rcvol_running(bp_states* s) {
  // Takes one copy of the phase, so both comparisons judge the same value even if another thread
  // changes it.
  uint64_t phase = bp_states_get(s, BP_STATES_RCVOL_PHASE);
  return phase == BP_RCVOL_PHASE_PREPARING || phase == BP_RCVOL_PHASE_REBUILDING;
}

// Ignores letter case. A null or unknown name gives -1, which the caller must test before using
// the result as a state number.
int32_t bp_states_index_by_name(const char* name) {
  if (name == nullptr) return -1;
  for (uint32_t i = 0; i < BP_STATES_COUNT; ++i)
    if (strcasecmp(kRows[i].name, name) == 0) return static_cast<int32_t>(i);
  return -1;
}

// Returns a pointer into the static table, which the caller must not free.
const char* bp_states_name(uint32_t number) {
  if (number >= BP_STATES_COUNT) BV_FAIL("State value is unknown.");
  return kRows[number].name;
}

// The formula has to match Image. The answer holds for this moment, since a load may change the
// number of values.
uint64_t bp_states_get_serialised_size(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  return 8 * s->values.size() + 20;
}

std::vector<uint8_t> bp_states_serialise(bp_states* s) {
  bp_states_check(s);
  bv::MutexLock hold(&s->mutex);
  return s->Image();
}

error_stack* bp_states_quarantine_attach(bp_states* s, bp::QuarantinePort* quarantine, bv_quarantine_event* event,
                                         bv_log* log) {
  // The lock is held while the image is made and is free again before the quarantine is called.
  std::vector<uint8_t> image = bp_states_serialise(s);
  return quarantine->attach(event, log, "serialized states", image.data(), image.size());
}
