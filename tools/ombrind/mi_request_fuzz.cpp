/*
 * Feeds arbitrary bytes to the server's request handlers inside one process, without a network. An
 * input becomes a login flag and a few requests, run in order on one connection, so a later
 * request can meet the state an earlier one left. The server and its scratch root are built on
 * first use and kept until exit, while the share is emptied before and after each run so that
 * files do not pass between inputs.
 */
#include "tools/ombrind/mi_request_fuzz.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/ombrind/data_path.h"
#include "tools/ombrind/file_handles.h"
#include "tools/ombrind/mi_server.h"
#include "tools/ombrind/namespace.h"

namespace ombrind {

namespace {

constexpr size_t kBuffer = 4096;
constexpr size_t kMostRequests = 8;

struct FuzzServer {
  Server srv;
  std::string share;
};

[[noreturn]] void give_up(const char* what) {
  std::perror(what);
  std::abort();
}

// Removes everything below the walk's top.
int remove_below(const char* path, const struct stat*, int, FTW* ftw) {
  // Level 0 is the top itself, left to the caller. FTW_DEPTH reports a directory after its
  // contents, so remove finds it empty.
  if (ftw->level > 0) remove(path);
  return 0;
}

std::string g_root;

// The scratch root goes with the process.
void remove_root() {
  // FTW_PHYS keeps the walk from following symbolic links out of the root.
  nftw(g_root.c_str(), remove_below, 16, FTW_DEPTH | FTW_PHYS);
  rmdir(g_root.c_str());
}

// One server for the whole process (its handlers are registered once).
FuzzServer& fuzz_server() {
  static FuzzServer* f = [] {
    auto* s = new FuzzServer;
    char root[] = "/tmp/ombrind-fuzz.XXXXXX";
    if (mkdtemp(root) == nullptr) give_up("mkdtemp");
    s->srv.root = root;
    g_root = root;
    std::atexit(remove_root);
    s->share = s->srv.root + "/shares/fz";
    if (mkdir((s->srv.root + "/shares").c_str(), 0755) != 0) give_up("mkdir shares");
    s->srv.users.passwords["fz"] = "fz";
    data_path_config().server_id = "fuzz";
    data_path_config().addresses.push_back(IpAddress{"127.0.0.1", 0, 0});
    std::string err;
    if (!register_data_path_handlers(s->srv, &err)) {
      std::fprintf(stderr, "mi_request_fuzz: %s\n", err.c_str());
      std::abort();
    }
    register_session_handlers();
    register_namespace_handlers();
    register_file_handlers(s->srv);
    return s;
  }();
  return *f;
}

// Empties the share (a request may have removed or replaced it too).
void reset_share(const std::string& share) {
  nftw(share.c_str(), remove_below, 16, FTW_DEPTH | FTW_PHYS);
  struct stat st {};
  // lstat sees a symbolic link itself, so a link or file in the share's place is unlinked and
  // mkdir can succeed. The chmod below undoes a mode set by a request or narrowed by the umask.
  if (lstat(share.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(share.c_str());
  mkdir(share.c_str(), 0755);
  chmod(share.c_str(), 0755);
}

}  // namespace

std::vector<FuzzBytes> mi_request_fuzz_run(bool authenticated, const std::vector<FuzzBytes>& requests) {
  FuzzServer& f = fuzz_server();
  reset_share(f.share);
  std::vector<FuzzBytes> replies;
  {
    // This scope ends the connection, and with it the files it holds open, before the share is
    // emptied again.
    Conn conn;
    conn.peer = "fuzz";
    conn.addr = "127.0.0.1";
    conn.authenticated = authenticated;
    conn.user = authenticated ? "fz" : "";
    for (const FuzzBytes& r : requests) {
      // Exactly sized, so that a read past the buffer shows.
      auto* req = static_cast<uint8_t*>(std::calloc(kBuffer, 1));
      if (req == nullptr) give_up("calloc");
      // A short request is followed by calloc's zeros; a long one is cut at 4096 bytes.
      if (!r.empty()) std::memcpy(req, r.data(), std::min(r.size(), kBuffer));
      FuzzBytes rep(kBuffer, 0);
      // The loop thread reads what each request touches before any handler.
      (void)order_keys(req);
      handle_request(f.srv, conn, req, rep.data());
      std::free(req);
      replies.push_back(std::move(rep));
    }
  }
  reset_share(f.share);
  return replies;
}

void mi_request_fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const bool authenticated = (data[0] & 1) != 0;
  std::vector<FuzzBytes> requests;
  size_t at = 1;
  while (at + 2 <= size && requests.size() < kMostRequests) {
    // The length is two bytes, high byte first, cut to what is left: 01 ff ff 61 gives min(65535,
    // 4 - 1 - 2) = 1, one request holding 61. The loop's condition keeps that subtraction from
    // wrapping.
    const size_t n = std::min<size_t>((static_cast<size_t>(data[at]) << 8) | data[at + 1], size - at - 2);
    requests.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  mi_request_fuzz_run(authenticated, requests);
}

}  // namespace ombrind
