/*
 * Runs a BNP4 store between a client and a server in one process, over a real TCP connection on
 * 127.0.0.1. The server side has one acceptor thread and a thread for each connection; that thread
 * takes a session from the shared pool and answers requests by their first word until End, an
 * error or a lost client. The client side, Bnp4Store, sends one buffer, then TransactionFinish and
 * End, and reports the tag, the counts and an error text. Server errors end up in failures_,
 * client errors in the result's text, which is empty on success.
 */
#include "tests/bnp4_loopback_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"

namespace vvtest {

namespace {

// Takes ownership of es and destroys it, so the caller must not use it afterwards.
std::string text_of(error_stack* es) {
  if (es == nullptr) return "";
  std::string s = "[" + std::to_string(errstack_code(es)) + "] " + errstack_to_text(es, kErrstackWire);
  errstack_destroy(es);
  return s;
}

// An empty word can also be a valid read, so the caller has to check *es first.
std::string read_word(bv_transact* tr, error_stack** es) {
  *es = tr_close_channel_e(tr, 0);
  if (*es != nullptr) return "";
  uint64_t n = 0;
  char* bytes = tr_read_all_available(tr, 0, &n);
  std::string word = bytes != nullptr ? std::string(bytes, n) : "";
  if (bytes != nullptr) mem_free(bytes);
  return word;
}

// The status reply of a request without results: code 0, empty error.
error_stack* answer_plain_request(bv_transact* tr) {
  // Each step runs only while es is still null, so the first error skips the rest and is the one
  // returned.
  error_stack* es = tr_wait_for_eot_e(tr);
  if (es == nullptr) es = tr_write_u32_e(tr, 0, 0);
  if (es == nullptr) es = tr_send_eoc_e(tr, 0);
  if (es == nullptr) es = tr_write_string_eoc_e(tr, 1, "");
  if (es == nullptr) es = tr_send_eot_e(tr);
  if (es == nullptr) es = tr_end_e(tr);
  return es;
}

// The client's half of such a request.
std::string plain_request(bv_transact* tr, const char* word) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, word);
  if (es == nullptr) es = tr_send_eot_e(tr);
  if (es == nullptr) es = tr_wait_for_eot_e(tr);
  uint32_t code = 1;
  if (es == nullptr) es = tr_read_u32_e(tr, 0, &code);
  if (es == nullptr) es = tr_end_e(tr);
  // es is null on this path, so returning early leaves no error stack behind.
  if (es == nullptr && code != 0) return std::string(word) + " failed with " + std::to_string(code);
  return text_of(es);
}

}  // namespace

