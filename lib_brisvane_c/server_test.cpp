// The generic server: the line reader, the parameter listing, server
// threads, and whole servers run in forked children (accepting, the client
// limit, address filters, the port retry, PID files, the identity switch
// and STOP).
#include "lib_brisvane_c/server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server_test_util.h"

namespace {

using bv::servertest::eventually;
using bv::servertest::wait_status;

// ---- Line reader -------------------------------------------------------------

TEST(ServerReadLine, Table) {
  // Each case is read from an in-memory stream, so a line has to come out the same without any
  // socket. The rope is reused within a case, as a command loop would do.
  bv_test_core_init();
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // read in order
    bool ends_with_false;           // after the lines
  };
  // Exactly SERVER_LINE_LIMIT characters, which is still accepted. The case with one more
  // character makes 1025 and ends the input even though a complete line "next" follows it.
  const std::string long_line(1024, 'x');
  // The literals around \x01 and \x7f are split because a hex escape swallows every hex digit
  // after it: "\x01b" would be one escape, not a control byte and the letter b.
  const Case cases[] = {
      {"  help  \r\n", {"help"}, true},
      {"a\x01" "b\x7f" "c\n", {"abc"}, true},
      {"\xff\xfb\x01quit\n", {"quit"}, true},          // option negotiation: three bytes
      {"\xff\xf4x\n", {"x"}, true},                    // another command: two bytes
      {"one\ntwo\n\nthree", {"one", "two", ""}, true},  // no line end: not a line
      {"", {}, true},
      {long_line + "\n", {long_line}, true},
      {long_line + "y\nnext\n", {}, true},  // one over the limit ends the input
      {"\t tab \t\n", {"tab"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    i_stream* is = is_create();
    is_attach_bytes(is, c.input.data(), c.input.size());
    // Old text in the rope shows that each call empties it first. With the empty input the first
    // call already fails, and the rope must still end up empty.
    rope* line = rope_create_from_text("stale");
    for (const std::string& expected : c.lines) {
      ASSERT_TRUE(server_read_line(is, line));
      EXPECT_EQ(rope_data_const(line), expected);
    }
    // In the case ending in "three" these characters are read here, but without a line end the
    // call fails and must not leave them in the rope.
    EXPECT_FALSE(server_read_line(is, line));
    EXPECT_EQ(rope_length(line), 0u);
    rope_destroy(line);
    is_detach(is);
    is_destroy(is);
  }
}

// ---- Parameters --------------------------------------------------------------

TEST(ServerParameters, StreamForm) {
  bv_test_core_init();
  bv_server* s = server_create();
  s->background = false;
  rope_set_text(s->name, "Revireraz");
  s->listen_ip = rope_create_from_text("127.0.0.5");
  s->port = 1062;
  s->max_clients = 256;
  // The value for no limit, listed as "No limit" instead of a number.
  s->max_memory = -1;
  rope_set_text(s->server_dir, "/srv/");
  s->log_file = rope_create_from_text("/srv/log");
  s->pid_file = rope_create_from_text("/srv/pid");
  s->port_timeout = 3;
  s->time_limit_ms = 30000;
  s->hard_timeout = 30;
  rope* out = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, out);
  server_print_parameters(os, s);
  // The listing is complete in the rope only after the flush, so the rope is read after it.
  os_flush(os);
  // The whole text is compared, so a new, renamed or reordered row has to be entered here too.
  // Settings left as server_create made them are covered as well: both address filters, user and
  // group print as "*", and the two unset functions as "No".
  EXPECT_EQ(std::string(rope_data_const(out)),
            "Server Parameters\n"
            "-----------------\n"
            "Server name   = Revireraz\n"
            "Background?   = No\n"
            "Listen IP     = 127.0.0.5\n"
            "Server IP     = *\n"
            "Client IP     = *\n"
            "Port          = 1062\n"
            "Max clients   = 256\n"
            "Max memory    = No limit\n"
            "Server dir    = /srv/\n"
            "Logfile       = /srv/log\n"
            "PID file      = /srv/pid\n"
            "User          = *\n"
            "Group         = *\n"
            "Superuser?    = No\n"
            "Port timeout  = 3\n"
            "Timeout ms    = 30000\n"
            "HardTimeout s = 30\n"
            "Periodic fn?  = No\n"
            "Setmem   fn?  = No\n");
  os_destroy(os);
  rope_destroy(out);
  server_destroy(s);
}

// ---- Forked servers ----------------------------------------------------------

std::string read_file(const std::string& path) {
  // A file that cannot be opened yields an empty string, so a test that searches it fails on its
  // expectation and not here.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory of its own for one test, removed with its contents when the object goes out of
// scope.
struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, because mkdtemp replaces the six X in place with the characters that make
    // the name unique.
    char pattern[] = "/tmp/bv_server_test_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
};

// The child's side: a server whose log goes to a file, whose start-up
// stream to another, configured by the test; the child's exit status is 0
// when server_run succeeded, else 3 (its error then ends the start-up file).
struct ChildServer {
  std::string dir;
  bv_log* log = nullptr;
  o_stream* startup = nullptr;
  bv_file* startup_file = nullptr;
  bv_server* s = nullptr;
};

// Connection function of the tests: greets, then waits for the client to
// leave.
void greet_and_wait(bv_server*, bv_client_server* cs, bv_log* log) {
  char hello[32];
  // The id was set by the client thread before this function was called, so the first client
  // served reads "hello 1" and tests can tell clients apart by number.
  int n = std::snprintf(hello, sizeof hello, "hello %lu\n", static_cast<unsigned long>(cs_get_id(cs)));
  if (!cs_write(cs, hello, n)) return;
  BV_LOG(log, LOG_INFORMATION, "greeted");
  char byte;
  // Each byte received is dropped. The loop ends when the read gives anything but one byte, so a
  // test keeps a client slot occupied simply by leaving its socket open.
  while (cs_read(cs, &byte, 1) == 1) {
  }
}

// The result of the write is ignored, since the connection is being refused whether or not the
// peer still reads.
void reject_full(bv_client_server* cs) { (void)cs_write(cs, "FULL\n", 5); }

void log_count(bv_server* s, uint64_t count) {
  // Starts at a value no real count reaches, so the first call logs even a count of 0; later calls
  // log only changes. Each forked child has its own copy.
  static uint64_t last = ~0ull;
  if (count != last) BV_LOG(s->log, LOG_INFORMATION, "accepted count=%lu", static_cast<unsigned long>(count));
  last = count;
}

int g_binds = 0;
// Put in place of bind to count attempts while still making the real call. It runs in the child,
// so the count reaches the test only as the "binds=" line of the startup file.
int counting_bind(int fd, const sockaddr* addr, socklen_t length) {
  ++g_binds;
  return ::bind(fd, addr, length);
}

// Forks a child that runs one server to its end and returns the child's pid to the test at once.
// The caller has to reap it with wait_status, and should read the log and startup files for final
// text only after that.
template <typename Configure>
pid_t start_child(const std::string& dir, Configure configure) {
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Threads do not survive a fork, so the child starts its own signal thread, and it does so
  // before server_run because the server stays in the foreground.
  ms_start_signal_thread();
  bv_network_log_set_level(0);
  bv_log* log = log_create(nullptr, "bv_server_test", nullptr);
  log_set_level(log, LOG_FACILITY_FILE, LOG_DEBUG_3);
  // Set-up failures leave with 4 or 5, distinct from the 3 of a failed server_run.
  if (error_stack* es = log_attach_file(log, (dir + "/log").c_str())) _exit(4);
  bv_file* file = nullptr;
  if (error_stack* es = file_open(&file, (dir + "/startup").c_str(), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_TEXT))
    _exit(5);
  o_stream* startup = os_create();
  os_att_file(startup, file);
  bv_server* s = server_create();
  s->log = log;
  s->startup = startup;
  s->diag = startup;
  s->connection = greet_and_wait;
  s->periodic = log_count;
  s->time_limit_ms = 30000;
  s->hard_timeout = 10;
  // Called after the defaults, so a test can replace any of them, such as the connection function.
  // It already runs in the child: what it captures by reference is the child's copy, and changes
  // to it do not reach the test.
  configure(s);
  error_stack* es = server_run(s);
  int rc = 0;
  // Written only when counting_bind was installed and called, so other tests see no extra line.
  if (g_binds) os_printf(startup, "binds=%d\n", g_binds);
  if (es) {
    os_printf(startup, "ERROR %d\n%s", errstack_code(es), errstack_to_text(es, kErrstackWire));
    errstack_destroy(es);
    rc = 3;
  }
  // _exit flushes no buffers, so the stream and the log must be written out before it.
  os_flush(startup);
  log_flush(log);
  // Releases the PID lock and deletes the PID file, which the STOP test checks for.
  server_destroy(s);
  // Leaving by _exit keeps the child from returning into the test body, where it would go on
  // running the test and its TempDir destructor would delete the directory the parent still reads.
  _exit(rc);
}

// Connects to host:port, retrying while the server starts.
int connect_to(const char* host, uint16_t port) {
  // At most 200 attempts with pauses of 25 ms, so about five seconds before giving up with -1.
  // Each attempt uses a new socket, as one whose connect failed cannot be relied on for another
  // try.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

// A listening hook: whether a connection to the server's own port is taken
// when it runs, written to the startup stream.
void note_listening(bv_server* s) {
  // The server connects to itself before its accept loop runs. That works because the kernel
  // completes connections on a listening socket by itself and queues them until they are accepted.
  const int fd = connect_to("127.0.0.1", static_cast<uint16_t>(s->port));
  if (fd >= 0) ::close(fd);
  os_printf(s->startup, "listening reached=%d\n", fd >= 0 ? 1 : 0);
  os_flush(s->startup);
}

// Everything the server sends until it closes or wait_ms pass.
std::string read_some(int fd, int wait_ms = 3000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 50 ms let the loop look at the deadline again; a timeout or an interrupted
    // poll just goes round once more.
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    // A line end also stops the reading, so a greeting returns at once although the server keeps
    // the connection open. Text after the first line may be left for a later read.
    if (got.back() == '\n') break;
  }
  return got;
}

// Whether the server closed the connection within wait_ms.
bool closed_by_server(int fd, int wait_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return false;
  char byte;
  // Only an orderly end of the stream counts. Unread data gives 1 and a reset gives -1, both
  // false, so the caller must have read the server's answer before asking.
  return ::read(fd, &byte, 1) == 0;
}

// Listens briefly to learn a port number that can be used, then closes the socket so that the
// server under test can bind the number itself.
uint16_t free_port() {
  uint16_t port = 0;
  bv_socket* s = bv::nettest::listen_on("127.0.0.1", &port);
  bv_socket_close(s);
  return port;
}

// A forked server of these tests: on 127.0.0.1 at port, serving at most
// max_clients at once.
void listen_on_loopback(bv_server* s, uint16_t port, uint32_t max_clients) {
  s->listen_ip = rope_create_from_text("127.0.0.1");
  s->port = port;
  s->max_clients = max_clients;
}

// Every test gets a fresh directory, while the network set-up is done once for the suite. log()
// and startup() read the files anew on each call, so they show what has been written up to that
// moment.
class ForkedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  TempDir dir_;
  std::string log() const { return read_file(dir_.path + "/log"); }
  std::string startup() const { return read_file(dir_.path + "/startup"); }
};

