// Automatic path optimisation against several ombrind processes on
// loopback addresses of this test: a better address of the same server
// takes the session over, another server's address does not, the blacklist
// and an old protocol keep the first connection, and a silent address is
// given up after the probe time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/log_capture_test_util.h"
#include "common/pgn_path_optimization.h"
#include "lib/ost_mi.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

namespace {

using vvtest::ip;

using Client = vvtest::MiClient;

class PathOpt : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::install_test_logging();
    log_ = capture_global_log();
    LogSetDebugLevel(log_, 7);
    path_opt_set_blacklist("");
    path_opt_set_probe_timeout("1000");
  }
  void TearDown() override { LogClose(&log_); }

  // An ombrind on ip(n) with these options.
  void serve(int n, const std::string& options) {
    servers_.push_back(std::make_unique<vvtest::Server>(ip(n), options));
  }
  Client session(int n) {
    int err = 0;
    Client c(path_opt_session(ip(n), 10002, nullptr, vvtest::test_log, "", false, &err));
    EXPECT_TRUE(c) << err;
    return c;
  }
  bool logged(const std::string& text, int level = -1) const {
    for (const auto& [l, line] : captured_log_lines())
      if (line == text && (level < 0 || l == level)) return true;
    return false;
  }
  std::string addresses(const std::vector<std::pair<int, std::string>>& list) const {
    std::string s;
    for (const auto& [n, numbers] : list) s += std::string(" --ip-address ") + ip(n) + numbers;
    return s;
  }

  Log_t* log_ = nullptr;
  std::vector<std::unique_ptr<vvtest::Server>> servers_;
};

TEST_F(PathOpt, BetterAddressOfTheSameServerTakesOver) {
  serve(1, addresses({{1, ",1,0"}, {2, ",5,0"}}) + " --server-id AA01");
  serve(2, "--server-id AA01");
  Client c = session(1);
  ASSERT_TRUE(c);
  EXPECT_EQ(ost_mi_client_remote_addr(c.get()), ip(2));
  EXPECT_TRUE(logged(std::string("APO: Connection to ") + ip(1) + " has been redirected to " + ip(2) + ".\n", 6));
  // Each record is " ADDRESS: SECOND: FIRST, ", the last ", " cut.
  EXPECT_TRUE(logged(std::string("APO: Prioritized IPs: ") + ip(2) + ": 0: 5,  " + ip(1) + ": 0: 1.\n", 7));
  EXPECT_EQ(vvtest::authenticate(c.get(), "alice", "secret"), 0);
}

