// Client/server streams over loopback: buffered reads, time budgets, the
// sticky errors and the peer text they carry, time limits for writes, reads
// and connects, expiry, the stream adapters and the observation functions.
#include "lib_brisvane_c/clientsv.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_socket_poll.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using bv::low::ScopedOverride;
using bv::nettest::take_text;
using namespace bv::trtest;

// Copies the text before destroying the rope, because rope_data points into the rope.
std::string peer_of(bv_client_server* cs) {
  rope* text = cs_peer_text(cs);
  std::string s = rope_data(text);
  rope_destroy(text);
  return s;
}

std::string read_error(bv_client_server* cs) { return take_text(cs_get_read_error(cs)); }

// Gives each test its own connected pair over loopback. The library is set up once for the suite,
// and a pair without a server end stops a test in SetUp, so the test bodies use both ends without
// checking them.
class Stream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override { ASSERT_NE(pair_.server, nullptr); }
  StreamPair pair_;
};

TEST_F(Stream, SmallReadsComeFromTheBufferLargeOnesStraightThrough) {
  std::string big(200000, 'b');
  // A repeating alphabet instead of one letter, so that bytes lost or delivered out of place
  // change the comparison below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(cs_write(pair_.client, "0123456789", 10));
  // The same thread reads only after this returns, so the write has to finish while nobody is
  // reading.
  ASSERT_TRUE(cs_write(pair_.client, big.data(), static_cast<int64_t>(big.size())));
  char small[4] = {};
  EXPECT_EQ(cs_read(pair_.server, small, 3), 3);
  EXPECT_STREQ(small, "012");
  // The first read took 3 of the 10 digits, so 7 are left ahead of the big block: 7 + 200000 =
  // 200007 bytes, which one call has to return in full and in order.
  std::string rest(7 + big.size(), '\0');
  EXPECT_EQ(cs_read(pair_.server, rest.data(), static_cast<int64_t>(rest.size())),
            static_cast<int64_t>(rest.size()));
  EXPECT_EQ(rest, "3456789" + big);
  EXPECT_EQ(cs_get_bytes_sent(pair_.client), 200010u);
  EXPECT_EQ(cs_get_bytes_received(pair_.server), 200010u);
  // The length limits differ: a read of zero bytes is allowed and returns 0, while a write of zero
  // bytes asserts.
  EXPECT_EQ(cs_read(pair_.server, small, 0), 0);
  EXPECT_BV_ASSERT(cs_write(pair_.client, "x", 0), "Length is non-positive");
  EXPECT_BV_ASSERT(cs_read(pair_.server, small, -1), "Length is negative.");
}

TEST_F(Stream, PeerClosingMidReadKeepsWhatArrivedAndSaysWho) {
  ASSERT_TRUE(cs_write(pair_.server, "half", 4));
  // Taken before the close, to be compared with the address inside the error text further down.
  const std::string server_end = peer_of(pair_.client);
  cs_destroy(pair_.server);
  // The pair still holds this pointer, so it is cleared to keep the destroyed connection from
  // being used or destroyed again through it.
  pair_.server = nullptr;
  char buffer[16] = {};
  // "lf" waits in the read-ahead buffer when the end of stream is met.
  EXPECT_EQ(cs_read(pair_.client, buffer, 2), 2);
  // Asks for 10 bytes and gets the 2 that are left. A close in the middle of a read gives a short
  // count, not -1, and the error is set at the same time.
  EXPECT_EQ(cs_read(pair_.client, buffer + 2, 10), 2);
  EXPECT_STREQ(buffer, "half");
  EXPECT_TRUE(cs_has_read_error(pair_.client));
  EXPECT_EQ(read_error(pair_.client), "[50004] Socket has been closed at remote.\n-\n"
                                      "Error reading network socket: " + server_end + ".");
  // The end of stream is remembered; the input stream reports its end.
  EXPECT_EQ(cs_read(pair_.client, buffer, 10), 0);
  EXPECT_TRUE(is_at_end(cs_get_input_stream(pair_.client)));
}

