/*
 * Checks the TLS layer through bv_socket with real certificates and loopback connections. The
 * fixture can run the server side in a thread while the test's own thread is the client; the
 * server's result goes into a shared member to be read after that thread is joined, and an atomic
 * flag tells a server holding its connection open to let go. Tests that observe waiting swap the
 * poll or nanosleep entry of the low-level call tables for a counting one. Loops over several
 * cases call TearDown themselves and clear the pointers, so that the next case starts afresh.
 */
#include "lib_brisvane_c/bv_secure_socket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/miscsys.h"

namespace {

using bv::nettest::listen_on;
using bv::nettest::Pki;
using bv::nettest::take_text;

struct Outcome {
  int code = 0;  // 0: success
  std::string text;
};

// Reads the code before the stack is handed to take_text. A null stack means success and leaves
// code 0 and no text.
Outcome outcome_of(error_stack* es) {
  Outcome o;
  if (es != nullptr) {
    o.code = errstack_code(es);
    o.text = take_text(es);
  }
  return o;
}

class SecureSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }

  void SetUp() override {
    if (pki().dir.empty()) GTEST_SKIP() << "the openssl command could not make certificates";
  }

  void TearDown() override {
    // A server side waiting for the test's go-ahead must end even when the
    // test stopped early.
    release_ = true;
    // The join comes before the loop because the server thread sets and uses accepted_. Sockets
    // are then closed before the credentials behind their connections are destroyed.
    if (server_thread_.joinable()) server_thread_.join();
    for (bv_socket* s : {client_, accepted_, listener_}) {
      if (s == nullptr) continue;
      if (bv_socket_is_secure(s)) take_text(bv_socket_unsecure(s));
      bv_socket_close(s);
    }
    for (bv_security_credentials* c : {client_creds_, server_creds_}) {
      if (c != nullptr) bv_security_credentials_destroy(c);
    }
  }

  static const Pki& pki() { return bv::nettest::pki(); }

  // The defaults leave out the revocation list and use the common CA. The failure message is built
  // only when the expectation fails, so take_text is not called on success.
  static bv_security_credentials* credentials(const std::string& cert, const std::string& key,
                                              const char* crl = nullptr,
                                              const std::string& ca = pki().ca) {
    bv_security_credentials* c = nullptr;
    error_stack* es = bv_security_credentials_create(ca.c_str(), cert.c_str(), key.c_str(), crl, &c);
    EXPECT_EQ(es, nullptr) << take_text(es);
    return c;
  }

  // Listens on host and accepts one connection in a thread that then runs
  // server_side on it.
  void serve(std::function<void(bv_socket*)> server_side, int accept_flags = 0,
             const char* host = "127.0.0.4") {
    // Listening starts before the thread does, so a client may connect as soon as serve returns:
    // the kernel queues the connection until it is accepted. port_ is filled in here for
    // connect_client.
    listener_ = listen_on(host, &port_);
    ASSERT_NE(listener_, nullptr);
    server_thread_ = std::thread([this, server_side, accept_flags] {
      error_stack* es = bv_socket_accept(listener_, accept_flags, &accepted_);
      if (es != nullptr) {
        server_outcome_ = outcome_of(es);
        return;
      }
      server_side(accepted_);
    });
  }

  // The server side of a handshake with server_creds_.
  std::function<void(bv_socket*)> tls_server() {
    return [this](bv_socket* s) {
      server_outcome_ = outcome_of(bv_socket_secure_accept(s, server_creds_, 10'000));
    };
  }

  void connect_client(const char* host, int flags = 0) {
    error_stack* es = bv_socket_connect(host, port_, flags, nullptr, &client_);
    if (es != nullptr) {
      // Wakes the accepting thread so that the test can end.
      bv_socket_shutdown(listener_, 2);
      FAIL() << take_text(es);
    }
  }

  uint16_t port_ = 0;
  bv_socket* listener_ = nullptr;
  bv_socket* client_ = nullptr;
  bv_socket* accepted_ = nullptr;
  bv_security_credentials* client_creds_ = nullptr;
  bv_security_credentials* server_creds_ = nullptr;
  std::thread server_thread_;
  Outcome server_outcome_;
  // Set when a server side that holds its connection open may let go.
  std::atomic<bool> release_{false};
};

TEST_F(SecureSocketTest, VersionTextIsRecorded) {
  EXPECT_NE(std::string(bv_secure_socket_version()).find("OpenSSL"), std::string::npos);
  EXPECT_BV_ASSERT(bv_secure_socket_initialise(),
                   "bv_secure_socket_initialise() called twice without finalising.");
  // The version text is shared by the whole process, so the test has to end with the library
  // initialised again for the tests that follow.
  bv_secure_socket_finalise();
  EXPECT_STREQ(bv_secure_socket_version(), "");
  bv_secure_socket_initialise();  // allowed again after finalising
  EXPECT_NE(std::string(bv_secure_socket_version()).find("OpenSSL"), std::string::npos);
}

TEST_F(SecureSocketTest, CredentialFailuresNameTheFile) {
  const std::string missing = pki().dir + "/missing.pem";
  const std::string garbage = pki().dir + "/garbage.pem";
  // Exists but cannot be parsed, so it passes the file test in bv_security_credentials_create and
  // fails later, while the context is built.
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string ca, cert, key, crl;
    std::string expected;
  };
  const Pki& p = pki();
  // The first four rows fail at the existence test, the others while the context is built. The
  // last row but one pairs two readable files, the client's certificate and the server's key, and
  // must be reported as a mismatch, not as an unreadable key.
  const Case cases[] = {
      {missing, p.client_cert, p.client_key, "", "Error reading security credential " + missing},
      {p.ca, missing, p.client_key, "", "Error reading security credential " + missing},
      {p.ca, p.client_cert, missing, "", "Error reading security credential " + missing},
      {p.ca, p.client_cert, p.client_key, missing, "Error reading security credential " + missing},
      {p.ca, garbage, p.client_key, "", "Error reading security credential " + garbage},
      {p.ca, p.client_cert, garbage, "", "Error reading security credential " + garbage},
      {p.ca, p.client_cert, p.server_key, "",
       "Private key does not match the certificate public key."},
      {p.ca, p.client_cert, p.client_key, garbage, "X509_CRL"},
  };
  for (const Case& c : cases) {
    // Starts out non-null to prove that a failure sets it to null.
    bv_security_credentials* creds = reinterpret_cast<bv_security_credentials*>(0x1);
    error_stack* es = bv_security_credentials_create(
        c.ca.c_str(), c.cert.c_str(), c.key.c_str(), c.crl.empty() ? nullptr : c.crl.c_str(),
        &creds);
    ASSERT_NE(es, nullptr) << c.expected;
    EXPECT_EQ(creds, nullptr);
    EXPECT_EQ(errstack_code(es), 50004);
    const std::string text = take_text(es);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

// Every CRL of the server's file counts, whichever CA's comes first.
TEST_F(SecureSocketTest, MutualTlsCarriesBytesBothWays) {
  // The second file has the foreign CA's list first. If only the first list were loaded, the
  // server would find none for the client's CA and refuse this valid client.
  for (const std::string& crl : {pki().crl, pki().crl_own_second}) {
    SCOPED_TRACE(crl);
    server_creds_ = credentials(pki().server_cert, pki().server_key, crl.c_str());
    client_creds_ = credentials(pki().client_cert, pki().client_key);
    std::string received;
    serve([this, &received](bv_socket* s) {
      server_outcome_ = outcome_of(bv_socket_secure_accept(s, server_creds_, 10'000));
      if (server_outcome_.code != 0) return;
      char buffer[16] = {};
      const ssize_t n = bv_socket_read(s, buffer, sizeof buffer);
      if (n > 0) received.assign(buffer, static_cast<size_t>(n));
      (void)bv_socket_write(s, "pong", 4);
      // The client's close notice, then ours.
      char rest[4];
      (void)bv_socket_read(s, rest, sizeof rest);
      take_text(bv_socket_unsecure(s));
    }, 0, "127.0.0.1");
    // By name: the server's certificate must name "localhost".
    ASSERT_NO_FATAL_FAILURE(connect_client("localhost"));
    Outcome client = outcome_of(bv_socket_secure_connect(client_, client_creds_, 10'000));
    ASSERT_EQ(client.code, 0) << client.text;
    EXPECT_TRUE(bv_socket_is_secure(client_));
    EXPECT_EQ(bv_socket_write(client_, "ping", 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(bv_socket_read(client_, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "pong");
    // No error is expected, since the server reads this close notice and answers with its own,
    // which a later shutdown attempt finds.
    EXPECT_EQ(take_text(bv_socket_unsecure(client_)), "");
    EXPECT_FALSE(bv_socket_is_secure(client_));
    server_thread_.join();
    EXPECT_EQ(server_outcome_.code, 0) << server_outcome_.text;
    EXPECT_EQ(received, "ping");
    TearDown();
    // The test framework calls TearDown once more at the end; without the nulls it would close and
    // destroy these objects twice.
    listener_ = client_ = accepted_ = nullptr;
    client_creds_ = server_creds_ = nullptr;
  }
}

// Each case: who the client is, whom it dials, and which side must refuse.
TEST_F(SecureSocketTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string client_cert, client_key;
    std::string server_cert, server_key;
    const char* dial;
    int client_code;  // expected code of the client's handshake, 0 = any
    int server_code;  // expected code of the server's handshake
    const char* server_text;
    std::string server_crl = pki().crl;  // own CRL first, a foreign CA's second
  };
  const Pki& p = pki();
  // A revoked client is refused by the server, which therefore reports 50017, while the client's
  // code is left open. With a wrong host the client rejects the certificate with 50017 and the
  // server only sees the handshake break, 50004. The last row repeats the first with the own list
  // in second place.
  const Case cases[] = {
      {"revoked client", p.revoked_cert, p.revoked_key, p.server_cert, p.server_key, "127.0.0.4",
       0, 50017, "certificate verify failed"},
      {"wrong host", p.client_cert, p.client_key, p.other_cert, p.other_key, "127.0.0.4", 50017,
       50004, ""},
      {"revoked client, own CRL second in the file", p.revoked_cert, p.revoked_key, p.server_cert,
       p.server_key, "127.0.0.4", 0, 50017, "certificate verify failed", p.crl_own_second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_creds_ = credentials(c.server_cert, c.server_key, c.server_crl.c_str());
    client_creds_ = credentials(c.client_cert, c.client_key);
    // The server hangs up after its handshake, so a client's read below ends
    // even when the server wrongly let it in.
    serve([this](bv_socket* s) {
      server_outcome_ = outcome_of(bv_socket_secure_accept(s, server_creds_, 10'000));
      bv_socket_shutdown(s, 2);
    });
    ASSERT_NO_FATAL_FAILURE(connect_client(c.dial));
    Outcome client = outcome_of(bv_socket_secure_connect(client_, client_creds_, 10'000));
    if (client.code == 0) {
      // TLS 1.3 finishes the client's side first; the refusal arrives on read.
      char byte = 0;
      EXPECT_EQ(bv_socket_read(client_, &byte, 1), -1);
    }
    if (c.client_code != 0) {
      EXPECT_EQ(client.code, c.client_code) << client.text;
    }
    // Where the client itself had to refuse, it must not be left secure; in the other cases it may
    // have finished its side before the refusal came.
    EXPECT_FALSE(bv_socket_is_secure(client_) && c.client_code != 0);
    // Ends the connection, so that a server still expecting the client's part of the handshake is
    // not kept waiting.
    if (c.client_code != 0) bv_socket_shutdown(client_, 2);
    server_thread_.join();
    EXPECT_EQ(server_outcome_.code, c.server_code) << server_outcome_.text;
    EXPECT_NE(server_outcome_.text.find(c.server_text), std::string::npos)
        << server_outcome_.text;
    TearDown();
    listener_ = client_ = accepted_ = nullptr;
    client_creds_ = server_creds_ = nullptr;
  }
}

// A peer that answers the opening message with a bare close notice (or an
// end of stream) has finished no handshake: neither side may be secure.
TEST_F(SecureSocketTest, PeerClosingMidHandshakeIsAFailure) {
  static const unsigned char kCloseNotify[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
  struct Case {
    const char* name;
    bool client_side;    // the handshake under test is the client's
    bool send_alert;     // close notice first (else just the end of stream)
  };
  const Case cases[] = {
      {"client sees close notice", true, true},
      {"client sees end of stream", true, false},
      {"server sees close notice", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_creds_ = credentials(pki().server_cert, pki().server_key);
    client_creds_ = credentials(pki().client_cert, pki().client_key);
    // TearDown of the previous case left the flag set; without this reset the server would let go
    // of its connection at once.
    release_ = false;
    if (c.client_side) {
      // Plays a server by hand: it reads the client's opening message from the raw descriptor and
      // answers as the case says. It then holds on to the socket, so that in the notice case the
      // failure comes from the notice and not from a closed connection.
      serve([&](bv_socket* s) {
        char hello[4096];
        (void)::read(bv_socket_handle(s), hello, sizeof hello);
        if (c.send_alert)
          (void)::write(bv_socket_handle(s), kCloseNotify, sizeof kCloseNotify);
        else
          bv_socket_shutdown(s, 2);
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
      ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4"));
      Outcome client = outcome_of(bv_socket_secure_connect(client_, client_creds_, 10'000));
      release_ = true;
      // The exact code is left open; what matters is that the early close is not taken for a
      // finished handshake.
      EXPECT_NE(client.code, 0);
      EXPECT_FALSE(bv_socket_is_secure(client_));
    } else {
      serve(tls_server());
      ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4"));
      // Written to the raw descriptor, past the TLS layer, so that the notice is the first thing
      // the server's handshake receives.
      ASSERT_EQ(::write(bv_socket_handle(client_), kCloseNotify, sizeof kCloseNotify),
                static_cast<ssize_t>(sizeof kCloseNotify));
      server_thread_.join();
      EXPECT_NE(server_outcome_.code, 0);
      EXPECT_FALSE(accepted_ != nullptr && bv_socket_is_secure(accepted_));
    }
    TearDown();
    listener_ = client_ = accepted_ = nullptr;
    client_creds_ = server_creds_ = nullptr;
    server_outcome_ = Outcome{};
  }
}

TEST_F(SecureSocketTest, ClientWithoutCertificateIsRefused) {
  server_creds_ = credentials(pki().server_cert, pki().server_key);
  serve(tls_server());
  ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4"));
  // A plain OpenSSL client is used because bv_security_credentials_create insists on a
  // certificate. This one has none and, by OpenSSL's default, does not verify the server.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, bv_socket_handle(client_));
  // Under TLS 1.3 the client can finish before the server has judged it; the refusal then shows up
  // as a failed read.
  if (SSL_connect(ssl) == 1) {
    char byte;
    EXPECT_LE(SSL_read(ssl, &byte, 1), 0);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  server_thread_.join();
  // The general code, not 50017: the server had no certificate to verify, which OpenSSL reports
  // with a different reason from a failed verification.
  EXPECT_EQ(server_outcome_.code, 50004);
  EXPECT_NE(server_outcome_.text.find("Failed to accept the secure socket."), std::string::npos)
      << server_outcome_.text;
}

int g_polls = 0;
int g_bad_polls = 0;
int recording_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  ++g_polls;
  // A good wait watches one descriptor for input only, because the client has sent its opening
  // message and needs the reply. A timeout of 0 would spin, and a negative one would wait without
  // limit.
  if (count != 1 || fds[0].events != POLLIN || timeout_ms <= 0) ++g_bad_polls;
  return ::poll(fds, count, timeout_ms);
}

// A server that never answers: the handshake waits for it as TLS asks
// instead of spinning, and gives up at its time limit.
TEST_F(SecureSocketTest, NonBlockingHandshakeWaitsAndTimesOut) {
  client_creds_ = credentials(pki().client_cert, pki().client_key);
  serve([this](bv_socket*) {
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4", BV_SOCKET_NONBLOCK));
  // Cleared after the connection is made, so that only waits from the handshake onwards are
  // counted.
  g_polls = g_bad_polls = 0;
  Outcome client;
  {
    bv::low::ScopedOverride guard(bv_os_net.poll, &recording_poll);
    client = outcome_of(bv_socket_secure_connect(client_, client_creds_, 300));
  }
  release_ = true;
  EXPECT_EQ(client.code, 50004);
  EXPECT_NE(client.text.find("Handshake timed out."), std::string::npos) << client.text;
  EXPECT_FALSE(bv_socket_is_secure(client_));
  // A limit of 300 ms takes one wait of 200 ms and one of about 100 ms; the upper bound leaves
  // room for early wake-ups.
  EXPECT_GE(g_polls, 1);
  EXPECT_LE(g_polls, 10);  // 200 ms slices; a spinning loop makes thousands
  EXPECT_EQ(g_bad_polls, 0);
}

// Runs in a child process: a termination request is process-wide for good.
TEST_F(SecureSocketTest, TerminationRequestFailsAnUnfinishedHandshake) {
  client_creds_ = credentials(pki().client_cert, pki().client_key);
  // Nobody accepts: the handshake waits for a server reply that never comes.
  listener_ = listen_on("127.0.0.4", &port_);
  ASSERT_NE(listener_, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4", BV_SOCKET_NONBLOCK));
  // The code shows which check ended the handshake, as running out of time would give 50004. The
  // child's exit status carries both conditions to the parent: 0 only if the code is 50013 and the
  // socket is not secure.
  EXPECT_EXIT(
      {
        ms_request_soft_termination(SIGINT);
        const Outcome o = outcome_of(bv_socket_secure_connect(client_, client_creds_, 10'000));
        std::_Exit(o.code == 50013 && !bv_socket_is_secure(client_) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SecureSocketTest, NonBlockingSecureReadWouldBlockThenSeesCleanClose) {
  server_creds_ = credentials(pki().server_cert, pki().server_key);
  client_creds_ = credentials(pki().client_cert, pki().client_key);
  // The server stays quiet until release_ is set, so the client's first read finds an open
  // connection without data. Its unsecure call then sends the close notice that the client's loop
  // waits for.
  serve([this](bv_socket* s) {
    server_outcome_ = outcome_of(bv_socket_secure_accept(s, server_creds_, 10'000));
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server_outcome_.code == 0) take_text(bv_socket_unsecure(s));
  }, BV_SOCKET_NONBLOCK);
  ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4", BV_SOCKET_NONBLOCK));
  Outcome client = outcome_of(bv_socket_secure_connect(client_, client_creds_, 10'000));
  ASSERT_EQ(client.code, 0) << client.text;
  char buffer[8];
  // Session tickets may arrive first; they are consumed without data.
  ssize_t n = bv_socket_read(client_, buffer, sizeof buffer);
  EXPECT_EQ(n, -2);
  release_ = true;
  // A wake-up need not bring the close notice, since TLS may use up records without data, so -2
  // leads to another wait. The bound of 200 keeps a failing test from looping for ever.
  for (int i = 0; i < 200 && n == -2; ++i) {
    bool ready = false;
    ASSERT_EQ(bv_socket_wait_readable(client_, 50'000, &ready), nullptr);
    n = bv_socket_read(client_, buffer, sizeof buffer);
  }
  EXPECT_EQ(n, 0);
  server_thread_.join();
  EXPECT_EQ(server_outcome_.code, 0) << server_outcome_.text;
}

// Waits asked for by the test's own thread, in milliseconds; they return at
// once. Other threads sleep for real.
std::vector<long> g_waits_ms;
std::thread::id g_waiting_thread;
int (*g_real_nanosleep)(const struct timespec*, struct timespec*) = nullptr;

int counted_nanosleep(const struct timespec* request, struct timespec* remaining) {
  // Without this test, sleeps of the server thread could land in the list too, and two threads
  // would change the vector at once.
  if (std::this_thread::get_id() != g_waiting_thread) return g_real_nanosleep(request, remaining);
  g_waits_ms.push_back(static_cast<long>(request->tv_sec * 1000 + request->tv_nsec / 1000000));
  return 0;
}

TEST_F(SecureSocketTest, DestroyWithSilentPeerGivesUpAfterFiveAttempts) {
  server_creds_ = credentials(pki().server_cert, pki().server_key);
  client_creds_ = credentials(pki().client_cert, pki().client_key);
  serve([this](bv_socket* s) {
    server_outcome_ = outcome_of(bv_socket_secure_accept(s, server_creds_, 10'000));
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }, BV_SOCKET_NONBLOCK);
  // Non-blocking, because otherwise the second SSL_shutdown would wait in the socket for the
  // peer's notice instead of returning for the next attempt.
  ASSERT_NO_FATAL_FAILURE(connect_client("127.0.0.4", BV_SOCKET_NONBLOCK));
  Outcome client = outcome_of(bv_socket_secure_connect(client_, client_creds_, 10'000));
  ASSERT_EQ(client.code, 0) << client.text;
  g_waits_ms.clear();
  g_waiting_thread = std::this_thread::get_id();
  // Saved before the override, or counted_nanosleep would call itself when another thread sleeps.
  g_real_nanosleep = bv_os_clock.nanosleep;
  {
    bv::low::ScopedOverride wait(bv_os_clock.nanosleep, &counted_nanosleep);
    // Giving up is not an error: shutdown_tls returns null once its attempts run out.
    EXPECT_EQ(take_text(bv_socket_unsecure(client_)), "");
  }
  // Five attempts that each find no answer: a wait of 250 ms after each of
  // the first four, none after the last.
  EXPECT_EQ(g_waits_ms, (std::vector<long>{250, 250, 250, 250}));
  release_ = true;
}

// Both calls reach their check function before anything is read through the pointer, so a null
// object ends in the named check.
TEST_F(SecureSocketTest, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(bv_security_credentials_destroy(nullptr), "NULL check.");
  long count = 0;
  char buffer[1];
  EXPECT_BV_ASSERT((void)bv_secure_socket_read(nullptr, buffer, 1, &count), "NULL check.");
}

}  // namespace
