// The daemon's entry: command line, credentials file and start-up sequence.
// Everything here runs on the main thread before any FUSE worker exists.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <fuse_opt.h>

#include <string>

namespace dlv {

// The parsed command line, owned by the entry function.
struct Options {
  std::string remote_host;
  std::string share;
  std::string username;
  std::string password;  // plain, or the "Enc:" form
  bool print_ok = false;
  bool use_tls = false;
  std::string tls_directory;
  // -o attr_timeout (libfuse reads it too): how long listing attributes
  // may answer later lookups.
  double attr_timeout = 1.0;
  // -o negative_timeout given: libfuse's value stands. Otherwise a name the
  // server did not have is remembered as missing for the attribute
  // time-out (see Options::Options).
  bool negative_timeout_given = false;

  Options() = default;
  // Parses `args` (edited for libfuse: our options removed, mount options
  // appended). Throws std::runtime_error("Error parsing arguments.\n" or
  // "No credentials were provided.\n"); problems are described on stderr
  // first. -h and -V print and exit(0).
  explicit Options(fuse_args* args);

  // HOST:SHARE; both fields are assigned even on failure. 0 or -1 (message
  // on stderr).
  int parseRemote(const std::string& text);
  // 0, or -1 with the reason written to stderr.
  int readCredentials(const std::string& path);
};

// Checks what libfuse will be given (`args` as edited by Options) without
// mounting: a mount point that exists, is a directory and is empty (unless
// -o nonempty), and options that libfuse knows. Throws std::runtime_error
// with the reason; libfuse's own complaints go to stderr first.
void check_mount_arguments(const fuse_args* args);

// Writes the usage text for the program name `argv0` to stdout.
void print_usage(const char* argv0);
// Writes the version and ownership notice to stdout.
void print_version();

// The whole entry; returns the process exit status.
int run(int argc, char** argv);

}  // namespace dlv

// The operations table handed to libfuse (libfuse 2.9 layout, 360 bytes).
extern const fuse_operations dlv_operations;

// The libfuse option handler: 0 consumes, 1 passes on, -1 fails.
int dlv_opt_proc(void* data, const char* arg, int key, fuse_args* outargs);
