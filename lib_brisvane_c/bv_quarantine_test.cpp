/*
 * Exercises the quarantine manager on a real scratch directory and compares errors, log text, file
 * names and byte counts with exact expectations. The fixture holds one manager and a list of open
 * events: make fills the manager, event opens an event, and a test either puts that event in
 * events_ or ends it itself. TearDown then ends the listed events before the manager, which is the
 * order the manager requires. Since usage counts data and captions alike, expected totals are
 * built from the lengths of the caption texts as well.
 */
#include "lib_brisvane_c/bv_quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/low/os_clock.h"

namespace {

namespace fs = std::filesystem;
using bv::low::ScopedOverride;

// Started before the members, which need the memory facade.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

// C++ builds bases in the order listed and before the members, so StartLibrary has to stay first:
// the library is then up before the scratch directory and the log capture are made.
class QuarantineTest : private StartLibrary, public FileScratchTest {
 protected:
  // Events go first because they must not outlive their manager. An event that a test has ended
  // itself must not be in events_ here, or it would be destroyed twice. The manager is still null
  // when a test expected its creation to fail.
  void TearDown() override {
    for (bv_quarantine_event* e : events_) bv_quarantine_event_destroy(e, log.log(), nullptr);
    if (manager != nullptr) bv_quarantine_destroy(manager);
  }
  // The directory is not made here: the manager creates it, unless a test fills it beforehand to
  // give the manager something to count.
  std::string base() const { return dir / "q"; }
  // A failed ASSERT returns from make only, not from the calling test, which would go on with a
  // null manager.
  void make(int64_t quota, int64_t limit) {
    ASSERT_EQ(take_error(bv_quarantine_create(log.log(), base().c_str(), quota, limit, &manager)), "");
  }
  // Does not record the event in events_; the caller must add it there or destroy it. After a
  // failure the test goes on and gets NULL.
  bv_quarantine_event* event(const char* name = "ev") {
    bv_quarantine_event* e = nullptr;
    EXPECT_EQ(take_error(bv_quarantine_event_create(manager, log.log(), name, &e)), "");
    return e;
  }
  // Matches a part of any captured message, whatever its level.
  bool logged(const std::string& text) const {
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Sorted because a directory iterator gives entries in no fixed order, while the tests compare
  // whole lists.
  static std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  LogCapture log;
  bv_quarantine* manager = nullptr;
  std::vector<bv_quarantine_event*> events_;
};

// A fixed wall clock, so that event names can be predicted.
struct timespec g_now = {1709647629, 123456789};
// Ignores the clock id, so every clock read through the override stands still at g_now. Returning
// 0 reports success.
int fixed_clock(clockid_t, struct timespec* out) {
  *out = g_now;
  return 0;
}

// Formats the stamp in local time, as the names under test do, so the expectation holds in any
// time zone. The fixed 123456789 nanoseconds become 123456 microseconds, the last three digits
// being dropped.
std::string expected_name(unsigned retry) {
  struct tm local = {};
  time_t seconds = g_now.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  const char* program = bv_library_program_name();
  return std::string(program != nullptr ? program : "") + "-" + std::to_string(getpid()) + "-" + stamp +
         "-123456-" + std::to_string(retry);
}

// ---- Creating the manager ----

TEST_F(QuarantineTest, CreateMakesMissingParentsAndStartsEmpty) {
  // None of a, b and c exists yet, so creation has to make the whole chain.
  std::string deep = dir / "a/b/c";
  ASSERT_EQ(take_error(bv_quarantine_create(log.log(), deep.c_str(), 100, -1, &manager)), "");
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), 0);
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 0);
  EXPECT_EQ(std::string(bv_quarantine_get_base_directory(manager)), deep + "/");
}

TEST_F(QuarantineTest, CreateCountsTopLevelEventsAndAllTheirBytes) {
  // Five events; two hold directories of their own, which are no events.
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(base() + "/event" + std::to_string(i));
    write_text(base() + "/event" + std::to_string(i) + "/00-attach.dat", std::string(10 + i, 'x'));
  }
  fs::create_directories(base() + "/event0/sub/deeper");
  fs::create_directories(base() + "/event3/sub");
  write_text(base() + "/event0/sub/deeper/f", std::string(7, 'y'));
  write_text(base() + "/stray", std::string(3, 'z'));
  // The limit of 4 is below the five events already present; creation must still succeed and only
  // log the excess.
  make(1000, 4);
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 5);
  // The five data files give 60 bytes, the nested file 7 and the stray file 3, 70 in all. Files
  // outside an event, or deeper inside one, count as bytes but add no event.
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), 10 + 11 + 12 + 13 + 14 + 7 + 3);
  EXPECT_TRUE(logged("Quarantine event limit 4 is already exceeded, found 5 events."));
}

