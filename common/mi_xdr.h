// MI message records and their XDR filters.
//
// Each filter is a plain XDR filter (stream, record) -> nonzero on success
// and serves all three modes: encode, decode (allocating strings and arrays
// into null pointers) and free (releasing them and nulling the pointers).
// A filter stops at the first failing primitive.
//
// Peer data is bounded: every decoded string and array is limited to what
// fits in one 4096-byte MI payload, so a hostile length or count fails the
// filter instead of making the client allocate what the payload cannot
// hold.
//
// In memory a record holds its fields in wire order; a string is a char*,
// an array a u32 count followed by a pointer to its elements.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t MI_XDR_PAYLOAD = 4096;
// Longest string that can occur in one payload.
constexpr uint32_t MI_XDR_MAX_STRING = MI_XDR_PAYLOAD;

enum mi_msg_id_t : uint32_t {
  MI_AUTHENTICATE_CLIENT = 0x20000006,
  MI_RESERVE_LSUSPACE = 0x20000011,
  MI_GET_VERSION = 0x20000018,
  MI_CONFIG_GET_AUTH_ATTR = 0x2000001b,
  MI_BFST_SET_EXTENT = 0x2000001c,
  MI_BFST_GET_EXTENT = 0x2000001d,
  MI_BFST_HOLD_TAG = 0x2000001e,
  MI_BFST_DROP_TAG = 0x2000001f,
  MI_BFST_SET_EXTENT_V2 = 0x20000033,
  MI_ADMIN_ALERT = 0x20000034,
  MI_BFST_SET_EXTENT_V3 = 0x20000035,
  MI_CLOSE_FILE = 0x20000037,
  MI_CHECK_SPACE = 0x20000039,
  MI_MKDIR = 0x2000003a,
  MI_RMDIR = 0x2000003b,
  MI_UNLINK = 0x2000003c,
  MI_RENAME = 0x2000003d,
  MI_STAT = 0x2000003e,
  MI_SET_ATTR = 0x2000003f,
  MI_OPEN_DIR = 0x20000040,
  MI_CLOSE_DIR = 0x20000041,
  MI_READ_DIR = 0x20000042,
  MI_TRUNCATE = 0x20000043,
  MI_FSYNC = 0x20000044,
  MI_OPEN_FILE_V2 = 0x20000045,
  MI_SYMLINK = 0x20000046,
  MI_READLINK = 0x20000047,
  MI_STATFS = 0x20000048,
  MI_CLIENT_INFO = 0x20000049,
  MI_GET_IP_ADDRESSES = 0x2000004a,
  MI_IDENTITY = 0x2000004b,
};

enum : int32_t { MI_DIR_REQUEST = 0, MI_DIR_REPLY = 1 };
enum : int32_t { MI_AUTH_KIND_PLAIN = 0, MI_AUTH_KIND_DIGEST = 1 };

// Common header of every request and reply buffer (36 bytes on the wire).
struct mi_header {
  uint64_t hdr_reserved1;
  uint64_t hdr_timestamp;
  int32_t hdr_direction;  // enum: 0 request, 1 reply
  int32_t hdr_msg_id;     // enum: the message id
  uint64_t hdr_reserved2;
  int32_t hdr_reserved3;
};

struct mi_time {
  int64_t tv_sec;
  int64_t tv_nsec;
};

// Names a file: by path (by_handle 0) or by server handle (1).
struct mi_object {
  bool_t by_handle;
  char* path;
  uint64_t handle;
};

struct mi_file_attr {
  uint64_t dev;
  uint64_t ino;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t rdev;
  uint64_t size;
  mi_time atime;
  mi_time mtime;
  mi_time ctime;
  uint32_t blksize;
  uint64_t blocks;
};

struct mi_dir_entry {
  char* name;
  mi_file_attr attr;
};

struct mi_auth_credential {
  int32_t kind;  // 0: user, password; 1: user, digest
  char* user;
  char* password;
  uint8_t digest[16];
};

struct mi_auth_attr {
  int32_t kind;  // 0: nothing; 1: challenge
  uint8_t challenge[64];
};

