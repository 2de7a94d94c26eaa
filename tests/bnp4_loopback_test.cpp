// BNP4 stores end to end over loopback: the store client on one side, a
// server in this process serving "BNP4Server" and "TransactionFinish" on
// the other, the engine stand-in behind it. A file stored twice is matched
// whole the second time with next to nothing on the wire and reads back
// identical; a tar archive stored with the metadata filter has its
// headers taken out as meta-data and reads back byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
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

}  // namespace
