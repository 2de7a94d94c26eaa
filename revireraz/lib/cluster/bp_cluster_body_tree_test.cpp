// Cluster body files: the path rule, the tree and its file-system strategy,
// on real files in a scratch directory of a disk file system (direct I/O
// needs one).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_file_path.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree_path.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/seam_recorder.h"

namespace fs = std::filesystem;

namespace vvtest {
namespace {

// Drops trailing slashes so that paths compare equal whether or not the code under test ended them
// with '/'. A lone "/" is kept.
std::string Strip(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A file that cannot be opened gives empty bytes, so callers that must tell a missing file from an
// empty one check for existence as well.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes behind the tree's back and makes the parent directories first. This lets a test plant
// files that the tree did not write.
void WriteAll(const std::string& path, const Bytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a scratch directory and a place for one open tree. Settings have to be changed
// before Open or before a path object is built. The path tests build ClusterBodyTreePath directly
// and leave tree_ null; the others go through Open, Write, Read and Close.
class BodyTreeTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // Must be a writable array, because mkdtemp replaces the X characters in place; dir_ can only
    // be taken after the call.
    char pattern[] = "/tmp/vv-bodytree-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Just a path at this point. The directory is not made here, so the first Open in a test meets
    // a missing root.
    root_ = dir_ + "/clusters";
  }
  void TearDown() override {
    // Covers tests that end with the tree open, including those stopped early by a failed
    // assertion. The tree goes before its files are removed, and an error here is dropped so that
    // it does not hide the test's own result.
    if (tree_ != nullptr) {
      if (error_stack* e = bp_cluster_body_tree_destroy(tree_, log_.log(), false)) errstack_destroy(e);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ClusterFixture::TearDown();
  }
  // Sets furcation and depth. The path object copies both in its constructor, so a change made
  // later has no effect on it.
  void Shape(uint32_t furcation, uint32_t depth) {
    bp_settings_set_int(settings_, 30, furcation);
    bp_settings_set_int(settings_, 31, depth);
  }
  void Open() {
    // A second Open without a Close would overwrite the pointer and lose the first tree.
    ASSERT_EQ(tree_, nullptr);
    error_stack* e =
        bp_cluster_body_tree_create(&tree_, &quarantine_, log_.log(), settings_, states_, stats_, root_.c_str());
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  void Close() {
    ASSERT_EQ(bp_cluster_body_tree_destroy(tree_, log_.log(), true), nullptr);
    // Lets TearDown skip the tree and allows another Open in the same test.
    tree_ = nullptr;
  }
  // Spells out the expected absolute path without using the class under test. The root and body
  // root are joined here by hand.
  std::string Rel(const std::string& tail) const { return root_ + "/cluster_bodies/" + tail; }
  // A body holding data (its length is the body's).
  bp_cluster_body* MakeBody(const Bytes& data) {
    bp_cluster_body* body = nullptr;
    EXPECT_EQ(bp_cluster_body_create(stats_, log_.log(), "TEST0001", data.size(), &body), nullptr);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) memcpy(bp_cluster_body_get_data(body), data.data(), data.size());
    return body;
  }
  // Wraps the data in a body for one write. The body is destroyed whether or not the write fails,
  // and the error is handed to the caller, who must destroy it. Tests that do not follow the
  // disk-space account leave pending out and a local zero stands in for it.
  error_stack* Write(uint32_t n, const Bytes& data, bool safe, int64_t* pending = nullptr) {
    int64_t none = 0;
    bp_cluster_body* body = MakeBody(data);
    error_stack* e = bp_cluster_body_tree_write(tree_, log_.log(), n, body, safe, pending ? pending : &none);
    bp_cluster_body_destroy(body);
    return e;
  }
  // Uses EXPECT instead of ASSERT because the function returns a value. The bytes are copied out
  // before the body is destroyed.
  Bytes Read(uint32_t n) {
    bp_cluster_body* body = bp_cluster_body_create_empty();
    error_stack* e = bp_cluster_body_tree_read(tree_, log_.log(), n, body);
    EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    Bytes out(bp_cluster_body_get_data(body), bp_cluster_body_get_data(body) + bp_cluster_body_get_size(body));
    bp_cluster_body_destroy(body);
    return out;
  }

  std::string dir_;
  std::string root_;
  RecordingQuarantine quarantine_;
  bp_cluster_body_tree* tree_ = nullptr;
};

// ---- Path rule ----

TEST_F(BodyTreeTest, ClusterNumbersNameTheirFiles) {
  struct Case {
    uint32_t furcation, depth, n;
    bool temporary;
    const char* expected;
  };
  // The digits come from n - 1. For 0xFFFFFFFF that is 0xFFFFFFFE, hence 255, 255, 255 and 254.
  // With furcation 20000, cluster 20001 is the first of the second leaf, and cluster 15000 has the
  // five-digit name 14999 that shortens its extension.
  const Case cases[] = {
      {256, 4, 1, false, "03_0000/02_0000/01_0000/0000.dat"},
      {256, 4, 256, false, "03_0000/02_0000/01_0000/0255.dat"},
      {256, 4, 257, false, "03_0000/02_0000/01_0001/0000.dat"},
      {256, 4, 65537, false, "03_0000/02_0001/01_0000/0000.dat"},
      {256, 4, 1, true, "03_0000/02_0000/01_0000/0000.tmp"},
      {256, 4, 0xFFFFFFFFu, false, "03_0255/02_0255/01_0255/0254.dat"},
      {20000, 4, 15000, false, "03_0000/02_0000/01_0000/14999.da"},
      {20000, 4, 15000, true, "03_0000/02_0000/01_0000/14999.tm"},
      {20000, 2, 20001, false, "01_0001/0000.dat"},
      {256, 1, 5, false, "0004.dat"},
  };
  for (const Case& c : cases) {
    Shape(c.furcation, c.depth);
    // Built anew for each row, since the shape is fixed at construction.
    bp::ClusterBodyTreePath path(root_.c_str(), stats_, settings_);
    EXPECT_EQ(path.file_path(c.n, c.temporary), Rel(c.expected)) << c.n;
    bv_file_path* p = bv_file_path_create(nullptr);
    path.file_path(c.n, c.temporary, p);
    EXPECT_EQ(std::string(bv_file_path_text(p)), Rel(c.expected));
    // The overloads taking a bv_file_path append, so the full path has to be cleared before the
    // bare file name is asked for.
    bv_file_path_clear(p);
    path.file_name(c.n, c.temporary, p);
    EXPECT_EQ(std::string(bv_file_path_text(p)), fs::path(c.expected).filename().string());
    bv_file_path_destroy(p);
  }
}

TEST_F(BodyTreeTest, NewLeavesAreCreatedWithTheirParentsSynced) {
  Shape(256, 4);
  bp::ClusterBodyTreePath path(root_.c_str(), stats_, settings_);
  // create_cluster_directories starts below the body root and does not make it on its normal
  // route.
  ASSERT_EQ(path.check_root_directories(log_.log()), nullptr);
  struct Step {
    uint32_t first, last;
    std::vector<std::string> made, synced;
  };
  // The steps build on each other and must stay in order. Cluster 1 makes the whole chain, 2 to
  // 256 share its leaf and touch nothing, 257 adds one leaf, and 65537 changes two levels at once.
  // An empty string under synced stands for the body root.
  const Step steps[] = {
      {1, 1, {"03_0000", "03_0000/02_0000", "03_0000/02_0000/01_0000"}, {"", "03_0000", "03_0000/02_0000"}},
      {2, 256, {}, {}},
      {257, 257, {"03_0000/02_0000/01_0001"}, {"03_0000/02_0000"}},
      {65537, 65537, {"03_0000/02_0001", "03_0000/02_0001/01_0000"}, {"03_0000", "03_0000/02_0001"}},
  };
  for (const Step& step : steps) {
    // A recorder for each step, so the lists hold that step's calls alone.
    SeamRecorder seam;
    for (uint32_t n = step.first; n <= step.last; ++n) ASSERT_EQ(path.create_cluster_directories(log_.log(), n), nullptr);
    std::vector<std::string> made, synced, want_made, want_synced;
    for (const std::string& p : seam.made_directories()) made.push_back(Strip(p));
    for (const std::string& p : seam.synced()) synced.push_back(Strip(p));
    for (const std::string& p : step.made) want_made.push_back(Strip(Rel(p)));
    for (const std::string& p : step.synced) want_synced.push_back(Strip(Rel(p)));
    // Compared as ordered lists: a parent has to be made before its child, and each sync has to
    // name the parent of the directory just made.
    EXPECT_EQ(made, want_made) << step.first;
    EXPECT_EQ(synced, want_synced) << step.first;
  }
  EXPECT_TRUE(fs::is_directory(Rel("03_0000/02_0001/01_0000")));
}

TEST_F(BodyTreeTest, AMissingDirectoryAboveIsRecreatedWithTheLeaf) {
  Shape(256, 4);
  bp::ClusterBodyTreePath path(root_.c_str(), stats_, settings_);
  ASSERT_EQ(path.check_root_directories(log_.log()), nullptr);
  ASSERT_EQ(path.create_cluster_directories(log_.log(), 1), nullptr);
  // Cluster 257 on its own would need just 01_0001. With the levels above it gone, that creation
  // cannot succeed, and the call has to rebuild the chain to pass.
  fs::remove_all(Rel("03_0000"));
  ASSERT_EQ(path.create_cluster_directories(log_.log(), 257), nullptr);
  EXPECT_TRUE(fs::is_directory(Rel("03_0000/02_0000/01_0001")));
}

TEST_F(BodyTreeTest, HighestClusterIsFoundFromTheFilesOnDisk) {
  struct Case {
    const char* name;
    uint32_t furcation, depth;
    std::vector<std::string> files;  // a trailing '/' makes a directory
    uint32_t expected;
    size_t foreign;
  };
  // In "highest top empty" the search goes into 03_0001, finds nothing under 02_0003 or 02_0000,
  // and falls back to 03_0000. There digit 1 at level 1 and file digit 2 give 256 + 2 + 1 = 259.
  // In "foreign names" the five strays include 0300.dat, whose digit is not below 256, and a
  // directory inside a leaf.
  const Case cases[] = {
      {"empty", 256, 4, {}, 0, 0},
      {"only a temporary file", 256, 4, {"03_0000/02_0000/01_0000/0003.tmp"}, 4, 0},
      {"highest leaf empty", 256, 4, {"03_0000/02_0000/01_0000/0007.dat", "03_0000/02_0000/01_0001/"}, 8, 0},
      {"highest top empty", 256, 4,
       {"03_0000/02_0000/01_0001/0002.dat", "03_0001/02_0000/01_0000/", "03_0001/02_0003/"}, 259, 0},
      {"foreign names", 256, 4,
       {"notes.txt", "03_zz/", "03_0000/02_0000/01_0000/0001.dat", "03_0000/02_0000/01_0000/0009.txt",
        "03_0000/02_0000/01_0000/0300.dat", "03_0000/02_0000/01_0000/sub/"},
       2, 5},
      {"five digits", 20000, 4, {"03_0000/02_0000/01_0000/14999.da"}, 15000, 0},
      {"five-digit temporary is foreign", 20000, 4, {"03_0000/02_0000/01_0000/14999.tm"}, 0, 1},
      {"depth one", 256, 1, {"0009.dat", "0003.dat"}, 10, 0},
      {"beyond the largest cluster", 256, 4,
       {"03_0000/02_0000/01_0000/0004.dat", "03_0255/02_0255/01_0255/0255.dat"}, 5, 1},
  };
  for (const Case& c : cases) {
    // Each row starts from a bare body root, so files of the row before cannot raise the result.
    fs::remove_all(root_);
    fs::create_directories(Rel(""));
    for (const std::string& f : c.files) {
      if (f.back() == '/')
        fs::create_directories(Rel(f));
      else
        WriteAll(Rel(f), Bytes(3, 'x'));
    }
    Shape(c.furcation, c.depth);
    bp::ClusterBodyTreePath path(root_.c_str(), stats_, settings_);
    // Warnings of earlier rows would otherwise be counted as foreign files of this one.
    log_.clear();
    // Starts at a value no row expects, so a call that leaves it unwritten is noticed.
    uint32_t highest = 99;
    ASSERT_EQ(path.find_highest_cluster_number(log_.log(), &highest), nullptr) << c.name;
    EXPECT_EQ(highest, c.expected) << c.name;
    size_t foreign = 0;
    // The comparison adds 1 for each message that begins with the text, and 0 for others.
    for (const std::string& m : log_.messages(LOG_WARNING)) foreign += m.find("Found foreign file") == 0;
    EXPECT_EQ(foreign, c.foreign) << c.name;
  }
}

TEST_F(BodyTreeTest, NameParsersAcceptOnlyTheTreesNames) {
  struct DirCase {
    const char* name;
    uint32_t level, furcation;
    bool valid;
    uint64_t digit;
  };
  // Each refused row breaks one rule: a digit not below the furcation, the wrong level, a
  // different separator, a letter among the digits, or a wrong length. "3_00001" has an accepted
  // length, 7, but its underscore is not at index 2.
  const DirCase dirs[] = {
      {"03_0000", 3, 256, true, 0},     {"03_0255", 3, 256, true, 255},  {"03_0256", 3, 256, false, 0},
      {"02_0001", 3, 256, false, 0},    {"03_12345", 3, 20000, true, 12345}, {"03-0001", 3, 256, false, 0},
      {"03_00x1", 3, 256, false, 0},    {"3_00001", 3, 256, false, 0},   {"03_000", 3, 256, false, 0},
      {"03_000000", 3, 65536, false, 0}, {"", 3, 256, false, 0},
  };
  for (const DirCase& c : dirs) {
    // A value no row uses, so an accepted name whose digit was not stored shows up.
    uint64_t digit = 77;
    EXPECT_EQ(bp::ClusterBodyTreePath::parse_directory_name(c.name, c.level, c.furcation, &digit), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(digit, c.digit) << c.name;
    }
  }
  struct FileCase {
    const char* name;
    uint32_t furcation;
    bool valid;
    uint64_t digit;
    bool temporary;
  };
  // "14999.da" is a name with furcation 20000 and not with 9999, because the five-digit form needs
  // a furcation above 9999. "0001.DAT" shows that the extension is compared with case.
  const FileCase files[] = {
      {"0000.dat", 256, true, 0, false},      {"0255.tmp", 256, true, 255, true},  {"0256.dat", 256, false, 0, false},
      {"14999.da", 20000, true, 14999, false}, {"14999.tm", 20000, false, 0, false}, {"14999.da", 9999, false, 0, false},
      {"000.dat", 256, false, 0, false},       {"00a1.dat", 256, false, 0, false},  {"0001.datx", 256, false, 0, false},
      {"0001.DAT", 256, false, 0, false},      {"", 256, false, 0, false},
  };
  for (const FileCase& c : files) {
    uint64_t digit = 77;
    bool temporary = false;
    EXPECT_EQ(bp::ClusterBodyTreePath::parse_file_name(c.name, c.furcation, &digit, &temporary), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(digit, c.digit) << c.name;
      EXPECT_EQ(temporary, c.temporary) << c.name;
    }
  }
}

// ---- Tree ----

TEST_F(BodyTreeTest, CreationMakesTheRootsAndRefusesBadArguments) {
  Open();
  EXPECT_TRUE(fs::is_directory(Rel("")));
  // No body has been written, so the highest cluster is 0 although the directories now exist.
  EXPECT_EQ(bp_cluster_body_tree_get_highest(tree_), 0u);
  EXPECT_EQ(log_.count("Cluster directory \"" + root_ + "\" is missing. Internal reference #CFC22D9F. Recreating..."),
            1u);
  Close();

  // Stays null through both refusals, which the last check of the test relies on.
  bp_cluster_body_tree* none = nullptr;
  Failure empty = Take(bp_cluster_body_tree_create(&none, nullptr, log_.log(), settings_, states_, stats_, ""));
  EXPECT_EQ(empty.code, 8);
  EXPECT_EQ(empty.lines, std::vector<std::string>{"Directory is empty."});
  // The only change from the settings that opened the tree above, so the refusal comes from this
  // value alone.
  bp_settings_set_int(settings_, 51, 2);
  Failure type = Take(bp_cluster_body_tree_create(&none, nullptr, log_.log(), settings_, states_, stats_, root_.c_str()));
  EXPECT_EQ(type.code, 8);
  EXPECT_EQ(type.lines, std::vector<std::string>{"Pool type must be one of \"Normal\" or \"Analysis\"."});
  EXPECT_EQ(none, nullptr);
}

TEST_F(BodyTreeTest, BodiesGoDirectOnlyInWholeSectors) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 2), nullptr);
  struct Case {
    uint32_t n;
    size_t length;
    bool safe, direct;
  };
  // Lengths 1024 and 512 are multiples of 512 and go direct; 1000 is not and goes through the page
  // cache. Both kinds are tried in place and as a safe write.
  const Case cases[] = {{1, 1024, false, true}, {2, 1000, false, false}, {1, 512, true, true}, {2, 1000, true, false}};
  for (const Case& c : cases) {
    Bytes data = Letters(c.length, c.n);
    SeamRecorder seam;
    ASSERT_EQ(Write(c.n, data, c.safe), nullptr);
    std::string target = bp_cluster_body_tree_get_path(tree_, c.n);
    // A safe write opens the temporary file, so that is the path whose flags matter. The last
    // three characters, "dat", are swapped for "tmp".
    if (c.safe) target.replace(target.size() - 3, 3, "tmp");
    // Without this the flag check could pass simply because no open call matched the path.
    bool seen = false;
    for (const SeamCall& call : seam.calls())
      if (call.kind == SeamCall::kOpen && call.path == target) {
        seen = true;
        EXPECT_EQ((call.flags & O_DIRECT) != 0, c.direct) << c.length;
      }
    EXPECT_TRUE(seen);
    // The recorded flags say how the body went out; this shows that the bytes survive either way,
    // including the 1000-byte body.
    EXPECT_EQ(Read(c.n), data);
  }
}

