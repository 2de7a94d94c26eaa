// The per-image frame of the data path: the image's blob-store state, the
// tag holder, and the timed call wrapper every interface call of an image
// goes through, with its administrator alerts for slow calls.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgnbfst_i.h"
#include "common/pgnconfig.h"

namespace {

// Two readings are only meaningful as a difference; because the clock is monotonic, setting the
// wall clock during a call cannot distort it. 2 s and 500000000 ns give 2.5.
double real_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void real_sleep(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  // nanosleep puts the time still to go back into `left`, so a signal makes the loop sleep the
  // rest instead of starting over. An error other than EINTR ends the sleep early.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::atomic<bool> g_sha_none_warned{false};
std::atomic<pgnbfst_failure_point_fn> g_failure_point{nullptr};

// Tells the server about a slow call. Only logs on failure: an alert never
// changes the outcome of the call it reports.
void process_admin_alert(pgnbfst_image* ih, const std::string& text, uint32_t seconds) {
  char* buf = static_cast<char*>(std::calloc(1, 1024));
  if (buf == nullptr) {
    PGN_LOG(LOG_ERROR, "malloc failed in %s\n", "process_admin_alert");
    return;
  }
  // At most 1022 characters and the terminator are written, so a longer text is cut to fit the
  // 1024 bytes.
  snprintf(buf, 1023, "%.1022s", text.c_str());
  mi_admin_alert_req req{};
  req.handle = ih->file_id;
  req.pid = static_cast<uint64_t>(getpid());
  req.duration = seconds;
  req.text = buf;
  const int32_t limit = pgn_config().admin_alert_limit;
  // With a limit of 3, the alerts sent at counts 0, 1 and 2 carry flags 1, and from count 3 on
  // they carry 9. The signed comparison makes a limit of 0 or below give 9 from the first alert.
  req.flags = static_cast<int64_t>(ih->admin_alert_count) >= limit ? 9 : 1;
  mi_status_reply rep{};
  int rc = miSendRequest(ih->mi_client, MI_ADMIN_ALERT, &req, &rep);
  if (rc != 0) {
    PGN_LOG(LOG_ERROR, "Message(MI_ADMIN_ALERT) send failed: %d\n", rc);
  } else if (rep.status == MI_STS_EADMINALERTDISABLED) {
    PGN_LOG(LOG_INFO, "OST admin alerts for BFST transport disabled on server\n");
    // Clearing the flag stops run_timed_bfst_call from sending further alerts for this image; its
    // "is slow" log line stays.
    ih->flags &= ~PGNBFST_FLAG_ADMIN_ALERTS;
  } else {
    // A failed send or a "disabled" answer does not use up the limit; a reply with another status
    // does.
    ih->admin_alert_count++;
  }
  miFreeReply(MI_ADMIN_ALERT, &rep);
  std::free(buf);
}

}  // namespace

void pgnbfst_set_failure_point(pgnbfst_failure_point_fn fn) { g_failure_point.store(fn); }

void pgnbfst_failure_point(const char* name, const char* label) {
  // Loaded once, so a hook removed by another thread between the test and the call cannot turn
  // into a call through null.
  pgnbfst_failure_point_fn fn = g_failure_point.load();
  if (fn != nullptr) fn(name, label);
}

void pgnbfst_reset_sha_none_warning() { g_sha_none_warned.store(false); }

pgnbfst_time_hooks& pgnbfst_time() {
  static pgnbfst_time_hooks hooks{real_now, real_sleep};
  return hooks;
}

// ---- Tag holder ----

void bfst_tag_holder::init(uint32_t width) {
  release();
  // The extra byte holds the width: width 16 needs 17 bytes and stays inline, width 17 needs 18
  // and goes to the heap.
  if (width + 1 > sizeof inline_) heap_ = static_cast<uint8_t*>(std::calloc(1, width + 1));
  // An allocation failure leaves an empty holder: no tag, never a short one.
  data()[0] = heap_ != nullptr || width + 1 <= sizeof inline_ ? static_cast<uint8_t>(width) : 0;
}

void bfst_tag_holder::init_from(const uint8_t* raw) {
  init(raw[0]);
  // The widths differ only when init could not allocate; copying then would run past the inline
  // buffer.
  if (width() == raw[0]) std::memcpy(data() + 1, raw + 1, raw[0]);
}

void bfst_tag_holder::resize(uint32_t width) {
  // Keeping the buffer at an equal width lets assign overwrite the bytes without a new allocation.
  if (width == this->width()) return;
  init(width);
}

void bfst_tag_holder::assign(const bfst_tag_holder& o) {
  resize(o.width());
  if (width() == o.width()) std::memcpy(data() + 1, o.data() + 1, o.width());
}

void bfst_tag_holder::release() {
  if (heap_ != nullptr) std::free(heap_);
  heap_ = nullptr;
  // With heap_ null, data() falls back to the inline buffer, so this zero makes the holder read as
  // empty. Calling release again is harmless.
  inline_[0] = 0;
}

// ---- Per-image state ----

uint32_t pgnbfst_security_method(uint32_t flags) {
  // A TLS certificate directory always means the certificate method: the
  // data connection is then as secure as the MI session, whatever the
  // server asks for.
  if (flags & PGNBFST_FLAG_TLS) return BFST2_SECURITY_METHOD_TLS_SHA256_AES256;
  if (!(flags & PGNBFST_FLAG_ENCRYPTED)) {
    // exchange gives the old value, so of several threads arriving together just one logs.
    if (!g_sha_none_warned.exchange(true)) {
      PGN_LOG(LOG_WARNING,
              "The server asks for data connections without encryption (SHA-None): file data travels "
              "unencrypted.\n");
    }
    return BFST2_SECURITY_METHOD_SHA_NONE;
  }
  // When both method flags are set, this one wins by order.
  if (flags & PGNBFST_FLAG_SHA_AES) return BFST2_SECURITY_METHOD_SHA_AES;
  if (flags & PGNBFST_FLAG_SHA256_AES256) return BFST2_SECURITY_METHOD_SHA256_AES256;
  PGN_LOG(LOG_WARNING, "Invalid encryption type, setting it to default SHA256-AES256\n");
  return BFST2_SECURITY_METHOD_SHA256_AES256;
}

pgnbfst_info_t::pgnbfst_info_t(uint64_t limit, uint32_t image_flags) : blob_length_limit(limit) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&bfst_retrieve_lock, &attr);
  // The attributes are needed only while the mutex is being initialised.
  pthread_mutexattr_destroy(&attr);
  PGNBFST_ASSERT(rc == 0, "pgnbfst_info_t");
  security_method = pgnbfst_security_method(image_flags);
}

