#include "app/veverezu/dalvexfsd.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/veverezu/dlv_failure_point.h"
#include "app/veverezu/dlv_fuse_channel.h"
#include "app/veverezu/dlv_globals.h"
#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgn_mi.h"
#include "common/pgn_directory.h"
#include "common/pgn_file.h"
#include "common/pgn_logger.h"
#include "common/pgn_password.h"
#include "common/pgnconfig.h"

namespace {

constexpr const char kProgram[] = "veverezu";
constexpr const char kProduct[] = "VevereZU";

enum OptionKey {
  KEY_CREDENTIALS = 101,
  KEY_HELP = 102,
  KEY_PASSWORD_STDIN = 103,
  KEY_PASSWORD_STDOUT = 104,
  KEY_FAILURE_POINT = 105,
  KEY_VERSION = 106,
  KEY_ATTR_TIMEOUT = 107,
  KEY_NEGATIVE_TIMEOUT = 108,
};

const fuse_opt kOptions[] = {
    FUSE_OPT_KEY("credentials=%s", KEY_CREDENTIALS),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_KEY("password_stdin=%s", KEY_PASSWORD_STDIN),
    FUSE_OPT_KEY("password_stdout", KEY_PASSWORD_STDOUT),
    FUSE_OPT_KEY("libfailurepoint=%s", KEY_FAILURE_POINT),
    FUSE_OPT_KEY("-V", KEY_VERSION),
    FUSE_OPT_KEY("--version", KEY_VERSION),
    FUSE_OPT_KEY("attr_timeout=", KEY_ATTR_TIMEOUT),
    FUSE_OPT_KEY("negative_timeout=", KEY_NEGATIVE_TIMEOUT),
    FUSE_OPT_END,
};

std::string after_equals(const char* arg) {
  std::string key, value;
  split_at(arg, '=', key, value);
  return value;
}

// Lines that follow a start-up error a user can fix on the command line.
std::string usage_hint(const char* argv0) {
  return com_format_string("Usage: %s -o credentials=CREDS HOST:SHARE MOUNTPOINT\n"
                           "Run '%s -h' for the credentials file and the other options.\n",
                           argv0, argv0);
}

// The options libfuse 2.9 takes at mount time. Its request-loop parser,
// tried below before we log in, refuses them, so they are set aside first;
// max_read goes to both.
enum MountOptionKey { MOUNT_OPTION = 1, MOUNT_OPTION_NONEMPTY, MOUNT_OPTION_SHARED };

const fuse_opt kMountOptions[] = {
    FUSE_OPT_KEY("allow_other", MOUNT_OPTION),  FUSE_OPT_KEY("allow_root", MOUNT_OPTION),
    FUSE_OPT_KEY("auto_unmount", MOUNT_OPTION), FUSE_OPT_KEY("nonempty", MOUNT_OPTION_NONEMPTY),
    FUSE_OPT_KEY("blkdev", MOUNT_OPTION),       FUSE_OPT_KEY("blksize=", MOUNT_OPTION),
    FUSE_OPT_KEY("default_permissions", MOUNT_OPTION),
    FUSE_OPT_KEY("fsname=", MOUNT_OPTION),      FUSE_OPT_KEY("subtype=", MOUNT_OPTION),
    FUSE_OPT_KEY("large_read", MOUNT_OPTION),   FUSE_OPT_KEY("max_read=", MOUNT_OPTION_SHARED),
    FUSE_OPT_KEY("context=", MOUNT_OPTION),     FUSE_OPT_KEY("fscontext=", MOUNT_OPTION),
    FUSE_OPT_KEY("defcontext=", MOUNT_OPTION),  FUSE_OPT_KEY("rootcontext=", MOUNT_OPTION),
    FUSE_OPT_KEY("user=", MOUNT_OPTION),        FUSE_OPT_KEY("-r", MOUNT_OPTION),
    FUSE_OPT_KEY("ro", MOUNT_OPTION),           FUSE_OPT_KEY("rw", MOUNT_OPTION),
    FUSE_OPT_KEY("suid", MOUNT_OPTION),         FUSE_OPT_KEY("nosuid", MOUNT_OPTION),
    FUSE_OPT_KEY("dev", MOUNT_OPTION),          FUSE_OPT_KEY("nodev", MOUNT_OPTION),
    FUSE_OPT_KEY("exec", MOUNT_OPTION),         FUSE_OPT_KEY("noexec", MOUNT_OPTION),
    FUSE_OPT_KEY("async", MOUNT_OPTION),        FUSE_OPT_KEY("sync", MOUNT_OPTION),
    FUSE_OPT_KEY("dirsync", MOUNT_OPTION),      FUSE_OPT_KEY("atime", MOUNT_OPTION),
    FUSE_OPT_KEY("noatime", MOUNT_OPTION),
    // Not a mount option, but the trial must not print libfuse's debug
    // banner a second time.
    FUSE_OPT_KEY("debug", MOUNT_OPTION),        FUSE_OPT_KEY("-d", MOUNT_OPTION),
    FUSE_OPT_END,
};

int mount_option_proc(void* data, const char*, int key, fuse_args*) {
  if (key == MOUNT_OPTION_NONEMPTY) *static_cast<bool*>(data) = true;
  return key == MOUNT_OPTION || key == MOUNT_OPTION_NONEMPTY ? 0 : 1;
}

bool directory_is_empty(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return true;  // unreadable: let the mount itself decide
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// Why libfuse would refuse the arguments, or "" when it would take them.
// The first argument libfuse would take as the mount point, when it cannot
// be reached: what happened and what to do; else "".
std::string missing_mount_point_problem(const fuse_args* args) {
  for (int i = 1; i < args->argc; ++i) {
    const char* a = args->argv[i];
    if (std::strcmp(a, "-o") == 0) {
      ++i;
      continue;
    }
    if (a[0] == '-') continue;
    struct stat st {};
    if (stat(a, &st) == 0) return "";
    const int err = errno;
    if (err == ENOENT)
      return com_format_string("Cannot mount at %s: %s. Create the directory first (mkdir -p %s).\n", a,
                               std::strerror(err), a);
    if (err == ENOTCONN)
      return com_format_string("Cannot mount at %s: %s: a mount there has lost its daemon (fusermount -u %s "
                               "removes it).\n",
                               a, std::strerror(err), a);
    return com_format_string("Cannot mount at %s: %s.\n", a, std::strerror(err));
  }
  return "";
}

// Runs in a child of check_mount_arguments: libfuse's parsers leave memory
// behind on some refusals, and its trial object cannot be freed whole
// without a mounted session. libfuse names what it refuses on stderr.
std::string mount_arguments_problem(fuse_args* args) {
  // Parsing replaces the argument vector: keep the name.
  const std::string argv0 = args->argc > 0 ? args->argv[0] : kProgram;
  const std::string parse_error = "Error parsing arguments.\n";
  // libfuse would only say "bad mount point" and leave "Error parsing
  // arguments." as the last word: name the cause and what to do first.
  if (std::string missing = missing_mount_point_problem(args); !missing.empty()) return missing;
  char* mountpoint = nullptr;
  int multithreaded = 0, foreground = 0;
  if (fuse_parse_cmdline(args, &mountpoint, &multithreaded, &foreground) != 0) return parse_error;
  if (mountpoint == nullptr) return "No mount point was given.\n" + usage_hint(argv0.c_str());
  struct stat st {};
  int err = stat(mountpoint, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) return com_format_string("Cannot mount at %s: %s.\n", mountpoint, std::strerror(err));
  bool nonempty = false;
  if (fuse_opt_parse(args, &nonempty, kMountOptions, mount_option_proc) != 0) return parse_error;
  if (!nonempty && !directory_is_empty(mountpoint)) {
    struct stat parent {};
    if (stat((std::string(mountpoint) + "/..").c_str(), &parent) == 0 && parent.st_dev != st.st_dev)
      return com_format_string("Cannot mount at %s: something is already mounted there (fusermount -u %s, or "
                               "umount %s, unmounts it).\n",
                               mountpoint, mountpoint, mountpoint);
    return com_format_string(
        "Cannot mount at %s: the directory is not empty (-o nonempty mounts over its files).\n", mountpoint);
  }
  fuse_chan_ops none{};
  fuse_chan* ch = fuse_chan_new(&none, -1, 65536, nullptr);
  fuse_operations ops{};
  if (ch == nullptr || fuse_new(ch, args, &ops, sizeof ops, nullptr) == nullptr) return parse_error;
  return "";
}

}  // namespace

namespace dlv {

void print_usage(const char* argv0) {
  std::printf("Usage: %s -o credentials=CREDS HOST:SHARE MOUNTPOINT\n", argv0);
  std::puts("Mount the deduplicated filesystem described by HOST:SHARE at MOUNTPOINT.");
  std::puts("");
  std::puts("CREDS is the path to a credentials file. This file must contain the username");
  std::printf("and password of a user account on the %s. For example:\n", "Ombrin");
  std::puts("  username=backupuser");
  std::puts("  password=tulipfog");
  std::puts("");
  std::puts("The credentials file may optionally contain the HOST:SHARE to connect to");
  std::puts("using the syntax:");
  std::puts("  remote=HOST:SHARE");
  std::puts("");
  std::puts("To unmount the filesystem run");
  std::puts("  $ fusermount -u MOUNTPOINT");
  std::puts("\nSERVER CONFIGURATION:");
  std::puts("  1) Create an \"Application Specific\" share:");
  std::puts("     Via the GUI: Configuration->NAS->Summary->Add NAS Share");
  std::puts("       or");
  std::puts("     Via the CLI:");
  std::puts("       $ vexcli --add share --name <sharename> --proto app_specific --dedup");
  std::puts("  2) Create a user account:");
  std::puts("     Via the GUI: Configuration->System->Manage Users->Add");
  std::puts("       or");
  std::puts("     Via the CLI:");
  std::puts("       $ vexcli --add backupuser --name <username> --password <password>");
  std::puts("\nTLS CONFIGURATION:");
  std::printf("  %s can be configured to secure its communications with TLS by adding\n", kProduct);
  std::puts("  \"tls_certificates=<directory>\" to the credentials file described above.");
  std::puts("  The TLS certificates directory must contain the following files:\n");
  std::puts("  cert.pem");
  std::puts("    The client's public certificate.\n");
  std::puts("  key.pem");
  std::puts("    The client's private key.\n");
  std::puts("  cacert.pem");
  std::puts("    The certificate authority's certificate. This certificate will be used to");
  std::puts("    verify the server's certificate.\n");
  std::puts("  In addition, the TLS certificates directory may optionally contain:\n");
  std::puts("  crl.pem");
  std::puts("    A certificate revocation list.\n");
  std::puts("\nFILES:");
  std::printf("  $XDG_DATA_HOME/%s/log/%s.log\n", kProgram, kProgram);
  std::puts("    Log messages are written to this file. If $XDG_DATA_HOME is not set,");
  std::printf("    this file will be at $HOME/.local/share/%s/log/%s.log.\n\n", kProgram, kProgram);
  std::printf("  $XDG_CONFIG_HOME/%s/CREDS.creds\n", kProgram);
  std::puts("    If the credentials file supplied on the command line is given as a relative path,");
  std::puts("    and that path is not readable, this path will be tried instead.\n");
  std::printf("  $XDG_CONFIG_HOME/%s/%sPlugin.conf\n", kProgram, "Orvanta");
  std::puts("    Additional configuration options may be set in this file, if it exists.");
  std::puts("    This is typically only used for debugging - most installations do not");
  std::puts("    require this file. If $XDG_CONFIG_HOME is not set, this file will be");
  std::printf("    looked for at $HOME/.config/%s/%sPlugin.conf.\n", kProgram, "Orvanta");
  std::printf("    See /opt/%s/%s/doc/%sPlugin.conf for possible\n", "Orvanta", kProgram, "Orvanta");
  std::puts("    configuration options.");
}

void check_mount_arguments(const fuse_args* args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;  // cannot check here; the mount will tell
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    fuse_args copy = FUSE_ARGS_INIT(0, nullptr);
    std::string problem;
    for (int i = 0; i < args->argc && problem.empty(); ++i)
      if (fuse_opt_add_arg(&copy, args->argv[i]) != 0) problem = "Error parsing arguments.\n";
    if (problem.empty()) problem = mount_arguments_problem(&copy);
    for (size_t done = 0; done < problem.size();) {
      ssize_t n = write(pipe_fds[1], problem.data() + done, problem.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string problem;
  char buf[512];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    problem.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!problem.empty()) throw std::runtime_error(problem);
}

void print_version() {
  std::printf("%s %s\n", kProduct, dlv_version_string());
  std::puts("Copyright (C) the veverezu developers. All rights reserved.");
}

int Options::parseRemote(const std::string& text) {
  int found = split_at(text, ':', remote_host, share);
  if (found == 0 || remote_host.empty() || share.empty()) {
    std::fprintf(stderr, "Unable to parse a host and share from \"%s\".\n", text.c_str());
    std::fprintf(stderr, "Name the server and the share as HOST:SHARE, for example 127.0.0.1:demo.\n");
    return -1;
  }
  return 0;
}

int Options::readCredentials(const std::string& path) {
  std::string used = path;
  std::string remembered;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    int err = errno;
    if (path.empty() || path[0] != '/') {
      remembered = com_format_string("Error opening credentials file at %s: %s.\n", path.c_str(),
                                     std::strerror(err));
      try {
        used = config_directory(kProgram) + "/" + path + ".creds";
        f = std::fopen(used.c_str(), "re");
        err = errno;
      } catch (const std::runtime_error& e) {
        used = e.what();
        err = ENOENT;
      }
    }
    if (f == nullptr) {
      std::fprintf(stderr, "%sError opening credentials file at %s: %s.\n", remembered.c_str(),
                   used.c_str(), std::strerror(err));
      std::fprintf(stderr,
                   "Name a readable file of username= and password= lines with -o credentials=PATH "
                   "(see '%s -h').\n",
                   kProgram);
      return -1;
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    // Not refused: existing installations may rely on it. But say it, where
    // the user sees it and in the log.
    std::string warning = com_format_string(
        "Credentials file %s can be read by other users (mode %04o) and holds a password; run chmod 600 %s.\n",
        used.c_str(), static_cast<unsigned>(st.st_mode & 07777), used.c_str());
    std::fprintf(stderr, "Warning: %s", warning.c_str());
    PGN_LOG(3, "%s", warning.c_str());
  }

  char* raw = nullptr;
  size_t cap = 0;
  ssize_t n;
  int rc = 0;
  while ((n = getline(&raw, &cap, f)) >= 0) {
    std::string line(raw, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string key, value;
    if (split_at(line, '=', key, value) == 0) {
      std::fprintf(stderr, "Error parsing credentials file at %s.\n", used.c_str());
      std::fprintf(stderr, "  Expected to read a line of the form \"key=value\", got \"%s\".\n",
                   line.c_str());
      rc = -1;
      break;
    }
    trim_blanks(key);
    trim_blanks(value);
    if (key == "remote") {
      (void)parseRemote(value);
    } else if (key == "username") {
      username = value;
    } else if (key == "password") {
      password = value;
    } else if (key == "tls_credentials" || key == "tls_certificates") {
      // Both spellings name the same setting: the usage text documents the
      // second one, and TLS must never be silently off.
      if (value.empty()) {
        std::fprintf(stderr, "Empty TLS certificate directory (%s) in credentials file %s.\n",
                     key.c_str(), used.c_str());
        rc = -1;
        break;
      }
      use_tls = true;
      tls_directory = value;
    }
  }
  std::free(raw);
  if (rc != 0) return rc;
  if (username.empty()) {
    std::fprintf(stderr, "No username found in credentials file %s.\n", used.c_str());
    return -1;
  }
  if (password.empty()) {
    std::fprintf(stderr, "No password found in credentials file %s.\n", used.c_str());
    return -1;
  }
  return 0;
}

Options::Options(fuse_args* args) {
  if (fuse_opt_parse(args, this, kOptions, dlv_opt_proc) != 0)
    throw std::runtime_error("Error parsing arguments.\n");
  if (username.empty()) {
    throw std::runtime_error("No credentials were provided.\n" +
                             usage_hint(args->argc > 0 ? args->argv[0] : kProgram));
  }
  std::string fsname = "-ofsname=" + remote_host + ":" + share;
  std::string subtype = "-osubtype=";
  subtype += kProgram;  // grown in place: GCC 12 at -O2 warns falsely on the temporary of operator+
  // use_ino: programs see the server's inode numbers, which last as long
  // as the file; libfuse's own node numbers change whenever the kernel
  // forgets a node and looks it up again (tar and rsync compare them).
  if (fuse_opt_add_arg(args, "-odefault_permissions") != 0 ||
      fuse_opt_add_arg(args, "-obig_writes") != 0 || fuse_opt_add_arg(args, "-ouse_ino") != 0 || fuse_opt_add_arg(args, fsname.c_str()) != 0 ||
      fuse_opt_add_arg(args, subtype.c_str()) != 0)
    throw std::runtime_error("Error parsing arguments.\n");
  // The kernel keeps the answer that a name is missing as long as other
  // answers, so a look before a create (cp, rsync, mkdir -p) asks the server
  // once instead of twice; a name made through another mount shows within
  // the attribute time-out, as every change made there does.
  if (!negative_timeout_given &&
      fuse_opt_add_arg(args, com_format_string("-onegative_timeout=%g", attr_timeout).c_str()) != 0)
    throw std::runtime_error("Error parsing arguments.\n");
}

}  // namespace dlv

int dlv_opt_proc(void* data, const char* arg, int key, fuse_args* outargs) {
  auto* opts = static_cast<dlv::Options*>(data);
  // No exception may cross libfuse's C frames.
  try {
    switch (key) {
      case KEY_CREDENTIALS:
        return opts->readCredentials(after_equals(arg));
      case KEY_HELP:
        dlv::print_usage(outargs != nullptr && outargs->argc > 0 ? outargs->argv[0] : kProgram);
        std::fflush(stdout);
        std::exit(0);
      case KEY_PASSWORD_STDIN: {
        std::string line;
        std::getline(std::cin, line);
        opts->username = after_equals(arg);
        opts->password = line;
        if (opts->username.empty()) {
          std::fputs("No username specified in command line.\n", stderr);
          return -1;
        }
        if (opts->password.empty()) {
          std::fputs("No password found in standard input.\n", stderr);
          return -1;
        }
        return 0;
      }
      case KEY_PASSWORD_STDOUT:
        opts->print_ok = true;
        return 0;
      case KEY_FAILURE_POINT: {
        int32_t rc = load_failure_point_library(after_equals(arg).c_str());
        if (rc == ENOSYS)
          std::fprintf(stderr, "This build of %s does not support failure points.\n", kProduct);
        else if (rc != 0)
          std::fprintf(stderr,
                       "Cannot use %s as the failure-point library: it cannot be loaded or is not one (name it by "
                       "its full path).\n",
                       after_equals(arg).c_str());
        return rc != 0 ? -1 : 0;
      }
      case KEY_ATTR_TIMEOUT: {
        // libfuse parses and checks it as well: only kept here.
        char* end = nullptr;
        const std::string text = after_equals(arg);
        double t = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && t >= 0) opts->attr_timeout = t;
        return 1;
      }
      case KEY_NEGATIVE_TIMEOUT:
        opts->negative_timeout_given = true;
        return 1;
      case KEY_VERSION:
        dlv::print_version();
        std::fflush(stdout);
        std::exit(0);
      case FUSE_OPT_KEY_NONOPT:
        if (opts->remote_host.empty()) return opts->parseRemote(arg);
        return 1;
      default:
        return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return -1;
  }
}


// ---- FUSE operations ----
//
// Each callback finds the global object in the FUSE context, dispatches to
// the plug-in library and keeps the two tables in step. Library operations
// give positive errno values; libfuse gets them negated.

namespace {

// Names a getattr that missed asks the server for in one round, itself
// included.
constexpr size_t kStatAhead = 64;

dlv::Globals& globals() {
  return *static_cast<dlv::Globals*>(fuse_get_context()->private_data);
}

image_handle* file_of(fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<image_handle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

pgn::Directory* dir_of(fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<pgn::Directory*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

unsigned long fh_of(fuse_file_info* fi) { return fi != nullptr ? static_cast<unsigned long>(fi->fh) : 0; }

int exit_rc(const char* name, int rc) {
  PGN_LOG(8, "EXIT %s: rc %d \n", name, rc);
  return rc;
}

// Data operations need a handle that is open on the server.
image_handle* checked_handle(const char* path, fuse_file_info* fi) {
  image_handle* ih = file_of(fi);
  if (ih == nullptr || ih->file_id == 0) {
    PGN_LOG(3, "Image handle does not exist for path '%s', fi->fh %#lx\n", path, fh_of(fi));
    return nullptr;
  }
  return ih;
}

// Runs `by_handle` on the path's open handle when there is one, else
// `by_path`. Both give a positive errno value.
template <typename ByHandle, typename ByPath>
int with_open_preference(const char* path, ByHandle by_handle, ByPath by_path) {
  dlv::Globals& g = globals();
  image_handle* ih = g.files.lookup(path);
  if (ih == nullptr) return by_path(g);
  PGN_LOG(7, "Path %s is already open, using fh %p.\n", path, static_cast<void*>(ih));
  int rc = by_handle(ih);
  int rel = g.files.release(ih);
  if (rel != 0) PGN_LOG(3, "Error releasing file: %s\n", pgn_strerror(rel));
  return rc;
}

int dlv_getattr(const char* path, struct stat* st) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", __func__, path);
  auto by_path = [&](dlv::Globals& g) {
    if (g.attrs.get(path, st)) return 0;
    const auto asked = dlv::AttrCache::Clock::now();
    // A listed name whose answer ran out: the names listed after it are
    // about to be asked for too, so they go in the same round.
    const std::vector<std::string> ahead = g.attrs.stat_ahead(path, kStatAhead);
    if (ahead.size() > 1) {
      std::vector<struct stat> sts;
      std::vector<int> errs;
      pgn_path_stats(g, ahead, &sts, &errs);
      for (size_t i = 1; i < ahead.size(); ++i) {
        if (errs[i] == 0) g.attrs.put_stated(ahead[i], sts[i], asked);
        else if (errs[i] == ENOENT) g.attrs.forget(ahead[i]);
      }
      if (errs[0] == 0 || errs[0] == ENOENT) {
        if (errs[0] == 0) {
          *st = sts[0];
          g.attrs.note_stat(path, *st, asked);
        } else {
          g.attrs.forget(path);
        }
        return errs[0];
      }
      // Anything else is asked again alone, with a reconnection if need be.
    }
    const int err = pgn_path_stat(g, path, st);
    if (err == 0) g.attrs.note_stat(path, *st, asked);
    return err;
  };
  // A handle opened before the server restarted is stale, but the name
  // still stands: a handle that is only waiting for its release (the
  // kernel sends it after close returns) must not fail a stat of the path.
  int rc = -with_open_preference(
      path,
      [&](image_handle* ih) {
        const int err = pgn_file_stat(ih, st);
        return err == ESTALE ? by_path(globals()) : err;
      },
      by_path);
  return exit_rc(__func__, rc);
}

int dlv_readlink(const char* path, char* buf, size_t size) {
  PGN_LOG(8, "ENTER %s: linkpath '%s'\n", __func__, path);
  int rc = -pgn_readlink(globals(), path, buf, size);
  PGN_LOG(8, "EXIT %s: rc %d target '%s'\n", __func__, rc, rc == 0 ? buf : "");
  return rc;
}

// The parent of a FUSE path ("/" for a name directly below the root).
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Sends the change `id` (request `req`, a status reply) in one round with
// stats of `stat_paths`, which the server answers after the change (it runs
// one client's requests on a name in the order sent). After a change the
// kernel asks for the new name's attributes and, for its next permission
// check, the parent's: with these in the attribute cache (changed_with)
// neither costs a round trip. Returns true with *result the change's
// outcome as a FUSE result (0 or -errno); false when the round failed on the
// way (a lost session), and the caller goes the usual way with its retry.
bool change_with_stats(dlv::Globals& g, uint32_t id, void* req, const std::vector<std::string>& changed,
                       const std::vector<std::string>& stat_paths, int* result) {
  const size_t n = 1 + stat_paths.size();
  std::vector<std::string> sp(stat_paths.size());
  std::vector<mi_object> objs(stat_paths.size());
  std::vector<mi_stat_reply> stats(stat_paths.size());
  mi_status_reply rep{};
  std::vector<uint32_t> ids(n, MI_STAT);
  std::vector<void*> rq(n), rp(n);
  ids[0] = id;
  rq[0] = req;
  rp[0] = &rep;
  for (size_t i = 0; i < stat_paths.size(); ++i) {
    sp[i] = pgn_server_path(g.share_path(), stat_paths[i].c_str());
    objs[i] = mi_object{0, const_cast<char*>(sp[i].c_str()), 0};
    rq[i + 1] = &objs[i];
    rp[i + 1] = &stats[i];
  }
  std::vector<int> results(n, 0);
  const auto asked = dlv::AttrCache::Clock::now();
  std::shared_ptr<pgn::MISession> session = g.currentSession();
  miSendMixed(session->client(), n, ids.data(), rq.data(), rp.data(), results.data());
  std::vector<std::pair<std::string, struct stat>> fresh;
  const bool answered = results[0] == 0;
  if (answered && rep.status != 0) {
    PGN_LOG(3, "Received error from server: %s\n", pgn_strerror(rep.status));
    *result = -map_mi_error(rep.status);
  } else if (answered) {
    *result = 0;
    for (size_t i = 0; i < stat_paths.size(); ++i) {
      if (results[i + 1] != 0 || stats[i].status != 0) continue;
      struct stat st {};
      pgn_attr_to_stat(stats[i].attr, &st);
      fresh.emplace_back(stat_paths[i], st);
    }
  }
  miFreeReply(id, &rep);
  for (mi_stat_reply& s : stats) miFreeReply(MI_STAT, &s);
  if (answered) g.attrs.changed_with(changed, fresh, asked);
  return answered;
}

int dlv_mkdir(const char* path, mode_t mode) {
  dlv::Globals& g = globals();
  std::string sp = pgn_server_path(g.share_path(), path);
  mi_mkdir_req req = pgn::mkdir_request(g, sp, mode);
  int rc = 0;
  if (change_with_stats(g, MI_MKDIR, &req, {path}, {path, parent_of(path)}, &rc)) return rc;
  rc = pgn::mkdir(g, path, mode);
  g.attrs.changed(path);
  return rc;
}

int dlv_unlink(const char* path) {
  dlv::Globals& g = globals();
  std::string sp = pgn_server_path(g.share_path(), path);
  mi_path_req req{const_cast<char*>(sp.c_str())};
  int rc = 0;
  if (!change_with_stats(g, MI_UNLINK, &req, {path}, {parent_of(path)}, &rc)) {
    rc = pgn_unlink(g, path);
    g.attrs.changed(path);
  }
  if (rc == 0) {
    g.files.forget_path(path);
    g.directories.invalidate_parent(path);
  }
  return rc;
}

int dlv_rmdir(const char* path) {
  PGN_LOG(8, "ENTER %s: path: '%s'\n", __func__, path);
  dlv::Globals& g = globals();
  std::string sp = pgn_server_path(g.share_path(), path);
  mi_path_req req{const_cast<char*>(sp.c_str())};
  int rc = 0;
  if (!change_with_stats(g, MI_RMDIR, &req, {path}, {parent_of(path)}, &rc)) {
    rc = pgn::rmdir(g, path);
    g.attrs.changed_tree(path);
  }
  if (rc == 0) g.directories.invalidate_parent(path);
  return exit_rc(__func__, rc);
}

int dlv_symlink(const char* target, const char* linkpath) {
  PGN_LOG(8, "ENTER %s: linkpath '%s', target '%s'\n", __func__, linkpath, target);
  dlv::Globals& g = globals();
  int rc = -pgn_symlink(g, target, linkpath);
  g.attrs.changed(linkpath);
  return exit_rc(__func__, rc);
}

int dlv_rename(const char* path, const char* newpath) {
  PGN_LOG(8, "ENTER %s: path '%s', newpath '%s'\n", __func__, path, newpath);
  dlv::Globals& g = globals();
  std::string from = pgn_server_path(g.share_path(), path);
  std::string to = pgn_server_path(g.share_path(), newpath);
  mi_rename_req req{};
  req.old_path = from.data();
  req.new_path = to.data();
  std::vector<std::string> stat_paths = {newpath, parent_of(path)};
  if (parent_of(newpath) != stat_paths[1]) stat_paths.push_back(parent_of(newpath));
  int rc = 0;
  if (!change_with_stats(g, MI_RENAME, &req, {path, newpath}, stat_paths, &rc)) {
    rc = pgn::rename(g, path, newpath);
    g.attrs.changed_tree(path);
    g.attrs.changed_tree(newpath);
  }
  if (rc != 0) return exit_rc(__func__, rc);
  g.files.notify_rename(path, newpath);
  g.directories.rename(path, newpath);
  return exit_rc(__func__, 0);
}

int dlv_chmod(const char* path, mode_t mode) {
  PGN_LOG(8, "ENTER %s: path '%s', mode %#o\n", __func__, path, static_cast<unsigned>(mode));
  int rc = -with_open_preference(
      path, [&](image_handle* ih) { return pgn_file_set_mode(ih, mode); },
      [&](dlv::Globals& g) { return pgn_path_set_mode(g, path, mode); });
  globals().attrs.changed(path);
  return exit_rc(__func__, rc);
}

int dlv_chown(const char* path, uid_t uid, gid_t gid) {
  PGN_LOG(8, "ENTER %s: path '%s', uid %u, gid %u\n", __func__, path, uid, gid);
  int rc = -with_open_preference(
      path, [&](image_handle* ih) { return pgn_file_set_owner(ih, uid, gid); },
      [&](dlv::Globals& g) { return pgn_path_set_owner(g, path, uid, gid); });
  globals().attrs.changed(path);
  return exit_rc(__func__, rc);
}

int dlv_truncate(const char* path, off_t size) {
  PGN_LOG(8, "ENTER %s: path '%s', size %lu\n", __func__, path, static_cast<unsigned long>(size));
  int rc = -with_open_preference(
      path, [&](image_handle* ih) { return pgn_file_truncate(ih, size); },
      [&](dlv::Globals& g) { return pgn_path_truncate(g, path, size); });
  globals().attrs.changed(path);
  return exit_rc(__func__, rc);
}

int dlv_utimens(const char* path, const struct timespec tv[2]) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", __func__, path);
  int rc = -with_open_preference(
      path, [&](image_handle* ih) { return pgn_file_set_times(ih, tv); },
      [&](dlv::Globals& g) { return pgn_path_set_times(g, path, tv); });
  globals().attrs.changed(path);
  return exit_rc(__func__, rc);
}

// Whether an open may change the file's attributes (its size, its times):
// listing answers about it are then out of date.
bool may_change(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC); }

int dlv_open_file(const char* path, mode_t mode, fuse_file_info* fi, bool creating) {
  if (fi->fh != 0) {
    PGN_LOG(3, "File '%s' is already open, fi->fh %#lx.\n", path, fh_of(fi));
    return EBADF;
  }
  dlv::Globals& g = globals();
  image_handle* ih = nullptr;
  bool made_handle = false;
  for (int attempt = 0;; ++attempt) {
    try {
      ih = g.files.acquire(path);
    } catch (const std::exception& e) {
      PGN_LOG(3, "dlv_open_file() failed: %s\n", e.what());
      return EIO;
    }
    bool session_lost = false;
    made_handle = ih->file_id == 0;  // not another open's, whose writes may be pending
    int rc = pgn_file_open(ih, fi->flags, mode, &session_lost);
    if (rc == 0) break;
    PGN_LOG(3, "dlv_open_file() failed: %s\n", pgn_strerror(rc));
    std::shared_ptr<pgn::MISession> used = ih->session;
    g.files.release(ih);
    // The first open after the server went away meets the lost session: as
    // other requests do, it reconnects and tries once more, on a handle of
    // the new session. Not an exclusive create (the kernel looks its name
    // up first anyway): its first try may have made the file, and the
    // second would then say it exists.
    if (!session_lost || attempt > 0 || (fi->flags & O_EXCL) || !g.reconnect(used)) return rc;
  }
  if (creating) g.directories.invalidate_parent(path);
  if (creating || may_change(fi)) {
    g.attrs.changed(path);
  } else if (off_t size = 0; made_handle && g.attrs.size_of(path, &size)) {
    // The size the kernel was just told: a small file's read then asks the
    // server for nothing past its end.
    pgn_file_known_size(ih, static_cast<uint64_t>(size));
  }
  fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ih));
  return 0;
}

int dlv_open(const char* path, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", __func__, path);
  int rc = -dlv_open_file(path, 0, fi, false);
  PGN_LOG(8, "EXIT %s: rc %d fi->fh %#lx, fi->fh->ih %p\n", __func__, rc, fh_of(fi),
          static_cast<void*>(file_of(fi)));
  return rc;
}

int dlv_create(const char* path, mode_t mode, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', mode %#o\n", __func__, path, static_cast<unsigned>(mode));
  int rc = -dlv_open_file(path, mode, fi, true);
  PGN_LOG(8, "EXIT %s: rc %d fi->fh %#lx, fi->fh->ih %p\n", __func__, rc, fh_of(fi),
          static_cast<void*>(file_of(fi)));
  return rc;
}

int dlv_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', size %zd, offset %lu, fi->fh %#lx\n", __func__, path,
          static_cast<ssize_t>(size), static_cast<unsigned long>(offset), fh_of(fi));
  image_handle* ih = checked_handle(path, fi);
  int rc = ih == nullptr ? -EBADF : pgn_file_read(ih, buf, size, offset);
  return exit_rc(__func__, rc);
}