TEST_F(QuarantineTest, CreateFailsWhereTheBaseCannotBeADirectory) {
  write_text(dir / "file", "x");
  // The parent of the wanted base is a regular file, so no directory can be made below it.
  std::string below = dir / "file/q";
  error_stack* error = bv_quarantine_create(log.log(), below.c_str(), 100, -1, &manager);
  ASSERT_NE(error, nullptr);
  // The last line of the stack is the outermost message; the causes stand before it.
  EXPECT_EQ(std::string(errstack_line(error, errstack_line_count(error) - 1)), "Error creating quarantine manager.");
  errstack_destroy(error);
  EXPECT_EQ(manager, nullptr);
}

TEST_F(QuarantineTest, LimitBelowUnlimitedIsAnAssertion) {
  // -1 means unlimited, so -2 is the first value refused. The cast to void is needed because the
  // function is nodiscard.
  EXPECT_BV_ASSERT((void)bv_quarantine_create(log.log(), base().c_str(), 1, -2, &manager),
                   "Must be non-negative or equal to BV_QUARANTINE_EVENTS_UNLIMITED.");
}

// ---- Events ----

TEST_F(QuarantineTest, EventNamesCarryTheTimeAndARetryNumber) {
  // With the clock standing still, both events ask for the same name. The second finds the
  // directory of the first and moves on to retry number 1; with a running clock the microseconds
  // would normally differ and both would end in 0.
  ScopedOverride clock(bv_os_clock.clock_gettime, &fixed_clock);
  make(1000, -1);
  bv_quarantine_event* first = event();
  bv_quarantine_event* second = event();
  events_ = {first, second};
  EXPECT_EQ(std::string(bv_quarantine_event_get_directory(first)), base() + "/" + expected_name(0) + "/");
  EXPECT_EQ(std::string(bv_quarantine_event_get_directory(second)), base() + "/" + expected_name(1) + "/");
  EXPECT_TRUE(fs::is_directory(base() + "/" + expected_name(1)));
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 2);
}

TEST_F(QuarantineTest, EventLimitZeroRefusesEveryEventAndUnlimitedNone) {
  make(1000, 0);
  // Repeated to show that a refused event takes no place: the count is 0 after every attempt, not
  // just the first.
  for (int i = 0; i < 3; ++i) {
    bv_quarantine_event* e = nullptr;
    error_stack* error = bv_quarantine_event_create(manager, log.log(), "ev", &e);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), 50010);
    EXPECT_EQ(take_error(error), "Exceeded limit for creating quarantine events.");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(bv_quarantine_get_event_count(manager), 0);
  }
  EXPECT_TRUE(names_in(base()).empty());
  // The pointer is cleared because make is about to store a new manager in it, and because
  // TearDown would otherwise destroy the old one again if make failed.
  bv_quarantine_destroy(manager);
  manager = nullptr;
  make(1000, -1);
  for (int i = 0; i < 20; ++i) events_.push_back(event());
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 20);
}

TEST_F(QuarantineTest, EmptyEventsLeaveNoDirectoryAndFreeTheirPlaceUnderTheLimit) {
  // A manager with a limit must keep working when events end empty.
  make(1000, 2);
  // Six events pass a limit of 2 only because each one gives its place back when it ends empty;
  // otherwise the third creation would fail with 50010.
  for (int i = 0; i < 6; ++i) {
    bv_quarantine_event* e = event();
    ASSERT_NE(e, nullptr);
    // Copied into a string, since the returned pointer is valid only while the event lives.
    std::string path = bv_quarantine_event_get_directory(e);
    // Starts at -1 so that the 0 checked below must have been written by the destroy call.
    int64_t bytes = -1;
    bv_quarantine_event_destroy(e, log.log(), &bytes);
    EXPECT_EQ(bytes, 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logged("Deleting quarantine directory at \"" + path + "\" for event \"ev\". No files were captured."));
  }
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 0);
  // Events that captured something keep their place.
  for (int i = 0; i < 2; ++i) {
    bv_quarantine_event* e = event();
    ASSERT_EQ(take_error(bv_quarantine_attach(e, log.log(), "x", "ab", 2)), "");
    bv_quarantine_event_destroy(e, log.log(), nullptr);
  }
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 2);
  bv_quarantine_event* e = nullptr;
  // Both places are now held by directories with captures, although their events have ended. The
  // refusal must leave the count at 2.
  EXPECT_EQ(take_code(bv_quarantine_event_create(manager, log.log(), "ev", &e)), 50010);
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 2);
}

