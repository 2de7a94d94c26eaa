// The replication requests, byte for byte: WriteFile, RemoteConnect and
// ReplicateBLOB client halves against scripted servers written from the
// documented channel layouts, their server halves against scripted
// clients, and the refusals (a target not on the allow-list, a port that
// does not fit, a path leaving FileWriteRoot, a password on a plain link);
// the BNP4 push and pull against a scripted target (a version it cannot
// speak, menu replies out of order or at odds with the menus).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/linemac.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_bnp4_replicate.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_remote_connect.h"
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"
#include "revireraz/lib/wire/bp_trans_write_file.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/bnp4_fakes.h"
#include "tests/fakes/pool_double.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::CapturedLog;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// A four-byte big-endian zero, the status a server sends on channel 0 when a request succeeds.
// Tests compare the whole string, so a status of another width fails as well as another code.
const std::string kNoError = be4(0);

// Gives each test its own temporary directory, with the FileWriteRoot one level below it. The
// fixtures for RemoteConnect and for the BNP4 target build on this one and run its SetUp first and
// its TearDown last.
class ReplicateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  // mkdtemp writes the chosen name into its argument, so the template has to be a writable array.
  // The root is dir_/files/ and not dir_ itself: a path such as "../escape" would then land in
  // dir_, where a test can look for it and TearDown removes it.
  void SetUp() override {
    char dir[] = "/tmp/bp_replicate_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    root_ = dir_ + "/files/";
    std::filesystem::create_directories(root_);
  }
  // remove_all deletes a symbolic link itself and does not follow it, which matters because one
  // test leaves a link to /etc below the root.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty contents
  // also proves that the file exists.
  std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_, root_;
};

// Exactly n bytes of a channel of a live peer.
std::string take_bytes(bv_transact* tr, uint32_t channel, size_t n) {
  std::string out(n, '\0');
  // Waits for a byte count and not for the channel's end: the peer keeps these channels open and
  // may expect an answer before it sends more. The expectation is non-fatal because a function
  // returning a value cannot use ASSERT.
  EXPECT_TRUE(tr_wait_for_bytes(tr, channel, n));
  tr_read(tr, channel, out.data(), n);
  return out;
}

// Flushes so that a peer already waiting sees the bytes, and leaves the channel open so that later
// calls can add to it. The end of the channel or of the transmission is the caller's to send.
void put(bv_transact* tr, uint32_t channel, const std::string& bytes) {
  EXPECT_EQ(tr_write_e(tr, channel, bytes.data(), bytes.size()), nullptr);
  EXPECT_EQ(tr_flush_e(tr, channel), nullptr);
}

// ---- WriteFile ----------------------------------------------------------------

TEST_F(ReplicateTest, WriteFileClientSendsTwoBlocksAndCommits) {
  Link link;
  std::string word, name, offset, direct, block_size, blocks, commands;
  link.serve([&](bv_transact* tr) {
    word = channel_text(tr, 0);
    name = channel_text(tr, 1);
    offset = channel_text(tr, 2);
    direct = channel_text(tr, 3);
    block_size = channel_text(tr, 4);
    // Channel 6 carries each block's length as eight bytes, channel 7 its data and channel 5 one
    // command byte per step. The counts taken here must match the client's writes exactly, or the
    // server side waits for bytes that do not come.
    blocks = take_bytes(tr, 6, 8) + take_bytes(tr, 7, 5);
    commands = take_bytes(tr, 5, 1);
    // Acknowledgements on channel 2 are running totals, not block sizes: 5 after the first block,
    // then 5 + 7 = 12 after the second.
    put(tr, 2, be8(5));
    blocks += take_bytes(tr, 6, 8) + take_bytes(tr, 7, 7);
    // Two command bytes this time: 1 for the second block and 3 for the commit, which the client
    // sends without a block on channels 6 and 7.
    commands += take_bytes(tr, 5, 2);
    put(tr, 2, be8(12));
    script(tr, {{0, kNoError}, {1, ""}});
  });
  bp_replicate_target target;
  target.name = "dir/copy.bin";
  target.block_size = 4096;
  bp_trans_write_file* w = nullptr;
  ASSERT_EQ(take_failure(bp_trans_write_file_start(link.client, 0, target, &w)).code, 0);
  ASSERT_EQ(take_failure(bp_trans_write_file_write(w, "hello", 5)).code, 0);
  ASSERT_EQ(take_failure(bp_trans_write_file_write(w, "world!!", 7)).code, 0);
  EXPECT_EQ(take_failure(bp_trans_write_file_commit(w)).code, 0);
  EXPECT_TRUE(bp_trans_write_file_is_closed(w));
  EXPECT_EQ(bp_trans_write_file_acknowledged(w), 12u);
  bp_trans_write_file_destroy(w);
  // The serving lambda fills the captured strings while the client half runs, so they may be
  // compared only after the join.
  link.join();
  EXPECT_EQ(word, "WriteFile");
  EXPECT_EQ(name, "dir/copy.bin");
  EXPECT_EQ(offset, std::string(8, '\0'));
  EXPECT_EQ(direct, "No");
  // 4096 is 0x1000, sent as eight big-endian bytes. The explicit length is needed because the
  // literal starts with a zero byte, at which a plain conversion to std::string would stop.
  EXPECT_EQ(block_size, std::string("\x00\x00\x00\x00\x00\x00\x10\x00", 8));
  // 28 bytes are 8 + 5 for "hello" and 8 + 7 for "world!!", in the order in which the lambda
  // joined lengths and data.
  EXPECT_EQ(blocks, std::string("\0\0\0\0\0\0\0\x05hello\0\0\0\0\0\0\0\x07world!!", 28));
  EXPECT_EQ(commands, "\x01\x01\x03");
}