struct mi_rec_a {
  char* s1;
  char* s2;
  char* s3;
  char* s4;
  uint32_t u1;
  uint32_t u2;
  char* s5;
};

struct mi_rec_a_ext {
  mi_rec_a a;
  char* s6;
  char* s7;
  uint64_t x1;
  uint64_t x2;
  uint32_t y1;
  uint32_t y2;
};

struct mi_rec_b_inner {
  char* s;
  uint32_t a;
  uint32_t b;
};

struct mi_rec_b {
  char* s1;
  char* s2;
  char* s3;
  char* s4;
  uint32_t u1;
  uint32_t u2;
  char* s5;
  char* n1;
  char* n2;
  mi_rec_b_inner inner;
  uint32_t v1;
  int32_t e;
  uint32_t v2;
  uint32_t v3;
  char* t1;
  char* t2;
};

// Plain status reply.
struct mi_status_reply {
  int32_t status;
};

// Session.
struct mi_get_auth_attr_req {
  int32_t kind;
};
struct mi_get_auth_attr_reply {
  int32_t status;
  mi_auth_attr attr;
};
struct mi_get_version_req {
  char* client;
  int32_t min_version;
  int32_t max_version;
  int32_t operating_version;
};
struct mi_get_version_reply {
  int32_t status;
  int32_t version;  // low 16 bits ost version, high 16 bits MI protocol
};
struct mi_client_info_req {
  char* description;
};

// Files and directories.
struct mi_open_file_req {
  uint32_t flags;
  char* path;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
};
struct mi_open_file_reply {
  int32_t status;
  uint32_t image_flags;
  uint64_t handle;
};
struct mi_close_file_req {
  uint32_t flags;
  uint64_t handle;
};
struct mi_status_u32_reply {
  int32_t status;
  uint32_t value;
};
struct mi_stat_reply {
  int32_t status;
  mi_file_attr attr;
};
struct mi_set_attr_req {
  mi_object obj;
  bool_t set_mode;
  bool_t set_uid;
  bool_t set_gid;
  bool_t set_atime;
  bool_t set_mtime;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  mi_time atime;
  mi_time mtime;
};
struct mi_truncate_req {
  mi_object obj;
  uint64_t size;
};
struct mi_fsync_req {
  uint64_t handle;
  bool_t datasync;
};
struct mi_mkdir_req {
  char* path;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
};
struct mi_path_req {
  char* path;
};
struct mi_rename_req {
  char* old_path;
  char* new_path;
};
struct mi_symlink_req {
  char* target;
  char* path;
  uint32_t uid;
  uint32_t gid;
};
struct mi_readlink_reply {
  int32_t status;
  char* target;
};
struct mi_statfs_reply {
  int32_t status;
  uint64_t bsize;
  uint64_t frsize;
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  uint64_t favail;
  uint64_t fsid;
  uint64_t flag;
  uint64_t namemax;
};
struct mi_open_dir_reply {
  int32_t status;
  uint64_t handle;
};
struct mi_handle_req {
  uint64_t handle;
};
struct mi_read_dir_req {
  uint64_t handle;
  uint64_t offset;
  uint32_t count;
};
struct mi_read_dir_reply {
  int32_t status;
  uint64_t next_offset;
  struct {
    uint32_t entries_len;
    mi_dir_entry* entries_val;
  } entries;
};

// Data path.
struct mi_handle_size_req {
  uint64_t handle;
  uint64_t size;
};
struct mi_get_extent_req {
  uint64_t handle;
  uint64_t offset;
};
struct mi_get_extent_reply {
  int32_t status;
  char* tag;
  uint64_t tag_offset;
  uint64_t length;
};
struct mi_tag_req {
  uint64_t handle;
  char* tag;
};
struct mi_set_extent_req {
  uint64_t handle;
  uint64_t offset;
  char* tag;
  uint64_t tag_offset;
  uint64_t length;
  uint64_t link[4];
  uint64_t store_ms;
  // Version 2 adds these three.
  uint64_t bytes_input;
  uint64_t unique_before;
  uint64_t unique_after;
  // Version 3 adds these six.
  uint64_t ingest_data;
  uint64_t ingest_unique;
  uint64_t ingest_synth;
  uint64_t data_extents;
  uint64_t synth_extents;
  uint64_t close_ms;
};
struct mi_admin_alert_req {
  uint64_t handle;
  uint64_t pid;
  uint64_t duration;
  char* text;
  uint64_t flags;
};