// ---- Captures ----

TEST_F(QuarantineTest, AttachWritesDataAndDescriptionAndCountsBoth) {
  make(1000, -1);
  bv_quarantine_event* e = event("bad node");
  events_ = {e};
  std::string d = bv_quarantine_event_get_directory(e);
  // The zero byte in the middle shows that the size, not a terminator, sets how much is written.
  // The expected string below needs its explicit length 4 for the same reason.
  ASSERT_EQ(take_error(bv_quarantine_attach(e, log.log(), "node 7", "\x01\x02\x00\x03", 4)), "");
  ASSERT_EQ(take_error(bv_quarantine_attach(e, log.log(), "empty", nullptr, 0)), "");
  EXPECT_EQ(read_text(d + "00-attach.dat"), std::string("\x01\x02\x00\x03", 4));
  const std::string line0 = "Attaching \"node 7\" for event \"bad node\".\n";
  const std::string line1 = "Attaching \"empty\" for event \"bad node\".\n";
  EXPECT_EQ(read_text(d + "00-attach.txt"), line0);
  EXPECT_EQ(read_text(d + "01-attach.dat"), "");
  EXPECT_EQ(read_text(d + "01-attach.txt"), line1);
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"00-attach.dat", "00-attach.txt", "01-attach.dat", "01-attach.txt"}));
  // 4 data bytes plus captions of 41 and 40 characters, newline included, make 85. The empty
  // capture adds only its caption.
  int64_t expected = static_cast<int64_t>(4 + line0.size() + line1.size());
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), expected);
  EXPECT_TRUE(logged("Attached node 7 at \"" + d + "00-attach.dat\" for event \"bad node\"."));
  int64_t bytes = 0;
  bv_quarantine_event_destroy(e, log.log(), &bytes);
  // The event is gone, so it must leave the list before TearDown walks it.
  events_.clear();
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(fs::is_directory(d));
}

TEST_F(QuarantineTest, QuotaAdmitsExactlyTheRemainderAndNotOneByteMore) {
  fs::create_directories(base());
  write_text(base() + "/old", std::string(40, 'o'));
  make(100, -1);
  bv_quarantine_event* e = event();
  events_ = {e};
  std::string d = bv_quarantine_event_get_directory(e);
  std::string data(61, 'd');
  // 40 bytes are in use and 40 + 61 = 101 is over the quota of 100, while the 60 bytes tried later
  // land exactly on it.
  error_stack* error = bv_quarantine_attach(e, log.log(), "block", data.data(), 61);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 50007);
  EXPECT_EQ(std::string(errstack_line(error, 0)),
            "Cannot reserve 61 bytes of quarantine quota. Current disk usage is 40, quota is 100.");
  EXPECT_EQ(std::string(errstack_line(error, 1)), "Error attaching block for event \"ev\".");
  errstack_destroy(error);
  // The refusal comes before an item is opened: no file is left, and the next capture still gets
  // number 00.
  EXPECT_TRUE(names_in(d).empty());
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), 40);
  ASSERT_EQ(take_error(bv_quarantine_attach(e, log.log(), "block", data.data(), 60)), "");
  EXPECT_EQ(read_text(d + "00-attach.dat"), std::string(60, 'd'));
  // The description lines are counted after the data, past the quota.
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), 100 + static_cast<int64_t>(read_text(d + "00-attach.txt").size()));
}

TEST_F(QuarantineTest, RefusedCaptureAloneLeavesNoDirectory) {
  make(0, -1);
  bv_quarantine_event* e = event();
  std::string d = bv_quarantine_event_get_directory(e);
  // With a quota of 0 even one byte is refused. No item was opened, so the event still counts as
  // empty and its directory goes away when it ends.
  EXPECT_EQ(take_code(bv_quarantine_attach(e, log.log(), "x", "a", 1)), 50007);
  bv_quarantine_event_destroy(e, log.log(), nullptr);
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(QuarantineTest, FailedSaveKeepsTheDirectoryTheNumberAndGivesTheQuotaBack) {
  make(1000, -1);
  bv_quarantine_event* e = event();
  std::string d = bv_quarantine_event_get_directory(e);
  // A directory under the data file's name makes the write fail after the item has been opened and
  // its quota reserved.
  fs::create_directory(d + "00-attach.dat");  // the data file cannot be written
  error_stack* error = bv_quarantine_attach(e, log.log(), "blk", "abc", 3);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(errstack_line(error, errstack_line_count(error) - 1)),
            "Error attaching blk at \"" + d + "00-attach.dat\" for event \"ev\".");
  errstack_destroy(error);
  int64_t text = static_cast<int64_t>(read_text(d + "00-attach.txt").size());
  // Only the caption remains counted; the 3 bytes reserved for the data were given back.
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), text);
  ASSERT_EQ(take_error(bv_quarantine_attach(e, log.log(), "blk", "abc", 3)), "");
  // The failed capture used up number 00, so the retry is stored as 01.
  EXPECT_EQ(read_text(d + "01-attach.dat"), "abc");
  int64_t bytes = 0;
  bv_quarantine_event_destroy(e, log.log(), &bytes);
  EXPECT_TRUE(fs::is_directory(d));
  // The base was empty when the manager was made and this is its only event, so both figures must
  // agree.
  EXPECT_EQ(bytes, bv_quarantine_get_disk_usage(manager));
}

