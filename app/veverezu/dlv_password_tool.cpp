// veverezu-password: prints the "Enc:" form of a password for the password=
// line of a credentials file. The password is read from the terminal with
// echo off (twice, to catch typing errors), or as the first line of
// standard input when that is not a terminal; it never appears on the
// command line. VEVEREZU_PASSWORD_PUBKEY names a PEM public key to use
// instead of the built-in one (the daemon then needs the matching
// VEVEREZU_PASSWORD_KEY).
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/pgn_password.h"

namespace {

// Holds a password and wipes it when done.
struct Secret {
  std::string text;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// One line from the terminal on stdin, not echoed; false at end of input.
bool read_hidden_line(const char* prompt, Secret* out) {
  // Echo goes off before the prompt shows, so nothing typed after it is
  // shown or dropped.
  termios saved{};
  bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;  // the Enter key still ends the line visibly
    quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  out->text.reserve(1024);  // no copies left behind by growing
  bool got = static_cast<bool>(std::getline(std::cin, out->text));
  if (quiet) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
  return got;
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "Usage: %s\n"
               "Reads a password (from the terminal without echo, or the first line of\n"
               "standard input) and prints its Enc: form for the password= line of a\n"
               "veverezu credentials file.\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) return usage(argv[0]);
  Secret password;
  if (isatty(STDIN_FILENO)) {
    Secret again;
    if (!read_hidden_line("Password: ", &password) || !read_hidden_line("Again: ", &again)) return 1;
    if (password.text != again.text) {
      std::fputs("The two passwords differ; nothing was printed.\n", stderr);
      return 1;
    }
  } else {
    password.text.reserve(1024);
    std::getline(std::cin, password.text);
  }
  if (!password.text.empty() && password.text.back() == '\r') password.text.pop_back();
  if (password.text.empty()) {
    std::fputs("No password was given.\n", stderr);
    return 1;
  }
  try {
    std::string form = encrypt_password_builtin(password.text.data(), password.text.size());
    std::printf("%s\n", form.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not encrypt the password: %s\n", e.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
