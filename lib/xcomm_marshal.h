// Wire format of the client transport.
//
// Every message is a 24-byte header followed by a body. All integers wider
// than a byte are big-endian on the wire; records in memory hold host
// order. Each family has a size, an encoder and a decoder; all take the
// endpoint first so byte order could be chosen per endpoint (it is fixed
// here and the endpoint is not consulted).
//
// Header: type u8, sz_u u8, sz_l u16, rpc_id u16, msg_id u16, seq_no u32,
// gen_no u32, tag u64. Body length = sz_u * 65536 + sz_l (at most
// 16,777,215). A negotiation message (type 6) is a bare header with sz_u 1,
// gen_no 1 and its flags in sz_l.
//
// MI body: 12-byte sub-header (kind u8, reserved u8, status u16, reserved
// u64) then a 4096-byte payload copied as it stands (it is already XDR).
#pragma once

#include <cstddef>
#include <cstdint>

struct xcomm_endp_t;

enum : uint8_t {
  XCOMM_MSG_REQUEST = 1,
  XCOMM_MSG_REPLY = 2,
  XCOMM_MSG_ACKED = 3,
  XCOMM_MSG_ACK = 4,
  XCOMM_MSG_ONEWAY = 5,
  XCOMM_MSG_NEGOTIATE = 6,
};

constexpr uint16_t XCOMM_RPC_PLAIN = 0x55AA;
constexpr uint16_t XCOMM_RPC_TLS = 0x55AD;
constexpr uint16_t XCOMM_NEG_FLAG_TLS = 0x2;
constexpr uint32_t XCOMM_MAX_BODY = 0xFFFFFF;

struct xcomm_hdr_t {
  uint8_t type;
  uint8_t sz_u;
  uint16_t sz_l;
  uint16_t rpc_id;
  uint16_t msg_id;
  uint32_t seq_no;
  uint32_t gen_no;
  uint64_t tag;
};

inline uint32_t xcomm_hdr_body_len(const xcomm_hdr_t& h) {
  return static_cast<uint32_t>(h.sz_u) * 65536u + h.sz_l;
}
inline void xcomm_hdr_set_body_len(xcomm_hdr_t& h, uint32_t len) {
  h.sz_u = static_cast<uint8_t>(len >> 16);
  h.sz_l = static_cast<uint16_t>(len & 0xFFFF);
}

// Always 24; the endpoint's initialisation checks it.
size_t xcomm_get_hdr_size(const xcomm_endp_t* endp);
void xcomm_encode_hdr(const xcomm_endp_t* endp, uint8_t* dst, const xcomm_hdr_t* src);
void xcomm_decode_hdr(const xcomm_endp_t* endp, const uint8_t* src, xcomm_hdr_t* dst);

// MI sub-header and MI bodies.
enum : uint8_t { OST_MI_KIND_XDR = 1, OST_MI_KIND_PING = 2 };
constexpr size_t OST_MI_PAYLOAD = 4096;
constexpr size_t OST_MI_SUBHDR = 12;

struct ost_mi_hdr_t {
  uint8_t kind;
  uint8_t reserved;
  uint16_t status;
  uint64_t reserved2;
};

struct ost_mi_xdr_req_t {
  ost_mi_hdr_t hdr;
  uint8_t payload[OST_MI_PAYLOAD];
};

size_t get_ost_mi_hdr_size(const xcomm_endp_t* endp);
void ost_mi_encode_hdr(const xcomm_endp_t* endp, uint8_t* dst, const ost_mi_hdr_t* src);
void ost_mi_decode_hdr(const xcomm_endp_t* endp, const uint8_t* src, ost_mi_hdr_t* dst);
// 12 + 4096 for both the XDR exchange and the ping.
size_t get_ost_mi_xdr_req_size(const xcomm_endp_t* endp, const ost_mi_xdr_req_t* r);
size_t get_ost_mi_ping_req_size(const xcomm_endp_t* endp, const ost_mi_xdr_req_t* r);
void ost_mi_encode_xdr_req(const xcomm_endp_t* endp, uint8_t* dst, const ost_mi_xdr_req_t* src);
void ost_mi_decode_xdr_req(const xcomm_endp_t* endp, const uint8_t* src, ost_mi_xdr_req_t* dst);

// Data-mover header and blocks (the data-mover client is not built; the
// layouts are kept with the rest of the wire format).
struct dm_msg_hdr_t {
  uint8_t cmd;
  uint8_t len_u;
  uint16_t len_l_or_status;
  uint16_t server_fh;
  uint16_t client_slot;
  uint64_t offset;
};
struct dm_sess_attrs_t {
  dm_msg_hdr_t hdr;
  uint32_t a, b, c;
  uint8_t d, e;
  uint16_t f;
};
struct dm_open_t {
  dm_msg_hdr_t hdr;
  uint32_t attr[4];
  uint64_t attr_size;
  uint32_t x, y;
};
struct dm_xattr_req_t {
  dm_msg_hdr_t hdr;
  uint32_t value;
};
size_t get_dm_hdr_size(const xcomm_endp_t* endp);
void dm_encode_hdr(const xcomm_endp_t* endp, uint8_t* dst, const dm_msg_hdr_t* src);
void dm_decode_hdr(const xcomm_endp_t* endp, const uint8_t* src, dm_msg_hdr_t* dst);
size_t get_dm_sess_attrs_size(const xcomm_endp_t* endp);
void dm_encode_sess_attrs(const xcomm_endp_t* endp, uint8_t* dst, const dm_sess_attrs_t* src);
void dm_decode_sess_attrs(const xcomm_endp_t* endp, const uint8_t* src, dm_sess_attrs_t* dst);
size_t get_dm_open_size(const xcomm_endp_t* endp);
void dm_encode_open(const xcomm_endp_t* endp, uint8_t* dst, const dm_open_t* src);
void dm_decode_open(const xcomm_endp_t* endp, const uint8_t* src, dm_open_t* dst);
size_t get_dm_xattr_req_size(const xcomm_endp_t* endp);
void dm_encode_xattr_req(const xcomm_endp_t* endp, uint8_t* dst, const dm_xattr_req_t* src);
void dm_decode_xattr_req(const xcomm_endp_t* endp, const uint8_t* src, dm_xattr_req_t* dst);
size_t get_dm_delete_req_size(const xcomm_endp_t* endp);
