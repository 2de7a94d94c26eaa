// data_bench: file data throughput on two directory trees side by side, a
// baseline and a candidate, in one run.
//
//   data_bench --baseline DIR --candidate DIR --phase write|read
//              [--big-mib N] [--small N] [--small-kib K] [--names NAME,NAME]
//              [--null-baseline yes]
//   data_bench --side DIR --phase write|read --small N [--small-kib K]
//              [--writers T] [--small-dir NAME]
//
// The second form runs only the small files on one tree, spread over T
// threads (each its own share of the names), in DIR/NAME (default
// "small"), and prints "files/s RATE": a script compares any number of
// trees that way.
//
// write: a new file of N MiB in 1 MiB writes, the same bytes again as a
// second file (the identical re-write), then N small files of K KiB each
// (different bytes); each timing includes the closes. read: the big file
// and the small files read back in 1 MiB reads (remount both trees between
// the phases so that nothing comes from the page cache). The bytes are
// random, so compression gains nothing. Every read is compared with what
// was written, except on a null baseline (one that keeps no data); the big
// file's read timing counts the file operations only, not the comparisons;
// the small files' is the wall clock over all of them (a comparison of 16
// KiB costs about a microsecond, a file's open, read and close far more).
//
// Prints one line per phase: MB/s (and files/s for small files) on each
// side and the ratio candidate / baseline (no small-file lines for --small
// 0). Exit status 1 when an operation fails or a read differs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1 << 20;

bool g_failed = false;
int g_reported = 0;
std::mutex g_fail_mutex;

void fail(const std::string& what) {
  const int err = errno;
  std::lock_guard<std::mutex> hold(g_fail_mutex);
  if (g_reported++ < 5) std::fprintf(stderr, "data_bench: %s: %s\n", what.c_str(), std::strerror(err));
  g_failed = true;
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail("open " + path);
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, std::min(kMiB, bytes.size() - at));
    if (n <= 0) {
      close(fd);
      return fail("write " + path);
    }
    at += static_cast<size_t>(n);
  }
  if (close(fd) != 0) fail("close " + path);
}

// Reads a file back and compares it with what was written; returns the
// seconds spent in open, read and close only, so that the comparison, which
// a null baseline is spared, costs neither side time.
double check_file(const std::string& path, const std::string& bytes, std::vector<char>& buffer, bool compare) {
  auto start = Clock::now();
  Clock::duration spent{};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    fail("open " + path);
    return 0;
  }
  size_t at = 0;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    spent += Clock::now() - start;
    if (n < 0) {
      close(fd);
      fail("read " + path);
      return 0;
    }
    if (n == 0) break;
    if (at + static_cast<size_t>(n) > bytes.size() ||
        (compare && std::memcmp(buffer.data(), bytes.data() + at, n) != 0)) {
      close(fd);
      errno = EILSEQ;
      fail("content of " + path);
      return 0;
    }
    at += static_cast<size_t>(n);
    start = Clock::now();
  }
  start = Clock::now();
  close(fd);
  spent += Clock::now() - start;
  if (at != bytes.size()) {
    errno = EILSEQ;
    fail("length of " + path);
  }
  return std::chrono::duration<double>(spent).count();
}

