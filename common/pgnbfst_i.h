// Private to the data path: the per-image blob-store state, the timed call
// wrapper every interface call of an image goes through, and the steps the
// data path's modules share. Everything here runs under the image's mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/pgnbfst.h"
#include "revireraz/api/bfst2.h"

// The calling site of a timed call or an error log.
struct source_location {
  int line;
  const char* file;
  const char* function;
};
#define PGNBFST_AT(function) source_location{__LINE__, __FILE__, (function)}

struct bfst_api_profile_metric {
  double total_seconds = 0;
  uint32_t count = 0;
};

// One metric per interface call kind.
enum bfst_metric : int {
  METRIC_SESSION_CREATE,
  METRIC_SESSION_START,
  METRIC_SESSION_FINISH,
  METRIC_SESSION_DESTROY,
  METRIC_STORE_CREATE,
  METRIC_STORE_START,
  METRIC_STORE_TAG,
  METRIC_STORE_FINISH,
  METRIC_STORE_DESTROY,
  METRIC_RETRIEVE_CREATE,
  METRIC_RETRIEVE_START,
  METRIC_RETRIEVE_SEEK,
  METRIC_RETRIEVE_FINISH,
  METRIC_RETRIEVE_DESTROY,
  METRIC_BUFFER_CREATE,
  METRIC_BUFFER_ATTACH_MEMORY,
  METRIC_RETRIEVE_BUFFER,
  METRIC_STORE_BUFFER,
  METRIC_BUFFER_DESTROY,
  METRIC_BUFFER_ATTACH_TAG,
  METRIC_BUFFER_SEEK,
  METRIC_BUFFER_DETACH,
  METRIC_ASCII_TO_TAG,
  METRIC_TAG_TO_ASCII,
  METRIC_STORE_GET_LINK_STATISTICS,
  METRIC_STORE_GET_OPERATION_STATISTICS,
  METRIC_COUNT,
};

// An owning holder of one tag in the interface's form: a width byte, then
// `width` tag bytes; inline up to width 16, on the heap beyond. Width 0
// holds no tag.
class bfst_tag_holder {
 public:
  bfst_tag_holder() { init(0); }
  explicit bfst_tag_holder(uint32_t width) { init(width); }
  bfst_tag_holder(const bfst_tag_holder& o) {
    init(0);
    assign(o);
  }
  bfst_tag_holder& operator=(const bfst_tag_holder& o) {
    if (this != &o) assign(o);
    return *this;
  }
  ~bfst_tag_holder() { release(); }

  // Sets the width; the tag bytes are left undefined.
  void init(uint32_t width);
  // Copies a raw tag (width byte and bytes).
  void init_from(const uint8_t* raw);
  // Nothing when the width is unchanged; else a fresh holder of that width
  // (contents not kept).
  void resize(uint32_t width);
  void assign(const bfst_tag_holder& o);
  void release();

  uint32_t width() const { return data()[0]; }
  bool on_heap() const { return heap_ != nullptr; }
  uint8_t* data() { return heap_ != nullptr ? heap_ : inline_; }
  const uint8_t* data() const { return heap_ != nullptr ? heap_ : inline_; }
  _bfst2_tag_t* tag() { return reinterpret_cast<_bfst2_tag_t*>(data()); }
  const _bfst2_tag_t* tag() const { return reinterpret_cast<const _bfst2_tag_t*>(data()); }
  bool same(const bfst_tag_holder& o) const {
    return width() == o.width() && std::memcmp(data() + 1, o.data() + 1, width()) == 0;
  }

 private:
  uint8_t inline_[17];
  uint8_t* heap_ = nullptr;
};

// One extent as the server answered for an offset: from there to the
// extent's end (or the file's end).
struct pgnbfst_extent {
  uint64_t image_offset = 0;
  uint64_t blob_offset = 0;
  uint64_t length = 0;
  bfst_tag_holder tag;  // width 0: a sparse extent
};

// The extents the server gave this image, disjoint, by image offset: a
// reader jumping around a file (a database, a disk image) asks for each
// once rather than at every jump back. Bounded; writes and truncates drop
// what they may change.
class pgnbfst_extent_cache {
 public:
  static constexpr size_t kMaxExtents = 1024;
  // The extent holding offset, or null. Valid until the next change.
  const pgnbfst_extent* find(uint64_t offset) const;
  // Keeps e (length above 0), in place of what it overlaps; returns it.
  const pgnbfst_extent& put(pgnbfst_extent e);
  // Drops every extent that starts before offset + length and ends after
  // offset: a write may end or grow an extent that runs to the file's end.
  void invalidate(uint64_t offset, uint64_t length);
  bool empty() const { return extents_.empty(); }
  size_t size() const { return extents_.size(); }

