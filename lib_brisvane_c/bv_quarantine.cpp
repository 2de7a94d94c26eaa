/*
 * Keeps captured files below a base directory, within a byte quota and a limit on event
 * directories. A manager starts from what it finds on disk; each event then makes one directory,
 * into which attach writes a buffer and preserve moves an existing file, both with a text
 * description beside the data. Bytes are reserved in the manager's atomic total before data is
 * written and given back when the capture fails. A capture holds the manager's lock in shared mode
 * from the reservation until its description is accounted. Events point to their manager without
 * owning it, so the manager must outlive them.
 */
#include "lib_brisvane_c/bv_quarantine.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "lib_brisvane_c/bv_file_path.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/dirread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

constexpr uint32_t kMagic1 = 0x6BE9A46Du;
constexpr uint32_t kMagic2 = 0x982616FEu;
// Destroy writes these over the live values, so the memory no longer passes check.
constexpr uint32_t kDeadMagic1 = 0x94165B92u;
constexpr uint32_t kDeadMagic2 = 0x67D9E901u;
constexpr uint32_t kEventMagic1 = 0xE9DE13D7u;
constexpr uint32_t kEventMagic2 = 0x3830C642u;
constexpr uint32_t kEventDeadMagic1 = 0x1621EC28u;
constexpr uint32_t kEventDeadMagic2 = 0xC7CF39BDu;

constexpr char kLockName[] = "Quarantine top-level quota.";

}  // namespace

// The two totals are atomic because captures share the lock and so can run side by side.
// disk_usage can pass the quota: files found at creation and description files are added without a
// quota test.
struct bv_quarantine {
  uint32_t magic1;
  bv_file_path base;  // absolute, ends in '/'
  int64_t quota;
  std::atomic<int64_t> disk_usage;
  mutex_shared* lock;  // shared by every capture
  std::atomic<int64_t> event_count;
  int64_t event_limit;
  uint32_t magic2;
};

// disk_usage and item_counter are plain integers that nothing here locks, since the manager's lock
// is held shared. Calls on one event must therefore not overlap.
struct bv_quarantine_event {
  uint32_t magic1;
  bv_quarantine* manager;
  rope* directory_name;
  rope* event_name;
  int64_t disk_usage;
  bv_file_path directory;  // absolute, ends in '/'; empty until made
  uint32_t item_counter;
  uint32_t magic2;
};

namespace {

void check(const bv_quarantine* q) {
  if (q == nullptr) BV_FAIL("Quarantine is NULL.");
  if (q->magic1 != kMagic1) BV_FAIL("Quarantine MAG1.");
  if (q->magic2 != kMagic2) BV_FAIL("Quarantine MAG2.");
}

void check_event(const bv_quarantine_event* e) {
  if (e == nullptr) BV_FAIL("Quarantine event is NULL.");
  if (e->magic1 != kEventMagic1) BV_FAIL("Quarantine event MAG1.");
  if (e->magic2 != kEventMagic2) BV_FAIL("Quarantine event MAG2.");
}

void log_notice_stack(bv_log* log, error_stack* error) {
  if (log != nullptr) log_print_error_stack(log, LOG_NOTICE, __FILE__, __func__, __LINE__, error);
}

// Event directories are the directories directly below the base; whatever
// lies deeper belongs to an event and is not one.
error_stack* count_event_directories(const char* base, int64_t* count) {
  *count = 0;
  bv_dirread* reader = bv_dirread_create();
  error_stack* error = bv_dirread_open(reader, base, std::strlen(base));
  rope* name = rope_create_from_text(nullptr);
  // A failed open skips the loop, and the reader and the name are still freed below.
  while (error == nullptr) {
    bool end = false;
    ft_k kind = 0;
    rope_clear(name);
    error = bv_dirread_next(reader, name, &end, true, &kind);
    if (error != nullptr || end) break;
    if (kind == FT_DIRECTORY) ++*count;
  }
  rope_destroy(name);
  bv_dirread_destroy(reader);
  if (error != nullptr) {
    errstack_set_code(error, kErrNoMemory);
    errstack_add(error, "Error traversing the directory %s.", base);
  }
  return error;
}

// The retry number keeps names apart when two tries read the same time. The microseconds are the
// nanoseconds without their last three digits, so 123456789 gives 123456. tm_year counts from 1900
// and tm_mon from 0, hence the additions.
void format_directory_name(rope* name, uint64_t retry) {
  struct timespec now = {};
  bv_os_clock.clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  const char* program = bv_library_program_name();
  rope_clear(name);
  rope_append_printf(name, "%s-%lu-%04d%02d%02d%02d%02d%02d-%06u-%lu", program != nullptr ? program : "",
                     static_cast<unsigned long>(getpid()), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, static_cast<unsigned>(now.tv_nsec / 1000),
                     static_cast<unsigned long>(retry));
}

class SharedHold {
 public:
  explicit SharedHold(mutex_shared* lock) : lock_(lock) { mutex_shared_lock(lock_, kMutexLockShared); }
  ~SharedHold() { release(); }
  // May be called more than once: the pointer is cleared, so the destructor does nothing after an
  // early release.
  void release() {
    if (lock_ != nullptr) mutex_shared_unlock(lock_, kMutexLockShared);
    lock_ = nullptr;
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  mutex_shared* lock_;
};

// One capture's description file and its unbuffered stream.
struct Item {
  bv_file_path data_path;
  bv_file_path text_path;
  // Set once both paths are filled in; until then an error message cannot name the data file.
  bool formed = false;
  bv_file* text = nullptr;
  o_stream* stream = nullptr;

