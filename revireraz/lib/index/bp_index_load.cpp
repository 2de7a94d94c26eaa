// Loading every cycle of the index with a pool of "index_load" threads
// that take cycle numbers from one atomic counter. Each cycle is loaded
// under its own cycle lock, so the load may overlap with other users. A
// thread that fails keeps its first error and stops; the others go on
// until the counter passes the cycle count. The first error in creation
// order is returned and the index stays not loaded.
#include <atomic>
#include <memory>
#include <vector>

#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_i.h"

namespace bp {
namespace {

constexpr uint32_t kSetting_IndexFileCount = 83;
constexpr size_t kStackSize = 524288;
constexpr const char* kParameter = "blocklet_index.load_threads";

void print_doc(o_stream* os) {
  os_write_text(os, "Blocklet Index Configuration (blocklet_index section)\n");
  os_write_text(os, "-----------------------------------------------------\n");
  os_write_text(os, "load_threads\n");
  os_write_text(os, "  The number of threads to use when loading the index.\n");
}

// The help text is listed for as long as the program runs.
struct DocRegistration {
  bv::kvparam::kvparam_doco record{};
  DocRegistration() { bv::kvparam::register_doc(&record, print_doc); }
  ~DocRegistration() { bv::kvparam::unregister_doc(&record); }
};
DocRegistration g_doc;

class IndexLoadThread {
 public:
  IndexLoadThread(bp_index* index, bv_log* log, bv_progress* progress, std::atomic<uint32_t>* counter,
                  uint32_t cycles)
      : index_(index), log_(log), progress_(progress), counter_(counter), cycles_(cycles) {}
  IndexLoadThread(const IndexLoadThread&) = delete;
  IndexLoadThread& operator=(const IndexLoadThread&) = delete;
  ~IndexLoadThread() {
    join();
    if (error_ != nullptr) errstack_destroy(error_);
  }

  // NULL when the thread cannot be started.
  bool start() {
    thread_ = bv_thread_create_sized(kStackSize, entry, this, "index_load");
    return thread_ != nullptr;
  }
  void join() {
    if (thread_ == nullptr) return;
    bv_thread_join(thread_);
    thread_ = nullptr;
  }
  error_stack* error() const { return error_; }

 private:
  static void entry(void* self) { static_cast<IndexLoadThread*>(self)->run(); }

  void run() {
    for (;;) {
      uint32_t n = counter_->fetch_add(1, std::memory_order_seq_cst);
      if (n >= cycles_) return;
      bp_cycle_lock lock{};
      bp_index_lock_cycle_number(index_, n, &lock);
      error_stack* error = bp_index_load_cycle(index_, log_, &lock);
      bp_index_unlock_cycle(index_, log_, &lock);
      if (error == nullptr) error = bv_progress_add_count_check(progress_, 1);
      if (error != nullptr) {
        error_ = error;
        return;
      }
    }
  }

  bp_index* index_;
  bv_log* log_;
  bv_progress* progress_;
  std::atomic<uint32_t>* counter_;
  uint32_t cycles_;
  error_stack* error_ = nullptr;
  bv_thread* thread_ = nullptr;
};

uint32_t load_thread_count(const bp_settings_t* settings, bv_log* log) {
  int64_t files = bp_settings_get_int(settings, kSetting_IndexFileCount);
  auto fallback = static_cast<uint32_t>(4 * (files > 0 ? files : 1));
  try {
    return static_cast<uint32_t>(bv::kvparam::get_integer(kParameter, 1, 4294967295LL));
  } catch (bv::ErrorStack& e) {
    if (errstack_code(e.get()) != kErrNoEntry && log != nullptr) {
      log_print_with_errstack(log, LOG_WARNING, e.get(), __FILE__, __func__, __LINE__,
                              "Failed to parse a valid index load thread count. Defaulting to %u threads.",
                              fallback);
    }
    return fallback;
  }
}

}  // namespace
}  // namespace bp

error_stack* bp_index_load_cycles(bp_index* index, bv_log* log, bv_observe_t* progress_observe) {
  bp_index_check(index);
  if (bp_index_is_loaded(index)) return nullptr;
  uint32_t threads = bp::load_thread_count(index->settings, log);
  uint32_t cycles = bp_index_get_cycle_count(index);
  std::unique_ptr<bv_progress, void (*)(bv_progress*)> progress(
      bv_progress_create_f(log, cycles, progress_observe, "Loading blocklet index (with %u threads)", threads),
      bv_progress_destroy);
  bv_progress_start(progress.get());
  std::atomic<uint32_t> counter{0};
  std::vector<std::unique_ptr<bp::IndexLoadThread>> workers;
  for (uint32_t t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<bp::IndexLoadThread>(index, log, progress.get(), &counter, cycles));
    if (!workers.back()->start()) {
      error_stack* error = errstack_create(kErrNoMemory, "Internal reference #0CC8BA33.");
      errstack_add(error, "Out of memory or other system resources.");
      errstack_add(error, "Error launching thread.");
      bv_progress_finish(progress.get(), error);
      workers.clear();  // joins the threads already started
      return error;
    }
  }
  for (auto& worker : workers) {
    worker->join();
    if (worker->error() != nullptr) {
      error_stack* error = errstack_copy(worker->error());
      bv_progress_finish(progress.get(), error);
      workers.clear();
      return error;
    }
  }
  bv_progress_finish(progress.get(), nullptr);
  bp_index_set_loaded(index, true);
  return nullptr;
}
