// The interface's data connection against a real ombrind on 127.A.B.n,
// in the daemon's call order: credential, handle, connect, open (refused
// until a pool engine lands), disconnect, with every password method and
// with TLS (certificates made at test time); the server's refusals (wrong
// password, client limits, no listener); keep-alive options read back
// from the connected socket.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "lib/file_read_test_util.h"
#include "lib/tls_test_util.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_test_util.h"
#include "tests/bfst2_connection.h"
#include "tests/ombrind_fixture.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;
using vvtest::DataConnection;
using vvtest::service_up;
using vvtest::slurp;

class Bfst2OmbrindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char* text = nullptr;
    ASSERT_EQ(bfst2_initialize("bfst2_ombrind_test", &text), 0u);
  }
  static void TearDownTestSuite() {
    char* text = nullptr;
    EXPECT_EQ(bfst2_finalize(&text), 0u) << (text ? text : "");
  }
  // Connect (retried while the service starts), open (refused), and the
  // handle stays connected until disconnect sends End.
  static void daemon_order(DataConnection& c, const std::string& host) {
    ASSERT_TRUE(service_up(host));
    Outcome connected = c.connect();
    ASSERT_EQ(connected.code, 0u) << connected.text;
    EXPECT_EQ(c.state(), 1);
    char* identifier = nullptr;
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_get_remote_identifier(c.handle, 0, &identifier, t); }).code, 0u);
    EXPECT_GT(std::strtoul(identifier, nullptr, 10), 0ul) << identifier;
    char* address = nullptr;
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_get_reported_address(c.handle, 0, &address, t); }).code, 0u);
    EXPECT_EQ(std::string(address), "127.0.0.1");  // the source address of our connection
    EXPECT_EQ(call([&](char** t) { return bfst2_handle_is_valid(c.handle, 0, t); }).code, 0u);
    Outcome open = call([&](char** t) { return bfst2_open(c.handle, 0, t); });
    EXPECT_EQ(open.code, 62783328u) << open.text;
    EXPECT_NE(open.text.find("Revireraz feature is not supported."), std::string::npos) << open.text;
    EXPECT_EQ(c.state(), 1);
    // End is answered: the connection was still in order after the refusal.
    Outcome ended = call([&](char** t) { return bfst2_disconnect(c.handle, 0, t); });
    EXPECT_EQ(ended.code, 0u) << ended.text;
    EXPECT_EQ(c.state(), 0);
  }
};

TEST_F(Bfst2OmbrindTest, EveryPasswordMethodInTheDaemonsOrder) {
  const std::string host = vvtest::ip(1);
  vvtest::Server s(host, "--no-pool");
  const struct {
    uint32_t method;
    const char* vserver;
  } cases[] = {
      {BFST2_SECURITY_METHOD_SHA256_AES256, "ost"},
      {BFST2_SECURITY_METHOD_SHA_AES, "ost"},
      {BFST2_SECURITY_METHOD_SHA256_NONE, "ost"},
      {BFST2_SECURITY_METHOD_SHA_NONE, "ost-no-encrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    DataConnection connection(host, c.method, c.vserver);
    daemon_order(connection, host);
  }
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST_F(Bfst2OmbrindTest, KeepAliveOptionsReachTheSocket) {
  const std::string host = vvtest::ip(2);
  vvtest::Server s(host);
  ASSERT_TRUE(service_up(host));
  DataConnection c(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost");
  const struct {
    int32_t option;
    int level_name;
    int value;
  } options[] = {{BFST2_SOCKET_OPTION_KEEPIDLE, TCP_KEEPIDLE, 37},
                 {BFST2_SOCKET_OPTION_KEEPINTVL, TCP_KEEPINTVL, 11},
                 {BFST2_SOCKET_OPTION_KEEPCNT, TCP_KEEPCNT, 5}};
  // Set twice: the second value is the one the connection gets.
  for (int value : {99, 0})
    for (const auto& o : options)
      EXPECT_EQ(call([&](char** t) {
                  return bfst2_handle_set_socket_option(c.handle, o.option, value ? value : o.value, 0, t);
                }).code,
                0u);
  ASSERT_EQ(c.connect().code, 0u);
  int fd = bv::nettest::find_socket(0, 1062);
  ASSERT_GE(fd, 0);
  for (const auto& o : options) {
    int value = 0;
    socklen_t n = sizeof value;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, o.level_name, &value, &n), 0);
    EXPECT_EQ(value, o.value) << o.option;
  }
  EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(c.handle, 0, t); }).code, 0u);
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST_F(Bfst2OmbrindTest, TlsWithCertificatesMadeNow) {
  const std::string host = vvtest::ip(3);
  tlstest::Pki pki;
  pki.make_ca("ca");
  pki.make_cert("server", "ca", {host});
  pki.make_cert("client", "ca", {"127.0.0.1"});
  vvtest::Server s(host, "--no-pool");
  // Certificates put in ROOT/tls after the first start: the next start adds
  // the TLS method to the configuration that start wrote (MI runs TLS from
  // that start on, so without it every file's data connection is refused).
  ASSERT_EQ(s.proc.stop(), 0);
  const std::string config = s.dir.path() + "/revireraz_config.txt";
  ASSERT_EQ(slurp(config).find("TLS-SHA256-AES256:"), std::string::npos);
  pki.make_dir(s.dir.path() + "/tls", "ca", "server");
  ASSERT_TRUE(s.proc.start(host, s.dir.path(), "--no-pool")) << s.proc.output();
  const std::string with_tls = slurp(config);
  ASSERT_NE(with_tls.find("TLS-SHA256-AES256:" + s.dir.path() + "/tls/cacert.pem:"), std::string::npos) << with_tls;
  // Once, however often the server starts.
  ASSERT_EQ(s.proc.stop(), 0);
  ASSERT_TRUE(s.proc.start(host, s.dir.path(), "--no-pool")) << s.proc.output();
  EXPECT_EQ(slurp(config), with_tls);
  const std::string client_dir = pki.root() + "/client-dir";
  pki.make_dir(client_dir, "ca", "client");
  DataConnection c(host, client_dir);
  daemon_order(c, host);
  // A client whose certificate another CA signed is refused.
  pki.make_ca("other");
  pki.make_cert("stranger", "other", {"127.0.0.1"});
  const std::string stranger_dir = pki.root() + "/stranger-dir";
  pki.make_dir(stranger_dir, "ca", "stranger");
  DataConnection stranger(host, stranger_dir);
  Outcome refused = stranger.connect();
  EXPECT_NE(refused.code, 0u);
  EXPECT_EQ(stranger.state(), 0);
  EXPECT_EQ(s.proc.stop(), 0);
}

