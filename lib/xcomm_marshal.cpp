/*
 * Turns message records into wire bytes and back, one field at a time, so struct padding and host
 * byte order stay out of the format. The put and get helpers move a cursor past what they wrote or
 * read, which makes the order of calls in an encoder the layout; its decoder must repeat that
 * order exactly. Larger blocks start with the encoder of their header and go on at a fixed offset
 * after it. No length is passed in, so callers must supply buffers of at least the size the
 * matching size function returns.
 */
#include "lib/xcomm_marshal.h"

#include <cstring>

#include "lib/os_wrappers.h"

namespace {

// The cursor is taken by reference, so each call leaves it on the next free byte.
void put8(uint8_t*& p, uint8_t v) { *p++ = v; }
void put16(uint8_t*& p, uint16_t v) {
  *p++ = static_cast<uint8_t>(v >> 8);
  *p++ = static_cast<uint8_t>(v);
}
// High half first: 0x01020304 goes out as 01 02 03 04.
void put32(uint8_t*& p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p, static_cast<uint16_t>(v));
}
void put64(uint8_t*& p, uint64_t v) {
  // The host-order flag is never set, so the swap always happens here.
  (void)os_host_is_big_endian();
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p, static_cast<uint32_t>(v));
}
uint8_t get8(const uint8_t*& p) { return *p++; }
uint16_t get16(const uint8_t*& p) {
  uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  p += 2;
  return v;
}
uint32_t get32(const uint8_t*& p) {
  // Read into a variable first: C++ leaves the evaluation order of the operands of | open, so two
  // get16 calls in one expression could swap the halves.
  uint32_t hi = get16(p);
  return (hi << 16) | get16(p);
}
uint64_t get64(const uint8_t*& p) {
  uint64_t hi = get32(p);
  return (hi << 32) | get32(p);
}

}  // namespace

size_t xcomm_get_hdr_size(const xcomm_endp_t*) { return 24; }

// The fields add up to 1+1+2+2+2+4+4+8 = 24 bytes; a new one means changing xcomm_get_hdr_size and
// the decoder as well.
void xcomm_encode_hdr(const xcomm_endp_t*, uint8_t* dst, const xcomm_hdr_t* s) {
  put8(dst, s->type);
  put8(dst, s->sz_u);
  put16(dst, s->sz_l);
  put16(dst, s->rpc_id);
  put16(dst, s->msg_id);
  put32(dst, s->seq_no);
  put32(dst, s->gen_no);
  put64(dst, s->tag);
}

void xcomm_decode_hdr(const xcomm_endp_t*, const uint8_t* src, xcomm_hdr_t* d) {
  d->type = get8(src);
  d->sz_u = get8(src);
  d->sz_l = get16(src);
  d->rpc_id = get16(src);
  d->msg_id = get16(src);
  d->seq_no = get32(src);
  d->gen_no = get32(src);
  d->tag = get64(src);
}

size_t get_ost_mi_hdr_size(const xcomm_endp_t*) { return OST_MI_SUBHDR; }

void ost_mi_encode_hdr(const xcomm_endp_t*, uint8_t* dst, const ost_mi_hdr_t* s) {
  put8(dst, s->kind);
  put8(dst, s->reserved);
  put16(dst, s->status);
  put64(dst, s->reserved2);
}

void ost_mi_decode_hdr(const xcomm_endp_t*, const uint8_t* src, ost_mi_hdr_t* d) {
  d->kind = get8(src);
  d->reserved = get8(src);
  d->status = get16(src);
  d->reserved2 = get64(src);
}

size_t get_ost_mi_xdr_req_size(const xcomm_endp_t*, const ost_mi_xdr_req_t*) {
  return OST_MI_SUBHDR + OST_MI_PAYLOAD;
}

size_t get_ost_mi_ping_req_size(const xcomm_endp_t*, const ost_mi_xdr_req_t*) {
  return OST_MI_SUBHDR + OST_MI_PAYLOAD;
}

