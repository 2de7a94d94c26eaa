// Helpers for the MI end-to-end tests: raw wire access and a scripted fake
// peer for replies that a correct server never sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rpc/xdr.h>

#include "lib/ost_mi.h"
#include "lib/xcomm_marshal.h"

namespace vvtest {

// Log function for clients under test: quiet unless VV_TEST_VERBOSE is set.
void test_log(void* ctx, int level, const char* file, unsigned long line, const char* fmt, ...);
// Routes the transport's and the client log's messages the same way.
void install_test_logging();

// Plain TCP to ADDR:10002 (blocking), from the source address `from` when
// given; -1 on failure.
int raw_connect(const std::string& addr, const std::string& from = "");
bool raw_send(int fd, const void* p, size_t n);
// Reads exactly n bytes within timeout_ms; false on EOF, error or time-out.
bool raw_recv(int fd, void* p, size_t n, int timeout_ms = 5000);
std::vector<uint8_t> hdr_bytes(const xcomm_hdr_t& h);
xcomm_hdr_t parse_hdr(const uint8_t* b);
// A 4108-byte MI body: sub-header kind/status, then the payload.
std::vector<uint8_t> mi_body(uint8_t kind, uint16_t status, const std::vector<uint8_t>& payload);
// Sends header + body.
bool raw_send_msg(int fd, xcomm_hdr_t h, const std::vector<uint8_t>& body);
// Performs the client side of the negotiation; the server's answer header.
bool raw_negotiate(int fd, xcomm_hdr_t* answer);

// XDR payload of an MI request or reply: header then body filled by fn.
std::vector<uint8_t> xdr_payload(int32_t direction, uint32_t id,
                                 const std::function<void(XDR*)>& body);

// Authenticates an MI client: challenge then digest. Transport error
// (positive errno), or the server's status.
int authenticate(ost_mi_client_t* c, const char* user, const char* password);

ost_mi_client_t* connect_client(const std::string& addr, int* err);

// An MI client that is shut down with its owner.
struct MiClientCloser {
  void operator()(ost_mi_client_t* c) const {
    if (c != nullptr) ost_mi_shutdown(c);
  }
};
using MiClient = std::unique_ptr<ost_mi_client_t, MiClientCloser>;

// Listens on ADDR:10002 and runs script(fd) on the first accepted
// connection, after answering its negotiation unless negotiate is false.
class FakePeer {
 public:
  using Script = std::function<void(int fd)>;
  FakePeer(const std::string& addr, Script script, bool negotiate = true);
  ~FakePeer();
  bool listening() const { return lfd_ >= 0; }

 private:
  int lfd_ = -1;
  std::thread th_;
};

// Serves MI requests on fd until the peer closes: for each request, handler
// gets the message id and the request body (after the MI header) and writes
// the reply body (status first); returning false sends no reply.
// Acknowledgements are read and passed over.
using MiHandler = std::function<bool(uint32_t id, XDR* in, XDR* out)>;
void serve_mi(int fd, const MiHandler& handler);
// A handler for the session messages (version 11, a challenge of the given
// kind, any authentication accepted, client info); false for other ids.
bool session_handler(uint32_t id, XDR* in, XDR* out, int32_t challenge_kind = 1);

// Reads one whole client message (header and body).
bool read_msg(int fd, xcomm_hdr_t* h, std::vector<uint8_t>* body, int timeout_ms = 5000);

}  // namespace vvtest
