/*
 * Keeps a table of numbered journal files, each with a state, and moves them between states under
 * one mutex. Open fills the table from the directory, compares the number of files with the stored
 * count and hands out the object only if all of that succeeds. Sessions then cycle through acquire
 * and release, which reuse free entries before creating files and gather leftover content in a
 * single retained journal. A recovery has to read the tag and cluster lists before it calls reset,
 * since reset empties the journals they come from. Close requires that no journal is still handed
 * out.
 */
#include "revireraz/lib/index/bp_master_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_regexp.h"
#include "lib_brisvane_c/dirread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/index/bp_journal.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

constexpr uint32_t kMagic1 = 0xD2718779;
constexpr uint32_t kMagic2 = 0xECB1C9D5;
constexpr uint32_t kDeadMagic1 = 0x2D8E7886;
constexpr uint32_t kDeadMagic2 = 0x134E362A;

struct Entry {
  uint32_t state;
  // Value of the four digits in the file name. No path is stored; reset rebuilds it from this
  // number and the directory.
  uint64_t number;
  // Null exactly while the entry is unreadable, so a loop over the entries must check the state
  // before it calls into the journal.
  bp_journal* journal;
};

}  // namespace

struct bp_master_journal {
  uint32_t magic1 = kMagic1;
  bv_mutex* mutex = nullptr;
  std::string directory;
  const bp_settings_t* settings = nullptr;
  bp_statistics_t* stats = nullptr;
  // May be null: set_count then succeeds without storing anything, and open skips the comparison
  // of counts.
  bp_states* states = nullptr;
  std::string states_path;
  bp::QuarantinePort* quarantine = nullptr;
  // Set when a corrupt file is met, when the directory had to be recreated, or when fewer files
  // exist than the stored count. Only a reset that succeeds to its end clears it.
  bool incomplete = false;
  // In directory order at first; acquire may sort it by number. Sorting, appending and erasing all
  // invalidate pointers from find and retained, so those are used only within one hold of the
  // mutex.
  std::vector<Entry> entries;
  uint32_t magic2 = kMagic2;
};

namespace {

using Master = bp_master_journal;

// Moves the file out and attaches the current settings to the event. Errors end here as a logged
// warning, so a failed quarantine does not make add_file fail.
void quarantine_file(Master* m, bv_log* log, const std::string& path) {
  if (m->quarantine == nullptr) return;
  std::string name = "corrupt journal file \"" + path + "\"";
  bv_quarantine_event* event = nullptr;
  error_stack* error = m->quarantine->create_event(log, name.c_str(), &event);
  if (error == nullptr) {
    error = m->quarantine->move_file(event, log, "journal file", path.c_str());
    if (error == nullptr) {
      std::vector<uint8_t> settings = bp_settings_serialize_values(m->settings);
      error = m->quarantine->attach(event, log, "serialized settings", settings.data(), settings.size());
    }
    uint64_t bytes = 0;
    // Runs whenever the event was created, even if the move or the attachment failed, so that the
    // event is closed and its byte count reaches both statistics. Its own error is chained to the
    // earlier one.
    error = errstack_chain(error, m->quarantine->end_event(event, log, &bytes));
    bp_statistics_add_pair(m->stats, log, BP_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes), BP_STAT_DISK,
                           static_cast<int64_t>(bytes));
  }
  if (error != nullptr) {
    errstack_add(error, "Error quarantining journal \"%s\".", path.c_str());
    if (log != nullptr) log_print_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, error);
    errstack_destroy(error);
  }
}

// Reads the digits just before the extension, so a full path works as well as a bare name. For
// "journal/0042.dat" the size is 16 and end is 12; the loop reads indexes 8 to 11 and gives 42.
uint64_t number_of(const std::string& path) {
  size_t end = path.size() - 4;  // ".dat"
  BV_ASSERT(bp_master_journal_is_journal_name(path.c_str()), "Not a journal file name.");
  uint64_t number = 0;
  for (size_t i = end - 4; i < end; ++i) {
    BV_ASSERT(path[i] >= '0' && path[i] <= '9', "Should not fail here.");
    number = number * 10 + static_cast<uint64_t>(path[i] - '0');
  }
  return number;
}