// Without direct I/O a body written in place sits in the page cache, where
// no sync of another file reaches it: the tree's sync (which ends every
// flush of the cluster queue) syncs each such body once; direct writes
// need no such sync, and a body deleted meanwhile is passed over.
TEST_F(BodyTreeTest, BodiesWrittenThroughThePageCacheAreSyncedByTheTreesSync) {
  for (int direct : {0, 1}) {
    SCOPED_TRACE(direct);
    bp_settings_set_int(settings_, 52, direct);  // DirectIO
    Open();
    for (uint32_t n : {1u, 2u, 3u}) ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), n), nullptr);
    for (uint32_t n : {1u, 2u, 3u}) ASSERT_EQ(Write(n, Letters(1024, n), false), nullptr);
    // The body was written but its file is gone before the sync, which must pass over it without
    // an error.
    fs::remove(bp_cluster_body_tree_get_path(tree_, 3));
    // Runs one sync under a fresh recorder and returns the clusters whose body files it synced.
    // Directory syncs are left out because their paths match no body.
    auto synced_bodies = [&] {
      SeamRecorder seam;
      EXPECT_EQ(bp_cluster_body_tree_sync(tree_, log_.log()), nullptr);
      std::vector<uint32_t> bodies;
      for (const SeamCall& c : seam.calls())
        for (uint32_t n : {1u, 2u, 3u})
          if (c.kind == SeamCall::kSync && c.path == bp_cluster_body_tree_get_path(tree_, n)) bodies.push_back(n);
      return bodies;
    };
    EXPECT_EQ(synced_bodies(), direct ? std::vector<uint32_t>{} : (std::vector<uint32_t>{1, 2}));
    // The first sync has emptied the list of pending bodies, so a second one has nothing to do.
    EXPECT_EQ(synced_bodies(), std::vector<uint32_t>{});
    // Written again, a body is synced again.
    ASSERT_EQ(Write(2, Letters(1024, 9), false), nullptr);
    EXPECT_EQ(synced_bodies(), direct ? std::vector<uint32_t>{} : (std::vector<uint32_t>{2}));
    EXPECT_EQ(Read(2), Letters(1024, 9));
    Close();
    std::error_code ignored;
    // The second round must start with no files from the first.
    fs::remove_all(root_, ignored);
  }
}