 private:
  std::map<uint64_t, pgnbfst_extent> extents_;  // by image offset
};

struct pgnbfst_stripe_set;

// A range of the image stored in the BLOB being stored, at `tag_offset`.
struct pgnbfst_range {
  uint64_t image_offset = 0;
  uint64_t tag_offset = 0;
  uint64_t length = 0;
};

struct pgnbfst_info_t {
  pgnbfst_info_t(uint64_t blob_length_limit, uint32_t image_flags);
  ~pgnbfst_info_t();
  pgnbfst_info_t(const pgnbfst_info_t&) = delete;
  pgnbfst_info_t& operator=(const pgnbfst_info_t&) = delete;

  uint32_t security_method = 0;
  uint64_t blob_length_limit = 0;
  _bfst2_handle_t* handle = nullptr;
  uint32_t tag_length = 0;
  int32_t session_started = 0;
  _bfst2_session_t* session = nullptr;
  _bfst2_store_t* store = nullptr;
  _bfst2_retrieve_t* retrieve = nullptr;
  bfst_tag_holder retrieve_tag;
  bool retrieve_unbuffered = false;  // the open retrieve reads only what is asked
  // Further connections of this image that read parts of large reads or
  // keep further BLOBs open (pgnbfst_stripe.cpp); null until the first
  // such read.
  pgnbfst_stripe_set* stripes = nullptr;
  pthread_mutex_t bfst_retrieve_lock;  // recursive; serialises reads
  pgnbfst_extent_cache extent_cache;
  uint64_t blob_bytes = 0;    // bytes in the BLOB being stored
  uint64_t store_offset = 0;  // image offset the next stored byte must have
  uint8_t backward_writes_allowed = 0;
  // Ranges one BLOB may hold (pgnbfst_gather_jumps); 0: one. Those before
  // the range being written, which begins at range_tag_offset in the BLOB.
  uint32_t gather_limit = 0;
  std::vector<pgnbfst_range> gathered;
  uint64_t range_tag_offset = 0;
  _bfst2_credential_t* credential = nullptr;
  // What the connection was made for (server, method, credential material):
  // an idle connection is handed only to an image whose key is the same.
  std::string connection_key;
  // A kept connection handed over without a round trip to test it: the
  // first session start on it may find it closed (start_bfst_session).
  bool connection_untested = false;
  bfst_api_profile_metric metrics[METRIC_COUNT];
  // EIO once stored bytes were lost; stays until the image is closed. Set
  // by a write-behind worker, read by the writer without waiting for it.
  std::atomic<int> write_error{0};
  // EIO once a completion failed, so a BLOB's bytes were not recorded. The
  // data path goes on (the next BLOB continues where that one ended); the
  // open file answers EIO until it is closed, as after a lost store.
  std::atomic<int> completion_error{0};
  // A full BLOB's extents may be recorded by a thread of their own while
  // the next BLOB fills (pgnbfst_complete_in_background): thousands of
  // ranges gathered from random writes take the server a second and more.
  // One recording at a time, in the order the BLOBs were completed (a later
  // BLOB's ranges lie over an earlier one's); everything that reads extents
  // or ends the image waits for it first (pgnbfst_wait_completions).
  bool complete_in_background = false;
  std::mutex recording_mutex;  // guards recording and recording_result
  std::thread recording;
  pgn_error_t recording_result = 0;
};

// The range being written: from range_tag_offset to the BLOB's end.
inline pgnbfst_range current_range(const pgnbfst_info_t* s) {
  const uint64_t length = s->blob_bytes - s->range_tag_offset;
  return {s->store_offset - length, s->range_tag_offset, length};
}

// Clock and sleep of the data path: the monotonic clock in seconds and a
// sleep that resumes after interruptions. Replaceable for tests.
struct pgnbfst_time_hooks {
  double (*now)();
  void (*sleep)(unsigned seconds);
};
pgnbfst_time_hooks& pgnbfst_time();

// Runs `call` timed: adds the elapsed seconds and one call to the metric;
// a call of at least ADMIN_ALERT_TIME seconds raises an administrator alert
// (MI_ADMIN_ALERT, while image flag 0x800 is set) and logs "... is slow".
// Gives the elapsed seconds. The call's own result is never changed.
double run_timed_bfst_call(pgnbfst_image* ih, const char* call_name, const source_location& loc,
                           double& total_seconds, uint32_t& count, const std::function<void()>& call);

// The result of one timed interface call.
struct bfst_call_result {
  bfst2_error_t code = 0;
  std::string text;  // the interface's error text, empty when none
  double seconds = 0;
  uint64_t whole_ms() const { return static_cast<uint64_t>(seconds * 1000.0); }
};

