// End-to-end: liberation of a pool made without reference counts. Files
// written through a real mount of a real ombrind are deleted; the server
// deletes their BLOBs, which in such a pool frees nothing, and
// `ombrind-admin liberate` then gives the space back (as du counts it) in
// several passes while every remaining file reads back as written, also
// when the server is killed in the middle of a run and the run is started
// again. A pool that counts references refuses liberation, and the
// server's settings and the tunnel are refused from another address.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/space_mount_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

using vvtest::content;
using vvtest::du;
using vvtest::eventually;
using vvtest::same;
using vvtest::write_file;

using vvtest::Outcome;

class LiberateTest : public vvtest::SpaceMountTest {
 protected:
  // BLOBs the pool still lists.
  size_t blobs() {
    Outcome list = admin({"list"});
    if (list.rc != 0) return SIZE_MAX;
    const size_t lines = static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n'));
    return lines == 0 ? 0 : lines - 1;
  }
  // Writes n files of size bytes; the first keep stay, the others go.
  void write_and_delete(size_t n, size_t keep, size_t size) {
    for (size_t i = 0; i < n; ++i) {
      kept_.push_back(content(i + 1, size));
      ASSERT_TRUE(write_file(m(i), kept_.back())) << i;
    }
    const size_t stored = blobs();
    ASSERT_GE(stored, n);
    for (size_t i = keep; i < n; ++i) ASSERT_EQ(unlink(m(i).c_str()), 0) << i;
    kept_.resize(keep);
    // The server deletes the BLOBs no file names any more: their count
    // drops and then holds still.
    size_t last = stored;
    int still = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const size_t now = blobs();
          still = now == last ? still + 1 : 0;
          last = now;
          return now < stored && still >= 8;
        },
        std::chrono::seconds(180)))
        << blobs() << " BLOBs listed of " << stored;
  }
  void check_kept() {
    for (size_t i = 0; i < kept_.size(); ++i) EXPECT_TRUE(same(m(i), kept_[i])) << "file " << i;
  }
  std::string m(size_t i) const { return SpaceMountTest::m("f" + std::to_string(i)); }

  std::vector<std::vector<char>> kept_;
};

// "Liberation done: 9 clusters processed in 3 passes." -> {9, 3}.
std::pair<long, long> done_figures(const std::string& out) {
  std::smatch found;
  if (!std::regex_search(out, found, std::regex("Liberation done: ([0-9]+) clusters processed in ([0-9]+) passes")))
    return {-1, -1};
  return {std::stol(found[1]), std::stol(found[2])};
}

TEST_F(LiberateTest, DeletedFilesGiveTheirSpaceBackInSeveralPasses) {
  start(1, "--new-pool-no-refcounts --release-grace-ms 300");
  write_and_delete(6, 2, 12 * kMiB);
  const uint64_t before = pool();
  // A few clusters a pass, so the run takes several, each reading every BLOB.
  Outcome set = admin({"pool", "set", "LiberateClusterCount=3"});
  ASSERT_EQ(set.rc, 0) << set.err;
  Outcome run = admin({"liberate"});
  ASSERT_EQ(run.rc, 0) << run.err;
  const auto [clusters, passes] = done_figures(run.out);
  EXPECT_GE(clusters, 6) << run.out;
  EXPECT_EQ(passes, (clusters + 2) / 3) << run.out;
  EXPECT_GE(passes, 3) << run.out;
  // Four files of 12 MiB went: at least half of that comes back.
  EXPECT_LE(pool() + 24 * kMiB, before) << "pool " << pool() << " bytes, before liberation " << before;
  check_kept();
  // Through a fresh mount too, so no cache of the kernel answers.
  ASSERT_NO_FATAL_FAILURE(remount());
  check_kept();
}

TEST_F(LiberateTest, AKilledRunLosesNothingAndARunAgainFinishes) {
  start(2, "--new-pool-no-refcounts --release-grace-ms 300");
  write_and_delete(5, 2, 12 * kMiB);
  const uint64_t before = pool();
  ASSERT_EQ(admin({"pool", "set", "LiberateClusterCount=1"}).rc, 0);
  // The server dies while the run goes (or just after it ended).
  Outcome interrupted;
  std::thread run([&] { interrupted = admin({"liberate"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  server_->proc.kill_hard();
  run.join();
  ASSERT_TRUE(server_->proc.start(addr_, root_, extra_)) << server_->proc.output();
  check_kept();
  Outcome again = admin({"liberate"});
  ASSERT_EQ(again.rc, 0) << again.err;
  check_kept();
  EXPECT_LE(pool() + 18 * kMiB, before) << "pool " << pool() << " bytes, before liberation " << before;
}

TEST_F(LiberateTest, RefusedRequests) {
  // A pool that counts references: refused before any work, code 7.
  vvtest::Server counting(vvtest::ip(3));
  root_ = counting.dir.path();
  Outcome refused = admin({"liberate"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("  server: Liberate is only supported when reference counts are disabled."),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("  code: 7"), std::string::npos) << refused.err;
  // The connection's pool is untouched: a status still answers.
  EXPECT_EQ(admin({"status"}).rc, 0);

  // The server's own settings and the tunnel are served only to a client
  // on the server's own address: from 127.0.0.1 a server on another
  // loopback address refuses them (10024) and changes nothing. (An unlisted
  // socket's refusal, code 8, is the wire tests'.)
  vvtest::TempDir sockets;
  const std::string allowed = sockets.path() + "/allowed.sock";
  vvtest::Server tunnelled(vvtest::ip(4), "--tunnel-socket " + allowed);
  root_ = tunnelled.dir.path();
  Outcome before = admin({"server", "get"});
  ASSERT_EQ(before.rc, 0) << before.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"server", "set", "LogFileSeverity=Debug"}, {"reopen-logs"}, {"tunnel", allowed}}) {
    Outcome refused_here = admin(args);
    EXPECT_EQ(refused_here.rc, 1) << args[0];
    EXPECT_NE(refused_here.err.find("  code: 10024"), std::string::npos) << refused_here.err;
    EXPECT_NE(refused_here.err.find("  try: run ombrind-admin on the server's own machine"), std::string::npos)
        << refused_here.err;
  }
  EXPECT_EQ(admin({"server", "get"}).out, before.out);
}

}  // namespace