TEST_F(BodyTreeTest, RangeReadsFillWhatTheFileLacks) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
  Bytes data = Letters(1000, 3);
  ASSERT_EQ(Write(1, data, false), nullptr);
  void* buffer = nullptr;
  // Direct I/O needs an aligned buffer, which a plain vector does not promise.
  ASSERT_EQ(posix_memalign(&buffer, 4096, 4096), 0);
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t read = 0;
  // The request is in whole sectors but the file holds 1000 bytes. The call reports 1000 and fills
  // the remaining 3096 with 0xFE, so no stale buffer contents are taken for data.
  ASSERT_EQ(bp_cluster_body_tree_read_range(tree_, log_.log(), 1, 0, 4096, buffer, &read), nullptr);
  EXPECT_EQ(read, 1000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes));
  EXPECT_TRUE(std::all_of(bytes + 1000, bytes + 4096, [](uint8_t b) { return b == 0xFE; }));
  // Not whole sectors: buffered, so an odd offset is fine.
  ASSERT_EQ(bp_cluster_body_tree_read_range(tree_, log_.log(), 1, 100, 900, buffer, &read), nullptr);
  // Offset 100 plus 900 ends exactly at the file's last byte, so nothing has to be filled.
  EXPECT_EQ(read, 900u);
  EXPECT_TRUE(std::equal(data.begin() + 100, data.end(), bytes));
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), 2);
  // A length of 4096 is in whole sectors but offset 1000 is not, which stops the process. The
  // statement runs in a child process, so the tree here stays usable and can be closed below.
  EXPECT_DEATH(
      {
        uint64_t r = 0;
        errstack_destroy(bp_cluster_body_tree_read_range(tree_, nullptr, 1, 1000, 4096, buffer, &r));
      },
      "Offset is not aligned for a direct I/O random cluster body read.");
  Close();

  // The same root is opened again with this setting changed. The body of 1000 bytes is still on
  // disk, yet the read reports 0 bytes and the whole buffer is fill.
  bp_settings_set_int(settings_, 51, 1);
  Open();
  // Clears the earlier results, so the 0xFE bytes checked below must come from this call.
  memset(buffer, 0, 4096);
  ASSERT_EQ(bp_cluster_body_tree_read_range(tree_, log_.log(), 1, 0, 4096, buffer, &read), nullptr);
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](uint8_t b) { return b == 0xFE; }));
  free(buffer);
}

