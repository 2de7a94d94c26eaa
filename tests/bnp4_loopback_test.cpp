// BNP4 stores end to end over loopback: the store client on one side, a
// server in this process serving "BNP4Server" and "TransactionFinish" on
// the other, the engine stand-in behind it. A file stored twice is matched
// whole the second time with next to nothing on the wire and reads back
// identical; a tar archive stored with the metadata filter has its
// headers taken out as meta-data and reads back byte for byte; an edit in
// place inside a large tar member stores again only the blocklets around
// it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "tests/bnp4_loopback_support.h"

namespace {

using vvtest::Bytes;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = uint8_t(v >> (8 * k));
  }
  return b;
}

class Bnp4Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bv_test_core_init();
    bp_master_filter_set_data_filter(bp_filter_data_filter_ops());
    ASSERT_EQ(bp_master_filter_initialise(), nullptr);
  }
  static void TearDownTestSuite() {
    bp_master_filter_finalise();
    bp_master_filter_set_data_filter(nullptr);
  }
  void SetUp() override {
    pool_ = std::make_unique<vvtest::FakeBnp4Pool>(vvtest::Bnp4PoolSettings());
    server_ = std::make_unique<vvtest::Bnp4LoopbackServer>(pool_.get());
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override { server_.reset(); }
  vvtest::StoreResult store(const Bytes& data, uint32_t filter_kind = 1) {
    return vvtest::Bnp4Store(server_->port(), pool_->settings(), data, filter_kind, 1 << 20);
  }
  Bytes read_back(const Bytes& tag) {
    Bytes out;
    EXPECT_TRUE(pool_->read_blob(tag, &out));
    return out;
  }

  std::unique_ptr<vvtest::FakeBnp4Pool> pool_;
  std::unique_ptr<vvtest::Bnp4LoopbackServer> server_;
};

TEST_F(Bnp4Loopback, AFileStoredTwiceIsMatchedWholeTheSecondTime) {
  const Bytes data = random_bytes(8 << 20, 1);
  const auto first = store(data);
  ASSERT_EQ(first.error, "");
  EXPECT_GT(first.blocklets_requested, 0u);
  EXPECT_GE(first.bytes_sent, data.size());
  EXPECT_EQ(read_back(first.tag), data);

  const auto second = store(data);
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.tag, first.tag);
  EXPECT_EQ(second.blocklets_requested, 0u);
  EXPECT_EQ(second.blocklets_offered, first.blocklets_offered);
  EXPECT_LE(second.bytes_sent, data.size() / 100) << "bytes on the wire";
  EXPECT_EQ(read_back(second.tag), data);
  EXPECT_EQ(pool_->blob(first.tag).references, 2u);
  EXPECT_EQ(server_->failures(), 0);
}

TEST_F(Bnp4Loopback, EmptyAndTinyFiles) {
  for (size_t n : {0u, 1u, 100u, 8191u}) {
    SCOPED_TRACE(n);
    const Bytes data = random_bytes(n + 8, uint32_t(n));
    const Bytes file(data.begin(), data.begin() + long(n));
    const auto r = store(file);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(read_back(r.tag), file);
  }
  EXPECT_EQ(server_->failures(), 0);
}

