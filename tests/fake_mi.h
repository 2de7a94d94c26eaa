// A recording double of the MI exchange (miSendRequest, miSendRequests,
// miFreeReply) for unit tests of the data path: each request is encoded
// with its real XDR filter and recorded as bytes; a handler writes the
// reply body with XDR,
// which is then decoded into the caller's record by the real reply filter.
// Only the data path's messages are known to it.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakemi {

struct Request {
  uint32_t id;
  std::vector<uint8_t> body;  // the XDR request body, as encoded
};

// Gives the transport result (0 or a positive errno); on 0 writes the reply
// body (status first) into out.
using Handler = std::function<int(const Request& req, XDR* out)>;

std::vector<Request>& requests();
void set_handler(Handler h);
// Forgets the requests; the handler answers status 0 (all fields 0).
void reset();
// The requests of one message id.
std::vector<Request> of(uint32_t id);

// Reads XDR fields back from request bytes, by hand.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  uint32_t u32();
  uint64_t u64();
  std::string str();
  size_t left() const { return b_.size() - pos_; }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

// Writes a status word (and nothing else) as the reply.
inline bool put_i32(XDR* x, int32_t v) { return xdr_int(x, &v); }

}  // namespace fakemi