TEST_F(BodyTreeTest, MissingBodiesAreLookedForInTheirTemporaryFiles) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 2), nullptr);
  std::string body = bp_cluster_body_tree_get_path(tree_, 1);
  std::string temporary = body.substr(0, body.size() - 3) + "tmp";
  Bytes data = Letters(1024, 1);
  // Planted under the temporary name alone, as if a safe write had stopped before its rename.
  WriteAll(temporary, data);
  EXPECT_EQ(Read(1), data);
  // Reading did more than fetch the bytes: the temporary file now carries the body's name, so a
  // later read finds it directly.
  EXPECT_TRUE(fs::exists(body));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(log_.count("Cluster body \"" + body + "\" is missing. Checking temporary cluster."), 1u);

  log_.clear();
  // With neither file present the read still succeeds and gives an empty body. The log then holds
  // both the search for the temporary file and the final miss.
  EXPECT_TRUE(Read(2).empty());
  std::string other = bp_cluster_body_tree_get_path(tree_, 2);
  EXPECT_EQ(log_.count("Cluster body \"" + other + "\" is missing. Checking temporary cluster."), 1u);
  EXPECT_EQ(log_.count("Cluster file \"" + other + "\" is missing."), 1u);
}

TEST_F(BodyTreeTest, SafeWriteSyncsTheCopyThenRenamesItOverTheBody) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
  // Puts an old body in place, so the safe write has something to replace.
  ASSERT_EQ(Write(1, Letters(1024, 1), false), nullptr);
  std::string body = bp_cluster_body_tree_get_path(tree_, 1);
  std::string temporary = body.substr(0, body.size() - 3) + "tmp";
  std::string leaf = body.substr(0, body.rfind('/') + 1);
  Bytes fresh = Letters(1536, 2);
  {
    SeamRecorder seam;
    ASSERT_EQ(Write(1, fresh, true), nullptr);
    std::vector<std::string> steps;
    for (const SeamCall& c : seam.calls()) {
      if (c.kind == SeamCall::kOpen && c.path == temporary) steps.push_back("open tmp");
      if (c.kind == SeamCall::kSync && c.path == temporary) steps.push_back("sync tmp");
      // Records an unlink of any path, so deleting the old body before the rename would show up in
      // the list and fail the comparison.
      if (c.kind == SeamCall::kUnlink) steps.push_back("unlink " + c.path);
      if (c.kind == SeamCall::kRename && c.path == temporary && c.to == body) steps.push_back("rename");
      if (c.kind == SeamCall::kSync && Strip(c.path) == Strip(leaf)) steps.push_back("sync directory");
    }
    // The order is what protects the body. The copy has to be on disk before the rename gives it
    // the real name, and the directory sync afterwards makes the rename itself last.
    EXPECT_EQ(steps, (std::vector<std::string>{"open tmp", "sync tmp", "rename", "sync directory"}));
  }
  EXPECT_EQ(ReadAll(body), fresh);
  EXPECT_FALSE(fs::exists(temporary));

  // A rename that fails leaves the old body and says so.
  SeamRecorder seam;
  // A non-zero return from the hook makes the call fail with that errno; 0 lets it through.
  seam.set_hook([](const SeamCall& c) { return c.kind == SeamCall::kRename ? EACCES : 0; });
  int64_t pending = 0;
  Failure f = Take(Write(1, Letters(1536, 3), true, &pending));
  EXPECT_NE(f.code, 0);
  // The body from the previous write is still whole, because the failed rename was the one step
  // that could have replaced it.
  EXPECT_EQ(ReadAll(body), fresh);
}

