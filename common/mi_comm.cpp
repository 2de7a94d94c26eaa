#include "common/mi_comm.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/mi_xdr_i.h"
#include "lib/ost_mi.h"

using mi_xdr::generic;
using mi_xdr::xdr_generic;

namespace {

struct Side {
  mi_xdr_filter fn;
  size_t size;
};

template <typename R, bool_t (*F)(XDR*, R*)>
bool_t thunk(XDR* x, void* p) {
  return F(x, static_cast<R*>(p));
}

template <typename R, bool_t (*F)(XDR*, R*)>
constexpr Side rec() {
  return {thunk<R, F>, sizeof(R)};
}

template <typename... T>
constexpr Side gen() {
  return {xdr_generic<T...>, sizeof(generic<T...>)};
}

constexpr Side kNone{nullptr, 0};

using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;  // int and enum alike: 4 signed bytes
using str = char*;

constexpr mi_message_desc row(uint32_t id, uint64_t flag, Side rq, Side rp) {
  return {id, 9, 0, flag, rq.fn, rq.size, rp.fn, rp.size};
}

constexpr Side kStatus = rec<mi_status_reply, xdr_mi_status_reply>();
constexpr Side kStatusU64 = gen<i32, u64>();
constexpr Side kPath = rec<mi_path_req, xdr_mi_path_req>();
constexpr Side kHandle = rec<mi_handle_req, xdr_mi_handle_req>();
constexpr Side kStrRecAInt = gen<str, mi_rec_a, i32>();
constexpr Side kStrRecAIntInt = gen<str, mi_rec_a, i32, i32>();

int64_t now_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// Destroys an XDR memory stream on scope exit.
struct Stream {
  XDR x;
  bool open = false;
  ~Stream() {
    if (open) xdr_destroy(&x);
  }
};

}  // namespace

