// End-to-end: reference counts of a real ombrind's pool damaged by hand
// and fixed by ombrind-admin. Files are written through a real mount;
// with the server stopped the test opens the pool itself, raises one
// blocklet's count, lowers another's to 0 and stores a blocklet no file
// uses with a count of 3; the offline recount (verify --check
// blocklet-references) and the online one (verify rcvol, a background job
// followed in status) each bring every count back to what the files' BLOBs
// need, the orphan to 0 or compacted away, and every file reads back.
// The server is also killed (-9) in each phase of the online run, during
// a scrub and in the middle of a write while the online run is under way:
// after a restart the run ends with the counts an uninterrupted run gives
// and every file reads back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "tests/file_data_support.h"
#include "tests/mount_file_util.h"
#include "tests/ombrind_admin_run.h"

namespace {

using Key = std::pair<uint32_t, std::vector<uint8_t>>;  // cluster, full hash

using vvtest::Outcome;

std::string Text(error_stack* e) {
  if (e == nullptr) return "";
  std::string t = errstack_to_text(e, kErrstackSingleLine);
  errstack_destroy(e);
  return t;
}

// The stopped server's pool, opened by the test.
class LocalPool {
 public:
  explicit LocalPool(const std::string& root) {
    static const bool started = [] {
      bv_library_initialise();
      if (error_stack* e = bp_library_initialise()) errstack_destroy(e);
      return true;
    }();
    (void)started;
    bp_revireraz_allow_local(true);
    log_ = log_create(nullptr, "refcount e2e", nullptr);
    pool_ = bp_revireraz_create((root + "/pool/").c_str());
    opened_ = Text(bp_revireraz_open(pool_, 0, 0, log_));
  }
  ~LocalPool() {
    if (opened_.empty()) {
      EXPECT_EQ(Text(bp_revireraz_close(pool_, true, log_)), "");
    }
    bp_revireraz_destroy(pool_);
    log_destroy(log_);
  }
  const std::string& opened() const { return opened_; }

