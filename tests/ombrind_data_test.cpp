// The stand-in server's side of the data path over MI, against real ombrind
// processes: the per-file extent map (later extents win, answers from the
// offset asked, truncates, restarts, a new file on a reused inode), space
// checks, holds, administrator alerts, the encryption bits of an open, and
// the server's identity.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/com_util.h"
#include "common/mi_comm.h"
#include "common/mi_xdr.h"
#include "lib/ost_mi.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

namespace {

using vvtest::ip;
namespace fs = std::filesystem;

using Client = vvtest::MiClient;

// An authenticated client of a fresh ombrind with share s1.
class OmbrindData : public ::testing::Test {
 protected:
  void start(int n, const std::string& extra = "") {
    addr_ = ip(n);
    vvtest::write_users(dir_.path(), "alice:secret\n");
    fs::create_directories(dir_.path() + "/shares/s1");
    ASSERT_TRUE(proc_.start(addr_, dir_.path(), extra)) << proc_.output();
    login();
  }
  void login() {
    int err = 0;
    c_.reset(vvtest::connect_client(addr_, &err));
    ASSERT_TRUE(c_) << err;
    ASSERT_EQ(vvtest::authenticate(c_.get(), "alice", "secret"), 0);
  }
  void restart(const std::string& extra = "") {
    c_.reset();
    proc_.stop();
    ASSERT_TRUE(proc_.start(addr_, dir_.path(), extra)) << proc_.output();
    login();
  }

  // Opens (creating) /NAME; the handle, and the reply flags in *flags.
  uint64_t open(const std::string& name, uint32_t* flags = nullptr, uint32_t access = 16 + 8) {
    std::string path = "generic:/s1//" + name;
    mi_open_file_req req{access, path.data(), 0644, UINT32_MAX, UINT32_MAX};
    mi_open_file_reply rep{};
    EXPECT_EQ(miSendRequest(c_.get(), MI_OPEN_FILE_V2, &req, &rep), 0);
    EXPECT_EQ(rep.status, 0);
    if (flags != nullptr) *flags = rep.image_flags;
    uint64_t h = rep.handle;
    miFreeReply(MI_OPEN_FILE_V2, &rep);
    return h;
  }
  int32_t set_extent(uint64_t h, uint64_t off, const char* tag, uint64_t tag_off, uint64_t len, uint32_t id = MI_BFST_SET_EXTENT_V3) {
    mi_set_extent_req req{};
    req.handle = h;
    req.offset = off;
    req.tag = const_cast<char*>(tag);
    req.tag_offset = tag_off;
    req.length = len;
    mi_status_reply rep{};
    EXPECT_EQ(miSendRequest(c_.get(), id, &req, &rep), 0);
    miFreeReply(id, &rep);
    return rep.status;
  }
  struct Extent {
    int32_t status;
    std::string tag;
    uint64_t tag_offset, length;
    bool operator==(const Extent& o) const {
      return status == o.status && tag == o.tag && tag_offset == o.tag_offset && length == o.length;
    }
  };
  Extent get_extent(uint64_t h, uint64_t off) {
    mi_get_extent_req req{h, off};
    mi_get_extent_reply rep{};
    EXPECT_EQ(miSendRequest(c_.get(), MI_BFST_GET_EXTENT, &req, &rep), 0);
    Extent e{rep.status, rep.tag != nullptr ? rep.tag : "", rep.tag_offset, rep.length};
    miFreeReply(MI_BFST_GET_EXTENT, &rep);
    return e;
  }
  int32_t tag_request(uint32_t id, uint64_t h, const char* tag) {
    mi_tag_req req{h, const_cast<char*>(tag)};
    mi_status_reply rep{};
    EXPECT_EQ(miSendRequest(c_.get(), id, &req, &rep), 0);
    miFreeReply(id, &rep);
    return rep.status;
  }
  int32_t truncate(uint64_t h, uint64_t size) {
    mi_truncate_req req{};
    req.obj.by_handle = 1;
    req.obj.handle = h;
    req.obj.path = const_cast<char*>("");
    req.size = size;
    mi_status_reply rep{};
    EXPECT_EQ(miSendRequest(c_.get(), MI_TRUNCATE, &req, &rep), 0);
    miFreeReply(MI_TRUNCATE, &rep);
    return rep.status;
  }
  // Closes handle h and removes /NAME.
  void close_and_remove(uint64_t h, const std::string& name) {
    mi_close_file_req close_req{0, h};
    mi_status_u32_reply close_rep{};
    ASSERT_EQ(miSendRequest(c_.get(), MI_CLOSE_FILE, &close_req, &close_rep), 0);
    const std::string path = "generic:/s1//" + name;
    mi_path_req del{const_cast<char*>(path.c_str())};
    mi_status_reply del_rep{};
    ASSERT_EQ(miSendRequest(c_.get(), MI_UNLINK, &del, &del_rep), 0);
    ASSERT_EQ(del_rep.status, 0);
  }
  // The map file's name and stamp of a share file, as the server makes them
  // (device and inode; birth time).
  struct MapKey {
    std::string name, stamp;
  };
  static MapKey map_key(const std::string& share_file) {
    struct statx sx {};
    EXPECT_EQ(statx(AT_FDCWD, share_file.c_str(), 0, STATX_INO | STATX_BTIME, &sx), 0);
    char b[64];
    snprintf(b, sizeof b, "%x-%x-%llu", sx.stx_dev_major, sx.stx_dev_minor, static_cast<unsigned long long>(sx.stx_ino));
    MapKey k{b, "0.0"};
    snprintf(b, sizeof b, "%lld.%09u", static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_BTIME) k.stamp = b;
    return k;
  }
  // The size the server answers for /NAME (-1 when it fails): an extent
  // that grows a file shows here at once, on disk after its commit.
  int64_t mi_size(const std::string& name) {
    std::string path = "generic:/s1//" + name;
    mi_object req{0, path.data(), 0};
    mi_stat_reply rep{};
    const int rc = miSendRequest(c_.get(), MI_STAT, &req, &rep);
    const int64_t size = rc == 0 && rep.status == 0 ? static_cast<int64_t>(rep.attr.size) : -1;
    miFreeReply(MI_STAT, &rep);
    return size;
  }
  off_t file_size(const std::string& name) {
    struct stat st {};
    return stat((dir_.path() + "/shares/s1/" + name).c_str(), &st) == 0 ? st.st_size : -1;
  }

