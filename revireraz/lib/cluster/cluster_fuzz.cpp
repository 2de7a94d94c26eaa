#include "revireraz/lib/cluster/cluster_fuzz.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree_path.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_header_index.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_test_util.h"
#include "revireraz/lib/cluster/bp_cluster_log_header.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

struct Pool {
  bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
};

// Two tiny pools: without compression (11 slots) and with LZJB (22 slots).
Pool g_pools[2];
// The header index's pool: cluster numbers kept below 2^20, as a pool with
// that MaxClusterCount would.
Pool g_index_pool;
// The header log's pool: entries of 512 bytes in two member files of
// 4-block runs, thresholds of a few entries; cluster numbers kept below
// 2^20 as in the index's pool (the maps and the body tree grow with the
// highest number, as a real pool of that many clusters would need).
Pool g_log_pool;
std::string g_states_dir;

void Drop(error_stack* e) {
  if (e != nullptr) errstack_destroy(e);
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Seals the three digests of a record so that mutated records get past the
// record check and reach the loader.
void Seal(uint8_t* record, uint64_t size) {
  sf_md5_buffer(record, 88, record + 88);
  uint64_t n = Le32(record + 4);
  uint64_t region = size - 104;
  if (4 * n + 32 > region) return;
  uint8_t* r = record + 104;
  sf_md5_buffer(r, 4 * n, r + 4 * n);
  sf_md5_buffer(r + 4 * n + 16, region - 4 * n - 32, record + size - 16);
}

// Everything a holder of a cluster may do with one that came from disk.
void Exercise(const Pool& pool, bp_cluster* c) {
  uint32_t count = bp_cluster_get_blocklet_count(c);
  std::vector<uint8_t> out(static_cast<size_t>(bp_settings_get_int(pool.settings, 4)) + 4);
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, i);
    (void)info;
    if (!bp_cluster_is_complete(c)) continue;
    Drop(bp_cluster_read_blocklet(c, nullptr, nullptr, i, out.data(), out.size()));
    bp_cluster_data_request request;
    request.destination = out.data();
    request.destination_size = out.size();
    request.blocklet = i;
    Drop(bp_cluster_get_blocklets_data(c, nullptr, 0, nullptr, &request, 1));
  }
  bv_array* stale = bp_cluster_get_stale_index_hashes(c);
  bv_array_destroy(stale);
  if (bp_cluster_is_complete(c)) {
    Drop(bp_cluster_verify(c, nullptr, nullptr, true));
    Drop(bp_cluster_verify(c, nullptr, nullptr, false));
  }
  // What the cluster serialises must load again.
  uint64_t size = bp_cluster_header_record_size(pool.settings, pool.states);
  std::unique_ptr<uint8_t[]> record(new uint8_t[size]);
  bp_cluster_serialise_header(c, record.get());
  const char* failed = nullptr;
  if (bp_cluster_header_record_check(pool.settings, pool.states, nullptr, record.get(), &failed) !=
      bp_cluster_get_number(c))
    abort();
  bp_cluster* again = bp_cluster_create(1, false, pool.settings, pool.states);
  error_stack* e = bp_cluster_load_header(again, record.get());
  if (e != nullptr) {
    fprintf(stderr, "reload: %s\n", errstack_to_text(e, kErrstackSingleLine));
    abort();
  }
  bp_cluster_destroy(again);
  if (bp_cluster_is_complete(c)) {
    uint64_t freed = 0;
    Drop(bp_cluster_compact(c, nullptr, &freed, nullptr));
  }
}

