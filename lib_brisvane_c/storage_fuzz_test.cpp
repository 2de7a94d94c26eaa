// Seed-corpus regression for the block-file fuzz targets: sound images of
// each reader, then deterministic mutations of them. Runs under gcc in
// every CI build.
#include "lib_brisvane_c/storage_fuzz.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_free_list.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/fuzz_regression_test_util.h"
#include "lib_brisvane_c/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The prefix holds the control bytes a target takes off the front of its input: five range bytes
// for "free_list", one flag byte for "journal". Stash images go in without one.
Bytes prefixed(std::initializer_list<uint8_t> prefix, const Bytes& body) {
  Bytes b(prefix);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes list_image(uint32_t block_size, uint64_t lowest, uint64_t highest, std::vector<uint64_t> entries,
                 uint64_t overflow) {
  // The first argument follows from the block size: 56 gives (56 - 24) / 8 = 4, 96 gives 9 and
  // 4096 gives 509. A non-zero overflow is passed twice with a 9 after it; zero passes zeros
  // instead.
  bv_free_list* list = bv_free_list_create((block_size - 24) / 8, lowest, highest, 0, overflow, overflow ? 9 : 0, 0);
  for (uint64_t e : entries) bv_free_list_push(list, e);
  Bytes b(block_size);
  // d only points into b, so the image is written straight into the vector that is returned.
  block_t d = {b.data(), b.size()};
  bv_free_list_serialise(list, &d);
  bv_free_list_destroy(list);
  return b;
}

// A stash whose free blocks spill into overflow lists, and its journal
// (which carries one of them).
std::pair<Bytes, Bytes> spilled_stash() {
  TempDir dir;
  std::string name = dir / "s";
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  uint8_t user[300] = {};
  block_t header = {user, sizeof user};
  uint64_t size = 0;
  EXPECT_EQ(take_error(bv_disk_stash_create(nullptr, nullptr, name.c_str(), &header, 512, 4, 8, nullptr, &size, log)),
            "");
  bv_disk_stash* stash = nullptr;
  block_t* u = nullptr;
  block_t* j = nullptr;
  bool existed = false, used = false;
  EXPECT_EQ(take_error(bv_disk_stash_open(nullptr, name.c_str(), false, 0, 0, "s", nullptr, log, &stash, &u, &existed,
                                          &used, &j)),
            "");
  if (u != nullptr) block_destroy(u);
  // All thirty indexes are taken before the first is freed. Freeing inside the loop could hand the
  // same block out again and leave too few free blocks to spill.
  std::vector<uint64_t> taken;
  for (int i = 0; i < 30; ++i) {
    uint64_t index = 0;
    bv_disk_stash_allocate_block(stash, &index);
    taken.push_back(index);
  }
  for (uint64_t index : taken) bv_disk_stash_free_block(stash, index);
  // The order matters: the journal is prepared, its user header area is filled through the address
  // handed back, and only then is the commit made, so the 'u' bytes are in place by that time.
  bv_disk_stash_journal_prepare(stash, 0);
  block_t area = {};
  bv_disk_stash_journal_user_header(stash, &area);
  std::memset(area.address, 'u', area.length);
  EXPECT_EQ(take_error(bv_disk_stash_commit(stash, nullptr, log)), "");
  bv_disk_stash_destroy(stash, nullptr, log);
  log_destroy(log);
  // The files are read after the stash is destroyed and while dir is still in scope.
  std::string data = read_text(name + ".dat");
  std::string journal = read_text(name + "_journal.dat");
  return {Bytes(data.begin(), data.end()), Bytes(journal.begin(), journal.end())};
}

std::vector<Bytes> seeds_for(const std::string& name) {
  std::vector<Bytes> seeds;
  if (name == "free_list") {
    // Range: lowest 1 + byte 0, highest lowest + the next four bytes.
    seeds.push_back(prefixed({4, 100, 0, 0, 0}, list_image(56, 5, 105, {5, 60, 105}, 0)));
    // The four range bytes are little-endian: 0, 16, 0, 0 is 16 * 256 = 4096, so the range is 1 to
    // 4097, the bounds given to list_image. Prefix and image have to agree for the seed to be
    // sound.
    seeds.push_back(prefixed({0, 0, 16, 0, 0}, list_image(4096, 1, 4097, {1, 2, 3, 4000}, 77)));
    seeds.push_back(prefixed({9, 50, 0, 0, 0}, list_image(96, 10, 60, {}, 20)));
  } else if (name == "stash") {
    seeds.push_back(storage_fuzz_sound_file(false));
    seeds.push_back(spilled_stash().first);
  } else if (name == "journal") {
    Bytes journal = storage_fuzz_sound_file(true);
    seeds.push_back(prefixed({0}, journal));
    seeds.push_back(prefixed({1}, journal));
    Bytes longer = journal;
    longer.insert(longer.end(), 512, 0x5A);  // a stale tail
    seeds.push_back(prefixed({0}, longer));
  }
  // A name that no branch knows leaves the list empty, and the test then fails on it, so a new
  // target needs a branch here.
  return seeds;
}

// With VV_STORAGE_FUZZ_SEEDS set to a directory, the seeds are written
// there (first byte: the target) as a corpus for the libFuzzer driver.
void write_seeds(size_t target, const std::vector<Bytes>& seeds) {
  const char* dir = std::getenv("VV_STORAGE_FUZZ_SEEDS");
  if (dir == nullptr) return;
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(dir) + "/" + kStorageFuzzTargets[target].name + "-" + std::to_string(i);
    // The driver picks its target by data[0] % kStorageFuzzTargetCount; the index is below the
    // count, so the modulo leaves it as it is.
    std::string bytes(1, static_cast<char>(target));
    bytes.append(seeds[i].begin(), seeds[i].end());
    write_text(path, bytes);
  }
}

TEST(StorageFuzzRegression, NoInputCrashesAnyReader) {
  storage_fuzz_init();
  // The fixed seed makes a failure repeatable. One generator runs through all targets in turn, so
  // a new target or seed also changes the mutations of the targets after it.
  std::mt19937 rng(20240524);
  for (size_t t = 0; t < kStorageFuzzTargetCount; ++t) {
    const storage_fuzz_target& target = kStorageFuzzTargets[t];
    SCOPED_TRACE(target.name);
    std::vector<Bytes> seeds = seeds_for(target.name);
    ASSERT_FALSE(seeds.empty());
    write_seeds(t, seeds);
    // Every error a reader makes is given back.
    uint64_t frames = errstack_frames_in_use();
    for (const Bytes& seed : seeds) ASSERT_FALSE(seed.empty());
    fuzz_regression(target.run, seeds, rng, fuzz_regression_options{});
    EXPECT_EQ(errstack_frames_in_use(), frames);
  }
}

}  // namespace
