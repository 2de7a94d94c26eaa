/*
 * Runs one fuzz input through the client side of a retrieve stream over a loopback socket pair.
 * The calling thread drives the stream while a second thread plays the server, each with its own
 * transaction and sharing only the read-only input. The server thread drops its errors and carries
 * on, since a malformed reply may break the transaction at any step. The client opens the stream,
 * adds the batch, makes at most one further call, then destroys the stream before the thread is
 * joined and the transactions are freed.
 */
#include "revireraz/lib/wire/bp_stream_request_fuzz.h"

#include <signal.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"
#include "lib_brisvane_c/version.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob.h"

namespace {

constexpr uint32_t kWidth = 16;

void drop(error_stack* es) { errstack_discard(es); }

// Takes everything the client sends until it has sent at least n more
// bytes on the channel (or its input ended).
void drain_until(bv_transact* tr, uint32_t channel, uint64_t n) {
  // The caller gets no result: enough bytes, end of input and a receive error all just return.
  while (tr_bytes_available(tr, channel) < n && !tr_input_at_eot(tr)) {
    if (error_stack* es = tr_receive_parcel_e(tr)) {
      drop(es);
      return;
    }
  }
}

bp_retrieve_stream_request* request(std::vector<uint8_t>* memory, uint64_t offset) {
  bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
  bp_retrieve_stream_request_set_buffer(r, bp_stream_buffer_create_memory(memory->data(), memory->size()));
  bp_retrieve_stream_request_set_offset(r, offset);
  bp_retrieve_stream_request_set_length(r, memory->size());
  return r;
}

void free_request(bp_retrieve_stream_request* r) {
  // The buffer goes first because it is reached through the request.
  bp_stream_buffer_destroy(bp_retrieve_stream_request_get_buffer(r), nullptr);
  bp_retrieve_stream_request_destroy(r);
}

}  // namespace

void bp_stream_request_fuzz_init() {
  static const bool done = [] {
    bv_test_core_init();
    // Without this, writing to a socket the other end has shut would kill the process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

int bp_stream_request_fuzz_run(const uint8_t* data, size_t size) {
  bp_stream_request_fuzz_init();
  // The two control bytes must be present before they are read below.
  if (size < 2 || size > kStreamRequestFuzzMaxInput) return -1;
  const uint8_t exchange = data[0] % 3;
  // With size 102 and data[1] 51, cut is 2 + 100 * 51 / 255 = 22: 20 bytes go to channel 8 and 80
  // to channel 3. A 0 leaves channel 8 empty, a 255 channel 3.
  const size_t cut = 2 + (size - 2) * data[1] / 255;
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  if (pair.client == nullptr || pair.server == nullptr) abort();
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  tr_set_channel_count(client, 32);
  tr_set_channel_count(server, 32);

  // The server: the BLOB's length, then the input as its replies.
  std::thread half([&] {
    bv_thread_exception_state_create();
    drain_until(server, 5, kWidth);
    // 1,048,576 bytes, well past the end of both ranges (300 and 6000).
    drop(tr_write_u64_e(server, 2, 1u << 20));
    drop(tr_flush_e(server, 2));
    drain_until(server, 20, 4);
    drop(tr_write_e(server, 8, data + 2, cut - 2));
    drop(tr_flush_e(server, 8));
    drop(tr_write_e(server, 3, data + cut, size - cut));
    drop(tr_flush_e(server, 3));
    drop(tr_send_eot_e(server));
    if (!tr_has_error(server)) drop(tr_wait_for_eot_e(server));
    drop(tr_end_e(server));
    bv_thread_exception_state_destroy();
  });

  bp_server_features* features =
      bp_server_features_for_version(nullptr, version_make(1, 10, 2, 0), "BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE");
  bp_trans_stream_server peer;
  peer.features = features;
  peer.tag_width = kWidth;
  const std::vector<uint8_t> tag(kWidth, 0x5a);
  bp_trans_stream* stream = nullptr;
  std::vector<uint8_t> first(300), second(5000);
  if (error_stack* es = bp_trans_stream_create(client, peer, BP_TRANS_STREAM_OPEN_BLOB, BP_TRANS_STREAM_READ_ONLY,
                                               bp_store_options{}, bp_store_flags{}, 0, tag.data(), nullptr, &stream)) {
    drop(es);
  } else {
    std::vector<bp_retrieve_stream_request*> batch = {request(&first, 0), request(&second, 1000)};
    error_stack* added = bp_trans_stream_add_requests(stream, batch);
    // A withdrawn request is the caller's again; one with a token the
    // stream's.
    for (bp_retrieve_stream_request* r : batch)
      if (bp_retrieve_stream_request_get_number(r) == 0) free_request(r);
    if (!added && !bp_trans_stream_is_closed(stream)) {
      if (exchange == 1) {
        bp_retrieve_stream_request* done = nullptr;
        added = bp_trans_stream_next_request(stream, -1, nullptr, &done);
        // The collected request is the caller's to free; the other stays with the stream.
        if (done) free_request(done);
      } else if (exchange == 2) {
        added = bp_trans_stream_cancel_request(stream, bp_retrieve_stream_request_get_number(batch[0]));
      }
    }
    drop(added);
    if (!bp_trans_stream_is_closed(stream)) drop(bp_trans_stream_abort(stream));
    bp_trans_stream_destroy(stream, nullptr);
  }
  // Shut the socket so the scripted side never waits for us.
  cs_shut_down(pair.client);
  // The thread uses the server transaction and the input by reference, so it must finish before
  // either goes away.
  half.join();
  bp_server_features_destroy(features);
  tr_destroy(client);
  tr_destroy(server);
  return 0;
}