// Takes no lock itself: open calls it before anyone else can see the object, and reset calls it
// with the mutex held. Success means one entry was appended, even for a corrupt file.
error_stack* bp_master_journal_add_file(Master* m, bv_log* log, const std::string& path) {
  bp_journal* journal = nullptr;
  error_stack* error = bp_journal_open(path.c_str(), log, m->settings, m->stats, &journal);
  uint32_t state = BP_MASTER_JOURNAL_FREE;
  if (error != nullptr) {
    // Only corruption is absorbed. Any other error goes to the caller, and no entry is added for
    // the file.
    if (errstack_code(error) != BP_ERR_CORRUPT) return error;
    errstack_destroy(error);
    m->incomplete = true;
    BP_LOG(log, LOG_WARNING, "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.", path.c_str());
    quarantine_file(m, log, path);
    state = BP_MASTER_JOURNAL_UNREADABLE;
  } else if (!bp_journal_is_empty(journal)) {
    state = BP_MASTER_JOURNAL_RECOVERED;
  }
  BV_ASSERT(state != BP_MASTER_JOURNAL_UNREADABLE || journal == nullptr, "Expecting NULL.");
  BV_ASSERT(state == BP_MASTER_JOURNAL_UNREADABLE || journal != nullptr, "Expecting non NULL.");
  m->entries.push_back({state, number_of(path), journal});
  return nullptr;
}

// Expects the caller to hold the mutex, except during open. The public function of similar name is
// the variant that locks.
error_stack* set_count(Master* m, bv_log* log, uint64_t n) {
  if (m->states == nullptr) return nullptr;
  bp_states_set(m->states, BP_STATES_MASTER_JOURNAL_COUNT, n);
  error_stack* error = bp_states_save(m->states, m->stats, log, m->states_path.c_str(), true);
  if (error != nullptr) errstack_add(error, "Error setting master journal count.");
  return error;
}

// A null journal would match an unreadable entry; release rejects that through its check for the
// in-use state.
Entry* find(Master* m, const bp_journal* journal) {
  for (Entry& e : m->entries) {
    if (e.journal == journal) return &e;
  }
  return nullptr;
}

// At most one entry is retained, because release sets that state only after this returned null.
// The first match is therefore the only one.
Entry* retained(Master* m) {
  for (Entry& e : m->entries) {
    if (e.state == BP_MASTER_JOURNAL_RETAINED) return &e;
  }
  return nullptr;
}

// Copies into the target what it lacks, tags one by one and clusters as one batch. If the target
// holds clusters 5 and 7 and the source 7 and 9, only 9 is added. The arrays fetched from a
// journal belong to this function and are destroyed on both the error and the normal path.
error_stack* merge(bp_journal* into, bp_journal* from, bv_log* log) {
  bv_array* tags = bp_journal_get_tags(from);
  error_stack* error = nullptr;
  for (uint64_t i = 0; i < array_get_length(tags) && error == nullptr; ++i) {
    auto* tag = static_cast<const bp_blob_tag*>(bv_array_element(tags, i));
    if (!bp_journal_has_tag(into, tag)) error = bp_journal_add_tag(into, log, tag);
  }
  bv_array_destroy(tags);
  if (error != nullptr) return error;
  bv_array* clusters = bp_journal_get_clusters(from);
  bv_array* missing = bv_array_create(4);
  for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
    uint32_t n = 0;
    memcpy(&n, bv_array_element(clusters, i), 4);
    if (!bp_journal_has_cluster(into, n)) bv_array_append(missing, &n);
  }
  error = bp_journal_add_clusters(into, log, missing);
  bv_array_destroy(missing);
  bv_array_destroy(clusters);
  if (error == nullptr) error = bp_journal_flush_removals(into, log);
  // The source is cleared last, and only if each step on the target succeeded; after an earlier
  // failure its entries are still there.
  if (error == nullptr) error = bp_journal_clear_lazily(from, log);
  return error;
}