Bnp4LoopbackServer::Bnp4LoopbackServer(FakeBnp4Pool* pool) : pool_(pool) {
  // Process-wide: a write to a connection the peer has closed then returns an error instead of
  // killing the test program.
  signal(SIGPIPE, SIG_IGN);
  if (error_stack* es = bv_socket_listen("127.0.0.1", 0, 16, BV_SOCKET_REUSEADDR, &listener_)) {
    ++failures_;
    errstack_destroy(es);
    return;
  }
  struct sockaddr_in bound {};
  socklen_t length = sizeof bound;
  // Port 0 let the system choose a free port; this reads back which one it was.
  getsockname(bv_socket_handle(listener_), reinterpret_cast<struct sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: stopping_ is set before the wake-up connection, and the acceptor is joined
// before connections_ is walked, since it is the one adding to it. Joining a connection thread
// waits until its client sends End or disconnects.
Bnp4LoopbackServer::~Bnp4LoopbackServer() {
  stopping_ = true;
  if (listener_ != nullptr) {
    // Wakes the acceptor.
    bv_client_server* cs = nullptr;
    if (error_stack* es = cs_connect("127.0.0.1", port_, 5000, nullptr, nullptr, &cs))
      errstack_destroy(es);
    else
      cs_destroy(cs);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) t.join();
  if (listener_ != nullptr) bv_socket_close(listener_);
}

void Bnp4LoopbackServer::accept_loop() {
  while (!stopping_) {
    bv_client_server* cs = nullptr;
    if (error_stack* es = cs_accept(listener_, 60000, nullptr, &cs)) {
      errstack_destroy(es);
      continue;
    }
    // This is normally the destructor's wake-up connection, so it is dropped unserved.
    if (stopping_) {
      cs_destroy(cs);
      break;
    }
    // The new thread owns cs from here; serve destroys it.
    connections_.emplace_back([this, cs] {
      bv_thread_exception_state_create();
      serve(cs);
      bv_thread_exception_state_destroy();
    });
  }
}

void Bnp4LoopbackServer::serve(bv_client_server* cs) {
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  std::unique_ptr<bp::Bnp4Session> session = pool_->session();
  bv_transact* tr = tr_create(cs);
  for (;;) {
    error_stack* es = nullptr;
    const std::string word = read_word(tr, &es);
    if (es != nullptr) {  // the client went away
      errstack_destroy(es);
      break;
    }
    if (word == "BNP4Server") {
      if (bp_bnp4_server_accept(session.get(), tr, log) != 0) {
        ++failures_;
        break;
      }
    } else if (word == "TransactionFinish" || word == "End") {
      if (error_stack* failed = answer_plain_request(tr)) {
        ++failures_;
        errstack_destroy(failed);
        break;
      }
      if (word == "End") break;
    } else {
      // An unknown word gets no reply; closing the connection is what the client sees.
      ++failures_;
      break;
    }
  }
  tr_destroy(tr);
  cs_destroy(cs);
  log_destroy(log);
}

StoreResult Bnp4Store(uint16_t port, const bp_settings_t* server_settings, const Bytes& data, uint32_t filter_kind,
                      size_t write_size) {
  StoreResult result;
  bv_client_server* cs = nullptr;
  if (error_stack* es = cs_connect("127.0.0.1", port, 30000, nullptr, nullptr, &cs)) {
    result.error = text_of(es);
    return result;
  }
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  bv_transact* tr = tr_create(cs);
  // The totals are taken here and again before TransactionFinish, so the differences cover the
  // BNP4 exchange alone.
  const uint64_t sent_before = cs_get_bytes_sent(cs), received_before = cs_get_bytes_received(cs);
  bp_bnp4_client* client = nullptr;
  error_stack* es = bp_bnp4_client_create(tr, server_settings, bv_compress_set_add(0, BV_COMPRESS_LZJB), filter_kind,
                                          false, false, false, 0, log, BP_BNP4_CLIENT_INITIAL_BUFFER, &client);
  size_t at = 0;
  // With 10 bytes and a write_size of 4 the writes are 4, 4 and 2, the last with FINISH. Empty
  // data still makes one FINISH write of 0 bytes. For other data write_size must be above 0, or at
  // never advances.
  while (es == nullptr) {
    const size_t n = std::min(write_size, data.size() - at);
    const bool last = at + n == data.size();
    es = bp_bnp4_client_write(client, data.data() + at, n, last ? BP_BNP4_WRITE_FINISH : BP_BNP4_WRITE_DATA);
    at += n;
    if (last) break;
  }
  if (es == nullptr) {
    uint8_t tag[32];
    uint64_t width = 0;
    es = bp_bnp4_client_get_tag(client, tag, &width);
    if (es == nullptr) result.tag.assign(tag, tag + width);
  }
  // The counts are filled in after a failed store too, as long as the client was created.
  if (client != nullptr) {
    const bp_bnp4_client_counts counts = bp_bnp4_client_get_counts(client);
    result.blocklets_offered = counts.blocklets_offered;
    result.blocklets_requested = counts.blocklets_requested;
    if (bp_bnp4_client_is_active(client)) {
      // A cancel error is dropped so that the store's own error is the one reported.
      if (error_stack* cancelled = bp_bnp4_client_cancel(client)) errstack_destroy(cancelled);
    }
    bp_bnp4_client_destroy(client);
  }
  result.error = text_of(es);
  result.bytes_sent = cs_get_bytes_sent(cs) - sent_before;
  result.bytes_received = cs_get_bytes_received(cs) - received_before;
  if (result.error.empty()) result.error = plain_request(tr, "TransactionFinish");
  if (result.error.empty()) result.error = plain_request(tr, "End");
  tr_destroy(tr);
  cs_destroy(cs);
  log_destroy(log);
  return result;
}

}  // namespace vvtest