int dlv_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', size %zd, offset %lu, fi->fh %#lx\n", __func__, path,
          static_cast<ssize_t>(size), static_cast<unsigned long>(offset), fh_of(fi));
  image_handle* ih = checked_handle(path, fi);
  int rc = ih == nullptr ? -EBADF : pgn_file_write(ih, buf, size, offset);
  return exit_rc(__func__, rc);
}

// The bytes of a large write come spliced from the FUSE device into a pipe
// (see dlv_init) and are read from it straight into the file's window; a
// write made of several pieces is gathered first.
int dlv_write_buf(const char* path, fuse_bufvec* bufs, off_t offset, fuse_file_info* fi) {
  const size_t size = fuse_buf_size(bufs);
  PGN_LOG(8, "ENTER %s: path '%s', size %zd, offset %lu, fi->fh %#lx\n", __func__, path,
          static_cast<ssize_t>(size), static_cast<unsigned long>(offset), fh_of(fi));
  image_handle* ih = checked_handle(path, fi);
  if (ih == nullptr) return exit_rc(__func__, -EBADF);
  const fuse_buf* one = bufs->count == bufs->idx + 1 && bufs->off == 0 ? &bufs->buf[bufs->idx] : nullptr;
  write_source_t source;
  std::vector<char> gathered;
  if (one != nullptr && (one->flags & FUSE_BUF_IS_FD) != 0 && (one->flags & FUSE_BUF_FD_SEEK) == 0) {
    source.fd = one->fd;
  } else if (one != nullptr && (one->flags & FUSE_BUF_IS_FD) == 0) {
    source.data = one->mem;
  } else {
    gathered.resize(size);
    fuse_bufvec to = FUSE_BUFVEC_INIT(size);
    to.buf[0].mem = gathered.data();
    ssize_t n = fuse_buf_copy(&to, bufs, static_cast<fuse_buf_copy_flags>(0));
    if (n < 0 || static_cast<size_t>(n) != size) return exit_rc(__func__, n < 0 ? static_cast<int>(n) : -EIO);
    source.data = gathered.data();
  }
  int rc = pgn_file_write_from(ih, &source, size, offset);
  // Told consumed, libfuse keeps its pipe for the next request; a pipe
  // left holding bytes is one it must drop.
  if (source.fd >= 0 && source.taken == size) bufs->idx = bufs->count;
  return exit_rc(__func__, rc);
}