void RunHeaderRecord(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Pool& pool = g_pools[data[0] & 1];
  bool seal = (data[0] & 2) != 0;
  ++data;
  --size;
  uint64_t record_size = bp_cluster_header_record_size(pool.settings, pool.states);
  std::unique_ptr<uint8_t[]> record(new uint8_t[record_size]());
  std::memcpy(record.get(), data, size < record_size ? size : record_size);
  if (seal) Seal(record.get(), record_size);
  const char* failed = nullptr;
  if (bp_cluster_header_record_check(pool.settings, pool.states, nullptr, record.get(), &failed) == 0) return;
  bp_cluster* c = bp_cluster_create(1, false, pool.settings, pool.states);
  if (error_stack* e = bp_cluster_load_header(c, record.get())) {
    errstack_destroy(e);
    bp_cluster_destroy(c);
    return;
  }
  // The rest of the input is the body, as long as the header says.
  uint64_t length = bp_cluster_get_body_length(c);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]());
  for (uint64_t i = 0; size > record_size && i < length; ++i) bytes[i] = data[record_size + i % (size - record_size)];
  bp_cluster_body* body = bp_cluster_body_create_empty();
  Drop(bp_cluster_body_set(nullptr, nullptr, "F0220001", body, bytes.get(), length));
  if (error_stack* e = bp_cluster_attach_body(c, nullptr, nullptr, body, true, nullptr)) {
    errstack_destroy(e);
    bp_cluster_body_destroy(body);
  }
  Exercise(pool, c);
  bp_cluster_destroy(c);
}

void RunBodyRebuild(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Pool& pool = g_pools[data[0] & 1];
  ++data;
  --size;
  bp_cluster_body* body = bp_cluster_body_create_empty();
  Drop(bp_cluster_body_set(nullptr, nullptr, "F0220002", body, data, size));
  bp_cluster* c = bp_cluster_create(1, false, pool.settings, pool.states);
  if (error_stack* e = bp_cluster_reconstruct_header(c, nullptr, 5, body, nullptr)) {
    errstack_destroy(e);
  } else {
    Exercise(pool, c);
  }
  bp_cluster_destroy(c);
}

void RunStatesLoad(const uint8_t* data, size_t size) {
  if (size == 0) return;
  bool read_only = (data[0] & 1) != 0;
  std::string main = g_states_dir + "/admin/states.dat";
  if (error_stack* e = bp_file_replace(main.c_str(), data + 1, size - 1)) {
    errstack_destroy(e);
    return;
  }
  bp_states* states = bp_states_create();
  Drop(bp_states_load(states, nullptr, nullptr, main.c_str(), read_only));
  for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) (void)bp_states_get(states, i);
  std::vector<uint8_t> image = bp_states_serialise(states);
  if (image.size() != bp_states_get_serialised_size(states)) abort();
  bp_states_destroy(states);
}

// The header index opened over arbitrary file bytes and log states: input
// byte 0 picks the log length and whether every 64-byte record is resealed
// (so that damaged order, offsets and flags get past the check values),
// bytes 1-3 the log's time stamp and tail and the recorded index tail, the
// rest is the file. Whatever opens is used the way the header log uses it,
// closed and opened again.
void RunHeaderIndexOpen(const uint8_t* data, size_t size) {
  if (size < 4) return;
  uint64_t log_count = 1 + data[0] % 48;
  bool seal = (data[0] & 0x80) != 0;
  bp_states* states = g_index_pool.states;
  bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, data[1]);
  bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, data[2] % log_count);
  bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, data[3]);
  std::vector<uint8_t> file(data + 4, data + size);
  for (size_t at = 0; seal && at + BP_CLUSTER_LOG_HEADER_SIZE <= file.size(); at += BP_CLUSTER_LOG_HEADER_SIZE) {
    uint8_t digest[16];
    sf_md5_buffer(file.data() + at, 56, digest);
    std::memcpy(file.data() + at + 56, digest, 8);
  }
  std::string dir = g_states_dir + "/index/";
  std::filesystem::create_directories(dir);
  {
    // A plain write: the target is about reading, not about writing safely.
    FILE* f = fopen((dir + "cluster_header_index.dat").c_str(), "wb");
    if (f == nullptr) return;
    if (!file.empty()) fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
  bp_cluster_header_index* index = nullptr;
  if (error_stack* e =
          bp_cluster_header_index_open(g_index_pool.settings, nullptr, nullptr, states, dir.c_str(), log_count, &index)) {
    errstack_destroy(e);
    return;
  }
  for (uint32_t c = 1; c < 40; ++c) (void)bp_cluster_header_index_get_offset(index, c);
  uint32_t cluster = 0;
  for (uint64_t o = 0; o < log_count; ++o) (void)bp_cluster_header_index_lookup_offset(index, o, &cluster);
  (void)bp_cluster_header_index_next_offset(index, data[1]);
  // The log goes on where the index stands, onto a free slot.
  uint64_t tail = bp_cluster_header_index_get_tail(index);
  uint64_t first = tail >= log_count ? 0 : tail;
  if (bp_cluster_header_index_get_cluster(index, first) == 0) {
    bp_cluster_header_index_entry entry;
    entry.cluster = 1 + data[1] % 7;
    Drop(bp_cluster_header_index_add(index, nullptr, &entry, 1, first));
  }
  Drop(bp_cluster_header_index_flush(index, nullptr));
  bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, bp_cluster_header_index_get_time_stamp(index) - 1);
  bp_states_set(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, bp_cluster_header_index_get_tail(index) % log_count);
  Drop(bp_cluster_header_index_close(index, nullptr));
  index = nullptr;
  if (error_stack* e =
          bp_cluster_header_index_open(g_index_pool.settings, nullptr, nullptr, states, dir.c_str(), log_count, &index)) {
    errstack_destroy(e);
    return;
  }
  Drop(bp_cluster_header_index_close(index, nullptr));
}

