// Process-wide registry of timing metrics: per name, how often an operation
// ran and how long it took (count, saturating sum, minimum and maximum in
// nanoseconds). Any thread may add samples and declare names at any time;
// a dump locks the whole map for the copy only. Created at library
// initialisation, destroyed at finalisation; use outside is an assertion.
#pragma once

#include <cstdint>

struct o_stream;

void bv_metrics_initialise();
void bv_metrics_finalise();
void bv_metrics_check();
// Start stamp of a measurement: the monotonic clock in nanoseconds.
uint64_t bv_metrics_now();
// Adds now - start as a sample of the named metric.
void bv_metrics_record_elapsed(const char* name, uint64_t start);
// Adds one sample (nanoseconds) to the named metric.
void bv_metrics_record(const char* name, uint64_t sample);
// Makes sure the name exists (with no samples).
void bv_metrics_declare(const char* name);
// Writes "Times are in nanoseconds." and one aligned line per used metric,
// sorted by name; with reset, the dumped metrics start again from empty.
void bv_metrics_dump(o_stream* os, bool reset);

namespace bv {

// Records the time from construction to destruction as one sample of the
// named metric (the name must outlive the timer).
class MetricTimer {
 public:
  explicit MetricTimer(const char* name) : name_(name), start_(bv_metrics_now()) {}
  ~MetricTimer() { bv_metrics_record_elapsed(name_, start_); }
  MetricTimer(const MetricTimer&) = delete;
  MetricTimer& operator=(const MetricTimer&) = delete;

 private:
  const char* name_;
  uint64_t start_;
};

}  // namespace bv
