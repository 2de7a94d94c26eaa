// Transactions between a client and a server over loopback: requests with
// the status-pair convention, conversations on reused channels, compressed
// channels, link encryption and TLS switched on between transactions,
// pending errors in both forms, typed values and the peer faults the layer
// must turn into errors.
#include "lib_brisvane_c/transact.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact_send.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using bv::nettest::take_text;
using namespace bv::trtest;

// Channel numbers of the request convention. The client writes kCommand and kArgument and the
// server answers on kStatus, kErrorText and kReply, so in these requests no number carries data
// both ways.
constexpr uint32_t kCommand = 0;
constexpr uint32_t kStatus = 1;
constexpr uint32_t kErrorText = 2;
constexpr uint32_t kArgument = 3;
constexpr uint32_t kReply = 4;

// Evaluates expr once and goes on after a failure. The error stack is turned into text only when
// the check fails, as gtest evaluates the streamed part just then. The do-while keeps it one
// statement, which finish() needs for its unbraced ifs.
#define EXPECT_OK(expr)                                \
  do {                                                 \
    error_stack* es_ = (expr);                         \
    EXPECT_EQ(es_, nullptr) << take_text(es_);         \
  } while (0)

// Closing first makes this usable before the peer's EOT: the conversation test calls it in
// mid-transaction and expects the whole message. The string is built from n, so zero bytes inside
// the text survive.
std::string read_text(bv_transact* tr, uint32_t channel) {
  EXPECT_OK(tr_close_channel_e(tr, channel));
  uint64_t n = 0;
  char* bytes = tr_read_all_available(tr, channel, &n);
  std::string text = bytes != nullptr ? std::string(bytes, n) : "";
  // The buffer belongs to the caller, and it is null when the channel held nothing.
  if (bytes != nullptr) mem_free(bytes);
  return text;
}

// The reply's status pair: code on kStatus (exactly four bytes), the error
// stack's wire text on kErrorText. Laid out here as a requester reads it.
error_stack* read_status(bv_transact* tr) {
  EXPECT_OK(tr_close_channel_e(tr, kStatus));
  // The size is checked once the channel has ended, so a status of three or five bytes becomes
  // error 10021 instead of a short or partial read.
  if (tr_bytes_available(tr, kStatus) != 4)
    return errstack_create(10021, "Malformed error code returned by server.");
  uint32_t code = 0;
  EXPECT_OK(tr_read_u32_e(tr, kStatus, &code));
  // On success the empty text that write_status put on kErrorText stays unread; the tr_end_e that
  // follows must still succeed.
  if (code == 0) return nullptr;
  const std::string text = read_text(tr, kErrorText);
  if (text.empty()) return errstack_create(10021, "Malformed error stack returned by server.");
  error_stack* es = errstack_from_text(kErrstackWire, text.c_str());
  // The code from kStatus is set on the rebuilt stack, whatever parsing the text gave it.
  errstack_set_code(es, static_cast<int32_t>(code));
  return es;
}

// Takes ownership of failure and destroys it; null means success. Both channels are ended in
// either case, so a reader that closes them is not left waiting.
void write_status(bv_transact* tr, error_stack* failure) {
  EXPECT_OK(tr_write_u32_e(tr, kStatus, failure != nullptr ? errstack_code(failure) : 0));
  EXPECT_OK(tr_send_eoc_e(tr, kStatus));
  EXPECT_OK(tr_write_string_eoc_e(tr, kErrorText,
                                  failure != nullptr ? errstack_to_text(failure, kErrstackWire) : ""));
  if (failure != nullptr) errstack_destroy(failure);
}

// Both sides' end of a transaction.
void finish(bv_transact* tr, bool send_first) {
  // The two sides must pass opposite values, the client true and the server false. If both waited
  // first, neither EOT would ever be sent and both would stall until the time limit.
  if (send_first) EXPECT_OK(tr_send_eot_e(tr));
  EXPECT_OK(tr_wait_for_eot_e(tr));
  if (!send_first) EXPECT_OK(tr_send_eot_e(tr));
}

