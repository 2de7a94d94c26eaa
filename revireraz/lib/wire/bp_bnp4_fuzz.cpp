/*
 * Feeds a block of bytes to one BNP4 reader over a real loopback connection and counts the
 * messages it reads without an error. One-time set-up opens a listener and keeps it, its port and
 * a log in globals that later runs share. A run plays both ends on one thread: it connects,
 * accepts, writes the bytes and an end of channel on one side, then calls the chosen reader
 * repeatedly on the other. A reader's error is a normal outcome that ends the loop, while an error
 * in the plumbing around it aborts the process.
 */
#include "revireraz/lib/wire/bp_bnp4_fuzz.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"
#include "revireraz/lib/wire/bp_bnp4_tag_reply.h"
#include "revireraz/lib/wire/bp_bnp4_tag_request.h"

namespace {

bv_socket* g_listener = nullptr;
uint16_t g_port = 0;
bv_log* g_log = nullptr;

// One read of the reader's kind; true when it read a message cleanly.
bool read_one(uint32_t reader, bv_transact* tr) {
  error_stack* es = nullptr;
  switch (reader) {
    case BNP4_FUZZ_CLIENT_MESSAGE: {
      uint32_t options = 0;
      uint16_t version = 0;
      es = bp_bnp4_read_client_message(tr, 6, &options, &version);
      break;
    }
    case BNP4_FUZZ_SERVER_CONFIGURATION: {
      uint32_t a = 0, b = 0, c = 0;
      es = bp_bnp4_read_server_configuration(tr, 6, &a, &b, &c);
      break;
    }
    case BNP4_FUZZ_MENU_REQUEST: {
      uint32_t code = 0, length = 0;
      es = bp_bnp4_read_header(tr, 4, &code, &length);
      bp_bnp4_menu_request* r = nullptr;
      // The body is read only after a good header, which supplies code and length. The request is
      // destroyed whenever the pointer was set, even after an error.
      if (es == nullptr) es = bp_bnp4_menu_request_read(&r, code, tr, 4, g_log, length, 1024);
      if (r != nullptr) bp_bnp4_menu_request_destroy(r);
      break;
    }
    case BNP4_FUZZ_MENU_REPLY: {
      bp_bnp4_menu_reply* r = nullptr;
      es = bp_bnp4_menu_reply_read(&r, tr, 4, g_log);
      if (r != nullptr) bp_bnp4_menu_reply_destroy(r);
      break;
    }
    case BNP4_FUZZ_BLOCKLET_REQUEST: {
      bp_bnp4_blocklet_request* r = nullptr;
      es = bp_bnp4_blocklet_request_read(tr, 5, g_log, &r);
      if (r != nullptr) bp_bnp4_blocklet_request_destroy(r);
      break;
    }
    case BNP4_FUZZ_BLOCKLET_REPLY: {
      // Static, so the 32768 bytes stay off the stack; runs therefore share it and must not
      // overlap.
      static uint8_t buffer[32768];
      bp_parsed_blocklet b{};
      bp_bnp4_blocklet_reply reply;
      bp_bnp4_blocklet_reply_init(&reply, false, false, &b, nullptr);
      es = bp_bnp4_blocklet_reply_read(&reply, buffer, sizeof buffer, tr, 5, nullptr, g_log);
      bp_bnp4_blocklet_reply_clear(&reply);
      break;
    }
    case BNP4_FUZZ_STITCH_REQUEST: {
      uint32_t code = 0, length = 0;
      es = bp_bnp4_read_header(tr, 4, &code, &length);
      bp_bnp4_stitch_request r{};
      if (es == nullptr) es = bp_bnp4_stitch_request_read(&r, tr, 4, length);
      if (es == nullptr) bp_blob_tag_deinit(&r.tag);
      break;
    }
    case BNP4_FUZZ_STITCH_REPLY: {
      bp_bnp4_stitch_reply* r = nullptr;
      es = bp_bnp4_stitch_reply_read(&r, tr, 4);
      bp_bnp4_stitch_reply_destroy(r);
      break;
    }
    case BNP4_FUZZ_TAG_REQUEST: {
      bp_bnp4_tag_request r;
      es = bp_bnp4_tag_request_read(&r, tr, 3);
      bp_bnp4_tag_request_clear(&r);
      break;
    }
    case BNP4_FUZZ_TAG_REPLY: {
      bp_bnp4_tag_reply* r = nullptr;
      es = bp_bnp4_tag_reply_read(&r, tr, 3);
      bp_bnp4_tag_reply_destroy(r);
      break;
    }
    case BNP4_FUZZ_PULL_REQUEST: {
      uint16_t version = 0;
      uint32_t pending = 0, count = 0;
      uint64_t set = 0;
      bool skip = false;
      bp_blob_tag* tag = nullptr;
      es = bp_bnp4_read_pull_request(tr, 6, &version, &pending, &count, &set, &skip, &tag);
      if (tag != nullptr) bp_blob_tag_destroy(tag);
      break;
    }
    case BNP4_FUZZ_PULL_REPLY: {
      uint16_t version = 0;
      uint32_t flags = 0;
      es = bp_bnp4_read_pull_reply(tr, 6, &version, &flags);
      break;
    }
    // Only BNP4_FUZZ_ANSWER gets here, because bp_bnp4_fuzz_run turns away numbers from
    // BNP4_FUZZ_READER_COUNT up. Its reader takes no channel argument.
    default: {
      uint32_t version = 0;
      es = bp_bnp4_read_answer(tr, &version);
    }
  }
  if (es == nullptr) return true;
  errstack_destroy(es);
  return false;
}

// Must agree with the channel read_one passes for the same reader. Otherwise the input and its end
// would arrive on one channel while the reader waited on another.
uint32_t channel_of(uint32_t reader) {
  switch (reader) {
    case BNP4_FUZZ_CLIENT_MESSAGE:
    case BNP4_FUZZ_SERVER_CONFIGURATION:
    case BNP4_FUZZ_PULL_REQUEST:
    case BNP4_FUZZ_PULL_REPLY:
      return 6;
    case BNP4_FUZZ_MENU_REQUEST:
    case BNP4_FUZZ_MENU_REPLY:
    case BNP4_FUZZ_STITCH_REQUEST:
    case BNP4_FUZZ_STITCH_REPLY:
      return 4;
    case BNP4_FUZZ_BLOCKLET_REQUEST:
    case BNP4_FUZZ_BLOCKLET_REPLY:
      return 5;
    case BNP4_FUZZ_TAG_REQUEST:
    case BNP4_FUZZ_TAG_REPLY:
      return 3;
    default:
      return 0;
  }
}

void fail(error_stack* es) {
  errstack_print(es);
  abort();
}

}  // namespace

