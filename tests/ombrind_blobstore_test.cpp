// The blob-store service of a real ombrind on 127.0.0.x:1062: the
// configuration it writes, the connection road for several clients at once,
// Open of the pool it creates on its first start, order errors, unknown words, the
// server's and a virtual server's client limits, unauthenticated peers,
// soft and hard termination, and MI served only once the data port listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pgn_data_password.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans_authenticate.h"
#include "revireraz/lib/wire/bp_trans_greet.h"
#include "revireraz/lib/wire/bp_trans_hello.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_trans_select.h"
#include "tests/ombrind_fixture.h"

namespace {

struct Failure {
  int32_t code = 0;
  std::string text;
};

Failure take(error_stack* es) {
  Failure f;
  if (es) {
    f.code = errstack_code(es);
    f.text = errstack_to_text(es, kErrstackWire);
    errstack_destroy(es);
  }
  return f;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One blob-store connection of the test to ombrind.
class Connection {
 public:
  ~Connection() { drop(); }
  // Connects (retrying while the service starts) and greets; the greeting's
  // failure.
  Failure greet(const std::string& host) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      error_stack* es = cs_connect(host.c_str(), 1062, 30000, nullptr, nullptr, &cs_);
      if (!es) break;
      errstack_destroy(es);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (cs_ == nullptr) return {-1, "no connection"};
    Failure f = take(bp_trans_greet(cs_));
    if (f.code == 0) tr = tr_create(cs_);
    return f;
  }
  Failure hello() {
    std::string version, address;
    bp_server_features* features = nullptr;
    Failure f = take(bp_trans_hello(tr, nullptr, &version, &features, &address));
    if (features) bp_server_features_destroy(features);
    return f;
  }
  // Greeting to SelectDifference with the data connection password.
  Failure connect(const std::string& host, const char* vserver = "ost", uint32_t method = 6) {
    Failure f = greet(host);
    if (f.code == 0) f = hello();
    if (f.code == 0) f = take(bp_trans_select_server(tr, host.c_str(), vserver));
    if (f.code == 0) {
      char password[64];
      pgn_data_connection_password_for(method == 6 || method == 7 ? 32 : 8, password, sizeof password);
      bp_credential* cred = nullptr;
      (void)bp_credential_create_password(method, password, &cred);
      f = take(bp_trans_authenticate(tr, cred));
      bp_credential_destroy(cred);
    }
    std::string offer;
    uint32_t compression = 0;
    int32_t bnp = 0;
    if (f.code == 0) f = take(bp_trans_select_compression(tr, &offer, &compression));
    if (f.code == 0) f = take(bp_trans_select_difference(tr, &offer, &bnp, 4));
    return f;
  }
  Failure open() {
    bp_settings_t* settings = bp_settings_create();
    int64_t count = 0;
    uint64_t compression = 0;
    std::string root;
    Failure f = take(bp_trans_open(tr, BP_OPEN_WORD_BACKGROUND, settings, &count, &compression, &root));
    hash_function = f.code == 0 ? bp_settings_get_int(settings, 6) : -1;
    pool_root = root;
    bp_settings_destroy(settings);
    return f;
  }
  // What the last successful Open said.
  int64_t hash_function = -1;
  std::string pool_root;
  void drop() {
    if (tr) tr_destroy(tr);
    tr = nullptr;
    if (cs_) cs_destroy(cs_);
    cs_ = nullptr;
  }
  bv_transact* tr = nullptr;

 private:
  bv_client_server* cs_ = nullptr;
};

class BlobStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  // Stops ombrind and rewrites a line of its written configuration.
  void stop_and_rewrite(vvtest::Server& s, const std::string& from, const std::string& to) {
    ASSERT_EQ(s.proc.stop(), 0) << s.proc.output();
    std::string path = s.dir.path() + "/revireraz_config.txt";
    std::string text = read_file(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::trunc) << text;
  }
  // The same, and starts it again.
  void restart_with(vvtest::Server& s, const std::string& host, const std::string& from, const std::string& to) {
    ASSERT_NO_FATAL_FAILURE(stop_and_rewrite(s, from, to));
    ASSERT_TRUE(s.proc.start(host, s.dir.path())) << s.proc.output();
  }
};

