// The client data path: the adapter between open files and the blob-store
// interface.
//
// Every open file (an image) that reads or writes data has its own
// blob-store connection and session. Written bytes become BLOBs, each
// covering one contiguous range of the file, whose tags are held and whose
// ranges are recorded as extents with the server over MI; reads ask the
// server for the extent at an offset and fetch its bytes from the BLOB.
// A read-ahead cache and a write-behind buffer per image turn small kernel
// requests into large sequential transfers.
//
// Results are 0 or an MI status code (or a positive errno from the MI
// transport) unless noted; the caches give errno values. All image
// operations run while the caller holds the image handle's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

typedef int32_t pgn_error_t;

// ---- Process-wide ----

// Initialises the blob-store interface under the given application name.
// 0, or (after logging "BFST API initialization failed.") the MI status the
// interface's code maps to. Call once per process, before the first session.
pgn_error_t pgnbfst_api_initialize_gp(const char* name);
// Finalises the interface; 0 or the mapped MI status (logged).
pgn_error_t pgnbfst_api_finalize_gp();
// The interface's version line.
const char* pgnbfst_api_version();

// MI status of an interface result code (0 stays 0; unknown codes, MI
// statuses among them, give MI_STS_EINTERNAL).
pgn_error_t map_bfst_error(uint32_t code);

