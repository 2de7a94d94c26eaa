/*
 * Tracks how much of a job is done, logs its progress at limited intervals and offers the
 * percentage and the total to an observe object. Setting or adding a count goes through report,
 * which works out the percentage and decides whether it is time to publish it. The observe object
 * pulls the two numbers through registered functions that take the report's own mutex. Its lock is
 * therefore always the outer one, and code here must not call it while holding the report's. Both
 * the log and the observe object are optional, and the observe object must outlive the report.
 */
#include "lib_brisvane_c/bv_progress.h"

#include <cstdio>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

constexpr uint32_t kMagic1 = 0x956F1A43;
constexpr uint32_t kMagic2 = 0xD3049ADA;
constexpr uint32_t kDeadMagic1 = 0x6A90E5BC;
constexpr uint32_t kDeadMagic2 = 0x2CFB6525;
// In microseconds like the clock, so published percentages are at least one second apart.
constexpr int64_t kReportInterval = 1000000;
constexpr int kLevel = LOG_NOTICE;
constexpr char kPercent[] = "Percent Complete";
constexpr char kTotal[] = "Total Items";
constexpr char kDescription[] = "Progress Description";

}  // namespace

struct bv_progress {
  uint32_t magic1;
  bv_log* log;
  bv_observe_t* observe;
  int64_t start;
  bv_mutex* lock;  // guards everything below
  // Owned by the report and freed with it; the log and the observe object are only borrowed.
  rope* description;
  uint64_t done;
  // The last published percentage, which can lag behind done.
  uint64_t percent;
  uint64_t total;
  int64_t next_report;
  uint32_t magic2;
};

namespace {

int64_t now_us() { return static_cast<int64_t>(bv_clock_microseconds()); }

const char* text_of(bv_progress* p) { return rope_data(p->description); }

// Runs under the observe object's lock; takes the report's.
error_stack* observe_percent(void* context, char* value) {
  auto* p = static_cast<bv_progress*>(context);
  bv::MutexLock held(p->lock);
  std::snprintf(value, BV_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(p->percent));
  return nullptr;
}

error_stack* observe_total(void* context, char* value) {
  auto* p = static_cast<bv_progress*>(context);
  bv::MutexLock held(p->lock);
  std::snprintf(value, BV_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(p->total));
  return nullptr;
}

// Caller holds the lock.
void report(bv_progress* p, uint64_t done) {
  // Recorded even when nothing is published, so later additions build on the right count.
  p->done = done;
  uint64_t percent = 0;
  // An unknown total of 0 gives 0 percent and avoids a division by zero.
  if (p->total != 0) {
    const uint64_t counted = done < p->total ? done : p->total;
    percent = counted * 100 / p->total;
    // 1500 of 4000 gives 37, while 4000 of 4000, or more, gives 100 and is held at 99. Only a
    // successful finish shows 100.
    if (percent > 99) percent = 99;
  }
  const int64_t now = now_us();
  // A change that comes too early leaves the stored percentage alone, so the next count after the
  // interval still sees a difference and publishes it.
  if (percent == p->percent || now < p->next_report) return;
  p->percent = percent;
  p->next_report = now + kReportInterval;
  if (p->log != nullptr)
    log_print(p->log, kLevel, __FILE__, __func__, __LINE__, "%s (%lu%% complete)", text_of(p),
              static_cast<unsigned long>(percent));
}

bv_progress* create(bv_log* log, rope* description, uint64_t total, bv_observe_t* observe) {
  auto* p = static_cast<bv_progress*>(mem_alloc(sizeof(bv_progress)));
  p->magic1 = kMagic1;
  p->log = log;
  p->observe = observe;
  p->start = now_us();
  p->lock = bv_mutex_create_printf(kBvMutexRankNone, "progress mutex: %s", rope_data(description));
  p->description = description;
  p->done = 0;
  p->percent = 0;
  p->total = total;
  p->next_report = p->start + kReportInterval;
  p->magic2 = kMagic2;
  // The report has to be complete by now: registering calls each function at once, and those lock
  // the report's mutex and read its numbers.
  if (observe != nullptr) {
    bv_observe_attach(observe, p);
    error_stack* es = bv_observe(observe, observe_percent, p, kPercent, 0);
    if (es == nullptr) es = bv_observe(observe, observe_total, p, kTotal, 0);
    if (es != nullptr) {
      // A failed registration, such as a second report on the same observe object, does not fail
      // the creation. The error text takes the place of the description.
      bv_observe_add(observe, kDescription, errstack_to_text(es, kErrstackDisplay), 0);
      errstack_destroy(es);
    } else {
      bv_observe_add(observe, kDescription, rope_data(description), 0);
    }
  }
  return p;
}

}  // namespace