// A scripted client: the request's channels, then the given channel 5/6/7
// traffic, then its end; what the server half answered.
struct Served {
  // Starts at a value that no test expects, so a server half that never returned a result shows up
  // as a failure.
  int result = -1;
  std::string status, error, totals;
};

// Calls the server half directly, so the command word on channel 0 is not sent. The request
// channels are each closed, while the traffic channels stay open until the end of the
// transmission. That end tells the server that no further command or data follows, which is what
// the short data case relies on.
Served serve_write(const char* root, const std::vector<std::pair<uint32_t, std::string>>& request,
                   const std::vector<std::pair<uint32_t, std::string>>& traffic) {
  Link link;
  Served s;
  CapturedLog log;
  link.serve([&](bv_transact* tr) { s.result = bp_trans_write_file_serve(tr, log.get(), root, 0); });
  for (const auto& [channel, bytes] : request) {
    // An empty value is sent as a bare end of channel, so the server sees a channel that is
    // present and empty and does not wait for it.
    if (!bytes.empty()) {
      EXPECT_EQ(tr_write_e(link.client, channel, bytes.data(), bytes.size()), nullptr);
    }
    EXPECT_EQ(tr_send_eoc_e(link.client, channel), nullptr);
  }
  for (const auto& [channel, bytes] : traffic) put(link.client, channel, bytes);
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  // The server's end of transmission comes before the three answer channels are read, so each is
  // complete by then. The result is returned only after the join, since the serving lambda writes
  // it.
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  s.status = channel_text(link.client, 0);
  s.error = channel_text(link.client, 1);
  s.totals = bpwire::channel_text(link.client, 2);
  EXPECT_EQ(tr_end_e(link.client), nullptr);
  link.join();
  return s;
}

// The defaults make a valid request, so a refusal case changes just the field it is about: be4(0)
// as the offset, for instance, gives four bytes where eight are expected.
std::vector<std::pair<uint32_t, std::string>> request(const std::string& name, const std::string& offset = be8(0),
                                                      const std::string& direct = "No",
                                                      const std::string& block = be8(4096)) {
  return {{1, name}, {2, offset}, {3, direct}, {4, block}};
}

// The last argument is appended to the second block's command byte. With "\x03" the server gets 1
// and 3 in one write, so the commit travels together with the block it follows.
std::vector<std::pair<uint32_t, std::string>> two_blocks_and(const std::string& last) {
  return {{6, be8(5)}, {7, "hello"}, {5, "\x01"}, {6, be8(7)}, {7, "world!!"}, {5, "\x01" + last}};
}

TEST_F(ReplicateTest, WriteFileServerWritesBlocksBelowTheRoot) {
  // A leading "/" is dropped: the file lands below the root.
  Served s = serve_write(root_.c_str(), request("/copy.bin"), two_blocks_and("\x03"));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, kNoError);
  EXPECT_EQ(s.error, "");
  // One running total per block, 16 bytes in all: 5, then 12. The commit adds no total of its own.
  EXPECT_EQ(s.totals, be8(5) + be8(12));
  EXPECT_EQ(read_file(root_ + "copy.bin"), "helloworld!!");

  // An offset writes there; bytes beyond the written range stay.
  Served again = serve_write(root_.c_str(), request("copy.bin", be8(5)), {{6, be8(3)}, {7, "ABC"}, {5, "\x01"}});
  // This request sends no commit and just ends, yet it succeeds. Offset 5 puts "ABC" over the
  // "wor" of "helloworld!!", and the remaining "ld!!" shows that opening an existing file does not
  // truncate it.
  EXPECT_EQ(again.status, kNoError);
  EXPECT_EQ(read_file(root_ + "copy.bin"), "helloABCld!!");
}