TEST_F(BlobStoreTest, TheWrittenConfiguration) {
  const std::string host = vvtest::ip(1);
  vvtest::Server s(host);
  std::string path = s.dir.path() + "/revireraz_config.txt";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(path);
  const std::string root = s.dir.path() + "/";
  for (const std::string& line :
       {"ListenIP " + host + "\n", std::string("Port 1062\n"), std::string("MaxClients 256\n"),
        "ServerDir " + root + "\n", "BPRootDir " + root + "pool/\n", "FileWriteRoot " + root + "files/\n",
        std::string("ID ost\n"), std::string("ID ost-no-encrypt\n"), std::string("User *\n")})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Verifiers of the data connection password, never the password.
  EXPECT_EQ(text.find(pgn_data_connection_password_default()), std::string::npos);
  EXPECT_NE(text.find("Security SHA256-AES256:SHA256-"), std::string::npos);
  EXPECT_NE(text.find("Security SHA-None:SHA-"), std::string::npos);
  EXPECT_EQ(text.find("TLS-SHA256-AES256"), std::string::npos);  // no ROOT/tls
  // A file that others can read is refused at the next start, before MI is
  // served.
  ASSERT_EQ(s.proc.stop(), 0);
  chmod(path.c_str(), 0644);
  EXPECT_FALSE(s.proc.start(host, s.dir.path()));
  EXPECT_NE(s.proc.wait_exit(), 0);
  EXPECT_NE(s.proc.output().find("can be read by other users"), std::string::npos) << s.proc.output();
}

