// The per-image side of the data path, as far as this build has it: the
// image state exists, but no blob-store session can be connected yet, so an
// open that needs file data fails cleanly (EIO to the caller) instead of
// pretending to store anything.
#include <cerrno>
#include <cstdlib>

#include "common/com_util.h"
#include "common/log.h"
#include "common/pgn_file.h"
#include "common/pgnbfst.h"

struct pgnbfst_info_t {
  uint64_t segment_size;
  bool store_in_progress;
  bool backward_writes_allowed;
};

void pgnbfst_initialize_gp(image_handle* ih, uint64_t segment_size) {
  COM_ASSERT(ih->bfst_state == nullptr);
  ih->bfst_state = new pgnbfst_info_t{segment_size, false, false};
}

void pgnbfst_finalize_gp(image_handle* ih) {
  COM_ASSERT(ih->bfst_state != nullptr);
  delete ih->bfst_state;
  ih->bfst_state = nullptr;
}

int pgnbfst_connect_new_session_gp(image_handle* ih) {
  COM_ASSERT(ih->bfst_state != nullptr);
  PGN_LOG(3, "The file data path is not available in this build.\n");
  return MI_STS_ENOTSUP;
}

int pgnbfst_disconnect_gp(image_handle* ih) {
  COM_ASSERT(ih->bfst_state != nullptr);
  return 0;
}

int finish_blob_in_image_gp(image_handle*) { return 0; }

int pgnbfst_check_space(image_handle* ih, size_t) {
  COM_ASSERT(ih->bfst_state != nullptr);
  return MI_STS_ENOTSUP;
}

int pgnbfst_write_gp(image_handle*, const void*, size_t, uint64_t, size_t* written) {
  *written = 0;
  return MI_STS_ENOTSUP;
}

int pgnbfst_read_gp(image_handle*, void*, size_t, uint64_t, size_t* count) {
  *count = 0;
  return MI_STS_ENOTSUP;
}

void pgnbfst_notify_truncate(image_handle* ih, uint64_t) { COM_ASSERT(ih->bfst_state != nullptr); }

bool pgnbfst_store_in_progress(const pgnbfst_info_t* info) { return info->store_in_progress; }

void pgnbfst_allow_backward_writes(pgnbfst_info_t* info) { info->backward_writes_allowed = true; }

int read_ahead_cache_create(size_t, read_ahead_cb_t, void* ctx, read_ahead_cache_t**) {
  std::free(ctx);
  return ENOSYS;
}
int read_ahead_cache_destroy(read_ahead_cache_t*) { return EINVAL; }
int read_ahead_cache_read_gp(read_ahead_cache_t*, void*, uint64_t, size_t, size_t* count) {
  *count = 0;
  return EINVAL;
}
void read_ahead_cache_invalidate(read_ahead_cache_t*, uint64_t, uint64_t) {}

int write_behind_cache_create(size_t, write_behind_cb_t, void* ctx, write_behind_cache_t**) {
  std::free(ctx);
  return ENOSYS;
}
int write_behind_cache_destroy(write_behind_cache_t*) { return EINVAL; }
int write_behind_cache_flush(write_behind_cache_t*) { return EINVAL; }
int write_behind_cache_write(write_behind_cache_t*, const void*, uint64_t, size_t) { return EINVAL; }