// With a limit of 2, the first two clients hold both slots, the third is turned away, and a later
// one gets in once the first has left.
TEST_F(ForkedServerTest, ClientLimitAndHighWatermarks) {
  uint16_t port = free_port();
  pid_t child = start_child(dir_.path, [&](bv_server* s) {
    listen_on_loopback(s, port, 2);
    s->reject = reject_full;
  });
  int first = connect_to("127.0.0.1", port);
  ASSERT_GE(first, 0);
  EXPECT_EQ(read_some(first), "hello 1\n");
  int second = connect_to("127.0.0.1", port);
  EXPECT_EQ(read_some(second), "hello 2\n");
  int third = connect_to("127.0.0.1", port);
  EXPECT_EQ(read_some(third), "FULL\n");
  EXPECT_TRUE(closed_by_server(third));
  ::close(third);
  ::close(first);
  // The cleaner reaps the first client; its slot is free again.
  int fourth = -1;
  // The slot is free only when the cleaner has joined the first client's thread, so early tries
  // may still read "FULL". Refused connections never reach the point where ids are drawn, hence
  // the next client served is number 3 however many tries it took.
  ASSERT_TRUE(eventually([&] {
    if (fourth >= 0) ::close(fourth);
    fourth = connect_to("127.0.0.1", port);
    return read_some(fourth, 500) == "hello 3\n";
  }));
  ::close(second);
  ::close(fourth);
  kill(child, SIGTERM);
  // The child is reaped before its log is read, so the shutdown lines are in the file.
  EXPECT_EQ(wait_status(child), 0) << startup();
  std::string l = log();
  EXPECT_NE(l.find("New server client high watermark reached at 1 (of 2)."), std::string::npos) << l;
  EXPECT_NE(l.find("New server client high watermark reached at 2 (of 2)."), std::string::npos);
  EXPECT_NE(l.find("The master server hit its client limit of 2."), std::string::npos);
  // The number in brackets is the client id: this is the "connected" line with the peer's address,
  // written to the client's own child log.
  EXPECT_NE(l.find("[1] (127.0.0.1:"), std::string::npos);
  EXPECT_NE(l.find("[2] greeted"), std::string::npos);
  EXPECT_NE(l.find("Received HARD termination signal. Immediately shutting down ..."), std::string::npos);
}