  vvtest::TempDir dir_;
  vvtest::Ombrind proc_;
  Client c_;
  std::string addr_;
};

constexpr char kA[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr char kB[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr char kC[] = "0123456789abcdef0123456789ABCDEF";

TEST_F(OmbrindData, LaterExtentsWinAndAnswersStartAtTheOffsetAsked) {
  start(1);
  uint64_t h = open("f");
  EXPECT_EQ(get_extent(h, 0), (Extent{0, "", 0, 0}));  // an empty file: nothing
  ASSERT_EQ(set_extent(h, 0, kA, 0, 1000), 0);
  ASSERT_EQ(set_extent(h, 200, kB, 50, 100), 0);  // over the middle of A
  ASSERT_EQ(set_extent(h, 1500, kC, 0, 500), 0);  // after a gap
  EXPECT_EQ(mi_size("f"), 2000);
  // On disk the file grows only once its extents are: after the commit
  // that MI_FSYNC makes (a crash before it must not leave 2000 bytes of
  // zeros).
  EXPECT_EQ(file_size("f"), 0);
  mi_fsync_req sync_req{h, 0};
  mi_status_reply sync_rep{};
  ASSERT_EQ(miSendRequest(c_.get(), MI_FSYNC, &sync_req, &sync_rep), 0);
  miFreeReply(MI_FSYNC, &sync_rep);
  EXPECT_EQ(sync_rep.status, 0);
  EXPECT_EQ(file_size("f"), 2000);
  struct Case {
    uint64_t offset;
    Extent want;
  } cases[] = {
      {0, {0, kA, 0, 200}},
      {150, {0, kA, 150, 50}},
      {200, {0, kB, 50, 100}},
      {250, {0, kB, 100, 50}},
      {300, {0, kA, 300, 700}},  // A goes on at its own offset
      {999, {0, kA, 999, 1}},
      {1000, {0, "", 0, 500}},   // the gap is sparse
      {1499, {0, "", 0, 1}},
      {1600, {0, kC, 100, 400}},
      {2000, {0, "", 0, 0}},     // the end
      {1ull << 62, {0, "", 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(get_extent(h, c.offset), c.want) << c.offset;
  // All three versions record extents alike.
  ASSERT_EQ(set_extent(h, 0, kC, 7, 10, MI_BFST_SET_EXTENT), 0);
  ASSERT_EQ(set_extent(h, 10, kB, 0, 10, MI_BFST_SET_EXTENT_V2), 0);
  EXPECT_EQ(get_extent(h, 5), (Extent{0, kC, 12, 5}));
  EXPECT_EQ(get_extent(h, 10), (Extent{0, kB, 0, 10}));
  EXPECT_EQ(get_extent(h, 20), (Extent{0, kA, 20, 180}));
}

// An extent is a write: the file's modification time moves with it, also
// when the file does not grow (an overwrite in place).
TEST_F(OmbrindData, AnExtentMovesTheModificationTime) {
  start(21);
  uint64_t h = open("m");
  ASSERT_EQ(set_extent(h, 0, kA, 0, 1000), 0);
  const std::string file = dir_.path() + "/shares/s1/m";
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  const time_t before = time(nullptr);
  ASSERT_EQ(set_extent(h, 100, kB, 0, 100), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  EXPECT_EQ(st.st_atime, 1000000000);  // a write leaves the access time
  EXPECT_EQ(mi_size("m"), 1000);
}

TEST_F(OmbrindData, TruncateCutsTheMapAndExtendsSparsely) {
  start(2);
  uint64_t h = open("t");
  ASSERT_EQ(set_extent(h, 0, kA, 0, 100), 0);
  ASSERT_EQ(set_extent(h, 100, kB, 0, 100), 0);
  ASSERT_EQ(truncate(h, 150), 0);
  EXPECT_EQ(get_extent(h, 120), (Extent{0, kB, 20, 30}));
  ASSERT_EQ(truncate(h, 400), 0);  // growing again: the cut part stays gone
  EXPECT_EQ(get_extent(h, 150), (Extent{0, "", 0, 250}));
  // By path too.
  mi_truncate_req req{};
  std::string path = "generic:/s1//t";
  req.obj.path = path.data();
  req.size = 50;
  mi_status_reply rep{};
  ASSERT_EQ(miSendRequest(c_.get(), MI_TRUNCATE, &req, &rep), 0);
  EXPECT_EQ(rep.status, 0);
  EXPECT_EQ(get_extent(h, 0), (Extent{0, kA, 0, 50}));
  EXPECT_EQ(get_extent(h, 50), (Extent{0, "", 0, 0}));
}

// An extent is on disk before its answer: a server killed right after it
// still knows the extent, and the holds, when it comes back.
TEST_F(OmbrindData, ExtentsAndHoldsOutliveTheServer) {
  start(3);
  uint64_t h = open("p");
  ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kA), 0);
  ASSERT_EQ(set_extent(h, 0, kA, 0, 64), 0);
  c_.reset();
  proc_.kill_hard();
  ASSERT_TRUE(proc_.start(addr_, dir_.path())) << proc_.output();
  login();
  h = open("p");
  EXPECT_EQ(get_extent(h, 10), (Extent{0, kA, 10, 54}));
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), 0);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), MI_STS_EFNOTFOUND);
}

// A second server started on a root in use is refused before it touches
// anything: the first one's later extents and holds outlive its restart.
TEST_F(OmbrindData, ASecondServerOnTheRootIsRefusedAndChangesNothing) {
  start(23);
  uint64_t h = open("p");
  ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kA), 0);
  ASSERT_EQ(set_extent(h, 0, kA, 0, 64), 0);
  vvtest::Ombrind second;
  EXPECT_FALSE(second.start(ip(24), dir_.path()));
  EXPECT_NE(second.output().find(" is in use by another ombrind (process " + std::to_string(proc_.pid()) +
                                 "); stop that one first"),
            std::string::npos)
      << second.output();
  // What the holder writes into its lock file once it is told to stop: a
  // restart meanwhile is told to wait for its end rather than to stop it.
  std::ofstream(dir_.path() + "/ombrind.lock", std::ios::trunc) << proc_.pid() << " stopping\n";
  vvtest::Ombrind third;
  EXPECT_FALSE(third.start(ip(24), dir_.path()));
  EXPECT_NE(third.output().find(" is in use by another ombrind (process " + std::to_string(proc_.pid()) +
                                "), which is stopping; try again once it has ended"),
            std::string::npos)
      << third.output();
  ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kB), 0);
  ASSERT_EQ(set_extent(h, 64, kB, 0, 64), 0);
  restart();
  h = open("p");
  EXPECT_EQ(get_extent(h, 10), (Extent{0, kA, 10, 54}));
  EXPECT_EQ(get_extent(h, 70), (Extent{0, kB, 6, 58}));
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kB), 0);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), 0);
}