// Names met in the body tree: NUL-separated pieces of the input, tried as
// directory names of every level and as file names, for the furcation in
// the first two bytes.
void RunBodyTreeNames(const uint8_t* data, size_t size) {
  if (size < 2) return;
  uint32_t furcation = 1 + (static_cast<uint32_t>(data[0]) << 8 | data[1]) % 65536;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    uint64_t digit = 0;
    bool temporary = false;
    for (uint32_t level = 0; level < 11; ++level)
      if (bp::ClusterBodyTreePath::parse_directory_name(name.c_str(), level, furcation, &digit) && digit >= furcation)
        abort();
    if (bp::ClusterBodyTreePath::parse_file_name(name.c_str(), furcation, &digit, &temporary) && digit >= furcation)
      abort();
    start = end + 1;
  }
}

// One 64-byte log entry header (zero-padded), its digest resealed when the
// first byte is odd: the fields of an intact header write back unchanged.
void RunLogEntryHeader(const uint8_t* data, size_t size) {
  if (size == 0) return;
  uint8_t entry[BP_CLUSTER_LOG_HEADER_SIZE] = {};
  std::memcpy(entry, data + 1, std::min<size_t>(size - 1, sizeof entry));
  if (data[0] & 1) {
    uint8_t digest[16];
    sf_md5_buffer(entry, 56, digest);
    std::memcpy(entry + 56, digest, 8);
  }
  bp_cluster_log_header h;
  if (!bp_cluster_header_log_header_read(entry, &h, nullptr)) return;
  uint8_t again[BP_CLUSTER_LOG_HEADER_SIZE];
  bp_cluster_header_log_header_write(again, h.offset, h.time_stamp, h.cluster, h.value, h.flags);
  // The fields (bytes 0-27) come back unchanged.
  if (std::memcmp(again, entry, 28) != 0) abort();
}

