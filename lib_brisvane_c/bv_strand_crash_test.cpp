// Crash tests of strand systems: every write, truncate and sync of an
// operation is cut in turn (dropped, and torn to 512 bytes), and the files
// are checked as a restart would find them:
//   - the system opens; when the open reports an error, or a read reports
//     a damaged data list, a repair brings it back;
//   - every strand made before the operation reads back whole;
//   - the strand under the operation is absent, or reads as one of its
//     versions: never as other bytes.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_test_util.h"
#include "tests/crash_harness.h"

namespace {

using namespace strandtest;
using Lists = std::vector<Bytes>;

// Puts a strand system through the same operation again and again, each time with another cut, and
// compares what a restart reads with the versions the test allows. A test hands crash_sweep three
// steps: prepare_with restores the files, operate opens the system, runs the operation and closes
// it, and check_system reopens the files, repairs them at most once and compares the strands. The
// file images and the counters live in the fixture, so they last over all runs of a sweep, and the
// tests look at the counters once the sweep is over.
class StrandCrashTest : public StrandFixture {
 protected:
  // Builds the files once with build(), then restores them for every run.
  void prepare_with(const std::function<void()>& build) {
    // Only the first run builds; later runs start from the same bytes. A test that needs a fresh
    // build has to clear images_ first.
    if (images_.empty()) {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry.path());
      create_system();
      ASSERT_EQ(open_system().text, "");
      build();
      close_system();
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::ifstream in(entry.path(), std::ios::binary);
        images_[entry.path().filename().string()] =
            Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    }
    // Removes every file, not just those in images_, because a cut run may leave files that the
    // build never made.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry.path());
    for (const auto& [name, bytes] : images_) {
      std::ofstream out(file(name), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }

  // Runs op on the prepared system and closes it; errors of cut runs are
  // expected and dropped.
  void operate(const std::function<void()>& op) {
    errstack_discard(bv_strand_system_open(&sys, directory().c_str(), nullptr, "blob", kKeyWidth, "test strands", 8, 8,
                                           kBlockSize, kGrowth, kListBlocks, nullptr, nullptr, log.log()));
    op();
    uint64_t size = 0;
    errstack_discard(bv_strand_system_close(sys, log.log(), &size));
    // The pointer was handed to the close, so it is cleared before the check opens the system
    // anew.
    sys = nullptr;
  }

  // Lists of key n, or nullopt when the key is absent; a damaged data list
  // is reported through *damaged.
  std::optional<Lists> read_key(uint64_t n, bool* damaged) {
    Failure f;
    bv_strand* st = open_key(n, &f);
    if (st == nullptr) {
      // Code 231 is the one open error that counts as an absent key; another code fails the test
      // here.
      EXPECT_EQ(f.code, 231) << f.text;
      return std::nullopt;
    }
    Lists lists;
    f = read_all(st, &lists);
    // Closed before the result is looked at, so a damaged strand is not left open when the caller
    // starts a repair.
    bv_strand_close(st);
    if (f.code != 0) {
      *damaged = true;
      // The same result as for an absent key: callers must look at *damaged first. It is not reset
      // here, so they also have to clear it before the call.
      return std::nullopt;
    }
    return lists;
  }

  // must: strands that read whole; may: versions of the strand in flight.
  void check_system(const vvtest::CrashCut* cut, const std::map<uint64_t, Lists>& must, uint64_t in_flight,
                    const std::vector<Lists>& may) {
    SCOPED_TRACE(cut == nullptr ? std::string("whole run")
                                : "cut at " + std::to_string(cut->point) + (cut->torn ? " torn" : " dropped"));
    Failure opened = open_system();
    bool repaired = false;
    if (opened.code != 0) {
      // Only a cut excuses an open error; cut is null for the whole run.
      EXPECT_NE(cut, nullptr) << "the whole run must leave a sound system: " << opened.text;
      ASSERT_EQ(repair().text, "");
      repaired = true;
      ++repairs;
    }
    // Two rounds are enough, as one repair at most is accepted. Damage in the first round leads to
    // a repair and a second full reading; damage after that, or after a repair at the open, fails
    // the test.
    for (int round = 0; round < 2; ++round) {
      bool damaged = false;
      for (const auto& [n, lists] : must) {
        std::optional<Lists> got = read_key(n, &damaged);
        if (damaged) break;
        ASSERT_TRUE(got.has_value()) << "strand " << n << " lost";
        EXPECT_EQ(*got, lists) << n;
      }
      std::optional<Lists> got;
      // Read only when the other strands were sound, so that after a repair all of them are
      // compared again.
      if (!damaged) got = read_key(in_flight, &damaged);
      if (damaged) {
        ASSERT_FALSE(repaired) << "damage after a repair";
        ASSERT_EQ(repair().text, "");
        repaired = true;
        ++repairs;
        continue;
      }
      if (got.has_value()) {
        // The strand must equal one version in full; one list of the old version beside one of a
        // later version matches only if the test listed that mix.
        EXPECT_NE(std::find(may.begin(), may.end(), *got), may.end()) << "other bytes in strand " << in_flight;
        ++whole;
      } else {
        ++gone;
      }
      break;
    }
    // The system goes on working.
    bv_strand* st = nullptr;
    // No test uses key 200 otherwise, so this shows that the system still takes and returns a new
    // strand.
    EXPECT_EQ(try_create(key_of(200), user_of(200), {head_of(200, 40)}, &st).text, "");
    if (st != nullptr) bv_strand_close(st);
    EXPECT_EQ(lists_of_key(200), Lists{head_of(200, 40)});
    close_system();
  }

  // Makes strands 1 to 6 and returns their expected lists. Strand n starts with a list of 30 + 40
  // * n bytes, so strand 4 has 190; even numbers get a second list of 300 bytes, which gives the
  // sweep both single lists and chains.
  std::map<uint64_t, Lists> build_base() {
    std::map<uint64_t, Lists> base;
    for (uint64_t n = 1; n <= 6; ++n) {
      Lists lists{head_of(n, 30 + 40 * n)};
      if (n % 2 == 0) lists.push_back(fill(300, uint32_t(n)));
      add(n, lists);
      base[n] = lists;
    }
    return base;
  }

  // File name to content after the build; empty means that nothing has been built yet.
  std::map<std::string, Bytes> images_;
  int repairs = 0;
  int whole = 0;
  int gone = 0;
};

// The new strand must be absent or have all three lists. In bv_strand_create the index learns of
// the first list only after the whole array is stored.
TEST_F(StrandCrashTest, CreateAndFlush) {
  std::map<uint64_t, Lists> base;
  const Lists fresh_lists{head_of(50, 100), fill(700, 3), fill(20, 4)};
  vvtest::CrashScenario s;
  s.prepare = [&] { prepare_with([&] { base = build_base(); }); };
  s.operation = [&] {
    operate([&] {
      bv_strand* st = nullptr;
      if (try_create(key_of(50), user_of(50), fresh_lists, &st).code == 0) bv_strand_close(st);
    });
  };
  s.check = [&](const vvtest::CrashCut* cut) { check_system(cut, base, 50, {fresh_lists}); };
  EXPECT_GE(vvtest::crash_sweep(s), 6u);
  // Both outcomes must turn up, or the cuts did not reach both sides of the moment the strand
  // appears.
  EXPECT_GT(whole, 0);
  EXPECT_GT(gone, 0);
}

TEST_F(StrandCrashTest, OverwriteAndAppend) {
  std::map<uint64_t, Lists> base;
  const Bytes middle = fill(300, 77);
  const Bytes tail = fill(900, 78);
  vvtest::CrashScenario s;
  s.prepare = [&] {
    prepare_with([&] { base = build_base(); });
  };
  s.operation = [&] {
    operate([&] {
      bv_strand* st = open_key(4);
      if (st == nullptr) return;
      block_t m = view(middle);
      block_t t = view(tail);
      // The second list starts where the first ends, at 190. Its 300 bytes are overwritten by as
      // many, and the tail then goes to 490, the strand's end.
      uint64_t first = base[4][0].size();
      // The append waits for the overwrite to succeed, so a tail behind the old middle list is not
      // among the allowed versions.
      if (bv_strand_write(st, log.log(), first, &m) == nullptr) {
        errstack_discard(bv_strand_write(st, log.log(), first + 300, &t));
      }
      bv_strand_close(st);
    });
  };
  std::map<uint64_t, Lists> others;
  s.check = [&](const vvtest::CrashCut* cut) {
    others = base;
    others.erase(4);
    Lists before = base[4];
    Lists overwritten{before[0], middle};
    Lists appended{before[0], middle, tail};
    check_system(cut, others, 4, {before, overwritten, appended});
  };
  EXPECT_GE(vvtest::crash_sweep(s), 6u);
  EXPECT_GT(whole, 0);
}

TEST_F(StrandCrashTest, UpdateAndReplaceFirst) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "update");
    // Each pass has a new, empty base map, which only a new build fills.
    images_.clear();
    std::map<uint64_t, Lists> base;
    Bytes new_first;
    vvtest::CrashScenario s;
    s.prepare = [&] { prepare_with([&] { base = build_base(); }); };
    s.operation = [&] {
      operate([&] {
        bv_strand* st = open_key(2);
        if (st == nullptr) return;
        // Same length as the old first list, since both calls refuse another size here; the
        // flipped last byte tells the two versions apart. It is kept outside the operation because
        // the check needs it.
        new_first = head_of(2, base[2][0].size());
        new_first.back() ^= 0x5a;
        block_t f = view(new_first);
        Bytes k = key_of(2);
        block_t kb = view(k);
        Bytes u = user_of(2);
        block_t ub = view(u);
        if (replace) {
          errstack_discard(bv_strand_replace_first(st, &kb, &ub, &f, log.log(), false));
        } else {
          errstack_discard(bv_strand_update(st, &ub, &f, false, log.log()));
        }
        bv_strand_close(st);
      });
    };
    s.check = [&](const vvtest::CrashCut* cut) {
      std::map<uint64_t, Lists> others = base;
      others.erase(2);
      Lists after = base[2];
      after[0] = new_first;
      check_system(cut, others, 2, {base[2], after});
    };
    EXPECT_GE(vvtest::crash_sweep(s), 4u);
    EXPECT_GT(whole, 0);
  }
}