TEST_F(BodyTreeTest, DeletingTheTemporaryBodyCompletesOrDiscardsIt) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
  std::string body = bp_cluster_body_tree_get_path(tree_, 1);
  std::string temporary = body.substr(0, body.size() - 3) + "tmp";
  struct Case {
    bool body, temporary;
    const char* left;  // what the body file holds afterwards, "" for none
  };
  // A body under its real name wins and the temporary file is dropped. With only a temporary file,
  // that file becomes the body. With neither, the call succeeds and leaves nothing.
  const Case cases[] = {{true, true, "old"}, {false, true, "new"}, {true, false, "old"}, {false, false, ""}};
  for (const Case& c : cases) {
    // Both files are removed first, so each row starts from exactly the files it names.
    fs::remove(body);
    fs::remove(temporary);
    if (c.body) WriteAll(body, Bytes{'o', 'l', 'd'});
    if (c.temporary) WriteAll(temporary, Bytes{'n', 'e', 'w'});
    error_stack* e = bp_cluster_body_tree_delete_temporary(tree_, log_.log(), 1);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    EXPECT_FALSE(fs::exists(temporary));
    // The string copies its three bytes before the vector returned by ReadAll is destroyed at the
    // end of the statement.
    std::string left = fs::exists(body) ? std::string(reinterpret_cast<const char*>(ReadAll(body).data()), 3) : "";
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(BodyTreeTest, DirectoryEntriesAreSyncedOncePerLeaf) {
  Open();
  // With 256 files to a leaf, 300 clusters span two leaves: 1 to 256 and 257 to 300.
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 300), nullptr);
  std::string first_leaf = Strip(Rel("03_0000/02_0000/01_0000/"));
  std::string second_leaf = Strip(Rel("03_0000/02_0000/01_0001/"));
  SeamRecorder seam;
  // 512-byte bodies are written directly, so no body syncs mix with the directory syncs counted
  // here.
  for (uint32_t n = 1; n <= 200; ++n) ASSERT_EQ(Write(n, Letters(512, n), false), nullptr);
  EXPECT_TRUE(seam.synced().empty());
  // Moving to another leaf is what makes the tree sync the one it leaves. The new leaf stays
  // pending.
  ASSERT_EQ(Write(257, Letters(512, 9), false), nullptr);
  std::vector<std::string> synced;
  for (const std::string& p : seam.synced()) synced.push_back(Strip(p));
  EXPECT_EQ(synced, std::vector<std::string>{first_leaf});
  seam.clear();
  ASSERT_EQ(bp_cluster_body_tree_sync(tree_, log_.log()), nullptr);
  // The second sync finds the leaf already done, so the list below holds it once.
  ASSERT_EQ(bp_cluster_body_tree_sync(tree_, log_.log()), nullptr);
  synced.clear();
  for (const std::string& p : seam.synced()) synced.push_back(Strip(p));
  EXPECT_EQ(synced, std::vector<std::string>{second_leaf});
}