// A connection the admission refuses gets the full server's answer, so that
// a client retrying busy servers tries again.
TEST_F(ForkedServerTest, AConnectionTheAdmissionRefusesIsToldTheServerIsFull) {
  uint16_t port = free_port();
  pid_t child = start_child(dir_.path, [&](bv_server* s) {
    // Four slots for one connection, so the "FULL" read below can come only from the admission
    // function and not from the client limit.
    listen_on_loopback(s, port, 4);
    s->reject = reject_full;
    s->admit = [](bv_server*, bv_client_server*) { return false; };
  });
  int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_some(fd), "FULL\n");
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  kill(child, SIGTERM);
  EXPECT_EQ(wait_status(child), 0) << startup();
}

// The listening hook runs once, when the port already takes connections
// and before the first is served; a server that never gets its port never
// runs it.
TEST_F(ForkedServerTest, TheListeningHookRunsOnceThePortListens) {
  uint16_t port = free_port();
  pid_t child = start_child(dir_.path, [&](bv_server* s) {
    listen_on_loopback(s, port, 4);
    s->listening_fn = note_listening;
  });
  int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // Only the start is compared because the hook's own connection was queued first and may have
  // taken an id, which would make this client "hello 2".
  EXPECT_EQ(read_some(fd).rfind("hello ", 0), 0u);
  ::close(fd);
  kill(child, SIGTERM);
  EXPECT_EQ(wait_status(child), 0) << startup();
  std::string out = startup();
  EXPECT_NE(out.find("listening reached=1\n"), std::string::npos) << out;
  // Searches on from just behind the first match, so a second run of the hook would be found.
  EXPECT_EQ(out.find("listening", out.find("listening") + 1), std::string::npos) << out;

  // This process now holds the port, so the next child fails in server_run before the point where
  // the hook is called.
  bv_socket* holder = bv::nettest::listen_on("127.0.0.1", &port);
  child = start_child(dir_.path, [&](bv_server* s) {
    listen_on_loopback(s, port, 1);
    s->listening_fn = note_listening;
  });
  EXPECT_EQ(wait_status(child), 3);
  // The second child truncated the startup file when it opened it, so the line of the first server
  // is gone and any "listening" found here would be new.
  out = startup();
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  bv_socket_close(holder);
}

