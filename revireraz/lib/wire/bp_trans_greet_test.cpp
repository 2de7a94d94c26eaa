// The greeting: the client's reading of banners written by hand, the
// server's banner and command answers pinned byte for byte, and both over
// a real connection.
#include "revireraz/lib/wire/bp_trans_greet.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::joined;
using bpwire::take_failure;

// Ends before the prompt, which the tests append themselves. The host and port are those that
// serve() passes in, so the same text works as the client's input and as the server's expected
// output.
constexpr const char* kBanner =
    "BNIP-V1 protocol on hostX:1062.\r\n"
    "This is Revireraz Developer V10.2.0 (27-Nov-2019) r1 for Linux.\r\n"
    "Revireraz blob-store service.\r\n"
    "\r\n"
    "\r\n"
    "Type HELP for help and QUIT to end the session.\r\n";

struct Greeted {
  bpwire::Failure failure;
  std::string written;
};

error_stack* no_stream_error(void*) { return nullptr; }
// Makes a new stack on each call, since the caller takes over what the callback returns.
error_stack* reset_error(void*) { return errstack_create(50004, "Connection reset by peer."); }

// The whole server side of the talk is given in advance, including the "OK" that would normally
// follow the client's command. The result pairs the failure with what the client wrote, so a test
// can tell whether it got as far as answering.
Greeted greet(const std::string& input, error_stack* (*stream_error)(void*) = no_stream_error) {
  i_stream* is = is_create();
  is_attach_bytes(is, input.data(), input.size());
  rope* out = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, out);
  Greeted g;
  g.failure = take_failure(bp_trans_greet_streams(is, os, stream_error, nullptr));
  // The rope is read only after the flush, so text still buffered in the stream is not missed.
  os_flush(os);
  g.written.assign(rope_data_const(out), rope_length(out));
  os_destroy(os);
  rope_destroy(out);
  is_detach(is);
  is_destroy(is);
  return g;
}

class GreetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

