// Operations on paths of the share that are not open: attributes and their
// changes, truncation, unlink, symbolic links and file-system statistics.
// Each sends one MI request on the context's current session under the
// reconnect-and-retry rule. Safe for concurrent use.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mi_xdr.h"
#include "common/pgnbfst.h"

namespace pgn {
class Context;
}

// "generic:/SHARE/PATH" (a path starting with "/" gives "//"), cut at 4095
// characters.
std::string pgn_server_path(const char* share, const char* path);
// Copies MI attributes field by field into a stat record.
void pgn_attr_to_stat(const mi_file_attr& a, struct stat* st);
// Fills the time fields of a set-attributes request: a time whose
// nanoseconds are UTIME_OMIT is left out, UTIME_NOW travels as it is.
void pgn_set_attr_times(mi_set_attr_req* r, const struct timespec tv[2]);
// Fills the owner fields: an id of -1 is left out.
void pgn_set_attr_owner(mi_set_attr_req* r, uid_t uid, gid_t gid);

// These give 0 or a positive errno value.
int pgn_path_stat(pgn::Context& ctx, const char* path, struct stat* st);
// Stats every path in one round of requests in flight together on the
// current session, without a reconnection: (*errs)[i] is 0 with (*sts)[i]
// filled, or a positive errno value (EIO when the session failed). Both
// vectors are resized to the number of paths.
void pgn_path_stats(pgn::Context& ctx, const std::vector<std::string>& paths, std::vector<struct stat>* sts,
                    std::vector<int>* errs);
int pgn_path_set_times(pgn::Context& ctx, const char* path, const struct timespec tv[2]);
int pgn_path_set_mode(pgn::Context& ctx, const char* path, mode_t mode);
int pgn_path_set_owner(pgn::Context& ctx, const char* path, uid_t uid, gid_t gid);
int pgn_path_truncate(pgn::Context& ctx, const char* path, uint64_t size);
int pgn_symlink(pgn::Context& ctx, const char* target, const char* link_path);
// Copies at most size - 1 characters of the target and a NUL.
int pgn_readlink(pgn::Context& ctx, const char* path, char* buf, size_t size);
// Leaves *st untouched on failure.
int pgn_statfs(pgn::Context& ctx, const char* path, struct statvfs* st);
// 0 or a negative errno value (-EIO for a transport failure).
int pgn_unlink(pgn::Context& ctx, const char* path);

// ---- Open files ----
//
// An image_handle is created without a server open by the open-file table,
// opened once by the first pgn_file_open (MI_OPEN_FILE_V2 plus the data
// path's session), shared by every open of its path, and closed by the last
// release (data path finished, MI_CLOSE_FILE). It stays bound to the MI
// session that was current when it was created: once that session loses its
// connection every operation but set_mode, set_path and close answers
// ESTALE, and nothing is ever retried on a newer session.
//
// Locking: `mutex` serialises open, read, write, flush, fsync, truncate,
// stat and set_path of one handle and is held across their server
// requests, except a read that jumps, which lets it go once the flush step
// is done and reads over a connection of its own; close takes it for its
// flush step. Close must not overlap a read of the handle (the kernel
// releases a file once its reads are answered). The other attribute
// operations and the connection test do not take it.
// Results are 0 or a positive errno value unless noted.

namespace pgn {
class MISession;
}  // namespace pgn

// The data path's fields (file_id, mi_client, the caches, bfst_state, flags,
// io_path, path and the data counters) come from pgnbfst_image; `path` is
// written under mutex (and the open-file table's mutex).
struct image_handle : pgnbfst_image {
  image_handle(pgn::Context& ctx, const std::string& path);
  ~image_handle();
  image_handle(const image_handle&) = delete;
  image_handle& operator=(const image_handle&) = delete;

  bool data_path_ready = false;  // the open connected the data path and its caches
  pgn::Context& context;
  std::shared_ptr<pgn::MISession> session;
  std::mutex mutex;
  int64_t size = -1;  // highest end written since the last flush step; guarded by mutex
  struct timespec written_at{};  // the time of the last of those writes; guarded by mutex
  // Readers of different parts of the file at once each keep a read-ahead
  // window of their own: read_cache is the first, these the others, made
  // as such readers come; when all are taken, a new reader gets the least
  // recently used one once it has gone unread a while (read_cache_for), and
  // reads without one until then. Guarded by mutex.
  static constexpr size_t kMoreReadCaches = 3;
  std::array<read_ahead_cache_t*, kMoreReadCaches> more_read_caches{};
  std::array<uint64_t, kMoreReadCaches + 1> read_cache_used{};  // the read count at each one's last read
  uint64_t reads = 0;
  // Reads that jump (random access) go to connections of the handle's own
  // and run without mutex, several at once (pgn_file_read). The pool is
  // made at the first such read and ended by the close; where the last of
  // those reads ended, so that a read going on from there (a sequential
  // run) goes through a window. Guarded by mutex.
  struct side_reader_pool* side_readers = nullptr;
  std::array<uint64_t, 8> side_read_ends{};
  uint64_t side_reads = 0;
  // Bumped by every write and truncate: extents looked up before may be
  // out of date. Guarded by mutex.
  uint64_t generation = 0;

  // True while the handle's session holds a live connection.
  bool connected() const;
  // A copy of path, taken under mutex.
  std::string current_path();
};

// Access flags of MI_OPEN_FILE_V2 for open(2) flags; false for access mode 3.
bool pgn_open_access_flags(int open_flags, uint32_t* access);

// *session_lost (when given) tells a failure because the handle's session had
// lost its connection, before or while asking the server.
int pgn_file_open(image_handle* ih, int open_flags, mode_t mode, bool* session_lost = nullptr);
// Always clears file_id. EIO when a step failed, else ESTALE when the
// session is gone, else 0.
int pgn_file_close(image_handle* ih);
// Byte count or a negated errno value.
int pgn_file_write(image_handle* ih, const void* buf, size_t size, off_t offset);
// The same, the bytes taken from `source` (memory or a pipe).
int pgn_file_write_from(image_handle* ih, write_source_t* source, size_t size, off_t offset);
int pgn_file_read(image_handle* ih, void* buf, size_t length, off_t offset);
int pgn_file_flush(image_handle* ih);
int pgn_file_fsync(image_handle* ih, int datasync);
// The size reported is at least the end of what was written through ih.
int pgn_file_stat(image_handle* ih, struct stat* st);
int pgn_file_set_times(image_handle* ih, const struct timespec tv[2]);
int pgn_file_set_mode(image_handle* ih, mode_t mode);
int pgn_file_set_owner(image_handle* ih, uid_t uid, gid_t gid);
int pgn_file_truncate(image_handle* ih, off_t size);
// The size the opener saw for the file just before it opened it (a stat or a
// listing within the attribute time-out), for a handle this open made:
// reads then ask the server for nothing past it that the kernel did not
// ask for (known_size). A stat of the handle that answers another size
// forgets it, so the kernel is never told a size the reads stop short of;
// so do the handle's writes and truncates. Ignored while the handle has
// bytes written and not yet stored.
void pgn_file_known_size(image_handle* ih, uint64_t size);
void pgn_file_set_path(image_handle* ih, const std::string& path);

// Callbacks of the caches; `ctx` is a cell holding the handle's address.
int pgn_bfst_write_cb(const void* data, uint64_t offset, size_t length, void* ctx);
int pgn_bfst_read_cb(void* buf, uint64_t offset, size_t length, void* ctx, size_t* count);
bool pgn_bfst_parts_cb(uint64_t offset, size_t length, void* ctx);