// Orders by the bytes of the common length first, then puts the shorter tag first. AB 01 and AB 01
// 00 agree over two bytes, so the first sorts lower. Zero requires equal length too, which keeps
// sort_unique from dropping a tag that is merely a prefix of another.
int compare_tags(const void* a, const void* b) {
  auto* x = static_cast<const bp_blob_tag*>(a);
  auto* y = static_cast<const bp_blob_tag*>(b);
  uint64_t n = std::min(bp_blob_tag_get_length(x), bp_blob_tag_get_length(y));
  int c = bp_blob_tag_bytes_compare(bp_blob_tag_get_bytes(x), bp_blob_tag_get_bytes(y), n);
  if (c != 0) return c;
  return bp_blob_tag_get_length(x) < bp_blob_tag_get_length(y) ? -1 : bp_blob_tag_get_length(x) > bp_blob_tag_get_length(y);
}

int compare_u32(const void* a, const void* b) {
  uint32_t x = 0;
  uint32_t y = 0;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  // Compares instead of subtracting, because a 32-bit difference can wrap: 0 minus 4294967295
  // would come out as 1.
  return x < y ? -1 : x > y;
}

// Sorts and drops repeats.
void sort_unique(bv_array* a, bv_array_compare_fn compare) {
  bv_array_sort(a, compare);
  uint64_t i = 1;
  while (i < array_get_length(a)) {
    if (compare(bv_array_element(a, i - 1), bv_array_element(a, i)) == 0) {
      // The index stays put, since the next element has moved into this place. With 3, 3, 3, 8 two
      // removals happen at index 1, then 3 and 8 differ and the loop ends. Arrays of zero or one
      // element never enter the loop.
      bv_array_remove(a, i);
    } else {
      ++i;
    }
  }
}

// Goes on after a failed close, chaining the errors, so that one bad journal does not keep the
// others open. The table is empty afterwards whatever the result.
error_stack* close_all(Master* m, bv_log* log) {
  error_stack* error = nullptr;
  for (Entry& e : m->entries) {
    BV_ASSERT(e.state != BP_MASTER_JOURNAL_IN_USE, "Still active.");
    BV_ASSERT(e.state <= BP_MASTER_JOURNAL_RETAINED, "Unknown state.");
    if (e.state == BP_MASTER_JOURNAL_UNREADABLE) {
      BV_ASSERT(e.journal == nullptr, "Should be NULL.");
      continue;
    }
    error = errstack_chain(error, bp_journal_close(e.journal, log, false));
    e.journal = nullptr;
  }
  m->entries.clear();
  return error;
}

// Must not run while a MutexLock on this mutex is in scope, because the lock would then release a
// mutex already freed.
void destroy(Master* m) {
  if (m->mutex != nullptr) bv_mutex_destroy_free(m->mutex);
  m->magic1 = kDeadMagic1;
  m->magic2 = kDeadMagic2;
  delete m;
}

}  // namespace

// The directory must end in a slash, as the name is simply appended. The number must stay below
// 10000: the format only sets a minimum width, so 7 gives "0007.dat" but 10000 gives five digits,
// of which number_of reads the last four.
std::string bp_master_journal_file_name(const std::string& directory, uint64_t number) {
  char name[32];
  snprintf(name, sizeof name, "%04lu.dat", static_cast<unsigned long>(number));
  std::string path = directory + name;
  BV_ASSERT(bp_master_journal_is_journal_name(path.c_str()), "Bad name.");
  return path;
}

// The pattern is anchored only at the end, which lets callers pass a full path; "0012.dat.tmp"
// does not match. The expression is compiled once, on the first call, and kept for the life of the
// process.
bool bp_master_journal_is_journal_name(const char* name) {
  static bv_regexp* pattern = [] {
    bv_regexp* re = nullptr;
    error_stack* error = bv_regexp_create(&re, "\\d\\d\\d\\d\\.dat$", 0);
    BV_ASSERT(error == nullptr, "Regexp is not valid.");
    return re;
  }();
  return bv_regexp_test(pattern, name, strlen(name), false);
}

void bp_master_journal_check(const bp_master_journal* m) {
  BV_ASSERT(m != nullptr, "Master journal is NULL.");
  BV_ASSERT(m->magic1 == kMagic1, "Master journal mag1.");
  BV_ASSERT(m->magic2 == kMagic2, "Master journal mag2.");
}

error_stack* bp_master_journal_create_directory(bp_statistics_t* stats, bv_log* log, const char* root) {
  // Has to build the same path as open, which calls this when the directory is missing.
  std::string directory = std::string(root) + "journal/";
  return bp_wrapper_create_file_object(stats, log, true, directory.c_str(), FT_DIRECTORY);
}

