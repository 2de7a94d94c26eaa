/*
 * Runs MI exchanges over a client connection, singly or as a batch. The caller's records are
 * checked against the message's table row, header and body are encoded into a buffer of the full
 * request size, the MI client sends it, and any reply body is decoded into the caller's record. A
 * batch takes the same steps per request but shares one call to the client. Errors found before
 * sending keep their own errno, while a failure of the client becomes EIO.
 */
#include "common/mi_comm.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/mi_xdr_i.h"
#include "lib/ost_mi.h"

namespace {

int64_t now_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// Destroys an XDR memory stream on scope exit.
struct Stream {
  XDR x;
  // Set only once xdrmem_create has run, since xdr_destroy on an uninitialised stream would call
  // through a garbage pointer.
  bool open = false;
  ~Stream() {
    if (open) xdr_destroy(&x);
  }
};

using Buffer = std::unique_ptr<char, decltype(&std::free)>;

// Checks the records against the table row of id. 0 or the errno of
// miSendRequest.
int check_records(const mi_message_desc** desc, uint32_t id, const void* request, const void* reply) {
  const mi_message_desc* d = mi_find_message(id);
  if (d == nullptr) return EBADMSG;
  // Filter and record must both be there or both be null: the row of 0x20000003 has no request
  // filter, so a non-null request gives EINVAL.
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
  // Zeroed because the whole buffer is sent, whatever the encoded length, so the tail goes out as
  // zeros and not as old heap contents.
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
    // xdr_sizeof counts the body alone and returns 0 when the filter itself fails, for example on
    // an unknown union kind. With a 4096-byte buffer the limit is 4060: a body of 4064 bytes gives
    // ENAMETOOLONG, one that cannot encode at all gives ERANGE.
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
  // The body filter was chosen by the id that was sent, so direction and id must match before the
  // body is read with it.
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
  // Without a reply body the client gets a null buffer of length 0, and success is reported
  // without looking at a reply header.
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
  const std::vector<uint32_t> ids(n, id);
  miSendMixed(client, n, ids.data(), requests, replies, results);
}

void miSendMixed(ost_mi_client_t* client, size_t n, const uint32_t* ids, void* const* requests, void* const* replies,
                 int* results) {
  const size_t req_size = ost_mi_max_request_size();
  std::vector<const mi_message_desc*> descs(n, nullptr);
  std::vector<Buffer> req_bufs, rep_bufs;
  std::vector<const void*> reqs;
  std::vector<void*> reps;
  std::vector<size_t> index;  // the caller's number of each request sent
  for (size_t i = 0; i < n; ++i) {
    int err = client == nullptr ? EINVAL : check_records(&descs[i], ids[i], requests[i], replies[i]);
    Buffer req(nullptr, &std::free), rep(nullptr, &std::free);
    if (err == 0) err = encode_request(descs[i], ids[i], requests[i], &req);
    if (err == 0) {
      rep.reset(static_cast<char*>(std::calloc(1, req_size)));
      if (!rep) err = ENOMEM;
    }
    results[i] = err;
    // A request that fails here is left out and the others still go. With three requests and the
    // second refused, index is {0, 2}, so rcs[1] later belongs to results[2].
    if (err != 0) continue;
    // The raw pointers outlive the moves below, since moving a unique_ptr leaves its heap block in
    // place.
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
      results[i] =
          descs[i]->reply == nullptr ? 0 : decode_reply(descs[i], ids[i], rep_bufs[k].get(), req_size, replies[i]);
    }
  }
}

void miFreeReply(uint32_t id, void* reply) {
  const mi_message_desc* d = mi_find_message(id);
  if (d == nullptr || d->reply == nullptr || reply == nullptr) return;
  XDR x{};
  // In this mode the filter walks the record and not a stream, so a zeroed XDR is enough. The
  // record itself stays the caller's.
  x.x_op = XDR_FREE;
  d->reply(&x, reply);
}
