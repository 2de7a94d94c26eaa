/*
 * Exercises the observe object through its public functions, with small counters standing in as
 * contexts. Most checks read results back as text, either one value at a time or as the whole
 * printed list, which also fixes the order of entries. The fixture creates a fresh object for each
 * test and destroys it afterwards. Since destruction blocks while a context is attached, a test
 * has to detach, unlink or clear whatever it attached. Where the waiting itself is the point,
 * destruction runs on a helper thread with a time limit.
 */
#include "lib_brisvane_c/bv_observe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::nettest::take_text;

// The default hint 0 searches the whole list, so the result is "Unavailable" only when no entry
// has exactly this description.
std::string value_of(bv_observe_t* o, const char* description, int hint = 0) {
  bv_observe_data_t entry;
  bv_observe_get_value(o, description, hint, &entry);
  return entry.value;
}

std::string printed(bv_observe_t* o) {
  rope* text = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, text);
  bv_observe_print(o, os);
  os_destroy(os);
  // Copied into a string of its own, because the rope's text goes away with rope_destroy.
  std::string s = rope_data(text);
  rope_destroy(text);
  return s;
}

// A context whose functions report a counter, or fail on request.
struct Counter {
  int value = 0;
  bool fail = false;
};

error_stack* counter_value(void* context, char* value) {
  auto* c = static_cast<Counter*>(context);
  // Returns before writing, so the caller's buffer stays as it was.
  if (c->fail) return errstack_create(-1, "counter failed");
  snprintf(value, BV_OBSERVE_VALUE_SIZE, "%d", c->value);
  return nullptr;
}

// Destroys o on another thread; false when it is still waiting after 5 s
// (the thread is then left behind).
bool destroys_promptly(bv_observe_t* o) {
  // Shared with the thread because a destroy that is still blocked outlives this call and may set
  // the flag later. After a true result the object must not be used again.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([o, done] {
    bv_observe_destroy(o);
    *done = true;
  }).detach();
  for (int i = 0; i < 500 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return *done;
}

class Observe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  void SetUp() override { ASSERT_EQ(bv_observe_create(&o_), nullptr); }
  // Blocks if a test leaves a context attached, so a missing detach shows up as a hang and not as
  // a failed expectation.
  void TearDown() override {
    if (o_ != nullptr) bv_observe_destroy(o_);
  }
  bv_observe_t* o_ = nullptr;
};

TEST_F(Observe, ValuesAreSetOncePerExactDescription) {
  bv_observe_add(o_, "Bytes Sent", "1", 0);
  bv_observe_add(o_, "Bytes Sent", "2", 0);
  EXPECT_EQ(bv_observe_count(o_), 1u);
  EXPECT_EQ(value_of(o_, "Bytes Sent"), "2");
  // Setting compares case exactly, so this adds a second entry, while the removal below ignores
  // case once its hint misses.
  bv_observe_add(o_, "bytes sent", "3", 0);
  EXPECT_EQ(bv_observe_count(o_), 2u);
  EXPECT_EQ(printed(o_), "Bytes Sent = 2\nbytes sent = 3\n");
  // The hint names an entry whose description differs: the first entry
  // that matches ignoring case goes.
  EXPECT_EQ(bv_observe_remove(o_, "BYTES SENT", 1), nullptr);
  EXPECT_EQ(printed(o_), "bytes sent = 3\n");
  // Hint 0 is in range but names another description, and the scan that follows finds nothing, so
  // the error comes from the full search.
  EXPECT_EQ(take_text(bv_observe_remove(o_, "Elsewhere", 0)),
            "[-1] bv_observe_remove: Description \"Elsewhere\" could not be found");
}

TEST_F(Observe, AbsentValuesAreUnavailable) {
  bv_observe_add(o_, "Stream Type", "store", 0);
  // Here hint 0 does search the single entry and finds no match, unlike the next lookup, which
  // stops at the range test.
  EXPECT_EQ(value_of(o_, "Never Set"), "Unavailable");
  // A hint past the entries searches nothing.
  EXPECT_EQ(value_of(o_, "Stream Type", 1), "Unavailable");
  EXPECT_EQ(value_of(o_, "Stream Type", 0), "store");
}

TEST_F(Observe, LongTextsAreCut) {
  const std::string description(100, 'd'), value(200, 'v');
  bv_observe_add(o_, description.c_str(), value.c_str(), 0);
  bv_array* entries = bv_array_create(sizeof(bv_observe_data_t));
  // Reads the stored entry itself. bv_observe_get_value would not prove the cut, because it fills
  // in the description from its own argument.
  bv_observe_copy_data(o_, entries);
  ASSERT_EQ(array_get_length(entries), 1u);
  const auto* entry = static_cast<const bv_observe_data_t*>(bv_array_element(entries, 0));
  EXPECT_EQ(std::string(entry->description), std::string(80, 'd'));
  EXPECT_EQ(std::string(entry->value), std::string(127, 'v'));
  bv_array_destroy(entries);
}

