// The data path's boundary with the blob-store interface: process-wide
// start and end of the interface, the mapping of its result codes to MI
// statuses, and the standard log line of a failed interface call.
#pragma once

#include <cstdint>

typedef int32_t pgn_error_t;

// Initialises the blob-store interface under the given application name.
// 0, or (after logging "BFST API initialization failed.") the MI status the
// interface's code maps to. Call once per process, before the first session.
pgn_error_t pgnbfst_api_initialize_gp(const char* name);
// Finalises the interface; 0 or the mapped MI status (logged).
pgn_error_t pgnbfst_api_finalize_gp();
// The interface's version line.
const char* pgnbfst_api_version();

// MI status of an interface result code (0 stays 0; unknown codes give
// MI_STS_EINTERNAL).
pgn_error_t map_bfst_error(uint32_t code);

// One ERROR line "MESSAGE: 0xCODE [CODE TEXT]: ERROR TEXT" at the caller's
// source location. error_text may be null.
void log_bfst_error(const char* file, int line, uint32_t code, const char* error_text, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// ---- Per-image data path ----
//
// The data path as an open file sees it: per-image blob-store state, the
// data session, store and retrieve of its bytes, and the read-ahead and
// write-behind caches. All image operations run while the caller holds the
// image handle's mutex. Results are 0 or an MI status code unless noted;
// the caches give errno values.

#include <cstddef>

struct image_handle;
struct pgnbfst_info_t;
struct read_ahead_cache_t;
struct write_behind_cache_t;

// Creates the image's state (ih->bfst_state) from the segment size and the
// handle's open flags. The handle must not have one.
void pgnbfst_initialize_gp(image_handle* ih, uint64_t segment_size);
// Destroys ih->bfst_state and clears it. The handle must have one.
void pgnbfst_finalize_gp(image_handle* ih);
// Connects the image's blob-store session to the handle's MI server.
int pgnbfst_connect_new_session_gp(image_handle* ih);
// Finishes a store in progress and tears the session down; gives the result
// of finishing the store.
int pgnbfst_disconnect_gp(image_handle* ih);
// Finishes the BLOB being stored.
int finish_blob_in_image_gp(image_handle* ih);
// Reserves space on the server for `count` more bytes.
int pgnbfst_check_space(image_handle* ih, size_t count);
int pgnbfst_write_gp(image_handle* ih, const void* data, size_t length, uint64_t offset,
                     size_t* written);
int pgnbfst_read_gp(image_handle* ih, void* buf, size_t length, uint64_t offset, size_t* count);
// Everything from `length` on is gone.
void pgnbfst_notify_truncate(image_handle* ih, uint64_t length);

// State queries and switches the open-file code needs.
bool pgnbfst_store_in_progress(const pgnbfst_info_t* info);
void pgnbfst_allow_backward_writes(pgnbfst_info_t* info);

// Read callback: (buffer, offset, length, context, count out) -> errno.
typedef int (*read_ahead_cb_t)(void* buf, uint64_t offset, size_t length, void* ctx,
                               size_t* count);
// Write callback: (data, offset, length, context) -> errno.
typedef int (*write_behind_cb_t)(const void* data, uint64_t offset, size_t length, void* ctx);

// Creation takes ownership of `ctx` (freed with free() by destroy). EINVAL
// for size 0 or no callback, ENOMEM.
int read_ahead_cache_create(size_t size, read_ahead_cb_t cb, void* ctx, read_ahead_cache_t** out);
int read_ahead_cache_destroy(read_ahead_cache_t* cache);
int read_ahead_cache_read_gp(read_ahead_cache_t* cache, void* buf, uint64_t offset, size_t length,
                             size_t* count);
void read_ahead_cache_invalidate(read_ahead_cache_t* cache, uint64_t offset, uint64_t length);

int write_behind_cache_create(size_t size, write_behind_cb_t cb, void* ctx,
                              write_behind_cache_t** out);
// Frees without writing buffered bytes.
int write_behind_cache_destroy(write_behind_cache_t* cache);
int write_behind_cache_flush(write_behind_cache_t* cache);
int write_behind_cache_write(write_behind_cache_t* cache, const void* data, uint64_t offset,
                             size_t length);
