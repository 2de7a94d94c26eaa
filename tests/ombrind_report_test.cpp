// ombrind-admin's reports against a real ombrind: the space figures of a
// tree copied twice through a real mount (and of the stopped pool opened
// with --local), the BLOBs report three ways, and the connections of files
// held open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount_file_util.h"
#include "tests/mount_fixture.h"
#include "tests/ombrind_admin_run.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

namespace {

// Tests check the admin program's reports by running it against a server started for each test and
// picking figures or fixed text out of its output. The fixture's start or start_on has to come
// first, because mount and report use the address and root directory set there. Files go in
// through the mount, and their bytes may show in the report only later, so the tests that write
// files poll until the expected figure appears before they check the rest.
constexpr uint64_t kMiB = uint64_t{1} << 20;

using vvtest::admin;
using vvtest::content;
using vvtest::eventually;
using vvtest::Outcome;
using vvtest::write_file;

std::vector<char> read_file(const std::string& path) { return vvtest::read_all(path); }

// A number of the JSON text by its key (the first one); -1 when absent.
double json_number(const std::string& json, const std::string& key) {
  // The key enters the pattern unescaped, so it must hold no regex metacharacters. The opening
  // quote stops a match on the tail of a longer key, and a null value counts as absent.
  const std::regex re("\"" + key + "\": (-?[0-9.]+)");
  std::smatch m;
  return std::regex_search(json, m, re) ? std::stod(m[1]) : -1;
}

// Starting at -1 keeps a figure that was never read from passing as a real 0.
struct Space {
  double logical = -1, unique = -1, stored = -1, disk = -1, dedup = -1, saved = -1, awaiting = -1;
};
Space space_of(const std::string& json) {
  Space s;
  s.logical = json_number(json, "logical");
  s.unique = json_number(json, "unique");
  s.stored = json_number(json, "stored");
  s.disk = json_number(json, "disk");
  s.dedup = json_number(json, "dedup_ratio");
  s.saved = json_number(json, "saved");
  s.awaiting = json_number(json, "awaiting_compaction");
  return s;
}

class ReportTest : public ::testing::Test {
 protected:
  void start(int n, const std::string& extra) {
    addr_ = vvtest::ip(n);
    server_ = std::make_unique<vvtest::Server>(addr_, extra);
    root_ = server_->dir.path();
    fs::create_directories(root_ + "/shares/s1");
  }
  void start_on(const std::string& addr) {
    addr_ = addr;
    server_ = std::make_unique<vvtest::Server>(addr_, "");
    root_ = server_->dir.path();
    fs::create_directories(root_ + "/shares/s1");
  }
  // ASSERT_TRUE can only be used in a function returning void, so a failed mount is not reported
  // through a return value.
  void mount() {
    mnt_ = home_.path() + "/mnt";
    fs::create_directories(mnt_);
    const std::string creds = home_.path() + "/c.creds";
    std::ofstream(creds) << "username=alice\npassword=secret\n";
    chmod(creds.c_str(), 0600);
    ASSERT_TRUE(m_.start({"-o", "credentials=" + creds, addr_ + ":s1", mnt_}, mnt_, home_.path())) << m_.err();
  }
  // Runs before the members are destroyed, so the server is still there while the mount goes away.
  // A test may have unmounted already, hence the check.
  void TearDown() override {
    if (m_.mounted()) m_.unmount();
  }
  // A failed run marks the test failed even inside eventually, where a later try may succeed.
  Space report() {
    Outcome r = admin({"--root", root_, "report", "--json"});
    EXPECT_EQ(r.rc, 0) << r.err;
    return space_of(r.out);
  }
  std::string m(const std::string& rel) const { return mnt_ + "/" + rel; }

  // Members are destroyed in reverse order: the mount, then the server, and last this directory,
  // which holds the mount point and credentials.
  vvtest::TempDir home_;
  std::unique_ptr<vvtest::Server> server_;
  vvtest::Mount m_;
  std::string addr_, root_, mnt_;
};

TEST_F(ReportTest, SpaceFiguresOfATreeCopiedTwiceAndOfTheStoppedPool) {
  start(180, "--compact-above off");
  mount();
  const Space empty = report();
  // An empty pool already takes disk space, and the lower bound on saved below allows for it.
  ASSERT_EQ(empty.logical, 0);
  ASSERT_GT(empty.disk, 0);
  // A tree of incompressible files.
  fs::create_directories(m("a/sub"));
  const std::vector<std::string> names = {"f0", "f1", "sub/f2", "sub/f3", "f4"};
  uint64_t copy = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // The lengths all differ and none is a multiple of 4096: f0 has 2097165 bytes, f1 2101261. The
    // five add up to 10526785.
    const std::vector<char> data = content(i, 2 * kMiB + 4096 * i + 13);
    ASSERT_TRUE(write_file(m("a/" + names[i]), data)) << names[i];
    copy += data.size();
  }
  fs::create_directories(m("b/sub"));
  for (const std::string& n : names) ASSERT_TRUE(write_file(m("b/" + n), read_file(m("a/" + n)))) << n;
  Space both;
  ASSERT_TRUE(eventually(
      [&] {
        both = report();
        // Exact comparison of doubles works here, as byte counts this small are whole numbers a
        // double holds exactly. The target is 21053570.
        return both.logical == static_cast<double>(2 * copy);
      },
      std::chrono::seconds(60)))
      << "logical " << both.logical << ", written " << 2 * copy;
  EXPECT_NEAR(both.dedup, 2.0, 0.02);
  // Saved: one copy, less what the pool's own files grew by.
  EXPECT_GT(both.saved, static_cast<double>(copy) - (empty.disk + copy / 4.0)) << both.disk;
  EXPECT_LE(both.saved, static_cast<double>(copy));
  EXPECT_EQ(both.awaiting, 0);