  // What every BLOB's blocklets need: (cluster, hash) -> references.
  std::map<Key, uint32_t> needed() {
    std::map<Key, uint32_t> need;
    bp_blob_iterator* it = bp_blob_tree_iterator_create(bp_revireraz_get_blob_tree(pool_), nullptr, BP_BLOB_UNLOCKED);
    for (;;) {
      bp_blob* b = nullptr;
      EXPECT_EQ(Text(bp_blob_tree_iterator_next(it, log_, &b)), "");
      if (b == nullptr) break;
      bp_blob_blocklet* entry = bp_blob_create_blocklet(b);
      for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); ++i) {
        EXPECT_EQ(Text(bp_blob_get_blocklet(b, i, log_, entry)), "");
        if (bp_blob_blocklet_test_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) continue;
        std::vector<uint8_t> hash(bp_blob_blocklet_get_hash_width(entry));
        bp_blob_blocklet_copy_hash(entry, hash.data(), hash.size());
        hash.resize(BP_CLUSTER_HASH_MAX, 0);  // a cluster compares its own width
        need[{bp_blob_blocklet_get_cluster(entry), hash}] += bp_blob_get_blocklet_reference_count(b);
      }
      bp_blob_blocklet_destroy(entry);
      bp_blob_destroy(b);
    }
    bp_blob_tree_iterator_destroy(it);
    return need;
  }
  // Reads (count >= 0 sets) a blocklet's count; -1 when it is not there.
  int64_t count(const Key& k, int64_t set = -1) {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp_cluster* c = nullptr;
    EXPECT_EQ(Text(bp_cluster_cache_check_out(cache, log_, nullptr, k.first, 0, &c)), "");
    if (c == nullptr) return -1;
    const int64_t n = bp_cluster_find_blocklet(c, k.second.data());
    int64_t held = -1;
    if (n >= 0 && (bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(n)).flags & BLOCKLET_COMPACTED) == 0) {
      held = bp_cluster_get_reference_count(c, static_cast<uint32_t>(n));
      if (set >= 0) {
        bp_cluster_set_blocklet_reference_count(c, bp_revireraz_get_statistics(pool_), log_, static_cast<uint32_t>(n),
                                                static_cast<uint32_t>(set), nullptr);
        bp_cluster_set_modified(c, BP_CLUSTER_HEADER_MODIFIED);
      }
    }
    EXPECT_EQ(Text(bp_cluster_cache_check_in(cache, c, set >= 0 ? BP_CHECK_IN_WRITE_NOW : 0)), "");
    return held;
  }
  // Every cluster whose table flags its header contradicts, one line each
  // ("cluster N: flag F table 1 header 0"); empty when none. Each
  // cluster's flags are read before it is checked out, as a check-out that
  // reads a header corrects them.
  std::string stale_flags() {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp::ClusterTable* table = bp_cluster_cache_get_cluster_table(cache);
    if (table == nullptr) return "no cluster table";
    std::string stale;
    const uint32_t highest = table->highest_cluster();
    for (uint32_t n = 1; n <= highest; ++n) {
      uint32_t in_table = 0;
      for (uint32_t flag : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u}) {
        bool set = false;
        EXPECT_EQ(Text(table->test_flag(log_, n, flag, false, &set)), "") << n;
        if (set) in_table |= flag;
      }
      bp_cluster* c = nullptr;
      EXPECT_EQ(Text(bp_cluster_cache_check_out(cache, log_, nullptr, n, BP_CHECK_OUT_NO_AGING, &c)), "") << n;
      if (c == nullptr) continue;
      const uint32_t in_header = bp_cluster_get_reuse_state(c) & 0x1f;
      EXPECT_EQ(Text(bp_cluster_cache_check_in(cache, c, 0)), "");
      for (uint32_t flag : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u})
        if ((in_table & flag) != (in_header & flag))
          stale += "cluster " + std::to_string(n) + ": flag " + std::to_string(flag) + " table " +
                   std::to_string((in_table & flag) != 0) + " header " + std::to_string((in_header & flag) != 0) +
                   "\n";
    }
    return stale;
  }
  // Stores a blocklet no BLOB names, with count 3; its key.
  Key orphan() {
    std::vector<uint8_t> data(4000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> hash(BP_CLUSTER_HASH_MAX, 0);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_md5(), nullptr);
    bp_transaction* t = nullptr;
    EXPECT_EQ(Text(bp_transaction_create(pool_, log_, &t)), "");
    EXPECT_EQ(Text(bp_transaction_begin_operation(t, log_, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false)), "");
    bp_cluster_view* view = bp_transaction_get_cluster_view(t);
    bp_cluster* c = nullptr;
    bool duplicate = false;
    EXPECT_EQ(Text(bp_cluster_view_check_out_for_store(view, log_, hash.data(), false, &c, &duplicate)), "");
    Key k{c ? bp_cluster_get_number(c) : 0, hash};
    if (c != nullptr) {
      EXPECT_TRUE(bp_cluster_add_blocklet(c, bp_revireraz_get_statistics(pool_), 0, data.data(),
                                          static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                          hash.data(), 0, 3, log_));
      EXPECT_EQ(Text(bp_cluster_view_check_in(view, c, false)), "");
    }
    bp_transaction_end_operation(t);
    EXPECT_EQ(Text(bp_transaction_destroy(t, log_)), "");
    return k;
  }

 private:
  bv_log* log_ = nullptr;
  bp_revireraz* pool_ = nullptr;
  std::string opened_;
};

