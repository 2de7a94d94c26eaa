// Throughput of one channel of a transaction over loopback: 1 GiB sent by
// one thread and received by another (one core each), plain, under AES-128
// and AES-256 link encryption and LZJB-compressed, next to a raw copy over
// the same kind of socket pair. Reports MB/s of channel bytes.
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/usebanks.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

// A whole multiple of kWrite, 1024 writes of 1 MiB, so the send and receive loops below both stop
// exactly at the total.
constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kWrite = 1 << 20;

// The static local runs the setup once per process however many benchmarks call it. SIGPIPE is
// ignored so that a write to a closed peer comes back as an error that check or the write loop can
// report, instead of killing the process silently.
void library_init() {
  static const bool done = [] {
    usebanks_init(0, kMemNoLimit);
    bv_mutex_package_init();
    bv_thread_package_init();
    errstack_package_init();
    huge_pool_init();
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// A null stack means success. Anything else is printed and ends the process, so a failed step
// never yields a speed.
void check(error_stack* es) {
  if (es == nullptr) return;
  std::fprintf(stderr, "%s\n", errstack_to_text(es, kErrstackWire));
  std::abort();
}

// Text-like data with noise: LZJB makes it about half as long.
const std::vector<uint8_t>& data() {
  // Built on first use from a fixed seed, so runs send the same bytes; afterwards it is only read.
  static const std::vector<uint8_t> d = [] {
    std::mt19937 rng(42);
    std::vector<uint8_t> v(kWrite);
    // About one byte in four is random. The rest follow a phrase of 26 characters, so i % 26 never
    // reaches its terminating zero.
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = (rng() % 4 == 0) ? uint8_t(rng()) : uint8_t("parcels over the loopback "[i % 26]);
    return v;
  }();
  return d;
}

// Both ends of one loopback connection, held in this process. Transactions made on them must be
// destroyed before the pair is.
struct Pair {
  bv_client_server* client = nullptr;
  bv_client_server* server = nullptr;
  Pair() {
    bv_socket* listener = nullptr;
    // Port 0 lets the kernel choose a free port; getsockname reads it back for the connect.
    check(bv_socket_listen("127.0.0.1", 0, 4, BV_SOCKET_REUSEADDR, &listener));
    struct sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(bv_socket_handle(listener), reinterpret_cast<struct sockaddr*>(&bound), &length);
    // Connecting before accepting works on one thread because the kernel completes the TCP
    // handshake from the listen backlog.
    check(cs_connect("127.0.0.1", ntohs(bound.sin_port), 30000, nullptr, nullptr, &client));
    check(cs_accept(listener, 30000, nullptr, &server));
    bv_socket_close(listener);
  }
  ~Pair() {
    cs_destroy(client);
    cs_destroy(server);
  }
};

// The values double as the benchmark's argument and as the index into names, so all three must
// keep the same order.
enum Mode { kPlain, kAes128, kAes256, kLzjb };

// One empty transaction, after which both ends switch the cipher on.
void start_cipher(bv_transact* tr, bool send_first, uint32_t cipher) {
  // Both ends run this function and so hold the same key. The cipher's key length decides how much
  // of it is used: 16 bytes for AES-128, all 32 for AES-256.
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // The two ends must pass opposite send_first values: one sends its end of transaction and waits,
  // the other waits and then answers. Each has thus sent and received one before it turns the
  // cipher on.
  if (send_first) check(tr_send_eot_e(tr));
  check(tr_wait_for_eot_e(tr));
  if (!send_first) check(tr_send_eot_e(tr));
  tr_start_encryption(tr, cipher, key, bv_cipher_key_length(cipher));
  check(tr_end_e(tr));
}

// The calling thread receives while a second thread sends. Connecting, starting the thread and the
// cipher exchange lie inside the timed loop, but are small beside 1 GiB.
void BM_ChannelTransfer(benchmark::State& state) {
  library_init();
  const auto mode = static_cast<Mode>(state.range(0));
  for (auto _ : state) {
    Pair pair;
    bv_transact* sender = tr_create(pair.client);
    bv_transact* receiver = tr_create(pair.server);
    std::thread send([&] {
      // The error state belongs to the thread, so it is created before the first library call that
      // may fail and destroyed after the last.
      bv_thread_exception_state_create();
      if (mode == kAes128 || mode == kAes256)
        start_cipher(sender, true, mode == kAes128 ? BV_CIPHER_AES128_CBC : BV_CIPHER_AES256_CBC);
      tr_set_buffering(sender, 1, TR_BUFFER_256K, 0);
      // Must match the receiver's tr_set_channel_decompress on the same channel, 1.
      if (mode == kLzjb) tr_set_channel_compress(sender, 1, BV_COMPRESS_LZJB);
      for (uint64_t sent = 0; sent < kTotal; sent += kWrite)
        check(tr_write_e(sender, 1, data().data(), kWrite));
      // The closing exchange mirrors the receiver's: send then wait here, wait then send there.
      check(tr_send_eot_e(sender));
      check(tr_wait_for_eot_e(sender));
      check(tr_end_e(sender));
      bv_thread_exception_state_destroy();
    });
    if (mode == kAes128 || mode == kAes256)
      start_cipher(receiver, false, mode == kAes128 ? BV_CIPHER_AES128_CBC : BV_CIPHER_AES256_CBC);
    if (mode == kLzjb) tr_set_channel_decompress(receiver, 1);
    std::vector<uint8_t> in(kWrite);
    for (uint64_t got = 0; got < kTotal; got += kWrite) {
      bool complete = false;
      uint64_t count = 0;
      // The count is of bytes after decryption and decompression, so the modes are compared over
      // the same 1 GiB.
      check(tr_read_exact_e(receiver, 1, in.data(), kWrite, &complete, &count));
      if (!complete) std::abort();
    }
    check(tr_wait_for_eot_e(receiver));
    check(tr_send_eot_e(receiver));
    check(tr_end_e(receiver));
    // The thread uses sender by reference, so it must end before sender is destroyed.
    send.join();
    tr_destroy(sender);
    tr_destroy(receiver);
  }
  const char* names[] = {"plain", "AES-128", "AES-256", "LZJB"};
  state.SetLabel(names[mode]);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
// Real time is used because the work is spread over two threads, and the calling thread's CPU time
// would leave out the sender's.
BENCHMARK(BM_ChannelTransfer)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same bytes copied over a plain loopback socket pair in
// 256 KiB system calls.
void BM_RawSocketCopy(benchmark::State& state) {
  library_init();
  constexpr size_t kPiece = 262144;
  for (auto _ : state) {
    bv_socket *listener = nullptr, *client = nullptr, *server = nullptr;
    check(bv_socket_listen("127.0.0.1", 0, 4, BV_SOCKET_REUSEADDR, &listener));
    struct sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(bv_socket_handle(listener), reinterpret_cast<struct sockaddr*>(&bound), &length);
    check(bv_socket_connect("127.0.0.1", ntohs(bound.sin_port), BV_SOCKET_NODELAY, nullptr, &client));
    check(bv_socket_accept(listener, 0, &server));
    std::thread send([client] {
      // A write may take fewer bytes than asked, so the loop adds up what was taken. Each write
      // starts again at the head of the data, and the last may carry the sum past kTotal.
      for (uint64_t sent = 0; sent < kTotal;) {
        const ssize_t n = write(bv_socket_handle(client), data().data(), kPiece);
        if (n <= 0) std::abort();
        sent += static_cast<uint64_t>(n);
      }
      // Ends the stream so that the reader's read returns 0; client is closed only after the
      // reading loop, which would otherwise wait forever.
      shutdown(bv_socket_handle(client), SHUT_WR);
    });
    std::vector<uint8_t> in(kPiece);
    uint64_t got = 0;
    for (ssize_t n; (n = read(bv_socket_handle(server), in.data(), in.size())) > 0;) got += static_cast<uint64_t>(n);
    send.join();
    // A failed read ends the loop just as the end of the stream does, and this catches the
    // shortfall. More than kTotal is allowed, since the sender may overshoot.
    if (got < kTotal) std::abort();
    for (bv_socket* s : {listener, client, server}) bv_socket_close(s);
  }
  state.SetLabel("raw socket");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_RawSocketCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