// Text that compresses: words from a short list in a seeded order.
std::string text_of(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"blocklet ", "parcel ", "channel ", "transaction "};
  // The output of mt19937 is fixed by the C++ standard, so the same n and seed give the same text
  // on every platform. The 4 below must match the number of words.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 4];
  // The loop can overshoot by up to 11 characters, since the longest word has 12, so the text is
  // cut to exactly n, perhaps inside a word.
  s.resize(n);
  return s;
}

// Two transaction objects on the two ends of one connection. The test body drives client_ on the
// main thread, while serve() runs the server's part on thread_; server_ is left to that thread
// until join() returns.
class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }

  void open(const char* host = "127.0.0.1", uint64_t time_limit_ms = 30000) {
    pair_ = std::make_unique<StreamPair>(host, time_limit_ms);
    // A server stream implies a client stream, because StreamPair accepts only after its connect
    // has succeeded.
    ASSERT_NE(pair_->server, nullptr);
    client_ = tr_create(pair_->client);
    server_ = tr_create(pair_->server);
  }
  // A fatal assertion in open() returns from open() alone; the wrapper passes the failure on, and
  // gtest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }
  void TearDown() override {
    // The order matters: the thread may still be using server_, and the transaction objects work
    // on streams that pair_ owns. The thread is not joinable when join() has already run or
    // serve() was not called.
    if (thread_.joinable()) thread_.join();
    if (client_ != nullptr) tr_destroy(client_);
    if (server_ != nullptr) tr_destroy(server_);
    pair_.reset();
  }

  // Runs the server's side in its own thread (with its own exception state).
  void serve(std::function<void(bv_transact*)> side) {
    // The function object is copied into the thread, but locals it captured by reference are not,
    // so the test must call join() before they go out of scope.
    thread_ = std::thread([this, side] {
      bv_thread_exception_state_create();
      side(server_);
      bv_thread_exception_state_destroy();
    });
  }
  // After the parcels the client still holds have left.
  void join() {
    // Without the push, a last parcel held on the client could leave the server waiting and the
    // join blocked. An error from the push is dropped, so it does not fail the test by itself.
    errstack_discard(tr_push_e(client_));
    thread_.join();
  }

  std::unique_ptr<StreamPair> pair_;
  bv_transact* client_ = nullptr;
  bv_transact* server_ = nullptr;
  std::thread thread_;
};