int dlv_statfs(const char* path, struct statvfs* st) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", __func__, path);
  int rc = -pgn_statfs(globals(), path, st);
  return exit_rc(__func__, rc);
}

int dlv_flush(const char* path, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', fi->fh %#lx\n", __func__, path, fh_of(fi));
  image_handle* ih = checked_handle(path, fi);
  int rc = ih == nullptr ? -EBADF : -pgn_file_flush(ih);
  return exit_rc(__func__, rc);
}

int dlv_release(const char* path, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', fi->fh %#lx\n", __func__, path, fh_of(fi));
  image_handle* ih = checked_handle(path, fi);
  int rc = -EBADF;
  if (ih != nullptr) {
    dlv::Globals& g = globals();
    rc = -g.files.release(ih);
    fi->fh = 0;
    if (path != nullptr && may_change(fi)) g.attrs.changed(path);
  }
  return exit_rc(__func__, rc);
}

int dlv_fsync(const char* path, int datasync, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', isdatasync %d, fi->fh %#lx\n", __func__, path, datasync,
          fh_of(fi));
  image_handle* ih = checked_handle(path, fi);
  int rc = ih == nullptr ? -EBADF : -pgn_file_fsync(ih, datasync != 0 ? 1 : 0);
  return exit_rc(__func__, rc);
}