TEST_F(Stream, ReadWithinABudgetReturnsWhatCameAndContinuesLater) {
  ASSERT_TRUE(cs_write(pair_.server, "12345", 5));
  char buffer[11] = {};
  int64_t count = 0;
  // Only 5 of the 10 bytes have come when the budget runs out: the result is -2, and count tells
  // how much of the buffer is filled.
  EXPECT_EQ(cs_read_timeout(pair_.client, buffer, 10, 100000, &count), -2);
  EXPECT_EQ(count, 5);
  ASSERT_TRUE(cs_write(pair_.server, "67890", 5));
  // The caller moves the buffer on by the earlier count and asks for the rest. A result of 0 means
  // that all of it came, and count covers this call alone, so it is 5 again and not 10.
  EXPECT_EQ(cs_read_timeout(pair_.client, buffer + 5, 5, 1000000, &count), 0);
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(buffer, "1234567890");
}

TEST_F(Stream, StreamsAdaptTheConnection) {
  // The input stream reads one character ahead.
  os_write_text(cs_get_output_stream(pair_.client), "abc");
  i_stream* in = cs_get_input_stream(pair_.server);
  EXPECT_EQ(is_get_char(in), 'a');
  // The text sent is one character longer than what is read here: with 'c' already sent, reading
  // ahead after 'b' does not have to wait for more input.
  EXPECT_EQ(is_get_char(in), 'b');
  EXPECT_BV_ASSERT(is_message(in, "hello"), "Attempt to send message to netstream.");
}

TEST_F(Stream, SecuringNeedsAnEmptyReadBuffer) {
  ASSERT_TRUE(cs_write(pair_.server, "early bytes", 11));
  char c = 0;
  // Reading 1 byte of 11 leaves the other 10 in the read-ahead buffer, received before any
  // securing, and that is what cs_secure_connect has to refuse.
  ASSERT_EQ(cs_read(pair_.client, &c, 1), 1);
  error_stack* es = cs_secure_connect(pair_.client, nullptr);
  EXPECT_EQ(take_text(es), "[50004] Error securing socket: Clientsv read buffer is not empty..");
}

TEST_F(Stream, ObservationFunctionsCountFromTheirBase) {
  ASSERT_TRUE(cs_write(pair_.client, "0123456789", 10));
  // The base is subtracted from the counter: 10 bytes sent less 4 gives 6. The client has received
  // nothing, so its other counter falls below zero and wraps.
  cs_observe_context context{4, pair_.client};
  char value[128] = {};
  EXPECT_EQ(cs_observe_bytes_sent(&context, value), nullptr);
  EXPECT_STREQ(value, "6");
  EXPECT_EQ(cs_observe_bytes_received(&context, value), nullptr);
  EXPECT_STREQ(value, "18446744073709551612");  // 0 - 4, as the counters wrap
  EXPECT_BV_ASSERT((void)cs_observe_bytes_sent(nullptr, value), "NULL observe callback context");
  cs_observe_context empty{0, nullptr};
  EXPECT_BV_ASSERT((void)cs_observe_bytes_sent(&empty, value), "NULL cs object");
}

TEST_F(Stream, PollSetsSeeTheConnection) {
  bv_socket_poll_t* set = bv_socket_poll_create();
  int marker = 0;
  // The address of marker serves as the context. The poll set has to hand back this same pointer,
  // which is how a caller tells its connections apart.
  cs_poll_add(set, pair_.server, &marker, BV_POLL_READ);
  ASSERT_TRUE(cs_write(pair_.client, "x", 1));
  bool ready = false;
  EXPECT_EQ(bv_socket_poll_wait(set, 5000, &ready), nullptr);
  EXPECT_TRUE(ready);
  bv_socket* socket = nullptr;
  int descriptor = 0, operations = 0;
  void* context = nullptr;
  ASSERT_TRUE(bv_socket_poll_next(set, &socket, &descriptor, &operations, &context));
  EXPECT_EQ(context, &marker);
  EXPECT_EQ(cs_poll(pair_.server), 1);
  // The connection leaves the set before the set is destroyed, while both still exist.
  cs_poll_remove(set, pair_.server);
  bv_socket_poll_destroy(set);
}