// Sends two requests over one connection. The first gets status 0 and its block echoed, the second
// gets an error stack and no reply data, which shows that a failed request leaves the connection
// fit for use.
TEST_F(Loopback, RequestsCarryArgumentsRepliesAndStatusPairs) {
  serve([](bv_transact* tr) {
    for (int request = 0; request < 2; ++request) {
      EXPECT_OK(tr_wait_for_eot_e(tr));
      EXPECT_EQ(read_text(tr, kCommand), request == 0 ? "Echo" : "Fail");
      uint8_t u8 = 0;
      uint16_t u16 = 0;
      uint32_t u32 = 0;
      uint64_t u64 = 0;
      // Values carry no type on the channel, so they are read in the order and widths the client
      // wrote them; one wrong width would shift everything after it.
      EXPECT_OK(tr_read_u8_e(tr, kArgument, &u8));
      EXPECT_OK(tr_read_u16_e(tr, kArgument, &u16));
      EXPECT_OK(tr_read_u32_e(tr, kArgument, &u32));
      EXPECT_OK(tr_read_u64_e(tr, kArgument, &u64));
      rope* block = rope_create_from_text("");
      rope* none = rope_create_from_text("");
      EXPECT_OK(tr_read_block_e(tr, kArgument, block));
      // The client wrote a null rope here, which arrives as a block of length 0 and reads back as
      // an empty rope.
      EXPECT_OK(tr_read_block_e(tr, kArgument, none));
      EXPECT_EQ(u8, 0xA1);
      EXPECT_EQ(u16, 0x1234);
      EXPECT_EQ(u32, 0xDEADBEEFu);
      EXPECT_EQ(u64, 0x0102030405060708u);
      EXPECT_STREQ(rope_data(block), "a block");
      EXPECT_TRUE(rope_is_empty(none));
      if (request == 0) {
        write_status(tr, nullptr);
        EXPECT_OK(tr_write_block_e(tr, kReply, block));
      } else {
        error_stack* failure = errstack_create(10017, "first line");
        errstack_add(failure, "second line");
        write_status(tr, failure);
      }
      rope_destroy(block);
      rope_destroy(none);
      // finish() is not used here because the wait was already done at the top of the loop, before
      // the request was read.
      EXPECT_OK(tr_send_eot_e(tr));
      EXPECT_OK(tr_end_e(tr));
    }
  });
  for (int request = 0; request < 2; ++request) {
    EXPECT_OK(tr_write_string_eoc_e(client_, kCommand, request == 0 ? "Echo" : "Fail"));
    EXPECT_OK(tr_write_u8_e(client_, kArgument, 0xA1));
    EXPECT_OK(tr_write_u16_e(client_, kArgument, 0x1234));
    EXPECT_OK(tr_write_u32_e(client_, kArgument, 0xDEADBEEF));
    EXPECT_OK(tr_write_u64_e(client_, kArgument, 0x0102030405060708));
    rope* block = rope_create_from_text("a block");
    EXPECT_OK(tr_write_block_e(client_, kArgument, block));
    EXPECT_OK(tr_write_block_e(client_, kArgument, nullptr));
    // The rope is destroyed before finish() sends the EOT, so the write must already have taken
    // what it needs from it.
    rope_destroy(block);
    finish(client_, true);
    error_stack* status = read_status(client_);
    if (request == 0) {
      EXPECT_EQ(status, nullptr) << take_text(status);
      rope* echoed = rope_create_from_text("");
      EXPECT_OK(tr_read_block_e(client_, kReply, echoed));
      EXPECT_STREQ(rope_data(echoed), "a block");
      rope_destroy(echoed);
    } else {
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(errstack_code(status), 10017);
      // The code stands in front of the first entry, and a line with a dash separates the entries.
      EXPECT_EQ(take_text(status), "[10017] first line\n-\nsecond line");
    }
    EXPECT_OK(tr_end_e(client_));
  }
  join();
  // Numbering starts at 1 and tr_end_e moves it on by one, so two finished requests leave 3.
  EXPECT_EQ(tr_get_number(client_), 3u);
  uint32_t received = 0, sent = 0;
  EXPECT_OK(tr_parcel_counts_e(client_, &received, &sent));
  uint32_t server_received = 0, server_sent = 0;
  // The server's counters are read only after join(), when its thread no longer changes them.
  EXPECT_OK(tr_parcel_counts_e(server_, &server_received, &server_sent));
  EXPECT_EQ(received, server_sent);
  EXPECT_EQ(sent, server_received);
}

// Question and answer travel on the same channel number three times before any EOT. Each message
// ends the channel with an EOC, so the number can be used again only after a reset.
TEST_F(Loopback, ConversationReusesAChannelWithinOneTransaction) {
  constexpr uint32_t kTalk = 5;
  serve([](bv_transact* tr) {
    for (int round = 0; round < 3; ++round) {
      const std::string heard = read_text(tr, kTalk);
      EXPECT_EQ(heard, "question " + std::to_string(round));
      // Both sides reset once a round, straight after reading the peer's message: the server
      // before it answers, the client before its next question.
      EXPECT_OK(tr_reset_channel_e(tr, kTalk));
      EXPECT_OK(tr_write_string_eoc_e(tr, kTalk, ("answer " + std::to_string(round)).c_str()));
    }
    finish(tr, false);
    EXPECT_OK(tr_end_e(tr));
  });
  for (int round = 0; round < 3; ++round) {
    EXPECT_OK(tr_write_string_eoc_e(client_, kTalk, ("question " + std::to_string(round)).c_str()));
    EXPECT_EQ(read_text(client_, kTalk), "answer " + std::to_string(round));
    EXPECT_OK(tr_reset_channel_e(client_, kTalk));
  }
  finish(client_, true);
  EXPECT_OK(tr_end_e(client_));
  join();
}

// A null buffer skips bytes, waiting for them like a read.
TEST_F(Loopback, ExactReadWithoutABufferSkips) {
  constexpr uint32_t kData = 7;
  serve([](bv_transact* tr) {
    bool complete = false;
    uint64_t count = 0;
    // Runs before any wait for the EOT, so the call itself has to wait for the data. It drops
    // "abcdef" and still reports 6, which leaves "ghij" for the next read.
    EXPECT_OK(tr_read_exact_e(tr, kData, nullptr, 6, &complete, &count));
    EXPECT_TRUE(complete);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(read_text(tr, kData), "ghij");
    finish(tr, false);
    EXPECT_OK(tr_end_e(tr));
  });
  EXPECT_OK(tr_write_string_eoc_e(client_, kData, "abcdefghij"));
  finish(client_, true);
  EXPECT_OK(tr_end_e(client_));
  join();
}

