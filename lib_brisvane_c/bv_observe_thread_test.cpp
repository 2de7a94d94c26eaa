// Observe objects and progress reports shared between threads: counts set
// from several threads while a linked observer is updated and read (lock
// order: observer, observed object, progress report).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

TEST(ObserveThreads, CountsUpdatesAndReadsTogether) {
  bv_test_core_init();
  bv_observe_t *observed = nullptr, *observer = nullptr;
  ASSERT_EQ(bv_observe_create(&observed), nullptr);
  ASSERT_EQ(bv_observe_create(&observer), nullptr);
  // Attaches to the observed object only; its values reach the observer through the link. Without
  // a log the report writes no messages.
  bv_progress* progress = bv_progress_create(nullptr, "Load", 4000, observed);
  ASSERT_EQ(bv_observe_link(observed, observer), nullptr);
  bv_progress_start(progress);

  // Keeps the updating and setting threads busy for as long as counts are being added.
  std::atomic<bool> counting{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([progress] {
      for (int i = 0; i < 1000; ++i) {
        error_stack* es = bv_progress_add_count_check(progress, 1);
        if (es != nullptr) errstack_destroy(es);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([observer, &counting] {
      while (counting) {
        error_stack* es = bv_observe_update(observer);
        EXPECT_EQ(es, nullptr);
        if (es != nullptr) errstack_destroy(es);
        bv_observe_data_t entry;
        bv_observe_get_value(observer, "Total Items", 0, &entry);
      }
    });
  threads.emplace_back([observed, &counting] {
    for (int i = 0; counting; ++i) bv_observe_add(observed, "Phase", std::to_string(i % 3).c_str(), 0);
  });
  // The first four threads do the counting and end by themselves. The other three loop on the
  // flag, so joining them before it is cleared would never return.
  for (int t = 0; t < 4; ++t) threads[t].join();
  counting = false;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

  // 4 threads adding 1000 each reach the total of 4000, but counting alone stops at 99 percent;
  // only this call sets 100.
  bv_progress_finish(progress, nullptr);
  // The observer holds copies, so it needs one more update to see the final percentage.
  ASSERT_EQ(bv_observe_update(observer), nullptr);
  bv_observe_data_t entry;
  bv_observe_get_value(observer, "Percent Complete", 0, &entry);
  EXPECT_STREQ(entry.value, "100");
  bv_observe_get_value(observer, "Total Items", 0, &entry);
  EXPECT_STREQ(entry.value, "4000");
  // Both destroys wait for attachments, so the link and then the report must go first. The report
  // also needs the observed object alive to detach from it.
  ASSERT_EQ(bv_observe_unlink(observed, observer), nullptr);
  bv_progress_destroy(progress);
  bv_observe_destroy(observer);
  bv_observe_destroy(observed);
}

}  // namespace
