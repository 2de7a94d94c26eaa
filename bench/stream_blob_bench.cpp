// StreamBLOB over loopback, client half and server half in one process
// with the in-memory store behind the server: MB/s of a store (1 MiB
// writes, then close) and of a read back (1 MiB reads), with link
// compression None and LZJB; beside them a plain socket copy of the same
// bytes (1 MiB writes on one thread, reads on another), the ceiling. A
// colocated client stores and reads the same BLOB through a shared memory
// segment instead (1 MiB pieces): only the numbers cross the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "tests/fakes/blob_stream_double.h"

namespace {

constexpr size_t kData = 64 << 20;
constexpr size_t kPiece = 1 << 20;
constexpr uint32_t kWidth = 16;

void init() {
  static const bool done = [] {
    vvbench::library_init();
    huge_pool_init();
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Random bytes in every other 32 KiB; in between, words of a small
// vocabulary that a coder shrinks.
const std::string& data() {
  static const std::string bytes = [] {
    std::mt19937_64 rng(21);
    uint64_t words[16];
    for (auto& w : words) w = rng();
    std::string v(kData, '\0');
    for (size_t i = 0; i < v.size(); i += 8) {
      const uint64_t x = ((i >> 15) & 1) ? rng() : words[rng() % 16];
      std::memcpy(&v[i], &x, 8);
    }
    return v;
  }();
  return bytes;
}

// A pool that keeps nothing: stores only count what reaches them, so the
// protocol's own cost shows without the in-memory store's copies.
class Discard : public bp::StreamBlobSession {
 public:
  error_stack* open_retrieve(bv_log*, const uint8_t*, uint32_t, uint32_t, bv_observe_t*,
                             std::unique_ptr<bp::RetrieveStream>*) override {
    return errstack_create(5, "Nothing is kept.");
  }
  error_stack* create_store(bv_log*, const bp_store_options&, const bp_store_flags&, bv_observe_t*,
                            std::unique_ptr<bp::StoreStream>* out) override {
    *out = std::make_unique<Counter>();
    return nullptr;
  }

 private:
  class Counter : public bp::StoreStream {
   public:
    error_stack* write(bv_log*, const void*, uint64_t length) override {
      bytes_ += length;
      return nullptr;
    }
    error_stack* add_range(bv_log*, const uint8_t*, uint32_t, bool, uint64_t, uint64_t, uint64_t* appended,
                           bool* corrupt) override {
      *appended = 0;
      *corrupt = false;
      return nullptr;
    }
    error_stack* seek(bv_log*, uint64_t) override { return nullptr; }
    error_stack* flush(bv_log*) override { return nullptr; }
    error_stack* tag(bv_log*, uint8_t* out, uint32_t width) override {
      std::memset(out, 0, width);
      return nullptr;
    }
    error_stack* finish(bv_log* log, uint8_t* out, uint32_t width) override {
      done_ = true;
      return tag(log, out, width);
    }
    error_stack* cancel(bv_log*) override {
      done_ = true;
      return nullptr;
    }
    error_stack* operation_statistics(bp_statistics_operation_t* out) override {
      bp_statistics_operation_init(out);
      out->input_bytes = bytes_;
      return nullptr;
    }
    bool is_done() override { return done_; }

   private:
    uint64_t bytes_ = 0;
    bool done_ = false;
  };
};

// One connection: the client's transaction here, the server half serving
// every StreamBLOB request on a thread until the client leaves.
class Link {
 public:
  explicit Link(uint32_t compression, bool keep = true) : compression_(compression), store_(kWidth) {
    bp::StreamBlobSession* pool = keep ? static_cast<bp::StreamBlobSession*>(&store_) : &discard_;
    init();
    vvbench::must(bv_socket_listen("127.0.0.1", 0, 4, BV_SOCKET_REUSEADDR, &listener_));
    struct sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(bv_socket_handle(listener_), reinterpret_cast<struct sockaddr*>(&bound), &length);
    vvbench::must(cs_connect("127.0.0.1", ntohs(bound.sin_port), 60000, nullptr, nullptr, &client_cs_));
    vvbench::must(cs_accept(listener_, 60000, nullptr, &server_cs_));
    client = tr_create(client_cs_);
    server_ = tr_create(server_cs_);
    tr_set_channel_count(client, 32);
    tr_set_channel_count(server_, 32);
    access_ = bp_server_access_create(nullptr);
    colocation_.access = access_;
    colocation_.peer = server_cs_;
    thread_ = std::thread([this, pool] {
      bv_thread_exception_state_create();
      for (;;) {
        if (error_stack* es = tr_close_channel_e(server_, 0)) {
          errstack_destroy(es);
          break;
        }
        tr_skip(server_, 0, tr_bytes_available(server_, 0));
        if (bp_trans_stream_serve(server_, nullptr, pool, kWidth, compression_, &colocation_) != 0) break;
      }
      bv_thread_exception_state_destroy();
    });
  }
  ~Link() {
    tr_destroy(client);
    cs_destroy(client_cs_);  // the server's next read fails
    thread_.join();
    tr_destroy(server_);
    cs_destroy(server_cs_);
    bv_socket_close(listener_);
    bp_server_access_destroy(access_);
  }
  bp_trans_stream_server server() const {
    bp_trans_stream_server s;
    s.tag_width = kWidth;
    s.link_compression = compression_;
    return s;
  }
  bv_transact* client = nullptr;

 private:
  uint32_t compression_;
  vvtest::MemoryBlobStore store_;
  Discard discard_;
  bv_socket* listener_ = nullptr;
  bv_client_server* client_cs_ = nullptr;
  bv_client_server* server_cs_ = nullptr;
  bv_transact* server_ = nullptr;
  bp_server_access* access_ = nullptr;
  bp_trans_stream_colocation colocation_;
  std::thread thread_;
};

// A segment this process makes for a colocated client, removed at the end.
class Segment {
 public:
  explicit Segment(uint64_t length) {
    key_ = rope_create_from_text("");
    vvbench::must(bv_shared_memory_create("coloc_bench", length, 0600, BV_SHM_POSIX, key_));
    vvbench::must(bv_shared_memory_attach(key_, BV_SHM_POSIX, BV_SHM_READ_WRITE, &mapped_));
  }
  ~Segment() {
    vvbench::must(bv_shared_memory_remove(mapped_));
    vvbench::must(bv_shared_memory_detach(mapped_));
    bv_shared_memory_destroy(mapped_);
    rope_destroy(key_);
  }
  const char* key() const { return rope_data_const(key_); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(bv_shared_memory_address(mapped_)); }

 private:
  rope* key_ = nullptr;
  bv_shared_memory* mapped_ = nullptr;
};

std::string store(Link& link) {
  bp_trans_stream* s = nullptr;
  vvbench::must(bp_trans_stream_create(link.client, link.server(), BP_TRANS_STREAM_CREATE_BLOB,
                                       BP_TRANS_STREAM_WRITE_ONLY, bp_store_options{}, bp_store_flags{}, 1, nullptr,
                                       nullptr, &s));
  const std::string& bytes = data();
  for (size_t at = 0; at < bytes.size(); at += kPiece)
    vvbench::must(bp_trans_stream_write(s, bytes.data() + at, std::min(kPiece, bytes.size() - at)));
  uint8_t tag[kWidth];
  vvbench::must(bp_trans_stream_close(s, tag));
  bp_trans_stream_destroy(s, nullptr);
  return std::string(tag, tag + kWidth);
}

// range(0): link compression; range(1): 1 keeps the BLOB in the
// in-memory store, 0 lets a store that keeps nothing take it.
void BM_StreamBlobWrite(benchmark::State& state) {
  Link link(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) store(link);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}
BENCHMARK(BM_StreamBlobWrite)
    ->Args({0, 1})
    ->Args({BV_COMPRESS_LZJB, 1})
    ->Args({0, 0})
    ->Args({BV_COMPRESS_LZJB, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Reads the BLOB tag whole, piece by piece through read (the count of each).
template <class Read>
void read_blob(benchmark::State& state, Link& link, const std::string& tag, Read read) {
  bp_trans_stream* s = nullptr;
  vvbench::must(bp_trans_stream_create(link.client, link.server(), BP_TRANS_STREAM_OPEN_BLOB,
                                       BP_TRANS_STREAM_READ_ONLY, bp_store_options{}, bp_store_flags{}, 0,
                                       reinterpret_cast<const uint8_t*>(tag.data()), nullptr, &s));
  uint64_t total = 0, count = 0;
  do {
    count = read(s);
    total += count;
  } while (count > 0);
  if (total != kData) state.SkipWithError("short read");
  vvbench::must(bp_trans_stream_close(s, nullptr));
  bp_trans_stream_destroy(s, nullptr);
}

void BM_StreamBlobRead(benchmark::State& state) {
  Link link(static_cast<uint32_t>(state.range(0)));
  const std::string tag = store(link);
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    read_blob(state, link, tag, [&](bp_trans_stream* s) {
      uint64_t count = 0;
      vvbench::must(bp_trans_stream_read(s, buffer.data(), buffer.size(), &count));
      return count;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}
BENCHMARK(BM_StreamBlobRead)->Arg(0)->Arg(BV_COMPRESS_LZJB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// A colocated store: the client fills a 1 MiB segment piece by piece (the
// copy a client writing its data makes anyway) and the server stores
// straight out of it. range(0) as range(1) of BM_StreamBlobWrite.
void BM_SharedMemoryWrite(benchmark::State& state) {
  Link link(0, state.range(0) != 0);
  Segment segment(kPiece);
  const std::string& bytes = data();
  for (auto _ : state) {
    bp_trans_stream* s = nullptr;
    vvbench::must(bp_trans_stream_create(link.client, link.server(), BP_TRANS_STREAM_CREATE_BLOB,
                                         BP_TRANS_STREAM_WRITE_ONLY, bp_store_options{}, bp_store_flags{}, 1, nullptr,
                                         nullptr, &s));
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const size_t n = std::min(kPiece, bytes.size() - at);
      std::memcpy(segment.bytes(), bytes.data() + at, n);
      vvbench::must(bp_trans_stream_write_shared(s, segment.key(), BV_SHM_POSIX, 0, n));
    }
    uint8_t tag[kWidth];
    vvbench::must(bp_trans_stream_close(s, tag));
    bp_trans_stream_destroy(s, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}
BENCHMARK(BM_SharedMemoryWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// A colocated read of the BLOB BM_StreamBlobRead reads: the server writes
// each 1 MiB piece into the client's segment.
void BM_SharedMemoryRead(benchmark::State& state) {
  Link link(0);
  const std::string tag = store(link);
  Segment segment(kPiece);
  for (auto _ : state) {
    read_blob(state, link, tag, [&](bp_trans_stream* s) {
      uint64_t count = 0;
      vvbench::must(bp_trans_stream_read_shared(s, segment.key(), BV_SHM_POSIX, 0, kPiece, &count));
      return count;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}
BENCHMARK(BM_SharedMemoryRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The same bytes through a plain TCP socket over loopback.
void BM_PlainSocketCopy(benchmark::State& state) {
  init();
  vvbench::plain_socket_copy(state, data(), kPiece, "127.0.0.1");
}
BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