// Path optimiser.
struct mi_ip_address {
  char* address;
  uint64_t a;
  uint64_t b;
};
struct mi_byte_array {
  uint32_t len;
  uint8_t* val;
};
struct mi_get_ip_addresses_reply {
  int32_t status;
  struct {
    uint32_t addresses_len;
    mi_ip_address* addresses_val;
  } addresses;
  mi_byte_array server_id;
};
struct mi_identity_reply {
  int32_t status;
  mi_byte_array server_id;
};

bool_t xdr_mi_header(XDR* x, mi_header* r);
bool_t xdr_mi_time(XDR* x, mi_time* r);
bool_t xdr_mi_object(XDR* x, mi_object* r);
bool_t xdr_mi_file_attr(XDR* x, mi_file_attr* r);
bool_t xdr_mi_dir_entry(XDR* x, mi_dir_entry* r);
bool_t xdr_mi_auth_credential(XDR* x, mi_auth_credential* r);
bool_t xdr_mi_auth_attr(XDR* x, mi_auth_attr* r);
bool_t xdr_mi_rec_a(XDR* x, mi_rec_a* r);
bool_t xdr_mi_rec_a_ext(XDR* x, mi_rec_a_ext* r);
bool_t xdr_mi_rec_b(XDR* x, mi_rec_b* r);
bool_t xdr_mi_status_reply(XDR* x, mi_status_reply* r);
bool_t xdr_mi_get_auth_attr_req(XDR* x, mi_get_auth_attr_req* r);
bool_t xdr_mi_get_auth_attr_reply(XDR* x, mi_get_auth_attr_reply* r);
bool_t xdr_mi_get_version_req(XDR* x, mi_get_version_req* r);
bool_t xdr_mi_get_version_reply(XDR* x, mi_get_version_reply* r);
bool_t xdr_mi_client_info_req(XDR* x, mi_client_info_req* r);
bool_t xdr_mi_open_file_req(XDR* x, mi_open_file_req* r);
bool_t xdr_mi_open_file_reply(XDR* x, mi_open_file_reply* r);
bool_t xdr_mi_close_file_req(XDR* x, mi_close_file_req* r);
bool_t xdr_mi_status_u32_reply(XDR* x, mi_status_u32_reply* r);
bool_t xdr_mi_stat_reply(XDR* x, mi_stat_reply* r);
bool_t xdr_mi_set_attr_req(XDR* x, mi_set_attr_req* r);
bool_t xdr_mi_truncate_req(XDR* x, mi_truncate_req* r);
bool_t xdr_mi_fsync_req(XDR* x, mi_fsync_req* r);
bool_t xdr_mi_mkdir_req(XDR* x, mi_mkdir_req* r);
bool_t xdr_mi_path_req(XDR* x, mi_path_req* r);
bool_t xdr_mi_rename_req(XDR* x, mi_rename_req* r);
bool_t xdr_mi_symlink_req(XDR* x, mi_symlink_req* r);
bool_t xdr_mi_readlink_reply(XDR* x, mi_readlink_reply* r);
bool_t xdr_mi_statfs_reply(XDR* x, mi_statfs_reply* r);
bool_t xdr_mi_open_dir_reply(XDR* x, mi_open_dir_reply* r);
bool_t xdr_mi_handle_req(XDR* x, mi_handle_req* r);
bool_t xdr_mi_read_dir_req(XDR* x, mi_read_dir_req* r);
bool_t xdr_mi_read_dir_reply(XDR* x, mi_read_dir_reply* r);
bool_t xdr_mi_handle_size_req(XDR* x, mi_handle_size_req* r);
bool_t xdr_mi_get_extent_req(XDR* x, mi_get_extent_req* r);
bool_t xdr_mi_get_extent_reply(XDR* x, mi_get_extent_reply* r);
bool_t xdr_mi_tag_req(XDR* x, mi_tag_req* r);
bool_t xdr_mi_set_extent_v1_req(XDR* x, mi_set_extent_req* r);
bool_t xdr_mi_set_extent_v2_req(XDR* x, mi_set_extent_req* r);
bool_t xdr_mi_set_extent_v3_req(XDR* x, mi_set_extent_req* r);
bool_t xdr_mi_admin_alert_req(XDR* x, mi_admin_alert_req* r);
bool_t xdr_mi_get_ip_addresses_reply(XDR* x, mi_get_ip_addresses_reply* r);
bool_t xdr_mi_identity_reply(XDR* x, mi_identity_reply* r);