// A header log of two member files over arbitrary bytes: byte 0 the tail
// state, byte 1 the time stamp state, byte 2 bit 0 reseals every entry
// (entry header and record digests), bit 1 keeps the index file of the
// previous run; byte 3 the entries of member file 0000, the rest member
// file 0001. The log is opened, every cluster read, one appended, and
// closed.
void RunHeaderLogOpen(const uint8_t* data, size_t size) {
  if (size < 4) return;
  Pool& pool = g_log_pool;
  uint64_t entry = vvtest::kEntry;
  std::string dir = g_states_dir + "/log/";
  if ((data[2] & 2) == 0) std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dir + "cluster_headers");
  std::filesystem::remove_all(dir + "cluster_bodies");
  std::filesystem::create_directories(dir + "cluster_headers");
  bp_states_set(pool.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, data[0]);
  bp_states_set(pool.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, data[1]);
  std::vector<uint8_t> bytes(data + 4, data + size);
  if (data[2] & 1) {
    for (size_t at = 0; at + entry <= bytes.size(); at += entry) {
      uint8_t digest[16];
      sf_md5_buffer(bytes.data() + at, 56, digest);
      std::memcpy(bytes.data() + at + 56, digest, 8);
      Seal(bytes.data() + at + BP_CLUSTER_LOG_HEADER_SIZE, entry - BP_CLUSTER_LOG_HEADER_SIZE);
    }
  }
  size_t half = std::min<size_t>(data[3] * entry, bytes.size());
  for (int member = 0; member < 2; ++member) {
    FILE* f = fopen((dir + (member == 0 ? "cluster_headers/0000.dat" : "cluster_headers/0001.dat")).c_str(), "wb");
    if (f == nullptr) return;
    const uint8_t* from = bytes.data() + (member == 0 ? 0 : half);
    size_t length = member == 0 ? half : bytes.size() - half;
    if (length != 0) fwrite(from, 1, length, f);
    fclose(f);
  }
  Drop(bp_cluster_body_tree_create_root(nullptr, nullptr, dir.c_str()));
  bp_cluster_body_tree* tree = nullptr;
  if (error_stack* e =
          bp_cluster_body_tree_create(&tree, nullptr, nullptr, pool.settings, pool.states, nullptr, dir.c_str())) {
    errstack_destroy(e);
    return;
  }
  vvtest::FakeClusterPool clusters(pool.settings, pool.states);
  bp_cluster_header_log* log = nullptr;
  error_stack* e = bp_cluster_header_log_open(tree, &clusters, nullptr, nullptr, pool.settings, pool.states, nullptr,
                                              dir.c_str(), &log);
  if (e == nullptr) {
    uint32_t highest = std::min<uint32_t>(bp_cluster_header_log_get_highest_cluster(log), 64);
    for (uint32_t n = 1; n <= highest + 1; ++n) {
      bp_cluster* c = nullptr;
      if (error_stack* r = bp_cluster_header_log_read(log, nullptr, n, &c)) errstack_destroy(r);
      if (c != nullptr) clusters.put(c);
    }
    bp_cluster* fresh = bp_cluster_create(1 + data[1] % 9, false, pool.settings, pool.states);
    bp_cluster_header_log_record record;
    record.cluster = bp_cluster_get_number(fresh);
    record.entry = bp_cluster_header_log_make_entry(log, fresh);
    Drop(bp_cluster_header_log_append(log, nullptr, &record, 1));
    bp_cluster_header_log_free_entry(record.entry);
    bp_cluster_destroy(fresh);
    Drop(bp_cluster_header_log_close(log, nullptr));
  } else {
    errstack_destroy(e);
  }
  Drop(bp_cluster_body_tree_destroy(tree, nullptr, false));
}

void RemoveStatesDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_states_dir, ignored);
}

}  // namespace

const cluster_fuzz_target kClusterFuzzTargets[] = {
    {"header record", RunHeaderRecord},
    {"body rebuild", RunBodyRebuild},
    {"states load", RunStatesLoad},
    {"header index open", RunHeaderIndexOpen},
    {"body tree names", RunBodyTreeNames},
    {"log entry header", RunLogEntryHeader},
    {"header log open", RunHeaderLogOpen},
};
const size_t kClusterFuzzTargetCount = sizeof kClusterFuzzTargets / sizeof kClusterFuzzTargets[0];

void cluster_fuzz_init() {
  static bool done = false;
  if (done) return;
  done = true;
  vvtest::ClusterTestInit();
  for (int i = 0; i < 2; ++i) {
    g_pools[i].settings = vvtest::TinySettings();
    bp_settings_set_int(g_pools[i].settings, 5, i == 0 ? 0 : 7);
    g_pools[i].states = bp_states_create();
  }
  // The targets read what is on disk; making it durable only costs time.
  bv_os_file.fdatasync = +[](int) { return 0; };
  bv_os_file.fsync = +[](int) { return 0; };
  g_index_pool.settings = vvtest::TinySettings();
  bp_settings_set_int(g_index_pool.settings, 60, 1 << 20);
  g_index_pool.states = bp_states_create();
  g_log_pool.settings = vvtest::TinySettings();
  bp_settings_set_int(g_log_pool.settings, 60, 1 << 20);
  vvtest::LogShape shape;
  shape.files = 2;
  shape.run = 4;
  vvtest::ApplyShape(g_log_pool.settings, shape);
  g_log_pool.states = bp_states_create();
  std::string pattern = std::filesystem::temp_directory_path().string() + "/cluster-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_states_dir = pattern;
  std::filesystem::create_directories(g_states_dir + "/admin");
  std::filesystem::create_directories(g_states_dir + "/backup/admin");
  atexit(RemoveStatesDir);
}