TEST_F(BodyTreeTest, AShorterBodyCutsItsFile) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
  // pending is the change in disk space still to be counted. The write adds it to the statistic
  // and sets it to 0: first 1536, then 1536 - 512 = 1024.
  int64_t pending = 1536;
  ASSERT_EQ(Write(1, Letters(1536, 1), false, &pending), nullptr);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(Stat(BP_STAT_DISK), 1536);
  pending = -512;
  ASSERT_EQ(Write(1, Letters(1024, 2), false, &pending), nullptr);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(Stat(BP_STAT_DISK), 1024);
  // Without the cut, the last 512 bytes of the longer body would remain behind the new one.
  EXPECT_EQ(fs::file_size(bp_cluster_body_tree_get_path(tree_, 1)), 1024u);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_BODY_WRITE_COUNT), 2);
}

TEST_F(BodyTreeTest, TruncationCountsAndToleratesAMissingFile) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 2), nullptr);
  int64_t pending = 1536;
  ASSERT_EQ(Write(1, Letters(1536, 1), false, &pending), nullptr);
  // Shrinks 1536 bytes to 512, and the -1024 passed along brings the disk statistic down to match.
  ASSERT_EQ(bp_cluster_body_tree_truncate(tree_, log_.log(), 1, 512, -1024), nullptr);
  EXPECT_EQ(fs::file_size(bp_cluster_body_tree_get_path(tree_, 1)), 512u);
  EXPECT_EQ(Stat(BP_STAT_DISK), 512);
  // Cluster 2 has no file. The call still succeeds and counts as a truncation, but its -1024 must
  // not be applied, since no space was given back.
  ASSERT_EQ(bp_cluster_body_tree_truncate(tree_, log_.log(), 2, 0, -1024), nullptr);
  EXPECT_EQ(Stat(BP_STAT_DISK), 512);
  EXPECT_EQ(log_.count("Cluster body 2 not found for truncation. Ignored."), 1u);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT), 2);
}

TEST_F(BodyTreeTest, PreallocationGoesALeafAtATime) {
  Open();
  // Clusters 1 to 300 reach into two leaves, hence two bulk allocations of 256 and 44 files.
  ASSERT_EQ(bp_cluster_body_tree_preallocate(tree_, log_.log(), 1, 300, 1024), nullptr);
  EXPECT_EQ(Stat(BP_STAT_BULK_ALLOC_COUNT), 2);
  EXPECT_EQ(Stat(BP_STAT_BULK_ALLOC_FILES_COUNT), 300);
  auto count = [&](const std::string& leaf) {
    return std::distance(fs::directory_iterator(Rel(leaf)), fs::directory_iterator());
  };
  EXPECT_EQ(count("03_0000/02_0000/01_0000"), 256);
  EXPECT_EQ(count("03_0000/02_0000/01_0001"), 44);
  EXPECT_EQ(bp_cluster_body_tree_get_preallocated(tree_).size(), 300u);
  EXPECT_EQ(bp_cluster_body_tree_get_highest(tree_), 300u);

  // A failed write still ends the pre-allocation of its cluster.
  {
    SeamRecorder seam;
    std::string target = bp_cluster_body_tree_get_path(tree_, 2);
    // Fails just the open of cluster 2's body, so the write ends before any data goes out.
    seam.set_hook([target](const SeamCall& c) { return c.kind == SeamCall::kOpen && c.path == target ? EIO : 0; });
    EXPECT_NE(Take(Write(2, Letters(512, 1), false)).code, 0);
  }
  std::vector<uint32_t> left = bp_cluster_body_tree_get_preallocated(tree_);
  EXPECT_EQ(left.size(), 299u);
  // Cluster 2 has left the list although its write failed, so 3 follows 1.
  EXPECT_EQ(left[0], 1u);
  EXPECT_EQ(left[1], 3u);

  // Releasing: an empty placeholder goes, one with data stays.
  WriteAll(bp_cluster_body_tree_get_path(tree_, 3), Bytes{'d'});
  ASSERT_EQ(bp_cluster_body_tree_release_preallocated(tree_, log_.log(), 1), nullptr);
  ASSERT_EQ(bp_cluster_body_tree_release_preallocated(tree_, log_.log(), 3), nullptr);
  EXPECT_FALSE(fs::exists(bp_cluster_body_tree_get_path(tree_, 1)));
  EXPECT_TRUE(fs::exists(bp_cluster_body_tree_get_path(tree_, 3)));
  // Both releases take their cluster off the list, even though cluster 3 keeps its file: 299 - 2 =
  // 297.
  EXPECT_EQ(bp_cluster_body_tree_get_preallocated(tree_).size(), 297u);
}

