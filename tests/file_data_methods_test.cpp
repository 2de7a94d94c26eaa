// End-to-end: file data through a real FUSE mount (see
// tests/file_data_support.h) over each way the data connection can be
// secured (the password methods the server may ask for, and certificates
// made by the openssl command), against a server that takes one data
// connection at a time, and into pools made with each compression.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "lib/tls_test_util.h"
#include "tests/file_data_support.h"

namespace fs = std::filesystem;

namespace {

using vvtest::random_bytes;
using vvtest::sh;
using vvtest::write_file;

class FileDataMethods : public vvtest::FileDataTest {
 protected:
  // Writes `bytes` to rel through the mount in odd pieces and locally, then
  // cmp now and after a remount.
  void round_trip(const std::string& rel, const std::string& bytes, const std::string& more_creds = "") {
    ASSERT_EQ(write_file(l(rel), bytes, 1 << 20), 0);
    ASSERT_EQ(write_file(m(rel), bytes, 65537), 0) << log_text();
    EXPECT_TRUE(same(rel));
    ASSERT_EQ(sh("cp " + l(rel) + " " + m(rel + ".cp")), 0) << log_text();
    ASSERT_EQ(sh("cp " + l(rel) + " " + l(rel + ".cp")), 0);
    ASSERT_EQ(m_.unmount(), 0);
    ASSERT_TRUE(mount(more_creds)) << m_.out() << m_.err();
    EXPECT_TRUE(same(rel));
    EXPECT_TRUE(same(rel + ".cp"));
    EXPECT_EQ(m_.unmount(), 0) << m_.err();
  }

