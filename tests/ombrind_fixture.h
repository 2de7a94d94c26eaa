// Real ombrind processes for end-to-end tests.
//
// Each test gives its own loopback address (the MI port is fixed) and gets
// a fresh data root with a users file. Everything started is stopped by the
// destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vvtest {

// Loopback address number n of this test process: 127.A.B.n with A and B
// taken from the process id, so test programs running at the same time (on
// one machine, from several checkouts) never share an address and port.
const char* ip(int n);

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes DIR/users with the given "name:password" lines and mode.
void write_users(const std::string& dir, const std::string& lines, int mode = 0600);

class Ombrind {
 public:
  Ombrind() = default;
  ~Ombrind();
  Ombrind(const Ombrind&) = delete;
  Ombrind& operator=(const Ombrind&) = delete;

  // Starts ombrind --listen ADDR --root ROOT plus extra arguments and waits
  // for it to listen. False when it exits first; its stderr (and, when it
  // fails, its stdout) is in output().
  bool start(const std::string& addr, const std::string& root, const std::string& extra = "");
  // SIGTERM and wait; the exit status (or -1).
  int stop();
  void kill_hard();
  void pause();
  void resume();
  pid_t pid() const { return pid_; }
  // Waits for an already exiting process; its exit status (-2 when it was
  // still running after 120 s and had to be killed).
  int wait_exit();
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// How many of process pid's descriptors name a path under prefix: a
// server's handles of one share, apart from the files its pool opens
// beside the test as it starts.
int open_fds_under(pid_t pid, const std::string& prefix);

// Runs ombrind with the arguments to its end; its exit status (-1 when it
// did not exit normally), standard output in *out and standard error in
// *err.
int run_ombrind(const std::vector<std::string>& args, std::string* out, std::string* err);
// The same for another program.
// quiet_ms: how long it may stay silent before its output is no longer
// waited for.
int run_program(const std::string& program, const std::vector<std::string>& args, std::string* out,
                std::string* err, int quiet_ms = 30000);

// Starts ombrind with a users file of alice:secret in a
// fresh root; prepare (if given) runs on the root before the start, e.g. to
// lay out ROOT/tls.
struct Server {
  TempDir dir;
  Ombrind proc;
  explicit Server(const std::string& addr, const std::string& extra = "",
                  const std::function<void(const std::string& root)>& prepare = {});
};

}  // namespace vvtest