// A file made anew, even on a reused inode, starts without extents.
TEST_F(OmbrindData, ANewFileStartsEmpty) {
  start(4);
  uint64_t h = open("n");
  ASSERT_EQ(set_extent(h, 0, kA, 0, 64), 0);
  std::string path = dir_.path() + "/shares/s1/n";
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_NO_FATAL_FAILURE(close_and_remove(h, "n"));
  h = open("n");
  struct stat st {};
  stat(path.c_str(), &st);
  // Whether or not the inode came back, the old extent is not there.
  ASSERT_EQ(truncate(h, 64), 0);
  EXPECT_EQ(get_extent(h, 0), (Extent{0, "", 0, 64})) << (st.st_ino == before.st_ino ? "inode reused" : "new inode");
}

// On a file system without birth times (ext4 with 128-byte inodes) a map
// is known by device and inode alone, and ext4 gives a deleted file's inode
// to the next new file at once: that file must not inherit the old extents
// (its holes would read another file's data).
TEST_F(OmbrindData, ANewFileOnAReusedInodeStartsEmptyWithoutBirthTimes) {
  const std::string image = dir_.path() + ".img";
  const std::string make = "truncate -s 64M " + image + " && mkfs.ext4 -q -F -I 128 " + image +
                           " >/dev/null 2>&1 && mount -o loop " + image + " " + dir_.path() + " 2>/dev/null";
  if (std::system(make.c_str()) != 0) {
    unlink(image.c_str());
    GTEST_SKIP() << "no loop-mounted ext4 here";
  }
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    c_.reset();
    proc_.stop();
    umount2(dir_.path().c_str(), MNT_DETACH);
    unlink(image.c_str());
  }};
  // Synced at once: a growth waiting for its commit would keep the old
  // inode from being given back.
  start(22, "--commit-interval 0");
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, (dir_.path() + "/users").c_str(), 0, STATX_BTIME, &sx), 0);
  if (sx.stx_mask & STATX_BTIME) GTEST_SKIP() << "this ext4 keeps birth times";

  bool reused = false;
  for (int i = 0; i < 4 && !reused; ++i) {
    const std::string old_name = "old" + std::to_string(i), new_name = "new" + std::to_string(i);
    uint64_t h = open(old_name);
    ASSERT_EQ(set_extent(h, 0, kA, 0, 1 << 20), 0);
    struct stat old_st {};
    ASSERT_EQ(stat((dir_.path() + "/shares/s1/" + old_name).c_str(), &old_st), 0);
    ASSERT_NO_FATAL_FAILURE(close_and_remove(h, old_name));

    h = open(new_name);
    struct stat new_st {};
    ASSERT_EQ(stat((dir_.path() + "/shares/s1/" + new_name).c_str(), &new_st), 0);
    reused = new_st.st_ino == old_st.st_ino;
    ASSERT_EQ(truncate(h, 1 << 20), 0);
    EXPECT_EQ(get_extent(h, 0), (Extent{0, "", 0, 1 << 20})) << (reused ? "inode reused" : "new inode");
  }
  EXPECT_TRUE(reused) << "ext4 gave no freed inode back; the case was not met";
}