TEST_F(QuarantineTest, ItemNumbersGrowPastTwoDigits) {
  make(1 << 20, -1);
  bv_quarantine_event* e = event();
  events_ = {e};
  // Numbers run from 00 to 100 over 101 captures. The quota of 1048576 bytes leaves ample room for
  // the captions, and a null log is accepted.
  for (int i = 0; i < 101; ++i) ASSERT_EQ(take_error(bv_quarantine_attach(e, nullptr, "n", "x", 1)), "");
  std::string d = bv_quarantine_event_get_directory(e);
  EXPECT_TRUE(fs::exists(d + "99-attach.dat"));
  EXPECT_TRUE(fs::exists(d + "100-attach.dat"));
  EXPECT_TRUE(fs::exists(d + "100-attach.txt"));
  EXPECT_FALSE(fs::exists(d + "101-attach.dat"));
}

TEST_F(QuarantineTest, PreserveMovesTheFileAndDescribesBothPlaces) {
  make(1000, -1);
  bv_quarantine_event* e = event("journal");
  events_ = {e};
  std::string d = bv_quarantine_event_get_directory(e);
  std::string victim = dir / "tree_journal.dat";
  write_text(victim, "journal bytes");
  struct stat before = {};
  // Taken before the move, because the caption must show the inode the file had at its old place.
  ASSERT_EQ(lstat(victim.c_str(), &before), 0);
  ASSERT_EQ(take_error(bv_quarantine_preserve(e, log.log(), "stale journal", victim.c_str())), "");
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(read_text(d + "00-preserve.dat"), "journal bytes");
  std::string text = read_text(d + "00-preserve.txt");
  std::string head = "Preserving stale journal (\"" + victim + "\") for event \"journal\".\nFile \"" + victim + "\":\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("  st_ino:   " + std::to_string(before.st_ino) + "\n"), std::string::npos);
  EXPECT_NE(text.find("  st_size:  13\n"), std::string::npos);
  EXPECT_NE(text.find("File \"" + d + "00-preserve.dat\":\n"), std::string::npos);
  // 13 is the length of the moved content; the caption with both status blocks is counted on top.
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), static_cast<int64_t>(13 + text.size()));
  EXPECT_TRUE(logged("Preserved stale journal (\"" + victim + "\") at \"" + d + "00-preserve.dat\" for event \"journal\"."));
}

TEST_F(QuarantineTest, PreserveOfAMissingFileFailsBeforeReserving) {
  make(1000, -1);
  bv_quarantine_event* e = event();
  std::string d = bv_quarantine_event_get_directory(e);
  std::string missing = dir / "nothing";
  error_stack* error = bv_quarantine_preserve(e, log.log(), "gone", missing.c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(errstack_line(error, errstack_line_count(error) - 1)),
            "Error preserving gone (\"" + missing + "\") for event \"ev\".");
  errstack_destroy(error);
  // The missing file is noticed before any quota is reserved or an item opened, so the event stays
  // empty and its directory is removed below.
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), 0);
  EXPECT_TRUE(names_in(d).empty());
  bv_quarantine_event_destroy(e, log.log(), nullptr);
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(QuarantineTest, ReleasingMoreThanReservedIsAnAssertion) {
  make(1000, -1);
  bv_quarantine_event* e = event();
  events_ = {e};
  ASSERT_EQ(take_error(bv_quarantine_event_reserve(e, 10)), "");
  // One byte more than the 10 reserved. The exact release that follows must still bring usage to
  // 0, so the refused one may not have changed the count.
  EXPECT_BV_ASSERT(bv_quarantine_event_release(e, 11), "Quarantine disk usage underflow.");
  bv_quarantine_event_release(e, 10);
  EXPECT_EQ(bv_quarantine_get_disk_usage(manager), 0);
}

}  // namespace