double seconds_of(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes or reads back the small files dir/f0 ... on `writers` threads,
// each its own share of the names; returns the wall-clock seconds.
double small_files(const std::string& dir, bool write_phase, const std::vector<std::string>& smalls, int writers,
                   bool compare) {
  const int n = static_cast<int>(smalls.size());
  if (write_phase && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + dir);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> buffer(kMiB);
      for (int i = n * t / writers; i < n * (t + 1) / writers; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        if (write_phase) write_file(path, smalls[i]);
        else check_file(path, smalls[i], buffer, compare);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return seconds_of(start);
}

struct Figures {
  double big_new = 0, big_again = 0, small_mb = 0, small_files = 0;
};

Figures run(const std::string& root, bool write_phase, size_t big_mib, int small, size_t small_kib, bool compare) {
  Figures f;
  const std::string big = random_bytes(big_mib * kMiB, 1);
  const double big_mb = static_cast<double>(big.size()) / 1e6;
  std::vector<std::string> smalls;
  for (int i = 0; i < small; ++i) smalls.push_back(random_bytes(small_kib * 1024, 100 + i));
  const double small_mb = static_cast<double>(small) * static_cast<double>(small_kib * 1024) / 1e6;
  std::vector<char> buffer(kMiB);
  if (write_phase) {
    auto start = Clock::now();
    write_file(root + "/big", big);
    f.big_new = big_mb / seconds_of(start);
    start = Clock::now();
    write_file(root + "/big-again", big);
    f.big_again = big_mb / seconds_of(start);
    const double s = small_files(root + "/small", true, smalls, 1, compare);
    f.small_mb = small_mb / s;
    f.small_files = small / s;
  } else {
    f.big_new = big_mb / check_file(root + "/big", big, buffer, compare);
    const double s = small_files(root + "/small", false, smalls, 1, compare);
    f.small_mb = small_mb / s;
    f.small_files = small / s;
  }
  return f;
}

void line(const char* what, double base, double cand, const char* unit) {
  std::printf("%-28s %10.1f %10.1f %s   ratio %.2f\n", what, base, cand, unit, base > 0 ? cand / base : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline, candidate, side, phase, names = "baseline,candidate", null_baseline = "no";
  std::string small_dir = "small";
  size_t big_mib = 256, small_kib = 16;
  int small = 1000, writers = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--baseline") baseline = v;
    else if (a == "--candidate") candidate = v;
    else if (a == "--phase") phase = v;
    else if (a == "--big-mib") big_mib = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--small") small = std::atoi(v.c_str());
    else if (a == "--small-kib") small_kib = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--names") names = v;
    else if (a == "--null-baseline") null_baseline = v;
    else if (a == "--side") side = v;
    else if (a == "--writers") writers = std::atoi(v.c_str());
    else if (a == "--small-dir") small_dir = v;
    else baseline = candidate = side = "", phase = "?";
  }
  if (!side.empty() && (phase == "write" || phase == "read") && small > 0 && writers >= 1 && writers <= 256 &&
      small_dir.find('/') == std::string::npos && (argc - 1) % 2 == 0) {
    std::vector<std::string> smalls;
    for (int i = 0; i < small; ++i) smalls.push_back(random_bytes(small_kib * 1024, 100 + i));
    const double s = small_files(side + "/" + small_dir, phase == "write", smalls, writers, true);
    std::printf("files/s %.1f\n", s > 0 ? small / s : 0.0);
    return g_failed ? 1 : 0;
  }
  if (baseline.empty() || candidate.empty() || (phase != "write" && phase != "read") || big_mib == 0 ||
      small < 0 || (argc - 1) % 2 != 0) {
    std::fprintf(stderr,
                 "usage: data_bench --baseline DIR --candidate DIR --phase write|read [--big-mib N] [--small N]"
                 " [--small-kib K] [--names NAME,NAME] [--null-baseline yes]\n"
                 "       data_bench --side DIR --phase write|read --small N [--small-kib K] [--writers T]"
                 " [--small-dir NAME]\n");
    return 2;
  }
  const bool write_phase = phase == "write";
  const size_t comma = names.find(',');
  std::printf("%-28s %10s %10s  (MB = 10^6 bytes)\n", ("data " + phase).c_str(), names.substr(0, comma).c_str(),
              names.substr(comma + 1).c_str());
  Figures b = run(baseline, write_phase, big_mib, small, small_kib, null_baseline != "yes");
  Figures c = run(candidate, write_phase, big_mib, small, small_kib, true);
  const std::string big = std::to_string(big_mib) + " MiB file ";
  const std::string many = std::to_string(small) + " x " + std::to_string(small_kib) + " KiB ";
  line((big + (write_phase ? "new" : "read")).c_str(), b.big_new, c.big_new, "MB/s");
  if (write_phase) line((big + "identical").c_str(), b.big_again, c.big_again, "MB/s");
  if (small > 0) {
    line((many + (write_phase ? "write" : "read")).c_str(), b.small_mb, c.small_mb, "MB/s");
    line((many + "files").c_str(), b.small_files, c.small_files, "files/s");
  }
  return g_failed ? 1 : 0;
}
