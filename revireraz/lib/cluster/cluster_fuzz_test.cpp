// Seed-corpus run of the cluster fuzz targets: valid header records, bodies
// and states files of the tiny test pools, then deterministic mutations of
// each (bit flips with and without resealed digests, truncations, stretches
// overwritten with markers and padding). Runs under gcc in every CI build.
#include "revireraz/lib/cluster/cluster_fuzz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_test_util.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;

const cluster_fuzz_target& Target(const std::string& name) {
  for (size_t i = 0; i < kClusterFuzzTargetCount; ++i)
    if (name == kClusterFuzzTargets[i].name) return kClusterFuzzTargets[i];
  abort();
}

Bytes Data(size_t length, uint32_t seed, bool periodic) {
  Bytes d(length);
  for (size_t i = 0; i < length; ++i)
    d[i] = periodic ? static_cast<uint8_t>("jklmnopq"[i % 8]) : static_cast<uint8_t>((seed * 131 + i * 17) % 251);
  return d;
}

struct Seed {
  Bytes record;
  Bytes body;
};

// Clusters of both pools: plain, compressed, placeholders, unreferenced
// blocklets and compacted history.
std::vector<std::pair<int, Seed>> Clusters() {
  std::vector<std::pair<int, Seed>> seeds;
  for (int pool = 0; pool < 2; ++pool) {
    bp_settings_t* settings = vvtest::TinySettings();
    bp_settings_set_int(settings, 5, pool == 0 ? 0 : 7);
    bp_states* states = bp_states_create();
    for (uint32_t shape = 0; shape < 4; ++shape) {
      bp_cluster* c = bp_cluster_create(3 + shape, true, settings, states);
      for (uint32_t i = 0; i < 2 + shape; ++i) {
        Bytes data = Data(30 + 37 * i % 160, shape * 10 + i, i % 2 == 1);
        Bytes hash = vvtest::Md5(data);
        EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_OWN_COMPRESSION, data.data(),
                                            static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                            hash.data(), 0, i % 3, nullptr));
      }
      if (shape >= 2) {
        Bytes hash = vvtest::Md5(Data(12, 99, false));
        EXPECT_TRUE(bp_cluster_add_placeholder_blocklet(c, nullptr, 12, hash.data(), false, 1));
      }
      if (shape == 3) {
        uint64_t freed = 0;
        EXPECT_EQ(bp_cluster_compact(c, nullptr, &freed, nullptr), nullptr);
      }
      bp_cluster_pad_body(c);
      seeds.push_back({pool, {vvtest::SerialiseRecord(c), vvtest::BodyBytes(c)}});
      bp_cluster_destroy(c);
    }
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
  return seeds;
}

// a followed by b, sized once: growing a vector of a few bytes by an insert
// makes GCC 12 at -O2 report a false -Warray-bounds.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

void Feed(const cluster_fuzz_target& target, uint8_t selector, const Bytes& input) {
  Bytes bytes;
  bytes.push_back(selector);
  bytes.insert(bytes.end(), input.begin(), input.end());
  target.run(bytes.data(), bytes.size());
}

// Each input, then its mutations.
void RunMutations(const cluster_fuzz_target& target, uint8_t selector, const Bytes& input, size_t step) {
  Feed(target, selector, input);
  for (size_t at = 0; at < input.size(); at += step) {
    Bytes flipped = input;
    flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
    Feed(target, selector, flipped);
    Bytes cut(input.begin(), input.begin() + static_cast<long>(at));
    Feed(target, selector, cut);
  }
}

class ClusterFuzzSeedTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster_fuzz_init(); }
};

TEST_F(ClusterFuzzSeedTest, HeaderRecords) {
  const cluster_fuzz_target& target = Target("header record");
  for (const auto& [pool, seed] : Clusters()) {
    Bytes input = seed.record;
    input.insert(input.end(), seed.body.begin(), seed.body.end());
    // Unsealed flips stop at the digests; sealed ones reach the loader.
    RunMutations(target, static_cast<uint8_t>(pool), input, 41);
    RunMutations(target, static_cast<uint8_t>(pool | 2), seed.record, 3);
    // Counts, lengths and flags set to extremes, then sealed.
    for (size_t at : {4u, 12u, 24u, 150u, 152u, 160u}) {
      for (uint8_t value : {0x00, 0x7F, 0xFF}) {
        Bytes edited = seed.record;
        if (at < edited.size()) edited[at] = value;
        Feed(target, static_cast<uint8_t>(pool | 2), edited);
      }
    }
  }
}