TEST_F(ForkedServerTest, AddressFilterRefusalIsNotCounted) {
  uint16_t port = free_port();
  pid_t child = start_child(dir_.path, [&](bv_server* s) {
    listen_on_loopback(s, port, 4);
    rope_set_text(s->client_ip, "10.*.*.*");
  });
  int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // one more periodic call
  // SIGINT is logged as the SOFT termination, while the SIGTERM of the other tests is logged as
  // HARD.
  kill(child, SIGINT);
  EXPECT_EQ(wait_status(child), 0) << startup();
  std::string l = log();
  EXPECT_NE(l.find("because the client's IP address did not match the master server's Client IP pattern of "
                   "\"10.*.*.*\"."),
            std::string::npos)
      << l;
  // The first periodic call logs the 0. Had the refused connection been counted, a later call
  // would have logged the change to 1.
  EXPECT_NE(l.find("accepted count=0"), std::string::npos);
  EXPECT_EQ(l.find("accepted count=1"), std::string::npos);
  EXPECT_NE(l.find("Received SOFT termination signal."), std::string::npos);
}

TEST_F(ForkedServerTest, BusyPortIsTriedOncePerSecond) {
  uint16_t port = 0;
  bv_socket* holder = bv::nettest::listen_on("127.0.0.1", &port);
  auto began = std::chrono::steady_clock::now();
  pid_t child = start_child(dir_.path, [&](bv_server* s) {
    // Set inside the child, so only the server's attempts are counted and the socket this test
    // holds is unaffected.
    bv_os_net.bind = counting_bind;
    listen_on_loopback(s, port, 1);
    s->port_timeout = 3;
  });
  EXPECT_EQ(wait_status(child), 3);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Three seconds of retrying, with a little slack for the clock. Tries at about 0, 1, 2 and 3
  // seconds make the four binds expected below.
  EXPECT_GE(seconds, 2.9);
  std::string out = startup();
  EXPECT_EQ(out.find("Trying to acquire port " + std::to_string(port) + "...\n"), 0u) << out;
  // The message was found at position 0, so a search from 5 can match only a repetition.
  EXPECT_EQ(out.find("Trying to acquire", 5), std::string::npos);  // one line only
  EXPECT_NE(out.find("binds=4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error creating server socket.\n-\nError starting the server."), std::string::npos) << out;
  bv_socket_close(holder);
}