TEST_F(Loopback, CompressedChannelEndingOnABufferBoundary) {
  constexpr uint32_t kData = 6;
  // Exactly one full default buffer: it leaves when written, so closing
  // the channel sends an empty compressed piece.
  const std::string data = text_of(20480, 6) + text_of(20480, 7);
  serve([&data](bv_transact* tr) {
    // Compression is set separately at both ends. The reader turns decompression on before its
    // first read and names no algorithm; the writer picks LZJB.
    tr_set_channel_decompress(tr, kData);
    EXPECT_EQ(read_text(tr, kData), data);
    finish(tr, false);
    EXPECT_OK(tr_end_e(tr));
  });
  tr_set_channel_compress(client_, kData, BV_COMPRESS_LZJB);
  EXPECT_OK(tr_write_e(client_, kData, data.data(), data.size()));
  EXPECT_OK(tr_send_eoc_e(client_, kData));
  finish(client_, true);
  EXPECT_OK(tr_end_e(client_));
  join();
  // The count covers all the client sent, parcel headers and EOT included, and must still stay
  // below the 40960 bytes of text.
  EXPECT_LT(cs_get_bytes_sent(pair_->client), data.size());
}

// One case of the encryption test. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct LinkCipher {
  const char* name;
  uint32_t cipher;
  size_t key_length;
};

class LinkEncryption : public Loopback, public ::testing::WithParamInterface<LinkCipher> {};

TEST_P(LinkEncryption, SwitchedOnBetweenTransactions) {
  const LinkCipher c = GetParam();
  std::string key(c.key_length, '\0');
  // Gives the bytes 1, 8, 15 and so on, up to 31 * 7 + 1 = 218 for the 32-byte key, so none
  // overflows. Both sides get the same key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  const std::string payload = text_of(300000, 9);
  serve([&](bv_transact* tr) {
    finish(tr, false);
    // The switch sits between the exchange of EOTs and tr_end_e on both sides. Were the two sides
    // to switch at different points, one would read encrypted parcels as plain ones or the
    // reverse.
    tr_start_encryption(tr, c.cipher, key.data(), key.size());
    EXPECT_OK(tr_end_e(tr));
    EXPECT_EQ(read_text(tr, kArgument), payload);
    EXPECT_OK(tr_write_string_eoc_e(tr, kReply, "encrypted reply"));
    finish(tr, false);
    EXPECT_OK(tr_end_e(tr));
  });
  finish(client_, true);
  tr_start_encryption(client_, c.cipher, key.data(), key.size());
  EXPECT_OK(tr_end_e(client_));
  // Taken after the switch, so the plain parcels of the first transaction do not count in the
  // check at the end.
  const uint64_t before = cs_get_bytes_sent(pair_->client);
  EXPECT_OK(tr_write_string_eoc_e(client_, kArgument, payload.c_str()));
  finish(client_, true);
  EXPECT_EQ(read_text(client_, kReply), "encrypted reply");
  EXPECT_OK(tr_end_e(client_));
  join();
  // AES works on blocks of 16 bytes, so whatever was sent since the switch must be a whole number
  // of blocks. The 300000-byte payload spreads this over several buffers.
  EXPECT_EQ((cs_get_bytes_sent(pair_->client) - before) % 16, 0u);
}