TEST_F(StrandCrashTest, Delete) {
  std::map<uint64_t, Lists> base;
  vvtest::CrashScenario s;
  s.prepare = [&] { prepare_with([&] { base = build_base(); }); };
  s.operation = [&] {
    operate([&] {
      bv_strand* st = open_key(6);
      if (st == nullptr) return;
      bool deleted = false;
      errstack_discard(bv_strand_delete(st, log.log(), &deleted));
      // A delete that sets the flag has closed the strand already, and a second close would touch
      // freed memory.
      if (!deleted) bv_strand_close(st);
    });
  };
  s.check = [&](const vvtest::CrashCut* cut) {
    std::map<uint64_t, Lists> others = base;
    others.erase(6);
    check_system(cut, others, 6, {base[6]});
  };
  EXPECT_GE(vvtest::crash_sweep(s), 4u);
  EXPECT_GT(gone, 0);
}

// Upgrade callback: keeps the old user data at the front and marks the last new byte, so the test
// can tell converted data from data that only grew.
error_stack* widen(void*, const block_t*, const block_t* old_user, block_t* new_user, bv_log*) {
  std::memcpy(new_user->address, old_user->address, old_user->length);
  static_cast<uint8_t*>(new_user->address)[new_user->length - 1] = 0xEE;
  return nullptr;
}

