/*
 * Drives the master filter with fake modules that write their calls into the global g_rec, then
 * compares that record with what the calls should have caused. The fixture clears the record and
 * makes fresh settings and a locations array for each test, but installs no module: a test that
 * needs one calls Install or sets the table itself. A table must be set before initialise and can
 * be changed only after finalise, and both the fixture and the tests keep to that order.
 */
#include "revireraz/lib/bp_master_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_scanner_methods.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"

namespace {

// A data filter module that records how the master filter drives it.
struct Recorder {
  int modules_started = 0;
  int modules_stopped = 0;
  int created = 0;
  int resets = 0;
  int destroyed = 0;
  std::string name;
  uint32_t type = 0;
  int32_t window = 0;
  uint64_t skip = 0;
  std::string first_data;
  void* context = nullptr;
  uint64_t mask = 0;
  std::vector<std::string> scanned;
};
Recorder g_rec;
// Only its address is used, as the data filter handle: create must return something other than
// NULL or the master filter stops the process.
int g_filter_object;

// The entries are matched to bp_data_filter_ops by position, so their order must follow that
// struct. The final nullptr leaves find_next_ahead unset, which sends searches with matches found
// ahead to find_next.
const bp_data_filter_ops kRecorderOps = {
    [] {
      ++g_rec.modules_started;
      return static_cast<error_stack*>(nullptr);
    },
    [] { ++g_rec.modules_stopped; },
    [](const char* name, uint32_t type, int32_t window, uint64_t skip, const void* data, uint64_t length,
       void* context) -> void* {
      ++g_rec.created;
      // Records a missing name as "(none)", so that it cannot be mistaken for an empty one.
      g_rec.name = name != nullptr ? name : "(none)";
      g_rec.type = type;
      g_rec.window = window;
      g_rec.skip = skip;
      g_rec.first_data.assign(static_cast<const char*>(data), length);
      g_rec.context = context;
      return &g_filter_object;
    },
    [](void*, uint64_t mask) { g_rec.mask = mask; },
    [](void*, const void* data, uint64_t length, bv_array* locations) {
      g_rec.scanned.emplace_back(static_cast<const char*>(data), length);
      // One entry is added for each search, so the array's length counts the searches.
      bv_array_append(locations, nullptr);
      return 1;
    },
    [](void*) { ++g_rec.resets; },
    [](void*) { ++g_rec.destroyed; },
    nullptr,
};

// The same module, taking header matches found ahead.
const bp_data_filter_ops kAheadOps = [] {
  bp_data_filter_ops o = kRecorderOps;
  // Puts the count into the recorded text, as in "abcd ahead 2", so a search through this entry
  // can be told from one through find_next. It adds no location.
  o.find_next_ahead = [](void*, const void* data, uint64_t length, const bv_scanner_match*, uint64_t count,
                         bv_array*) {
    g_rec.scanned.push_back(std::string(static_cast<const char*>(data), length) + " ahead " + std::to_string(count));
    return 1;
  };
  return o;
}();

class MasterFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    g_rec = Recorder{};
    settings_ = bp_settings_create();
    locations_ = bv_array_create(32);
  }
  void TearDown() override {
    bv_array_destroy(locations_);
    bp_settings_destroy(settings_);
    // Finalise comes first, because setting the table while the module is initialised stops the
    // process. It does nothing where the test has already finalised or never initialised.
    bp_master_filter_finalise();
    bp_master_filter_set_data_filter(nullptr);
  }
  void Install() {
    bp_master_filter_set_data_filter(&kRecorderOps);
    ASSERT_EQ(bp_master_filter_initialise(), nullptr);
  }

  bp_settings_t* settings_ = nullptr;
  bv_array* locations_ = nullptr;
};

TEST_F(MasterFilterTest, TakesParametersFromSettingsAndCreatesNoFilterWithoutData) {
  Install();
  int context = 0;
  bp_master_filter* filter = bp_master_filter_create(settings_, 3, "tar", &context);
  EXPECT_EQ(filter->magic1, BP_MASTER_FILTER_MAGIC1);
  EXPECT_EQ(filter->scan_window, 1048576);
  EXPECT_EQ(filter->skip_length, 20971520u);
  EXPECT_EQ(filter->disabled_mask, UINT64_MAX);
  EXPECT_EQ(filter->data_filter, nullptr);
  // Neither this reset nor the destroy reaches the module, because no data has made a data filter
  // yet.
  bp_master_filter_reset(filter);
  bp_master_filter_destroy(filter);
  EXPECT_EQ(g_rec.created, 0);
  EXPECT_EQ(g_rec.resets, 0);
  EXPECT_EQ(g_rec.destroyed, 0);
  EXPECT_EQ(g_rec.modules_started, 1);
}

TEST_F(MasterFilterTest, ScanWindowIsClampedToThirtyTwoBits) {
  struct Case {
    int64_t setting;
    int32_t window;
  };
  // The low 32 bits of 2^32 are all zero, so a plain cast would give 0 instead of INT32_MAX. No
  // module is installed, as creating a master filter does not touch the table.
  for (const Case& c : {Case{-1, -1}, Case{-5, -1}, Case{0, 0}, Case{4096, 4096},
                        Case{int64_t{1} << 32, INT32_MAX}}) {
    bp_settings_set_int(settings_, 143, c.setting);
    bp_master_filter* filter = bp_master_filter_create(settings_, 1, nullptr, nullptr);
    EXPECT_EQ(filter->scan_window, c.window) << c.setting;
    bp_master_filter_destroy(filter);
  }
}