error_stack* bp_master_journal_open(bv_log* log, const char* root, const bp_settings_t* settings,
                                    bp_statistics_t* stats, bp_states* states, const char* states_path,
                                    bp::QuarantinePort* quarantine, bp_master_journal** out) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  // Created before the object, so a failure here leaves nothing to undo.
  error_stack* error = bp_wrapper_create_mutex(&mutex, "master journal mutex");
  if (error != nullptr) return error;
  auto* m = new bp_master_journal;
  m->mutex = mutex;
  m->directory = std::string(root) + "journal/";
  m->settings = settings;
  m->stats = stats;
  m->states = states;
  m->states_path = states_path != nullptr ? states_path : "";
  m->quarantine = quarantine;

  bool exists = false;
  error = bp_wrapper_directory_exists(stats, log, m->directory.c_str(), &exists);
  if (error == nullptr && !exists) {
    BP_LOG(log, LOG_WARNING, "Journal directory is missing. Recreating...");
    error = bp_master_journal_create_directory(stats, log, root);
    // Journals may have existed in the lost directory, so the lists can no longer be taken as
    // complete.
    m->incomplete = true;
  }
  uint64_t files = 0;
  if (error == nullptr) {
    bv_dirread* reader = nullptr;
    error = bp_wrapper_dirread_open(true, m->directory.c_str(), &reader);
    rope* name = rope_create(0);
    while (error == nullptr) {
      rope_clear(name);
      bool end = false;
      bool is_file = false;
      error = bp_wrapper_dirread_next(true, reader, name, &end, &is_file);
      if (error != nullptr || end) break;
      std::string path = m->directory + rope_data_const(name);
      // A directory with a journal's name counts as foreign too. Foreign entries are only
      // reported: they are neither opened nor counted.
      if (is_file && bp_master_journal_is_journal_name(rope_data_const(name))) {
        error = bp_master_journal_add_file(m, log, path);
        ++files;
      } else {
        BP_LOG(log, LOG_WARNING, "Repository contains foreign file \"%s\".", path.c_str());
      }
    }
    rope_destroy(name);
    // The reader is still null if opening the directory failed. Otherwise it is closed even after
    // an error in the loop.
    if (reader != nullptr) error = errstack_chain(error, bp_wrapper_dirread_close(true, reader));
  }
  if (error == nullptr && states != nullptr) {
    uint64_t stored = bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT);
    // A stored 0 is treated as not yet recorded and is replaced by the number found. Corrupt files
    // are part of that number.
    if (stored == 0 && files > 0) {
      error = set_count(m, log, files);
      BP_LOG(log, LOG_NOTICE, "Master journal count has been set to %ld.", static_cast<long>(files));
    } else if (stored != 0 && stored != files) {
      BP_LOG(log, LOG_WARNING, "Expected master journal count was %ld, but there are %ld journal files.",
             static_cast<long>(stored), static_cast<long>(files));
      // Only a shortfall matters: stored 5 with 4 files marks the object incomplete, while stored
      // 4 with 5 files merely logs the warning.
      if (stored > files) m->incomplete = true;
    }
  }
  if (error == nullptr && std::any_of(m->entries.begin(), m->entries.end(),
                                      [](const Entry& e) { return e.state == BP_MASTER_JOURNAL_RECOVERED; })) {
    BP_LOG(log, LOG_WARNING, "Journal is not empty.");
  }
  if (error != nullptr) {
    // Journals opened before the failure are closed here without the mutex, as no other thread has
    // the object yet.
    error = errstack_chain(error, close_all(m, log));
    destroy(m);
    return error;
  }
  *out = m;
  return nullptr;
}

error_stack* bp_master_journal_close(bp_master_journal* m, bv_log* log) {
  if (m == nullptr) return nullptr;
  bp_master_journal_check(m);
  error_stack* error = nullptr;
  {
    // The inner block releases the lock before destroy frees the mutex.
    bv::MutexLock hold(m->mutex);
    error = close_all(m, log);
  }
  destroy(m);
  return error;
}