const char* bp_bnp4_fuzz_reader_name(uint32_t reader) {
  static const char* const kNames[] = {"client_message", "server_configuration", "menu_request", "menu_reply",
                                       "blocklet_request", "blocklet_reply", "stitch_request", "stitch_reply",
                                       "tag_request", "tag_reply", "pull_request", "pull_reply", "answer"};
  // kNames follows the order of the enum, so a new reader needs its name at the same position: 2
  // gives "menu_request", and 13, the count itself, gives "?".
  return reader < BNP4_FUZZ_READER_COUNT ? kNames[reader] : "?";
}

void bp_bnp4_fuzz_init() {
  // The initialiser of a local static runs once, on the first call, so the driver and every run
  // can both call this function.
  static const bool done = [] {
    bv_test_core_init();
    // Without this, a write to a connection whose other end has closed would kill the process
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the system pick a free one; getsockname then tells which, in network byte order,
    // hence ntohs.
    if (error_stack* es = bv_socket_listen("127.0.0.1", 0, 64, BV_SOCKET_REUSEADDR, &g_listener)) fail(es);
    struct sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(bv_socket_handle(g_listener), reinterpret_cast<struct sockaddr*>(&bound), &length);
    g_port = ntohs(bound.sin_port);
    g_log = log_create(nullptr, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

int bp_bnp4_fuzz_run(uint32_t reader, const uint8_t* data, size_t size) {
  bp_bnp4_fuzz_init();
  // An input of exactly 65536 bytes is still accepted. A refused one returns 0, just like one
  // whose first message fails.
  if (reader >= BNP4_FUZZ_READER_COUNT || size > kBnp4FuzzMaxInput) return 0;
  bv_client_server* writer_cs = nullptr;
  // One thread can connect first and accept afterwards, because the system completes the handshake
  // for a listening socket and queues the connection.
  if (error_stack* es = cs_connect("127.0.0.1", g_port, 10000, nullptr, nullptr, &writer_cs)) fail(es);
  bv_client_server* reader_cs = nullptr;
  if (error_stack* es = cs_accept(g_listener, 10000, nullptr, &reader_cs)) fail(es);
  bv_transact* writer = tr_create(writer_cs);
  bv_transact* tr = tr_create(reader_cs);
  // The peer's bytes, then the channel's end: a reader never waits for
  // more than arrived.
  const uint32_t channel = channel_of(reader);
  if (size > 0)
    if (error_stack* es = tr_write_e(writer, channel, data, size)) fail(es);
  if (error_stack* es = tr_send_eoc_e(writer, channel)) fail(es);
  // The writer's parcels are held until it waits, which it never does
  // here: this thread reads them at the other end next.
  if (error_stack* es = tr_push_e(writer)) fail(es);
  int read = 0;
  // Each pass reads one message, at most 64 in a run. With two whole menu requests as input, the
  // first pass leaves bytes behind, the second reaches the end of the channel with none left, and
  // the result is 2. Empty input still gets one pass.
  for (int i = 0; i < 64 && !tr_has_error(tr); ++i) {
    if (!read_one(reader, tr)) break;
    ++read;
    if (tr_input_at_eoc(tr, channel) && tr_bytes_available(tr, channel) == 0) break;
  }
  // Transactions go before the connections they were created on.
  tr_destroy(tr);
  tr_destroy(writer);
  cs_destroy(reader_cs);
  cs_destroy(writer_cs);
  return read;
}