// AES-128 itself uses a 16-byte key, but its case passes 20 bytes, so a key longer than the cipher
// needs has to be accepted too.
INSTANTIATE_TEST_SUITE_P(Ciphers, LinkEncryption,
                         ::testing::Values(LinkCipher{"Aes128", BV_CIPHER_AES128_CBC, 20},
                                           LinkCipher{"Aes256", BV_CIPHER_AES256_CBC, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loopback, TlsSwitchedOnBetweenTransactions) {
  const bv::nettest::Pki& pki = bv::nettest::pki();
  if (pki.dir.empty()) GTEST_SKIP() << "the openssl command could not make certificates";
  // SetUp has already opened a pair on the default address, so that one is taken down before
  // another is opened.
  TearDown();
  // Cleared because open() may fail before it sets them, and the later TearDown would then destroy
  // the old objects again.
  client_ = server_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(open("127.0.0.4"));
  bv_security_credentials *client_creds = nullptr, *server_creds = nullptr;
  EXPECT_OK(bv_security_credentials_create(pki.ca.c_str(), pki.client_cert.c_str(),
                                           pki.client_key.c_str(), nullptr, &client_creds));
  EXPECT_OK(bv_security_credentials_create(pki.ca.c_str(), pki.server_cert.c_str(),
                                           pki.server_key.c_str(), nullptr, &server_creds));
  // Checked before the thread starts, because leaving the test here needs no join.
  ASSERT_NE(server_creds, nullptr);
  serve([server_creds](bv_transact* tr) {
    finish(tr, false);
    // The handshake needs both ends at once: this call runs in the server's thread while the
    // client makes its connect call. As with encryption, it comes after the EOTs and before
    // tr_end_e.
    EXPECT_OK(tr_secure_accept_e(tr, server_creds));
    EXPECT_OK(tr_end_e(tr));
    EXPECT_EQ(read_text(tr, kArgument), "over TLS");
    EXPECT_OK(tr_write_string_eoc_e(tr, kReply, "secured"));
    finish(tr, false);
    EXPECT_OK(tr_end_e(tr));
  });
  finish(client_, true);
  EXPECT_OK(tr_secure_connect_e(client_, client_creds));
  EXPECT_OK(tr_end_e(client_));
  EXPECT_TRUE(cs_is_secure(pair_->client));
  EXPECT_OK(tr_write_string_eoc_e(client_, kArgument, "over TLS"));
  finish(client_, true);
  EXPECT_EQ(read_text(client_, kReply), "secured");
  EXPECT_OK(tr_end_e(client_));
  join();
  tr_destroy(client_);
  tr_destroy(server_);
  // The transactions are destroyed here, ahead of the credentials; null pointers keep TearDown
  // from destroying them twice.
  client_ = server_ = nullptr;
  bv_security_credentials_destroy(client_creds);
  bv_security_credentials_destroy(server_creds);
}

// No serve() call is made, so the connection exists but nobody answers. The 300 ms limit also
// covers connecting and accepting.
TEST_F(Loopback, ClientFacingASilentServerFailsAfterItsTimeLimit) {
  TearDown();
  client_ = server_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(open("127.0.0.1", 300));
  EXPECT_OK(tr_write_string_eoc_e(client_, kCommand, "Ping"));
  EXPECT_OK(tr_send_eot_e(client_));
  error_stack* es = tr_wait_for_eot_e(client_);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50004);
  const std::string text = take_text(es);
  EXPECT_NE(text.find("Timeout after"), std::string::npos) << text;
  // The match stops at the colon because the port differs from run to run.
  EXPECT_NE(text.find("reading from network socket: 127.0.0.1:"), std::string::npos) << text;
}

TEST_F(Loopback, ObservationsDescribeTheTransaction) {
  bv_observe_t* observe = tr_get_observe(client_);
  // The entries are refreshed by this call, so it has to come before any value is read.
  EXPECT_OK(bv_observe_update(observe));
  auto value = [observe](const char* description) {
    bv_observe_data_t entry;
    bv_observe_get_value(observe, description, 0, &entry);
    return std::string(entry.value);
  };
  EXPECT_EQ(value("Transaction Number"), "1");
  EXPECT_EQ(value("Transaction Remote Address"), "127.0.0.1");
  // The ports are compared with what the server's stream reports, crosswise: the client's remote
  // port is the server's local one.
  EXPECT_EQ(value("Transaction Remote Port"), std::to_string(cs_get_local_port(pair_->server)));
  EXPECT_EQ(value("Transaction Local Port"), std::to_string(cs_get_remote_port(pair_->server)));
  EXPECT_EQ(value("Transaction Total Tx"), "0");
  // Adding or removing an observation means changing this count.
  EXPECT_EQ(bv_observe_count(observe), 9u);
}

TEST_F(Loopback, ChannelCountAndMisuse) {
  EXPECT_EQ(tr_get_channel_count(client_), 16u);
  // The call returns the count in effect: 40 is not accepted and leaves 16, while 32 is taken.
  EXPECT_EQ(tr_set_channel_count(client_, 40), 16u);
  EXPECT_EQ(tr_set_channel_count(client_, 32), 32u);
  EXPECT_BV_ASSERT(tr_set_channel_count(client_, 0), "Must have some channels.");
  // Ending a transaction before the peer's EOT is a caller's mistake, so it asserts instead of
  // returning an error stack.
  EXPECT_BV_ASSERT((void)tr_end_e(client_), "EOT not yet received.");
  EXPECT_BV_ASSERT(tr_wake_channel(client_, 1), "Transact receive threads not enabled");
}

// ---- Against a hand-driven peer ------------------------------------------

class HandPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  // The peer is a plain socket, so these tests need no second thread: crafted parcels are written
  // first and wait in the socket until tr_ reads them.
  void SetUp() override {
    ASSERT_NE(peer_.cs, nullptr);
    tr_ = tr_create(peer_.cs);
  }
  void TearDown() override { tr_destroy(tr_); }
  RawPeer peer_;
  bv_transact* tr_ = nullptr;
};