error_stack* bp_master_journal_acquire(bp_master_journal* m, bv_log* log, bp_journal** out) {
  bp_master_journal_check(m);
  *out = nullptr;
  bv::MutexLock hold(m->mutex);
  for (Entry& e : m->entries) {
    if (e.state == BP_MASTER_JOURNAL_FREE) {
      e.state = BP_MASTER_JOURNAL_IN_USE;
      *out = e.journal;
      return nullptr;
    }
  }
  // The search below relies on ascending order.
  std::sort(m->entries.begin(), m->entries.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
  uint64_t number = 0;
  for (const Entry& e : m->entries) {
    // Finds the lowest gap: with 0, 1 and 3 the candidate goes from 0 to 1 to 2, and 3 does not
    // match, so the result is 2. Unreadable entries occupy their number too, so a new journal is
    // not opened on a corrupt file left in place.
    if (e.number == number) ++number;
  }
  if (number >= BP_MASTER_JOURNAL_MAX_FILES) {
    error_stack* error = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Internal reference #6F1D0B2C.");
    errstack_add(error, "All %u journal files are in use.", BP_MASTER_JOURNAL_MAX_FILES);
    return error;
  }
  std::string path = bp_master_journal_file_name(m->directory, number);
  bp_journal* journal = nullptr;
  error_stack* error = bp_journal_open(path.c_str(), log, m->settings, m->stats, &journal);
  if (error == nullptr) {
    // One is added because the new journal is not in the table yet. It enters only after the count
    // was saved; if saving fails, the journal is closed and the caller gets none.
    error = set_count(m, log, m->entries.size() + 1);
    if (error != nullptr) {
      error = errstack_chain(error, bp_journal_close(journal, log, false));
      journal = nullptr;
    }
  }
  BV_ASSERT((error == nullptr) == (journal != nullptr), "Bad return combination");
  if (error != nullptr) return error;
  m->entries.push_back({BP_MASTER_JOURNAL_IN_USE, number, journal});
  *out = journal;
  return nullptr;
}

error_stack* bp_master_journal_release(bp_master_journal* m, bv_log* log, bp_journal* journal, bool keep_content) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  Entry* e = find(m, journal);
  BV_ASSERT(e != nullptr, "Unknown journal.");
  BV_ASSERT(e->state == BP_MASTER_JOURNAL_IN_USE, "Journal is not currently active.");
  if (!keep_content || bp_journal_is_empty(journal)) {
    e->state = BP_MASTER_JOURNAL_FREE;
    return nullptr;
  }
  Entry* keeper = retained(m);
  // The first journal given back with content becomes the collecting one as it is, without any
  // copying.
  if (keeper == nullptr) {
    e->state = BP_MASTER_JOURNAL_RETAINED;
    return nullptr;
  }
  error_stack* error = merge(keeper->journal, journal, log);
  e->state = BP_MASTER_JOURNAL_FREE;
  return error;
}

error_stack* bp_master_journal_drop_written_clusters(bp_master_journal* m, bv_log* log,
                                                    const std::function<bool(uint32_t)>& written) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  Entry* keeper = retained(m);
  if (keeper == nullptr) return nullptr;
  bv_array* clusters = bp_journal_get_clusters(keeper->journal);
  bv_array* gone = bv_array_create(4);
  for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
    uint32_t n = 0;
    memcpy(&n, bv_array_element(clusters, i), 4);
    // The callback runs with the mutex held, so it must not wait for a thread that needs this
    // master journal.
    if (written(n)) bv_array_append(gone, &n);
  }
  error_stack* error = nullptr;
  // If nothing was written meanwhile, the journal is neither changed nor flushed.
  if (array_get_length(gone) != 0) {
    bp_journal_remove_clusters(keeper->journal, gone);
    // Emptied, it goes back to the free journals, written empty.
    if (bp_journal_is_empty(keeper->journal)) {
      error = bp_journal_clear_lazily(keeper->journal, log);
      // If clearing failed, the entry stays retained and acquire will not hand it out.
      if (error == nullptr) keeper->state = BP_MASTER_JOURNAL_FREE;
    } else {
      error = bp_journal_flush_removals(keeper->journal, log);
    }
  }
  bv_array_destroy(gone);
  bv_array_destroy(clusters);
  return error;
}