TEST_F(BlobStoreTest, SeveralClientsAtOnce) {
  const std::string host = vvtest::ip(2);
  vvtest::Server s(host);
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (uint32_t method : {4u, 6u, 7u, 6u}) {
    clients.emplace_back([&, method] {
      Connection c;
      Failure connected = c.connect(host, "ost", method);
      EXPECT_EQ(connected.code, 0) << connected.text;
      if (connected.code) return;
      // The pool the server made on its first start opens for every
      // client, with sha256 as its hash function (11).
      Failure opened = c.open();
      EXPECT_EQ(opened.code, 0) << opened.text;
      EXPECT_EQ(c.hash_function, 11);
      EXPECT_EQ(c.pool_root, s.dir.path() + "/pool/");
      EXPECT_EQ(take(bp_trans_transaction_start(c.tr)).code, 0);
      EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);
      EXPECT_EQ(take(bp_trans_ping(c.tr)).code, 0);
      EXPECT_EQ(take(bp_trans_end(c.tr)).code, 0);
      ++served;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 4);
  Connection plain;
  EXPECT_EQ(plain.connect(host, "ost-no-encrypt", 5).code, 0);
  Connection wrong;
  EXPECT_EQ(wrong.connect(host, "ost-no-encrypt", 4).code, 10028);
  plain.drop();
  wrong.drop();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
  // The pool was opened over its real cluster store.
  EXPECT_TRUE(std::filesystem::is_directory(s.dir.path() + "/pool/clusters/cluster_table"));
}

// --stats prints the pool's counters as its statistics file holds them,
// whether or not the server runs; the file is read here by its layout (a
// little-endian count, then signed little-endian counters).
TEST_F(BlobStoreTest, StatsPrintsThePoolsCounters) {
  const std::string host = vvtest::ip(13);
  vvtest::Server s(host);
  std::string out, err;
  std::vector<uint8_t> file;
  auto load = [&] {
    std::string bytes = read_file(s.dir.path() + "/pool/admin/statistics.dat");
    file.assign(bytes.begin(), bytes.end());
    return file.size() >= 4u + 8u * 112;
  };
  auto counter = [&](size_t id) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | file[4 + 8 * id + static_cast<size_t>(b)];
    return static_cast<long long>(v);
  };
  ASSERT_TRUE(load());
  ASSERT_GT(counter(57), 0) << "the new pool's first files are counted";
  for (bool running : {true, false}) {
    SCOPED_TRACE(running);
    if (!running) {
      ASSERT_EQ(s.proc.stop(), 0) << s.proc.output();
    }
    // The file as it is now: the server's close writes it again, and its
    // disk counter then counts what the close wrote.
    ASSERT_TRUE(load());
    ASSERT_EQ(vvtest::run_ombrind({"--stats", "--root", s.dir.path()}, &out, &err), 0) << err;
    EXPECT_NE(out.find("\nBP_STAT_DISK " + std::to_string(counter(57)) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nBP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE " + std::to_string(counter(111)) + "\n"),
              std::string::npos);
  }
  vvtest::TempDir empty;
  EXPECT_EQ(vvtest::run_ombrind({"--stats", "--root", empty.path()}, &out, &err), 1);
  EXPECT_NE(err.find("no pool at " + empty.path() + "/pool/"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

// The pool is opened as the service starts, without a client asking for
// it: the first client does not wait for the whole open (its settings,
// index and journals).
TEST_F(BlobStoreTest, ThePoolIsOpenedAtStart) {
  const std::string host = vvtest::ip(14);
  vvtest::Server s(host);
  // The pool's own line: the server's open at start and ombrind's release
  // of space race to open it first, and only the one that opens it says
  // "Opened Revireraz"; the pool says this whoever opens it.
  const std::string opened = "Opened the Revireraz at \"" + s.dir.path() + "/pool/\".";
  std::string log;
  // Up to a minute: on a loaded machine the open alone took over 5 s.
  for (int i = 0; i < 1200 && log.find(opened) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = read_file(s.dir.path() + "/blobstore.log");
  }
  EXPECT_NE(log.find(opened), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not open"), std::string::npos) << log;
  Connection c;
  ASSERT_EQ(c.connect(host, "ost", 4).code, 0);
  EXPECT_EQ(c.open().code, 0);
  EXPECT_EQ(c.hash_function, 11);
  EXPECT_EQ(take(bp_trans_end(c.tr)).code, 0);
  c.drop();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

// MI is served only once the data port listens: a client whose first open
// came between the two would find its data connection refused. Here another
// socket holds the data port while ombrind starts and retries it each
// second: MI stays closed until the port is free, and then the data side
// answers at once.
TEST_F(BlobStoreTest, MiWaitsForTheDataPort) {
  const std::string host = vvtest::ip(15);
  vvtest::Server s(host);
  ASSERT_NO_FATAL_FAILURE(stop_and_rewrite(s, "Port 1062\n", "Port 1062\nPortRetryTimeoutSecs 30\n"));

  auto connects = [&](uint16_t port) {
    bv_client_server* cs = nullptr;
    if (error_stack* es = cs_connect(host.c_str(), port, 5000, nullptr, nullptr, &cs)) {
      errstack_destroy(es);
      return false;
    }
    cs_destroy(cs);
    return true;
  };
  bv_socket* holder = nullptr;
  ASSERT_EQ(take(bv_socket_listen(host.c_str(), 1062, 4, 0, &holder)).code, 0);
  // Not inherited by the server, which would hold the port on.
  ASSERT_EQ(fcntl(bv_socket_handle(holder), F_SETFD, FD_CLOEXEC), 0);

  // The server is started here (a child dies with the thread that made
  // it); another thread watches MI while the port is held.
  std::atomic<int> served{0};
  std::thread watcher([&] {
    for (int i = 0; i < 15; ++i) {
      if (connects(10002)) ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bv_socket_close(holder);
  });
  const bool started = s.proc.start(host, s.dir.path());
  watcher.join();
  EXPECT_EQ(served, 0) << "MI served while the data port was held";
  ASSERT_TRUE(started) << s.proc.output();
  EXPECT_TRUE(connects(1062));
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

// With --no-pool no pool is made and Open is refused in its status; the
// connection goes on.
TEST_F(BlobStoreTest, WithoutAPoolOpenIsRefused) {
  const std::string host = vvtest::ip(12);
  vvtest::Server s(host, "--no-pool");
  Connection c;
  ASSERT_EQ(c.connect(host, "ost", 4).code, 0);
  Failure opened = c.open();
  EXPECT_EQ(opened.code, 7);
  EXPECT_NE(opened.text.find("Revireraz feature is not supported."), std::string::npos) << opened.text;
  EXPECT_EQ(take(bp_trans_ping(c.tr)).code, 0);
  EXPECT_EQ(take(bp_trans_end(c.tr)).code, 0);
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() + "/pool/admin"));
  EXPECT_EQ(read_file(s.dir.path() + "/blobstore.log").find("Could not open"), std::string::npos);
  c.drop();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

TEST_F(BlobStoreTest, OrderErrorsAndUnknownWords) {
  const std::string host = vvtest::ip(3);
  vvtest::Server s(host);
  Connection c;
  ASSERT_EQ(c.greet(host).code, 0);
  ASSERT_EQ(c.hello().code, 0);
  Failure early = c.open();
  EXPECT_EQ(early.code, 10010);
  EXPECT_NE(early.text.find("Invalid transaction order, \"Open\" cannot be called in this sequence."),
            std::string::npos);
  EXPECT_EQ(take(bp_trans_select_server(c.tr, host.c_str(), "ost")).code, 0);  // goes on
  // A word no row has: the server ends the connection without a reply.
  EXPECT_EQ(tr_write_string_eoc_e(c.tr, 0, "Bogus"), nullptr);
  EXPECT_EQ(tr_send_eot_e(c.tr), nullptr);
  error_stack* es = tr_wait_for_eot_e(c.tr);
  EXPECT_NE(es, nullptr);
  if (es) errstack_destroy(es);
  c.drop();
  EXPECT_NE(read_file(s.dir.path() + "/blobstore.log").find("Unknown transaction."), std::string::npos);
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST_F(BlobStoreTest, ClientLimits) {
  const std::string host = vvtest::ip(4);
  vvtest::Server s(host);
  restart_with(s, host, "MaxClients 256\n", "MaxClients 2\n");
  Connection first, second, third;
  ASSERT_EQ(first.connect(host).code, 0);
  ASSERT_EQ(second.connect(host).code, 0);
  Failure full = third.greet(host);
  EXPECT_EQ(full.code, 10023);
  third.drop();
  // A client that waits out a full server retries from one address far
  // more often than the unauthenticated connections one address may hold
  // (16); turned away, none of them counts against it.
  for (int i = 0; i < 20; ++i) {
    Connection retry;
    ASSERT_EQ(retry.greet(host).code, 10023) << i;
  }
  first.drop();
  // The dropped place frees once the server has seen the close.
  Failure again{-1, ""};
  for (int i = 0; i < 50 && again.code != 0; ++i) {
    third.drop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = third.connect(host);
  }
  EXPECT_EQ(again.code, 0) << again.text << read_file(s.dir.path() + "/blobstore.log");
  second.drop();
  third.drop();
  // A virtual server's own limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  restart_with(s, host, "MaxClients 2\n", "MaxClients 8\n");
  restart_with(s, host, "ID ost-no-encrypt\n", "ID ost-no-encrypt\nMaxClients 1\n");
  Connection a, b;
  ASSERT_EQ(a.connect(host, "ost-no-encrypt", 5).code, 0);
  Failure limited = b.connect(host, "ost-no-encrypt", 5);
  EXPECT_EQ(limited.code, 10019);
  EXPECT_NE(limited.text.find("VServer \"ost-no-encrypt\" limit reached (limit 1)."), std::string::npos)
      << limited.text;
  a.drop();
  b.drop();
  EXPECT_EQ(s.proc.stop(), 0);
}

// A plain socket from a given source address that sends nothing.
int silent_socket(const std::string& source, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1062);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the socket (after its banner, if any) within
// wait_ms; what it sent.
bool closed_within(int fd, int wait_ms, std::string* sent) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    sent->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

TEST_F(BlobStoreTest, UnauthenticatedPeersCannotLockOthersOut) {
  const std::string host = vvtest::ip(5);
  const std::string greedy = vvtest::ip(6);
  vvtest::Server s(host);
  Connection probe;
  ASSERT_EQ(probe.greet(host).code, 0);  // the service is up
  probe.drop();
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    int fd = silent_socket(greedy, host);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The peer's 17th is told the server is busy and closed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int extra = silent_socket(greedy, host);
  ASSERT_GE(extra, 0);
  std::string sent;
  EXPECT_TRUE(closed_within(extra, 3000, &sent));
  EXPECT_EQ(sent, "BNIP-EXHAUSTED\r\n");
  ::close(extra);
  // Another peer still connects and authenticates.
  Connection other;
  EXPECT_EQ(other.connect(host).code, 0);
  other.drop();
  for (int fd : silent) ::close(fd);
  EXPECT_NE(read_file(s.dir.path() + "/blobstore.log").find("that have not authenticated"), std::string::npos);
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST_F(BlobStoreTest, SoftTerminationRefusesWorkAndServesEnd) {
  const std::string host = vvtest::ip(7);
  vvtest::Server s(host);
  Connection a, b;
  ASSERT_EQ(a.connect(host).code, 0);
  ASSERT_EQ(b.connect(host).code, 0);
  ::kill(s.proc.pid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Failure refused = a.open();
  EXPECT_EQ(refused.code, 10017);
  EXPECT_NE(refused.text.find("Cannot process request, Soft Terminating"), std::string::npos) << refused.text;
  EXPECT_EQ(take(bp_trans_end(b.tr)).code, 0);
  a.drop();
  b.drop();
  EXPECT_EQ(s.proc.wait_exit(), 0) << s.proc.output();
}

TEST_F(BlobStoreTest, HardTerminationEndsIdleClientsAtOnce) {
  const std::string host = vvtest::ip(8);
  vvtest::Server s(host);
  restart_with(s, host, "NeedsSuper No\n", "NeedsSuper No\nHardTerminationTimeout 30\n");
  Connection idle;
  ASSERT_EQ(idle.connect(host).code, 0);
  auto began = std::chrono::steady_clock::now();
  ::kill(s.proc.pid(), SIGTERM);
  // A client that waits between requests has nothing in flight: the server
  // ends its connection at once, not after the hard timeout (30 s), and
  // the process then exits.
  error_stack* es = tr_wait_for_eot_e(idle.tr);
  EXPECT_NE(es, nullptr);
  if (es) errstack_destroy(es);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(seconds, 20.0);
  idle.drop();
  EXPECT_EQ(s.proc.wait_exit(), 0) << s.proc.output();
}

}  // namespace