TEST_F(Observe, FunctionsRegisterOnceAcrossContexts) {
  Counter a{7}, b{8};
  EXPECT_EQ(take_text(bv_observe(o_, counter_value, &a, "Items", 0)),
            "[-1] bv_observe: Cannot register observation, Attempted to register with a context "
            "that has not been attached.");
  // The second attach of the same context must not count, or the single detach at the end would
  // leave teardown waiting.
  bv_observe_attach(o_, &a);
  bv_observe_attach(o_, &a);  // once only
  bv_observe_attach(o_, &b);
  EXPECT_EQ(bv_observe(o_, counter_value, &a, "Items", 0), nullptr);
  EXPECT_EQ(value_of(o_, "Items"), "7");
  // Context b is refused although a registered the description, and although the case differs. The
  // text in the error is the one passed in.
  EXPECT_EQ(take_text(bv_observe(o_, counter_value, &b, "ITEMS", 0)),
            "[-1] bv_observe: Cannot register observation function, Description \"ITEMS\" already "
            "exists in this observe object");
  // Registration looks across contexts but removal looks only in the given one, so b cannot drop
  // the function of a.
  EXPECT_EQ(take_text(bv_observe_deregister(o_, &b, "Items", false, 0)),
            "[-1] bv_observe_deregister: Description \"Items\" could not be found");
  EXPECT_EQ(bv_observe_deregister(o_, &a, "items", false, 0), nullptr);
  EXPECT_EQ(value_of(o_, "Items"), "7");  // the value stays
  bv_observe_detach(o_, &a);
  bv_observe_detach(o_, &b);
  // A detached context is reported before the description is looked up, hence the other message.
  EXPECT_EQ(take_text(bv_observe_deregister(o_, &a, "Items", false, 0)),
            "[-1] bv_observe: Cannot deregister observation, Attempted to deregister with a "
            "context that has not been attached.");
}

TEST_F(Observe, UpdateStopsAtTheFirstFailure) {
  Counter first{1}, second{2};
  // The order of these two calls decides the order of the update: first is refreshed before second
  // fails.
  bv_observe_attach(o_, &first);
  bv_observe_attach(o_, &second);
  EXPECT_EQ(bv_observe(o_, counter_value, &first, "First", 0), nullptr);
  EXPECT_EQ(bv_observe(o_, counter_value, &second, "Second", 0), nullptr);
  first.value = 10;
  second.value = 20;
  second.fail = true;
  EXPECT_EQ(take_text(bv_observe_update(o_)), "[-1] counter failed");
  EXPECT_EQ(value_of(o_, "First"), "10");
  // Still the value stored at registration, as the failed function's result is not written and
  // earlier entries are not rolled back.
  EXPECT_EQ(value_of(o_, "Second"), "2");
  // With remove_value set the entry goes as well, unlike a plain deregistration, which leaves the
  // last value in place.
  EXPECT_EQ(bv_observe_deregister(o_, &first, "First", true, 0), nullptr);
  EXPECT_EQ(value_of(o_, "First"), "Unavailable");
  bv_observe_detach(o_, &first);
  bv_observe_detach(o_, &second);
}

TEST_F(Observe, LinkedObserverCopiesTheObservedValues) {
  bv_observe_t *observer = nullptr, *other = nullptr;
  ASSERT_EQ(bv_observe_create(&observer), nullptr);
  ASSERT_EQ(bv_observe_create(&other), nullptr);
  Counter counter{3};
  bv_observe_attach(o_, &counter);
  EXPECT_EQ(bv_observe(o_, counter_value, &counter, "Count", 0), nullptr);
  EXPECT_EQ(bv_observe_link(o_, observer), nullptr);
  // Changed after 3 was stored, so finding 4 in the observer shows that its update also reran the
  // observed object's function.
  counter.value = 4;
  EXPECT_EQ(bv_observe_update(observer), nullptr);
  // The marker entry comes first because the link stored it, and the count follows because the
  // first update copied it in.
  EXPECT_EQ(printed(observer), "Observe Attached = Observe Attached\nCount = 4\n");
  // An observer observes one object only; the failed link leaves nothing attached.
  const std::string text = take_text(bv_observe_link(other, observer));
  EXPECT_NE(text.find("Observe objects may only be observed by one observer"), std::string::npos) << text;
  // Succeeds only if the failed link detached the observer from this object again.
  EXPECT_TRUE(destroys_promptly(other));
  EXPECT_EQ(bv_observe_unlink(o_, observer), nullptr);
  EXPECT_EQ(printed(observer), "Count = 4\n");  // the copied value stays
  EXPECT_EQ(bv_observe_unlink(o_, observer), nullptr);  // nothing to undo
  // The unlink removed only the observer from this object; the counter is a separate context and
  // would still block teardown.
  bv_observe_detach(o_, &counter);
  EXPECT_TRUE(destroys_promptly(observer));
}

TEST_F(Observe, ClearReleasesAttachedContexts) {
  Counter a{1}, b{2};
  bv_observe_attach(o_, &a);
  bv_observe_attach(o_, &b);
  EXPECT_EQ(bv_observe(o_, counter_value, &a, "A", 0), nullptr);
  bv_observe_clear(o_);
  EXPECT_EQ(bv_observe_count(o_), 0u);
  EXPECT_EQ(bv_observe_update(o_), nullptr);
  EXPECT_EQ(bv_observe_count(o_), 0u);  // no function is left
  // No detach came before this, so it returns in time only because the clear lowered the attach
  // counter by 2.
  EXPECT_TRUE(destroys_promptly(o_));
  // The object is gone, and null keeps teardown from destroying it a second time.
  o_ = nullptr;
}

TEST_F(Observe, LogWritesOneMessagePerEntry) {
  LogCapture capture;
  bv_observe_add(o_, "Verify Status", "running", 0);
  bv_observe_add(o_, "Verify Depth", "2", 0);
  bv_observe_log(o_, capture.log(), LOG_NOTICE);
  // Asserted, not just expected, because the lines below index into the messages.
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0].second, "Verify Status = running");
  EXPECT_EQ(capture.messages()[1].second, "Verify Depth = 2");
  EXPECT_EQ(capture.messages()[1].first, LOG_NOTICE);
}

}  // namespace