TEST_F(OmbrindData, HoldsCountPerTag) {
  start(5);
  uint64_t h = open("h");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kA), 0);
  ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kB), 0);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), 0);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), 0);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), MI_STS_EFNOTFOUND);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kB), 0);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, "CC"), MI_STS_EFNOTFOUND);
}

// The holds file is a journal of "TAG COUNT" lines where the last line of a
// tag wins; a last line without its newline (an append a crash cut short)
// was never answered and counts for nothing. Many changes later, after a
// restart, the counts are still exact.
TEST_F(OmbrindData, HoldsJournalReplaysAndSurvivesManyChanges) {
  {
    std::ofstream f(dir_.path() + "/holds");
    f << kA << " 1\n" << kB << " 2\n" << kA << " 3\n" << kB << " 0\n" << kC << " 1";
  }
  start(13);
  uint64_t h = open("j");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), 0) << i;
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), MI_STS_EFNOTFOUND);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kB), MI_STS_EFNOTFOUND);
  EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, kC), MI_STS_EFNOTFOUND);

  // Enough changes that the journal is rewritten on the way.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kA), 0) << i;
  for (int i = 0; i < 598; ++i) ASSERT_EQ(tag_request(MI_BFST_DROP_TAG, h, kA), 0) << i;
  ASSERT_EQ(tag_request(MI_BFST_HOLD_TAG, h, kB), 0);
  restart();
  h = open("j");
  for (const char* tag : {kA, kA, kB}) EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, tag), 0) << tag;
  for (const char* tag : {kA, kB}) EXPECT_EQ(tag_request(MI_BFST_DROP_TAG, h, tag), MI_STS_EFNOTFOUND) << tag;
}

