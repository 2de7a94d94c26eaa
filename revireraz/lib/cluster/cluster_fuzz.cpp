#include "revireraz/lib/cluster/cluster_fuzz.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

struct Pool {
  bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
};

// Two tiny pools: without compression (11 slots) and with LZJB (22 slots).
Pool g_pools[2];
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

void RemoveStatesDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_states_dir, ignored);
}

}  // namespace

const cluster_fuzz_target kClusterFuzzTargets[] = {
    {"header record", RunHeaderRecord},
    {"body rebuild", RunBodyRebuild},
    {"states load", RunStatesLoad},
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
  std::string pattern = std::filesystem::temp_directory_path().string() + "/cluster-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_states_dir = pattern;
  std::filesystem::create_directories(g_states_dir + "/admin");
  std::filesystem::create_directories(g_states_dir + "/backup/admin");
  atexit(RemoveStatesDir);
}