bv_array* bp_master_journal_get_tags(bp_master_journal* m) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  bv_array* out = bv_array_create(sizeof(bp_blob_tag));
  for (Entry& e : m->entries) {
    // Journals in use and the retained one are left out; the list covers only content found when
    // the files were opened.
    if (e.state != BP_MASTER_JOURNAL_RECOVERED) continue;
    bv_array* tags = bp_journal_get_tags(e.journal);
    bv_array_append_array(tags, out);
    bv_array_destroy(tags);
  }
  // Several journals can name the same tag, so repeats are dropped after all have been gathered.
  sort_unique(out, compare_tags);
  return out;
}

bv_array* bp_master_journal_get_cluster_numbers(bp_master_journal* m) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  bv_array* out = bv_array_create(4);
  for (Entry& e : m->entries) {
    if (e.state != BP_MASTER_JOURNAL_RECOVERED) continue;
    bv_array* clusters = bp_journal_get_clusters(e.journal);
    bv_array_append_array(clusters, out);
    bv_array_destroy(clusters);
  }
  sort_unique(out, compare_u32);
  return out;
}

bool bp_master_journal_is_incomplete(bp_master_journal* m) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  return m->incomplete;
}

bool bp_master_journal_has_no_recovered(bp_master_journal* m) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  // Also true for an empty table, and it says nothing about unreadable files; those show through
  // the incomplete flag.
  return std::none_of(m->entries.begin(), m->entries.end(),
                      [](const Entry& e) { return e.state == BP_MASTER_JOURNAL_RECOVERED; });
}

uint64_t bp_master_journal_get_count(bp_master_journal* m) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  // Includes unreadable entries, as the stored count does.
  return m->entries.size();
}

uint64_t bp_master_journal_get_size(bp_master_journal* m) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  uint64_t size = 0;
  for (const Entry& e : m->entries) {
    if (e.state != BP_MASTER_JOURNAL_UNREADABLE) size += bp_journal_get_size(e.journal);
  }
  return size;
}

uint32_t bp_master_journal_get_state(bp_master_journal* m, uint64_t number) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  for (const Entry& e : m->entries) {
    if (e.number == number) return e.state;
  }
  return BP_MASTER_JOURNAL_MAX_FILES;
}

error_stack* bp_master_journal_reset(bp_master_journal* m, bv_log* log) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  error_stack* error = nullptr;
  size_t count = m->entries.size();
  // Runs over the entries present at the start. With numbers 0 free, 1 unreadable and 2 recovered,
  // index 1 is erased, the count drops to 2 and the rebuilt journal is appended behind 2. Index 1
  // then holds number 2, and the loop ends before the appended entry.
  for (size_t i = 0; i < count && error == nullptr;) {
    Entry& e = m->entries[i];
    if (e.state == BP_MASTER_JOURNAL_UNREADABLE) {
      // Built before the erase, which invalidates the reference to the entry.
      std::string path = bp_master_journal_file_name(m->directory, e.number);
      error = bp_journal_recreate(path.c_str(), log, m->settings, m->stats);
      if (error != nullptr) break;
      m->entries.erase(m->entries.begin() + static_cast<std::ptrdiff_t>(i));
      --count;
      error = bp_master_journal_add_file(m, log, path);
      continue;
    }
    if (e.state == BP_MASTER_JOURNAL_RECOVERED) {
      error = bp_journal_clear(e.journal, log);
      if (error == nullptr) error = bp_journal_flush(e.journal, log);
      // Freed only after both the clearing and the flush succeeded, so acquire cannot hand out a
      // journal that still has recovered content.
      if (error == nullptr) e.state = BP_MASTER_JOURNAL_FREE;
    }
    ++i;
  }
  if (error != nullptr) return error;
  error = set_count(m, log, m->entries.size());
  // Cleared last: if any step or the saving of the count fails, the master journal still reports
  // itself incomplete if it did before.
  if (error == nullptr) m->incomplete = false;
  return error;
}

error_stack* bp_master_journal_set_count(bp_master_journal* m, bv_log* log, uint64_t n) {
  bp_master_journal_check(m);
  bv::MutexLock hold(m->mutex);
  // Calls the internal function, which relies on the lock taken here.
  return set_count(m, log, n);
}
