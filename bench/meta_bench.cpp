// meta_bench: metadata operations per second on two directory trees side by
// side, a baseline and a candidate, in one run.
//
//   meta_bench --baseline DIR --candidate DIR [-n N] [--threads 1,8]
//              [--names NAME,NAME]
//
// For each thread count the same sequence runs on the baseline and then on
// the candidate: N mkdir, N stat, N rename, a listing of the N entries and
// N rmdir. With T threads each thread works in a directory of its own on
// N/T entries (the kernel serialises changes within one directory, which
// would hide the file system's own concurrency). Before each phase the run
// waits a little longer than the kernel keeps FUSE attributes (one second
// by default), so every phase reaches the file system.
//
// Prints one line per phase: operations per second on each side and the
// ratio candidate / baseline. Exit status 1 when an operation fails.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Side {
  std::string name;
  std::string root;  // the run's own directory below the given one
};

std::atomic<bool> g_failed{false};

void fail(const std::string& what) {
  if (!g_failed.exchange(true)) std::fprintf(stderr, "meta_bench: %s: %s\n", what.c_str(), std::strerror(errno));
}

std::string entry(const std::string& dir, char prefix, int i) { return dir + "/" + prefix + std::to_string(i); }

// One phase over `threads` threads, each on its own directory and its own
// share of the n entries. Returns operations per second.
double phase(const Side& side, int threads, int n, const std::function<void(const std::string&, int, int)>& work) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string dir = side.root + "/t" + std::to_string(t);
      int from = n * t / threads, to = n * (t + 1) / threads;
      start.arrive_and_wait();
      work(dir, from, to);
    });
  }
  start.arrive_and_wait();
  Clock::time_point t0 = Clock::now();
  for (std::thread& th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return secs > 0 ? n / secs : 0;
}

struct Result {
  const char* op;
  double ops[2];
};

std::vector<Result> run_side_by_side(const Side sides[2], int threads, int n) {
  for (int s = 0; s < 2; ++s) {
    for (int t = 0; t < threads; ++t) {
      std::string dir = sides[s].root + "/t" + std::to_string(t);
      if (mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir);
    }
  }
  std::vector<Result> out = {{"mkdir", {}}, {"stat", {}}, {"rename", {}}, {"list", {}}, {"rmdir", {}}};
  // Each phase runs on both sides before the next starts, so a change in
  // the machine's load between phases touches both alike.
  for (Result& r : out) {
    for (int s = 0; s < 2; ++s) {
      const Side& side = sides[s];
      std::string op = r.op;
      if (op == "mkdir") {
        r.ops[s] = phase(side, threads, n, [](const std::string& dir, int from, int to) {
          for (int i = from; i < to; ++i)
            if (mkdir(entry(dir, 'd', i).c_str(), 0755) != 0) fail("mkdir " + entry(dir, 'd', i));
        });
      } else if (op == "stat") {
        r.ops[s] = phase(side, threads, n, [](const std::string& dir, int from, int to) {
          struct stat st {};
          for (int i = from; i < to; ++i)
            if (stat(entry(dir, 'd', i).c_str(), &st) != 0) fail("stat " + entry(dir, 'd', i));
        });
      } else if (op == "rename") {
        r.ops[s] = phase(side, threads, n, [](const std::string& dir, int from, int to) {
          for (int i = from; i < to; ++i)
            if (rename(entry(dir, 'd', i).c_str(), entry(dir, 'e', i).c_str()) != 0)
              fail("rename " + entry(dir, 'd', i));
        });
      } else if (op == "list") {
        r.ops[s] = phase(side, threads, n, [](const std::string& dir, int from, int to) {
          DIR* d = opendir(dir.c_str());
          if (d == nullptr) return fail("opendir " + dir);
          int seen = 0;
          while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++seen;
          }
          closedir(d);
          if (seen != to - from) {
            errno = EIO;
            fail("listing of " + dir + " has " + std::to_string(seen) + " entries, not " +
                 std::to_string(to - from));
          }
        });
      } else {
        r.ops[s] = phase(side, threads, n, [](const std::string& dir, int from, int to) {
          for (int i = from; i < to; ++i)
            if (rmdir(entry(dir, 'e', i).c_str()) != 0) fail("rmdir " + entry(dir, 'e', i));
        });
      }
    }
  }
  for (int s = 0; s < 2; ++s) {
    for (int t = 0; t < threads; ++t) rmdir((sides[s].root + "/t" + std::to_string(t)).c_str());
  }
  return out;
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> v;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    long x = std::strtol(p, &end, 10);
    if (end == p || x < 1 || x > 256) return {};
    v.push_back(static_cast<int>(x));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return {};
  }
  return v;
}

int usage() {
  std::fprintf(stderr,
               "usage: meta_bench --baseline DIR --candidate DIR [-n N] [--threads 1,8] "
               "[--names BASE,CAND]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dirs[2];
  std::string names[2] = {"baseline", "candidate"};
  int n = 10000;
  std::vector<int> threads = {1, 8};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--baseline") {
      dirs[0] = v;
    } else if (a == "--candidate") {
      dirs[1] = v;
    } else if (a == "-n") {
      n = std::atoi(v);
    } else if (a == "--threads") {
      threads = parse_list(v);
    } else if (a == "--names") {
      std::string s = v;
      size_t comma = s.find(',');
      if (comma == std::string::npos) return usage();
      names[0] = s.substr(0, comma);
      names[1] = s.substr(comma + 1);
    } else {
      return usage();
    }
  }
  if (dirs[0].empty() || dirs[1].empty() || n < 1 || threads.empty()) return usage();

  Side sides[2];
  for (int s = 0; s < 2; ++s) {
    sides[s].name = names[s];
    sides[s].root = dirs[s] + "/meta_bench." + std::to_string(getpid());
    if (mkdir(sides[s].root.c_str(), 0755) != 0) {
      fail("mkdir " + sides[s].root);
      return 1;
    }
  }
  std::printf("%-8s %7s %14s %14s %7s\n", "op", "threads", (names[0] + " op/s").c_str(),
              (names[1] + " op/s").c_str(), "ratio");
  for (int t : threads) {
    for (const Result& r : run_side_by_side(sides, t, n)) {
      std::printf("%-8s %7d %14.0f %14.0f %7.2f\n", r.op, t, r.ops[0], r.ops[1],
                  r.ops[0] > 0 ? r.ops[1] / r.ops[0] : 0.0);
      std::fflush(stdout);
    }
    if (g_failed) break;
  }
  for (const Side& s : sides) rmdir(s.root.c_str());
  return g_failed ? 1 : 0;
}
