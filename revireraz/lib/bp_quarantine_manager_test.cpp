// The quarantine port over a real manager in a scratch directory.
#include "revireraz/lib/bp_quarantine_manager.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"

namespace {

namespace fs = std::filesystem;

// As the first base class of the fixture it is constructed first, so bv_file_test_init runs before
// the scratch directory base and the log member are set up.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

class QuarantineManagerPortTest : private StartLibrary, public FileScratchTest {
 protected:
  // Returns void because ASSERT_EQ can only be used in a function that returns nothing.
  void make(int64_t quota, int64_t limit) {
    ASSERT_EQ(take_error(bv_quarantine_create(log.log(), (dir / "q").c_str(), quota, limit, &manager)), "");
  }
  // The manager is still null if a test stopped before make succeeded. Ports are locals of the
  // test bodies, so they are gone by now and the manager outlives them.
  void TearDown() override {
    if (manager != nullptr) bv_quarantine_destroy(manager);
  }
  LogCapture log;
  bv_quarantine* manager = nullptr;
};

TEST_F(QuarantineManagerPortTest, EventsKeepTheirAttachmentsAndReportTheirBytes) {
  make(1 << 20, -1);
  bp::QuarantineManagerPort port(manager);
  // Calls go through the base class, as they do from engine parts that know only the port.
  bp::QuarantinePort& quarantine = port;
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(take_error(quarantine.create_event(log.log(), "cluster 7", &event)), "");
  // Copied while the event is open, because end_event destroys the event and the files are read
  // afterwards.
  std::string where = bv_quarantine_event_get_directory(event);
  ASSERT_EQ(take_error(quarantine.attach(event, log.log(), "serialized states", "abcdef", 6)), "");
  uint64_t bytes = 0;
  ASSERT_EQ(take_error(quarantine.end_event(event, log.log(), &bytes)), "");
  const std::string line = "Attaching \"serialized states\" for event \"cluster 7\".\n";
  EXPECT_EQ(read_text(where + "00-attach.dat"), "abcdef");
  EXPECT_EQ(read_text(where + "00-attach.txt"), line);
  // The description file counts as well: 6 data bytes and a line of 53 give 59.
  EXPECT_EQ(bytes, 6 + line.size());
  EXPECT_EQ(bv_quarantine_get_event_count(manager), 1);
}

TEST_F(QuarantineManagerPortTest, EmptyEventsVanishAndLimitsAndQuotaHold) {
  // A quota of 10 bytes and a limit of one event: the second event and the 11-byte attachment are
  // each just over.
  make(10, 1);
  bp::QuarantineManagerPort port(manager);
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(take_error(port.create_event(log.log(), "first", &event)), "");
  std::string where = bv_quarantine_event_get_directory(event);
  bv_quarantine_event* second = nullptr;
  EXPECT_EQ(take_code(port.create_event(log.log(), "second", &second)), 50010);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(take_code(port.attach(event, log.log(), "too big", "0123456789A", 11)), 50007);
  // Starts at 99 so that the expected 0 must have been written by end_event.
  uint64_t bytes = 99;
  ASSERT_EQ(take_error(port.end_event(event, log.log(), &bytes)), "");
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(fs::exists(where));
  // The empty event gave its place back.
  ASSERT_EQ(take_error(port.create_event(log.log(), "third", &event)), "");
  ASSERT_EQ(take_error(port.end_event(event, log.log(), nullptr)), "");
}

}  // namespace