const mi_message_desc mi_messages[] = {
    row(0x20000001, 0, gen<i32>(), gen<i32>()),
    row(0x20000002, 0, gen<str, i32>(), gen<mi_auth_attr, i32>()),
    row(0x20000003, 1, kNone, kStatus),
    row(MI_AUTHENTICATE_CLIENT, 1, rec<mi_auth_credential, xdr_mi_auth_credential>(), kStatus),
    row(0x2000000b, 1, gen<u64, u64, u64, str, str, str, str, u64, i32, u32>(), kStatusU64),
    row(0x2000000d, 1, kStrRecAInt, kStatusU64),
    row(0x2000000e, 1, kStrRecAInt, kStatus),
    row(0x2000000f, 1, kStrRecAInt, kStatusU64),
    row(0x20000010, 1, gen<u64, i32>(), kStatus),
    row(MI_RESERVE_LSUSPACE, 1, rec<mi_handle_size_req, xdr_mi_handle_size_req>(), kStatus),
    row(0x20000012, 1, gen<u64, u64>(), kStatus),
    row(0x20000013, 1, gen<u64>(), gen<i32, mi_rec_a_ext>()),
    row(0x20000014, 1, gen<str, mi_rec_a>(), gen<i32, mi_rec_a_ext>()),
    row(0x20000015, 1, gen<str, i32>(), kStatusU64),
    row(0x20000016, 1, gen<u64>(), kStatus),
    row(0x20000017, 1, gen<u64>(), gen<i32, mi_rec_a>()),
    row(MI_GET_VERSION, 1, rec<mi_get_version_req, xdr_mi_get_version_req>(),
        rec<mi_get_version_reply, xdr_mi_get_version_reply>()),
    row(0x20000019, 1, kStrRecAInt, gen<i32, u64, i32>()),
    row(0x2000001a, 1, kStrRecAInt, gen<i32, u64, i32>()),
    row(MI_CONFIG_GET_AUTH_ATTR, 0, rec<mi_get_auth_attr_req, xdr_mi_get_auth_attr_req>(),
        rec<mi_get_auth_attr_reply, xdr_mi_get_auth_attr_reply>()),
    row(MI_BFST_SET_EXTENT, 1, rec<mi_set_extent_req, xdr_mi_set_extent_v1_req>(), kStatus),
    row(MI_BFST_GET_EXTENT, 1, rec<mi_get_extent_req, xdr_mi_get_extent_req>(),
        rec<mi_get_extent_reply, xdr_mi_get_extent_reply>()),
    row(MI_BFST_HOLD_TAG, 1, rec<mi_tag_req, xdr_mi_tag_req>(), kStatus),
    row(MI_BFST_DROP_TAG, 1, rec<mi_tag_req, xdr_mi_tag_req>(), kStatus),
    row(0x20000020, 1, kStrRecAIntInt, gen<i32, u64, i32, i32>()),
    row(0x20000021, 1, kStrRecAIntInt, gen<i32, u64, i32, i32>()),
    row(0x20000022, 1, gen<str>(), gen<i32, u64, u32>()),
    row(0x20000023, 1, gen<u64, u64, u64, u64, u64>(), kStatusU64),
    row(0x20000024, 1, gen<i32>(), gen<i32, str>()),
    row(0x20000028, 1, gen<str, i32, mi_rec_b, str, mi_rec_b, str, i32>(), gen<i32, str>()),
    row(0x20000029, 1, gen<str>(), kStatus),
    row(0x2000002a, 1, gen<str, i32>(), gen<i32, u64, u32>()),
    row(0x20000032, 1, gen<str>(), gen<i32, str>()),
    row(MI_BFST_SET_EXTENT_V2, 1, rec<mi_set_extent_req, xdr_mi_set_extent_v2_req>(), kStatus),
    row(MI_ADMIN_ALERT, 1, rec<mi_admin_alert_req, xdr_mi_admin_alert_req>(), kStatus),
    row(MI_BFST_SET_EXTENT_V3, 1, rec<mi_set_extent_req, xdr_mi_set_extent_v3_req>(), kStatus),
    row(0x20000036, 1, gen<u32, str>(), gen<i32, u32, u64>()),
    row(MI_CLOSE_FILE, 1, rec<mi_close_file_req, xdr_mi_close_file_req>(),
        rec<mi_status_u32_reply, xdr_mi_status_u32_reply>()),
    row(0x20000038, 1, gen<u32>(), gen<i32, i32>()),
    row(MI_CHECK_SPACE, 1, rec<mi_close_file_req, xdr_mi_close_file_req>(),
        rec<mi_status_u32_reply, xdr_mi_status_u32_reply>()),
    row(MI_MKDIR, 1, rec<mi_mkdir_req, xdr_mi_mkdir_req>(), kStatus),
    row(MI_RMDIR, 1, kPath, kStatus),
    row(MI_UNLINK, 1, kPath, kStatus),
    row(MI_RENAME, 1, rec<mi_rename_req, xdr_mi_rename_req>(), kStatus),
    row(MI_STAT, 1, rec<mi_object, xdr_mi_object>(), rec<mi_stat_reply, xdr_mi_stat_reply>()),
    row(MI_SET_ATTR, 1, rec<mi_set_attr_req, xdr_mi_set_attr_req>(), kStatus),
    row(MI_OPEN_DIR, 1, kPath, rec<mi_open_dir_reply, xdr_mi_open_dir_reply>()),
    row(MI_CLOSE_DIR, 1, kHandle, kStatus),
    row(MI_READ_DIR, 1, rec<mi_read_dir_req, xdr_mi_read_dir_req>(),
        rec<mi_read_dir_reply, xdr_mi_read_dir_reply>()),
    row(MI_TRUNCATE, 1, rec<mi_truncate_req, xdr_mi_truncate_req>(), kStatus),
    row(MI_FSYNC, 1, rec<mi_fsync_req, xdr_mi_fsync_req>(), kStatus),
    row(MI_OPEN_FILE_V2, 1, rec<mi_open_file_req, xdr_mi_open_file_req>(),
        rec<mi_open_file_reply, xdr_mi_open_file_reply>()),
    row(MI_SYMLINK, 1, rec<mi_symlink_req, xdr_mi_symlink_req>(), kStatus),
    row(MI_READLINK, 1, kPath, rec<mi_readlink_reply, xdr_mi_readlink_reply>()),
    row(MI_STATFS, 1, kPath, rec<mi_statfs_reply, xdr_mi_statfs_reply>()),
    row(MI_CLIENT_INFO, 1, rec<mi_client_info_req, xdr_mi_client_info_req>(), kNone),
    row(MI_GET_IP_ADDRESSES, 0, kNone, rec<mi_get_ip_addresses_reply, xdr_mi_get_ip_addresses_reply>()),
    row(MI_IDENTITY, 0, kNone, rec<mi_identity_reply, xdr_mi_identity_reply>()),
};

const size_t mi_message_count = sizeof mi_messages / sizeof mi_messages[0];

const mi_message_desc* mi_find_message(uint32_t id) {
  for (size_t i = 0; i < mi_message_count; ++i) {
    if (mi_messages[i].id == id) return &mi_messages[i];
  }
  return nullptr;
}