// A damaged line in the holds file or the extent journal stops the start
// rather than losing holds or extents.
TEST_F(OmbrindData, DamagedJournalsStopTheStart) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"holds", "AAAA one\n"},
      {"holds", "not-a-tag 1\n"},
      {"holds", "AAAA 1 2\n"},
      {"holds", "AAAA -1\n"},
      {"extent-journal", "E 1-2-3 0.0 0 10 0 AAAA\n"},          // no size
      {"extent-journal", "X 1-2-3 0.0 10\n"},                    // no such line
      {"extent-journal", "E ../../x 0.0 0 10 0 AAAA 10\n"},      // not a map file name
      {"extent-journal", "E 1-2-3 0.0 0 0 0 AAAA 10\n"},         // an empty extent
      {"extent-journal", "E 1-2-3 0.0 0 10 0 XYZW 10\n"},        // not a tag
      {"extent-journal", "E 1-2-3 0.0 18446744073709551615 10 0 AAAA 10\n"},
      {"extent-journal", "T 1-2-3 0.0 10 11\n"},
      {"extent-journal", "E 1-2-3 0.0 0 -10 0 AAAA 10\n"},     // a negative length
      {"extent-journal", "T 1-2-3 0.0 +10\n"},                  // a sign
      {"extent-journal", "T 1-2-3 0.0 9223372036854775808\n"},  // a size no file has
  };
  for (const Case& c : cases) {
    vvtest::TempDir dir;
    vvtest::write_users(dir.path(), "alice:secret\n");
    fs::create_directories(dir.path() + "/shares/s1");
    std::ofstream(dir.path() + "/" + c.file) << c.text;
    vvtest::Ombrind proc;
    EXPECT_FALSE(proc.start(ip(14), dir.path())) << c.file << ": " << c.text;
  }
}