TEST_F(GreetTest, ClientReadsBanners) {
  const std::string terminated = "This server has either terminated the connection unexpectedly or is not a "
                                 "Revireraz-compatible server.";
  const std::string not_ours = "This server is not a Revireraz-compatible server. It did not greet with \"BNIP\" "
                               "following connection.";
  const std::string unknown = "This server appears to be a Revireraz-compatible server. However, it is running a "
                              "version of the BNIP protocol unknown to this client.";
  const std::string during = "This server appears to be a Revireraz-compatible server. However, it terminated the "
                             "connection during the BNIP phase.";
  const std::string too_long = "This server appears to be a Revireraz-compatible server. However, its greeting "
                               "message was implausibly long.";
  const std::string no_ok = "This server appears to be a Revireraz-compatible server. However, it did not reply OK "
                            "in response to the BNTP-V1 command.";
  const std::string full = "The server has reached its maximum number of client connections. It is unable to "
                           "service this request at this time.";
  // The text after "BNIP-V1" up to the prompt's final blank: 2,000 are taken.
  const std::string prompt_without_blank = "\r\nCommand>";
  // The prompt without its blank has 10 characters, so 1,990 times "x" and those 10 make 2,000
  // counted characters; the blank then completes the prompt. One more "x" in front makes 2,001 and
  // crosses the limit.
  const std::string at_limit = joined({std::string(2000 - prompt_without_blank.size(), 'x'), prompt_without_blank, " "});
  const std::string over_limit = joined({"x", at_limit});
  struct Case {
    const char* what;
    std::string input;
    int32_t code;
    std::string line;
    bool answered;  // "BNTP-V1\r\n" was written
  };
  // The inputs stop or go wrong at successive points of the client's reading. The answer is
  // expected as soon as the prompt was seen, so it is there even when the acknowledgement is wrong
  // or cut short.
  const Case cases[] = {
      {"whole banner", joined({kBanner, "Command> OK\r\n"}), 0, "", true},
      {"nothing", "", 10022, terminated, false},
      {"other greeting", "HELLO", 10022, not_ours, false},
      {"cut inside BNIP", "BNI", 10022, not_ours, false},
      {"closed after BNIP", "BNIP", 10022, during, false},
      {"exhausted", "BNIP-EXHAUSTED\r\n", 10023, full, false},
      {"exhausted misspelt", "BNIP-EXHAUSTEE\r\n", 10022, unknown, false},
      {"version 2", "BNIP-V2 protocol\r\n", 10022, unknown, false},
      {"no hyphen", "BNIP_V1", 10022, unknown, false},
      {"2,000 characters", joined({"BNIP-V1", at_limit, "OK\r\n"}), 0, "", true},
      {"2,001 characters", joined({"BNIP-V1", over_limit, "OK\r\n"}), 10022, too_long, false},
      {"closed in the banner", "BNIP-V1 protocol on", 10022, during, false},
      {"no OK", joined({kBanner, "Command> NO\r\n"}), 10022, no_ok, true},
      {"OK cut short", joined({kBanner, "Command> OK\r"}), 10022, during, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Greeted g = greet(c.input);
    EXPECT_EQ(g.failure.code, c.code);
    // A success has no lines to compare, so the text is checked for failures alone.
    if (c.code) {
      EXPECT_EQ(g.failure.lines, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(g.written, c.answered ? "BNTP-V1\r\n" : "");
  }
  // A connection that failed reports its own error.
  Greeted reset = greet("BNIP-V1 prot", reset_error);
  // The input breaks off inside the banner like "closed in the banner" above, which gave 10022;
  // here the callback has an error, and that one wins.
  EXPECT_EQ(reset.failure.code, 50004);
  EXPECT_EQ(reset.failure.lines, std::vector<std::string>{"Connection reset by peer."});
}

struct Served {
  int result;
  std::string written;
};

// Runs the server half over a fixed script of typed lines. The script's end acts as a client that
// hangs up, so the call returns even when no line quits.
Served serve(const std::string& input, bv_log* log) {
  i_stream* is = is_create();
  is_attach_bytes(is, input.data(), input.size());
  rope* out = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, out);
  Served s;
  s.result = bp_trans_interactive_serve_streams(is, os, "hostX", 1062, log);
  os_flush(os);
  s.written.assign(rope_data_const(out), rope_length(out));
  os_destroy(os);
  rope_destroy(out);
  is_detach(is);
  is_destroy(is);
  return s;
}

TEST_F(GreetTest, ServerBannerAndCommands) {
  const std::string help =
      "   HELP            - Writes out this help message.\r\n"
      "   BNTP-V1         - Switch to the Revireraz Network Transaction Protocol V1.\r\n"
      "                     You should only attempt this if you are a computer.\r\n"
      "   QUIT            - Terminates the interactive session.\r\n"
      "                     (EXIT, LOGOUT and BYE also work).\r\n";
  bpwire::CapturedLog log;
  // The empty line yields a second prompt and nothing else. "YOHO there" gets two answers, "yoho"
  // just the unknown-command one. The blanks around "quit" do not keep it from being recognized,
  // and the HELP after it stays unanswered because the loop has ended.
  Served s = serve("help\r\nHeLp\r\nTESTING123\r\n\r\nYOHO there\r\nyoho\r\nfly\r\n  quit  \r\nHELP\r\n", log.get());
  EXPECT_EQ(s.result, 2);
  EXPECT_EQ(s.written, joined({kBanner, "Command> ", help, "Command> ", help, "Command> Loud and clear!\r\n",
                               "Command> Command> BOTRUM\r\nUnknown command \"YOHO THERE\".\r\n",
                               "Command> Unknown command \"YOHO\".\r\n", "Command> Unknown command \"FLY\".\r\n",
                               "Command> "}));
  // The log shows the command as it was typed, before it is turned to upper case.
  EXPECT_TRUE(log.has(LOG_DEBUG, "BNIP-V1 command \"HeLp\"."));

  struct Case {
    std::string input;
    int result;
    std::string after_banner;
  };
  // Only the switch command gives 0, and a bare line feed ends a line as well. After the overlong
  // line the valid BNTP-V1 is not reached, so no "OK" appears.
  const Case cases[] = {
      {"BNTP-V1\r\n", 0, "Command> OK\r\n"},
      {"bntp-v1\n", 0, "Command> OK\r\n"},
      {"EXIT\r\n", 2, "Command> "},
      {"logout\r\n", 2, "Command> "},
      {"Bye\r\n", 2, "Command> "},
      {"", 2, "Command> "},
      {"help", 2, "Command> "},  // no line end: the input ended
      {joined({std::string(1025, 'h'), "\r\nBNTP-V1\r\n"}), 2, "Command> "},  // an endless line ends it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    Served one = serve(c.input, nullptr);
    EXPECT_EQ(one.result, c.result);
    EXPECT_EQ(one.written, joined({kBanner, c.after_banner}));
  }
  // Telnet negotiation does not reach the command or the log.
  log.clear();
  // The two negotiation sequences of three bytes sit before and inside the word, and what remains
  // is "help". The hex escapes end where they should because "h" and "l" are not hex digits; a
  // letter from a to f there would be drawn into the escape.
  Served telnet = serve("\xff\xfb\x01he\xff\xfd\x03lp\r\nquit\r\n", log.get());
  EXPECT_EQ(telnet.written, joined({kBanner, "Command> ", help, "Command> "}));
  EXPECT_TRUE(log.has(LOG_DEBUG, "BNIP-V1 command \"help\"."));
}

TEST_F(GreetTest, BothSidesOverAConnection) {
  bv::trtest::StreamPair pair;
  // A value the server does not return, so a thread that failed to set it would show. It is read
  // after the join, which makes the access free of a race.
  int result = -1;
  // The server needs its own thread because the ends wait for each other: the client for the
  // prompt, the server for the command.
  std::thread server([&] { result = bp_trans_interactive_serve(pair.server, nullptr); });
  // No lines means no failure.
  EXPECT_EQ(take_failure(bp_trans_greet(pair.client)).lines, std::vector<std::string>{});
  server.join();
  EXPECT_EQ(result, 0);

  // Exhausted, and a server that closes right after "BNIP".
  bv::trtest::RawPeer full;
  bv::trtest::RawPeer quitter;
  {
    bv::trtest::StreamPair exhausted;
    // Sent in full before the client starts to read, so this case needs no thread.
    bp_server_send_exhausted(exhausted.server);
    EXPECT_EQ(take_failure(bp_trans_greet(exhausted.client)).code, 10023);
  }
  quitter.write({'B', 'N', 'I', 'P'});
  // The pointer is cleared after the close so that the closed socket is not used through it again.
  bv_socket_close(quitter.peer);
  quitter.peer = nullptr;
  // The stream records the close as its read error, which is reported.
  auto during = take_failure(bp_trans_greet(quitter.cs));
  // The same cut gave 10022 in the table, where the stream had no error to offer; over a real
  // connection the recorded read error is found first.
  EXPECT_EQ(during.code, 50004);
  ASSERT_FALSE(during.lines.empty());
  EXPECT_EQ(during.lines[0], "Socket has been closed at remote.");
}

// The banner names the server by a reverse lookup of its address. A slow
// resolver would hold up every connection for it, so the name (or the
// failure) is looked up once per address and kept.
decltype(bv_os_net.getnameinfo) g_real_getnameinfo = nullptr;
// Plain variables are enough: the server threads run one at a time and are joined before the test
// reads or changes these.
int g_reverse_lookups = 0;
bool g_reverse_lookup_fails = false;

int counting_getnameinfo(const struct sockaddr* addr, socklen_t len, char* host, socklen_t hostlen, char* serv,
                         socklen_t servlen, int flags) {
  // Requests for the numeric form go to the real function uncounted. That text is the key of the
  // name cache, and without it nothing would be kept and each connection would look up again.
  if ((flags & NI_NUMERICHOST) != 0) return g_real_getnameinfo(addr, len, host, hostlen, serv, servlen, flags);
  ++g_reverse_lookups;
  // A temporary resolver failure, which has to end in the placeholder and be kept like a name.
  if (g_reverse_lookup_fails) return EAI_AGAIN;
  std::snprintf(host, hostlen, "%s", "blobs.example");
  return 0;
}

TEST_F(GreetTest, BannerHostIsLookedUpOncePerAddress) {
  struct Case {
    bool fails;
    const char* line;
  } cases[] = {{false, "BNIP-V1 protocol on blobs.example:"}, {true, "BNIP-V1 protocol on <cannot reverse map>:"}};
  // Saved before the override is in place, because the replacement calls through it; read later,
  // it would hold the replacement itself.
  g_real_getnameinfo = bv_os_net.getnameinfo;
  for (const Case& c : cases) {
    // Names kept by an earlier test or by the previous case would otherwise answer for the
    // address, and the count would stay at 0.
    bp_trans_greet_forget_host_names();
    g_reverse_lookups = 0;
    g_reverse_lookup_fails = c.fails;
    bv::trtest::RawPeer peers[3];  // connected before the lookups are counted
    // Lives for one pass of the loop, so the real function is back before the next peers are
    // connected.
    bv::low::ScopedOverride<decltype(bv_os_net.getnameinfo)> lookup(bv_os_net.getnameinfo, counting_getnameinfo);
    for (int i = 0; i < 3; ++i) {
      bv::trtest::RawPeer& peer = peers[i];
      const std::string quit = "QUIT\r\n";
      // The command is sent before the server starts, so the server finds it after its banner and
      // returns 2 without further help.
      peer.write(bv::trtest::Bytes(quit.begin(), quit.end()));
      int result = -1;
      std::thread server([&] { result = bp_trans_interactive_serve(peer.cs, nullptr); });
      // Joining inside the loop keeps the connections one after another. If they ran side by side,
      // several could miss the cache at once and the count could exceed 1.
      server.join();
      EXPECT_EQ(result, 2);
      const bv::trtest::Bytes banner = peer.read_available();
      // Tests for a prefix, since the port after the colon differs between runs.
      EXPECT_EQ(std::string(banner.begin(), banner.end()).rfind(c.line, 0), 0u) << c.line << " #" << i;
    }
    // One lookup for three connections, in the failing case too.
    EXPECT_EQ(g_reverse_lookups, 1) << c.line;
  }
  // Drops the made-up result so that a later test in this process does not get it from the cache.
  bp_trans_greet_forget_host_names();
}

}  // namespace
