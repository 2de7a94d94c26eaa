// Real FUSE mounts of the daemon for end-to-end tests.
//
// A Mount runs `veverezu -f` on its own mount point and home directory. The
// destructor always unmounts (lazily if it must) and reaps the daemon, so a
// failing test leaves no mount and no process behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vvtest {

class Mount {
 public:
  Mount() = default;
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Starts the daemon with `args` (after the program name; "-f" is added)
  // and waits until `mountpoint` is mounted or the daemon exits. `input`
  // goes to its standard input. `home` becomes its HOME.
  bool start(const std::vector<std::string>& args, const std::string& mountpoint,
             const std::string& home, const std::string& input = "");
  // fusermount -u and wait; the daemon's exit status (or -1).
  int unmount();
  // Waits for a daemon that ends on its own; its exit status.
  int wait_exit();
  bool mounted() const;
  pid_t pid() const { return pid_; }
  // What the daemon wrote to stdout / stderr so far (complete after exit).
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string mountpoint_, out_path_, err_path_;
};

// The daemon's executable.
const char* daemon_path();

// True when `path` is a mount point of this machine (per /proc/self/mountinfo).
bool is_mounted(const std::string& path);

// Runs `cmd` with /bin/sh and returns its exit status (-1 when it did not
// exit). What it printed is kept, and shown on the test's output when the
// status is not 0, so a failed tool says why in the CI log.
int sh(const std::string& cmd);

}  // namespace vvtest