template <typename Fn, typename... Args>
bfst_call_result timed_bfst_call(pgnbfst_image* ih, const char* call_name, const source_location& loc,
                                 bfst_metric metric, Fn fn, Args... args) {
  bfst_call_result r;
  char* text = nullptr;
  bfst_api_profile_metric& m = ih->bfst_state->metrics[metric];
  r.seconds = run_timed_bfst_call(ih, call_name, loc, m.total_seconds, m.count,
                                  [&] { r.code = fn(args..., &text); });
  if (text != nullptr) {
    r.text = text;
    bfst2_free(text);
  }
  return r;
}

// A timed call of the interface function `fn` from the data path's function
// `where`, counted under metric `metric`.
#define TIMED_BFST(ih, where, metric, fn, ...) timed_bfst_call((ih), #fn, PGNBFST_AT(where), (metric), fn, __VA_ARGS__)

// log_bfst_error at a source location.
void log_bfst_error_at(const source_location& loc, uint32_t code, const std::string& text, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define LOG_BFST_ERROR(where, code, text, ...) log_bfst_error_at(PGNBFST_AT(where), (code), (text), __VA_ARGS__)

// Broken invariants of the data path stop the process with the function's
// name.
#define PGNBFST_ASSERT(cond, function) \
  ((cond) ? (void)0 : com_assert_failed(__FILE__, (function), __LINE__, nullptr))

// Steps the modules share (each under the image's mutex).
bfst2_error_t start_bfst_session(pgnbfst_image* ih);
bfst2_error_t finish_bfst_session(pgnbfst_image* ih);
bfst2_error_t start_bfst_store(pgnbfst_image* ih);
// Completes the BLOB being stored as finish_blob_in_image_gp does, its
// extents recorded in the background when the image allows it.
pgn_error_t finish_blob_and_go_on(pgnbfst_image* ih);
void finish_bfst_retrieve(pgnbfst_image* ih);
// The extent at offset: *tag points at the extent cache's tag (width 0 for
// a sparse extent), *available counts the bytes from offset on (0: nothing
// there).
pgn_error_t get_extent_from_server(pgnbfst_image* ih, uint64_t offset, const bfst_tag_holder** tag,
                                   uint64_t* blob_offset, uint64_t* available);
// Reads length bytes of the BLOB at blob_offset into dest through the
// image's retrieve, opened (or reused) for the tag; unbuffered: the server
// reads only the asked bytes (no read-ahead of its own). The bytes read
// (fewer: the BLOB ended) and 0, or 0 and the failure. first_chunk > 0:
// that many bytes are read first and reported to the read-ahead cache
// (read_ahead_cache_ready_gp), the rest after (for a dest whose bytes
// before it are all final).
std::pair<uint64_t, pgn_error_t> retrieve_extent_from_blob(pgnbfst_image* ih, const bfst_tag_holder& tag,
                                                           uint64_t blob_offset, void* dest, uint64_t length,
                                                           bool unbuffered = false, uint64_t first_chunk = 0);
// The same for a range of one extent: a large one is spread over the
// image's further connections (READ_CONNECTIONS), each reading a part;
// each finished prefix of dest is reported to the read-ahead cache
// (read_ahead_cache_ready_gp).
std::pair<uint64_t, pgn_error_t> read_blob_range(pgnbfst_image* ih, const bfst_tag_holder& tag,
                                                 uint64_t blob_offset, uint8_t* dest, uint64_t length);
// Whether read_blob_range spreads a range of length bytes over connections.
bool read_blob_range_in_parts(uint64_t length);
// The further connections end their retrieves and sessions (the end of a
// run of reads).
void finish_stripe_reads(pgnbfst_info_t* s);
// The BLOB readers alone end theirs (before the image stores: the file's
// BLOBs are about to change).
void finish_blob_readers(pgnbfst_info_t* s);
// Ends the further connections (kept idle when healthy).
void end_stripes(pgnbfst_info_t* s);
// Holds or drops a tag with the server (MI_BFST_HOLD_TAG, MI_BFST_DROP_TAG).
pgn_error_t manage_tag(pgnbfst_image* ih, const _bfst2_tag_t* tag, uint32_t message_id);
// Forgets the cached extents that may hold what [offset, offset + length)
// changes.
void invalidate_tag_cache(pgnbfst_extent_cache& cache, uint64_t offset, uint64_t length);

// A thread for a data path worker, started with every signal blocked; not
// joinable when none could be made.
std::thread pgnbfst_start_worker(std::function<void()> fn);

// Passes a failure point of the optional library (nothing without one).
void pgnbfst_failure_point(const char* name, const char* label);

// The data connection's security method for image flags. Server flags that
// ask for no encryption are warned about once per process; tests start that
// count again with pgnbfst_reset_sha_none_warning.
void pgnbfst_reset_sha_none_warning();
uint32_t pgnbfst_security_method(uint32_t image_flags);