TEST_F(BodyTreeTest, AFileInTheWayOfAPreallocationIsKeptAsEvidence) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 5), nullptr);
  std::string stray = bp_cluster_body_tree_get_path(tree_, 3);
  // A file with data sits where the third placeholder should go.
  WriteAll(stray, Letters(700, 1));
  ASSERT_EQ(bp_cluster_body_tree_preallocate(tree_, log_.log(), 1, 5, 1024), nullptr);
  std::vector<RecordingQuarantine::Event> events = quarantine_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Bulk file allocation failed on file \"" + stray + "\".");
  EXPECT_TRUE(events[0].ended);
  bool moved = false;
  // Each item holds a description and a size, so 700 shows that the whole stray file went into the
  // event.
  for (const auto& item : events[0].items) moved = moved || (item.first == "Unexpected file" && item.second == 700);
  EXPECT_TRUE(moved);
  // An empty placeholder now has the stray file's name, and the allocation went on to cover all
  // five clusters.
  EXPECT_EQ(fs::file_size(stray), 0u);
  EXPECT_EQ(bp_cluster_body_tree_get_preallocated(tree_).size(), 5u);
}

TEST_F(BodyTreeTest, EmptyFilesHoldingABodysSpaceArePlaceholders) {
  bp_settings_set_int(settings_, 23, 4096);
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 4), nullptr);
  int fd = open(bp_cluster_body_tree_get_path(tree_, 1).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Reserves 4096 bytes of disk while the size stays 0, which gives the file the look of a
  // pre-allocated body.
  ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
  close(fd);
  WriteAll(bp_cluster_body_tree_get_path(tree_, 2), Letters(512, 2));
  std::string temporary = bp_cluster_body_tree_get_path(tree_, 3);
  WriteAll(temporary.substr(0, temporary.size() - 3) + "tmp", Letters(512, 3));
  struct Case {
    uint32_t n;
    bool count_placeholders, exists;
  };
  // Cluster 1 is the placeholder and exists only when placeholders are counted. Cluster 2 has
  // data, cluster 3 has nothing but a temporary file and still counts as existing, and cluster 4
  // has no file at all.
  const Case cases[] = {{1, false, false}, {1, true, true}, {2, false, true},
                        {3, false, true},  {4, false, false}, {4, true, false}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that does not store a result fails
    // the check.
    bool exists = !c.exists;
    ASSERT_EQ(bp_cluster_body_tree_exists(tree_, log_.log(), c.n, c.count_placeholders, &exists), nullptr);
    EXPECT_EQ(exists, c.exists) << c.n << " " << c.count_placeholders;
  }
}

TEST_F(BodyTreeTest, PreservingABodyMovesItIntoTheEventAndKeepsACopy) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
  Bytes data = Letters(1024, 5);
  ASSERT_EQ(Write(1, data, false), nullptr);
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(quarantine_.create_event(log_.log(), "test", &event), nullptr);
  // Attaching goes through the tree's port, with the event opened just before and ended just
  // after.
  ASSERT_EQ(bp_cluster_body_tree_port(tree_)->quarantine_attach(event, log_.log(), 1), nullptr);
  ASSERT_EQ(quarantine_.end_event(event, log_.log(), nullptr), nullptr);
  std::vector<RecordingQuarantine::Event> events = quarantine_.events();
  ASSERT_EQ(events[0].items.size(), 1u);
  EXPECT_EQ(events[0].items[0], (std::pair<std::string, uint64_t>("original cluster body 1", 1024)));
  // The event took the body with its 1024 bytes, yet the cluster can still be read with the same
  // contents.
  EXPECT_EQ(Read(1), data);
}