// A server root started again on another address: the data connections
// follow it there, and what was edited in the configuration stays.
TEST_F(Bfst2OmbrindTest, ARootStartedOnAnotherAddressServesDataThere) {
  const std::string first = vvtest::ip(6), second = vvtest::ip(7);
  vvtest::Server s(first, "--no-pool");
  ASSERT_TRUE(service_up(first));
  ASSERT_EQ(s.proc.stop(), 0);
  const std::string config = s.dir.path() + "/revireraz_config.txt";
  std::string text = slurp(config);
  ASSERT_NE(text.find("ListenIP " + first + "\n"), std::string::npos) << text;
  const size_t at = text.find("MaxClients 256\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "MaxClients 200");
  std::ofstream(config, std::ios::trunc) << text;
  ASSERT_TRUE(s.proc.start(second, s.dir.path(), "--no-pool")) << s.proc.output();
  ASSERT_TRUE(service_up(second));
  DataConnection c(second, BFST2_SECURITY_METHOD_SHA256_AES256, "ost");
  daemon_order(c, second);
  const std::string now = slurp(config);
  EXPECT_NE(now.find("ListenIP " + second + "\n"), std::string::npos) << now;
  EXPECT_NE(now.find("MaxClients 200\n"), std::string::npos) << now;
  EXPECT_EQ(s.proc.stop(), 0);
}

// A data connection password of the site's own in ROOT/data_connection_password:
// the password methods take it instead of the built-in default, and the
// server's verifiers follow when it changes or goes.
TEST_F(Bfst2OmbrindTest, TheDataConnectionPasswordOfTheRootIsTheOneTaken) {
  const std::string host = vvtest::ip(8);
  vvtest::Server s(host, "--no-pool");
  ASSERT_EQ(s.proc.stop(), 0);
  const std::string file = s.dir.path() + "/data_connection_password";
  auto choose = [&](const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::trunc) << text;
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  };
  constexpr uint32_t kRefused = 158083499;
  const struct {
    const char* file;  // nullptr: no file
    const char* accepted;
    const char* refused;  // nullptr: the built-in default
  } steps[] = {
      {"Site-Chosen-9\n", "Site-Chosen-9", nullptr},
      {"Another-7", "Another-7", "Site-Chosen-9"},
      {nullptr, nullptr, "Another-7"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.file ? step.file : "(no file)");
    if (step.file != nullptr) {
      choose(step.file, 0600);
    } else {
      ASSERT_EQ(unlink(file.c_str()), 0);
    }
    ASSERT_TRUE(s.proc.start(host, s.dir.path(), "--no-pool")) << s.proc.output();
    ASSERT_TRUE(service_up(host));
    // The SHA-AES method uses the password's first 8 bytes.
    for (uint32_t method : {BFST2_SECURITY_METHOD_SHA256_AES256, BFST2_SECURITY_METHOD_SHA_AES}) {
      SCOPED_TRACE(method);
      const bool short_method = method == BFST2_SECURITY_METHOD_SHA_AES;
      const std::string accepted = step.accepted ? std::string(step.accepted).substr(0, short_method ? 8 : 32) : "";
      DataConnection good(host, method, "ost", step.accepted ? accepted.c_str() : nullptr);
      EXPECT_EQ(good.connect().code, 0u);
      const std::string refused = step.refused ? std::string(step.refused).substr(0, short_method ? 8 : 32) : "";
      DataConnection bad(host, method, "ost", step.refused ? refused.c_str() : nullptr);
      EXPECT_EQ(bad.connect().code, kRefused);
    }
    ASSERT_EQ(s.proc.stop(), 0);
  }
  // Readable by others, or not one word: the start is refused and says why.
  for (const auto& [text, mode, says] : {std::tuple{"Site-Chosen-9", 0644, "must be mode 0600"},
                                         std::tuple{"two words", 0600, "without blanks"},
                                         std::tuple{"", 0600, "without blanks"}}) {
    SCOPED_TRACE(says);
    choose(text, static_cast<mode_t>(mode));
    EXPECT_FALSE(s.proc.start(host, s.dir.path(), "--no-pool"));
    EXPECT_NE(s.proc.output().find(says), std::string::npos) << s.proc.output();
    s.proc.stop();
  }
}