// The descriptor of a connection's socket, handed out by a poll set.
int descriptor_of(bv_client_server* cs) {
  bv_socket_poll_t* set = bv_socket_poll_create();
  // Waits for writing, not reading: an idle connection with room in its send buffer is writable at
  // once, so the peer does not have to send anything.
  cs_poll_add(set, cs, nullptr, BV_POLL_WRITE);
  bool ready = false;
  int descriptor = -1;
  if (bv_socket_poll_wait(set, 5000, &ready) == nullptr && ready) {
    bv_socket* socket = nullptr;
    int operations = 0;
    void* context = nullptr;
    // The call fills in descriptor as well, but when it also yields a socket, the handle of that
    // socket is what gets returned. If the wait fails, the result stays -1.
    if (bv_socket_poll_next(set, &socket, &descriptor, &operations, &context) && socket != nullptr)
      descriptor = bv_socket_handle(socket);
  }
  cs_poll_remove(set, cs);
  bv_socket_poll_destroy(set);
  return descriptor;
}

// Both ends send small messages at once: a request, and the reply to it,
// never wait for the other side's delayed acknowledgement.
TEST_F(Stream, BothEndsHaveNagleOff) {
  // TCP_NODELAY belongs to one socket and is not passed to the peer, so the connecting and the
  // accepting side are each checked.
  for (bv_client_server* cs : {pair_.client, pair_.server}) {
    int fd = descriptor_of(cs);
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << (cs == pair_.client ? "connecting side" : "accepting side");
  }
}

TEST(StreamPeerText, ShowsIpv6InBrackets) {
  bv::nettest::init();
  // IPv4 comes first, so that it is still checked on a machine where the IPv6 half is skipped. The
  // brackets keep the colons of an IPv6 address apart from the one before the port.
  StreamPair v4("127.0.0.1");
  ASSERT_NE(v4.server, nullptr);
  EXPECT_EQ(peer_of(v4.client), "127.0.0.1:" + std::to_string(cs_get_remote_port(v4.client)));
  if (!bv::nettest::ipv6_loopback_works()) GTEST_SKIP() << "no IPv6 loopback";
  StreamPair v6("::1");
  ASSERT_NE(v6.server, nullptr);
  EXPECT_EQ(peer_of(v6.client), "[::1]:" + std::to_string(cs_get_remote_port(v6.client)));
}

// ---- Time limits ---------------------------------------------------------

std::atomic<uint64_t> g_fake_ns{0};
// Takes the place of clock_gettime and ignores which clock is asked for. fetch_add returns the old
// value, so the second is added once more: the first reading is 1 s, the next 2 s.
int fake_monotonic(clockid_t, struct timespec* out) {
  // Every reading is one second after the last.
  const uint64_t ns = g_fake_ns.fetch_add(1000000000) + 1000000000;
  out->tv_sec = static_cast<time_t>(ns / 1000000000);
  out->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}
// A poll result of 0 means that the time ran out with nothing ready. It returns at once, so the
// tests do not really wait.
int never_ready(struct pollfd*, nfds_t, int) { return 0; }

TEST_F(Stream, WriteThatMakesNoProgressFailsAfterTheTimeLimit) {
  // The replaced clock moves 1000 ms with each reading, so two readings after the start 2000 ms
  // seem to have passed, which is over this limit of 1500.
  cs_set_timeout(pair_.client, 1500);
  ScopedOverride<decltype(bv_os_net.poll)> poll(bv_os_net.poll, never_ready);
  ScopedOverride<decltype(bv_os_clock.clock_gettime)> clock(bv_os_clock.clock_gettime, fake_monotonic);
  const std::string data(1000000, 'w');
  EXPECT_FALSE(cs_write(pair_.client, data.data(), static_cast<int64_t>(data.size())));
  const std::string text = take_text(cs_get_write_error(pair_.client));
  // The number of milliseconds in the message depends on how often the clock was read, so only the
  // text before and after it is compared.
  EXPECT_EQ(text.rfind("[50004] Timeout after ", 0), 0u) << text;
  EXPECT_NE(text.find("(ms) writing 1000000 bytes to network socket: " + peer_of(pair_.client) + "."),
            std::string::npos)
      << text;
  // The output stream drops what it is given from now on.
  os_write_text(cs_get_output_stream(pair_.client), "dropped");
  // Neither the million bytes of the failed write nor the text dropped afterwards may be counted
  // as sent.
  EXPECT_EQ(cs_get_bytes_sent(pair_.client), 0u);
}