pgnbfst_info_t::~pgnbfst_info_t() {
  // Must come before the members are destroyed: a std::thread that is still joinable at its
  // destruction terminates the process.
  pgnbfst_wait_completions(this);
  // The owner has to finish an open store or retrieve beforehand; the destructor does not end them
  // itself.
  PGNBFST_ASSERT(store == nullptr && retrieve == nullptr, "~pgnbfst_info_t");
  int rc = pthread_mutex_destroy(&bfst_retrieve_lock);
  if (rc != 0)
    com_assert_failed(__FILE__, "~pgnbfst_info_t", __LINE__, "%s", "pthread_mutex_destroy(&(bfst_retrieve_lock)) == 0");
}

void pgnbfst_initialize_gp(pgnbfst_image* ih, uint64_t segment_size) {
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state == nullptr, "pgnbfst_initialize_gp");
  // If the allocation fails, bfst_state stays null.
  ih->bfst_state = new (std::nothrow) pgnbfst_info_t(segment_size, ih->flags);
}

void pgnbfst_finalize_gp(pgnbfst_image* ih) {
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, "pgnbfst_finalize_gp");
  // The destructor does not touch `stripes`, so the further connections have to be ended here,
  // while the state still exists.
  end_stripes(ih->bfst_state);
  delete ih->bfst_state;
  // Null lets the image be initialised again and makes a second finalize stop at the assertion.
  ih->bfst_state = nullptr;
}

bool pgnbfst_store_in_progress(const pgnbfst_info_t* info) { return info->store != nullptr; }

bool pgnbfst_retrieve_in_progress(const pgnbfst_info_t* info) { return info->retrieve != nullptr; }

void pgnbfst_allow_backward_writes(pgnbfst_info_t* info) { info->backward_writes_allowed = 1; }
void pgnbfst_gather_jumps(pgnbfst_info_t* info, uint32_t ranges) { info->gather_limit = ranges; }
void pgnbfst_complete_in_background(pgnbfst_info_t* info) { info->complete_in_background = true; }

int pgnbfst_write_error(const pgnbfst_info_t* info) {
  if (info == nullptr) return 0;
  const int lost = info->write_error.load();
  // Lost bytes take precedence over a failed completion when both are set. Reading clears neither,
  // so each later call gives the same answer.
  return lost != 0 ? lost : info->completion_error.load();
}

// ---- Timed calls ----

double run_timed_bfst_call(pgnbfst_image* ih, const char* call_name, const source_location& loc,
                           double& total_seconds, uint32_t& count, const std::function<void()>& call) {
  // Checked before the clock is read, so an empty function leaves the metric unchanged.
  if (!call) throw std::bad_function_call();
  const pgnbfst_time_hooks& clock = pgnbfst_time();
  double start = clock.now();
  call();
  double elapsed = clock.now() - start;
  // Both references point into the image's metric slot when called from timed_bfst_call. They are
  // updated before the alert is sent, so the time spent alerting is not charged to the call.
  total_seconds += elapsed;
  count += 1;
  // With a threshold of 10, a call of 9.9 s passes silently and one of 10.0 s is reported.
  if (elapsed >= static_cast<double>(pgn_config().admin_alert_time)) {
    std::string text = com_format_string("%s:%d, %s(): %s", loc.file, loc.line, loc.function, call_name);
    // The fraction is dropped: 12.9 s is reported as 12.
    uint32_t seconds = static_cast<uint32_t>(elapsed);
    if (ih->flags & PGNBFST_FLAG_ADMIN_ALERTS) process_admin_alert(ih, text, seconds);
    PGN_LOG(LOG_WARNING, "%s is slow, took %u seconds\n", text.c_str(), seconds);
  }
  return elapsed;
}