  Item() {
    bv_file_path_init(&data_path, nullptr);
    bv_file_path_init(&text_path, nullptr);
  }
  // Frees the paths but does not close the stream or the file, so a capture has to go through
  // finish on success and on failure.
  ~Item() {
    bv_file_path_deinit(&data_path);
    bv_file_path_deinit(&text_path);
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // The item number is used up even when the open fails.
  error_stack* open(bv_quarantine_event* event, const char* kind) {
    // A used number also tells bv_quarantine_event_destroy that the directory may hold files and
    // must stay. A capture refused for quota never gets here and leaves the counter as it was.
    uint32_t number = event->item_counter++;
    char stem[32];
    // Number 0 with kind "attach" gives the stem "00-attach", shared by the data and the text
    // file. The longest stem, ten digits with "-preserve", takes 20 bytes with its terminator.
    std::snprintf(stem, sizeof stem, "%02u-%s", number, kind);
    const char* directory = bv_file_path_text(&event->directory);
    bv_file_path_set_parts(&data_path, directory, stem, "dat");
    bv_file_path_set_parts(&text_path, directory, stem, "txt");
    formed = true;
    error_stack* error =
        file_open(&text, bv_file_path_text(&text_path), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    if (error != nullptr) return error;
    stream = os_create();
    os_att_file(stream, text);
    return nullptr;
  }

  // The description file's bytes count as used once it exists.
  void account(bv_quarantine_event* event) {
    // Without an open description there is nothing to count, as after a refused reservation. The
    // length is asked of the open file, so this has to come before close.
    if (text == nullptr) return;
    uint64_t length = 0;
    error_stack* error = file_get_length(text, &length);
    if (error != nullptr) {
      // An unreadable length does not fail the capture; the description's bytes are then missing
      // from both totals.
      errstack_destroy(error);
      return;
    }
    event->manager->disk_usage.fetch_add(static_cast<int64_t>(length));
    event->disk_usage += static_cast<int64_t>(length);
  }

  // Ends the capture: accounts the description, gives up the manager's
  // lock, closes the description; the close's error joins error.
  error_stack* finish(bv_quarantine_event* event, SharedHold& hold, error_stack* error) {
    // The order matters: the length needs the file open and is added while the lock is still held,
    // whereas closing needs no lock and comes last.
    account(event);
    hold.release();
    return errstack_chain(error, close());
  }

  error_stack* close() {
    // The stream writes into the file, so it is flushed and destroyed before the file is closed.
    if (stream != nullptr) {
      os_flush(stream);
      os_destroy(stream);
      stream = nullptr;
    }
    if (text == nullptr) return nullptr;
    error_stack* error = file_close(text);
    text = nullptr;
    return error;
  }
};

}  // namespace

error_stack* bv_quarantine_create(bv_log* log, const char* base_directory, int64_t quota, int64_t event_limit,
                                  bv_quarantine** out) {
  BV_ASSERT(out != nullptr, "NULL quarantine handle.");
  *out = nullptr;
  // The unlimited value is also the lowest limit accepted.
  if (event_limit < BV_QUARANTINE_EVENTS_UNLIMITED)
    BV_FAIL("Must be non-negative or equal to BV_QUARANTINE_EVENTS_UNLIMITED.");
  bv_file_path base;
  bv_file_path_init(&base, base_directory);
  // An absolute base keeps later captures in the same place if the process changes its working
  // directory.
  bv_file_path_make_absolute(&base);
  bv_file_path_ensure_trailing_delimiter(&base);

  rope* directory = rope_create_from_text(bv_file_path_text(&base));
  error_stack* error = file_create_directory_path(directory);
  rope_destroy(directory);
  mutex_shared* lock = nullptr;
  // From here each step runs if the ones before it succeeded, so the first error is the one
  // returned.
  if (error == nullptr) error = sys_shared_mutex_create(nullptr, log, nullptr, kLockName, &lock);
  uint64_t usage = 0;
  // Files already below the base count against the quota from the start.
  if (error == nullptr) error = sys_directory_tree_size(nullptr, log, nullptr, bv_file_path_text(&base), &usage);
  int64_t count = 0;
  if (error == nullptr) error = count_event_directories(bv_file_path_text(&base), &count);
  if (error != nullptr) {
    errstack_add(error, "Error creating quarantine manager.");
    // The lock exists only if its own step succeeded, while the path is freed in either case.
    if (lock != nullptr) mutex_shared_destroy_free(lock);
    bv_file_path_deinit(&base);
    return error;
  }

  // Built in place because the members include atomics; bv_quarantine_destroy runs the destructor
  // by hand and frees the memory to match.
  auto* q = new (mem_alloc(sizeof(bv_quarantine))) bv_quarantine;
  q->magic1 = kMagic1;
  bv_file_path_init(&q->base, bv_file_path_text(&base));
  q->quota = quota;
  q->disk_usage.store(static_cast<int64_t>(usage));
  q->lock = lock;
  q->event_count.store(count);
  q->event_limit = event_limit;
  q->magic2 = kMagic2;
  bv_file_path_deinit(&base);
  // Too many existing events is a warning and not an error. With a limit of 3 and 5 found, the
  // manager is created but refuses each new event. A count equal to the limit gives no warning,
  // though new events are refused then too.
  if (event_limit != BV_QUARANTINE_EVENTS_UNLIMITED && event_limit < count && log != nullptr) {
    BV_LOG(log, LOG_WARNING, "Quarantine event limit %ld is already exceeded, found %ld events.",
           static_cast<long>(event_limit), static_cast<long>(count));
  }
  *out = q;
  return nullptr;
}

// Events still refer to the manager and its lock, so they have to be destroyed first.
void bv_quarantine_destroy(bv_quarantine* q) {
  check(q);
  q->magic1 = kDeadMagic1;
  bv_file_path_deinit(&q->base);
  mutex_shared_destroy_free(q->lock);
  q->magic2 = kDeadMagic2;
  q->~bv_quarantine();
  mem_free(q);
}

// The figure includes bytes reserved by captures that are still running and may yet be given back.
int64_t bv_quarantine_get_disk_usage(const bv_quarantine* q) {
  check(q);
  return q->disk_usage.load();
}

// Counts event directories rather than live event objects: destroying an event that captured
// something leaves its directory and the count as they are.
int64_t bv_quarantine_get_event_count(const bv_quarantine* q) {
  check(q);
  return q->event_count.load();
}

// The text belongs to the manager and goes away with it.
const char* bv_quarantine_get_base_directory(const bv_quarantine* q) {
  check(q);
  return bv_file_path_text(&q->base);
}

error_stack* bv_quarantine_event_create(bv_quarantine* q, bv_log* log, const char* event_name,
                                        bv_quarantine_event** out) {
  check(q);
  BV_ASSERT(out != nullptr, "NULL quarantine event handle.");
  *out = nullptr;
  auto* e = new (mem_alloc(sizeof(bv_quarantine_event))) bv_quarantine_event;
  e->magic1 = kEventMagic1;
  e->manager = q;
  e->directory_name = rope_create_from_text(nullptr);
  e->event_name = rope_create_from_text(event_name);
  e->disk_usage = 0;
  bv_file_path_init(&e->directory, nullptr);
  e->item_counter = 0;
  e->magic2 = kEventMagic2;

  // Counted before the limit is tested, so two callers cannot both take the last place. With a
  // limit of 3 and 2 events, they get 3 and 4, and the second is refused and takes its count back
  // below.
  int64_t count = q->event_count.fetch_add(1) + 1;
  error_stack* error = nullptr;
  if (q->event_limit != BV_QUARANTINE_EVENTS_UNLIMITED && count > q->event_limit) {
    error = errstack_create(kErrNoMemory, "Exceeded limit for creating quarantine events.");
  }
  // A name that already exists leads to another try with a new time and retry number; another
  // error ends the loop. The path is rebuilt from the base each time, so failed names do not pile
  // up in it.
  for (uint64_t retry = 0; error == nullptr; ++retry) {
    format_directory_name(e->directory_name, retry);
    bv_file_path_reset(&e->directory, bv_quarantine_get_base_directory(q));
    bv_file_path_append_directory(&e->directory, rope_data_const(e->directory_name));
    const char* path = bv_file_path_text(&e->directory);
    error = file_create_object(path, std::strlen(path), FT_DIRECTORY);
    if (error == nullptr) {
      *out = e;
      return nullptr;
    }
    if (errstack_code(error) != kErrExists) break;
    errstack_destroy(error);
    error = nullptr;
  }
  rope_clear(e->directory_name);
  // With an empty path bv_quarantine_event_destroy neither deletes a directory nor lowers the
  // count, so the single decrement below undoes the increment above.
  bv_file_path_clear(&e->directory);
  bv_quarantine_event_destroy(e, log, nullptr);
  q->event_count.fetch_sub(1);
  return error;
}

void bv_quarantine_event_destroy(bv_quarantine_event* e, bv_log* log, int64_t* bytes) {
  check_event(e);
  bv_quarantine* q = e->manager;
  // Deletes the directory only when no item number was used. An empty path means that the
  // directory was never made.
  if (e->item_counter == 0 && bv_file_path_length(&e->directory) != 0) {
    const char* path = bv_file_path_text(&e->directory);
    error_stack* error = file_delete_object(path, std::strlen(path), FT_DIRECTORY);
    if (error == nullptr) {
      e->disk_usage = 0;
      // The directory no longer holds an event.
      q->event_count.fetch_sub(1);
      if (log != nullptr) {
        BV_LOG(log, LOG_NOTICE,
               "Deleting quarantine directory at \"%s\" for event \"%s\". No files were captured.", path,
               rope_data_const(e->event_name));
      }
    } else {
      // A failed deletion is logged at most, as there is no way to return it. The directory
      // remains and so stays in the event count.
      errstack_add(error, "Error deleting quarantine directory at \"%s\" for event \"%s\".", path,
                   rope_data_const(e->event_name));
      if (log != nullptr) log_print_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, error);
      errstack_destroy(error);
    }
  }
  // Read after the deletion above, which sets the figure to 0.
  if (bytes != nullptr) *bytes = e->disk_usage;
  e->magic1 = kEventDeadMagic1;
  e->magic2 = kEventDeadMagic2;
  rope_destroy(e->directory_name);
  rope_destroy(e->event_name);
  bv_file_path_deinit(&e->directory);
  e->~bv_quarantine_event();
  mem_free(e);
}

// The text belongs to the event and is gone once the event is destroyed; the same holds for the
// name below.
const char* bv_quarantine_event_get_directory(const bv_quarantine_event* e) {
  check_event(e);
  return bv_file_path_text(&e->directory);
}

const char* bv_quarantine_event_get_name(const bv_quarantine_event* e) {
  check_event(e);
  return rope_data_const(e->event_name);
}

error_stack* bv_quarantine_event_reserve(bv_quarantine_event* e, int64_t bytes) {
  check_event(e);
  bv_quarantine* q = e->manager;
  int64_t usage = q->disk_usage.load();
  // With a quota of 100 and a usage of 90, 10 bytes fit and 11 do not. Once the usage is above the
  // quota even 0 bytes are refused. Negative sizes are refused as well, which the captures use for
  // sizes beyond int64_t.
  for (;;) {
    // Compared without forming usage + bytes, which could overflow.
    bool fits = bytes >= 0 && usage <= q->quota && bytes <= q->quota - usage;
    if (!fits) {
      return errstack_create(kErrNoSpace,
                             "Cannot reserve %ld bytes of quarantine quota. Current disk usage is %ld, quota is %ld.",
                             static_cast<long>(bytes), static_cast<long>(usage), static_cast<long>(q->quota));
    }
    // On failure the exchange loads the current total into usage, so the next round tests the
    // quota against the new figure. This keeps two reservations from both using the same free
    // space.
    if (q->disk_usage.compare_exchange_weak(usage, usage + bytes)) break;
  }
  // The event keeps its own share, from which bv_quarantine_event_release subtracts later.
  e->disk_usage += bytes;
  return nullptr;
}

void bv_quarantine_event_release(bv_quarantine_event* e, int64_t bytes) {
  check_event(e);
  std::atomic<int64_t>& usage = e->manager->disk_usage;
  int64_t before = usage.load();
  do {
    // Tested inside the loop because a failed exchange reloads before, and the new total may be
    // smaller.
    if (before < bytes) BV_FAIL("Quarantine disk usage underflow.");
  } while (!usage.compare_exchange_weak(before, before - bytes));
  if (e->disk_usage < bytes) BV_FAIL("Quarantine event disk usage underflow.");
  e->disk_usage -= bytes;
}

error_stack* bv_quarantine_attach(bv_quarantine_event* e, bv_log* log, const char* description, const void* buffer,
                                  size_t size) {
  check_event(e);
  BV_ASSERT(buffer != nullptr || size == 0, "Quarantine buffer is NULL.");
  Item item;
  // Taken before the reservation and given up in finish, once the description is counted too.
  SharedHold hold(e->manager->lock);
  // A size that int64_t cannot hold becomes -1, which the reservation refuses; its message then
  // shows -1 bytes.
  int64_t bytes = size > static_cast<size_t>(INT64_MAX) ? -1 : static_cast<int64_t>(size);
  error_stack* error = bv_quarantine_event_reserve(e, bytes);
  if (error == nullptr) {
    error = item.open(e, "attach");
    if (error == nullptr) {
      os_printf(item.stream, "Attaching \"%s\" for event \"%s\".\n", description, rope_data_const(e->event_name));
      error = file_save(bv_file_path_text(&item.data_path), FILE_BINARY, false, buffer, size, nullptr);
    }
    // Inside the branch of a successful reservation, so bytes that were never reserved are not
    // given back.
    if (error != nullptr) bv_quarantine_event_release(e, bytes);
  }
  // Runs after a refused reservation too, where there is no file to count or close and it just
  // gives up the lock.
  error = item.finish(e, hold, error);
  if (error != nullptr) {
    if (item.formed) {
      errstack_add(error, "Error attaching %s at \"%s\" for event \"%s\".", description,
                   bv_file_path_text(&item.data_path), rope_data_const(e->event_name));
    } else {
      errstack_add(error, "Error attaching %s for event \"%s\".", description, rope_data_const(e->event_name));
    }
    // The error is both logged and returned, so the caller still has to free it.
    log_notice_stack(log, error);
    return error;
  }
  if (log != nullptr) {
    BV_LOG(log, LOG_NOTICE, "Attached %s at \"%s\" for event \"%s\".", description,
           bv_file_path_text(&item.data_path), rope_data_const(e->event_name));
  }
  return nullptr;
}

error_stack* bv_quarantine_preserve(bv_quarantine_event* e, bv_log* log, const char* description, const char* path) {
  check_event(e);
  BV_ASSERT(path != nullptr, "Quarantine path is NULL.");
  Item item;
  uint64_t size = 0;
  // Read before the lock is taken; this size is what gets reserved, even if the file changes
  // before it is moved.
  error_stack* error = file_get_size_by_name(path, std::strlen(path), false, &size);
  SharedHold hold(e->manager->lock);
  if (error == nullptr) {
    int64_t bytes = size > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(size);
    error = bv_quarantine_event_reserve(e, bytes);
    if (error == nullptr) {
      error = item.open(e, "preserve");
      if (error == nullptr) {
        os_printf(item.stream, "Preserving %s (\"%s\") for event \"%s\".\n", description, path,
                  rope_data_const(e->event_name));
        // The description records the file's status at the old path before the move and at the new
        // path after it.
        error = file_print_status(path, item.stream);
      }
      const char* data_path = bv_file_path_text(&item.data_path);
      // The file is moved, so after success it is no longer at path. A failure in an earlier step
      // skips the move and leaves the source where it was.
      if (error == nullptr) error = file_rename_object(path, std::strlen(path), data_path, std::strlen(data_path), FT_FILE);
      if (error == nullptr) error = file_print_status(data_path, item.stream);
      if (error != nullptr) bv_quarantine_event_release(e, bytes);
    }
  }
  error = item.finish(e, hold, error);
  if (error != nullptr) {
    if (item.formed) {
      errstack_add(error, "Error preserving %s (\"%s\") at \"%s\" for event \"%s\".", description, path,
                   bv_file_path_text(&item.data_path), rope_data_const(e->event_name));
    } else {
      errstack_add(error, "Error preserving %s (\"%s\") for event \"%s\".", description, path,
                   rope_data_const(e->event_name));
    }
    log_notice_stack(log, error);
    return error;
  }
  if (log != nullptr) {
    BV_LOG(log, LOG_NOTICE, "Preserved %s (\"%s\") at \"%s\" for event \"%s\".", description, path,
           bv_file_path_text(&item.data_path), rope_data_const(e->event_name));
  }
  return nullptr;
}