namespace {

using Buffer = std::unique_ptr<char, decltype(&std::free)>;

// Checks the records against the table row of id. 0 or the errno of
// miSendRequest.
int check_records(const mi_message_desc** desc, uint32_t id, const void* request, const void* reply) {
  const mi_message_desc* d = mi_find_message(id);
  if (d == nullptr) return EBADMSG;
  if ((d->request != nullptr) != (request != nullptr)) {
    PGN_LOG(3, "%s: req_data doesn't match request handling for message %d\n", "miSendRequest",
            static_cast<int>(id));
    return EINVAL;
  }
  if ((d->reply != nullptr) != (reply != nullptr)) {
    PGN_LOG(3, "%s: reply_data doesn't match reply handling for message %d\n", "miSendRequest",
            static_cast<int>(id));
    return EINVAL;
  }
  *desc = d;
  return 0;
}

// The request buffer: MI header and body. 0 or an errno.
int encode_request(const mi_message_desc* d, uint32_t id, void* request, Buffer* out) {
  const size_t req_size = ost_mi_max_request_size();
  mi_header hdr{0, static_cast<uint64_t>(now_seconds()), MI_DIR_REQUEST, static_cast<int32_t>(id), 0, 0};
  Buffer buf(static_cast<char*>(std::calloc(1, req_size)), &std::free);
  if (!buf) return ENOMEM;
  Stream enc;
  xdrmem_create(&enc.x, buf.get(), static_cast<u_int>(req_size), XDR_ENCODE);
  enc.open = true;
  if (!xdr_mi_header(&enc.x, &hdr)) {
    PGN_LOG(3, "request xdr_mi_header failed\n");
    return ERANGE;
  }
  if (d->request != nullptr && !d->request(&enc.x, request)) {
    PGN_LOG(3, "xdr_request failed\n");
    // A record that would encode given room is too long for one request:
    // with paths in every such request, that is a name too long.
    unsigned long need = xdr_sizeof(reinterpret_cast<xdrproc_t>(d->request), request);
    return need != 0 && need > req_size - 36 ? ENAMETOOLONG : ERANGE;
  }
  *out = std::move(buf);
  return 0;
}

int decode_reply(const mi_message_desc* d, uint32_t id, char* buf, size_t len, void* reply) {
  Stream dec;
  xdrmem_create(&dec.x, buf, static_cast<u_int>(len), XDR_DECODE);
  dec.open = true;
  mi_header rh{};
  if (!xdr_mi_header(&dec.x, &rh)) {
    PGN_LOG(3, "reply xdr_mi_header failed\n");
    return ERANGE;
  }
  if (rh.hdr_direction != MI_DIR_REPLY || static_cast<uint32_t>(rh.hdr_msg_id) != id) {
    PGN_LOG(3, "bad reply received\n");
    return EBADMSG;
  }
  if (!d->reply(&dec.x, reply)) {
    PGN_LOG(3, "xdr_reply failed\n");
    return ERANGE;
  }
  return 0;
}

}  // namespace

int miSendRequest(ost_mi_client_t* client, uint32_t id, void* request, void* reply) {
  const size_t req_size = ost_mi_max_request_size();
  if (client == nullptr) return EINVAL;
  const mi_message_desc* d = nullptr;
  int err = check_records(&d, id, request, reply);
  if (err != 0) return err;
  Buffer req_buf(nullptr, &std::free);
  err = encode_request(d, id, request, &req_buf);
  if (err != 0) return err;
  Buffer rep_buf(nullptr, &std::free);
  size_t rep_len = 0;
  if (d->reply != nullptr) {
    rep_buf.reset(static_cast<char*>(std::calloc(1, req_size)));
    if (!rep_buf) return ENOMEM;
    rep_len = req_size;
  }
  int rc = ost_mi_xdr_req(client, req_buf.get(), req_size, rep_buf.get(), rep_len);
  if (rc != 0) {
    PGN_LOG(3, "ost_mi_xdr_req() failed. Mapping error %d to EIO.\n", rc);
    return EIO;
  }
  if (d->reply == nullptr) return 0;
  return decode_reply(d, id, rep_buf.get(), rep_len, reply);
}

void miSendRequests(ost_mi_client_t* client, uint32_t id, size_t n, void* const* requests, void* const* replies,
                    int* results) {
  const size_t req_size = ost_mi_max_request_size();
  const mi_message_desc* d = nullptr;
  std::vector<Buffer> req_bufs, rep_bufs;
  std::vector<const void*> reqs;
  std::vector<void*> reps;
  std::vector<size_t> index;  // the caller's number of each request sent
  for (size_t i = 0; i < n; ++i) {
    int err = client == nullptr ? EINVAL : check_records(&d, id, requests[i], replies[i]);
    Buffer req(nullptr, &std::free), rep(nullptr, &std::free);
    if (err == 0) err = encode_request(d, id, requests[i], &req);
    if (err == 0) {
      rep.reset(static_cast<char*>(std::calloc(1, req_size)));
      if (!rep) err = ENOMEM;
    }
    results[i] = err;
    if (err != 0) continue;
    reqs.push_back(req.get());
    reps.push_back(rep.get());
    req_bufs.push_back(std::move(req));
    rep_bufs.push_back(std::move(rep));
    index.push_back(i);
  }
  if (index.empty()) return;
  std::vector<int> rcs(index.size(), 0);
  ost_mi_xdr_reqs(client, index.size(), reqs.data(), req_size, reps.data(), req_size, rcs.data());
  for (size_t k = 0; k < index.size(); ++k) {
    size_t i = index[k];
    if (rcs[k] != 0) {
      PGN_LOG(3, "ost_mi_xdr_req() failed. Mapping error %d to EIO.\n", rcs[k]);
      results[i] = EIO;
    } else {
      results[i] = d->reply == nullptr ? 0 : decode_reply(d, id, rep_bufs[k].get(), req_size, replies[i]);
    }
  }
}

void miFreeReply(uint32_t id, void* reply) {
  const mi_message_desc* d = mi_find_message(id);
  if (d == nullptr || d->reply == nullptr || reply == nullptr) return;
  XDR x{};
  x.x_op = XDR_FREE;
  d->reply(&x, reply);
}