TEST_F(ClusterFuzzSeedTest, BodiesRebuiltIntoHeaders) {
  const cluster_fuzz_target& target = Target("body rebuild");
  for (const auto& [pool, seed] : Clusters()) {
    RunMutations(target, static_cast<uint8_t>(pool), seed.body, 5);
    for (size_t at = 0; at + 8 < seed.body.size(); at += 23) {
      for (uint8_t fill : {0x00, 0xFE, 0xFF}) {
        Bytes overwritten = seed.body;
        std::memset(overwritten.data() + at, fill, 8);
        Feed(target, static_cast<uint8_t>(pool), overwritten);
      }
    }
  }
  Feed(target, 0, Bytes(2048, 0xFF));
  Feed(target, 1, Bytes(1024, 0x00));
}

TEST_F(ClusterFuzzSeedTest, StatesFiles) {
  const cluster_fuzz_target& target = Target("states load");
  for (uint32_t count : {42u, 20u, 44u}) {
    bp_states* states = bp_states_create();
    for (uint32_t i = 0; i < 42 && i < count; ++i) bp_states_set(states, i, i * 0x0101010101ULL);
    Bytes image = bp_states_serialise(states);
    bp_states_destroy(states);
    if (count != 42) {
      Bytes resized(4 + 8 * count + 16, 0);
      resized[0] = static_cast<uint8_t>(count);
      std::memcpy(resized.data() + 4, image.data() + 4, 8 * std::min(count, 42u));
      Bytes digest = vvtest::Md5(resized.data(), resized.size() - 16);
      std::memcpy(resized.data() + resized.size() - 16, digest.data(), 16);
      image = resized;
    }
    RunMutations(target, 0, image, 29);
    Feed(target, 1, image);
  }
}

// Header index files: an index of 24 entries as the index writes it
// (entries, dummies, a moved cluster), read against logs of several lengths
// and states, mutated with and without resealed records.
TEST_F(ClusterFuzzSeedTest, HeaderIndexFiles) {
  const cluster_fuzz_target& target = Target("header index open");
  Bytes file;
  for (uint64_t o = 0; o < 24; ++o) {
    Bytes e(64, 0);
    vvtest::PutLe(e, 0, o, 8);
    vvtest::PutLe(e, 8, o % 7 == 5 ? ~0ULL : o + 1, 8);
    vvtest::PutLe(e, 16, o % 7 == 5 ? 0 : static_cast<uint32_t>(1 + o % 9), 4);
    Bytes digest = vvtest::Md5(e.data(), 56);
    std::memcpy(e.data() + 56, digest.data(), 8);
    file.insert(file.end(), e.begin(), e.end());
  }
  for (uint8_t selector : {0x17, 0x97, 0x0F, 0x8F, 0x2F}) {
    for (Bytes states : {Bytes{24, 0, 24}, Bytes{20, 20, 24}, Bytes{30, 6, 24}, Bytes{200, 0, 3}, Bytes{0, 0, 0}}) {
      Feed(target, selector, Concat(states, file));
    }
  }
  const Bytes input = Concat({24, 0, 24}, file);
  RunMutations(target, 0x17, input, 23);
  RunMutations(target, 0x97, input, 13);
}

TEST_F(ClusterFuzzSeedTest, BodyTreeNames) {
  const cluster_fuzz_target& target = Target("body tree names");
  const std::string names[] = {"03_0000", "03_0255", "02_12345", "0000.dat", "0255.tmp", "14999.da", "14999.tm",
                               "notes.txt", "03_zz", "3_00001", "00a1.dat", "", "99_9999999999"};
  for (uint16_t furcation : {255, 9999, 19999, 65535}) {
    Bytes input = {static_cast<uint8_t>(furcation >> 8), static_cast<uint8_t>(furcation)};
    for (const std::string& n : names) {
      input.insert(input.end(), n.begin(), n.end());
      input.push_back(0);
    }
    RunMutations(target, 0, input, 3);
  }
}