// ---------------------------------------------------------------------------
// Records the protocol defines but the client never sends or receives. Kept
// so every filter of the message format exists in one place.

// A string of at most N characters.
template <unsigned N>
struct mi_bstring {
  char* s;
};

struct mi_rec_c {
  char* s1;
  uint32_t u1;
  uint32_t u2;
  mi_bstring<1024> s2;
  char* s3;
  uint32_t u3;
  uint32_t u4;
  uint64_t x1;
  uint64_t x2;
  uint64_t x3;
  mi_bstring<64> s4;
};
struct mi_rec_c_ext {
  mi_rec_c c;
  uint32_t u5;
  uint32_t u6;
};
struct mi_rec_c_totals {
  char* name;
  mi_rec_c c;
  uint64_t totals[5];
};
struct mi_rec_c_ext_totals {
  char* name;
  mi_rec_c_ext c;
  uint64_t totals[5];
};
struct mi_rec_e {
  char* s1;
  uint32_t u1;
  uint32_t u2;
  uint32_t u3;
  uint32_t v[65];
  int32_t e[8];
  char* s2;
};
struct mi_rec_d {
  uint64_t x1;
  mi_rec_b b;
  char* s1;
  char* s2;
  uint64_t x2;
  uint64_t x3;
  uint32_t u1;
  uint32_t u2;
};
// Selected by kind 1..5; any other kind fails the filter.
struct mi_union5 {
  int32_t kind;
  struct {
    char* s;
    uint64_t x;
    int32_t i;
    mi_bstring<2048> text;
  } k1;
  struct {
    uint64_t x;
    mi_rec_c_totals c;
    mi_bstring<2048> text;
  } k2;
  struct {
    int32_t i;
    char* s;
    mi_bstring<2048> text;
  } k34;
  struct {
    uint64_t x;
    mi_rec_d d;
    mi_bstring<2048> text;
  } k5;
};
// Kind 0 {u64, mi_rec_e} or 1 {string, u64, array of mi_rec_d}.
struct mi_union2a {
  int32_t kind;
  struct {
    uint64_t x;
    mi_rec_e e;
  } k0;
  struct {
    char* s;
    uint64_t x;
    struct {
      uint32_t len;
      mi_rec_d* val;
    } d;
  } k1;
};
// Kind 0 {u64, enum, int} or 1 the five-arm union.
struct mi_union2b {
  int32_t kind;
  struct {
    uint64_t x;
    int32_t e;
    int32_t i;
  } k0;
  mi_union5 k1;
};

bool_t xdr_mi_rec_c(XDR* x, mi_rec_c* r);
bool_t xdr_mi_rec_c_ext(XDR* x, mi_rec_c_ext* r);
bool_t xdr_mi_rec_c_totals(XDR* x, mi_rec_c_totals* r);
bool_t xdr_mi_rec_c_ext_totals(XDR* x, mi_rec_c_ext_totals* r);
bool_t xdr_mi_rec_e(XDR* x, mi_rec_e* r);
bool_t xdr_mi_rec_d(XDR* x, mi_rec_d* r);
bool_t xdr_mi_union5(XDR* x, mi_union5* r);
bool_t xdr_mi_union2a(XDR* x, mi_union2a* r);
bool_t xdr_mi_union2b(XDR* x, mi_union2b* r);