// One ERROR line "MESSAGE: 0xCODE [CODE TEXT]: ERROR TEXT" at the caller's
// source location. error_text may be null. The message is cut at 1023
// characters.
void log_bfst_error(const char* file, int line, uint32_t code, const char* error_text, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The optional failure-point library's "pass" (point name, label), installed
// by the daemon when it loaded one; the data path passes
// "pgnbfst_hold_tag_post" with the label "hold_tag" after it held a tag.
// Set once at start-up.
typedef void (*pgnbfst_failure_point_fn)(const char* name, const char* label);
void pgnbfst_set_failure_point(pgnbfst_failure_point_fn fn);

// ---- The image as the data path sees it ----

struct ost_mi_client_t;
struct pgnbfst_info_t;
struct read_ahead_cache_t;
struct read_ahead_prefetch;
struct write_behind_cache_t;

// Image flag bits (the server's MI_OPEN_FILE_V2 reply flags and the bits
// the opener adds).
enum : uint32_t {
  PGNBFST_FLAG_ENCRYPTED = 0x2,       // server: the data connection is encrypted
  PGNBFST_FLAG_SHA_AES = 0x4,         // server: with SHA-AES
  PGNBFST_FLAG_SHA256_AES256 = 0x8,   // server: with SHA256-AES256
  PGNBFST_FLAG_TLS = 0x20,            // client: a TLS certificate directory is configured
  PGNBFST_FLAG_OP_STATS = 0x40,       // operation statistics wanted
  PGNBFST_FLAG_ACCEL_STATS = 0x200,   // accelerator statistics wanted
  PGNBFST_FLAG_OST_SERVER = 0x400,    // connect to the "ost" virtual servers
  PGNBFST_FLAG_ADMIN_ALERTS = 0x800,  // slow calls raise MI_ADMIN_ALERT
};

// The data path's part of an open file. image_handle (common/pgn_file.h)
// derives from it; the data path touches nothing else of the handle.
struct pgnbfst_image {
  // The server's id of the open image. Set by the open under the image's
  // mutex and looked at by the open-file table under its own, hence atomic.
  std::atomic<uint64_t> file_id{0};
  ost_mi_client_t* mi_client = nullptr;  // MI requests of the data path go here
  uint64_t reserved_space = 0;           // space credit the server granted
  write_behind_cache_t* write_cache = nullptr;
  read_ahead_cache_t* read_cache = nullptr;
  pgnbfst_info_t* bfst_state = nullptr;
  uint32_t flags = 0;    // image flags (above)
  uint32_t io_path = 0;  // 16: blocklet negotiation
  std::string path;      // the FUSE path; names the image in messages
  uint32_t admin_alert_count = 0;
  uint64_t cache_budget = 0;  // bytes of DATA_CACHE_LIMIT the caches hold
  // The file's size as last seen (-1: unknown), set and forgotten by the
  // file layer: a read looks up nothing at or past it within the page it
  // ends in (pgnbfst_read_gp), where a kernel read of whole pages of a
  // file of that size ends.
  std::atomic<int64_t> known_size{-1};  // read by the read-ahead worker too

  // Counters of the data path, read for reports.
  uint64_t bytes_written = 0;    // stored through pgnbfst_write_gp
  double write_seconds = 0;      // spent storing them
  uint64_t bytes_included = 0;   // stitched by reference
  double include_seconds = 0;
  double bfst_seconds = 0;       // of the current BLOB's store calls
  uint64_t data_bytes = 0;       // accelerator statistics, since the last
  uint64_t stitched_bytes = 0;   // MI_BFST_SET_EXTENT_V3
  uint64_t data_extents = 0;
  uint64_t stitched_extents = 0;
  uint64_t bfst_ms = 0;          // store, retrieve and tag call time
  uint64_t link_stats[4] = {};   // virtual tx, virtual rx, actual tx, actual rx
  uint64_t op_stats[3] = {};     // input, unique precompressed, unique compressed
};

// Creates the image's state from the BLOB length limit and the image's
// flags (which choose the data connection's security method). The image
// must not have one (else the process stops).
void pgnbfst_initialize_gp(pgnbfst_image* ih, uint64_t segment_size);
// Destroys the state and clears it; it must exist and have no open store or
// retrieve.
void pgnbfst_finalize_gp(pgnbfst_image* ih);

// Idle data connections: a closed image's healthy connection (open handle,
// created but not started session) is kept for the next image that needs
// one with the same server, security method and credential material, up to
// `max_idle` of them, each for at most `max_idle_seconds`; before reuse it is
// asked for a Ping and dropped when that fails. 0 (the default) keeps none
// and closes those kept. With `close_when_stale`, a worker closes each
// connection once it has been kept `max_idle_seconds`, without waiting for
// the next file. Safe for concurrent use.
void pgnbfst_set_connection_reuse(size_t max_idle, double max_idle_seconds = 60, bool close_when_stale = false);
// Closes every idle connection (also done by pgnbfst_api_finalize_gp); they
// are closed when it returns.
void pgnbfst_drain_idle_connections();
// Idle connections kept now.
size_t pgnbfst_idle_connections();

// Connects the image's blob-store session to the MI server's address, or
// hands it a kept idle connection made for the same (untested: should its
// first session start find it closed by the server, that start is made
// again once on a new connection): a
// credential (the MI TLS directory's certificate files, or a password
// method with the data connection password), a remote handle, a connect
// retried every 10 seconds while the server is busy (up to
// DATA_CONNECTION_BUSY_TIMEOUT), open, session. On failure everything built
// is released again. Without wait_when_busy a busy server fails the connect
// at once (for connections the image can do without).
pgn_error_t pgnbfst_connect_new_session_gp(pgnbfst_image* ih, bool wait_when_busy = true);
// Completes an open store, ends an open retrieve and tears the connection
// down, or keeps it idle when reuse is on and nothing failed. The result of
// completing the store; later failures are only logged.
pgn_error_t pgnbfst_disconnect_gp(pgnbfst_image* ih);

// Completes the BLOB being stored: tag, hold, statistics, finish, session
// end and the extent recorded with the server. A store must be open.
pgn_error_t finish_blob_in_image_gp(pgnbfst_image* ih);

// Space for a write of `size` bytes: from the credit, else one
// MI_CHECK_SPACE that grants one BLOB length limit more.
pgn_error_t pgnbfst_check_space(pgnbfst_image* ih, size_t size);
// Reserves `size` bytes with MI_RESERVE_LSUSPACE (a whole grant when
// grant_ahead and the need is smaller).
pgn_error_t pgnbfst_reserve_lsu_gp(pgnbfst_image* ih, uint64_t size, bool grant_ahead);

// Stores length bytes at offset. *written counts the bytes stored before a
// failure. A write elsewhere than the store offset completes the current
// BLOB first (or begins a range of it, pgnbfst_gather_jumps); a BLOB is
// completed at the BLOB length limit. After a failed
// store of bytes the BLOB is given up and every later write answers EIO
// (pgnbfst_write_error).
pgn_error_t pgnbfst_write_gp(pgnbfst_image* ih, const void* data, size_t length, uint64_t offset,
                             size_t* written);
// Stitches length bytes of the source image at source_offset into the
// target's current BLOB at target_offset, by reference.
pgn_error_t pgnbfst_include_in_image_gp(pgnbfst_image* source, uint64_t source_offset, uint64_t length,
                                        pgnbfst_image* target, uint64_t target_offset, uint64_t* stitched);

// Reads length bytes at offset; *count below length means the end of the
// data. No store may be open. On the read-ahead cache's worker each piece
// read is reported to the cache as it is done (read_ahead_cache_ready_gp).
pgn_error_t pgnbfst_read_gp(pgnbfst_image* ih, void* buf, size_t length, uint64_t offset, size_t* count);
// Whether a read of length bytes at offset comes in parts (one BLOB range
// long enough to be spread over several connections). Asks the server for
// the extent at offset when it is not cached; false on any failure (the
// read itself then meets it).
bool pgnbfst_read_in_parts_gp(pgnbfst_image* ih, uint64_t offset, size_t length);

// Everything from `length` on is gone: forgets the cached extent.
void pgnbfst_notify_truncate(pgnbfst_image* ih, uint64_t length);

// State queries and switches the open-file code needs.
bool pgnbfst_store_in_progress(const pgnbfst_info_t* info);
bool pgnbfst_retrieve_in_progress(const pgnbfst_info_t* info);
void pgnbfst_allow_backward_writes(pgnbfst_info_t* info);
// From now on a write elsewhere than the store offset goes on in the same
// BLOB, as a range of its own, until the BLOB holds `ranges` ranges (then
// it is completed first, as without this); at completion each range is
// recorded as an extent at its offset in the BLOB, in the order written,
// so a later range over an earlier one wins. Writers that jump (random
// writes, pieces in any order) then pay one BLOB per flush, not per jump.
void pgnbfst_gather_jumps(pgnbfst_info_t* info, uint32_t ranges);
// From now on a BLOB that a write completes because it is full (the BLOB
// length limit, or every gathered range taken) has its extents recorded by
// a thread of its own while the writes go on into the next BLOB; the write
// does not wait for the server. The tag is held before the write returns.
// Reads, flushes, truncates and the disconnect wait for that recording
// (pgnbfst_wait_completions); a failed one answers as a failed completion
// (pgnbfst_write_error).
void pgnbfst_complete_in_background(pgnbfst_info_t* info);
// Waits until the extents of every completed BLOB are recorded: 0, or the
// failure of a recording made in the background since the last wait (the
// image answers EIO then, pgnbfst_write_error).
pgn_error_t pgnbfst_wait_completions(pgnbfst_info_t* info);
// EIO once bytes written to the image were lost (a failed store, or a
// failed completion of a BLOB), else 0. It stays until the image is closed.
int pgnbfst_write_error(const pgnbfst_info_t* info);

// ---- Read-ahead cache and write-behind buffer ----

// Read callback: (destination, file offset, length, context, out bytes
// read) -> errno. Fewer bytes than asked: the end of the data.
typedef int (*read_ahead_cb_t)(void* buf, uint64_t offset, size_t length, void* ctx, size_t* count);
// Write callback: (source, file offset, length, context) -> errno.
typedef int (*write_behind_cb_t)(const void* data, uint64_t offset, size_t length, void* ctx);

// Creation takes ownership of `ctx` (freed with free() by the cache's free,
// also when creation fails). EINVAL for capacity 0 or no callback, ENOMEM
// (nothing leaked, *out null).
// The window (capacity bytes) is taken at the first read; when no memory is
// left for it then, reads go straight to the callback.
int read_ahead_cache_create_gp(uint64_t capacity, read_ahead_cb_t cb, void* ctx, read_ahead_cache_t** out);
// Waits for a prefetch in flight, then frees.
int read_ahead_cache_free_gp(read_ahead_cache_t* cache);
// Switches prefetch on: once a reader has read an eighth of a window in
// order, the next window is fetched by a worker thread of the cache while
// the reader is served from the current one (then at once for each window
// after), when DATA_CACHE_LIMIT has room for the second window; otherwise
// reads go on without. The callback then also runs on the worker, without the
// caller's lock: nothing it reads through may be touched by the caller
// between reads except after read_ahead_cache_invalidate_gp (or free, or
// resize), which wait for the job in flight. A job's bytes are used only by
// a later read that needs them, and its failure is reported only then, as
// that read's. EINVAL for no cache, ENOMEM.
int read_ahead_cache_enable_prefetch_gp(read_ahead_cache_t* cache);
// Short windows after jumps: a refill more than `length` bytes away from
// where the last read ended asks for the read's own bytes only instead of a
// whole window; one at offset 0 or at the window's end stays whole, so a
// reader going on in order (a sequential run seen) gets whole windows
// again. A read that ends at most `length` bytes before where the last one
// began (a reader going backwards) gets a whole window that ends with it.
// EINVAL for no cache or a length of 0.
int read_ahead_cache_short_jumps_gp(read_ahead_cache_t* cache, uint64_t length);
// Where the file ends as far as the opener knows (its size when last
// seen). Refills and jobs fetched ahead then ask for nothing past it that no
// read asked for: a small file's window is not followed by a lookup that
// only finds the end. A read past it is still asked of the callback in
// full, so a file grown since is read whole; one past the page it ends in
// (pgnbfst_page_end) shows the file longer and forgets it, as does any
// invalidation (the caller's own write or truncate may move the end). An
// end of UINT64_MAX forgets it. EINVAL for no cache.
int read_ahead_cache_known_end_gp(read_ahead_cache_t* cache, uint64_t end);
// The end of the page a file of `size` bytes ends in: where the kernel's
// reads of whole pages of it end.
inline uint64_t pgnbfst_page_end(uint64_t size) {
  constexpr uint64_t kPage = 4096;
  return size > UINT64_MAX - (kPage - 1) ? UINT64_MAX : (size + kPage - 1) / kPage * kPage;
}
// Whether the rest of a read, from pos to end, lies past a file of `size`
// bytes inside its last page: what a kernel read of whole pages that began
// before the end asks for beyond it. Asking the server there only finds
// the end. (A read that begins at or past the size is not such a rest: the
// kernel asks there only when it knows the file to be longer.)
inline bool pgnbfst_past_end_in_last_page(uint64_t size, uint64_t pos, uint64_t end) {
  return pos >= size && end <= pgnbfst_page_end(size);
}
// Whether a fill of [offset, offset + length) arrives in parts, one after
// another (the callback then reports them, below).
typedef bool (*read_ahead_parts_cb_t)(uint64_t offset, size_t length, void* ctx);
// With prefetch on: a refill that the callback says arrives in parts runs on
// the worker too, and a reader waiting for a window (refilled or fetched
// ahead) is served from its first part on; the window after it is fetched
// as soon as its job ends. The window stays the job's until then:
// invalidations, resizes and the free wait for it as for any job. EINVAL
// for no cache or no prefetch.
int read_ahead_cache_serve_parts_gp(read_ahead_cache_t* cache, read_ahead_parts_cb_t parts_cb);
// For a read callback running on the prefetch worker: the bytes of the
// buffer it was given, up to `end`, are final (reported in order, from the
// buffer's start). Nothing on any other thread.
void read_ahead_cache_ready_gp(const void* end);
// Whether the calling thread runs such a callback (its reports are used).
bool read_ahead_cache_reporting_gp();
// While one lives, the calling thread's reports are dropped: for a callback
// filling its buffer out of order, whose bytes are final only at its end.
class read_ahead_cache_reports_held {
 public:
  read_ahead_cache_reports_held();
  ~read_ahead_cache_reports_held();
  read_ahead_cache_reports_held(const read_ahead_cache_reports_held&) = delete;
  read_ahead_cache_reports_held& operator=(const read_ahead_cache_reports_held&) = delete;

 private:
  // The thread's report target while held.
  read_ahead_prefetch* job_;
  const uint8_t* base_;
  uint64_t length_;
};
// Reallocates the buffer (ENOMEM leaves the cache as it was); the cached
// range is not adjusted.
int read_ahead_cache_resize_gp(read_ahead_cache_t* cache, uint64_t capacity);
// Reads through the cache: a request longer than the cache goes straight to
// the callback; otherwise the cache is refilled a whole capacity at a time
// (less after a jump with short jumps on).
int read_ahead_cache_read_gp(read_ahead_cache_t* cache, void* buf, uint64_t offset, size_t length,
                             size_t* count);
// Before a write of [offset, offset + length) or a truncate at offset (with a
// length to the end of the 64-bit range): the window is shortened to end at
// offset when only its tail is covered, else emptied when touched. A
// prefetched window is dropped (after waiting for its job). Nothing for a
// null cache.
void read_ahead_cache_invalidate_gp(read_ahead_cache_t* cache, uint64_t offset, uint64_t length);
// How a read of [offset, offset + length) relates to the cache: 2 its
// window holds the offset or is being fetched to hold it, 1 the cache's
// last read ended there (a reader going on in order) or, with short jumps
// on, the read ends just before where the last one began (a reader going
// backwards), 0 none of these. Under the same lock as reads.
int read_ahead_cache_follows_gp(read_ahead_cache_t* cache, uint64_t offset, uint64_t length);

// The window (capacity bytes) is taken at the first write; when no memory
// is left for it then, writes go straight to the callback.
int write_behind_cache_create_gp(uint64_t capacity, write_behind_cb_t cb, void* ctx, write_behind_cache_t** out);
// From now on a window that a write passes on (a full buffer, or the
// buffered bytes before a write elsewhere) is stored by a worker thread of
// the cache from a second buffer, while the writer fills the first; the
// callback then runs on that thread, never two at a time, in the order the
// windows were passed on.
// The second buffer (capacity bytes, taken from DATA_CACHE_LIMIT) and the
// thread are made when first needed; without them windows are stored by the
// writer as before. A failed background store keeps its window: the failure
// is returned by the next write that passes a window on or the next flush,
// and a later one stores the window again before any later byte. The
// callback's context must allow calls from that thread while the cache's
// user waits in write, flush, wait or free. 0, EINVAL, ENOMEM.
int write_behind_cache_background_gp(write_behind_cache_t* cache);
// From now on writers of different parts of the file at once each fill a
// window of their own: a write elsewhere takes the window that goes on
// there or an empty one, and the buffered bytes wait aside in one of
// `count` runs (each a buffer of capacity bytes from DATA_CACHE_LIMIT,
// taken when first needed) instead of being passed on; with every run
// taken the least recently written is passed on for them, and without
// memory for a run they are passed on as before. A write first passes on
// the runs that hold bytes of its range, so no range is ever buffered
// twice; a flush stores every run, a free drops them. 0, EINVAL (called
// twice), ENOMEM.
int write_behind_cache_runs_gp(write_behind_cache_t* cache, size_t count);
// Waits until no background store runs (nothing for null).
void write_behind_cache_wait_gp(write_behind_cache_t* cache);
// Waits for a background store, then frees without writing buffered (or
// kept) bytes.
int write_behind_cache_free_gp(write_behind_cache_t* cache);
// EBUSY while the worker keeps a failed window.
int write_behind_cache_resize_gp(write_behind_cache_t* cache, uint64_t capacity);
// Buffers contiguous bytes; a write elsewhere passes the buffered ones on
// first (or sets them aside, with runs); a full buffer is passed on at once; a write longer than the buffer
// goes straight to the callback (after a flush). A 0-byte write is EINVAL.
int write_behind_cache_write_gp(write_behind_cache_t* cache, const void* data, uint64_t offset, size_t length);
// Where a write's bytes come from: memory, or a pipe that holds them next
// (a FUSE write spliced from the device), read straight into the window so
// that they are copied once. `taken` counts the bytes read from the pipe;
// a pipe that ends or fails before `length` bytes makes the write EIO.
struct write_source_t {
  const void* data = nullptr;  // the bytes, when in memory
  int fd = -1;                 // else the pipe to read them from
  size_t taken = 0;
};
// As write_behind_cache_write_gp, the bytes taken from `source`.
int write_behind_cache_write_from_gp(write_behind_cache_t* cache, write_source_t* source, uint64_t offset,
                                     size_t length);
// Appends after the buffered bytes: EINVAL when they do not fit.
int write_behind_cache_append_gp(write_behind_cache_t* cache, const void* data, size_t length);
// Copies the source's next `length` bytes to `to`: 0 or EIO.
int write_source_take(write_source_t* source, void* to, size_t length);
// Waits for a background store, then writes the buffered bytes through the
// callback on the caller's thread; on failure they stay. Returns with every
// byte written to the cache stored, or a failure.
int write_behind_cache_flush_gp(write_behind_cache_t* cache);

// ---- DATA_CACHE_LIMIT ----
//
// One budget over the caches of all open images, so that many open files
// cannot exhaust memory. Safe for concurrent use.

// The default: the smaller of 1 GiB and an eighth of the machine's memory.
uint64_t data_cache_default_limit();
// Sets the budget in bytes (configuration, tests).
void data_cache_set_limit(uint64_t bytes);
uint64_t data_cache_limit();
// Takes up to `want` bytes of the budget for one cache, at least `floor`
// (an open never fails for the budget; past it, windows get smaller).
// Returns what was taken; give it back with data_cache_give.
uint64_t data_cache_take(uint64_t want, uint64_t floor);
void data_cache_give(uint64_t bytes);
// Bytes taken now (kept window buffers included).
uint64_t data_cache_in_use();
// Window buffers of `capacity` bytes for the caches. A freed window of 1 MiB
// or more whose pages are mostly in memory (it was used) is kept for the
// next cache of that size while the budget has room for it, the last kept
// taken first; kept buffers hold their bytes of the budget and
// are the first to go when data_cache_take needs them.
uint8_t* data_cache_buffer_take(uint64_t capacity);
void data_cache_buffer_give(uint8_t* buffer, uint64_t capacity);
// The buffer moved to `new_capacity` bytes, its first bytes kept; nullptr
// (the old one left as it was) when memory runs out.
uint8_t* data_cache_buffer_resize(uint8_t* buffer, uint64_t capacity, uint64_t new_capacity);