TEST(StreamDeadline, ClientReadFailsAfterTheTimeLimitServerReadWaits) {
  bv::nettest::init();
  StreamPair pair("127.0.0.1", 200);
  ASSERT_NE(pair.server, nullptr);
  // Both ends have the same limit of 200 ms, yet only the connecting end applies it to reads.
  EXPECT_TRUE(cs_read_deadline(pair.client));
  EXPECT_FALSE(cs_read_deadline(pair.server));
  char c = 0;
  EXPECT_EQ(cs_read(pair.client, &c, 1), -1);
  const std::string text = read_error(pair.client);
  EXPECT_EQ(text.rfind("[50004] Timeout after ", 0), 0u) << text;
  EXPECT_NE(text.find("(ms) reading from network socket: " + peer_of(pair.client) + "."), std::string::npos)
      << text;
  // A server waits for an idle client longer than its time limit.
  std::thread late([&pair] {
    // Twice the limit of 200 ms: a server that applied its limit to reads would give up before the
    // byte arrives. The client sends it although its own read has failed, so a read timeout does
    // not stop writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    (void)cs_write(pair.client, "z", 1);
  });
  EXPECT_EQ(cs_read(pair.server, &c, 1), 1);
  // The thread uses pair by reference, so it has to end before pair goes out of scope.
  late.join();
  EXPECT_EQ(c, 'z');
}

int g_connect_wait_ms = 0;
// Fails with EINPROGRESS, the way a non-blocking connect reports an attempt that is under way, so
// the caller goes on to wait for the outcome with poll.
int unanswered_connect(int, const struct sockaddr*, socklen_t) {
  errno = EINPROGRESS;
  return -1;
}
// Notes the time the caller was ready to wait and reports at once that it has run out.
int record_wait(struct pollfd*, nfds_t, int timeout_ms) {
  g_connect_wait_ms = timeout_ms;
  return 0;
}

TEST(StreamConnect, WaitsNoLongerThanTheTimeLimit) {
  bv::nettest::init();
  uint16_t port = 0;
  // A real listener supplies a valid port, but the replaced connect never reaches it.
  bv_socket* listener = bv::nettest::listen_on("127.0.0.1", &port);
  ASSERT_NE(listener, nullptr);
  bv_client_server* cs = nullptr;
  error_stack* es = nullptr;
  {
    ScopedOverride<decltype(bv_os_net.connect)> connect(bv_os_net.connect, unanswered_connect);
    ScopedOverride<decltype(bv_os_net.poll)> poll(bv_os_net.poll, record_wait);
    es = cs_connect("127.0.0.1", port, 250, nullptr, nullptr, &cs);
  }
  EXPECT_EQ(cs, nullptr);
  EXPECT_EQ(take_text(es), "[50000] Error connecting socket: Connection timed out.");
  EXPECT_EQ(g_connect_wait_ms, 250);
  bv_socket_close(listener);
}

decltype(bv_os_net.getaddrinfo) g_real_getaddrinfo = nullptr;
int g_name_lookups = 0;
// "blobstore.invalid" names 127.0.0.1 the first time and 127.0.0.9 after.
int changing_name(const char* node, const char* service, const struct addrinfo* hints,
                  struct addrinfo** result) {
  // A null node and other names go through unchanged. The counter is tested before it is
  // increased, so just the first lookup gives 127.0.0.1.
  if (node != nullptr && std::strcmp(node, "blobstore.invalid") == 0)
    node = g_name_lookups++ == 0 ? "127.0.0.1" : "127.0.0.9";
  return g_real_getaddrinfo(node, service, hints, result);
}

