/*
 * Turns each MI request record into XDR bytes, keeps the bytes in a list, and passes them to a
 * handler whose encoded reply is decoded into the caller's record. The message id picks the
 * filters for both directions. The request list and the handler are shared by the whole process
 * and have no lock, so a test needs reset() to clear what an earlier one left.
 */
#include "tests/fake_mi.h"

#include <cerrno>
#include <stdexcept>

#include "common/mi_comm.h"
#include "common/mi_xdr.h"

namespace fakemi {

namespace {

struct Filters {
  mi_xdr_filter request;
  mi_xdr_filter reply;
};

template <typename Fn>
struct record_of;
// Deduces the record type from the routine's signature; as the primary template is left undefined,
// a routine of another shape fails to compile.
template <typename T>
struct record_of<bool_t (*)(XDR*, T*)> {
  using type = T;
};

// The table's filter for an XDR routine: a call through a pointer cast to
// the table's type would be undefined.
template <auto F>
bool_t f(XDR* x, void* p) {
  return F(x, static_cast<typename record_of<decltype(F)>::type*>(p));
}

// An id without a case gives false and leaves out untouched, so a new message needs its filters
// here before it can be sent.
bool filters(uint32_t id, Filters* out) {
  switch (id) {
    case MI_CHECK_SPACE: *out = {f<xdr_mi_close_file_req>, f<xdr_mi_status_u32_reply>}; return true;
    case MI_RESERVE_LSUSPACE: *out = {f<xdr_mi_handle_size_req>, f<xdr_mi_status_reply>}; return true;
    case MI_BFST_GET_EXTENT: *out = {f<xdr_mi_get_extent_req>, f<xdr_mi_get_extent_reply>}; return true;
    case MI_BFST_SET_EXTENT: *out = {f<xdr_mi_set_extent_v1_req>, f<xdr_mi_status_reply>}; return true;
    case MI_BFST_SET_EXTENT_V2: *out = {f<xdr_mi_set_extent_v2_req>, f<xdr_mi_status_reply>}; return true;
    case MI_BFST_SET_EXTENT_V3: *out = {f<xdr_mi_set_extent_v3_req>, f<xdr_mi_status_reply>}; return true;
    case MI_BFST_HOLD_TAG:
    case MI_BFST_DROP_TAG: *out = {f<xdr_mi_tag_req>, f<xdr_mi_status_reply>}; return true;
    case MI_ADMIN_ALERT: *out = {f<xdr_mi_admin_alert_req>, f<xdr_mi_status_reply>}; return true;
    default: return false;
  }
}

std::vector<Request> g_requests;
Handler g_handler;

}  // namespace

std::vector<Request>& requests() { return g_requests; }

void set_handler(Handler h) { g_handler = std::move(h); }

void reset() {
  g_requests.clear();
  // Until this or set_handler() runs, g_handler is empty and calling it throws
  // std::bad_function_call.
  g_handler = [](const Request&, XDR* out) { return put_i32(out, 0) ? 0 : EIO; };
}

std::vector<Request> of(uint32_t id) {
  std::vector<Request> v;
  for (const Request& r : g_requests)
    if (r.id == id) v.push_back(r);
  return v;
}

uint32_t Reader::u32() {
  if (left() < 4) throw std::out_of_range("short XDR");
  // XDR words are big-endian: bytes 00 00 01 02 give 258.
  uint32_t v = (uint32_t{b_[pos_]} << 24) | (uint32_t{b_[pos_ + 1]} << 16) | (uint32_t{b_[pos_ + 2]} << 8) | b_[pos_ + 3];
  pos_ += 4;
  return v;
}

uint64_t Reader::u64() {
  // The high word is read in its own statement, because the order of two u32() calls within one
  // expression is not fixed.
  uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::string Reader::str() {
  uint32_t n = u32();
  if (left() < n) throw std::out_of_range("short XDR string");
  std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
  // XDR pads strings to a multiple of four bytes: n = 5 moves on by 8.
  pos_ += (n + 3) / 4 * 4;
  return s;
}

}  // namespace fakemi

int miSendRequest(ost_mi_client_t*, uint32_t id, void* request, void* reply) {
  fakemi::Filters fl;
  if (!fakemi::filters(id, &fl)) return EBADMSG;
  std::vector<uint8_t> buf(4096);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), 4096, XDR_ENCODE);
  if (!fl.request(&x, request)) return ERANGE;
  buf.resize(xdr_getpos(&x));
  // Recorded before the handler runs, so requests it answers with an error are listed too.
  fakemi::g_requests.push_back({id, buf});
  // The buffer starts as zeros and is decoded whole, so a handler that writes only the status
  // leaves the remaining fields zero.
  std::vector<uint8_t> rep(4096, 0);
  XDR out;
  xdrmem_create(&out, reinterpret_cast<char*>(rep.data()), 4096, XDR_ENCODE);
  int rc = fakemi::g_handler(fakemi::g_requests.back(), &out);
  if (rc != 0) return rc;
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(rep.data()), 4096, XDR_DECODE);
  return fl.reply(&in, reply) ? 0 : ERANGE;
}

void miFreeReply(uint32_t id, void* reply) {
  fakemi::Filters fl;
  if (reply == nullptr || !fakemi::filters(id, &fl)) return;
  XDR x{};
  x.x_op = XDR_FREE;
  fl.reply(&x, reply);
}

// In flight together on a real connection; here one after another, in the
// order given.
void miSendRequests(ost_mi_client_t* client, uint32_t id, size_t n, void* const* requests, void* const* replies,
                    int* results) {
  for (size_t i = 0; i < n; ++i) results[i] = miSendRequest(client, id, requests[i], replies[i]);
}