TEST_F(HandPeer, TypedValuesAreBigEndianOnTheWire) {
  // Without buffering each write becomes a parcel of its own, here numbers 1 to 3. The zero filler
  // makes prefix and padding equal to what craft() produces.
  tr_set_buffering(tr_, 1, TR_BUFFER_NONE, 0);
  transact_send_set_filler(tr_get_send_side(tr_), [](void*, uint8_t* b, size_t n) { memset(b, 0, n); },
                           nullptr);
  EXPECT_OK(tr_write_u16_e(tr_, 1, 0x1234));
  EXPECT_OK(tr_write_block_e(tr_, 1, nullptr));
  EXPECT_OK(tr_write_u64_e(tr_, 1, 0x0102030405060708));
  // With blocks of 8 the parcels take 32, 32 and 40 bytes, 104 in all. The null block is just its
  // four-byte length of zero.
  const Bytes expected = concat({craft(1, 1, 1, 0, hex_bytes("1234")), craft(2, 1, 1, 0, hex_bytes("00000000")),
                                 craft(3, 1, 1, 0, hex_bytes("0102030405060708"))});
  // Parcels are held until this side waits or pushes.
  EXPECT_OK(tr_push_e(tr_));
  EXPECT_EQ(peer_.read(expected.size()), expected);
}

TEST_F(HandPeer, ValuesCutShortByTheChannelsEnd) {
  // Channel 2 ends after two bytes of a four-byte value, channel 3 holds a block of length 0, and
  // channel 4 announces 10 bytes but carries three.
  peer_.write(concat({craft(1, 1, 2, TR_PARCEL_EOC, hex_bytes("0102")),
                      craft(2, 1, 3, TR_PARCEL_EOC, hex_bytes("00000000")),
                      craft(3, 1, 4, TR_PARCEL_EOC, hex_bytes("0000000a616263"))}));
  uint32_t value = 7;
  error_stack* es = tr_read_u32_e(tr_, 2, &value);
  EXPECT_EQ(take_text(es), "[50004] Error reading 4 byte value.");
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(value, 7u);
  es = tr_read_u32_available_e(tr_, 2, &value);
  EXPECT_EQ(take_text(es), "[50004] Error reading 4 byte value.");
  // A short value is reported to the caller only; it does not become the transaction's pending
  // error, so the other channels stay readable.
  EXPECT_FALSE(tr_has_error(tr_));
  // A block of length 0 is an empty rope; nothing left is no buffer.
  rope* block = rope_create_from_text("");
  EXPECT_OK(tr_read_block_e(tr_, 3, block));
  EXPECT_TRUE(rope_is_empty(block));
  uint64_t n = 1;
  EXPECT_EQ(tr_read_all_available(tr_, 3, &n), nullptr);
  EXPECT_EQ(n, 0u);
  // A block whose bytes end early is an error of its own.
  es = tr_read_block_e(tr_, 4, block);
  EXPECT_EQ(take_text(es), "[50004] Error reading block.");
  EXPECT_FALSE(tr_has_error(tr_));
  rope_destroy(block);
}