// The extent journal's lines apply in order over the file's map file (one
// written as a long journal was folded), a last line without its newline
// was never answered and counts for nothing, and a file whose growth was
// lost is grown back to the last size the journal gives. The start folds
// it all into the map file and empties the journal.
TEST_F(OmbrindData, ExtentJournalReplaysOverTheMapFile) {
  fs::create_directories(dir_.path() + "/shares/s1");
  fs::create_directories(dir_.path() + "/extents");
  const std::string share_file = dir_.path() + "/shares/s1/r";
  std::ofstream(share_file).close();
  const auto [name, stamp] = map_key(share_file);
  const std::string map_file = dir_.path() + "/extents/" + name;
  std::ofstream(map_file) << "ombrind-extents 1 " << stamp << "\n0 1000 0 " << kA << "\n";
  const std::string pre = name + " " + stamp + " ";
  std::ofstream(dir_.path() + "/extent-journal")
      << "E " << pre << "200 100 50 " << kB << " 1000\n"
      << "E " << pre << "1500 500 0 " << kC << " 2000\n"
      << "T " << pre << "1800\n"
      << "E " << pre << "0 10 7 " << kC << " 1800\n"
      << "E " << pre << "0 1800 0 " << kB << " 1800";  // cut short
  start(15);
  uint64_t h = open("r");
  struct Case {
    uint64_t offset;
    Extent want;
  } cases[] = {
      {0, {0, kC, 7, 10}},     {10, {0, kA, 10, 190}},  {250, {0, kB, 100, 50}}, {300, {0, kA, 300, 700}},
      {1000, {0, "", 0, 500}}, {1600, {0, kC, 100, 200}}, {1800, {0, "", 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(get_extent(h, c.offset), c.want) << c.offset;
  EXPECT_EQ(file_size("r"), 1800);
  std::ifstream in(map_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ombrind-extents 1 " + stamp + "\n0 10 7 " + kC + "\n10 190 10 " + kA + "\n200 100 50 " + kB +
                      "\n300 700 300 " + kA + "\n1500 300 0 " + kC + "\n");
  EXPECT_EQ(fs::file_size(dir_.path() + "/extent-journal"), 0u);
  restart();
  h = open("r");
  for (const Case& c : cases) EXPECT_EQ(get_extent(h, c.offset), c.want) << "after a restart: " << c.offset;
}

// A map file that is not whole, valid lines (a disk fault) is never read as
// empty: the file's extents are refused with an error and the map file is
// kept as it is, not replaced by the next extent alone; replaying journal
// lines over it stops the start.
TEST_F(OmbrindData, DamagedMapFilesAreRefusedAndKept) {
  start(17);
  uint64_t h = open("d");
  ASSERT_EQ(set_extent(h, 0, kA, 0, 1000), 0);
  restart();  // folds the journal into the map file
  const auto [name, stamp] = map_key(dir_.path() + "/shares/s1/d");
  const std::string map_file = dir_.path() + "/extents/" + name;
  const std::string header = "ombrind-extents 1 " + stamp + "\n";
  const std::string line = std::string("0 1000 0 ") + kA + "\n";
  {
    std::ifstream in(map_file);
    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), header + line);
  }
  auto read_map = [&] {
    std::ifstream in(map_file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string a(kA);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"other magic", "ombrind-extent 1 " + stamp + "\n" + line},
      {"other version", "ombrind-extents 2 " + stamp + "\n" + line},
      {"last line cut short", header + "0 1000 0 " + a},
      {"a negative length", header + "0 -5 0 " + a + "\n"},
      {"a number past 64 bits", header + "0 18446744073709551616 0 " + a + "\n"},
      {"an extent past the 64-bit range", header + "18446744073709551615 10 0 " + a + "\n"},
      {"an extent past the largest file", header + "9223372036854775800 10 0 " + a + "\n"},
      {"an empty extent", header + "0 0 0 " + a + "\n"},
      {"not a tag", header + "0 1000 0 XYZW\n"},
      {"a field too many", header + "0 1000 0 " + a + " 7\n"},
      {"overlapping extents", header + line + "500 10 0 " + a + "\n"},
      {"a line of garbage", header + line + "garbage\n"},
  };
  h = open("d");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(map_file, std::ios::trunc) << c.text;  // read afresh by each request
    EXPECT_EQ(get_extent(h, 0).status, MI_STS_ESYS);
    EXPECT_EQ(get_extent(h, 999).status, MI_STS_ESYS);
    EXPECT_EQ(get_extent(h, 1000), (Extent{0, "", 0, 0}));  // at the end: nothing to refuse
    EXPECT_EQ(set_extent(h, 1000, kB, 0, 10), MI_STS_ESYS);
    EXPECT_EQ(file_size("d"), 1000);
    EXPECT_EQ(truncate(h, 500), 0);  // the file is cut; its map waits to be mended
    EXPECT_EQ(truncate(h, 1000), 0);
    EXPECT_EQ(read_map(), c.text);
  }
  // Journal lines over a damaged map stop the start.
  c_.reset();
  proc_.stop();
  const std::string damaged = read_map();
  std::ofstream(dir_.path() + "/extent-journal") << "E " << name << " " << stamp << " 0 10 0 " << kB << " 1000\n";
  EXPECT_FALSE(proc_.start(addr_, dir_.path())) << proc_.output();
  EXPECT_EQ(read_map(), damaged);
  // Mended, the map answers again, with the journal's line over it.
  std::ofstream(map_file, std::ios::trunc) << header << line;
  ASSERT_TRUE(proc_.start(addr_, dir_.path())) << proc_.output();
  login();
  h = open("d");
  EXPECT_EQ(get_extent(h, 0), (Extent{0, kB, 0, 10}));
  EXPECT_EQ(get_extent(h, 10), (Extent{0, kA, 10, 990}));
}

