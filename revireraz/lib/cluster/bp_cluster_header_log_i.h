// Inside the cluster header log: the record its two source files share
// (bp_cluster_header_log.cpp: format, appends, moves and the read-ahead
// thread; bp_cluster_header_log_open.cpp: open, recovery, reads, the
// iterator and close). Every field is guarded by `mutex` unless its comment
// says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "revireraz/lib/cluster/bp_cluster_header_log.h"

struct bp_cluster_header_index;
struct bv_buffered_disk_array;
struct bv_disk_array;
struct bv_mutex;
struct bv_thread;
struct condition;
struct hash_table;

namespace bp {
class HeaderLogPort;
}

// A run of ring slots filled by one read of the read-ahead thread.
struct bp_chl_span {
  uint32_t slot;
  uint64_t offset;
  uint32_t count;
};

struct bp_cluster_header_log {
  uint32_t magic1 = 0;
  // Borrowed from the pool; fixed after open.
  bp_cluster_body_tree* tree = nullptr;
  bp::ClusterPool* pool = nullptr;
  bp::QuarantinePort* quarantine = nullptr;
  // Swapped whole by bp_cluster_header_log_use_settings while readers run;
  // each settings object outlives the log.
  std::atomic<const bp_settings_t*> settings{nullptr};
  bp_states* states = nullptr;
  bp_statistics_t* stats = nullptr;
  bool analysis = false;
  std::string directory;

  bv_mutex* mutex = nullptr;
  hash_table* locked = nullptr;  // clusters a reader, writer or the thread holds
  condition* changed = nullptr;  // clusters unlocked; the thread started or went to sleep
  bool appending = false;
  bp_cluster_cache* cache = nullptr;

  // The read-ahead thread.
  condition* wake = nullptr;
  bv_thread* thread = nullptr;
  bool asleep = true;
  bool stop = false;
  bool announced = false;
  bv_log* thread_log = nullptr;  // fixed after open
  void (*read_hook)(void*, uint64_t, uint64_t) = nullptr;
  void* read_hook_context = nullptr;

  // The read-ahead ring: slots of L bytes and the cluster each held when it
  // was read (0: not to be moved). Slots of spans belong to the appender
  // and the thread only under the mutex; the thread fills free slots with
  // the mutex released.
  uint32_t ring_capacity = 0;
  uint32_t min_read = 0;
  std::vector<uint32_t> ring_clusters;
  uint8_t* ring_data = nullptr;
  uint32_t buffered = 0;
  uint32_t write_slot = 0;
  std::deque<bp_chl_span> spans;
  uint64_t read_position = BP_CLUSTER_HEADER_LOG_NONE;
  error_stack* thread_error = nullptr;

  bp_cluster_header_index* index = nullptr;
  uint32_t entry_length = 0;      // L, fixed
  uint64_t count = 0;             // N
  uint64_t capacity = 0;          // K
  uint32_t entries_per_buffer = 0;  // fixed
  bv_disk_array* array = nullptr;
  bv_buffered_disk_array* buffered_array = nullptr;

  uint64_t low = 0;       // thresholds in entries, fixed after open
  uint64_t critical = 0;
  uint32_t base_ratio = 50;
  uint32_t grades = 5;
  std::atomic<uint32_t> settings_changed{0};
  uint64_t gap = 0;

  uint64_t tail = 0;                                 // T
  uint32_t head = BP_CLUSTER_HEADER_LOG_NONE;        // H
  uint32_t guard = BP_CLUSTER_HEADER_LOG_NONE;       // G
  uint64_t next_time_stamp = 1;

  bool dump = false;
  std::string dump_directory;

  // Space given back to the file system (the log's files only grow, and a
  // header write leaves its cluster's previous entry allocated until the
  // tail comes round, one capacity later). Offsets whose entry a later
  // write superseded, and the all-zero middle (bytes from, to) of entries
  // written, both since the last sync: once a sync has put what replaced
  // them on disk their blocks are punched out. Reads see zeros either way.
  std::set<uint64_t> superseded;
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> zero_middles;
  uint64_t writing_end = 0;   // one past the entries a Write has in flight (0: none)
  std::vector<int> punch_fds;  // per member file, opened on first use (-1: not yet)
  bool punch = true;           // false: the file system cannot, or the pool is for analysis

  bp::HeaderLogPort* port = nullptr;
  uint32_t magic2 = 0;
};