int dlv_add_failure_point(const char* fmt, ...) {
  if (failure_point_api == nullptr || failure_point_api->add_active == nullptr) return ENOSYS;
  va_list ap;
  va_start(ap, fmt);
  std::string text = com_vformat_string(fmt, ap);
  va_end(ap);
  failure_point_api->add_active("%s", text.c_str());
  return 0;
}

int dlv_setxattr(const char* path, const char* name, const char* value, size_t size, int) {
  PGN_LOG(8, "ENTER %s: path '%s', name=%s\n", __func__, path, name);
  int rc;
  fuse_context* fc = fuse_get_context();
  if (std::strcmp(name, "system.dlv_failure_point") != 0) {
    rc = -EOPNOTSUPP;
  } else if (fc->uid != getuid()) {
    PGN_LOG(3, "Failure point permission check failed. Daemon uid=%d, request uid=%d, pid=%d.\n",
            static_cast<int>(getuid()), static_cast<int>(fc->uid), static_cast<int>(fc->pid));
    rc = -EPERM;
  } else if (std::strcmp(path, "/") != 0) {
    rc = -EOPNOTSUPP;
  } else {
    std::string command, argument;
    split_at(std::string_view(value, size), ' ', command, argument);
    if (command == "add-active") {
      int err = dlv_add_failure_point("%s", argument.c_str());
      if (err != 0) PGN_LOG(3, "Error %d attempting to set failure point.\n", err);
      rc = err != 0 ? -EOPNOTSUPP : 0;
    } else if (command == "clear-last-active") {
      if (failure_point_api != nullptr && failure_point_api->clear_last_active != nullptr) {
        failure_point_api->clear_last_active();
        rc = 0;
      } else {
        PGN_LOG(3, "Error %d attempting to clear failure point.\n", ENOSYS);
        rc = -EOPNOTSUPP;
      }
    } else {
      rc = -EINVAL;
    }
  }
  return exit_rc(__func__, rc);
}

