#include "tests/ombrind_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "lib_brisvane_c/server_test_util.h"

#if !defined(OMBRIND_BIN)
#error OMBRIND_BIN must name the server executable
#endif

namespace vvtest {

const char* ip(int n) {
  static std::map<int, std::string>* cache = new std::map<int, std::string>();
  static std::mutex* m = new std::mutex();
  std::lock_guard<std::mutex> g(*m);
  auto it = cache->find(n);
  if (it == cache->end()) {
    unsigned pid = static_cast<unsigned>(getpid());
    std::string a = "127." + std::to_string(1 + (pid / 250) % 250) + "." + std::to_string(pid % 250) + "." +
                    std::to_string(n);
    it = cache->emplace(n, a).first;
  }
  return it->second.c_str();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vvtest.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_users(const std::string& dir, const std::string& lines, int mode) {
  std::string p = dir + "/users";
  {
    std::ofstream f(p, std::ios::trunc);
    f << lines;
  }
  chmod(p.c_str(), static_cast<mode_t>(mode));
}

Ombrind::~Ombrind() {
  if (pid_ > 0) {
    resume();
    stop();
  }
}

int run_ombrind(const std::vector<std::string>& args, std::string* out, std::string* err) {
  return run_program(OMBRIND_BIN, args, out, err);
}

int run_program(const std::string& program, const std::vector<std::string>& args, std::string* out,
                std::string* err, int quiet_ms) {
  out->clear();
  err->clear();
  int pipes[2][2];
  if (pipe2(pipes[0], O_CLOEXEC) < 0) return -1;
  if (pipe2(pipes[1], O_CLOEXEC) < 0) {
    close(pipes[0][0]);
    close(pipes[0][1]);
    return -1;
  }
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipes[0][1], 1);
    dup2(pipes[1][1], 2);
    close_range(3, ~0U, 0);  // the test's own files are not the program's
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipes[0][1]);
  close(pipes[1][1]);
  // Both streams are drained together, so neither can fill up and stall it.
  std::string* sinks[2] = {out, err};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd p[2] = {{pipes[0][0], POLLIN, 0}, {pipes[1][0], POLLIN, 0}};
    if (poll(p, 2, quiet_ms) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(pipes[i][0], buf, sizeof buf);
      if (n <= 0) open[i] = false;
      else sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  close(pipes[0][0]);
  close(pipes[1][0]);
  if (pid < 0) return -1;
  const int status = bv::servertest::wait_status(pid);
  return status >= 0 && status < 128 ? status : -1;
}

bool Ombrind::start(const std::string& addr, const std::string& root, const std::string& extra) {
  log_path_ = root + "/ombrind.log";
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) return false;
  std::vector<std::string> args = {OMBRIND_BIN, "--listen", addr, "--root", root};
  std::istringstream ex(extra);
  for (std::string w; ex >> w;) args.push_back(w);
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies must not leave its server holding the address.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  // Generous: a sanitizer build on a loaded machine may take seconds to open
  // or create its pool, and after an unclean stop it recounts references
  // first (30 s fell short at load 100); a healthy start returns as soon as
  // it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // exited
    seen.append(buf, static_cast<size_t>(n));
    ready = seen.find("listening on") != std::string::npos;
  }
  close(out[0]);
  // What it printed before failing is why: keep it where output() reads.
  if (!ready) std::ofstream(log_path_, std::ios::app) << "[standard output]\n" << seen;
  return ready;
}

int open_fds_under(pid_t pid, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;  // closed while listed
    n += std::filesystem::read_symlink(e.path(), gone).string().rfind(prefix, 0) == 0;
  }
  return n;
}

int Ombrind::wait_exit() {
  if (pid_ <= 0) return -1;
  const int status = bv::servertest::wait_status(pid_);
  pid_ = -1;
  return status;
}

int Ombrind::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // A clean stop is quick, though a sanitized server on a loaded machine
  // may take many seconds to join its threads; a stuck one is killed
  // rather than waited on.
  for (int i = 0; i < 600; ++i) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    usleep(50000);
  }
  ::kill(pid_, SIGKILL);
  wait_exit();
  return -1;
}

void Ombrind::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit();
}

void Ombrind::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Ombrind::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string Ombrind::output() const {
  std::ifstream f(log_path_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Server::Server(const std::string& addr, const std::string& extra,
               const std::function<void(const std::string& root)>& prepare) {
  write_users(dir.path(), "alice:secret\nbob:" + std::string(40, 'b') + "\n");
  if (prepare) prepare(dir.path());
  if (!proc.start(addr, dir.path(), extra)) {
    throw std::runtime_error("ombrind did not start on " + addr + ": " + proc.output());
  }
}

}  // namespace vvtest
