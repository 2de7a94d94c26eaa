#include "tests/mount_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VEVEREZU_BIN
#error VEVEREZU_BIN must name the daemon executable
#endif

namespace vvtest {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes the octal escapes of /proc/self/mountinfo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool is_mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (unescape(point) == path) return true;
  }
  return false;
}

Mount::~Mount() {
  if (pid_ > 0) {
    if (mounted()) unmount();
    if (pid_ > 0) {
      if (waitpid(pid_, &status_, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
      pid_ = -1;
    }
  }
  if (!mountpoint_.empty() && is_mounted(mountpoint_)) {
    std::string cmd = "fusermount -u -z '" + mountpoint_ + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
}

bool Mount::start(const std::vector<std::string>& args, const std::string& mountpoint,
                  const std::string& home, const std::string& input) {
  mountpoint_ = mountpoint;
  out_path_ = home + "/daemon.out";
  err_path_ = home + "/daemon.err";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);  // the test's own files are not the daemon's
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::vector<std::string> all = {"veverezu", "-f"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VEVEREZU_BIN, argv.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  // Generous: a sanitized daemon on a loaded machine may take many seconds
  // to log in and mount; a healthy one is seen as soon as it has mounted,
  // and one that fails exits, which ends the wait at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_mounted(mountpoint_)) {
      // The mount table shows the mount before the daemon has read the
      // kernel's INIT; a stat waits for that, so a test that unmounts at
      // once does not meet libfuse unmounted before its start (which then
      // leaks its file system object, and the daemon fails its leak check).
      struct stat st{};
      (void)::stat(mountpoint_.c_str(), &st);
      return true;
    }
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

const char* daemon_path() { return VEVEREZU_BIN; }

bool Mount::mounted() const { return !mountpoint_.empty() && is_mounted(mountpoint_); }

int Mount::unmount() {
  std::string cmd = "fusermount -u '" + mountpoint_ + "'";
  if (std::system(cmd.c_str()) != 0) {
    cmd = "fusermount -u -z '" + mountpoint_ + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
  return wait_exit();
}

int Mount::wait_exit() {
  if (pid_ > 0) {
    // Generous, as for the mount: after the unmount a sanitized daemon on a
    // loaded machine still closes its files and sessions (10 s was seen to
    // fall short at load 30, 60 s at load 100). A daemon that hangs still
    // fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
      return -1;
    }
  }
  if (status_ == -1) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int sh(const std::string& cmd) {
  char path[] = "/tmp/vvtest-sh-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  int rc = std::system(("(" + cmd + ") >" + path + " 2>&1").c_str());
  int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (status != 0) {
    std::string out = slurp(path);
    if (out.size() > 4096) out = "..." + out.substr(out.size() - 4096);
    std::fprintf(stderr, "[sh] exit %d: %s\n%s", status, cmd.c_str(), out.c_str());
  }
  unlink(path);
  return status;
}

std::string Mount::out() const { return slurp(out_path_); }
std::string Mount::err() const { return slurp(err_path_); }

}  // namespace vvtest
