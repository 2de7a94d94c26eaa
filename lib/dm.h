// Data-mover client: the process-wide transport socket options and the
// data mover's own log line. The options apply to every socket the transport
// creates (the MI connection included); they are set at start-up before any
// connection exists and read afterwards without locking.
#pragma once

// Option numbers of dm_set_option / dm_get_option.
enum dm_option_t {
  DM_OPT_SO_RCVBUF = 1,      // default 5242880; applied when not 0
  DM_OPT_SO_SNDBUF = 2,      // default 2097152; applied when not 0
  DM_OPT_TCP_NODELAY = 3,    // stored as 0 or 1; default 1 (on)
  DM_OPT_TCP_KEEPIDLE = 4,   // default -1; applied when above 0
  DM_OPT_TCP_KEEPCNT = 5,    // default -1; applied when above 0
  DM_OPT_TCP_KEEPINTVL = 6,  // default -1; applied when above 0
};

// Sets option `opt` from a 4-byte value. 0, or -813 (DM_ERR_INVALID_LEN) for
// another size or an unknown option.
int dm_set_option(int opt, const void* val, int valsize);

// Copies option `opt` into *val (4 bytes). 0 or -813 as above.
int dm_get_option(int opt, void* val, int valsize);

// Formats into 1024 bytes and hands the text to the program's log function
// with the client's log context (null here); dropped while none is set.
void dm_log(void* log_ctx, unsigned long line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// ---------------------------------------------------------------------------
// The data-mover client: files on a data-mover service, moved in pages of
// the client's page cache (lib/pcache.h) backed by local shadow files
// (lib/file_io.h), over one transport connection (lib/xcomm.h).
//
// Messages: every request is a transport request whose body starts with the
// 16-byte data-mover header (lib/xcomm_marshal.h). Reads and writes travel
// in pooled messages without waiting (read data is received straight into
// the page it belongs to, by dm_io_rd_msg); every other request waits for
// its reply for at most the client's deadline (dm_send_req). Replies of the
// pooled messages are handled by dm_waitfor_io_msgs on the thread that
// calls into the client.
//
// A peer that breaks the protocol (a message that is no reply or
// acknowledgement, read data for no pending read, at another offset or
// longer than asked, a reply naming no open file) gets its connection shut
// down; the file concerned keeps -808 (DM_ERR_BADMSG) as its error, and
// every request then pending fails. A request not answered within the
// deadline shuts the connection down the same way with -711.
//
// Thread rule: a client is used by one thread at a time; its mutex guards
// only the message pool and the file-slot list.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "lib/dm_errors.h"
#include "lib/pcache.h"

// Commands of the data-mover header.
enum : uint8_t {
  DM_CMD_CONFIG = 0,
  DM_CMD_OPEN = 1,
  DM_CMD_CLOSE = 2,
  DM_CMD_READ = 3,
  DM_CMD_WRITE = 4,
  DM_CMD_DELETE = 7,
  DM_CMD_SYNC_RELEASE = 8,  // the second sync form
  DM_CMD_SYNC = 9,          // the first sync form
  DM_CMD_SET_XATTR = 10,
  DM_CMD_GET_XATTR = 11,
};

// Open modes of the open request.
enum : uint32_t {
  DM_MODE_RDWR = 1,
  DM_MODE_CREAT = 2,
  DM_MODE_TRUNC = 4,
  DM_MODE_RDONLY = 8,
};

constexpr uint32_t DM_PAGE_SIZE = 262144;
constexpr int DM_MAX_FILES = 32;
constexpr int DM_MAX_PEND = 256;
constexpr uint16_t DM_DEFAULT_PORT = 5900;
constexpr size_t DM_PATH_MAX = 254;
constexpr uint64_t DM_MAX_OFFSET = 0x400000000000ull;  // 64 TiB
constexpr uint32_t DM_MAX_READ = 0x7effff;
constexpr int DM_DEFAULT_DEADLINE_MS = 60000;

struct dm_client_t;

struct dm_file_stats_t {
  uint32_t uid, gid, attr1, attr2;
  uint64_t sz;
};

// One of a client's 32 file slots (dm_file_open .. dm_file_close).
struct dmc_file_t {
  file_t* f;        // the shadow file; null while the slot is free
  uint32_t handle;  // server handle << 16 | slot, as the open reply set it
  dmc_file_t* next;
  uint16_t slot;
  uint16_t flags;  // DMC_FILE_RESERVE
  dm_file_stats_t stats;
  dm_client_t* dc;
  uint32_t in_use;
  dmoff_t cl_ra_start, cl_ra_end;  // the read-ahead window
  uint32_t ra_factor;
  uint32_t ra_started;
  uint64_t reserve_left;
  int rd_pending;  // read requests whose data has not landed yet
};

enum : uint16_t { DMC_FILE_RESERVE = 0x10 };

// The services look-up of dm_client_init: the port of a tcp service name,
// or -1 when there is none. Tests replace it.
extern int (*dm_service_port)(const char* name);

// Connects to the data-mover service of host (port 0: a service picked from
// the services database, see the implementation) and agrees on its
// session attributes. small: a cache of 4 pages instead of 128
// (DMC_PAGE_CNT overrides, 4..4096). tls_dir: certificates for TLS, with
// tls_required refusing a plain server. The client, *errp 0; or null with
// *errp the error. Free with dm_client_shutdown.
dm_client_t* dm_client_init(const char* host, int port, void* log_ctx, int small, const char* tls_dir,
                            int tls_required, int* errp);
void dm_client_shutdown(dm_client_t* dc);
// How long a waiting request may wait for its reply (default 60 s).
void dm_client_set_deadline(dm_client_t* dc, int ms);
// The client's remote name ("PORT@HOST" or "SERVICE@HOST"), page count,
// and the session attributes the server answered.
const char* dm_client_remote(const dm_client_t* dc);
int dm_client_page_count(const dm_client_t* dc);
uint32_t dm_client_pref_bsz(const dm_client_t* dc);
uint16_t dm_client_pref_reserve_mb(const dm_client_t* dc);
pcache_t* dm_client_cache(dm_client_t* dc);
// The private directory the shadow files are made in (mode 0700).
const char* dm_client_shadow_dir(const dm_client_t* dc);
// Waits for up to n arriving messages and handles each. 0, -711 when none
// came within 30 s, or the error of a broken message or connection.
int dm_waitfor_io_msgs(dm_client_t* dc, int n);
// Pooled messages free now, and how many pending requests the endpoint has.
int dm_client_free_msgs(dm_client_t* dc);

// File operations. Results: 0, a positive server status (an errno value),
// or a negative library code; reads and writes return a byte count, or the
// server's status negated, or a negative library code. Errors met on
// replies that were not waited for stay with the file and come back (once)
// from its next call.
dmc_file_t* dm_file_open(dm_client_t* dc, const char* path, int flags, int* errp);
int dm_file_close(dmc_file_t* df);
int dm_file_sync(dmc_file_t* df);
int dm_file_sync_release(dmc_file_t* df);
int dm_file_delete(dm_client_t* dc, const char* path);
int dm_file_stat(dmc_file_t* df, struct stat* st);
int dm_file_write(dmc_file_t* df, const void* data, dmoff_t off, int len);
int dm_file_write_sync(dmc_file_t* df, const void* data, dmoff_t off, int len);
int dm_read_ra(dmc_file_t* df, void* buf, dmoff_t off, int len, unsigned char* digest);
// Exactly one of df and path. Set: 0 or the server's status. Get: *len is
// the buffer's size in, the value's length out (also for status 34, when
// the buffer is too small).
int dm_set_xattr(dm_client_t* dc, dmc_file_t* df, const char* path, const char* name, const void* value,
                 size_t len);
int dm_get_xattr(dm_client_t* dc, dmc_file_t* df, const char* path, const char* name, void* value,
                 size_t* len);
