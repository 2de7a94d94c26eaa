// The data mover over loopback: sequential writes and reads of 256 MiB in
// 1 MiB calls through the client library against ombrind's data-mover
// service (in this process, files in /dev/shm), beside a plain socket copy
// of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "lib/dm.h"
#include "tools/ombrind/dm_service.h"

namespace {

// Times a client and a service that live in one process and talk over loopback. The first
// benchmark to ask for the service starts it on a thread, and it then stays up until static
// destruction; each data-mover benchmark opens its own client. The write benchmark leaves /seq
// behind and the read benchmark reads that same file, so the write must run first, as the
// registration order has it.
constexpr size_t kData = 256u << 20;
constexpr size_t kPiece = 1u << 20;
const char* const kAddr = "127.0.0.91";

std::string& payload() {
  static std::string bytes = [] {
    std::string s(kData, '\0');
    uint32_t x = 1;
    // Unsigned arithmetic wraps modulo 2^32, and the top byte is kept because the low bits of such
    // a generator repeat quickly. From x = 1 the first step gives 0x41C67EA6, so the first byte is
    // 0x41.
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
  }();
  return bytes;
}

// The service, started once for the whole run.
struct Service {
  std::string root;
  // state stays 0 until the service thread sets it; the constructor polls for that, and the
  // benchmarks go on only when it is 1.
  std::atomic<int> stop{0}, state{0};
  std::thread thread;
  Service() {
    // Without this, a write to a socket whose peer has closed would kill the whole process.
    signal(SIGPIPE, SIG_IGN);
    // As ombrind's main sets it: message buffers stay in the heap.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    char tmpl[] = "/dev/shm/vv_dm_bench_XXXXXX";
    root = mkdtemp(tmpl);
    ombrind::DmOptions opt;
    opt.root = root;
    opt.host = kAddr;
    // The options are copied into the thread because opt dies with the constructor; stop and state
    // are reached through this, so the object must stay in place until the join.
    thread = std::thread([this, opt] { (void)ombrind::run_dm_service(opt, &stop, &state); });
    while (state == 0) usleep(1000);
  }
  ~Service() {
    stop = 1;
    thread.join();
    (void)!system(("rm -rf " + root).c_str());
  }
};

Service& service() {
  static Service s;
  return s;
}

dm_client_t* client() {
  int err = 0;
  dm_client_t* dc = dm_client_init(kAddr, 5900, nullptr, 0, nullptr, 0, &err);
  if (dc == nullptr) fprintf(stderr, "dm_client_init: %d\n", err);
  return dc;
}

void BM_DmSequentialWrite(benchmark::State& state) {
  if (service().state != 1) return state.SkipWithError("no service");
  dm_client_t* dc = client();
  if (dc == nullptr) return state.SkipWithError("no client");
  const std::string& bytes = payload();
  for (auto _ : state) {
    int err = 0;
    dmc_file_t* df = dm_file_open(dc, "/seq", O_RDWR | O_CREAT | O_TRUNC, &err);
    if (df == nullptr) return state.SkipWithError("open");
    // 256 calls of 1 MiB; kPiece divides kData, so there is no short last call and any other count
    // is an error.
    for (size_t at = 0; at < kData; at += kPiece)
      if (dm_file_write(df, bytes.data() + at, at, static_cast<int>(kPiece)) != static_cast<int>(kPiece))
        return state.SkipWithError("write");
    if (dm_file_close(df) != 0) return state.SkipWithError("close");
  }
  dm_client_shutdown(dc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}
// Wall time, because the calling thread's CPU time would leave out its waits for the service.
BENCHMARK(BM_DmSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_DmSequentialRead(benchmark::State& state) {
  if (service().state != 1) return state.SkipWithError("no service");
  dm_client_t* dc = client();
  if (dc == nullptr) return state.SkipWithError("no client");
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    int err = 0;
    dmc_file_t* df = dm_file_open(dc, "/seq", O_RDONLY, &err);
    if (df == nullptr) return state.SkipWithError("open (run the write first)");
    for (size_t at = 0; at < kData; at += kPiece)
      if (dm_read_ra(df, buffer.data(), at, static_cast<int>(kPiece), nullptr) != static_cast<int>(kPiece))
        return state.SkipWithError("read");
    (void)dm_file_close(df);
  }
  dm_client_shutdown(dc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}
BENCHMARK(BM_DmSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The same bytes through a plain TCP socket over loopback.
void BM_PlainSocketCopy(benchmark::State& state) { vvbench::plain_socket_copy(state, payload(), kPiece, kAddr); }
BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