TEST_F(MasterFilterTest, FirstDataCreatesTheDataFilterOnce) {
  Install();
  // Mask 5 differs from the default of all ones, so the check on g_rec.mask shows that the setting
  // was really passed on.
  bp_settings_set_int(settings_, 90, 5);
  int context = 0;
  bp_master_filter* filter = bp_master_filter_create(settings_, 3, "tar", &context);
  EXPECT_EQ(bp_master_filter_find_next(filter, "first", 5, locations_), 1);
  EXPECT_EQ(bp_master_filter_find_next(filter, "second", 6, locations_), 1);
  bp_master_filter_reset(filter);
  bp_master_filter_destroy(filter);

  EXPECT_EQ(g_rec.created, 1);
  EXPECT_EQ(g_rec.name, "tar");
  EXPECT_EQ(g_rec.type, 3u);
  EXPECT_EQ(g_rec.window, 1048576);
  EXPECT_EQ(g_rec.skip, 20971520u);
  EXPECT_EQ(g_rec.first_data, "first");
  EXPECT_EQ(g_rec.context, &context);
  EXPECT_EQ(g_rec.mask, 5u);
  EXPECT_EQ(g_rec.scanned, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(array_get_length(locations_), 2u);
  EXPECT_EQ(g_rec.resets, 1);
  EXPECT_EQ(g_rec.destroyed, 1);
}

// Matches found ahead go to a module that takes them; without any, or to a
// module without the entry, the data is scanned as usual.
TEST_F(MasterFilterTest, MatchesFoundAheadGoWhereTheyAreTaken) {
  const bv_scanner_match two[2] = {{1, 0}, {3, 0}};
  for (const bp_data_filter_ops* ops : {&kAheadOps, &kRecorderOps}) {
    g_rec = Recorder{};
    bp_master_filter_set_data_filter(ops);
    ASSERT_EQ(bp_master_filter_initialise(), nullptr);
    bp_master_filter* filter = bp_master_filter_create(settings_, 3, nullptr, nullptr);
    EXPECT_EQ(bp_master_filter_find_next_ahead(filter, "abcd", 4, two, 2, locations_), 1);
    // Without matches even the module with the extra entry is asked through find_next, so "efgh"
    // is recorded plain for both tables.
    EXPECT_EQ(bp_master_filter_find_next_ahead(filter, "efgh", 4, nullptr, 0, locations_), 1);
    bp_master_filter_destroy(filter);
    bp_master_filter_finalise();
    bp_master_filter_set_data_filter(nullptr);
    const auto want = ops == &kAheadOps ? std::vector<std::string>{"abcd ahead 2", "efgh"}
                                        : std::vector<std::string>{"abcd", "efgh"};
    EXPECT_EQ(g_rec.scanned, want);
  }
}

TEST_F(MasterFilterTest, WithoutDataFilterModuleNothingIsFound) {
  bp_master_filter* filter = bp_master_filter_create(settings_, 1, nullptr, nullptr);
  EXPECT_EQ(bp_master_filter_find_next(filter, "data", 4, locations_), 0);
  EXPECT_EQ(array_get_length(locations_), 0u);
  bp_master_filter_destroy(filter);
}

TEST_F(MasterFilterTest, MisuseStopsTheProcess) {
  bp_master_filter* filter = bp_master_filter_create(settings_, 1, nullptr, nullptr);
  // The length is refused before the data is touched, so a short string is enough here.
  EXPECT_BV_ASSERT(bp_master_filter_find_next(filter, "x", uint64_t{1} << 63, locations_),
                   "bp_master_filter_find_next: length too large.");
  EXPECT_BV_ASSERT(bp_master_filter_find_next(filter, "x", 1, nullptr), "NULL locations array.");
  EXPECT_BV_ASSERT(bp_master_filter_check(nullptr), "bp_master_filter_check: Master filter is NULL.");
  filter->magic1 = 0;
  EXPECT_BV_ASSERT(bp_master_filter_check(filter), "bp_master_filter_check: Master filter MAG1.");
  // The first word is restored so that the check gets as far as the second. Both must be right
  // again before destroy, which runs the same check.
  filter->magic1 = BP_MASTER_FILTER_MAGIC1;
  filter->magic2 = 0;
  EXPECT_BV_ASSERT(bp_master_filter_check(filter), "bp_master_filter_check: Master filter MAG2.");
  filter->magic2 = BP_MASTER_FILTER_MAGIC2;
  bp_master_filter_destroy(filter);
}

TEST_F(MasterFilterTest, ModuleIsStartedAndStoppedWithTheLibrary) {
  Install();
  bp_master_filter_finalise();
  EXPECT_EQ(g_rec.modules_started, 1);
  EXPECT_EQ(g_rec.modules_stopped, 1);
  bp_master_filter_finalise();  // a second end does nothing
  EXPECT_EQ(g_rec.modules_stopped, 1);
}

}  // namespace