  // Waits up to `seconds` for the daemon's log to hold `text`.
  bool log_shows(const std::string& text, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (log_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
};

// Each password method the server may ask for carries file data both ways.
TEST_F(FileDataMethods, PasswordMethodsCarryFileData) {
  const char* methods[] = {"sha256-aes256", "sha-aes", "sha-none"};
  int n = 1;
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    start_server(vvtest::ip(n), std::string("--data-encryption ") + method);
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
    round_trip(std::string("f-") + method, random_bytes(3 * (1 << 20) + 11, n));
    server_.reset();
    ++n;
  }
}

// With a TLS certificate directory the data connection uses the
// certificate method against the server's ROOT/tls (which also secures
// MI); file data written and read back whole.
TEST_F(FileDataMethods, CertificateMethodCarriesFileData) {
  tlstest::Pki pki;
  pki.make_ca("ca");
  const std::string addr = vvtest::ip(10);
  pki.make_cert("server", "ca", {addr});
  pki.make_cert("client", "ca", {addr});
  const std::string client_dir = pki.p("client-dir");
  pki.make_dir(client_dir, "ca", "client");
  start_server(addr, "--tls-required", [&](const std::string& root) { pki.make_dir(root + "/tls", "ca", "server"); });
  const std::string creds = "tls_certificates=" + client_dir + "\n";
  ASSERT_TRUE(mount(creds)) << m_.out() << m_.err();
  round_trip("tls-file", random_bytes(3 * (1 << 20) + 5, 99), creds);
}

// A server that takes one data connection at a time: a second file opened
// while the first is open waits through the busy retries and, once the
// first is closed, both files are written whole.
TEST_F(FileDataMethods, SecondOpenWaitsOutABusyServer) {
  const std::string addr = vvtest::ip(11);
  start_server(addr);
  // The blob store's settings are written on the first start and kept.
  ASSERT_EQ(server_->proc.stop(), 0);
  const std::string config = root_ + "/revireraz_config.txt";
  ASSERT_EQ(sh("grep -q '^MaxClients 256$' " + config + " && sed -i 's/^MaxClients 256$/MaxClients 1/' " + config), 0);
  ASSERT_TRUE(server_->proc.start(addr, root_)) << server_->proc.output();
  configure("DATA_CONNECTION_BUSY_TIMEOUT=120\n");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();

  const std::string first = random_bytes(2 * (1 << 20) + 3, 1), second = random_bytes((1 << 20) + 17, 2);
  ASSERT_EQ(write_file(l("first"), first, 1 << 20), 0);
  ASSERT_EQ(write_file(l("second"), second, 1 << 20), 0);
  int fd = ::open(m("first").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, first.data(), 1 << 20), 1 << 20);
  int second_err = -1;
  std::thread other([&] { second_err = write_file(m("second"), second, 65536); });
  // The second open meets the full server before the first file closes.
  bool waited = log_shows("maximum client connections - retrying", 60);
  EXPECT_TRUE(waited) << log_text();
  EXPECT_EQ(::write(fd, first.data() + (1 << 20), first.size() - (1 << 20)),
            static_cast<ssize_t>(first.size() - (1 << 20)));
  EXPECT_EQ(::close(fd), 0) << strerror(errno);
  other.join();
  EXPECT_EQ(second_err, 0) << strerror(second_err) << log_text();
  EXPECT_TRUE(same("first"));
  EXPECT_TRUE(same("second"));
  EXPECT_EQ(log_text().find("giving up"), std::string::npos) << log_text();
  ASSERT_EQ(m_.unmount(), 0);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("first"));
  EXPECT_TRUE(same("second"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Text that every coder shrinks: words of a small vocabulary in a seeded
// order, so that no two blocklets are alike.
std::string word_text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"pool ",   "blocklet ", "cluster ", "index ", "journal ", "stream ",
                                       "tag ",    "server ",   "mount ",   "file ",  "data ",    "the ",
                                       "of ",     "and ",      "\n",       "; ",     "42 ",      "0x1f "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  out.resize(n);
  return out;
}

// A pool made with each compression it offers stores file data and reads
// it back identical, after a remount; the blocklets it received were
// shrunk by every coder but None. A later start that asks for another
// compression keeps the pool's own and says so.
TEST_F(FileDataMethods, PoolsOfEachCompressionReadBackWhatWasStored) {
  const char* names[] = {"None", "LZJB", "Toofast", "FastGZip", "GZip", "BZip2"};
  int n = 20;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    start_server(vvtest::ip(n), std::string("--pool-compression ") + name);
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
    const std::string text = word_text((1 << 19) + 77, n);
    ASSERT_EQ(write_file(l("text"), text, 1 << 20), 0);
    write_and_remount("text", text);
    EXPECT_TRUE(same("text"));
    ASSERT_EQ(m_.unmount(), 0) << m_.err();
    const uint64_t received = pool_counters().received;
    if (std::string(name) == "None")
      EXPECT_GE(received, text.size());
    else
      EXPECT_LT(received, text.size() * 3 / 4) << received;
    if (std::string(name) == "GZip") {
      ASSERT_EQ(server_->proc.stop(), 0);
      ASSERT_TRUE(server_->proc.start(addr_, root_, "--pool-compression LZJB")) << server_->proc.output();
      EXPECT_NE(server_->proc.output().find("keeps the compression it was made with (GZip)"), std::string::npos)
          << server_->proc.output();
      ASSERT_TRUE(mount()) << m_.out() << m_.err();
      EXPECT_TRUE(same("text"));
      const std::string more = word_text((1 << 18) + 5, 99);
      ASSERT_EQ(write_file(l("more"), more, 1 << 20), 0);
      write_and_remount("more", more);
      EXPECT_TRUE(same("more"));
      EXPECT_EQ(m_.unmount(), 0) << m_.err();
    }
    server_.reset();
    ++n;
  }
  std::string out, err;
  EXPECT_EQ(vvtest::run_ombrind({"--listen", vvtest::ip(n), "--root", home_.path(), "--pool-compression", "LZ"}, &out,
                                &err),
            2);
  EXPECT_NE(err.find("--pool-compression must be one of None, LZJB, Toofast, FastGZip, GZip, BZip2"),
            std::string::npos)
      << err;
}

}  // namespace