std::string stop_output(const std::string& pid_file, int severity, uint64_t* problems) {
  rope* out = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, out);
  const char* names[] = {pid_file.c_str()};
  // The environment variable is consulted before the file names, so it must be one that is not
  // set; otherwise another PID file could be picked.
  server_stop(os, problems, names, 1, "BV_SERVER_TEST_NO_SUCH_VARIABLE", nullptr, "Test", severity);
  os_flush(os);
  std::string text = rope_data_const(out);
  os_destroy(os);
  rope_destroy(out);
  return text;
}

TEST_F(ForkedServerTest, PidFileStatesAndStop) {
  const std::string pid_file = dir_.path + "/server.pid";
  // A stale file naming a process that is gone: the start goes on.
  {
    std::ofstream(pid_file) << "999999\n";
  }
  uint16_t port = free_port();
  pid_t first = start_child(dir_.path, [&](bv_server* s) {
    listen_on_loopback(s, port, 1);
    s->pid_file = rope_create_from_text(pid_file.c_str());
  });
  // The PID file is dealt with before the port is taken, so once the port answers the file holds
  // the new PID in place of the stale one.
  int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(std::atoi(read_file(pid_file).c_str()), first);

  // A second server finds the file locked by a live process.
  TempDir other;
  // The second server writes to a directory of its own, so it does not truncate the first one's
  // files, and it uses another port, so the PID file is all they contend for.
  pid_t second = start_child(other.path, [&](bv_server* s) {
    listen_on_loopback(s, free_port(), 1);
    s->pid_file = rope_create_from_text(pid_file.c_str());
  });
  EXPECT_EQ(wait_status(second), 3);
  std::string refused = read_file(other.path + "/startup");
  EXPECT_NE(refused.find("ERROR 50006\nThe server's PID file \"" + pid_file + "\" contains a PID value of " +
                         std::to_string(first) + " and a process with that PID exists. In addition, the PID file is "
                         "locked.\n-\nCannot start server as a server is already running! \n-\nError starting the server."),
            std::string::npos)
      << refused;

  // STOP signals the holder and waits for it.
  uint64_t problems = 0;
  std::string stopped;
  // STOP waits until the process is gone; this process must reap it.
  std::thread stopper([&] { stopped = stop_output(pid_file, MS_SEVERITY_SOFT, &problems); });
  int status = wait_status(first);
  // The stopper thread writes stopped and problems, so both may be read only after the join.
  stopper.join();
  EXPECT_EQ(status, 0) << startup();
  EXPECT_EQ(stopped, "Using PID file \"" + pid_file + "\".\nThe server will stop after cancelling any current "
                     "operations...\nThe Test server (PID=" + std::to_string(first) + ") was successfully stopped.\n");
  EXPECT_EQ(problems, 0u);
  // The server removed its file on the way out.
  EXPECT_FALSE(file_can_open(pid_file.c_str()));
}