namespace bp_chl {

inline constexpr uint32_t kNone = BP_CLUSTER_HEADER_LOG_NONE;

inline uint64_t Setting(const bp_settings_t* s, uint32_t n) {
  return static_cast<uint64_t>(bp_settings_get_int(s, n));
}
// Bytes to entries of length bytes, rounded up.
inline uint64_t Entries(uint64_t bytes, uint64_t length) { return (bytes + length - 1) / length; }
// Blocks per run of the log's disk array (a single file has runs of one).
inline uint64_t RunLength(const bp_settings_t* s) { return Setting(s, 81) == 1 ? 1 : Setting(s, 104); }
void Stat(bp_cluster_header_log* x, bv_log* log, uint32_t id, int64_t value);

// Mutex held unless said otherwise.
uint64_t Available(const bp_cluster_header_log* x);
uint64_t Contiguous(const bp_cluster_header_log* x);
void ApplyCapacity(bp_cluster_header_log* x, uint64_t new_clusters);
void RollOver(bp_cluster_header_log* x, bv_log* log);
// The first valid entry at or after start (wrapping), kNone when none.
uint32_t NextValid(bp_cluster_header_log* x, uint64_t start);
// One past the last valid entry of a scan from start (at most max entries;
// clusters, when given, receives the index's cluster of each visited
// offset, 0 for invalid ones).
uint64_t Scan(bp_cluster_header_log* x, uint64_t start, uint64_t max, uint32_t* clusters);
// n entries at offset into buffer (no mutex needed).
[[nodiscard]] error_stack* ReadEntries(bp_cluster_header_log* x, bv_log* log, uint64_t offset, uint64_t n,
                                       uint8_t* buffer);
// Writes moved then new records at the tail (see the write rules).
[[nodiscard]] error_stack* Write(bp_cluster_header_log* x, bv_log* log, bp_cluster_header_log_record* moved,
                                 uint32_t m, bp_cluster_header_log_record* fresh, uint32_t w, bool locking);
// The record that moves the entry at offset o (valid for cluster e) whose
// bytes are data. Logs and captures what is damaged.
bp_cluster_header_log_record MoveRecord(bp_cluster_header_log* x, bv_log* log, uint64_t o, uint32_t e,
                                        uint8_t* data);
// Syncs the log's files (mutex held on entry and exit, released around
// the sync); on success the guard becomes the head as it was.
[[nodiscard]] error_stack* Sync(bp_cluster_header_log* x, bv_log* log);
// Records what a Write at first of n records made obsolete (mutex held,
// after the index took the records).
// clusters, previous (each cluster's offset before the write) and middles
// are per entry written.
void NoteWritten(bp_cluster_header_log* x, uint64_t first, const std::vector<uint32_t>& clusters,
                 const std::vector<uint32_t>& previous, const std::vector<std::pair<uint32_t, uint32_t>>& middles);
// The longest run of zero bytes of an entry past its entry header, as
// bytes (from, to) of the entry; from == to when there is none.
std::pair<uint32_t, uint32_t> ZeroMiddle(const uint8_t* entry, uint32_t length);
// Punches out what the last sync made safe to drop: superseded entries
// and zero middles noted before it (tail and stamp as they were when the
// sync began). Mutex held.
void GiveBack(bp_cluster_header_log* x, bv_log* log, const std::vector<uint64_t>& superseded,
              const std::map<uint64_t, std::pair<uint32_t, uint32_t>>& zero_middles, uint64_t tail,
              uint64_t stamp);
// At open, after a sync: every entry the index does not map. Mutex held.
void GiveBackAll(bp_cluster_header_log* x, bv_log* log);
void ClosePunchFiles(bp_cluster_header_log* x);
// Captures a damaged entry into a new quarantine event (entry may be
// NULL, offset kNone when unknown). Failures are logged and dropped.
void Forensics(bp_cluster_header_log* x, bv_log* log, uint32_t cluster, uint64_t offset, const uint8_t* entry,
               const char* description);
// Lock and unlock clusters in the locked set (mutex held; lock may wait).
void LockCluster(bp_cluster_header_log* x, uint32_t number);
void UnlockCluster(bp_cluster_header_log* x, uint32_t number);
// Starts and stops the read-ahead thread.
[[nodiscard]] error_stack* StartThread(bp_cluster_header_log* x);
void StopThread(bp_cluster_header_log* x);
void Free(bp_cluster_header_log* x);

}  // namespace bp_chl