int dlv_opendir(const char* path, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", __func__, path);
  dlv::Globals& g = globals();
  int rc;
  try {
    auto dir = std::make_unique<pgn::Directory>(g, path);
    rc = -dir->open();
    if (rc == 0) {
      g.directories.insert(dir.get());
      fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dir.release()));
    }
  } catch (const std::exception& e) {
    PGN_LOG(3, "Unable to open directory '%s': %s\n", path, e.what());
    rc = -EIO;
  }
  PGN_LOG(8, "EXIT %s: rc %d fi->fh %#lx\n", __func__, rc, fh_of(fi));
  return rc;
}

int dlv_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', fi->fh %#lx\n", __func__, path, fh_of(fi));
  pgn::Directory* dir = dir_of(fi);
  if (dir == nullptr) {
    PGN_LOG(4, "Directory has not been opened.\n");
    return exit_rc(__func__, -EBADF);
  }
  dir->seek(offset);
  off_t current = offset;
  dlv::AttrCache& attrs = globals().attrs;
  const std::string prefix = std::strcmp(path, "/") == 0 ? "/" : std::string(path) + "/";
  for (;;) {
    const char* name = nullptr;
    struct stat st{};
    off_t next = 0;
    std::chrono::steady_clock::time_point asked;
    int e = dir->read(&name, &st, &next, &asked);
    if (e != 0) {
      PGN_LOG(3, "Error %d reading directory entry for path '%s', offset %ld.\n", e,
              dir->path().c_str(), static_cast<long>(current));
      return exit_rc(__func__, -e);
    }
    if (next == 0) {
      PGN_LOG(7, "Reached the end of the directory.\n");
      return exit_rc(__func__, 0);
    }
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) attrs.put(prefix + name, st, asked);
    if (filler(buf, name, &st, next) == 1) {
      PGN_LOG(7, "FUSE has had enough for now. Offset: %ld\n", static_cast<long>(next));
      return exit_rc(__func__, 0);
    }
    current = next;
  }
}