TEST_F(ForkedServerTest, StopLeavesAProcessThatDoesNotHoldTheLock) {
  const std::string pid_file = dir_.path + "/server.pid";
  // A live process that the PID file will name but that never locks the file, as when a PID has
  // been reused by another program.
  pid_t bystander = fork();
  if (bystander == 0) {
    pause();
    _exit(0);
  }
  {
    std::ofstream(pid_file) << bystander << "\n";
  }
  uint64_t problems = 0;
  // The hard severity makes the check strict: even then the bystander must not be signalled.
  std::string out = stop_output(pid_file, MS_SEVERITY_HARD, &problems);
  EXPECT_NE(out.find("S: The PID file contained a PID value of " + std::to_string(bystander) +
                     ".\n   However, no process holds the PID file's lock, so the server is not running;\n   the "
                     "process with that PID was left alone.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(problems, 1u);
  // With WNOHANG, 0 means the child exists and has not ended; its pid would mean that it was
  // signalled to death.
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0);  // still alive
  kill(bystander, SIGKILL);
  wait_status(bystander);

  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"\n", "S: The server was not running (PID file is empty).\n"},
      {"12ab\n", "S: An attempt was made to read the PID file \"" + pid_file +
                     "\".\n   However, the PID file's first line did not consist of a decimal\n   PID number. This "
                     "suggests that the PID file is corrupted.\n"},
      {"999999\n", "S: The PID file contained a PID value of 999999.\n   However, no process could be found with "
                   "that PID.\n   Either the server has already terminated, or the\n   server wrote its PID to a "
                   "different PID file.\n"},
  };
  // None of these files is locked. They stand for a first line that is empty, one that is not a
  // decimal number, and a number without a process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    {
      std::ofstream(pid_file, std::ios::trunc) << c.content;
    }
    // server_stop adds to the counter and does not reset it, so each case starts from 0 to see its
    // own single problem.
    problems = 0;
    EXPECT_EQ(stop_output(pid_file, MS_SEVERITY_SOFT, &problems), "Using PID file \"" + pid_file + "\".\n" + c.expected);
    EXPECT_EQ(problems, 1u);
  }
  problems = 0;
  std::string missing = stop_output(dir_.path + "/none.pid", MS_SEVERITY_SOFT, &problems);
  // The message comes first in the output, as there is no "Using PID file" line when no file was
  // found. The path that was tried is listed further down.
  EXPECT_EQ(missing.find("S: Could not find a PID file to identify the server process to stop."), 0u) << missing;
  EXPECT_NE(missing.find("      \"" + dir_.path + "/none.pid\"\n"), std::string::npos);
}