TEST_F(ReplicateTest, WriteFileServerRefusals) {
  // The path out/passwd holds no dot-dot, so it can be refused only by finding out where the link
  // leads, not by looking at the text of the name.
  ASSERT_EQ(symlink("/etc", (root_ + "out").c_str()), 0);
  // An empty first_line means that only the code is checked. The code is signed because one case
  // expects -1.
  struct Case {
    const char* what;
    const char* root;
    std::vector<std::pair<uint32_t, std::string>> request;
    std::vector<std::pair<uint32_t, std::string>> traffic;
    int32_t code;
    std::string first_line;
    int result;
  };
  // The cases keep plain pointers into this string, so it has to outlive the table and stay
  // unchanged.
  const std::string root = root_;
  // The short data case announces 9 bytes and delivers "abc", so the server must give up at the
  // end of the transmission. The abort case writes a block first and then sends command 2, which
  // has to be answered with an error although the block itself was good.
  const std::vector<Case> cases = {
      {"no FileWriteRoot", nullptr, {}, {}, 11, "Received WRITE FILE transaction but FileWriteRoot not defined.", 2},
      {"dot-dot", root.c_str(), request("../escape"), {}, 8, "", 2},
      {"dot-dot inside", root.c_str(), request("a/../../escape"), {}, 8, "", 2},
      {"link leaving the root", root.c_str(), request("out/passwd"), {}, 8, "", 2},
      {"block size 0", root.c_str(), request("x", be8(0), "No", be8(0)), {}, 8, "Error retrieving parameters.", 2},
      {"short offset", root.c_str(), request("x", be4(0)), {}, 8, "Error retrieving parameters.", 2},
      {"direct flag", root.c_str(), request("x", be8(0), "yes"), {}, 8, "Error retrieving parameters.", 2},
      {"abort", root.c_str(), request("aborted"), {{6, be8(2)}, {7, "ab"}, {5, "\x01\x02"}}, 10017,
       "File transfer aborted at client's request.", 2},
      {"short data", root.c_str(), request("short"), {{6, be8(9)}, {7, "abc"}, {5, "\x01"}}, -1,
       "Failed to read data.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = serve_write(c.root, c.request, c.traffic);
    EXPECT_EQ(s.result, c.result);
    // Stops the test before the decode below, which reads four bytes whatever the size of the
    // string.
    ASSERT_EQ(s.status.size(), 4u);
    EXPECT_EQ(static_cast<int32_t>(en_get_be4(reinterpret_cast<const uint8_t*>(s.status.data()))), c.code);
    if (!c.first_line.empty()) {
      EXPECT_EQ(s.error.substr(0, c.first_line.size()), c.first_line);
    }
  }
  // Seen from dir_/files/, both "../escape" and "a/../../escape" resolve to dir_/escape. A refusal
  // has to come before the file is created, not just be reported afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape"));
}

TEST_F(ReplicateTest, WriteFileCommitWithBlocksPendingSyncsAfterThem) {
  // Command bytes 1, 1, 3 arrive before either block's data is read.
  Served s = serve_write(root_.c_str(), request("late.bin"),
                         {{5, "\x01\x01\x03"}, {6, be8(2)}, {7, "ab"}, {6, be8(3)}, {7, "cde"}});
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, kNoError);
  // Totals still follow block by block, 2 and then 2 + 3 = 5, although all three commands were
  // there first. Had the commit overtaken the blocks, the totals or the contents would fall short.
  EXPECT_EQ(s.totals, be8(2) + be8(5));
  EXPECT_EQ(read_file(root_ + "late.bin"), "abcde");
}

// ---- RemoteConnect --------------------------------------------------------------

TEST_F(ReplicateTest, RemoteConnectClientBytes) {
  Link link;
  std::string channels[7];
  link.serve([&](bv_transact* tr) {
    // Reads all seven channels to their end before answering. Channel 5, the credential's text, is
    // empty here but must still be ended by the client, or this loop would wait.
    for (uint32_t c = 0; c < 7; ++c) channels[c] = channel_text(tr, c);
    // The feature list is a comma-separated string behind a four-byte length. These two names and
    // the comma make 57 bytes, so channel 2 carries be4(57) and then the text.
    const std::string names = "BP_SERVER_FEATURES_BNP4,BP_SERVER_FEATURES_REPLICATE_PULL";
    script(tr, {{0, kNoError}, {1, ""}, {2, be4(static_cast<uint32_t>(names.size())) + names}, {3, "BNP4"}});
  });
  bp_credential* none = nullptr;
  ASSERT_EQ(bp_credential_create_from_text("None", "", &none), nullptr);
  bp_server_features* features = nullptr;
  int32_t bnp = -1;
  EXPECT_EQ(take_failure(bp_trans_remote_connect(link.client, "ost", "127.0.0.3", 1062, none, BP_BNP_VERSION_4,
                                                 nullptr, &features, &bnp))
                .code,
            0);
  link.join();
  bp_credential_destroy(none);
  EXPECT_EQ(channels[0], "RemoteConnect");
  EXPECT_EQ(channels[1], "ost");
  EXPECT_EQ(channels[2], "127.0.0.3");
  // Port 1062 is 0x0426. It travels as four bytes although a port needs two, which is why the
  // server half has to check the range.
  EXPECT_EQ(channels[3], std::string("\x00\x00\x04\x26", 4));
  EXPECT_EQ(channels[4], "None");
  EXPECT_EQ(channels[5], "");
  EXPECT_EQ(channels[6], "BNP4");
  // The client turns the word "BNP4" from channel 3 into the number 4; the start value of -1 shows
  // that it was really written.
  EXPECT_EQ(bnp, 4);
  ASSERT_NE(features, nullptr);
  EXPECT_TRUE(bp_server_features_test(features, BP_SERVER_FEATURES_REPLICATE_PULL));
  // A feature that the server did not name must read as absent, not as unknown or as an error.
  EXPECT_FALSE(bp_server_features_test(features, BP_SERVER_FEATURES_VERIFY2));
  bp_server_features_destroy(features);
}