  // A file of its own, then its BLOB deleted: its bytes await compaction.
  const std::vector<char> own = content(99, 3 * kMiB + 7);
  ASSERT_TRUE(write_file(m("own"), own));
  ASSERT_TRUE(eventually([&] { return report().logical == static_cast<double>(2 * copy + own.size()); },
                         std::chrono::seconds(60)));
  Outcome list = admin({"--root", root_, "list", "--json"});
  ASSERT_EQ(list.rc, 0) << list.err;
  // The match points into list.out, so list must stay unchanged until the tag has been used.
  std::smatch found;
  // The BLOB is found by its length, 3145735, which no tree file shares; the longest of those has
  // 2113549 bytes.
  ASSERT_TRUE(std::regex_search(list.out, found,
                                std::regex("\"tag\": \"([0-9A-F]+)\", \"references\": [0-9]+, \"length\": " +
                                           std::to_string(own.size()))))
      << list.out;
  ASSERT_EQ(unlink(m("own").c_str()), 0);
  Outcome deleted = admin({"--root", root_, "delete", found[1].str(), "--all"});
  // The server's own release may have deleted it first.
  EXPECT_TRUE(deleted.rc == 0 || deleted.err.find("code: 5") != std::string::npos) << deleted.err;
  // Its blocklets await compaction only once the BLOB's references are
  // liberated; compaction then gives them back, so after it the figure is
  // near 0 either way.
  const Space before = report();
  Outcome compacted = admin({"--root", root_, "compact"});
  ASSERT_EQ(compacted.rc, 0) << compacted.err;
  const Space after = report();
  // The limit is about 314573 bytes, a tenth of the deleted file.
  EXPECT_LT(after.awaiting, static_cast<double>(own.size()) / 10) << "before compaction " << before.awaiting;

  // The stopped pool gives the same figures.
  ASSERT_EQ(m_.unmount(), 0);
  // Taken after the unmount, so no write through the mount can come between the two reports being
  // compared.
  const Space running = report();
  // The server has to stop first, since --local refuses a pool that a running server holds.
  ASSERT_EQ(server_->proc.stop(), 0);
  Outcome local = admin({"--local", root_, "report", "--json"});
  ASSERT_EQ(local.rc, 0) << local.err;
  const Space stopped = space_of(local.out);
  EXPECT_EQ(stopped.logical, running.logical);
  EXPECT_EQ(stopped.unique, running.unique);
  EXPECT_EQ(stopped.stored, running.stored);
  EXPECT_EQ(stopped.awaiting, running.awaiting);
  EXPECT_NEAR(stopped.disk, running.disk, running.disk / 50);
  EXPECT_NE(local.out.find("\"server_start\": null"), std::string::npos) << local.out;
}

TEST_F(ReportTest, LocalRefusesAPoolTheServerHolds) {
  start(181, "");
  Outcome held = admin({"--local", root_, "report"});
  EXPECT_EQ(held.rc, 1);
  EXPECT_NE(held.err.find("ombrind holds the pool"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("code: 10002"), std::string::npos) << held.err;
  // The hint must carry the real root path, so that the command works as printed.
  EXPECT_NE(held.err.find("try: ask it instead: ombrind-admin --root " + root_ + " report"), std::string::npos)
      << held.err;
}

// The server compares the two ends' addresses: from the loopback address
// 127.0.0.1 a server on another one refuses, and one on 127.0.0.1 counts.
TEST_F(ReportTest, ConnectionsServedOnlyFromTheServersOwnAddress) {
  start(182, "");
  Outcome refused = admin({"--root", root_, "connections"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("code: 10024"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("try: run ombrind-admin on the server's own machine"), std::string::npos) << refused.err;
}

TEST_F(ReportTest, ConnectionsCountFilesHeldOpen) {
  start_on("127.0.0.1");
  mount();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    // The descriptors stay open until both reports are checked, because the count covers open
    // files only.
    const int fd = open(m("held" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    fds.push_back(fd);
  }
  Outcome xml;
  const std::regex ost("<Id>ost</Id>\n\t<Name>[^<]*</Name>\n\t<Count>([0-9]+)</Count>");
  std::smatch count;
  EXPECT_TRUE(eventually(
      [&] {
        xml = admin({"--root", root_, "connections", "--xml"});
        // The order matters: count[1] is read only after a successful search has filled it from
        // the current xml.out.
        return xml.rc == 0 && std::regex_search(xml.out, count, ost) && count[1] == "3";
      },
      std::chrono::seconds(30)))
      << xml.out << xml.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(xml.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BFSTConnectionsReport version=\"2\" time=\"", 0),
            0u);
  Outcome table = admin({"--root", root_, "connections"});
  EXPECT_EQ(table.rc, 0) << table.err;
  // The space before the 3 keeps a count such as 13 from matching.
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nost +[^\n]* 3\n"))) << table.out;
  // Closed before TearDown, as open files can keep a mount busy.
  for (int fd : fds) close(fd);
}

}  // namespace