TEST_F(StrandCrashTest, UserDataUpgradeOpensWithTheOldOrTheNewIndex) {
  std::map<uint64_t, Lists> base;
  vvtest::CrashScenario s;
  s.prepare = [&] { prepare_with([&] { base = build_base(); }); };
  s.operation = [&] {
    operate([&] {
      uint32_t node = 0;
      errstack_discard(bv_strand_system_upgrade_user_data(sys, nullptr, nullptr, &node, kUserData + 2, 8, 8, log.log(),
                                                          "test strands", widen, nullptr));
    });
  };
  s.names = true;
  int old_seen = 0, new_seen = 0;
  s.check = [&](const vvtest::CrashCut* cut) {
    SCOPED_TRACE(cut == nullptr ? std::string("whole run")
                                : "cut at " + std::to_string(cut->point) + (cut->torn ? " torn" : " dropped"));
    Failure opened = open_system();
    // No repair is allowed for here, unlike in check_system: each cut must leave an index that
    // opens.
    ASSERT_EQ(opened.text, "") << "an interrupted upgrade opens cleanly";
    uint32_t length = bv_strand_system_get_user_data_length(sys);
    EXPECT_TRUE(length == kUserData || length == kUserData + 2) << length;
    if (length == kUserData) {
      ++old_seen;
    } else {
      ++new_seen;
    }
    for (const auto& [n, lists] : base) {
      bv_strand* st = open_key(n);
      ASSERT_NE(st, nullptr) << n;
      Bytes expected = user_of(n);
      // Two bytes longer: the old data, then 0, then the 0xEE that widen sets.
      if (length != kUserData) {
        expected.resize(length, 0);
        expected.back() = 0xEE;
      }
      EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), expected);
      bv_strand_close(st);
      EXPECT_EQ(lists_of_key(n), lists);
    }
    close_system();
  };
  EXPECT_GE(vvtest::crash_sweep(s), 6u);
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

TEST_F(StrandCrashTest, RepairFinish) {
  std::map<uint64_t, Lists> base;
  vvtest::CrashScenario s;
  s.prepare = [&] {
    prepare_with([&] {
      base = build_base();
      close_system();
      std::filesystem::remove(file("blob_index.dat"));
      std::filesystem::remove(file("blob_index_journal.dat"));
    });
  };
  // The build removed the index files, so the repair has to find all six strands without them.
  s.operation = [&] { operate([&] { repair(); }); };
  s.names = true;
  s.check = [&](const vvtest::CrashCut* cut) {
    std::map<uint64_t, Lists> all = base;
    // check_system wants one strand in flight, so the last one plays that part with a single
    // version. Its absence would only be counted, which is why gone must be 0 at the end.
    Lists last = all.rbegin()->second;
    uint64_t last_key = all.rbegin()->first;
    all.erase(last_key);
    check_system(cut, all, last_key, {last});
  };
  EXPECT_GE(vvtest::crash_sweep(s, 3), 6u);
  EXPECT_EQ(gone, 0);  // a repair that is cut is run again, never loses a strand
}

}  // namespace
