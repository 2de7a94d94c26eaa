// End-to-end: the online reference-count verification beside clients that
// keep writing through a real mount, also run under ThreadSanitizer with
// the server built the same way. Runs follow one another, each rebuilding
// one BLOB a step on the pool's work queue, while writers store,
// overwrite and delete files; every run ends Idle and whatever a writer
// kept reads back as written through a fresh mount, after a last run with
// nothing writing and a compaction that would drop any block whose count
// a run left short.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/space_mount_fixture.h"

namespace {

constexpr size_t kKiB = 1024;

using vvtest::content;
using vvtest::Outcome;
using vvtest::write_file;

class RcvolThreads : public vvtest::WritersMountTest {
 protected:
  // Starts a run and waits for it to end; false (with a failure) when it
  // was refused or did not end. The preparation needs the pool to itself
  // (a start refused with 10019 is tried again, as the refusal says): the
  // writers pause between files while it starts, and go on beside the
  // rebuild.
  bool run() {
    paused_ = true;
    while (writing_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome start = admin_when_free({"verify", "rcvol"});
    paused_ = false;
    if (start.rc != 0) {
      ADD_FAILURE() << start.out << start.err;
      return false;
    }
    const bool idle = vvtest::eventually(
        [&] { return admin({"status"}).out.find("RCVOL phase: Idle") != std::string::npos; },
        std::chrono::seconds(180));
    EXPECT_TRUE(idle) << admin({"status"}).out;
    return idle;
  }
  // A writer between files waits while paused_; writing_ counts those in
  // a file.
  void enter() {
    for (;;) {
      while (paused_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++writing_;
      if (!paused_) return;
      --writing_;
    }
  }
  void leave() { --writing_; }

  std::atomic<bool> paused_{false};
  std::atomic<int> writing_{0};
};

TEST_F(RcvolThreads, OnlineRunsBesideMountWritesAndDeletes) {
  start(1, "--release-grace-ms 200");
  Outcome set = admin({"pool", "set", "VerifyReferencesOnlineBatchSize=1"});
  ASSERT_EQ(set.rc, 0) << set.err;
  // Enough BLOBs that a rebuild of one a step lasts beside the writers.
  for (int i = 0; i < 24; ++i) {
    const std::vector<char> data = content(700 + i, 64 * kKiB);
    ASSERT_TRUE(write_file(m("base" + std::to_string(i)), data));
    keep("base" + std::to_string(i), data);
  }
  std::atomic<bool> over{false};
  std::atomic<int> failures{0};
  std::thread runs([&] {
    for (int k = 0; k < 3; ++k)
      if (!run()) ++failures;
    over = true;
  });
  // Each writer overwrites one file, writes a new one and deletes its file
  // of the round before, until the runs are over.
  writers(3, [&](int w) {
    for (int r = 0; r < 60 && (!over || r < 4); ++r) {
      enter();
      const size_t size = 192 * kKiB + static_cast<size_t>(r) * 4099;
      if (!rewrite_round(w, r, content(100 + w * 100 + r, size), content(500 + w * 100 + r, size))) ++failures;
      leave();
    }
  });
  runs.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(run());
  check_kept();
}

}  // namespace