class RefcountTest : public vvtest::FileDataTest {
 protected:
  void TearDown() override {
    if (m_.mounted()) m_.unmount();
  }
  Outcome admin(const std::vector<std::string>& args) { return vvtest::admin_at(root_, args); }
  std::string f(size_t i) const { return m("f" + std::to_string(i)); }
  void stop() {
    ASSERT_EQ(m_.unmount(), 0) << m_.err();
    ASSERT_EQ(server_->proc.stop(), 0) << server_->proc.output();
  }
  // hold: OMBRIND_TEST_HOLD for this start (the server stops a thread
  // there and says so), empty for none.
  void start(const std::string& hold = "") {
    if (!hold.empty()) setenv("OMBRIND_TEST_HOLD", hold.c_str(), 1);
    const bool started = server_->proc.start(addr_, root_);
    unsetenv("OMBRIND_TEST_HOLD");
    ASSERT_TRUE(started) << server_->proc.output();
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
  }
  // True once the server says it holds at the step ("step:item").
  bool held(std::string step) {
    step[step.find(':')] = ' ';
    for (int i = 0; i < 1200; ++i) {
      if (server_->proc.output().find("held at " + step + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // ombrind-admin in a child process that may outlive its server; reaped
  // by finish().
  pid_t spawn_admin(const std::vector<std::string>& args) {
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> all = {OMBRIND_ADMIN_BIN, "--root", root_};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return child;
  }
  static void finish(pid_t child) {
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
  }
  // kill -9 of the server; the mount it served goes too.
  void kill_server() {
    server_->proc.kill_hard();
    m_.unmount();
  }
  // Polls status until its text holds what.
  bool status_shows(const std::string& what) {
    return status_until([&](const std::string& out) { return out.find(what) != std::string::npos; });
  }
  // Polls status (for up to two minutes) until done(its text).
  bool status_until(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(admin({"status"}).out)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // High, low (0, unless lower is false) and an orphan, made in the
  // stopped pool.
  void damage(bool lower = true) {
    LocalPool pool(root_);
    ASSERT_EQ(pool.opened(), "");
    need_ = pool.needed();
    ASSERT_GE(need_.size(), 2u);
    high_ = need_.begin()->first;
    low_ = std::next(need_.begin())->first;
    EXPECT_EQ(pool.count(high_, need_[high_] + 3), need_[high_]);
    if (lower) {
      EXPECT_EQ(pool.count(low_, 0), need_[low_]);
    }
    orphan_ = pool.orphan();
    EXPECT_EQ(pool.count(orphan_), 3);
  }
  // Every count as the BLOBs need (at least that, unless exact); the
  // orphan at 0 or gone.
  void check_counts(bool exact = true) {
    LocalPool pool(root_);
    ASSERT_EQ(pool.opened(), "");
    for (const auto& [k, n] : pool.needed()) {
      if (exact)
        EXPECT_EQ(pool.count(k), n) << "cluster " << k.first;
      else
        EXPECT_GE(pool.count(k), n) << "cluster " << k.first;
    }
    EXPECT_LE(pool.count(orphan_), 0);
  }
  void check_files() {
    for (size_t i = 0; i < files_.size(); ++i) {
      int err = 0;
      const std::string got = vvtest::read_file(f(i), &err);
      EXPECT_EQ(err, 0) << i;
      EXPECT_TRUE(got == std::string(files_[i].begin(), files_[i].end())) << "file " << i;
    }
  }

  void write_files(size_t n, size_t seed) {
    for (size_t i = 0; i < n; ++i) {
      files_.push_back(vvtest::content(seed + files_.size(), 500000));
      ASSERT_TRUE(vvtest::write_file(f(files_.size() - 1), files_.back())) << files_.size() - 1;
    }
  }

  // A large write through the mount, the server killed once part of it is
  // in.
  void kill_mid_write(const std::string& name, size_t seed) {
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      const int fd = open(m(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return;
      const std::vector<char> block = vvtest::content(seed, 1 << 20);
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      close(fd);
    });
    for (int i = 0; i < 600 && written < (3u << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(written.load(), 3u << 20);
    kill_server();
    writer.join();
  }
  // True once the server's output (kept over its restarts) holds what at
  // least times times (up to two minutes).
  bool said(const std::string& what, int times) {
    for (int i = 0; i < 2400; ++i) {
      const std::string out = server_->proc.output();
      int n = 0;
      for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::vector<char>> files_;
  std::map<Key, uint32_t> need_;
  Key high_, low_, orphan_;
};

TEST_F(RefcountTest, HandMadeCountsAreFixedAlikeOfflineAndOnline) {
  start_server(vvtest::ip(191));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (size_t i = 0; i < 4; ++i) {
    files_.push_back(vvtest::content(i + 31, 500000));
    ASSERT_TRUE(vvtest::write_file(f(i), files_.back())) << i;
  }
  // Offline: the recount runs inside the verify request.
  stop();
  damage();
  start();
  Outcome r = admin({"verify", "--check", "blocklet-references"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  stop();
  check_counts();
  start();
  check_files();

  // Online: the request queues the job; status follows it to Idle.
  stop();
  damage();
  start();
  r = admin({"verify", "rcvol"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  bool idle = false;
  for (int i = 0; i < 600 && !idle; ++i) {
    Outcome s = admin({"status"});
    idle = s.out.find("RCVOL phase: Idle") != std::string::npos;
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(idle);
  check_files();
  stop();
  check_counts();
  start();
  check_files();
}

// kill -9 in each phase of an online run and during each scrub, then a
// plain restart: the online run is resumed (Rebuilding, Verifying) or
// started again by the administrator (Preparing, which needs exclusive
// access), ends Idle with every count as the BLOBs need, and every file
// reads back; a scrub resumes and finishes.
TEST_F(RefcountTest, AKillInEachPhaseEndsAsAnUninterruptedRun) {
  start_server(vvtest::ip(192));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(4, 41);
  // A run killed before its preparation reached a cluster leaves every
  // count as it was; the compaction that follows an unclean stop then
  // takes what counts 0, as it would without the run: such a round lowers
  // no count.
  struct Round {
    std::string hold;  // step:item the server is killed at
    bool scrub;        // a scrub rather than an online run
    bool lower;        // damage lowers a needed count to 0
  };
  const Round rounds[] = {
      {"preparing:0", false, false},     {"rebuilding:1", false, true}, {"verifying:0", false, true},
      {"scrub-clusters:0", true, false}, {"scrub-blobs:1", true, false},
  };
  stop();
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.hold);
    if (!round.scrub) damage(round.lower);
    start(round.hold);
    pid_t child = -1;
    if (round.scrub)
      ASSERT_EQ(admin({"pool", "set", "ScrubTypes=ClustersFast,BLOBsFast"}).rc, 0);
    else
      child = spawn_admin({"verify", "rcvol"});
    const bool stopped = held(round.hold);
    kill_server();
    finish(child);
    ASSERT_TRUE(stopped) << server_->proc.output();
    start();
    if (round.scrub) {
      // The scrub resumes at once and finishes; no more are wanted.
      const char* line = round.hold == "scrub-clusters:0" ? "Scrub clusters (fast): started" : "Scrub BLOBs (fast): started";
      const bool finished = status_until([&](const std::string& out) {
        const size_t at = out.find(line);
        return at != std::string::npos && out.compare(out.find("finished", at), 14, "finished Never") != 0;
      });
      EXPECT_TRUE(finished) << admin({"status"}).out;
      ASSERT_EQ(admin({"pool", "set", "ScrubTypes=None"}).rc, 0);
    } else {
      if (round.hold == "preparing:0") {
        // Left for the administrator, who starts it again.
        // Exclusive access may have to wait for the compaction that
        // follows an unclean stop: the refusal says to try again.
        EXPECT_TRUE(status_shows("RCVOL phase: Preparing pool"));
        Outcome r = admin({"verify", "rcvol"});
        for (int i = 0; i < 30 && r.rc == 1 && r.err.find("code: 10019") != std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          r = admin({"verify", "rcvol"});
        }
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
      }
      EXPECT_TRUE(status_shows("RCVOL phase: Idle")) << admin({"status"}).out;
    }
    check_files();
    stop();
    check_counts();
  }
  start();
  check_files();
}

// kill -9 in the middle of a write while an online run is rebuilding
// (held at its first BLOB): files written whole before the kill read back,
// the resumed run ends with no count below what the BLOBs need, and the
// next run with every count exactly that.
TEST_F(RefcountTest, AKillMidWriteBesideAnOnlineRunIsRecovered) {
  start_server(vvtest::ip(193));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(3, 61);
  stop();
  damage();
  start("rebuilding:0");
  Outcome r = admin({"verify", "rcvol"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  ASSERT_TRUE(held("rebuilding:0")) << server_->proc.output();
  write_files(2, 71);
  kill_mid_write("partial", 81);
  start();
  EXPECT_TRUE(status_shows("RCVOL phase: Idle")) << admin({"status"}).out;
  check_files();
  // Blocks written beside the run whose cluster header had not reached the
  // disk are taken back from the body by the recovery with a count that
  // never lets them go; the resumed run rebuilds only the BLOBs it
  // prepared, so those stay high (never low) until the next run.
  stop();
  check_counts(false);
  start();
  Outcome again = admin({"verify", "rcvol"});
  EXPECT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_TRUE(status_shows("RCVOL phase: Idle")) << admin({"status"}).out;
  stop();
  check_counts();
  start();
  check_files();
}

// kill -9 in the middle of a write, twice (files deleted between), with
// commits far apart, so that the kill finds cluster table runs changed
// since their last write (a cluster's cleared "Corrupt" among them): after
// each restart the server checks every cluster against its header, and
// once it has stopped cleanly no flag of the pool's cluster table says
// what its cluster's header contradicts.
TEST_F(RefcountTest, AfterKillsMidWriteNoTableFlagContradictsItsHeader) {
  start_server(vvtest::ip(194), "--commit-interval 30");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(4, 91);
  const std::string checked = "clusters checked against their headers after an unclean stop";
  for (int round = 0; round < 2; ++round) {
    kill_mid_write("partial" + std::to_string(round), 101 + round);
    start();
    EXPECT_TRUE(said(checked, round + 1)) << server_->proc.output();
    ASSERT_EQ(unlink(f(round).c_str()), 0) << round;
    files_[round].clear();
  }
  for (size_t i = 2; i < files_.size(); ++i) {
    int err = 0;
    EXPECT_TRUE(vvtest::read_file(f(i), &err) == std::string(files_[i].begin(), files_[i].end())) << i;
  }
  stop();
  // The kills did leave the table behind the headers: the pool's log has
  // the corrections.
  std::ifstream pool_log(root_ + "/blobstore.log");
  const std::string logged((std::istreambuf_iterator<char>(pool_log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("is stale (set) with respect to the header"), std::string::npos);
  LocalPool pool(root_);
  ASSERT_EQ(pool.opened(), "");
  EXPECT_EQ(pool.stale_flags(), "");
}

}  // namespace