TEST_F(Bfst2OmbrindTest, Refusals) {
  const std::string host = vvtest::ip(4);
  vvtest::Server s(host);
  ASSERT_TRUE(service_up(host));
  {
    DataConnection wrong(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost", "not the password");
    Outcome refused = wrong.connect();
    EXPECT_EQ(refused.code, 158083499u) << refused.text;
    EXPECT_EQ(wrong.state(), 0);
  }
  // Past the server's MaxClients; then past a virtual server's own limit.
  auto restart_with = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(s.proc.stop(), 0);
    std::string path = s.dir.path() + "/revireraz_config.txt";
    std::string text = slurp(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_TRUE(s.proc.start(host, s.dir.path())) << s.proc.output();
    ASSERT_TRUE(service_up(host));
  };
  // service_up's probe holds the one place until the server has reaped its
  // thread (longer on a loaded machine): the first waits for it.
  auto connect_when_free = [](DataConnection& c, uint32_t busy) {
    Outcome o = c.connect();
    for (int i = 0; i < 100 && o.code == busy; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      o = c.connect();
    }
    return o;
  };
  restart_with("MaxClients 256\n", "MaxClients 1\n");
  {
    DataConnection first(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost");
    DataConnection second(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost");
    ASSERT_EQ(connect_when_free(first, 47323392u).code, 0u);
    Outcome busy = second.connect();
    EXPECT_EQ(busy.code, 47323392u) << busy.text;
    EXPECT_EQ(second.state(), 0);
  }
  restart_with("MaxClients 1\n", "MaxClients 8\n");
  restart_with("ID ost-no-encrypt\n", "ID ost-no-encrypt\nMaxClients 1\n");
  {
    DataConnection first(host, BFST2_SECURITY_METHOD_SHA_NONE, "ost-no-encrypt");
    DataConnection second(host, BFST2_SECURITY_METHOD_SHA_NONE, "ost-no-encrypt");
    ASSERT_EQ(connect_when_free(first, 229336895u).code, 0u);
    Outcome busy = second.connect();
    EXPECT_EQ(busy.code, 229336895u) << busy.text;
    EXPECT_EQ(second.state(), 0);
  }
  EXPECT_EQ(s.proc.stop(), 0);
  // Nothing listens any more.
  DataConnection nobody(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost");
  Outcome refused = nobody.connect();
  EXPECT_EQ(refused.code, 8107160u) << refused.text;
  EXPECT_NE(refused.text.find("Error connecting to " + host + ":1062."), std::string::npos) << refused.text;
  EXPECT_EQ(nobody.state(), 0);
}

// A retrieve of a tag the pool does not hold is refused in the server's
// status, and the session, the close and End still go through on the same
// connection.
TEST_F(Bfst2OmbrindTest, RetrieveOfAnUnknownTagIsRefusedCleanly) {
  const std::string host = vvtest::ip(5);
  vvtest::Server s(host);
  ASSERT_TRUE(service_up(host));
  DataConnection c(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost");
  ASSERT_EQ(c.connect().code, 0u);
  _bfst2_session_t* session = nullptr;
  uint32_t width = 0;
  ASSERT_EQ(vvtest::start_session(c.handle, &session, &width), (Outcome{0, ""}));
  _bfst2_retrieve_t* retrieve = nullptr;
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_create(session, 0, &retrieve, t); }), (Outcome{0, ""}));
  _bfst2_tag_t* tag = nullptr;
  ASSERT_EQ(bfst2_tag_create(&tag, width, nullptr), 0u);
  const std::string hex(2 * width, 'A');
  ASSERT_EQ(bfst2_ascii_to_tag(hex.c_str(), 2 * width, tag, nullptr), 0u);
  Outcome refused = call([&](char** t) { return bfst2_retrieve_start(retrieve, tag, 0, t); });
  EXPECT_EQ(refused.code, 243315379u) << refused.text;
  EXPECT_NE(refused.text.find("BLOB is not in the revireraz."), std::string::npos) << refused.text;
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(retrieve, 0, t); }).code, 221647973u);
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_destroy(retrieve, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(bfst2_tag_destroy(tag, nullptr), 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_session_finish(session, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** t) { return bfst2_session_destroy(session, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** t) { return bfst2_close(c.handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** t) { return bfst2_disconnect(c.handle, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

}  // namespace