int dlv_releasedir(const char* path, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', fi->fh %#lx\n", __func__, path, fh_of(fi));
  pgn::Directory* dir = dir_of(fi);
  if (dir == nullptr) {
    PGN_LOG(4, "Directory has not been opened.\n");
    return exit_rc(__func__, -EBADF);
  }
  int rc = -dir->close();
  globals().directories.remove(dir);
  delete dir;
  fi->fh = 0;
  return exit_rc(__func__, rc);
}

void* dlv_init(fuse_conn_info* conn) {
  // Large writes are spliced from the device: their bytes reach a file's
  // window in one copy instead of two (dlv_write_buf).
  if (conn != nullptr && (conn->capable & FUSE_CAP_SPLICE_READ) != 0) conn->want |= FUSE_CAP_SPLICE_READ;
  void* data = fuse_get_context()->private_data;
  static_cast<dlv::Globals*>(data)->serving = true;
  return data;
}

int dlv_ftruncate(const char* path, off_t size, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', size %lu, fi->fh %#lx\n", __func__, path,
          static_cast<unsigned long>(size), fh_of(fi));
  image_handle* ih = file_of(fi);
  int rc = ih == nullptr ? -EBADF : -pgn_file_truncate(ih, size);
  return exit_rc(__func__, rc);
}

