// Private to the data-mover client (lib/dm_client.cpp, lib/dm_file.cpp) and
// its fuzz driver: the client record, pooled messages and the handlers of
// arriving messages.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "lib/dm.h"
#include "lib/xcomm.h"

// What a pooled message is doing; lives in the message's own data area.
enum : int { DM_IO_FREE = 0, DM_IO_READ = 1, DM_IO_WRITE = 2, DM_IO_RECV = 3 };

struct dm_io_extra_t {
  int kind;
  dmc_file_t* df;
  dmoff_t off;
  uint32_t len;
  pcache_ent_t* page;  // the page the request (or received data) holds a reference to
  bool landed;         // a read's data has arrived (or failed); counted once
  uint8_t hdr[16];     // the encoded data-mover header
};

struct dm_client_t {
  pthread_mutex_t mutex;  // the message pool and the file-slot list
  int max_pend;
  int free_msg_cnt;                 // mutex
  std::vector<xcomm_msg_t*> pool;   // mutex
  std::vector<xcomm_msg_t*> all_msgs;
  int free_file_cnt;                // mutex
  dmc_file_t* free_head;            // mutex
  dmc_file_t* free_tail;            // mutex
  dmc_file_t files[DM_MAX_FILES];
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  bool endp_up;
  pcache_t* pc;
  uint32_t pref_bsz, pref_compress, pref_dedup;
  uint16_t pref_reserve_mb;
  char rmt_name[255];
  int pg_cnt;
  uint64_t cache_sz;
  void* log_ctx;
  uint32_t flags;  // DM_CLIENT_TLS_REQUIRED
  char tls_dir[256];
  int deadline_ms;
  int fault;  // a peer fault that shut the connection down (-808, -711)
  char shadow_dir[4096];
};

enum : uint32_t { DM_CLIENT_TLS_REQUIRED = 0x2 };

constexpr int DM_POOLED_FLAG = 0x444d;

dm_io_extra_t* dm_extra(xcomm_msg_t* m);
// Cache pages of a new client: 128, or 4 when small; DMC_PAGE_CNT, when it
// is a whole decimal number, instead (kept within 4..4096).
int dm_page_count(int small);
// Adds n messages to the pool; false when memory runs out.
bool dm_msg_init(dm_client_t* dc, int n);
xcomm_msg_t* dm_new_io_msg(dm_client_t* dc);
void dm_free_io_msg(dm_client_t* dc, xcomm_msg_t* m);
int dm_release_msg(xcomm_msg_t* m);
int dm_send_msg(dm_client_t* dc, xcomm_msg_t* m);
int dm_send_req(dm_client_t* dc, xcomm_msg_t* m);
// A pooled message, pumping replies while none is free; null with *rc set.
xcomm_msg_t* dm_get_io_msg(dm_client_t* dc, int* rc);
// The receive-buffer allocator of the client's endpoint.
xcomm_msg_t* dm_io_rd_msg(xcomm_endp_t* endp, xcomm_fd_t* fd, const xcomm_hdr_t* hdr);
// Completion callbacks of pooled read and write requests.
void dm_io_rd_done(xcomm_msg_t* req);
void dm_io_wrt_cb(xcomm_msg_t* req);
// Handles one collected message (a pooled request and its reply).
int dm_handle_msg(dm_client_t* dc, xcomm_msg_t* m);
int dm_rmt_read(dm_client_t* dc, dmc_file_t* df, dmoff_t off, uint32_t len);
int dm_rmt_write(dm_client_t* dc, dmc_file_t* df, dmoff_t off, pcache_ent_t* page, uint32_t base, uint32_t len,
                 bool sync);
// Records a peer's breach: the file (if any) keeps code, the connection is
// shut down. Returns code.
int dm_peer_fault(dm_client_t* dc, dmc_file_t* df, int code);
// The file's pending error, cleared as it is reported; the client's fault
// first.
int dm_take_error(dm_client_t* dc, dmc_file_t* df);
void dm_encode_req_hdr(uint8_t* dst, uint8_t cmd, uint32_t len, uint32_t handle, dmoff_t off);
// A request of the given body (header first) sent and waited for; its
// reply's header in *rh and body (after the header) in *rest.
int dm_exchange(dm_client_t* dc, const std::vector<uint8_t>& body, dm_msg_hdr_t* rh, std::vector<uint8_t>* rest);
bool dm_slot_valid(const dm_client_t* dc, uint16_t slot);
void dm_client_file_put(dm_client_t* dc, dmc_file_t* df);

#define DMLOG(dc, level, ...) dm_log((dc) ? (dc)->log_ctx : nullptr, __LINE__, (level), __VA_ARGS__)
