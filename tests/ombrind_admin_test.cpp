// ombrind-admin against a real ombrind: the administrative requests are
// served only on the "admin" virtual server, a listing of thousands of
// BLOBs names each once, a delete that must not wait reports a busy BLOB,
// the status of the server, the secret asked for on a terminal, Ctrl-C
// during a compaction, and a server that stops at once when its clients
// sit idle.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pgn_data_password.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "tests/blob_session.h"
#include "tests/ombrind_admin_run.h"
#include "tests/ombrind_fixture.h"

namespace {

using blob_session::data_password;
using blob_session::Session;
using blob_session::text_of;
const auto* const g_library = ::testing::AddGlobalTestEnvironment(new blob_session::Library("ombrind_admin_test"));

using vvtest::admin;
using vvtest::Outcome;

std::string admin_secret(const std::string& root) {
  std::ifstream in(root + "/admin.secret");
  std::string secret;
  std::getline(in, secret);
  return secret;
}

// ombrind-admin on a pseudo-terminal that is its controlling terminal and
// all three standard streams, as when a person runs it. env: variables to
// set (a value) or remove (none) for it.
class PtyAdmin {
 public:
  PtyAdmin(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> argv_text = {OMBRIND_ADMIN_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) env_text.push_back(name + "=" + *value);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PtyAdmin() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }
  // Reads what the terminal shows until text has appeared (true) or
  // timeout_ms passed or the program closed the terminal (false).
  bool wait_for(const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (screen_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Reads until the program's last output, then its exit status (-1 when
  // it did not end within timeout_ms or was killed).
  int finish(int timeout_ms) {
    wait_for(std::string(1, '\0'), timeout_ms);  // never shown: reads to the end
    int status = 0;
    for (int i = 0; i < timeout_ms / 10; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }
  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);  // EIO once the program has closed the terminal
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

std::vector<uint8_t> tag_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(OmbrindAdmin, AdministrativeRequestsOnlyOnTheAdminVirtualServer) {
  vvtest::Server server(vvtest::ip(1));
  const std::string root = server.dir.path();
  struct stat st {};
  ASSERT_EQ(stat((root + "/admin.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    Session ost(vvtest::ip(1), "ost", data_password());
    ASSERT_EQ(ost.error(), "");
    std::vector<bp_blob_attributes*> listed;
    const std::string refused = text_of(bp_trans_query_all_blobs(ost.tr(), "", 10, &listed));
    EXPECT_EQ(refused, "7 \"QueryAllBLOBs\" is served only on the virtual server \"admin\", not on \"ost\".");
    EXPECT_TRUE(listed.empty());
    // The connection goes on.
    EXPECT_EQ(text_of(bp_trans_ping(ost.tr())), "");
  }
  // The admin virtual server takes the secret and nothing else.
  Session wrong(vvtest::ip(1), "admin", data_password());
  EXPECT_EQ(wrong.error().substr(0, 5), "10027") << wrong.error();
  Outcome status = admin({"--root", root, "status"});
  EXPECT_EQ(status.rc, 0) << status.err;
  EXPECT_NE(status.out.find("Server: Running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Pool open: Yes"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Status"), std::string::npos) << status.out;
  Outcome json = admin({"--root", root, "status", "--json"});
  EXPECT_EQ(json.rc, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"server_state\": \"Running\", \"pool_open\": true, \"connections\": [", 0), 0u)
      << json.out;
  // A flush of everything on the running pool, its cluster cache among it.
  Outcome flushed = admin({"--root", root, "flush"});
  EXPECT_EQ(flushed.rc, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "Flushed: All.\n");
}

// A directory in memory (/dev/shm), removed with everything in it.
class MemoryDir {
 public:
  MemoryDir() {
    char path[] = "/dev/shm/vvtest.XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(OmbrindAdmin, DeleteWithoutWaitingForABusyBlob) {
  vvtest::Server server(vvtest::ip(3));
  const std::string root = server.dir.path();
  Session ost(vvtest::ip(3), "ost", data_password());
  ASSERT_EQ(ost.error(), "");
  const std::string tag = ost.store(std::string(1 << 20, 'q'));
  ASSERT_FALSE(tag.empty());
  {
    // A reader holds the BLOB open on another connection.
    Session reader(vvtest::ip(3), "ost", data_password());
    ASSERT_EQ(reader.error(), "");
    const std::vector<uint8_t> bytes = tag_bytes(tag);
    bp_retrieve_stream_handle* r = nullptr;
    ASSERT_EQ(text_of(bp_handle_retrieve_stream_create(reader.session(), reader.log(), bytes.data(),
                                                       static_cast<uint32_t>(bytes.size()), 0, false, nullptr, &r)),
              "");
    Outcome busy = admin({"--root", root, "delete", tag, "--no-wait"});
    EXPECT_EQ(busy.rc, 1) << busy.out;
    EXPECT_NE(busy.err.find("ombrind-admin: BLOB " + tag + " was not deleted."), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("  code: 10019"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("  try: "), std::string::npos) << busy.err;
    EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, reader.log())), "");
  }
  Outcome deleted = admin({"--root", root, "delete", tag, "--no-wait"});
  EXPECT_EQ(deleted.rc, 0) << deleted.err;
  Outcome gone = admin({"--root", root, "delete", tag});
  EXPECT_EQ(gone.rc, 1);
  EXPECT_NE(gone.err.find("  code: 5"), std::string::npos) << gone.err;
  Outcome usage = admin({"--root", root, "delete", "XYZ"});
  EXPECT_EQ(usage.rc, 2) << usage.err;
}

// The BLOBs report from the line "BLOB Statistics" on: the head's times
// differ between a server and a stopped pool.
std::string blobs_rows(const std::string& report) {
  const size_t at = report.find("BLOB Statistics for ");
  return at == std::string::npos ? "" : report.substr(at);
}

// Each line cut before the flags column (2 x 32 + 95 characters in): a
// paged row carries only the low byte of the BLOB's flag word.
std::string without_flags(const std::string& rows) {
  std::string out, line;
  for (char c : rows) {
    if (c != '\n') {
      line += c;
      continue;
    }
    out += line.substr(0, 2 * 32 + 95) + "\n";
    line.clear();
  }
  return out;
}

// 2,500 BLOBs: more than two batches of the listing (1024 each), so each
// next batch starts from the last tag of the one before; and the BLOBs
// report in pages of 1,000 rows (two full pages, each asking for the next,
// and 500), the same text by pages, by Dump and on the stopped pool.
TEST(OmbrindAdmin, ThousandsOfBlobsAreListedAndReportedEachOnce) {
  // Each store syncs the pool's files a dozen times or more; the pool lives
  // in memory so that 2,500 of them take seconds, not minutes, on a busy
  // disk. The listing is what this test is about.
  MemoryDir memory;
  ASSERT_FALSE(memory.path().empty());
  vvtest::Server server(vvtest::ip(2), "", [&](const std::string& root) {
    ASSERT_EQ(symlink(memory.path().c_str(), (root + "/pool").c_str()), 0);
  });
  const std::string root = server.dir.path();
  constexpr int kWriters = 10, kEach = 250;
  constexpr size_t kBlobs = kWriters * kEach;
  std::vector<std::vector<std::string>> tags(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Session ost(vvtest::ip(2), "ost", data_password());
      ASSERT_EQ(ost.error(), "");
      for (int i = w * kEach; i < (w + 1) * kEach; ++i) {
        const std::string tag = ost.store("BLOB number " + std::to_string(i) + std::string(100, static_cast<char>(i)));
        ASSERT_FALSE(tag.empty());
        tags[w].push_back(tag);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::multiset<std::string> stored;
  for (const auto& list : tags) stored.insert(list.begin(), list.end());
  ASSERT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), kBlobs);
  Outcome json = admin({"--root", root, "list", "--json"});
  ASSERT_EQ(json.rc, 0) << json.err;
  std::multiset<std::string> listed;
  const std::regex tag_field("\"tag\": \"([0-9A-F]+)\"");
  for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), tag_field); it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1]);
  EXPECT_EQ(listed, stored);
  // The table: a header and one line per BLOB.
  Outcome table = admin({"--root", root, "list"});
  ASSERT_EQ(table.rc, 0) << table.err;
  EXPECT_EQ(static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n')), kBlobs + 1);
  EXPECT_EQ(table.out.rfind("TAG", 0), 0u);

  Outcome dump = admin({"--root", root, "blobs"});
  ASSERT_EQ(dump.rc, 0) << dump.err;
  setenv("OMBRIND_ADMIN_BLOBS_PAGED", "1", 1);
  Outcome paged = admin({"--root", root, "blobs"});
  unsetenv("OMBRIND_ADMIN_BLOBS_PAGED");
  ASSERT_EQ(paged.rc, 0) << paged.err;
  ASSERT_EQ(server.proc.stop(), 0);
  Outcome local = admin({"--local", root, "blobs"});
  ASSERT_EQ(local.rc, 0) << local.err;
  const std::string rows = blobs_rows(dump.out);
  // Five lines of head, 2,500 rows and the closing line.
  EXPECT_EQ(static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n')), 4 + kBlobs + 1);
  EXPECT_EQ(without_flags(blobs_rows(paged.out)), without_flags(rows));
  EXPECT_EQ(blobs_rows(local.out), rows);
}

// With --server and no secret in it, the secret is asked for on the
// terminal without echo, or taken from OMBRIND_ADMIN_SECRET when that is
// set (then nothing is asked).
TEST(OmbrindAdmin, TheSecretIsAskedForOnTheTerminalWithoutEcho) {
  vvtest::Server server(vvtest::ip(7));
  const std::string secret = admin_secret(server.dir.path());
  ASSERT_GE(secret.size(), 16u);
  const std::string where = std::string("@") + vvtest::ip(7);
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> typed;  // answer to the question; none: no question expected
    int rc;
    const char* shown;
  };
  const Case cases[] = {
      {"typed", std::nullopt, secret, 0, "Server: Running"},
      {"typed wrong", std::nullopt, std::string("not-the-admin-secret"), 1, "cannot reach the administration"},
      {"from the variable", secret, std::nullopt, 0, "Server: Running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyAdmin run({"--server", where, "status"}, {{"OMBRIND_ADMIN_SECRET", c.variable}});
    ASSERT_TRUE(run.started());
    if (c.typed) {
      ASSERT_TRUE(run.wait_for("Admin server credential: ", 60000)) << run.screen();
      run.type(*c.typed + "\n");
    }
    EXPECT_EQ(run.finish(120000), c.rc) << run.screen();
    EXPECT_NE(run.screen().find(c.shown), std::string::npos) << run.screen();
    if (c.typed) {
      EXPECT_EQ(run.screen().find(*c.typed), std::string::npos) << "echoed: " << run.screen();
    } else {
      EXPECT_EQ(run.screen().find("credential"), std::string::npos) << run.screen();
    }
  }
}

// Ctrl-C during a compaction on a terminal stops it between two batches,
// closes the conversation and says what was done (exit 130); the next
// compaction does the rest.
TEST(OmbrindAdmin, CtrlCStopsACompactionCleanlyAndSaysWhatWasDone) {
  vvtest::Server server(vvtest::ip(5), "--compact-above off");
  const std::string root = server.dir.path();
  {
    // Work for it: clusters that hold both kept and unreferenced
    // blocklets. Each BLOB X+Y gets a cluster of its own; a second BLOB X
    // keeps X's blocklets there after X+Y is deleted.
    Session ost(vvtest::ip(5), "ost", data_password());
    ASSERT_EQ(ost.error(), "");
    Session admin_session(vvtest::ip(5), "admin", admin_secret(root));
    ASSERT_EQ(admin_session.error(), "");
    std::mt19937_64 random(5);
    auto random_bytes = [&](size_t n) {
      std::string bytes(n, '\0');
      for (size_t k = 0; k + 8 <= n; k += 8) {
        const uint64_t word = random();
        memcpy(&bytes[k], &word, 8);
      }
      return bytes;
    };
    for (int i = 0; i < 24; ++i) {
      const std::string x = random_bytes(512 << 10);
      const std::vector<uint8_t> both = tag_bytes(ost.store(x + random_bytes(512 << 10)));
      ASSERT_FALSE(both.empty());
      ASSERT_FALSE(ost.store(x).empty());
      bp_delete_request request;
      bp_blob_tag_init(&request.tag, both.data(), both.size());
      request.reference_count = 1;
      request.defer_compaction = 1;  // left for the compaction
      request.wait = 1;
      bp_statistics_operation_t stats;
      EXPECT_EQ(text_of(bp_handle_delete_blob_all(admin_session.session(), admin_session.log(), &request, &stats)),
                "");
      bp_blob_tag_deinit(&request.tag);
    }
  }
  // Ctrl-C comes while the tool waits on the server (held still), so that
  // it meets the compaction at its start, however fast the machine.
  ASSERT_EQ(kill(server.proc.pid(), SIGSTOP), 0);
  PtyAdmin run({"--root", root, "compact"}, {});
  ASSERT_TRUE(run.started());
  usleep(1000000);
  run.type("\x03");
  usleep(300000);
  ASSERT_EQ(kill(server.proc.pid(), SIGCONT), 0);
  EXPECT_EQ(run.finish(120000), 130) << run.screen();
  std::smatch m;
  const std::regex stopped(
      "Compaction stopped: (\\d+) clusters compacted, [0-9.]+ [KMGT]?i?B reclaimed; (\\d+) clusters remain\\.");
  const std::string screen = run.screen();
  ASSERT_TRUE(std::regex_search(screen, m, stopped)) << screen;
  const unsigned long remain = std::stoul(m[2]);
  EXPECT_GT(std::stoul(m[1]) + remain, 0u) << "no cluster was flagged: " << screen;
  // Nothing is left running, and the rest compacts to the end.
  Outcome status = admin({"--root", root, "status"});
  EXPECT_EQ(status.rc, 0) << status.err;
  EXPECT_EQ(status.out.find("Compact"), std::string::npos) << status.out;
  Outcome rest = admin({"--root", root, "compact"});
  EXPECT_EQ(rest.rc, 0) << rest.err;
  EXPECT_NE(rest.out.find("Compaction done: " + std::to_string(remain) + " clusters compacted"), std::string::npos)
      << rest.out;
}

// A stopping server ends the connections that wait for their next request
// at once instead of after their grace time (40 s), and still stops
// cleanly.
TEST(OmbrindAdmin, AServerWithIdleClientsStopsAtOnce) {
  vvtest::Server server(vvtest::ip(6));
  Session ost(vvtest::ip(6), "ost", data_password());
  ASSERT_EQ(ost.error(), "");
  const std::string tag = ost.store("kept across the stop");
  ASSERT_FALSE(tag.empty());
  // stop() waits 30 s for a clean exit before it kills (-1); an idle client
  // used to hold the server for its whole hard-termination time (40 s).
  EXPECT_EQ(server.proc.stop(), 0) << server.proc.output();
  // What was stored is still there after a restart.
  ASSERT_TRUE(server.proc.start(vvtest::ip(6), server.dir.path())) << server.proc.output();
  Outcome listed = admin({"--root", server.dir.path(), "list"});
  EXPECT_EQ(listed.rc, 0) << listed.err;
  EXPECT_NE(listed.out.find(tag), std::string::npos) << listed.out;
}

}  // namespace