// Enough extents that the journal is folded into the map files on the way;
// a server killed after the last answer knows every extent when it comes
// back, and truncates and reused inodes meet the journal as they meet the
// map files.
TEST_F(OmbrindData, ManyExtentsOutliveAKill) {
  start(16);
  const char* names[] = {"m0", "m1", "m2"};
  uint64_t hs[3];
  for (int f = 0; f < 3; ++f) hs[f] = open(names[f]);
  constexpr int kExtents = 1200;
  auto tag_of = [](int i) { return i % 2 ? kA : kB; };
  for (int i = 0; i < kExtents; ++i) {
    ASSERT_EQ(set_extent(hs[i % 3], static_cast<uint64_t>(i / 3) * 10, tag_of(i), static_cast<uint64_t>(i), 10), 0) << i;
  }
  ASSERT_EQ(truncate(hs[2], 25), 0);
  std::ifstream journal(dir_.path() + "/extent-journal");
  const auto lines = std::count(std::istreambuf_iterator<char>(journal), std::istreambuf_iterator<char>(), '\n');
  EXPECT_LT(lines, kExtents) << "the journal was never folded";
  auto check = [&](const char* when) {
    for (int i = 0; i < kExtents; ++i) {
      const uint64_t off = static_cast<uint64_t>(i / 3) * 10;
      Extent want{0, tag_of(i), static_cast<uint64_t>(i), 10};
      if (i % 3 == 2 && off >= 20) want = Extent{0, "", 0, 0};
      if (i % 3 == 2 && off == 20) want.tag = tag_of(i), want.tag_offset = static_cast<uint64_t>(i), want.length = 5;
      ASSERT_EQ(get_extent(hs[i % 3], off), want) << when << ": " << i;
    }
    EXPECT_EQ(file_size("m2"), 25);
  };
  check("before the kill");  // maps folded on the way and the journal's lines since
  c_.reset();
  proc_.kill_hard();
  ASSERT_TRUE(proc_.start(addr_, dir_.path())) << proc_.output();
  login();
  for (int f = 0; f < 3; ++f) hs[f] = open(names[f]);
  check("after the kill");
}