int dlv_fgetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  PGN_LOG(8, "ENTER %s: path '%s', fi->fh %#lx\n", __func__, path, fh_of(fi));
  image_handle* ih = file_of(fi);
  int rc = ih == nullptr ? -EBADF : -pgn_file_stat(ih, st);
  return exit_rc(__func__, rc);
}

fuse_operations make_operations() {
  fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = dlv_getattr;
  ops.readlink = dlv_readlink;
  ops.mkdir = dlv_mkdir;
  ops.unlink = dlv_unlink;
  ops.rmdir = dlv_rmdir;
  ops.symlink = dlv_symlink;
  ops.rename = dlv_rename;
  ops.chmod = dlv_chmod;
  ops.chown = dlv_chown;
  ops.truncate = dlv_truncate;
  ops.open = dlv_open;
  ops.read = dlv_read;
  ops.write = dlv_write;
  ops.write_buf = dlv_write_buf;
  ops.statfs = dlv_statfs;
  ops.flush = dlv_flush;
  ops.release = dlv_release;
  ops.fsync = dlv_fsync;
  ops.setxattr = dlv_setxattr;
  ops.opendir = dlv_opendir;
  ops.readdir = dlv_readdir;
  ops.releasedir = dlv_releasedir;
  ops.init = dlv_init;
  ops.create = dlv_create;
  ops.ftruncate = dlv_ftruncate;
  ops.fgetattr = dlv_fgetattr;
  ops.utimens = dlv_utimens;
  // utimens passes UTIME_OMIT and UTIME_NOW on to the server; without this
  // flag libfuse drops every call that sets only one of the two times.
  ops.flag_utime_omit_ok = 1;
  return ops;
}

}  // namespace