TEST_F(ForkedServerTest, SwitchesToNobodyWithOnlyItsGroups) {
  if (getuid() != 0) GTEST_SKIP() << "switching the user needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  uint16_t port = free_port();
  pid_t child = start_child(dir_.path, [&](bv_server* s) {
    // Supplementary groups of the starting user must not survive.
    gid_t extra[] = {0, 4};
    setgroups(2, extra);
    listen_on_loopback(s, port, 1);
    rope_set_text(s->user, "nobody");
    rope_set_text(s->group, "group(nobody)");
    rope_set_text(s->server_dir, "/");
    // Runs in the server process after the switch and reports what the kernel says, for instance
    // "65534 65534 65534 65534 groups 65534". Real and effective ids are both sent, so a switch of
    // only one of them would show.
    s->connection = [](bv_server*, bv_client_server* cs, bv_log*) {
      gid_t groups[64];
      int n = getgroups(64, groups);
      std::string text = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " + std::to_string(getgid()) +
                         " " + std::to_string(getegid()) + " groups";
      for (int i = 0; i < n; ++i) text += " " + std::to_string(groups[i]);
      // read_some stops at this line end.
      text += "\n";
      (void)cs_write(cs, text.data(), static_cast<int64_t>(text.size()));
    };
  });
  int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::string got = read_some(fd);
  ::close(fd);
  kill(child, SIGTERM);
  EXPECT_EQ(wait_status(child), 0) << startup();
  std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  std::string expected = uid + " " + uid + " " + gid + " " + gid + " groups";
  // Only nobody's own groups may remain.
  EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
  // What follows the fixed part is the list of group numbers, read until the text ends.
  std::istringstream rest(got.substr(expected.size()));
  for (unsigned long g; rest >> g;) {
    // The primary group comes from the passwd entry and need not list the user as a member, so it
    // is accepted without the look-up.
    if (g == nobody->pw_gid) continue;
    struct group* entry = getgrgid(static_cast<gid_t>(g));
    ASSERT_NE(entry, nullptr) << g;
    bool member = false;
    // gr_mem is a list of user names that ends with a null pointer.
    for (char** m = entry->gr_mem; m && *m; ++m) member = member || std::string(*m) == "nobody";
    EXPECT_TRUE(member) << "group " << g << " survived the switch";
  }
}

TEST_F(ForkedServerTest, UnknownIdentitiesStopTheStart) {
  struct Case {
    const char* user;
    const char* group;
    std::string expected;
  };
  // Each case has one unknown name and "*" for the other setting, so the error can come from that
  // one alone. The texts run from the innermost cause outwards, with "-" lines between.
  const Case cases[] = {
      {"*", "no_such_group_zq", "ERROR 50005\nThe group \"no_such_group_zq\" does not exist.\n-\nError changing "
                                "master server process's GID.\n-\nError starting the server."},
      {"*", "group(no_such_user_zq)",
       "ERROR 50003\nThe username \"no_such_user_zq\" specified in \"group(no_such_user_zq)\" does not exist.\n-\n"
       "Error changing master server process's GID."},
      {"no_such_user_zq", "*", "ERROR 50005\nThe user \"no_such_user_zq\" does not exist.\n-\nError changing master "
                               "server process's UID."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + c.group);
    // All cases share one directory; each child truncates the startup file, so the text searched
    // below is that of the current case.
    pid_t child = start_child(dir_.path, [&](bv_server* s) {
      listen_on_loopback(s, free_port(), 1);
      rope_set_text(s->user, c.user);
      rope_set_text(s->group, c.group);
    });
    EXPECT_EQ(wait_status(child), 3);
    EXPECT_NE(startup().find(c.expected), std::string::npos) << startup();
  }
}

}  // namespace
