/*
 * Exercises a pool through its whole life against real files under a temporary directory:
 * creating, opening, closing, changing settings, estimating and releasing memory, and recovering
 * after an unclean end. Most tests share one path: the fixture creates the pool on disk, a handle
 * opens it, the test reads states, statistics and log messages through that handle, and after
 * Close it opens the same handle again to see what was persisted. Holder adds a second process, so
 * that locking and sudden death are real and not simulated. Other unclean ends are staged by
 * planting a lock file before Open. The cluster tests put a fake store behind the cache, and its
 * ports must be set before the pool is opened.
 */
#include "revireraz/lib/admin/bp_revireraz.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_integrity.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/index/bp_index_types.h"
#include "revireraz/lib/verify/bp_verify_scrub.h"

namespace {

using pooltest::Joined;
using pooltest::PoolFixture;
using pooltest::SettingsPtr;
using vvtest::Take;

// The helper process that holds a pool: started with pipes to its standard
// input and output.
class Holder {
 public:
  // clusters (optional, "5,9"): the holder records them as in progress in
  // a journal of the pool once it is open.
  explicit Holder(const std::string& root, const std::string& clusters = "") {
    // in carries the parent's writes to the child's standard input, out carries the child's
    // standard output back. Both pipes must exist before the fork, so that the two processes share
    // them.
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of the write end. While it kept one open, its standard input
      // would never reach end of file when the parent closes to_, and Finish would wait forever.
      close(in[1]);
      close(out[0]);
      if (clusters.empty())
        execl(VV_POOL_HOLDER, VV_POOL_HOLDER, root.c_str(), static_cast<char*>(nullptr));
      else
        execl(VV_POOL_HOLDER, VV_POOL_HOLDER, root.c_str(), clusters.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which would otherwise run or be flushed a second time. The parent then
      // reads end of file, and Line returns an empty string.
      _exit(127);
    }
    // The parent gives up the child's ends. With out[1] still open here, fgets would block instead
    // of seeing end of file after the holder has died.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~Holder() {
    // The input is closed before the wait, because its end is what makes the holder exit; the
    // other way round both would wait for each other. After Finish neither step runs again, and
    // after Kill only the pipe is left to close.
    if (to_ >= 0) close(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_ != nullptr) fclose(from_);
  }
  // The first line it writes ("open <pid>" or "error ...").
  std::string Line() {
    char buffer[4096] = {0};
    // Blocks until the holder has written a line or ended, so a caller that has read "open ..."
    // knows that the pool is held from here on. End of file gives an empty string, which matches
    // no expected answer.
    if (fgets(buffer, sizeof buffer, from_) == nullptr) return "";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Ends its input: it closes the pool and exits; its exit status.
  int Finish() {
    // Call this once, and not after Kill: pid_ is -1 from then on, and waitpid takes -1 to mean
    // any child.
    close(to_);
    to_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // An exit by signal is reported as -1, so it can't be mistaken for a status the holder chose
    // itself, such as 0 after a normal close or 2 after a refused open.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    // SIGKILL can't be caught, so the holder gets no chance to close the pool or delete its lock
    // file. The wait makes sure it is gone before the test opens the pool itself.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells a death by signal from an exit of its own just before, which could have closed the
    // pool and left no unclean end to test.
    EXPECT_TRUE(WIFSIGNALED(status));
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  // -1 means that the process has already been waited for, and likewise in to_ that the pipe is
  // closed; the destructor relies on both marks.
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

class Pool : public PoolFixture {
 protected:
  // Records the clusters in a journal entry of the pool's master journal
  // and gives it back with its content, as a session that did not finish.
  void JournalClusters(bp_revireraz* pool, const std::vector<uint32_t>& numbers) {
    // A failed ASSERT in this helper returns from the helper alone; the calling test runs on with
    // the failure recorded.
    bp::MasterJournal* master = bp_revireraz_get_master_journal_port(pool);
    ASSERT_NE(master, nullptr);
    bp::JournalEntry* entry = nullptr;
    ASSERT_EQ(Joined(Take(master->add_entry(log_.log(), &entry))), "");
    bv_array* list = bv_array_create(sizeof(uint32_t));
    for (uint32_t n : numbers) bv_array_append(list, &n);
    // The clusters go into the entry before it is given back, since what the entry holds at that
    // moment is what a later unclean open finds to check.
    EXPECT_EQ(Joined(Take(entry->open_clusters(log_.log(), list))), "");
    bv_array_destroy(list);
    EXPECT_EQ(Joined(Take(master->remove_entry(log_.log(), entry, true))), "");
  }
};

TEST_F(Pool, LocalPoolsNeedTheServerSwitch) {
  // With the switch off, Create must fail before it touches the disk, which is why the root is
  // checked for absence afterwards.
  bp_revireraz_allow_local(false);
  SettingsPtr settings(bp_settings_create());
  vvtest::Failure created = Create(settings.get());
  EXPECT_EQ(created.code, 7);
  EXPECT_EQ(Joined(created), "Revireraz feature is not supported.");
  EXPECT_FALSE(std::filesystem::exists(root_));
  // The switch goes on just long enough to create a pool, so that the next refusal can come only
  // from Open and not from there being no pool.
  bp_revireraz_allow_local(true);
  ASSERT_EQ(Joined(Create()), "");
  bp_revireraz_allow_local(false);
  vvtest::Failure opened = Open(NewPool());
  EXPECT_EQ(opened.code, 7);
  EXPECT_EQ(Joined(opened), "Revireraz feature is not supported.");
}

TEST_F(Pool, CreateOpenCloseReopen) {
  ASSERT_EQ(Joined(Create()), "");
  for (const char* d : {"blobs/", "clusters/", "index/", "journal/", "quarantine/", "admin/", "backup/admin/"})
    EXPECT_TRUE(Exists(d)) << d;
  // Exact sizes pin the on-disk layout: any added or dropped field changes them. The statistics
  // file comes to 8 * 594 + 20 = 4772 bytes.
  EXPECT_EQ(pooltest::ReadFile(Path("admin/settings.dat")).size(), 3288u);
  EXPECT_EQ(pooltest::ReadFile(Path("admin/states.dat")).size(), 356u);
  EXPECT_EQ(pooltest::ReadFile(Path("backup/admin/states.dat")).size(), 356u);
  EXPECT_EQ(pooltest::ReadFile(Path("admin/statistics.dat")).size(), 8u * 594 + 20);
  EXPECT_FALSE(Exists("admin/file_lock.txt"));
  // Catches a temporary directory or file that creation might leave next to the pool.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename(), "pool") << "nothing is left beside the root";

  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_TRUE(bp_revireraz_is_open(pool));
  EXPECT_FALSE(bp_revireraz_opened_after_unclean_end(pool));
  EXPECT_NE(bp_revireraz_get_states(pool), nullptr);
  EXPECT_NE(bp_revireraz_get_statistics(pool), nullptr);
  EXPECT_NE(bp_revireraz_get_access(pool), nullptr);
  EXPECT_NE(bp_revireraz_get_quarantine(pool), nullptr);
  EXPECT_NE(bp_revireraz_get_blocklet_parser(pool), nullptr);
  ASSERT_NE(bp_revireraz_get_integrity(pool), nullptr);
  EXPECT_FALSE(bp_integrity_is_checking(bp_revireraz_get_integrity(pool)));
  EXPECT_NE(bp_revireraz_get_cluster_cache(pool), nullptr) << "the real cluster store";
  EXPECT_EQ(bp_revireraz_get_hash_width(pool), 16u);
  EXPECT_EQ(bp_revireraz_get_signature_function(pool), 9u);
  EXPECT_EQ(bp_revireraz_get_compression_type(pool), 7u);
  EXPECT_NE(bp_revireraz_get_open_time(pool), 0u);
  EXPECT_EQ(bp_states_get(bp_revireraz_get_states(pool), BP_STATES_INITIAL_COMPRESSION_FUNCTION), 7u);
  EXPECT_TRUE(Exists("clusters/cluster_table/corrupt.dat"));
  EXPECT_EQ(log_.count("missing, recreated"), 0u) << "a new pool's first open finds its cluster table";
  // Kept for comparison after the second open: the ID must come from the saved settings and not be
  // made anew with each open.
  const uint64_t repository = bp_settings_get_repository_id(bp_revireraz_get_settings(pool));
  // While the pool is open, the lock file names its holder by process ID in decimal.
  std::vector<uint8_t> lock = pooltest::ReadFile(Path("admin/file_lock.txt"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lock.data())), std::to_string(getpid()));

  ASSERT_EQ(Joined(Close(pool)), "");
  EXPECT_FALSE(bp_revireraz_is_open(pool));
  EXPECT_FALSE(Exists("admin/file_lock.txt")) << "a clean close deletes the lock file";
  // A closed handle stays valid to ask: it reports an open time of 0 and null states, and the same
  // handle can be opened again.
  EXPECT_EQ(bp_revireraz_get_open_time(pool), 0u);
  EXPECT_EQ(bp_revireraz_get_states(pool), nullptr);

  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_FALSE(bp_revireraz_opened_after_unclean_end(pool));
  EXPECT_EQ(bp_settings_get_repository_id(bp_revireraz_get_settings(pool)), repository);
  EXPECT_EQ(log_.count("uncleanly"), 0u);
  ASSERT_EQ(Joined(Close(pool)), "");
}

TEST_F(Pool, CreateRefusals) {
  SettingsPtr invalid(bp_settings_create());
  bp_settings_set_int(invalid.get(), 4, 100);  // MaximumBlockletLength below the minimum
  struct Case {
    const char* name;
    std::string root;
    const bp_settings_t* settings;
    int32_t code;
    std::string first_line;
  };
  // Two occupied directories that both fail with code 2 but with different messages. "full" holds
  // an ordinary file, while in "existing" an empty admin directory is enough to count as a pool.
  SettingsPtr defaults(bp_settings_create());
  std::filesystem::create_directories(dir_ / "full");
  pooltest::WriteFile(dir_ / "full/file", "x");
  std::filesystem::create_directories(dir_ / "existing/admin");
  const Case cases[] = {
      {"relative root", "pool/", defaults.get(), 4, "Path must start with '/'."},
      {"no trailing slash", dir_ / "pool", defaults.get(), 4, "Path must end with '/'."},
      {"invalid settings", root_, invalid.get(), 9, ""},
      {"missing parent", dir_ / "no/such/pool/", defaults.get(), 10003, "No directory found at"},
      {"a directory with files", dir_ / "full/", defaults.get(), 2, "The directory"},
      {"an existing pool", dir_ / "existing/", defaults.get(), 2, "A Revireraz already exists at"},
  };
  // Only the start of the first message is compared, as some messages go on with a path. An empty
  // first_line matches anything, so the invalid settings case checks the code and that there is
  // some message at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vvtest::Failure f = Take(bp_revireraz_create_pool(c.root.c_str(), c.settings, log_.log()));
    EXPECT_EQ(f.code, c.code);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines[0].substr(0, c.first_line.size()), c.first_line);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing. "pool" is
  // not among them: the refusal for invalid settings came before its root was made.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"existing", "full"})) << "no half-built pool is left";
  // An empty directory is taken over in place, not replaced: it may be a
  // mount point, which no rename can replace.
  std::filesystem::create_directories(root_);
  struct stat before {}, after {};
  // The inode number identifies the directory itself. A new directory renamed into place would
  // have the same path but another inode.
  ASSERT_EQ(stat(root_.c_str(), &before), 0);
  EXPECT_EQ(Joined(Create()), "");
  ASSERT_EQ(stat(root_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same directory";
  left.clear();
  for (const auto& entry : std::filesystem::directory_iterator(root_)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The complete top level of a new pool; being an exact match, it also shows that building in
  // place left no temporary entries behind.
  EXPECT_EQ(left, (std::vector<std::string>{"admin", "backup", "blobs", "clusters", "index", "journal", "quarantine"}));
  bp_revireraz* pool = NewPool();
  EXPECT_EQ(Joined(Open(pool)), "");
  EXPECT_EQ(Joined(Close(pool)), "");
}

TEST_F(Pool, CheckRootDir) {
  std::filesystem::create_directories(dir_ / "plain");
  // An empty admin directory is all that sets the root apart from "plain", and it is enough to
  // pass: the check does not ask for the settings or states files inside it.
  std::filesystem::create_directories(dir_ / "pool/admin");
  struct Case {
    std::string root;
    int32_t code;
    std::string lines;
  };
  const std::string plain = dir_ / "plain/";
  const std::string missing = dir_ / "missing/";
  const Case cases[] = {
      {"relative/", 4,
       "Path must start with '/'.\nThe string \"relative/\" is not a syntactically valid directory specification."},
      {"", 4, "Path must be non-empty.\nThe string \"\" is not a syntactically valid directory specification."},
      {missing, 10003, "No directory found at \"" + missing + "\"."},
      {plain, 10007, "Critical files were not found in \"" + plain + "\"."},
      {root_, 0, ""},
  };
  for (const Case& c : cases) {
    vvtest::Failure f = Take(bp_revireraz_check_root_dir(c.root.c_str()));
    EXPECT_EQ(f.code, c.code) << c.root;
    // The messages are compared whole, including the second line that quotes the rejected path.
    EXPECT_EQ(Joined(f), c.lines);
  }
}

// A second opener is refused, in another process and in this one.
TEST_F(Pool, ASecondOpenerIsRefused) {
  ASSERT_EQ(Joined(Create()), "");
  Holder holder(root_);
  // Reading this line first removes the race: Open below can't run before the holder has the pool.
  ASSERT_EQ(holder.Line(), "open " + std::to_string(holder.pid()));
  vvtest::Failure f = Open(NewPool());
  EXPECT_EQ(f.code, 10002);
  EXPECT_NE(Joined(f).find("process ID of " + std::to_string(holder.pid()) + "."), std::string::npos) << Joined(f);
  EXPECT_EQ(holder.Finish(), 0);

  // Refusal between processes doesn't prove refusal within one: POSIX record locks, for instance,
  // do not conflict inside the process that holds them. Both handles here belong to the test
  // process, so the message must name its own ID.
  bp_revireraz* first = NewPool();
  ASSERT_EQ(Joined(Open(first)), "");
  vvtest::Failure again = Open(NewPool());
  EXPECT_EQ(again.code, 10002);
  EXPECT_NE(Joined(again).find("process ID of " + std::to_string(getpid()) + "."), std::string::npos);
  EXPECT_TRUE(Exists("admin/file_lock.txt")) << "the refused open left the first one's lock alone";
  // The file's presence alone does not show that the lock is still in force after the refused
  // open, so another process tries it. The 12 characters compared are "error 10002 ", and the
  // holder reports its failed open by exit status 2.
  Holder other(root_);
  EXPECT_EQ(other.Line().substr(0, 12), "error 10002 ");
  EXPECT_EQ(other.Finish(), 2);
  ASSERT_EQ(Joined(Close(first)), "");
}

// A process killed while it holds the pool with work in progress on
// clusters 5 and 9: the next open logs the unclean end, raises the
// integrity tag and lists exactly the journalled clusters for a check; the
// mark survives further opens until a verification completes.
TEST_F(Pool, AnOpenAfterKillMinus9SeesAnUncleanEnd) {
  ASSERT_EQ(Joined(Create()), "");
  {
    // Given as 9,5 although the list is expected as 5,9 further down, so the test also shows that
    // the list comes back sorted.
    Holder holder(root_, "9,5");
    ASSERT_EQ(holder.Line().substr(0, 5), "open ");
    holder.Kill();
  }
  // The lock file left by the dead process is what the next open goes by.
  EXPECT_TRUE(Exists("admin/file_lock.txt"));
  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_TRUE(bp_revireraz_opened_after_unclean_end(pool));
  EXPECT_EQ(log_.count("The Revireraz was uncleanly shut down."), 1u);
  bp_states* states = bp_revireraz_get_states(pool);
  EXPECT_EQ(bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN), 1u);
  EXPECT_EQ(bp_states_get(states, BP_STATES_INTEGRITY_TAG), 1u);
  EXPECT_EQ(bp_statistics_get(bp_revireraz_get_statistics(pool), BP_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  bp_integrity_t* integrity = bp_revireraz_get_integrity(pool);
  EXPECT_TRUE(bp_integrity_is_checking(integrity));
  // The journal narrows the check to the listed clusters; without this, a pool that checked
  // everything would pass too.
  EXPECT_FALSE(bp_integrity_is_checking_all(integrity));
  EXPECT_EQ(bp_integrity_get_cluster_list(integrity), (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(bp_integrity_get_tag(integrity), 1u);
  // Already on disk, before any close.
  bp_states* on_disk = bp_states_create();
  // Reads the states file into a separate object while the pool is still open. The mark must be
  // written during Open, or a second crash before Close would lose it.
  ASSERT_EQ(Take(bp_states_load(on_disk, nullptr, nullptr, Path("admin/states.dat").c_str(), true)).code, 0);
  EXPECT_EQ(bp_states_get(on_disk, BP_STATES_UNCLEAN_SHUTDOWN), 1u);
  EXPECT_EQ(bp_states_get(on_disk, BP_STATES_INTEGRITY_TAG), 1u);
  bp_states_destroy(on_disk);
  ASSERT_EQ(Joined(Close(pool)), "");

  ASSERT_EQ(Joined(Open(pool)), "");
  // The two facts are kept apart: the last session closed cleanly, so this is false, yet the
  // verification is still due and the check list remains.
  EXPECT_FALSE(bp_revireraz_opened_after_unclean_end(pool));
  EXPECT_EQ(log_.count("has been shut down uncleanly in the past and verify has not yet"), 1u);
  EXPECT_EQ(bp_integrity_get_cluster_list(bp_revireraz_get_integrity(pool)), (std::vector<uint32_t>{5, 9}))
      << "the journal stays until a verification has used it";
  // The tag rises from 1 to 2 with this open, as the verification is still outstanding.
  EXPECT_EQ(bp_integrity_get_tag(bp_revireraz_get_integrity(pool)), 2u);
  ASSERT_EQ(Joined(Close(pool)), "");
}

// An open that fails after an unclean end keeps the lock file, so the next
// open still learns of the unclean end.
TEST_F(Pool, AFailedOpenAfterAnUncleanEndKeepsTheEvidence) {
  ASSERT_EQ(Joined(Create()), "");
  // A lock file that nobody holds stands for a crashed session; no real process is needed.
  pooltest::WriteFile(Path("admin/file_lock.txt"), "999999");
  // The original bytes are kept, so that the same pool can be repaired below with its settings
  // intact.
  const std::vector<uint8_t> settings = pooltest::ReadFile(Path("admin/settings.dat"));
  pooltest::WriteFile(Path("admin/settings.dat"), "damaged");
  bp_revireraz* pool = NewPool();
  vvtest::Failure f = Open(pool);
  EXPECT_EQ(f.code, 6);
  ASSERT_FALSE(f.lines.empty());
  // The last line is the outermost context added to the error, so it tells which stage of opening
  // failed.
  EXPECT_NE(f.lines.back().find("Error opening the settings of the Revireraz"), std::string::npos) << Joined(f);
  EXPECT_FALSE(bp_revireraz_is_open(pool));
  EXPECT_TRUE(Exists("admin/file_lock.txt"));
  pooltest::WriteFile(Path("admin/settings.dat"), std::string(settings.begin(), settings.end()));
  // The failed open must also leave the handle reusable. This open reports the unclean end only
  // because the failed one did not delete the lock file.
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_TRUE(bp_revireraz_opened_after_unclean_end(pool));
  ASSERT_EQ(Joined(Close(pool)), "");
}

TEST_F(Pool, SettingsChanges) {
  bp_revireraz* pool = OpenedPool();
  const bp_settings_t* before = bp_revireraz_get_settings(pool);
  struct Case {
    const char* name;
    uint32_t number;
    int64_t value;
    bool remote;
    int32_t code;
    std::string first_line;
    // 0 works as the mark for "no second setting", so setting number 0 can't be used here.
    uint32_t also_number = 0;  // a second setting changed with it, when not 0
    int64_t also_value = 0;
  };
  const Case cases[] = {
      {"a create-time setting", 2, 4096, false, 9,
       "Create-time settings are fixed and cannot be modified: MinimumBlockletLength is different."},
      {"an invalid value", 4, 100, true, 9, ""},
      {"a restart setting from afar", 26, 64 << 20, true, 7, "ClusterBodyCacheSize can only be changed locally."},
      // Critical one byte past 100 MiB (a whole number of entries of any
      // power-of-two length) and low one byte further: both in the same
      // header log entry. (A buffer below one entry cannot pass the
      // validation's 1 MiB floor with these cluster sizes; the header log's
      // own tests refuse it.)
      {"a low-space threshold within one entry of the critical one", 131, (100 << 20) + 2, false, 9,
       "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent with your other "
       "settings is ",
       132, (100 << 20) + 1},
  };
  // Each case must be refused whole, since the steps after the loop build on unchanged settings.
  // The remote flag picks the call: update_settings for a change from afar, set_settings for a
  // local one. Setting 26 shows the difference, refused here remotely and accepted locally further
  // down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_settings_array_t* array = bp_settings_array_create();
    bp_settings_array_set_int(array, c.number, c.value);
    if (c.also_number != 0) bp_settings_array_set_int(array, c.also_number, c.also_value);
    vvtest::Failure f = Take(c.remote ? bp_revireraz_update_settings(pool, array, log_.log())
                                      : bp_revireraz_set_settings(pool, array, log_.log()));
    bp_settings_array_destroy(array);
    EXPECT_EQ(f.code, c.code);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines[0].substr(0, c.first_line.size()), c.first_line);
    // Both calls end their errors with this same outer line, whichever rule refused the change.
    EXPECT_EQ(f.lines.back(), "Error updating settings.");
  }

  // Both tenure thresholds lowered (taking effect at the next open), then
  // raised: only the blocklet message.
  bp_settings_array_t* lower = bp_settings_array_create();
  bp_settings_array_set_int(lower, 50, 100);
  bp_settings_array_set_int(lower, 59, 100);
  ASSERT_EQ(Joined(Take(bp_revireraz_set_settings(pool, lower, log_.log()))), "");
  ASSERT_EQ(Joined(Close(pool)), "");
  ASSERT_EQ(Joined(Open(pool)), "");
  // Fetched again because the earlier pointer belongs to the session that was closed; the later
  // comparisons read through this one.
  before = bp_revireraz_get_settings(pool);
  // The array is used again, and a number set twice takes the newer value: the message below says
  // 200, not 100.
  bp_settings_array_set_int(lower, 50, 200);
  bp_settings_array_set_int(lower, 59, 200);
  vvtest::Failure raised = Take(bp_revireraz_set_settings(pool, lower, log_.log()));
  bp_settings_array_destroy(lower);
  ASSERT_FALSE(raised.lines.empty());
  EXPECT_EQ(raised.lines[0], "Blocklet tenure threshold cannot be increased (from 100 to 200).");
  EXPECT_EQ(raised.code, 9);

  // A remote change of a run-time setting takes effect at once; a pointer
  // handed out before still reads the old, whole settings.
  bp_settings_array_t* max_disk = bp_settings_array_create();
  // The value is 2 to the power of 40, so the shift must be done in 64 bits; with a plain int it
  // would be undefined.
  bp_settings_array_set_int(max_disk, 41, 1LL << 40);
  ASSERT_EQ(Joined(Take(bp_revireraz_update_settings(pool, max_disk, log_.log()))), "");
  bp_settings_array_destroy(max_disk);
  EXPECT_EQ(bp_revireraz_get_setting(pool, 41), 1LL << 40);
  // The old settings still show 0, so the update put new settings in place instead of writing into
  // those already handed out.
  EXPECT_EQ(bp_settings_get_int(before, 41), 0);
  SettingsPtr saved(bp_settings_create());
  // Loading the file separately shows that the change was also saved, not just applied in memory.
  ASSERT_EQ(Take(bp_settings_load(nullptr, log_.log(), saved.get(), Path("admin/settings.dat").c_str())).code, 0);
  EXPECT_EQ(bp_settings_get_int(saved.get(), 41), 1LL << 40);

  // A local change is saved and waits for the next open; a changed
  // ClusterFatBlockletPercent_ puts the cluster table in doubt.
  bp_settings_array_t* local = bp_settings_array_create();
  bp_settings_array_set_int(local, 24, 50);
  bp_settings_array_set_int(local, 26, 64 << 20);
  ASSERT_EQ(Joined(Take(bp_revireraz_set_settings(pool, local, log_.log()))), "");
  bp_settings_array_destroy(local);
  // Still the old value while the pool stays open; the reopen below is what brings in the new one.
  EXPECT_EQ(bp_revireraz_get_setting(pool, 26), bp_settings_get_int(before, 26));
  EXPECT_EQ(bp_states_get(bp_revireraz_get_states(pool), BP_STATES_CLUSTER_TABLE_VERIFY), 0x287456AAu);
  EXPECT_EQ(log_.count("Setting ClusterFatBlockletPercent_ has changed. An automatic cluster table verify has been "
                       "triggered."),
            1u);
  ASSERT_EQ(Joined(Close(pool)), "");
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_EQ(bp_revireraz_get_setting(pool, 26), 64 << 20);
  EXPECT_EQ(bp_revireraz_get_setting(pool, 24), 50);
}

// A run-time change from afar reaches the members of the open pool at once:
// the work queue takes its throttle, the cluster cache resizes its header
// cache (its header log's part is in its own tests) and the scrub scheduler
// takes the scrub types.
TEST_F(Pool, RemoteSettingsReachTheMembers) {
  bp_revireraz* pool = OpenedPool();
  // The scrub must exist before the update, or there would be no scheduler to take the new types
  // and log them.
  ASSERT_EQ(Joined(Take(bp_verify_scrub_create(pool, log_.log()))), "");
  bp_memory_estimate_t first{};
  bp_revireraz_estimate_memory(pool, &first);
  bp_settings_array_t* array = bp_settings_array_create();
  bp_settings_array_set_int(array, 159, 0);  // WorkQueueThrottlePercent
  // Added to the current value rather than set outright, so that the cache grows whatever the
  // default is.
  bp_settings_array_set_int(array, 25, bp_revireraz_get_setting(pool, 25) + (64 << 20));  // ClusterHeaderCacheSize
  bp_settings_array_set_int(array, 160, 1);  // ScrubTypes: ClustersFast
  bp_settings_array_set_int(array, 161, 24 * 3600);  // ScrubInterval
  ASSERT_EQ(Joined(Take(bp_revireraz_update_settings(pool, array, log_.log()))), "");
  EXPECT_EQ(log_.count("Work queue is throttled at 0% (previously was "), 1u);
  bp_memory_estimate_t second{};
  bp_revireraz_estimate_memory(pool, &second);
  EXPECT_GT(second.counts[7], first.counts[7]) << "cluster headers";
  EXPECT_EQ(log_.count("Verify scrub type \"ClustersFast\" has been enabled."), 1u);
  // The array still carries the other three settings with the values already applied, so only the
  // scrub type differs in this second update.
  bp_settings_array_set_int(array, 160, 0);
  ASSERT_EQ(Joined(Take(bp_revireraz_update_settings(pool, array, log_.log()))), "");
  bp_settings_array_destroy(array);
  EXPECT_EQ(log_.count("Verify scrub type \"ClustersFast\" has been disabled."), 1u);
  ASSERT_EQ(Joined(Close(pool)), "");
}

TEST_F(Pool, CompressionNotices) {
  bp_revireraz* pool = OpenedPool();
  SettingsPtr proposed(bp_settings_create());
  // Starts from a copy of the pool's own settings, so that setting 5 is the one difference being
  // judged. The check returns no error and reports the change only through the log.
  bp_settings_assign(bp_revireraz_get_settings(pool), proposed.get());
  bp_settings_set_int(proposed.get(), 5, 0);
  EXPECT_EQ(Joined(Take(bp_revireraz_check_new_settings(pool, log_.log(), proposed.get()))), "");
  EXPECT_EQ(log_.count("Turning off compression in a repository created with compression"), 1u);
}

TEST_F(Pool, ExtraParameters) {
  ASSERT_EQ(Joined(Create()), "");
  // The section and key are joined with a dot to form the parameter name, here
  // blocklet_index.load_threads.
  pooltest::WriteFile(Path("extra.ini"), "[blocklet_index]\nload_threads = 3\n");
  SettingsPtr settings(bp_settings_create());
  // A name relative to the root, and an absolute one.
  for (const std::string& name : {std::string("extra.ini"), Path("extra.ini")}) {
    ASSERT_EQ(Joined(Take(bp_settings_set_string(settings.get(), 186, name.c_str()))), "");
    ASSERT_EQ(Joined(Take(bp_revireraz_load_extra_parameters(log_.log(), root_.c_str(), settings.get()))), "");
    // The log repeats the name as it was given, not the resolved path, so the two rounds log
    // different texts and each is counted once. In the second round this line is the real proof,
    // as the value 3 is already set by the first.
    EXPECT_EQ(log_.count("Loaded extra parameters from " + name + "."), 1u);
    EXPECT_EQ(bv::kvparam::get_integer("blocklet_index.load_threads", 1, 64), 3);
  }
  ASSERT_EQ(Joined(Take(bp_settings_set_string(settings.get(), 186, "missing.ini"))), "");
  EXPECT_EQ(Joined(Take(bp_revireraz_load_extra_parameters(log_.log(), root_.c_str(), settings.get()))), "")
      << "a missing file only logs";
  // The one warning comes from the file that does not exist; the two successful loads must add
  // none.
  EXPECT_EQ(log_.messages(LOG_WARNING).size(), 1u);

  // Through a remote change of an absolute name.
  pooltest::WriteFile(Path("other.ini"), "[blocklet_index]\nload_threads = 5\n");
  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  bp_settings_array_t* array = bp_settings_array_create();
  ASSERT_EQ(Joined(Take(bp_settings_array_set_text(array, 186, Path("other.ini").c_str()))), "");
  ASSERT_EQ(Joined(Take(bp_revireraz_update_settings(pool, array, log_.log()))), "");
  bp_settings_array_destroy(array);
  EXPECT_EQ(bv::kvparam::get_integer("blocklet_index.load_threads", 1, 64), 5);
}

TEST_F(Pool, DiskUsageLimit) {
  bp_revireraz* pool = OpenedPool();
  bp_statistics_t* stats = bp_revireraz_get_statistics(pool);
  EXPECT_EQ(Take(bp_revireraz_check_disk_usage(pool)).code, 0) << "MaxDisk 0 is no limit";
  const int64_t disk = bp_statistics_get(stats, BP_STAT_DISK);
  ASSERT_GT(disk, 0) << "the first files count";
  bp_settings_array_t* array = bp_settings_array_create();
  // The limit is set to exactly the current usage to test the boundary: usage equal to MaxDisk
  // already counts as exceeded.
  bp_settings_array_set_int(array, 41, disk);
  ASSERT_EQ(Joined(Take(bp_revireraz_update_settings(pool, array, log_.log()))), "");
  bp_settings_array_destroy(array);
  vvtest::Failure f = Take(bp_revireraz_check_disk_usage(pool));
  EXPECT_EQ(f.code, 10013);
  EXPECT_EQ(Joined(f), "Revireraz disk usage limit exceeded: Current usage = " + std::to_string(disk) +
                           " bytes, MaxDisk = " + std::to_string(disk) + " bytes.");
  // Lowers only the counter, not the files. With usage one byte under the limit, the check passes
  // again.
  bp_statistics_add(stats, nullptr, BP_STAT_DISK, -1);
  EXPECT_EQ(Take(bp_revireraz_check_disk_usage(pool)).code, 0);
}

TEST_F(Pool, MemoryEstimateFollowsTheBufferSettings) {
  bp_revireraz* pool = OpenedPool();
  bp_memory_estimate_t first{};
  bp_revireraz_estimate_memory(pool, &first);
  // The index's own figures and the cluster cache's are copied in.
  EXPECT_GT(first.counts[1], 0u) << "index total";
  EXPECT_GT(first.counts[7], 0u) << "cluster headers";
  bp_settings_array_t* array = bp_settings_array_create();
  bp_settings_array_set_int(array, 25, bp_revireraz_get_setting(pool, 25) + (64 << 20));  // ClusterHeaderCacheSize
  // A local change waits for the next open, hence the close and reopen before the second estimate.
  ASSERT_EQ(Joined(Take(bp_revireraz_set_settings(pool, array, log_.log()))), "");
  bp_settings_array_destroy(array);
  ASSERT_EQ(Joined(Close(pool)), "");
  ASSERT_EQ(Joined(Open(pool)), "");
  bp_memory_estimate_t second{};
  bp_revireraz_estimate_memory(pool, &second);
  // Only the cache size changed, so the total must grow by exactly the same 64 MiB, or 67108864
  // bytes.
  EXPECT_EQ(second.counts[0] - first.counts[0], 64u << 20);
  ASSERT_EQ(Joined(Close(pool)), "");
  bp_memory_estimate_t closed{};
  bp_revireraz_estimate_memory(pool, &closed);
  // Starts at 1: the loop makes no demand on count 0 for a closed pool.
  for (int i = 1; i < 14; ++i) EXPECT_EQ(closed.counts[i], 0u) << "count " << i << " of a closed pool";
}

// Reclaim asks the index first and the cluster cache only when the index
// gives nothing back; the cache answers at once from its queue, and a
// closed pool is asked nothing.
TEST_F(Pool, ReclaimAsksTheClusterCacheWhenTheIndexGivesNothing) {
  struct Case {
    uint32_t index_mode;
    bool index_gives;
  };
  for (const Case& c : {Case{BP_INDEX_CACHE_DISK, false}, Case{BP_INDEX_CACHE_MEMORY, true}}) {
    SCOPED_TRACE(c.index_mode);
    // Both rounds use the same root, and Create refuses a directory that already holds a pool.
    std::filesystem::remove_all(root_);
    SettingsPtr tiny(vvtest::TinySettings());
    bp_settings_set_int(tiny.get(), 13, c.index_mode);  // IndexCacheMode
    ASSERT_EQ(Joined(Create(tiny.get())), "");
    bp_states* store_states = bp_states_create();
    vvtest::FakeClusterStore store(tiny.get(), store_states);
    bp_revireraz* pool = NewPool();
    // The ports are set before Open, so that the pool builds its cluster cache on the fake store.
    bp_revireraz_set_cluster_ports(pool, store.ports());
    ASSERT_EQ(Joined(Open(pool)), "");
    ASSERT_EQ(Joined(Take(bp_cluster_cache_open(bp_revireraz_get_cluster_cache(pool)))), "");
    EXPECT_EQ(bp_revireraz_release_memory(pool), c.index_gives);
    // The fake queue counts how often the cache looks at it, which shows who was asked. In disk
    // mode the index gives nothing and the cache looks once; in memory mode the index gives memory
    // back and the cache is not asked.
    EXPECT_EQ(store.queue.going_down_looks, c.index_gives ? 0 : 1);
    if (!c.index_gives) {
      // Now the cache can answer yes. The release raises the count from 1 to 2, and the registry
      // callback, which is given no pool and has to find the open one itself, raises it to 3.
      store.queue.going_down = true;
      EXPECT_TRUE(bp_revireraz_release_memory(pool));
      EXPECT_TRUE(bp_revireraz_registry_reclaim_callback());
      EXPECT_EQ(store.queue.going_down_looks, 3);
    }
    const int looks = store.queue.going_down_looks;
    ASSERT_EQ(Joined(Close(pool)), "");
    // After Close the callback finds no pool to ask, so it returns false and the count stays where
    // it was.
    EXPECT_FALSE(bp_revireraz_registry_reclaim_callback());
    EXPECT_EQ(store.queue.going_down_looks, looks);
    bp_states_destroy(store_states);
  }
}

// The cluster cache opened over the cluster store's parts takes the pool's
// integrity state: after an unclean end a cluster is checked when it loads
// and given the new tag.
TEST_F(Pool, ClustersAreCheckedAsTheyLoadAfterAnUncleanEnd) {
  SettingsPtr tiny(vvtest::TinySettings());
  ASSERT_EQ(Joined(Create(tiny.get())), "");
  bp_states* store_states = bp_states_create();
  vvtest::FakeClusterStore store(tiny.get(), store_states);
  bp_revireraz* pool = NewPool();
  bp_revireraz_set_cluster_ports(pool, store.ports());
  ASSERT_EQ(Joined(Open(pool)), "");
  bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool);
  ASSERT_NE(cache, nullptr);
  bp_cluster* cluster = nullptr;
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, 1, 0, &cluster))), "");
  std::vector<uint8_t> data(100, 'A');
  std::vector<uint8_t> hash = vvtest::Md5(data);
  ASSERT_TRUE(bp_cluster_add_blocklet(cluster, nullptr, BP_CLUSTER_OWN_COMPRESSION, data.data(), 100, 100,
                                      hash.data(), 0, 1, nullptr));
  // Checked in before the close, so that the cluster can be written out; HasRecord below confirms
  // that it reached the fake store.
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, cluster, 0))), "");
  // The work on cluster 1 was journalled, and its journal kept.
  JournalClusters(pool, {1});
  ASSERT_EQ(Joined(Close(pool)), "");
  ASSERT_TRUE(store.queue.HasRecord(1));
  // The fake's header log is set by hand, so that after the reopen it reports cluster 1 as its
  // highest and only valid one.
  store.header_log.highest = 1;
  store.header_log.valid = 1;

  // The pool was closed cleanly above, so this planted lock file alone makes the next open an
  // unclean one.
  pooltest::WriteFile(Path("admin/file_lock.txt"), "999999");
  ASSERT_EQ(Joined(Open(pool)), "");
  const uint32_t tag = bp_integrity_get_tag(bp_revireraz_get_integrity(pool));
  EXPECT_EQ(tag, 1u);
  // The cache is fetched again, as the earlier pointer belongs to the session before the close.
  cache = bp_revireraz_get_cluster_cache(pool);
  // Taken after the open, so that the difference counts only the reads caused by this one
  // check-out.
  const int body_reads = store.queue.body_reads;
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, 1, 0, &cluster))), "");
  EXPECT_EQ(store.queue.body_reads, body_reads + 1) << "the check needs the body";
  // Carrying the pool's current tag marks the cluster as checked since the unclean end.
  EXPECT_EQ(bp_cluster_get_integrity_tag(cluster), tag);
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, cluster, 0))), "");
  ASSERT_EQ(Joined(Close(pool)), "");
  bp_states_destroy(store_states);
}

}  // namespace