// A safe write cut at each of its steps (the process dies there): the name
// holds the old or the new body, never a mix, and deleting the temporary
// body leaves exactly that.
TEST_F(BodyTreeTest, ASafeWriteCutAnywhereLeavesTheOldOrTheNewBody) {
  Open();
  ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
  Bytes old_body = Letters(1024, 1);
  Bytes new_body = Letters(512, 2);
  std::string body = bp_cluster_body_tree_get_path(tree_, 1);
  std::string temporary = body.substr(0, body.size() - 3) + "tmp";
  struct Cut {
    const char* step;
    SeamCall::Kind kind;
    int skip;       // calls of that kind to let through first
    bool after;     // die after the call instead of before
    bool new_body;  // what the name must hold
  };
  // A safe write syncs twice, first the temporary file and then the directory. Skipping one sync
  // therefore aims at the directory. The cuts before the rename must leave the old body, those
  // after it the new one.
  const Cut cuts[] = {
      {"temporary written", SeamCall::kSync, 0, false, false},
      {"temporary synced", SeamCall::kRename, 0, false, false},
      {"renamed", SeamCall::kSync, 1, false, true},
      {"directory synced", SeamCall::kSync, 1, true, true},
  };
  // Closed before the fork, so the child opens a tree of its own and the parent does not hold one
  // over the same files.
  Close();
  for (const Cut& cut : cuts) {
    WriteAll(body, old_body);
    fs::remove(temporary);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Open();
      SeamRecorder seam;
      int seen = 0;
      seam.set_hook([&](const SeamCall& c) {
        // seen counts only calls of the wanted kind, because the first test returns before it is
        // raised for others.
        if (c.kind != cut.kind || seen++ < cut.skip) return 0;
        if (!cut.after) _exit(9);
        if (c.kind == SeamCall::kSync) {
          // The hook runs before the real call. To die after the sync, it does the sync itself on
          // a descriptor of its own and then exits.
          int fd = open(c.path.c_str(), O_RDONLY);
          fsync(fd);
        }
        _exit(9);
      });
      error_stack* e = Write(1, new_body, true);
      (void)e;
      // The child must leave by _exit and not return into the test runner. Status 0 means that the
      // cut was never reached, which the parent reports, as it expects 9.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9) << cut.step;
    Open();
    const Bytes& want = cut.new_body ? new_body : old_body;
    // Read before the temporary body is deleted and again afterwards: both orders have to give the
    // same body.
    EXPECT_EQ(Read(1), want) << cut.step;
    ASSERT_EQ(bp_cluster_body_tree_delete_temporary(tree_, log_.log(), 1), nullptr);
    EXPECT_FALSE(fs::exists(temporary)) << cut.step;
    EXPECT_EQ(Read(1), want) << cut.step;
    Close();
  }
}

// A body that only grew since its last write goes out as its new end: the
// bytes before the unchanged part's last whole sector stay as the file
// holds them and are not written again. The file then holds the whole new
// body, directly or through the page cache; a file that is gone gets the
// whole body. Only a file made anew costs its directory a sync.
TEST_F(BodyTreeTest, AGrownBodyWritesOnlyItsNewEnd) {
  struct Case {
    int direct;
    uint64_t from;        // bytes of the old body the new one keeps
    bool remove;          // the file vanished before the second write
    int64_t expected;     // bytes the second write sends
    int directory_syncs;  // by the sync after it
  };
  // Writing restarts at the last multiple of 512 not above from. Thus 1600 goes back to 1536 and
  // 1100 to 1024, while 1536 stays. The last row has lost its file, so all 3072 bytes go out and
  // the directory needs a sync for the new entry.
  const Case cases[] = {
      {0, 1536, false, 3072 - 1536, 0}, {1, 1536, false, 3072 - 1536, 0}, {0, 1600, false, 3072 - 1536, 0},
      {1, 1100, false, 3072 - 1024, 0}, {0, 1536, true, 3072, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direct " << c.direct << " from " << c.from << " remove " << c.remove);
    bp_settings_set_int(settings_, 52, c.direct);  // DirectIO
    Open();
    ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), 1), nullptr);
    const Bytes old = Letters(2048, 1);
    ASSERT_EQ(Write(1, old, false), nullptr);
    // Settles the first write, so the directory syncs counted at the end belong to the second one.
    ASSERT_EQ(bp_cluster_body_tree_sync(tree_, log_.log()), nullptr);
    if (c.remove) fs::remove(bp_cluster_body_tree_get_path(tree_, 1));
    Bytes grown(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(c.from));
    // The tail uses another letter seed, so the grown body differs from the old one after from.
    const Bytes tail = Letters(3072 - c.from, 7);
    grown.insert(grown.end(), tail.begin(), tail.end());
    const int64_t before = Stat(BP_STAT_WRITE_BYTES);
    // The growth from 2048 to 3072 bytes is 1024. With the file gone, the whole new length counts.
    int64_t pending = c.remove ? 3072 : 1024;
    bp_cluster_body* body = MakeBody(grown);
    ASSERT_EQ(bp_cluster_body_tree_write_from(tree_, log_.log(), 1, body, c.from, &pending), nullptr);
    bp_cluster_body_destroy(body);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES) - before, c.expected);
    // Compares the whole file, which also proves that the part not written again still matches.
    EXPECT_EQ(ReadAll(bp_cluster_body_tree_get_path(tree_, 1)), grown);
    int directory_syncs = 0;
    {
      SeamRecorder seam;
      seam.set_hook([&](const SeamCall& call) {
        // The hook serves as a counter and lets each call through. The directory test leaves out
        // syncs of the body file, which happen when direct I/O is off.
        if (call.kind == SeamCall::kSync && fs::is_directory(call.path)) ++directory_syncs;
        return 0;
      });
      ASSERT_EQ(bp_cluster_body_tree_sync(tree_, log_.log()), nullptr);
    }
    EXPECT_EQ(directory_syncs, c.directory_syncs);
    Close();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

}  // namespace
}  // namespace vvtest