// Input from the wire that cannot be a tag, an extent or an open image is
// refused, never stored.
TEST_F(OmbrindData, BadRequestsAreRefused) {
  start(6);
  uint64_t h = open("b");
  struct Case {
    const char* name;
    uint64_t handle, offset;
    const char* tag;
    uint64_t length;
  } cases[] = {
      {"not hexadecimal", h, 0, "XYZW", 10},
      {"odd length", h, 0, "ABC", 10},
      {"empty tag", h, 0, "", 10},
      {"no length", h, 0, kA, 0},
      {"past the 64-bit range", h, UINT64_MAX - 5, kA, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(set_extent(c.handle, c.offset, c.tag, 0, c.length), MI_STS_EINVAL) << c.name;
  EXPECT_EQ(set_extent(h + 1000, 0, kA, 0, 10), EBADF);  // no such image of this connection
  EXPECT_EQ(tag_request(MI_BFST_HOLD_TAG, h, "not a tag"), MI_STS_EINVAL);
  EXPECT_EQ(get_extent(h, 0), (Extent{0, "", 0, 0}));
  EXPECT_EQ(get_extent(h + 1000, 0).status, EBADF);
}

TEST_F(OmbrindData, SpaceChecks) {
  struct Case {
    const char* extra;
    int32_t status;
  } cases[] = {{"", 0}, {"--space-reserve-mb 1000000000", MI_STS_ENOSPC}};
  int n = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    if (n > 7) {
      c_.reset();
      proc_.stop();
    }
    start(n++, c.extra);
    uint64_t h = open("s");
    mi_close_file_req req{0, h};
    mi_status_u32_reply rep{};
    ASSERT_EQ(miSendRequest(c_.get(), MI_CHECK_SPACE, &req, &rep), 0);
    EXPECT_EQ(rep.status, c.status);
    req.handle = h + 77;
    ASSERT_EQ(miSendRequest(c_.get(), MI_CHECK_SPACE, &req, &rep), 0);
    EXPECT_EQ(rep.status, EBADF);  // not an image of this connection
  }
}

TEST_F(OmbrindData, AdminAlertsAreLoggedOrRefused) {
  start(9);
  uint64_t h = open("a");
  mi_admin_alert_req req{h, 4242, 301, const_cast<char*>("pgnbfst_store.cpp:10, pgnbfst_write_gp(): bfst2_store_buffer\n"), 1};
  mi_status_reply rep{};
  ASSERT_EQ(miSendRequest(c_.get(), MI_ADMIN_ALERT, &req, &rep), 0);
  EXPECT_EQ(rep.status, 0);
  EXPECT_NE(proc_.output().find("pid 4242, 301 seconds, flags 1: pgnbfst_store.cpp:10, pgnbfst_write_gp(): "
                                "bfst2_store_buffer?"),
            std::string::npos)
      << proc_.output();
  restart("--no-admin-alerts");
  h = open("a");
  req.handle = h;
  ASSERT_EQ(miSendRequest(c_.get(), MI_ADMIN_ALERT, &req, &rep), 0);
  EXPECT_EQ(rep.status, MI_STS_EADMINALERTDISABLED);
}

// The open's reply flags carry the data connection's security method.
TEST_F(OmbrindData, OpenFlagsCarryTheEncryption) {
  struct Case {
    const char* extra;
    uint32_t flags;
  } cases[] = {{"", 0xA}, {"--data-encryption sha-none", 0x0}, {"--data-encryption sha-aes", 0x6},
               {"--data-encryption sha256-aes256", 0xA}};
  start(10);
  for (const Case& c : cases) {
    restart(c.extra);
    uint32_t flags = 99;
    open("e", &flags);
    EXPECT_EQ(flags, c.flags) << c.extra;
  }
}

// Identity: asked before any login; the address list defaults to the
// listening address, and the server id stays across restarts.
TEST_F(OmbrindData, IdentityBeforeLogin) {
  start(11);
  int err = 0;
  Client anon(vvtest::connect_client(addr_, &err));
  ASSERT_TRUE(anon);
  mi_get_ip_addresses_reply ips{};
  ASSERT_EQ(miSendRequest(anon.get(), MI_GET_IP_ADDRESSES, nullptr, &ips), 0);
  EXPECT_EQ(ips.status, 0);
  ASSERT_EQ(ips.addresses.addresses_len, 1u);
  EXPECT_STREQ(ips.addresses.addresses_val[0].address, addr_.c_str());
  std::string id(reinterpret_cast<char*>(ips.server_id.val), ips.server_id.len);
  EXPECT_EQ(id.size(), 16u);
  miFreeReply(MI_GET_IP_ADDRESSES, &ips);
  mi_identity_reply who{};
  ASSERT_EQ(miSendRequest(anon.get(), MI_IDENTITY, nullptr, &who), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(who.server_id.val), who.server_id.len), id);
  miFreeReply(MI_IDENTITY, &who);
  anon.reset();
  restart(std::string("--ip-address ") + ip(12) + ",5,7 --ip-address " + ip(11) + " --server-id 00FF10");
  Client again(vvtest::connect_client(addr_, &err));
  ASSERT_TRUE(again);
  ips = {};
  ASSERT_EQ(miSendRequest(again.get(), MI_GET_IP_ADDRESSES, nullptr, &ips), 0);
  ASSERT_EQ(ips.addresses.addresses_len, 2u);
  EXPECT_STREQ(ips.addresses.addresses_val[0].address, ip(12));
  EXPECT_EQ(ips.addresses.addresses_val[0].a, 5u);
  EXPECT_EQ(ips.addresses.addresses_val[0].b, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ips.server_id.val), ips.server_id.len), std::string("\x00\xFF\x10", 3));
  miFreeReply(MI_GET_IP_ADDRESSES, &ips);
  // Without the option the stored id comes back.
  again.reset();
  restart();
  Client third(vvtest::connect_client(addr_, &err));
  who = {};
  ASSERT_EQ(miSendRequest(third.get(), MI_IDENTITY, nullptr, &who), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(who.server_id.val), who.server_id.len), id);
  miFreeReply(MI_IDENTITY, &who);
}

TEST(OmbrindOptions, BadDataPathOptionsAreRefused) {
  const char* bad[] = {"--data-encryption none", "--space-reserve-mb -1", "--ip-address 300.1.1.1",
                       "--ip-address 127.0.0.5,1", "--server-id XYZ", "--server-id ABC"};
  for (const char* extra : bad) {
    vvtest::TempDir dir;
    vvtest::write_users(dir.path(), "alice:secret\n");
    vvtest::Ombrind proc;
    EXPECT_FALSE(proc.start(ip(20), dir.path(), extra)) << extra;
    EXPECT_EQ(proc.wait_exit(), 2) << extra;
  }
}

}  // namespace
