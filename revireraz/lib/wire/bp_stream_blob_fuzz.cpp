/*
 * Plays one input as the client's half of a "StreamBLOB" conversation against the server half,
 * with both ends in this process. The calling thread first sends the whole script and the end of
 * transaction, and only then starts the thread that serves it. It drains the replies until the
 * server's end arrives or the connection drops, then joins, so the result is complete before it is
 * read. Harness failures and a stream left open in the store abort the process.
 */
#include "revireraz/lib/wire/bp_stream_blob_fuzz.h"

#include <signal.h>

#include <bitset>
#include <cstdlib>
#include <thread>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "tests/fakes/blob_stream_double.h"

namespace {

constexpr uint32_t kWidth = 16;
constexpr uint32_t kChannels = 22;

bv_log* g_log = nullptr;

void fail(error_stack* es) {
  errstack_print(es);
  abort();
}

// Every seventh byte is the low eight bits of its index and the rest are 'a': byte 14 holds 14,
// byte 259 holds 3. The contents never vary, so a tag computed in one store names the BLOB in
// another.
std::string blob() {
  std::string bytes(kStreamBlobFuzzBlobLength, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 7 == 0 ? i : 'a');
  return bytes;
}

}  // namespace

void bp_stream_blob_fuzz_init() {
  // The static initializer runs once, however many inputs follow. With SIGPIPE ignored, writing to
  // a connection the peer has dropped gives an error instead of killing the process.
  static const bool done = [] {
    bv_test_core_init();
    signal(SIGPIPE, SIG_IGN);
    g_log = log_create(nullptr, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

std::string bp_stream_blob_fuzz_tag() {
  bp_stream_blob_fuzz_init();
  return vvtest::MemoryBlobStore(kWidth).tag_of(blob());
}

int bp_stream_blob_fuzz_run(const uint8_t* data, size_t size) {
  bp_stream_blob_fuzz_init();
  if (size < 1 || size > kStreamBlobFuzzMaxInput) return -1;
  vvtest::MemoryBlobStore store(kWidth);
  store.put(blob());
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  bv_client_server* client_cs = pair.client;
  bv_client_server* server_cs = pair.server;
  if (client_cs == nullptr || server_cs == nullptr) abort();
  // Each end is closed below by the side that owns it.
  pair.client = pair.server = nullptr;
  bv_transact* client = tr_create(client_cs);
  bv_transact* server = tr_create(server_cs);
  tr_set_channel_count(client, 32);
  tr_set_channel_count(server, 32);
  const uint32_t compression = (data[0] & 1) != 0 ? BV_COMPRESS_LZJB : 0;

  // The client's side: the command word, the script, the end.
  if (compression != 0) {
    tr_set_channel_compress(client, 8, compression);
    tr_set_channel_decompress(client, 3);
  }
  std::bitset<kChannels> closed;
  // The command word uses up channel 0, so script records for it are skipped.
  closed[0] = true;
  error_stack* es = tr_write_string_eoc_e(client, 0, "StreamBLOB");
  size_t at = 1;
  while (es == nullptr && at + 3 <= size) {
    const uint32_t channel = data[at] % kChannels;
    const bool close = (data[at + 1] & 1) != 0;
    // A record that claims more than is left is cut: a length of 200 with 5 bytes remaining sends
    // 5. One or two stray bytes at the end never form a record.
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    const uint8_t* bytes = data + at + 3;
    at += 3 + length;
    // The position has already moved past the record, so skipping it keeps the following records
    // aligned.
    if (closed[channel]) continue;
    if (length > 0) es = tr_write_e(client, channel, bytes, length);
    if (es == nullptr) es = close ? tr_send_eoc_e(client, channel) : tr_flush_e(client, channel);
    if (close) closed[channel] = true;
  }
  if (es == nullptr) es = tr_send_eot_e(client);
  if (es != nullptr) fail(es);

  int result = -1;
  std::thread half([&] {
    bv_thread_exception_state_create();
    if (error_stack* word = tr_close_channel_e(server, 0)) {
      errstack_destroy(word);
      result = 2;
    } else {
      tr_skip(server, 0, tr_bytes_available(server, 0));
      result = bp_trans_stream_serve(server, g_log, &store, kWidth, compression);
    }
    // As the server loop does when a handler gives up: the connection ends.
    tr_destroy(server);
    cs_destroy(server_cs);
    bv_thread_exception_state_destroy();
  });
  // Everything the server sends is read and dropped until its end.
  while (!tr_input_at_eot(client)) {
    if (error_stack* received = tr_receive_parcel_e(client)) {
      errstack_destroy(received);
      break;
    }
    for (uint32_t channel = 0; channel < 8; ++channel) tr_skip(client, channel, tr_bytes_available(client, channel));
  }
  half.join();
  tr_destroy(client);
  cs_destroy(client_cs);
  if (store.open_streams() != 0) abort();  // a stream left open by the handler
  return result;
}