// No serving lambda is started, so the test itself can look at the server end. The refusal has to
// come before the first write: even the command word must not go out.
TEST_F(ReplicateTest, RemoteConnectSendsNoPasswordOverAPlainLink) {
  Link link;
  bp_credential* password = nullptr;
  ASSERT_EQ(bp_credential_create_password(BP_SECURITY_METHOD_SHA256_AES256, "target-secret", &password), nullptr);
  auto f = take_failure(
      bp_trans_remote_connect(link.client, "ost", "127.0.0.3", 1062, password, BP_BNP_VERSION_4, nullptr, nullptr, nullptr));
  bp_credential_destroy(password);
  EXPECT_EQ(f.code, 7);
  // Nothing went out: the server side sees no byte.
  bool received = true;
  EXPECT_EQ(tr_poll_receive_timeout_e(link.server, 200000, &received), nullptr);
  EXPECT_FALSE(received);
}

// Runs the server half of RemoteConnect against a configuration with two virtual servers on one
// pool directory. It is meant for refusals: its serve method expects that no target connection is
// left behind.
class RemoteConnectServe : public ReplicateTest {
 protected:
  void SetUp() override {
    ReplicateTest::SetUp();
    const std::string path = dir_ + "/config.txt";
    std::string text = bpwire::kConfig;
    // A second virtual server on the same pool directory.
    const std::string marker = "=====(EndRevirerazServerConfigV1)=====";
    // The new section must go before the end marker to be part of the configuration. If the marker
    // were not found, insert would throw at the position npos, so a changed base text cannot pass
    // unnoticed.
    text.insert(text.find(marker), "-----(BeginVirtualServer)-----\nID ost2\nDesc Same pool\n-----(EndVirtualServer)-----\n");
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    linemac* macros = lm_create();
    ASSERT_EQ(bp_config_load(path.c_str(), macros, &config_), nullptr);
    lm_destroy(macros);
  }
  void TearDown() override {
    bp_config_destroy(config_);
    ReplicateTest::TearDown();
  }
  // RemoteConnect's channels as a client sends them; the server half's
  // result and status.
  // With own, the link's own address and port stand for "PORT" on
  // channel 3 and are on the allow-list.
  bpwire::Failure serve(const std::vector<std::pair<uint32_t, std::string>>& channels,
                        std::vector<std::string> allowed, bool own, int* result) {
    Link link;
    // The link's port is known only at run time, so the case tables write "PORT" and it is
    // replaced in a copy of the channels here.
    const uint16_t port = cs_get_local_port(link.server_stream());
    std::vector<std::pair<uint32_t, std::string>> sent = channels;
    for (auto& [c, bytes] : sent)
      if (c == 3 && bytes == "PORT") bytes = be4(port);
    // The list is passed by value, so this entry is gone before the next case. It names the port
    // explicitly because an entry without one does not match an arbitrary port.
    if (own) allowed.push_back("127.0.0.1:" + std::to_string(port));
    CapturedLog log;
    bp_client* slot = nullptr;
    // The context points to the local log and allow-list, and the result goes through the caller's
    // pointer. All of them have to live until the join below.
    link.serve([&](bv_transact* tr) {
      bp_remote_context rc;
      rc.tr = tr;
      rc.log = log.get();
      rc.io_limit_ms = 2000;
      rc.config = config_;
      rc.vserver = bp_config_find_vserver(config_, "ost");
      rc.allowed = &allowed;
      *result = bp_trans_remote_connect_serve(rc, &slot);
    });
    // Only the listed channels are closed one by one. A case that stops at channel 3 leaves the
    // others to the end of the transmission, so the server finds them empty.
    for (const auto& [channel, bytes] : sent) EXPECT_EQ(bp_admin_write(link.client, channel, bytes), nullptr);
    EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
    EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    auto f = take_failure(bp_trans_receive_error(link.client, 0, 1));
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    // A refused request must leave the slot null; a client stored there would be a connection that
    // nobody here destroys.
    EXPECT_EQ(slot, nullptr);
    return f;
  }
  // Keeps the first error: when the write fails, the end of the channel is not sent. An empty
  // value is just the end of the channel.
  static error_stack* bp_admin_write(bv_transact* tr, uint32_t channel, const std::string& bytes) {
    error_stack* es = bytes.empty() ? nullptr : tr_write_e(tr, channel, bytes.data(), bytes.size());
    if (!es) es = tr_send_eoc_e(tr, channel);
    return es;
  }
  bp_config_t* config_ = nullptr;
};