static_assert(sizeof(fuse_operations) == 360, "libfuse 2.9 operations table");
const fuse_operations dlv_operations = make_operations();

namespace {

// A daemon stopped by a signal with files open stores their written bytes
// before the session goes: the kernel sends no release after the unmount
// (the loop's threads have all returned). A server that does not answer
// would hold the stop for ever, so the wait is bounded; false when it ran
// out.
bool close_files_left_open(dlv::Globals& g, int seconds) {
  g.serving = false;  // no FUSE request is being served: the process's own ids
  std::packaged_task<void()> close_all([&g] {
    size_t failed = 0;
    if (size_t left = g.files.close_left_open(&failed); left != 0)
      PGN_LOG(4, "Closed %zu files left open at exit; %zu of the closes failed.\n", left, failed);
  });
  std::future<void> done = close_all.get_future();
  std::thread closer(std::move(close_all));
  if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
    closer.join();
    return true;
  }
  closer.detach();
  PGN_LOG(3, "The server did not store the files left open at exit within %d s; leaving without "
             "what they had not stored.\n", seconds);
  return false;
}

// libfuse's own main, but with the wider channel in place before the first
// request is read.
int serve_mount(const fuse_args& args, dlv::Globals* globals) {
  char* mountpoint = nullptr;
  int multithreaded = 0;
  fuse* f = fuse_setup(args.argc, args.argv, &dlv_operations, sizeof dlv_operations, &mountpoint,
                       &multithreaded, globals);
  if (f == nullptr) return 1;
  if (!dlv::widen_fuse_channel(f))
    PGN_LOG(4, "Could not widen the FUSE channel; writes reach the daemon 128 KiB at a time.\n");
  int rc = multithreaded != 0 ? fuse_loop_mt(f) : fuse_loop(f);
  fuse_teardown(f, mountpoint);
  return rc == -1 ? 1 : 0;
}

}  // namespace

namespace dlv {

int run(int argc, char** argv) {
  umask(0);
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  std::unique_ptr<pgn::Logger> logger;
  std::unique_ptr<Globals> globals;
  int status = 1;
  try {
    logger = std::make_unique<pgn::Logger>(kProgram);
    Options options(&args);
    // A typing error in the mount point or a FUSE option fails here, before
    // a round trip to the server.
    check_mount_arguments(&args);
    if (is_encrypted_password(options.password)) {
      try {
        options.password =
            decrypt_password_builtin(options.password.data(), options.password.size());
      } catch (const std::runtime_error& e) {
        PGN_LOG(6, "Password could not be decrypted, using as-is. %s\n", e.what());
      }
    }
    globals = std::make_unique<Globals>(options.remote_host, options.share, options.username,
                                        options.password, options.use_tls, options.tls_directory);
    PGN_LOG(6, "VevereZU %s.\n", dlv_version_string());
    if (options.print_ok) {
      std::printf("OK\n");
      std::fflush(stdout);
    }
    // The share check passes the context explicitly: libfuse's per-thread
    // context does not exist before its loop has been set up.
    struct stat st{};
    int rc = pgn_path_stat(*globals, "/", &st);
    if (rc != 0) {
      throw std::runtime_error(com_format_string(
          "Authenticated to server %s but could not access share %s: %s.",
          options.remote_host.c_str(), options.share.c_str(), pgn_strerror(rc)));
    }
    globals->attrs.set_ttl(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.attr_timeout)));
    status = serve_mount(args, globals.get());
    if (!close_files_left_open(*globals, pgn_config().exit_close_timeout)) {
      // Its closes still run on their thread, so nothing may be torn down.
      std::fflush(stdout);
      std::_Exit(1);
    }
  } catch (const std::exception& e) {
    std::printf("Failed to initialize %s: %s\n", kProduct, e.what());
    status = 1;
  }
  std::fflush(stdout);
  globals.reset();
  logger.reset();
  fuse_opt_free_args(&args);
  return status;
}

}  // namespace dlv
