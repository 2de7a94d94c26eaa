// veverezu-password, run as a user would: through a pipe and on a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/veverezu/run_program_test_util.h"
#include "common/pgn_password.h"

namespace {

// Reads fd until EOF or a quiet 10 s.
std::string drain(int fd) {
  std::string text;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  // The hangup of the other end also wakes poll. On a Linux terminal master the read then fails
  // with EIO instead of returning 0, so a negative count ends the loop just as end of file does.
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Waits for the child and folds both kinds of ending into one number: an exit status stays as it
// is, and death by signal 11 gives 139.
int reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's environment holds PATH alone, so a VEVEREZU_PASSWORD_PUBKEY set for the test run
// cannot reach the tool. The output is then made with the built-in key, which decrypted() relies
// on.
vvtest::ProgramResult through_pipes(const std::string& input, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"veverezu-password"};
  args.insert(args.end(), extra.begin(), extra.end());
  return vvtest::run_program(VEVEREZU_PASSWORD_BIN, args, {"PATH=/usr/bin:/bin"}, input);
}

// The line the daemon would read back: what follows "Enc:" up to the end.
std::string decrypted(const std::string& out) {
  EXPECT_EQ(out.rfind("Enc:", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  // The form keeps its "Enc:" prefix and loses only the line end.
  std::string form = out.substr(0, out.find('\n'));
  return decrypt_password_builtin(form.data(), form.size());
}

TEST(PasswordTool, FromStandardInput) {
  const struct {
    const char* input;
    int status;
    const char* password;  // decrypted, when status is 0
    const char* err;
  } cases[] = {
      {"tulipfog\n", 0, "tulipfog", ""},
      {"pa=ss word with blanks\nsecond line ignored\n", 0, "pa=ss word with blanks", ""},
      {"crlf\r\n", 0, "crlf", ""},
      {"no line end", 0, "no line end", ""},
      {"\n", 1, nullptr, "No password was given.\n"},
      {"", 1, nullptr, "No password was given.\n"},
  };
  for (const auto& c : cases) {
    auto r = through_pipes(c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    if (c.password != nullptr) EXPECT_EQ(decrypted(r.out), c.password) << c.input;
    else EXPECT_EQ(r.out, "");
  }
  // One extra argument makes argc 2, so the tool prints its usage and returns 2 before it reads
  // the input.
  auto r = through_pipes("x\n", {"extra"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
}

// On a terminal the password is asked twice and never echoed.
TEST(PasswordTool, OnATerminalWithoutEcho) {
  const struct {
    const char* first;
    const char* second;
    int status;
  } cases[] = {
      {"s3cret-word", "s3cret-word", 0},
      {"s3cret-word", "s3cret-wort", 1},
  };
  for (const auto& c : cases) {
    int master = -1;
    // The child gets the new terminal as its standard input, output and error, so isatty() holds
    // in the tool, and prompts, messages and result all arrive mixed on master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(VEVEREZU_PASSWORD_BIN, VEVEREZU_PASSWORD_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    // Answer each prompt once it is shown, so the echo is already off.
    std::string screen;
    const struct {
      const char* prompt;
      const char* answer;
    } steps[] = {{"Password: ", c.first}, {"Again: ", c.second}};
    for (const auto& [prompt, answer] : steps) {
      char buf[256];
      pollfd p{master, POLLIN, 0};
      while (screen.find(prompt) == std::string::npos && poll(&p, 1, 10000) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
      }
      ASSERT_NE(screen.find(prompt), std::string::npos) << screen;
      // The second answer must not be sent early: the tool switches echo off with TCSAFLUSH, which
      // discards input not yet read.
      std::string line = std::string(answer) + "\n";
      ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Reading on until the tool closes the terminal comes before reap(), so the screen is complete
    // when it is checked.
    screen += drain(master);
    close(master);
    EXPECT_EQ(reap(pid), c.status) << screen;
    // Both answers begin with "s3cret", so this one search covers an echo at either prompt.
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << "echoed: " << screen;
    if (c.status == 0) {
      size_t at = screen.find("Enc:");
      ASSERT_NE(at, std::string::npos) << screen;
      // The terminal turns the tool's "\n" into "\r\n", so the form ends at whichever of the two
      // comes first.
      std::string form = screen.substr(at, screen.find_first_of("\r\n", at) - at);
      EXPECT_EQ(decrypt_password_builtin(form.data(), form.size()), c.first);
    } else {
      EXPECT_NE(screen.find("The two passwords differ; nothing was printed."), std::string::npos) << screen;
      EXPECT_EQ(screen.find("Enc:"), std::string::npos) << screen;
    }
  }
}

}  // namespace