TEST_F(RemoteConnectServe, Refusals) {
  const std::vector<std::string> allowed = {"127.0.0.1", "127.0.0.3:2000"};
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> channels;
    int32_t code;
    std::vector<std::string> lines;
    bool own_port = false;
  };
  const std::vector<Case> cases = {
      {"not on the allow-list",
       {{0, "RemoteConnect"}, {1, "ost"}, {2, "127.0.0.9"}, {3, be4(1062)}, {4, "None"}, {5, ""}},
       10024,
       {"Replication target 127.0.0.9:1062 is not allowed."}},
      {"listed host, other port",
       {{0, "RemoteConnect"}, {1, "ost"}, {2, "127.0.0.3"}, {3, be4(1062)}, {4, "None"}, {5, ""}},
       10024,
       {"Replication target 127.0.0.3:1062 is not allowed."}},
      {"three port bytes",
       {{0, "RemoteConnect"}, {1, "ost"}, {2, "127.0.0.3"}, {3, std::string("\x00\x07\xd0", 3)}},
       10021,
       {"Error receiving target server port."}},
      {"port above 65535 is not cut to 16 bits",
       {{0, "RemoteConnect"}, {1, "ost"}, {2, "127.0.0.3"}, {3, be4(0x10000 + 2000)}},
       10021,
       {"Error receiving target server port."}},
      {"bad differencing protocol only",
       {{0, "RemoteConnect"}, {1, "ost"}, {2, "127.0.0.3"}, {3, be4(2000)}, {6, "BNP9"}},
       7,
       {"The requested differencing protocol \"BNP9\" is unsupported by the source server."}},
      {"onto its own pool",
       {{0, "RemoteConnect"}, {1, "ost2"}, {2, "127.0.0.1"}, {3, "PORT"}, {4, "None"}, {5, ""}},
       7,
       // The line break travels as a blank.
       {"Internal reference #36F0D08C.",
        "The source and destination virtual servers must not refer to the same revireraz."},
       true},
      {"onto an unknown virtual server of itself",
       {{0, "RemoteConnect"}, {1, "nope"}, {2, "127.0.0.1"}, {3, "PORT"}, {4, "None"}, {5, ""}},
       10026,
       {"Server does not have a virtual server with an ID of \"nope\"."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -1;
    auto f = serve(c.channels, allowed, c.own_port, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.lines, c.lines);
  }
}

TEST(ReplicationTargets, ParseAndMatch) {
  std::vector<std::string> list;
  std::string problem;
  // Comments, empty lines, blanks around an entry and the "\r" of a CRLF line end are all dropped,
  // which leaves three entries.
  ASSERT_TRUE(bp_replication_targets_parse("# targets\n\n127.0.0.3\n  backup.example:2000  \n[::1]:1062\r\n", &list,
                                           &problem))
      << problem;
  EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.3", "backup.example:2000", "[::1]:1062"}));
  EXPECT_TRUE(bp_replication_target_allowed(list, "127.0.0.3", 1062));
  EXPECT_FALSE(bp_replication_target_allowed(list, "127.0.0.3", 2000));
  // Host names match without regard to case. The brackets of an IPv6 entry belong to the list's
  // syntax only, so the address is asked for as plain ::1.
  EXPECT_TRUE(bp_replication_target_allowed(list, "BACKUP.example", 2000));
  EXPECT_TRUE(bp_replication_target_allowed(list, "::1", 1062));
  // Port 0 and 70000 lie outside 1 to 65535, and "host:" has a colon but no port. The entry ::1
  // fails because without brackets its colons cannot be told from the one before a port.
  for (const char* bad : {"host extra\n", "host:0\n", "host:70000\n", "host:\n", "::1\n", "a:b:c\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bp_replication_targets_parse(bad, &list, &problem));
    // The message has to name the line, so that whoever edits the list can find the entry.
    EXPECT_NE(problem.find("line 1"), std::string::npos);
  }
}

// ---- ReplicateBLOB ------------------------------------------------------------------

TEST_F(ReplicateTest, ReplicateBlobClientBytesWithFlags9) {
  Link link;
  std::string channels[7];
  const std::string target(16, '\x5a');
  link.serve([&](bv_transact* tr) {
    for (uint32_t c = 0; c < 7; ++c) channels[c] = channel_text(tr, c);
    script(tr, {{0, kNoError}, {1, ""}, {2, target}});
  });
  // The source tag is filled with 0xa5 and the target's answer with 0x5a, so a client that
  // returned its own tag instead of the one received would fail.
  std::vector<uint8_t> tag(16, 0xa5), copy;
  EXPECT_EQ(take_failure(bp_trans_replicate_blob(link.client, 0x9, tag, &copy, nullptr)).code, 0);
  link.join();
  EXPECT_EQ(channels[0], "ReplicateBLOB");
  EXPECT_EQ(channels[1], std::string(16, '\xa5'));
  EXPECT_EQ(channels[2], "");
  // Flags 0x9 have two bits set, and two channels differ from a plain request: this one, otherwise
  // empty, and channel 6, otherwise "No". Channels 2, 4 and 5 keep their plain values.
  EXPECT_EQ(channels[3], "DontUpdateRefcounts");
  EXPECT_EQ(channels[4], "");
  EXPECT_EQ(channels[5], "No");
  EXPECT_EQ(channels[6], "Yes");
  EXPECT_EQ(copy, std::vector<uint8_t>(16, 0x5a));
}

TEST_F(ReplicateTest, ReplicateBlobClientRefusesATagOver32Bytes) {
  Link link;
  // 33 bytes are one more than a tag may have. The answer carries a success status, so the client
  // has to check the length itself, and it must leave the output empty.
  link.serve([&](bv_transact* tr) { script(tr, {{0, kNoError}, {1, ""}, {2, std::string(33, 'x')}}); });
  std::vector<uint8_t> tag(16, 1), copy;
  EXPECT_EQ(take_failure(bp_trans_replicate_blob(link.client, 0, tag, &copy, nullptr)).code, 10021);
  EXPECT_TRUE(copy.empty());
}

TEST_F(ReplicateTest, ReplicateBlobServerRefusals) {
  struct Case {
    const char* what;
    std::string tag;
    int32_t code;
    std::string first;
  };
  // Neither case has a remote connection, so the first also fixes the order of the checks: the
  // tag's length is judged before the connection is looked for, giving 8 and not 10010.
  const std::vector<Case> cases = {
      {"a tag over 32 bytes", std::string(33, 'x'), 8, "A source tag of 33 bytes is not a BLOB tag."},
      {"no remote connection", std::string(16, 'x'), 10010, "No remote connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    CapturedLog log;
    int result = -1;
    link.serve([&](bv_transact* tr) {
      result = bp_trans_replicate_blob_serve(tr, log.get(), nullptr, nullptr);
    });
    for (const auto& [channel, bytes] : std::vector<std::pair<uint32_t, std::string>>{
             {1, c.tag}, {2, ""}, {3, ""}, {4, ""}, {5, "No"}, {6, "No"}}) {
      if (!bytes.empty()) {
      EXPECT_EQ(tr_write_e(link.client, channel, bytes.data(), bytes.size()), nullptr);
    }
      EXPECT_EQ(tr_send_eoc_e(link.client, channel), nullptr);
    }
    EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
    EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    auto f = take_failure(bp_trans_receive_error(link.client, 0, 1));
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    // The serve routine returns 0 even for a refusal; the client learns of it from channels 0 and
    // 1 alone. In the error text the cause comes first and the general failure line last.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(f.code, c.code);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.front(), c.first);
    EXPECT_EQ(f.lines.back().substr(0, 23), "Failed to replicate BLO");
  }
}

// ---- BNP4 push and pull against a scripted target --------------------------------------

// A local session on the pool stand-in whose BNP4 side is an in-memory
// pool holding one BLOB of two 4 KiB blocklets; the target is played by
// the test from the message layouts.
class ScriptedTarget : public ReplicateTest {
 protected:
  void SetUp() override {
    ReplicateTest::SetUp();
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    bp_settings_t* settings = bp_settings_create();
    vvtest::pool_double_fill_settings(settings);
    pool_ = std::make_unique<vvtest::FakeBnp4Pool>(settings);
    // The callback reads pool_ through this, so TearDown has to clear it before the fixture and
    // its pool go away.
    vvtest::pool_double_set_bnp4([this] { return pool_->session(); });
    vvtest::pool_double_add_blob(dir_ + "/", tag_, 1, 8192);
    vvtest::FakeBnp4Pool::Blob blob;
    blob.length = 8192;
    // Two different keys of 20 bytes each, 16 bytes of the given value and then the size 4096. The
    // entries add up to the BLOB's length of 8192, which the acknowledged bytes are checked
    // against later.
    for (char first : {'\x11', '\x21'}) {
      std::string key(16, first);
      key += be4(4096);
      blob.entries.push_back({key, BP_PARSED_BLOCKLET_SKIPPED_FILTER, 4096, 4096, 0});
    }
    pool_->put_blob(vvtest::Bytes(tag_.begin(), tag_.end()), blob);
    bp_revireraz_allow_local(true);
    handle_ = bp_handle_create_local();
    // Comparing the error's lines with an empty list, rather than a code with 0, prints the text
    // when the step fails.
    ASSERT_EQ(take_failure(bp_handle_establish_local(handle_, (dir_ + "/").c_str())).lines,
              std::vector<std::string>{});
    ASSERT_EQ(take_failure(bp_handle_open(handle_, BP_OPEN_RECOVER_FOREGROUND, 0, log_.get())).code, 0);
    ASSERT_EQ(take_failure(bp_session_handle_create(handle_, log_.get(), &session_)).code, 0);
    ASSERT_EQ(take_failure(bp_session_handle_start(session_)).code, 0);
  }
  // Takes down in the reverse order of SetUp: session, handle, pool. The null checks are needed
  // because GoogleTest calls TearDown even when an ASSERT has left SetUp half way. Clean-up errors
  // are discarded so that they do not hide the test's own result.
  void TearDown() override {
    if (session_) {
      errstack_discard(bp_session_handle_finish(session_));
      errstack_discard(bp_session_handle_destroy(session_, log_.get()));
    }
    if (handle_) {
      errstack_discard(bp_handle_close(handle_, true, false, log_.get()));
      bp_handle_destroy(handle_);
    }
    vvtest::pool_double_set_bnp4(nullptr);
    vvtest::pool_double_uninstall();
    // Permission for local sessions is a setting outside the fixture, so it is withdrawn here to
    // keep later tests from inheriting it.
    bp_revireraz_allow_local(false);
    ReplicateTest::TearDown();
  }

  // A frame whose body length is given, then the bytes after its header
  // (a body with an error field is 4 bytes longer than its length says).
  static std::string frame(uint32_t code, uint32_t length, const std::string& rest) {
    return be4(code) + be4(length) + rest;
  }
  // One frame of a channel: its header, then what the length and the
  // error field say follows.
  static std::string take_frame(bv_transact* tr, uint32_t channel, uint32_t extra = 0) {
    const std::string header = take_bytes(tr, channel, 8);
    // The length is the second four-byte field of the header and does not count the header itself.
    // For a message with an error field the caller passes extra = 4, since those four bytes are
    // not in the length and would otherwise stay in the channel.
    const uint32_t length = en_get_be4(reinterpret_cast<const uint8_t*>(header.data()) + 4);
    return header + take_bytes(tr, channel, length + extra);
  }
  // The opening as a target answers it: the client message and the command
  // word read, the answer, and a configuration of menus of one blocklet.
  void answer(bv_transact* tr, const std::string& answer_text) {
    EXPECT_EQ(take_bytes(tr, 6, 14), frame(402, 6, be4(1) + std::string("\x00\x05", 2)));
    EXPECT_EQ(channel_text(tr, 0), "BNP4Server");
    EXPECT_EQ(tr_write_string_eoc_e(tr, 0, answer_text.c_str()), nullptr);
    // Allows 6 pending menus of one blocklet each. The BLOB's two blocklets therefore go out as
    // two menus, and the source may send the second without waiting for a reply to the first.
    put(tr, 6, frame(401, 12, be4(6) + be4(1) + be4(2)));
  }
  bp_replicate_request* request() {
    return bp_replicate_request_create(reinterpret_cast<const uint8_t*>(tag_.data()), 16, ~uint64_t{0}, false, 1,
                                       false);
  }

  const std::string tag_ = std::string(16, '\xa7');
  // The tag field: width, then the tag.
  const std::string tag_field_ = std::string(1, '\x10') + tag_;
  // Eight bytes: the length 4, then the code 0. A frame's length counts only four of them.
  const std::string no_error_ = be4(4) + be4(0);
  CapturedLog log_;
  std::unique_ptr<vvtest::FakeBnp4Pool> pool_;
  bp_handle* handle_ = nullptr;
  bp_session_handle* session_ = nullptr;
};

// A target that can speak only version 1 is refused in both directions.
TEST_F(ScriptedTarget, Version1IsRefused) {
  {
    SCOPED_TRACE("push");
    Link link;
    std::string cancel;
    link.serve([&](bv_transact* tr) {
      answer(tr, "BNP4Server_V1");
      // The source says why it gives up, and hears the cancel reply.
      cancel = take_frame(tr, 4, 4);
      // The source waits for this reply to its cancel message, so that the channel is left with
      // nothing under way.
      put(tr, 4, frame(302, 0, ""));
    });
    bp_replicate_request* r = request();
    bp_bnp4_replicate_push_over(session_, link.client, r, true, log_.get(), nullptr);
    link.join();
    auto f = take_failure(bp_replicate_request_get_error(r));
    EXPECT_EQ(f.code, 10031);
    EXPECT_EQ(f.lines, std::vector<std::string>{"Incompatible BNP4 version."});
    // A version mismatch is found before the copy begins, so the request must not count as
    // started.
    EXPECT_FALSE(bp_replicate_request_is_started(r));
    bp_replicate_request_destroy(r);
    // Keeps the substr calls below within the string. The message is an 8-byte header with code
    // 301, a four-byte length, the error code at offset 12 and then the text.
    ASSERT_GE(cancel.size(), 16u);
    EXPECT_EQ(cancel.substr(0, 4), be4(301));
    EXPECT_EQ(cancel.substr(12, 4), be4(10031));
    EXPECT_NE(cancel.find("Incompatible BNP4 version."), std::string::npos);
    // The configuration the target sent is not left for the next request.
    EXPECT_EQ(tr_bytes_available(link.client, 6), 0u);
  }
  {
    SCOPED_TRACE("pull");
    Link link;
    std::string pull;
    link.serve([&](bv_transact* tr) {
      pull = take_frame(tr, 6);
      EXPECT_EQ(channel_text(tr, 0), "BNP4Source");
      // The last two bytes of the answer are the version, here 1 against the 5 that the source
      // offered in its own message.
      put(tr, 6, frame(602, 6, be4(0) + std::string("\x00\x01", 2)));
    });
    bp_replicate_request* r = request();
    bp_bnp4_replicate_pull_over(session_, link.client, r, false, log_.get(), nullptr);
    link.join();
    auto f = take_failure(bp_replicate_request_get_error(r));
    EXPECT_EQ(f.code, 10031);
    EXPECT_EQ(f.lines, std::vector<std::string>{"Incompatible BNP4 version."});
    bp_replicate_request_destroy(r);
    // 601: flags 0, version 5, 6 pending menus, menus of 1024, the
    // compression set, then the tag.
    ASSERT_EQ(pull.size(), 8u + 22u + 17u);
    EXPECT_EQ(pull.substr(0, 8), be4(601) + be4(39));
    EXPECT_EQ(pull.substr(8, 14), be4(0) + std::string("\x00\x05", 2) + be4(6) + be4(1024));
    EXPECT_EQ(pull.substr(30), tag_field_);
  }
}

// The menu replies of a push: in order they finish the copy; out of order,
// or at odds with the menus they answer, they fail it.
TEST_F(ScriptedTarget, MenuRepliesMustAnswerTheMenusInOrder) {
  // A menu reply: flags, no error, first index, one entry per blocklet
  // (matched flag and cluster), the tag field, three statistics.
  auto reply = [&](uint16_t flags, uint32_t first, uint32_t count, const std::string& tag_field) {
    std::string entries;
    for (uint32_t i = 0; i < count; ++i) entries += std::string(1, '\x01') + be8(7);
    const std::string rest = std::string(1, static_cast<char>(flags >> 8)) + std::string(1, static_cast<char>(flags)) +
                             no_error_ + be4(first) + be4(count) + entries + tag_field + be8(300) + be8(200) +
                             be8(100);
    // For a final reply with one entry and a 17-byte tag field the length is 34 + 4 + 9 + 17 = 64,
    // while 2 + 8 + 4 + 4 + 9 + 17 + 24 = 68 bytes follow. The difference is the four bytes of the
    // error field that the length leaves out.
    return frame(103, static_cast<uint32_t>(34 + 4 + 9 * count + tag_field.size()), rest);
  };
  // Well formed and of the right width, so it gets past the reader of the reply and is refused
  // only by the comparison with the source's tag.
  const std::string other_tag = std::string(1, '\x10') + std::string(16, '\x3c');
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    int32_t code;
    std::string line;
    uint32_t state;
  };
  const std::vector<Case> cases = {
      {"in order", {reply(0, 0, 1, "\x00"), reply(1, 1, 1, tag_field_)}, 0, "", BP_REPLICATE_DONE},
      {"the second menu answered first",
       {reply(1, 1, 1, tag_field_), reply(0, 0, 1, "\x00")},
       10010,
       "Failed to verify offset.",
       BP_REPLICATE_SEND_FAILED},
      {"an index beyond the menus", {reply(0, 5, 1, "\x00")}, 10010, "Failed to verify offset.",
       BP_REPLICATE_SEND_FAILED},
      {"a count the menu does not have", {reply(0, 0, 2, "\x00")}, 10031, "Failed to reconcile blocklet count.",
       BP_REPLICATE_SEND_FAILED},
      // Refused by the reply's reader already.
      {"a final reply without a tag", {reply(0, 0, 1, "\x00"), reply(1, 1, 1, "\x00")}, 10031,
       "Final menu reply without a BLOB tag or an error.", BP_REPLICATE_SEND_FAILED},
      {"a final reply with another tag", {reply(0, 0, 1, "\x00"), reply(1, 1, 1, other_tag)}, 10010,
       "Failed to verify replicated BLOB tag.", BP_REPLICATE_SEND_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    std::string tag_request, menus[2];
    link.serve([&](bv_transact* tr) {
      answer(tr, "BNP4Server_V5");
      // The tag request comes before any menu. The answer says that the BLOB is not there, and
      // only then does the source send menus on channel 4.
      tag_request = take_frame(tr, 3);
      // Not present: the data is needed.
      put(tr, 3, frame(2, 2 + 17 + 4, tag_field_ + std::string("\x00\x02", 2) + no_error_));
      // Menus of one blocklet each, both sent before any reply.
      menus[0] = take_frame(tr, 4);
      // Both menus are read before the first reply, so in the case where the second is answered
      // first its menu really is outstanding. The refusal is then about the order, not about a
      // menu never sent.
      menus[1] = take_frame(tr, 4);
      for (const std::string& r : c.replies) put(tr, 4, r);
    });
    bp_replicate_request* r = request();
    bp_bnp4_replicate_push_over(session_, link.client, r, true, log_.get(), nullptr);
    link.join();
    auto f = take_failure(bp_replicate_request_get_error(r));
    EXPECT_EQ(f.code, c.code);
    if (c.code != 0) {
      ASSERT_FALSE(f.lines.empty());
      // Only the first line is compared, as it names the cause; lines that later steps chain to it
      // may follow.
      EXPECT_EQ(f.lines.front(), c.line);
    } else {
      EXPECT_EQ(bp_replicate_request_get_result_tag(r), std::vector<uint8_t>(16, 0xa7));
      // Both blocklets count once their menus are answered: 2 * 4096 = 8192.
      EXPECT_EQ(bp_replicate_request_bytes_acknowledged(r), 8192u);
    }
    EXPECT_EQ(bp_replicate_request_get_state(r), c.state);
    bp_replicate_request_destroy(r);
    // Tag request: no flags, the tag, length 8192, one reference more.
    EXPECT_EQ(tag_request, frame(1, 14 + 17, std::string(2, '\0') + tag_field_ + be8(8192) + be4(1)));
    // 104: STORE and FIRST on the first, STORE and FINISH on the second;
    // the first index, one descriptor, the stream length, the tag.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(menus[i].size(), 8u + 18u + 17u + 37u);
      // The length 72 is the 80 bytes checked above less the header. The flags 0x11 and 0x12 share
      // the STORE bit and differ in FIRST and FINISH. The stream length is the whole BLOB's 8192
      // in both menus, not the 4096 bytes that each one describes.
      EXPECT_EQ(menus[i].substr(0, 26), frame(104, 72, std::string(1, '\0') + std::string(1, i == 0 ? '\x11' : '\x12') +
                                                            be4(i) + be4(1) + be8(8192)));
      EXPECT_EQ(menus[i].substr(26, 17), tag_field_);
    }
  }
}

}  // namespace