TEST_F(HandPeer, RaisingBlockReadRaisesWhenTheChannelEndsInside) {
  peer_.write(craft(1, 1, 4, TR_PARCEL_EOC, hex_bytes("0000000a6162")));
  struct Call {
    bv_transact* tr;
    rope* block;
  } call{tr_, rope_create_from_text("")};
  // The rope is created and destroyed outside the body, because a raise jumps out of the body and
  // skips whatever follows the read.
  EXPECT_TRUE(raises_tr_error(
      [](void* a) {
        auto* c = static_cast<Call*>(a);
        tr_read_block(c->tr, 4, c->block);
      },
      &call));
  rope_destroy(call.block);
  EXPECT_FALSE(tr_has_error(tr_));
}

TEST_F(HandPeer, InputAfterThePeersEotIsAProtocolError) {
  peer_.write(craft(1, 1, 0, TR_PARCEL_EOT, {}));
  EXPECT_OK(tr_wait_for_eot_e(tr_));
  bool received = true;
  // The peer sent nothing after its EOT, so the error comes from the state and not from a parcel.
  // Starting received at true shows that the call clears it.
  error_stack* es = tr_poll_receive_timeout_e(tr_, 1000, &received);
  EXPECT_FALSE(received);
  EXPECT_EQ(take_text(es), "[50004] Called when input stream in EOT state.");
  EXPECT_EQ(tr_poll(tr_), -1);
}

TEST_F(HandPeer, EarlyEotMakesPollFail) {
  peer_.write(craft(1, 1, 0, TR_PARCEL_EOT, {}));
  EXPECT_OK(tr_receive_parcel_e(tr_));
  // tr_poll has no error stack to return, so it gives -1 and the reason is fetched from the
  // pending error.
  EXPECT_EQ(tr_poll(tr_), -1);
  EXPECT_EQ(take_text(tr_get_error_copy(tr_)), "[50004] Called when input stream in EOT state.");
}

TEST_F(HandPeer, PendingErrorIsReturnedRaisedAndNeverReplaced) {
  tr_set_buffering(tr_, 1, TR_BUFFER_NONE, 0);
  bv_socket_shutdown(peer_.peer, 2);
  const std::string big(65536, 'x');
  error_stack* first = nullptr;
  // The first writes may still succeed into the kernel's buffers after the shutdown, so up to 64
  // pieces of 64 KiB, 4 MiB in all, are tried until one fails.
  for (int i = 0; i < 64 && first == nullptr; ++i)
    first = tr_write_e(tr_, 1, big.data(), big.size());
  ASSERT_NE(first, nullptr);
  const std::string text = take_text(first);
  EXPECT_NE(text.find("Error writing parcel to client server."), std::string::npos) << text;
  const uint64_t sent = cs_get_bytes_sent(peer_.cs);
  // From here on the calls return the first error's text unchanged, and the byte count below shows
  // that nothing more reaches the socket.
  EXPECT_EQ(take_text(tr_write_u32_e(tr_, 1, 5)), text);
  EXPECT_EQ(take_text(tr_send_eot_e(tr_)), text);
  EXPECT_EQ(take_text(tr_end_e(tr_)), text);
  EXPECT_EQ(take_text(tr_receive_parcel_e(tr_)), text);
  EXPECT_EQ(cs_get_bytes_sent(peer_.cs), sent);
  EXPECT_EQ(tr_bytes_available(tr_, 1), 0u);
  bv_transact* tr = tr_;
  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  for (void (*body)(void*) : {+[](void* t) { tr_write(static_cast<bv_transact*>(t), 1, "y", 1); },
                              +[](void* t) { tr_send_eot(static_cast<bv_transact*>(t)); },
                              +[](void* t) { tr_end(static_cast<bv_transact*>(t)); },
                              +[](void* t) { tr_wait_for_eot(static_cast<bv_transact*>(t)); },
                              +[](void* t) { tr_poll_receive(static_cast<bv_transact*>(t)); }})
    EXPECT_TRUE(raises_tr_error(body, tr));
  // Raising the error does not use it up; it is still pending with the same text.
  EXPECT_EQ(take_text(tr_get_error_copy(tr_)), text);
  // Once raised, the observations report the failure too.
  error_stack* es = bv_observe_update(tr_get_observe(tr_));
  EXPECT_EQ(take_text(es), text);
}

}  // namespace