TEST_F(PathOpt, AnotherServerAtTheAddressIsLeftAlone) {
  serve(3, addresses({{3, ",1,0"}, {4, ",5,0"}}) + " --server-id AA01");
  serve(4, "--server-id BB02");
  Client c = session(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(ost_mi_client_remote_addr(c.get()), ip(3));
  EXPECT_TRUE(logged(std::string("APO: Expected server ID AA01 at address ") + ip(4) + ", got BB02.\n", 4));
  EXPECT_TRUE(logged(std::string("APO: Primary address ") + ip(3) + " is the \"best\" interface.\n", 7));
}

// Ranking: a greater first number, then a smaller second, then the primary.
TEST_F(PathOpt, PrimaryThatRanksFirstNeedsNoProbe) {
  serve(5, addresses({{6, ",5,3"}, {5, ",5,3"}, {7, ",5,9"}}));
  Client c = session(5);
  ASSERT_TRUE(c);
  EXPECT_EQ(ost_mi_client_remote_addr(c.get()), ip(5));
  EXPECT_TRUE(logged(std::string("APO: Primary IP ") + ip(5) + " is obviously best. Ignoring others.\n", 6));
  EXPECT_TRUE(logged(std::string("APO: Primary address ") + ip(5) + " is the \"best\" interface.\n", 7));
  for (const auto& [l, line] : captured_log_lines()) EXPECT_EQ(line.find("poll"), std::string::npos) << line;
}

TEST_F(PathOpt, BlacklistKeepsTheFirstConnection) {
  serve(8, addresses({{8, ",1,0"}, {9, ",5,0"}}) + " --server-id AA01");
  serve(9, "--server-id AA01");
  struct Case {
    std::string blacklist;
    std::string line;
  } cases[] = {
      {"*", "APO: Path optimization is disabled by our configuration.\n"},
      {std::string("10.0.0.1, ") + ip(8), std::string("APO: Path optimization for ") + ip(8) +
                                              " is disabled by our configuration.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blacklist);
    captured_log_lines().clear();
    path_opt_set_blacklist(c.blacklist);
    Client cl = session(8);
    ASSERT_TRUE(cl);
    EXPECT_EQ(ost_mi_client_remote_addr(cl.get()), ip(8));
    EXPECT_TRUE(logged(c.line, 6));
    EXPECT_EQ(captured_log_lines().size(), 1u) << "no request after the blacklist's answer";
  }
  // A blacklisted address from the server's list is never tried.
  captured_log_lines().clear();
  path_opt_set_blacklist(ip(9));
  Client cl = session(8);
  EXPECT_EQ(ost_mi_client_remote_addr(cl.get()), ip(8));
  EXPECT_TRUE(logged(std::string("APO: blacklist excluded ") + ip(9) + ".\n", 7));
}

TEST_F(PathOpt, ProtocolNineIsNotAsked) {
  serve(10, "--mi-protocol 9" + addresses({{11, ",5,0"}}));
  Client c = session(10);
  ASSERT_TRUE(c);
  EXPECT_EQ(ost_mi_client_remote_addr(c.get()), ip(10));
  EXPECT_TRUE(logged(std::string("APO: Not attempting path optimization for ") + ip(10) +
                         ", MI proto 9 does not support it.\n",
                     7));
}

// An address that never completes its connection is given up after the
// probe time-out; the session stays where it was.
TEST_F(PathOpt, SilentAddressTimesOut) {
  // A listener whose queue is full: further connections hang unanswered.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(10002);
  inet_pton(AF_INET, ip(13), &sa.sin_addr);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  usleep(100000);
  serve(12, addresses({{13, ",9,0"}}));
  path_opt_set_probe_timeout("300");
  Client c = session(12);
  ASSERT_TRUE(c);
  EXPECT_EQ(ost_mi_client_remote_addr(c.get()), ip(12));
  EXPECT_TRUE(logged("APO: poll timed out with 1 connections left in the poll set.\n", 7));
  EXPECT_TRUE(logged("APO: Prioritized IPs:.\n", 7));
  EXPECT_TRUE(logged(std::string("APO: Staying with original connection to primary address ") + ip(12) + ".\n", 7));
  for (int f : fillers) close(f);
  close(l);
}

// The number the next descriptor gets.
int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// When no probe socket can be made the attempt fails as a whole: the first
// connection is shut down before the error leaves.
TEST_F(PathOpt, NoProbeSocketShutsTheFirstConnectionDown) {
  serve(14, addresses({{15, ",5,0"}}));
  EXPECT_EXIT(
      {
        int err = 0;
        // What one MI connection costs in descriptors, measured here.
        const int first = lowest_free_fd();
        ost_mi_client_t* probe = ost_mi_session(ip(14), 10002, nullptr, vvtest::test_log, "", false, &err);
        if (probe == nullptr) _exit(3);
        const int cost = lowest_free_fd() - first;
        ost_mi_shutdown(probe);
        // The sanitizers check an exception's type with a lookup that needs
        // a descriptor of its own: let them learn this type beforehand.
        try {
          throw std::system_error(EMFILE, std::generic_category(), "warm-up");
        } catch (const std::system_error& warm) {
          if (warm.code().value() != EMFILE) _exit(8);
        }
        // Room for the first connection, none for a probe.
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        const rlim_t saved = rl.rlim_cur;
        rl.rlim_cur = static_cast<rlim_t>(first + cost);
        setrlimit(RLIMIT_NOFILE, &rl);
        try {
          ost_mi_client_t* c = path_opt_session(ip(14), 10002, nullptr, vvtest::test_log, "", false, &err);
          _exit(c == nullptr ? 4 : 5);
        } catch (const std::system_error& e) {
          rl.rlim_cur = saved;
          setrlimit(RLIMIT_NOFILE, &rl);
          bool named = std::string(e.what()).find("Error creating socket") != std::string::npos;
          _exit(!named ? 6 : lowest_free_fd() != first ? 7 : 0);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PathOptId, Text) {
  EXPECT_EQ(path_opt_id_text(""), "<empty ID>");
  EXPECT_EQ(path_opt_id_text(std::string("\x00\xab\x10", 3)), "00AB10");
}

}  // namespace