void ost_mi_encode_xdr_req(const xcomm_endp_t* e, uint8_t* dst, const ost_mi_xdr_req_t* s) {
  ost_mi_encode_hdr(e, dst, &s->hdr);
  // ost_mi_encode_hdr got its own copy of dst, so dst still points at the start of the body and
  // the offset is added by hand.
  std::memcpy(dst + OST_MI_SUBHDR, s->payload, OST_MI_PAYLOAD);
}

void ost_mi_decode_xdr_req(const xcomm_endp_t* e, const uint8_t* src, ost_mi_xdr_req_t* d) {
  ost_mi_decode_hdr(e, src, &d->hdr);
  std::memcpy(d->payload, src + OST_MI_SUBHDR, OST_MI_PAYLOAD);
}

size_t get_dm_hdr_size(const xcomm_endp_t*) { return 16; }

void dm_encode_hdr(const xcomm_endp_t*, uint8_t* dst, const dm_msg_hdr_t* s) {
  put8(dst, s->cmd);
  put8(dst, s->len_u);
  put16(dst, s->len_l_or_status);
  put16(dst, s->server_fh);
  put16(dst, s->client_slot);
  put64(dst, s->offset);
}

void dm_decode_hdr(const xcomm_endp_t*, const uint8_t* src, dm_msg_hdr_t* d) {
  d->cmd = get8(src);
  d->len_u = get8(src);
  d->len_l_or_status = get16(src);
  d->server_fh = get16(src);
  d->client_slot = get16(src);
  d->offset = get64(src);
}

size_t get_dm_sess_attrs_size(const xcomm_endp_t*) { return 32; }

void dm_encode_sess_attrs(const xcomm_endp_t* e, uint8_t* dst, const dm_sess_attrs_t* s) {
  dm_encode_hdr(e, dst, &s->hdr);
  // The 16 is the size of the header; the fields after it take 4+4+4+1+1+2 = 16 more, which gives
  // the 32 of get_dm_sess_attrs_size.
  uint8_t* p = dst + 16;
  put32(p, s->a);
  put32(p, s->b);
  put32(p, s->c);
  put8(p, s->d);
  put8(p, s->e);
  put16(p, s->f);
}

void dm_decode_sess_attrs(const xcomm_endp_t* e, const uint8_t* src, dm_sess_attrs_t* d) {
  dm_decode_hdr(e, src, &d->hdr);
  const uint8_t* p = src + 16;
  d->a = get32(p);
  d->b = get32(p);
  d->c = get32(p);
  d->d = get8(p);
  d->e = get8(p);
  d->f = get16(p);
}

size_t get_dm_open_size(const xcomm_endp_t*) { return 48; }

void dm_encode_open(const xcomm_endp_t* e, uint8_t* dst, const dm_open_t* s) {
  dm_encode_hdr(e, dst, &s->hdr);
  uint8_t* p = dst + 16;
  // Four attributes take 16 bytes, so attr_size lands at offset 32, x at 40 and y at 44, and the
  // block ends at 48.
  for (uint32_t v : s->attr) put32(p, v);
  put64(p, s->attr_size);
  put32(p, s->x);
  put32(p, s->y);
}

void dm_decode_open(const xcomm_endp_t* e, const uint8_t* src, dm_open_t* d) {
  dm_decode_hdr(e, src, &d->hdr);
  const uint8_t* p = src + 16;
  for (uint32_t& v : d->attr) v = get32(p);
  d->attr_size = get64(p);
  d->x = get32(p);
  d->y = get32(p);
}

size_t get_dm_xattr_req_size(const xcomm_endp_t*) { return 20; }

void dm_encode_xattr_req(const xcomm_endp_t* e, uint8_t* dst, const dm_xattr_req_t* s) {
  dm_encode_hdr(e, dst, &s->hdr);
  uint8_t* p = dst + 16;
  put32(p, s->value);
}

void dm_decode_xattr_req(const xcomm_endp_t* e, const uint8_t* src, dm_xattr_req_t* d) {
  dm_decode_hdr(e, src, &d->hdr);
  const uint8_t* p = src + 16;
  d->value = get32(p);
}

size_t get_dm_delete_req_size(const xcomm_endp_t*) { return 16; }