class TarFiles {
 public:
  TarFiles() {
    char dir[] = "/tmp/bnp4_tarXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    EXPECT_EQ(mkdir((dir_ + "/in").c_str(), 0755), 0);
    std::mt19937 rng(5);
    for (size_t size : {0u, 1u, 700u, 4096u, 9999u, 50000u, 200000u, 1000000u}) {
      std::string content(size, '\0');
      for (auto& c : content) c = char(rng());
      std::ofstream(dir_ + "/in/file" + std::to_string(size), std::ios::binary)
          .write(content.data(), std::streamsize(size));
    }
  }
  ~TarFiles() { EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  // The archive made by tar with the files' times set to mtime.
  Bytes archive(const std::string& mtime) {
    const std::string cmd = "cd " + dir_ + " && touch -d '" + mtime + "' in/* && tar --format=ustar -cf archive in " +
                            "2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(dir_ + "/archive", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
};

TEST_F(Bnp4Loopback, ATarArchiveStoredWithTheMetadataFilterReadsBackByteForByte) {
  TarFiles files;
  const Bytes first_archive = files.archive("2020-01-01 10:00");
  ASSERT_GT(first_archive.size(), 1000000u);
  const auto first = store(first_archive, 3);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(read_back(first.tag), first_archive);
  // The headers went into meta-data blocklets.
  int meta = 0;
  for (const auto& e : pool_->blob(first.tag).entries)
    if (e.flags & BP_PARSED_BLOCKLET_META_DATA) ++meta;
  EXPECT_GT(meta, 0);

  // The same files with other times: only headers differ, so next to no
  // data blocklet is asked for again.
  const Bytes second_archive = files.archive("2021-06-15 12:30");
  ASSERT_NE(second_archive, first_archive);
  const auto second = store(second_archive, 3);
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(read_back(second.tag), second_archive);
  EXPECT_LE(second.blocklets_requested * 20, second.blocklets_offered) << "mostly matched";
  EXPECT_EQ(server_->failures(), 0);
}

// An edit of n bytes in place inside a large member of a tar archive (its
// header unchanged) stores again only the blocklets around the edit: the
// one it starts in (at most the maximum length before it), those it covers
// (each at least the minimum length), and the next two, within which the
// cut points of the new stream meet those of the old one again. So at most
// n / min + 4 new blocklets of at most n + 4 * max bytes, wherever the edit
// lies and however long it is.
TEST_F(Bnp4Loopback, AnEditInPlaceInsideALargeTarMemberStoresOnlyTheBlockletsAroundIt) {
  const uint64_t min = 8192, max = 32768;  // the pool's limits (Bnp4PoolSettings)
  char dir[] = "/tmp/bnp4_editXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(mkdir((d + "/in").c_str(), 0755), 0);
  const Bytes big = random_bytes(6 << 20, 21);
  std::ofstream(d + "/in/big", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), long(big.size()));
  for (size_t i = 0; i < 20; ++i) {
    const Bytes small = random_bytes(3000 + 997 * i, uint32_t(100 + i));
    std::ofstream(d + "/in/small" + std::to_string(i), std::ios::binary)
        .write(reinterpret_cast<const char*>(small.data()), long(small.size()));
  }
  ASSERT_EQ(system(("cd " + d + " && tar --format=ustar --sort=name -cf archive in 2>/dev/null").c_str()), 0);
  std::ifstream in(d + "/archive", std::ios::binary);
  const Bytes archive(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(system(("rm -rf " + d).c_str()), 0);
  // The member's data starts after its 512-byte header.
  const uint8_t name[] = "in/big";
  auto header = std::search(archive.begin(), archive.end(), name, name + 6);
  ASSERT_NE(header, archive.end());
  const uint64_t data_at = uint64_t(header - archive.begin()) + 512;
  ASSERT_LE(data_at + big.size(), archive.size());

  const auto first = store(archive, 3);
  ASSERT_EQ(first.error, "");
  std::set<std::string> stored;
  for (const auto& e : pool_->blob(first.tag).entries) stored.insert(e.key);

  struct Edit {
    uint64_t at, n;
  };
  const Edit edits[] = {{1 << 20, 1}, {(2 << 20) + 333, 100}, {3 << 20, 5000}, {(4 << 20) + 7, 40000},
                        {(1 << 20) + 12345, 300000}, {(6 << 20) - 10, 10}};
  for (const Edit& e : edits) {
    SCOPED_TRACE("edit of " + std::to_string(e.n) + " bytes at " + std::to_string(e.at));
    Bytes edited = archive;
    for (uint64_t i = 0; i < e.n; ++i) edited[data_at + e.at + i] ^= 0x5A;
    const auto r = store(edited, 3);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(read_back(r.tag), edited);
    uint64_t blocklets = 0, bytes = 0;
    for (const auto& entry : pool_->blob(r.tag).entries)
      if (stored.insert(entry.key).second) {
        ++blocklets;
        bytes += entry.length;
      }
    EXPECT_GE(blocklets, 1u);
    EXPECT_LE(blocklets, e.n / min + 4);
    EXPECT_LE(bytes, e.n + 4 * max);
  }
  EXPECT_EQ(server_->failures(), 0);
}

}  // namespace