void bv_progress_check(const bv_progress* p) {
  if (p == nullptr) BV_FAIL("bv_progress_check: Progress is NULL.");
  else if (p->magic1 != kMagic1) BV_FAIL("bv_progress_check: Mag1.");
  else if (p->magic2 != kMagic2) BV_FAIL("bv_progress_check: Mag2.");
}

bv_progress* bv_progress_create(bv_log* log, const char* description, uint64_t total,
                                bv_observe_t* observe) {
  return create(log, rope_create_from_text(description), total, observe);
}

bv_progress* bv_progress_create_v(bv_log* log, uint64_t total, bv_observe_t* observe,
                                  const char* format, va_list args) {
  return create(log, rope_vprintf(format, args), total, observe);
}

bv_progress* bv_progress_create_f(bv_log* log, uint64_t total, bv_observe_t* observe,
                                  const char* format, ...) {
  va_list args;
  va_start(args, format);
  bv_progress* p = bv_progress_create_v(log, total, observe, format, args);
  va_end(args);
  return p;
}

void bv_progress_set_total(bv_progress* p, uint64_t total) {
  bv_progress_check(p);
  bv::MutexLock held(p->lock);
  // The percentage is not recalculated here; the next count does that with the new total.
  p->total = total;
}

void bv_progress_start(bv_progress* p) {
  bv_progress_check(p);
  bv::MutexLock held(p->lock);
  p->start = now_us();
  // Restarts the interval, so the first percentage appears no sooner than one second after the
  // start.
  p->next_report = p->start + kReportInterval;
  if (p->log != nullptr)
    log_print(p->log, kLevel, __FILE__, __func__, __LINE__, "%s...", text_of(p));
}

void bv_progress_set_count(bv_progress* p, uint64_t done) {
  bv_progress_check(p);
  bv::MutexLock held(p->lock);
  report(p, done);
}

error_stack* bv_progress_set_count_check(bv_progress* p, uint64_t done) {
  // The count is recorded whatever the termination check returns, and the mutex is already
  // released when that check runs.
  bv_progress_set_count(p, done);
  return sys_check_termination();
}

error_stack* bv_progress_add_count_check(bv_progress* p, uint64_t items) {
  bv_progress_check(p);
  {
    // Reading, adding and storing happen under one lock, so additions from several threads are not
    // lost.
    bv::MutexLock held(p->lock);
    report(p, p->done + items);
  }
  return sys_check_termination();
}

void bv_progress_finish(bv_progress* p, error_stack* error) {
  bv_progress_check(p);
  bv::MutexLock held(p->lock);
  const int64_t now = now_us();
  // The clock can step back behind the start. The difference would then be negative, so the
  // messages say the time is unknown.
  const bool skewed = now < p->start;
  // Whole seconds, rounded down: 2900000 microseconds count as 2.
  const auto elapsed = static_cast<unsigned long>(skewed ? 0 : (now - p->start) / 1000000);
  if (error == nullptr) {
    // Set even without a log, because an observe object reads it at its next update. A failed job
    // keeps its last published percentage.
    p->percent = 100;
    if (p->log == nullptr) return;
    log_print(p->log, kLevel, __FILE__, __func__, __LINE__, "%s (%lu%% complete)", text_of(p), 100ul);
    if (skewed)
      log_print(p->log, kLevel, __FILE__, __func__, __LINE__,
                "%s completed after unknown time. Clock skew detected.", text_of(p));
    else
      log_print(p->log, kLevel, __FILE__, __func__, __LINE__, "%s completed after %lu seconds.",
                text_of(p), elapsed);
    return;
  }
  if (p->log == nullptr) return;
  if (skewed)
    log_print_with_errstack(p->log, kLevel, error, __FILE__, __func__, __LINE__,
                            "%s failed after unknown time. Clock skew detected.", text_of(p));
  else
    log_print_with_errstack(p->log, kLevel, error, __FILE__, __func__, __LINE__,
                            "%s failed after %lu seconds.", text_of(p), elapsed);
}

bv_observe_t* bv_progress_get_observe(bv_progress* p) {
  bv_progress_check(p);
  return p->observe;
}

void bv_progress_destroy(bv_progress* p) {
  bv_progress_check(p);
  if (p->observe != nullptr) {
    // The report's own lock is not held here: the observe lock comes first.
    for (error_stack* es : {bv_observe_remove(p->observe, kDescription, 0),
                            bv_observe_deregister(p->observe, p, kPercent, true, 0),
                            bv_observe_deregister(p->observe, p, kTotal, true, 0)})
      if (es != nullptr) errstack_destroy(es);
    // Needs the observe object's lock, so it waits for a running update. Afterwards no function
    // can reach the report, and freeing it may begin.
    bv_observe_detach(p->observe, p);
  }
  bv_mutex_destroy_free(p->lock);
  rope_destroy(p->description);
  p->magic1 = kDeadMagic1;
  p->magic2 = kDeadMagic2;
  mem_free(p);
}
