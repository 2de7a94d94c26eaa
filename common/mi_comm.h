// The MI exchange: one request and one reply per call.
//
// miSendRequest looks the message up in the table, encodes the MI header and
// the request body with XDR into one 4096-byte buffer, sends it through the
// MI client and decodes the reply header and body. It keeps no state; the
// MI client serialises exchanges on one connection.
#pragma once

#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

#include "common/mi_xdr.h"

struct ost_mi_client_t;

typedef bool_t (*mi_xdr_filter)(XDR*, void*);

struct mi_message_desc {
  uint32_t id;
  uint32_t nine;   // 9 in every row; carried, not read
  uint64_t zero;   // 0 in every row; carried, not read
  uint64_t flag;   // 0 or 1; carried, not read
  mi_xdr_filter request;
  size_t request_size;
  mi_xdr_filter reply;
  size_t reply_size;
};

// The table: 58 rows in ascending id order.
extern const mi_message_desc mi_messages[];
extern const size_t mi_message_count;

// The row of a message id, or null.
const mi_message_desc* mi_find_message(uint32_t id);

// 0, or a positive errno value:
//   EINVAL no client, or a request/reply record given or missing against the
//          table; EBADMSG unknown id, or a reply that is no reply to this
//          message; ENOMEM; ENAMETOOLONG the request does not fit in the
//          buffer; ERANGE a header or body that does not encode or decode;
//          EIO any failure of the MI client (lost connection, cancelled
//          request, deadline, nonzero sub-header status) - the signal on
//          which callers reconnect and retry.
// The reply record must be zeroed by the caller; decoding allocates into it.
// The server's status is the reply record's first field; it is not looked
// at here. Call miFreeReply on the reply record afterwards, also after a
// failure. Safe for concurrent use.
int miSendRequest(ost_mi_client_t* client, uint32_t id, void* request, void* reply);

// n requests of one message id with replies (miSendRequest each), sent
// together so that they are in flight at once. results[i] is what
// miSendRequest would have returned for requests[i]; every reply record
// must be zeroed before and freed after, as there.
void miSendRequests(ost_mi_client_t* client, uint32_t id, size_t n, void* const* requests, void* const* replies,
                    int* results);

// As miSendRequests, each request with a message id of its own (ids[i]).
// The server runs one client's requests that touch one name in the order
// given, so a change and the stats of what it changed can go together.
void miSendMixed(ost_mi_client_t* client, size_t n, const uint32_t* ids, void* const* requests, void* const* replies,
                 int* results);

// Frees what decoding allocated in a reply record (nothing for an unknown
// id, a message without a reply body, or a null record).
void miFreeReply(uint32_t id, void* reply);