// Entry headers written by hand: intact with flags 0, 1 and 2, then
// mutated with and without a resealed digest.
TEST_F(ClusterFuzzSeedTest, LogEntryHeaders) {
  const cluster_fuzz_target& target = Target("log entry header");
  for (uint32_t flags : {0u, 1u, 2u}) {
    Bytes header = vvtest::EntryHeader(0x1234 + flags, 77, 5 + flags, flags, flags);
    RunMutations(target, 0, header, 3);
    RunMutations(target, 1, header, 5);
  }
}

// Member files of a log the log itself wrote (two files, 4-entry runs, a
// roll-over and moved entries), then mutated.
TEST_F(ClusterFuzzSeedTest, HeaderLogFiles) {
  const cluster_fuzz_target& target = Target("header log open");
  bp_settings_t* settings = vvtest::TinySettings();
  vvtest::LogShape shape;
  shape.files = 2;
  shape.run = 4;
  vvtest::ApplyShape(settings, shape);
  bp_states* states = bp_states_create();
  std::string dir = std::filesystem::temp_directory_path().string() + "/vv-chl-seed-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  dir += "/";
  ASSERT_EQ(bp_cluster_body_tree_create_root(nullptr, nullptr, dir.c_str()), nullptr);
  bp_cluster_body_tree* tree = nullptr;
  ASSERT_EQ(bp_cluster_body_tree_create(&tree, nullptr, nullptr, settings, states, nullptr, dir.c_str()), nullptr);
  vvtest::FakeClusterPool pool(settings, states);
  bp_cluster_header_log* log = nullptr;
  ASSERT_EQ(bp_cluster_header_log_open(tree, &pool, nullptr, nullptr, settings, states, nullptr, dir.c_str(), &log),
            nullptr);
  for (uint32_t round = 0; round < 12; ++round) {
    for (uint32_t n : {1 + round % 3, 4 + round % 5}) {
      bp_cluster* c = bp_cluster_create(n, false, settings, states);
      bp_cluster_header_log_record record;
      record.cluster = n;
      record.entry = bp_cluster_header_log_make_entry(log, c);
      ASSERT_EQ(bp_cluster_header_log_append(log, nullptr, &record, 1), nullptr);
      bp_cluster_header_log_free_entry(record.entry);
      bp_cluster_destroy(c);
    }
  }
  ASSERT_EQ(bp_cluster_header_log_close(log, nullptr), nullptr);
  ASSERT_EQ(bp_cluster_body_tree_destroy(tree, nullptr, false), nullptr);
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Bytes first = read(dir + "cluster_headers/0000.dat");
  Bytes second = read(dir + "cluster_headers/0001.dat");
  Bytes input = {static_cast<uint8_t>(bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET)),
                 static_cast<uint8_t>(bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP)), 0,
                 static_cast<uint8_t>(first.size() / vvtest::kEntry)};
  input.insert(input.end(), first.begin(), first.end());
  input.insert(input.end(), second.begin(), second.end());
  std::filesystem::remove_all(dir);
  bp_states_destroy(states);
  bp_settings_destroy(settings);
  // Whole, then flipped and cut (with and without resealing, with the
  // previous run's index left in place).
  Feed(target, input[0], Bytes(input.begin() + 1, input.end()));
  // (Each run opens a log: the steps keep the run short while landing in
  // entry headers and records alike.)
  for (auto [mode, step] : {std::pair<uint8_t, size_t>{0, 1031}, {3, 1543}}) {
    Bytes edited = input;
    edited[2] = mode;
    RunMutations(target, edited[0], Bytes(edited.begin() + 1, edited.end()), step);
  }
  // States out of step with the files.
  for (uint8_t tail : {0, 3, 200}) {
    Bytes edited = input;
    edited[0] = tail;
    edited[1] = static_cast<uint8_t>(tail + 1);
    Feed(target, edited[0], Bytes(edited.begin() + 1, edited.end()));
  }
}

}  // namespace
