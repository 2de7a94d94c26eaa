#include "app/veverezu/dalvexfsd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "app/veverezu/dlv_failure_point.h"
#include "app/veverezu/dlv_globals.h"
#include "common/com_util.h"
#include "common/log.h"
#include "common/pgn_logger.h"
#include "common/pgn_password.h"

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
    FUSE_OPT_END,
};

std::string after_equals(const char* arg) {
  std::string key, value;
  split_at(arg, '=', key, value);
  return value;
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

void print_version() {
  std::printf("%s %s\n", kProduct, dlv_version_string());
  std::puts("Copyright (C) the veverezu developers. All rights reserved.");
}

int Options::parseRemote(const std::string& text) {
  int found = split_at(text, ':', remote_host, share);
  if (found == 0 || remote_host.empty() || share.empty()) {
    std::fprintf(stderr, "Unable to parse a host and share from \"%s\".\n", text.c_str());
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
      return -1;
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);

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
  if (username.empty()) throw std::runtime_error("No credentials were provided.\n");
  std::string fsname = "-ofsname=" + remote_host + ":" + share;
  std::string subtype = std::string("-osubtype=") + kProgram;
  if (fuse_opt_add_arg(args, "-odefault_permissions") != 0 ||
      fuse_opt_add_arg(args, "-obig_writes") != 0 || fuse_opt_add_arg(args, fsname.c_str()) != 0 ||
      fuse_opt_add_arg(args, subtype.c_str()) != 0)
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
        return rc != 0 ? -1 : 0;
      }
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

namespace dlv {

int run(int argc, char** argv) {
  umask(0);
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  std::unique_ptr<pgn::Logger> logger;
  int status = 1;
  try {
    logger = std::make_unique<pgn::Logger>(kProgram);
    Options options(&args);
    if (is_encrypted_password(options.password)) {
      try {
        options.password =
            decrypt_password_builtin(options.password.data(), options.password.size());
      } catch (const std::runtime_error& e) {
        PGN_LOG(6, "Password could not be decrypted, using as-is. %s\n", e.what());
      }
    }
    throw std::runtime_error("Serving the file system is not available in this build yet.");
  } catch (const std::exception& e) {
    std::printf("Failed to initialize %s: %s\n", kProduct, e.what());
    status = 1;
  }
  std::fflush(stdout);
  fuse_opt_free_args(&args);
  return status;
}

}  // namespace dlv