TEST(StreamConnect, PeerAddressIsTheOneReachedNotANewLookup) {
  bv::nettest::init();
  uint16_t port = 0;
  bv_socket* listener = bv::nettest::listen_on("127.0.0.1", &port);
  ASSERT_NE(listener, nullptr);
  // Saved before the override is in place, as changing_name would otherwise end up calling itself.
  g_real_getaddrinfo = bv_os_net.getaddrinfo;
  bv_client_server* cs = nullptr;
  {
    ScopedOverride<decltype(bv_os_net.getaddrinfo)> lookup(bv_os_net.getaddrinfo, changing_name);
    error_stack* es = cs_connect("blobstore.invalid", port, 5000, nullptr, nullptr, &cs);
    // The streamed part is evaluated only when the assertion fails, so take_text is not called
    // with a null error.
    ASSERT_EQ(es, nullptr) << take_text(es);
  }
  EXPECT_EQ(g_name_lookups, 1);
  EXPECT_EQ(peer_of(cs), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(cs_get_remote_port(cs), port);
  cs_destroy(cs);
  bv_socket_close(listener);
}

// ---- Expiry ----------------------------------------------------------------

std::atomic<long> g_time_shift{0};
// Calls the system's time directly and not through bv_os_clock, where this function is installed.
// Adding the shift to real time lets a test jump ahead without sleeping.
time_t shifted_time(time_t* out) {
  const time_t now = ::time(nullptr) + g_time_shift.load();
  if (out != nullptr) *out = now;
  return now;
}

TEST_F(Stream, ExpiredConnectionFailsEveryTransfer) {
  ScopedOverride<decltype(bv_os_clock.time)> clock(bv_os_clock.time, shifted_time);
  // The shift is shared by the tests of this file, so each one that uses it sets its own start.
  g_time_shift = 0;
  cs_set_expiry(pair_.client, 5);
  EXPECT_FALSE(cs_expired(pair_.client));
  EXPECT_EQ(cs_input_ready(pair_.client, 0), 0);
  // 7 seconds on is past the expiry of 5. The result of cs_input_ready then changes from 0, no
  // input yet, to -1, failed.
  g_time_shift = 7;
  EXPECT_TRUE(cs_expired(pair_.client));
  EXPECT_EQ(cs_input_ready(pair_.client, 0), -1);
  EXPECT_EQ(read_error(pair_.client), "[50004] Error reading network socket: connection terminated.");
  char c = 0;
  EXPECT_EQ(cs_read(pair_.client, &c, 1), -1);
  EXPECT_FALSE(cs_write(pair_.client, "x", 1));
  cs_clear_expiry(pair_.client);
  // The clock is still 7 seconds ahead, so it is the cleared expiry that makes the connection
  // count as live again.
  EXPECT_FALSE(cs_expired(pair_.client));
}

// A termination request is process-wide for good: in a child process.
TEST_F(Stream, AfterTerminationAnIdleConnectionLastsThirtySeconds) {
  // The child reports through its exit code, as failed expectations inside it would not reach the
  // parent. Real time runs on under the shift, so the checks at 28 and 32 seconds keep 2 seconds
  // of distance from the limit of 30.
  EXPECT_EXIT(
      {
        ScopedOverride<decltype(bv_os_clock.time)> clock(bv_os_clock.time, shifted_time);
        g_time_shift = 0;
        ms_request_soft_termination(SIGINT);
        const int first = cs_input_ready(pair_.client, 0);  // the grace period starts
        g_time_shift = 28;
        const int within = cs_input_ready(pair_.client, 0);
        g_time_shift = 32;
        const int after = cs_input_ready(pair_.client, 0);
        std::_Exit(first == 0 && within == 0 && after == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
