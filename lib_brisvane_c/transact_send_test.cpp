// Parcels on the wire, pinned by bytes laid out by hand from the documented
// table (CRCs by zlib, ciphers by the openssl command), and the channel
// buffering that decides when they leave.
#include "lib_brisvane_c/transact_send.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using bv::nettest::take_text;
using namespace bv::trtest;

Bytes run(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Expected parcels built the way the sender should, from a filler model of
// its own: prefix and padding take the model's next bytes in that order.
class Model {
 public:
  explicit Model(size_t block = 8) : block_(block) {}
  void set_block(size_t block) { block_ = block; }
  Bytes next(uint32_t number, uint32_t transaction, uint16_t channel, uint16_t flags,
             const Bytes& data) {
    const size_t prefix = (block_ - 20 % block_) % block_;
    const size_t padding = (block_ - (data.size() + 4) % block_) % block_;
    Bytes p = take(prefix);
    Bytes d = take(padding);
    return parcel(p, number, transaction, channel, flags, data, d);
  }

 private:
  Bytes take(size_t n) {
    Bytes b(n);
    counting_fill(&filler_, b.data(), n);
    return b;
  }
  size_t block_;
  CountingFiller filler_;
};

class ParcelGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    ASSERT_NE(peer_.cs, nullptr);
    ASSERT_EQ(transact_send_create(peer_.cs, &send_), nullptr);
    transact_send_set_filler(send_, counting_fill, &filler_);
  }
  void TearDown() override {
    if (send_ != nullptr) transact_send_destroy(send_);
  }

  void send(uint32_t channel, uint32_t transaction, uint16_t flags, const Bytes& data) {
    error_stack* es = send_parcel(send_, channel, transaction, flags,
                                  data.empty() ? nullptr : data.data(), data.size());
    ASSERT_EQ(es, nullptr) << take_text(es);
  }

  // Parcels are held until pushed: the test pushes before it reads.
  void expect_wire(const Bytes& expected) {
    error_stack* es = transact_send_push(send_);
    ASSERT_EQ(es, nullptr) << take_text(es);
    EXPECT_EQ(transact_send_held(send_), 0u);
    EXPECT_EQ(peer_.read(expected.size()), expected);
    EXPECT_TRUE(peer_.read_available(0).empty());
  }

  // The next n filler bytes, as the sender will take them.
  Bytes filler_bytes(size_t n) {
    Bytes b(n);
    counting_fill(&model_filler_, b.data(), n);
    return b;
  }

  RawPeer peer_;
  transact_send* send_ = nullptr;
  CountingFiller filler_;
  CountingFiller model_filler_;
};

TEST_F(ParcelGolden, TheFortyByteExampleAndTheEot) {
  send(3, 1, 0, bytes_of("0123456789"));
  // 4 prefix bytes, header (parcel 1, transaction 1, channel 3, no flags,
  // 10 bytes), header CRC, data, 2 padding bytes, trailer CRC.
  expect_wire(hex_bytes("80818283" "00000001" "00000001" "0003" "0000" "0000000a" "70aea082"
                        "30313233343536373839" "8485" "d43beed9"));
  send(0, 1, TR_PARCEL_EOT, {});
  expect_wire(hex_bytes("86878889" "00000002" "00000001" "0000" "0004" "00000000" "d08f151f"
                        "8a8b8c8d" "311f634b"));
  EXPECT_EQ(transact_send_parcel_count(send_), 2u);
}

TEST_F(ParcelGolden, EmptyEndOfChannelPlainAndCompressed) {
  send(5, 7, TR_PARCEL_EOC, {});
  Bytes plain = parcel(run(0x80, 4), 1, 7, 5, TR_PARCEL_EOC, {}, run(0x84, 4));
  ASSERT_EQ(plain.size(), 32u);
  expect_wire(plain);

  // A compressed channel's empty piece is a stored block of nothing.
  transact_send_set_compress(send_, 5, BV_COMPRESS_LZJB);
  send(5, 7, TR_PARCEL_EOC, {});
  expect_wire(parcel(run(0x88, 4), 2, 7, 5, TR_PARCEL_EOC | TR_PARCEL_COMPRESSED,
                     stored_header(0), run(0x8c, 4)));
}

TEST_F(ParcelGolden, IncompressiblePieceTravelsAsStoredBlock) {
  transact_send_set_compress(send_, 1, BV_COMPRESS_LZJB);
  const Bytes piece = noise(262144, 11);
  send(1, 1, 0, piece);
  const Bytes data = concat({stored_header(262144), piece});
  ASSERT_EQ(data.size(), 262176u);
  const Bytes expected = parcel(run(0x80, 4), 1, 1, 1, TR_PARCEL_COMPRESSED, data, run(0x84, 4));
  ASSERT_EQ(expected.size(), 262208u);
  expect_wire(expected);
}

// Data the caller knows does not compress: a compressed channel carries
// the stored block the coder's failed attempt would give (for noise, the
// very bytes of the ordinary send), even for data that would compress; an
// uncompressed channel carries the plain parcel.
TEST_F(ParcelGolden, KnownIncompressibleDataTravelsAsStoredBlockWithoutACoderAttempt) {
  struct Case {
    const char* name;
    bool compressed_channel;
    Bytes data;
  };
  const Case cases[] = {
      {"noise", true, noise(262144, 11)},
      {"compressible run", true, Bytes(5000, 'a')},
      {"one byte", true, bytes_of("x")},
      {"uncompressed channel", false, Bytes(5000, 'a')},
  };
  uint32_t number = 0;
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Case& c = cases[k];
    const uint32_t channel = 10 + k;
    if (c.compressed_channel) transact_send_set_compress(send_, channel, BV_COMPRESS_LZJB);
    const Bytes prefix = filler_bytes(4);
    error_stack* es = send_parcel_incompressible(send_, channel, 1, 0, c.data.data(), c.data.size());
    ASSERT_EQ(es, nullptr) << take_text(es);
    const Bytes data = c.compressed_channel ? concat({stored_header(static_cast<uint32_t>(c.data.size())), c.data})
                                            : c.data;
    const Bytes padding = filler_bytes((8 - (data.size() + 4) % 8) % 8);
    expect_wire(parcel(prefix, ++number, 1, static_cast<uint16_t>(channel),
                       c.compressed_channel ? TR_PARCEL_COMPRESSED : 0, data, padding));
  }
  // The ordinary send of the same noise: the same parcel body.
  transact_send_set_compress(send_, 20, BV_COMPRESS_LZJB);
  const Bytes prefix = filler_bytes(4);
  send(20, 1, 0, cases[0].data);
  expect_wire(parcel(prefix, ++number, 1, 20, TR_PARCEL_COMPRESSED,
                     concat({stored_header(262144), cases[0].data}), filler_bytes(4)));
}

TEST_F(ParcelGolden, DataCrcOffLeavesDataOutOfTheTrailer) {
  transact_send_crc_off(send_, 4);
  send(4, 1, 0, bytes_of("abc"));
  // Flag 0x8; the trailer covers prefix, header and header CRC only.
  expect_wire(parcel(run(0x80, 4), 1, 1, 4, TR_PARCEL_NO_DATA_CRC, bytes_of("abc"), run(0x84, 1)));
  transact_send_crc_on(send_);
  send(4, 1, 0, bytes_of("abc"));
  expect_wire(parcel(run(0x85, 4), 2, 1, 4, 0, bytes_of("abc"), run(0x89, 1)));
}

struct CipherCase {
  const char* openssl_name;
  uint32_t cipher;
  size_t key_bytes;  // handed over; the cipher uses the first key-length bytes
  size_t used_bytes;
  bool lane = false;  // ciphered and written on the send lane
};

class EncryptedParcels : public ParcelGolden, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(EncryptedParcels, EqualOpensslOverThePlainParcels) {
  const CipherCase& c = GetParam();
  const Bytes key = run(1, c.key_bytes);
  Model model;
  if (c.lane) {
    ASSERT_TRUE(transact_send_start_lane(send_));
  }
  send(2, 1, 0, bytes_of("before"));
  Bytes first = model.next(1, 1, 2, 0, bytes_of("before"));
  transact_send_encrypt(send_, c.cipher, key.data(), key.size());
  send(2, 1, 0, bytes_of("secret"));
  // A large stored block, built in the parcel and encrypted there.
  transact_send_set_compress(send_, 3, BV_COMPRESS_LZJB);
  const Bytes piece = noise(65536, 5);
  error_stack* es = send_parcel_incompressible(send_, 3, 1, 0, piece.data(), piece.size());
  ASSERT_EQ(es, nullptr) << take_text(es);
  send(0, 1, TR_PARCEL_EOT, {});
  if (c.lane) {
    es = transact_send_settle_lane(send_);
    ASSERT_EQ(es, nullptr) << take_text(es);
  }
  model.set_block(16);
  const Bytes second = model.next(2, 1, 2, 0, bytes_of("secret"));
  const Bytes stored = model.next(3, 1, 3, TR_PARCEL_COMPRESSED, concat({stored_header(65536), piece}));
  const Bytes third = model.next(4, 1, 0, TR_PARCEL_EOT, {});
  ASSERT_EQ(second.size(), 48u);  // 12-byte prefix, padding to 16
  ASSERT_EQ(stored.size(), 65616u);  // 12 + 20 + 32 + 65536 + 12 padding + 4
  ASSERT_EQ(third.size(), 48u);
  const Bytes cipher_text =
      openssl_enc(c.openssl_name, Bytes(key.begin(), key.begin() + c.used_bytes),
                  concat({second, stored, third}));
  if (cipher_text.empty()) GTEST_SKIP() << "the openssl command is not available";
  expect_wire(concat({first, cipher_text}));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, EncryptedParcels,
                         ::testing::Values(CipherCase{"aes-128-cbc", BV_CIPHER_AES128_CBC, 20, 16},
                                           CipherCase{"aes-256-cbc", BV_CIPHER_AES256_CBC, 32, 32},
                                           CipherCase{"aes-128-cbc", BV_CIPHER_AES128_CBC, 20, 16, true},
                                           CipherCase{"aes-256-cbc", BV_CIPHER_AES256_CBC, 32, 32, true}));

// Many parcels of mixed sizes through the send lane, several times its
// slabs, read as they come: the wire is the plain parcels in the order
// sent, ciphered as one chain.
TEST_F(ParcelGolden, LaneKeepsTheOrderAcrossItsSlabs) {
  const Bytes key = run(7, 32);
  ASSERT_TRUE(transact_send_start_lane(send_));
  transact_send_encrypt(send_, BV_CIPHER_AES256_CBC, key.data(), key.size());
  Model model(16);
  std::mt19937 rng(11);
  Bytes plain;
  std::vector<Bytes> pieces;
  for (uint32_t n = 1; plain.size() < (9u << 20); ++n) {
    // Now and then a parcel bigger than a slab's room at the end, or empty.
    const size_t length = n % 17 == 0 ? 0 : n % 5 == 0 ? 262144 : rng() % 70000;
    pieces.push_back(noise(length, n));
    const Bytes expected = model.next(n, 3, 1, 0, pieces.back());
    plain.insert(plain.end(), expected.begin(), expected.end());
  }
  Bytes wire;
  std::thread reader([&] { wire = peer_.read(plain.size()); });
  for (const Bytes& piece : pieces) send(1, 3, 0, piece);
  error_stack* es = transact_send_settle_lane(send_);
  EXPECT_EQ(es, nullptr) << take_text(es);
  reader.join();
  EXPECT_EQ(transact_send_parcel_count(send_), pieces.size());
  const Bytes cipher_text = openssl_enc("aes-256-cbc", key, plain);
  if (cipher_text.empty()) GTEST_SKIP() << "the openssl command is not available";
  EXPECT_TRUE(wire == cipher_text) << "the wire differs from the parcels in order";
  EXPECT_TRUE(peer_.read_available(0).empty());
}

class FailedWrite : public ParcelGolden, public ::testing::WithParamInterface<bool> {};

// On the send lane the failure comes back from a later send, or from the
// settle.
TEST_P(FailedWrite, NamesTheConnection) {
  if (GetParam()) {
    ASSERT_TRUE(transact_send_start_lane(send_));
  }
  bv_socket_shutdown(peer_.peer, 2);
  error_stack* es = nullptr;
  const Bytes data = noise(65536, 3);
  for (int i = 0; i < 64 && es == nullptr; ++i)
    es = send_parcel(send_, 1, 1, 0, data.data(), data.size());
  if (es == nullptr) es = transact_send_push(send_);
  if (es == nullptr) es = transact_send_settle_lane(send_);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50004);
  const std::string text = take_text(es);
  EXPECT_NE(text.find("Error writing data to network socket: 127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_NE(text.rfind("Error writing parcel to client server."), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Lane, FailedWrite, ::testing::Bool());

// Our end of the connection: the socket whose ports are the peer's, the
// other way round.
int own_descriptor(int peer) {
  sockaddr_in near{}, far{};
  socklen_t length = sizeof near;
  if (getsockname(peer, reinterpret_cast<sockaddr*>(&near), &length) != 0) return -1;
  length = sizeof far;
  if (getpeername(peer, reinterpret_cast<sockaddr*>(&far), &length) != 0) return -1;
  return bv::nettest::find_socket(ntohs(far.sin_port), ntohs(near.sin_port));
}

// Our side's writes fail while the peer stays, silent: the lane ends the
// connection, so a receive waiting for an answer that can never come wakes
// (here reads wait without limit, as on a server) and reports the failed
// write, not the closed connection it saw.
TEST(SendLane, AReaderWaitingForAnAnswerWakesWhenTheLaneFails) {
  bv::nettest::init();
  RawPeer peer;
  ASSERT_NE(peer.cs, nullptr);
  cs_set_read_deadline(peer.cs, false);
  const int own = own_descriptor(peer.fd());
  ASSERT_GE(own, 0);
  ASSERT_EQ(shutdown(own, SHUT_WR), 0);
  bv_transact* tr = tr_create(peer.cs);
  ASSERT_TRUE(tr_start_send_lane(tr));
  const Bytes data = noise(100000, 9);
  error_stack* es = tr_write_e(tr, 1, data.data(), data.size());
  if (es == nullptr) es = tr_flush_e(tr, 1);
  ASSERT_EQ(es, nullptr) << take_text(es);
  // A receive that never wakes would hold the test until its time-out:
  // after 20 s the test shuts the socket down itself, and fails.
  std::promise<void> woke;
  std::atomic<bool> forced{false};
  std::thread watchdog([&forced, own, done = woke.get_future()] {
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      forced = true;
      shutdown(own, SHUT_RDWR);
    }
  });
  es = tr_receive_parcel_e(tr);
  woke.set_value();
  watchdog.join();
  EXPECT_FALSE(forced) << "the receive woke only when the test shut the socket down";
  ASSERT_NE(es, nullptr);
  const std::string text = take_text(es);
  EXPECT_NE(text.find("Error writing parcel to client server."), std::string::npos) << text;
  es = tr_stop_send_lane_e(tr);
  EXPECT_NE(es, nullptr);
  errstack_discard(es);
  tr_destroy(tr);
}

TEST_F(ParcelGolden, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT((void)send_parcel(send_, 0, 1, TR_PARCEL_EOT | TR_PARCEL_EOC, nullptr, 0),
                   "transact_send.send_parcel: EOT+EOC.");
  const Bytes one = bytes_of("x");
  EXPECT_BV_ASSERT((void)send_parcel(send_, 0, 1, TR_PARCEL_EOT, one.data(), 1),
                   "transact.send_parcel: EOT and (blk_len>0).");
  EXPECT_BV_ASSERT(transact_send_set_compress(send_, 1, BV_COMPRESS_NONE),
                   "Compress type \"none\" not supported.");
  transact_send_set_compress(send_, 1, BV_COMPRESS_LZJB);
  EXPECT_BV_ASSERT(transact_send_set_compress(send_, 1, BV_COMPRESS_GZIP),
                   "Enabling compression when already enabled.");
  const Bytes key(16, 7);
  transact_send_encrypt(send_, BV_CIPHER_AES128_CBC, key.data(), key.size());
  EXPECT_BV_ASSERT(transact_send_encrypt(send_, BV_CIPHER_AES128_CBC, key.data(), key.size()),
                   "transact_send_encrypt: Encryption already on.");
}

// ---- Channel buffering --------------------------------------------------

class ChannelOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    ASSERT_NE(peer_.cs, nullptr);
    tr_ = tr_create(peer_.cs);
    ASSERT_FALSE(tr_has_error(tr_));
    transact_send_set_filler(tr_get_send_side(tr_), counting_fill, &filler_);
  }
  void TearDown() override {
    if (tr_ != nullptr) tr_destroy(tr_);
  }
  void write(uint32_t channel, const Bytes& data) {
    error_stack* es = tr_write_e(tr_, channel, data.data(), data.size());
    ASSERT_EQ(es, nullptr) << take_text(es);
  }
  // Parcels built are held until pushed: each check pushes first, so it
  // sees every parcel built so far.
  void push() {
    error_stack* es = tr_push_e(tr_);
    ASSERT_EQ(es, nullptr) << take_text(es);
  }
  void expect_wire(const Bytes& expected) {
    push();
    EXPECT_EQ(peer_.read(expected.size()), expected);
    EXPECT_TRUE(peer_.read_available(0).empty());
  }
  void expect_nothing() {
    push();
    EXPECT_TRUE(peer_.read_available(50).empty());
  }

  RawPeer peer_;
  bv_transact* tr_ = nullptr;
  CountingFiller filler_;
  Model model_;
};

struct RegimeCase {
  uint32_t regime;  // 0: the default
  size_t leaves_at;
};

class BufferingRegimes : public ChannelOutput, public ::testing::WithParamInterface<RegimeCase> {};

TEST_P(BufferingRegimes, BytesLeaveOnceTheBufferPassesItsSize) {
  const RegimeCase& c = GetParam();
  if (c.regime != 0) tr_set_buffering(tr_, 2, c.regime, 0);
  const Bytes data = noise(c.leaves_at, c.leaves_at);
  write(2, Bytes(data.begin(), data.end() - 1));
  expect_nothing();
  write(2, Bytes(data.end() - 1, data.end()));
  expect_wire(model_.next(1, 1, 2, 0, data));
}

INSTANTIATE_TEST_SUITE_P(Regimes, BufferingRegimes,
                         ::testing::Values(RegimeCase{0, 20480}, RegimeCase{TR_BUFFER_LINE, 1024},
                                           RegimeCase{TR_BUFFER_2K, 2048},
                                           RegimeCase{TR_BUFFER_20K, 20480},
                                           RegimeCase{TR_BUFFER_128K, 131072},
                                           RegimeCase{TR_BUFFER_256K, 262144}));

TEST_F(ChannelOutput, LineRegimeSendsAtNewline) {
  tr_set_buffering(tr_, 1, TR_BUFFER_LINE, 0);
  write(1, bytes_of("abc"));
  expect_nothing();
  write(1, bytes_of("\n"));
  expect_wire(model_.next(1, 1, 1, 0, bytes_of("abc\n")));
}

TEST_F(ChannelOutput, UnbufferedSendsEveryWrite) {
  tr_set_buffering(tr_, 1, TR_BUFFER_NONE, 0);
  write(1, bytes_of("a"));
  write(1, bytes_of("bc"));
  expect_wire(concat({model_.next(1, 1, 1, 0, bytes_of("a")), model_.next(2, 1, 1, 0, bytes_of("bc"))}));
}

TEST_F(ChannelOutput, LargeWriteLeavesInPiecesThenCloseSendsEmptyEoc) {
  tr_set_buffering(tr_, 6, TR_BUFFER_256K, 0);
  const Bytes data = noise(600000, 6);
  write(6, data);
  const Bytes first(data.begin(), data.begin() + 262144);
  const Bytes second(data.begin() + 262144, data.begin() + 524288);
  const Bytes third(data.begin() + 524288, data.end());
  ASSERT_EQ(third.size(), 75712u);
  expect_wire(concat({model_.next(1, 1, 6, 0, first), model_.next(2, 1, 6, 0, second),
                      model_.next(3, 1, 6, 0, third)}));
  error_stack* es = tr_send_eoc_e(tr_, 6);
  ASSERT_EQ(es, nullptr) << take_text(es);
  expect_wire(model_.next(4, 1, 6, TR_PARCEL_EOC, {}));
}

TEST_F(ChannelOutput, ClosingEmptyChannelSendsOneEocParcel) {
  error_stack* es = tr_send_eoc_e(tr_, 3);
  ASSERT_EQ(es, nullptr) << take_text(es);
  expect_wire(model_.next(1, 1, 3, TR_PARCEL_EOC, {}));
  EXPECT_BV_ASSERT((void)tr_send_eoc_e(tr_, 3), "EOC already sent.");
  EXPECT_BV_ASSERT((void)tr_write_e(tr_, 3, "x", 1), "Writing when EOC set.");
}

TEST_F(ChannelOutput, DirectWriteBypassesTheBuffer) {
  write(4, bytes_of("held"));
  EXPECT_BV_ASSERT((void)tr_write_direct_e(tr_, 4, "x", 1, false), "Direct write to unflushed channel.");
  error_stack* es = tr_write_direct_e(tr_, 4, "now", 3, true);
  ASSERT_EQ(es, nullptr) << take_text(es);
  es = tr_write_direct_e(tr_, 4, nullptr, 0, false);
  ASSERT_EQ(es, nullptr) << take_text(es);
  expect_wire(concat({model_.next(1, 1, 4, 0, bytes_of("held")), model_.next(2, 1, 4, 0, bytes_of("now")),
                      model_.next(3, 1, 4, 0, {})}));
}

TEST_F(ChannelOutput, IncompressibleWriteSendsTheBufferFirstThenStoredPieces) {
  tr_set_channel_compress(tr_, 3, BV_COMPRESS_LZJB);
  write(3, bytes_of("held"));
  const Bytes data(300000, 'z');  // LZJB would shrink it to almost nothing
  error_stack* es = tr_write_incompressible_e(tr_, 3, data.data(), data.size());
  ASSERT_EQ(es, nullptr) << take_text(es);
  es = tr_write_incompressible_e(tr_, 3, nullptr, 0);
  ASSERT_EQ(es, nullptr) << take_text(es);
  const Bytes first(data.begin(), data.begin() + 262144);
  const Bytes second(data.begin() + 262144, data.end());
  expect_wire(concat({model_.next(1, 1, 3, TR_PARCEL_COMPRESSED, concat({stored_header(4), bytes_of("held")})),
                      model_.next(2, 1, 3, TR_PARCEL_COMPRESSED, concat({stored_header(262144), first})),
                      model_.next(3, 1, 3, TR_PARCEL_COMPRESSED, concat({stored_header(37856), second}))}));
  // Without link compression the bytes are plain parcels.
  es = tr_write_incompressible_e(tr_, 4, "abc", 3);
  ASSERT_EQ(es, nullptr) << take_text(es);
  expect_wire(model_.next(4, 1, 4, 0, bytes_of("abc")));
}

TEST_F(ChannelOutput, EotFlushesEveryChannelThenEndsTheSide) {
  write(2, bytes_of("two"));
  write(0, bytes_of("Hello"));
  error_stack* es = tr_send_eot_e(tr_);
  ASSERT_EQ(es, nullptr) << take_text(es);
  // Channels leave in number order, without EOC parcels, then the EOT.
  expect_wire(concat({model_.next(1, 1, 0, 0, bytes_of("Hello")), model_.next(2, 1, 2, 0, bytes_of("two")),
                      model_.next(3, 1, 0, TR_PARCEL_EOT, {})}));
  EXPECT_BV_ASSERT((void)tr_send_eot_e(tr_), "EOT already sent.");
}

TEST_F(ChannelOutput, SecondTransactionCarriesNumberTwoAndGoesOnCounting) {
  error_stack* es = tr_send_eot_e(tr_);
  ASSERT_EQ(es, nullptr) << take_text(es);
  expect_wire(model_.next(1, 1, 0, TR_PARCEL_EOT, {}));
  // The peer's EOT, laid out by hand.
  peer_.write(parcel(run(0, 4), 1, 1, 0, TR_PARCEL_EOT, {}, run(4, 4)));
  es = tr_wait_for_eot_e(tr_);
  ASSERT_EQ(es, nullptr) << take_text(es);
  es = tr_end_e(tr_);
  ASSERT_EQ(es, nullptr) << take_text(es);
  EXPECT_EQ(tr_get_number(tr_), 2u);
  tr_set_buffering(tr_, 1, TR_BUFFER_NONE, 0);
  write(1, bytes_of("next"));
  expect_wire(model_.next(2, 2, 1, 0, bytes_of("next")));
}

// ---- Holding parcels until this side waits -----------------------------

// A request's channels and its EOT leave together: nothing reaches the
// peer while the channels close, and the EOT sends it all without a push.
TEST_F(ChannelOutput, ARequestsParcelsAreHeldUntilItsEot) {
  error_stack* es = tr_write_string_eoc_e(tr_, 0, "Hello");
  ASSERT_EQ(es, nullptr) << take_text(es);
  write(1, bytes_of("args"));
  es = tr_send_eoc_e(tr_, 1);
  ASSERT_EQ(es, nullptr) << take_text(es);
  es = tr_write_string_eoc_e(tr_, 2, "xyz");
  ASSERT_EQ(es, nullptr) << take_text(es);
  const Bytes channels = concat({model_.next(1, 1, 0, TR_PARCEL_EOC, bytes_of("Hello")),
                                 model_.next(2, 1, 1, TR_PARCEL_EOC, bytes_of("args")),
                                 model_.next(3, 1, 2, TR_PARCEL_EOC, bytes_of("xyz"))});
  ASSERT_EQ(channels.size(), 40u + 32u + 32u);
  EXPECT_EQ(transact_send_held(tr_get_send_side(tr_)), channels.size());
  EXPECT_TRUE(peer_.read_available(50).empty());
  es = tr_send_eot_e(tr_);
  ASSERT_EQ(es, nullptr) << take_text(es);
  EXPECT_EQ(transact_send_held(tr_get_send_side(tr_)), 0u);
  const Bytes expected = concat({channels, model_.next(4, 1, 0, TR_PARCEL_EOT, {})});
  EXPECT_EQ(peer_.read(expected.size()), expected);
}

// A long stream is not held whole: about every 256 KiB leaves.
TEST_F(ChannelOutput, AStreamLeavesWithoutWaitingForItsEnd) {
  tr_set_buffering(tr_, 3, TR_BUFFER_2K, 0);
  const Bytes data = noise(300 * 2048, 4);
  for (size_t at = 0; at < data.size(); at += 2048) write(3, Bytes(data.begin() + at, data.begin() + at + 2048));
  // Each write is a parcel of 2,080 bytes (4 prefix, 20 header, 2,048
  // data, 4 padding, 4 trailer). 126 of them (262,080 bytes) fit under
  // 256 KiB, so the 127th and the 253rd push what is held before them:
  // 252 parcels have left, 48 wait.
  EXPECT_EQ(peer_.read_available(200).size(), 252u * 2080u);
  EXPECT_EQ(transact_send_held(tr_get_send_side(tr_)), 48u * 2080u);
}

// The other end of a gathered stream receives the same channels however
// the stream is cut into reads.
TEST(HeldParcels, ArriveTheSameWhereverTheStreamIsCut) {
  bv::nettest::init();
  const Bytes big = noise(300000, 8);
  const Bytes small = bytes_of("small");
  // The sender's parcels: channel 0 "Word" with EOC, channel 1 "small"
  // with EOC, channel 2 the large bytes in pieces of 262,144 and 37,856,
  // then its empty EOC, and the EOT.
  Model model;
  const Bytes p1 = model.next(1, 1, 0, TR_PARCEL_EOC, bytes_of("Word"));
  const Bytes p2 = model.next(2, 1, 1, TR_PARCEL_EOC, small);
  const Bytes p3 = model.next(3, 1, 2, 0, Bytes(big.begin(), big.begin() + 262144));
  const Bytes p4 = model.next(4, 1, 2, 0, Bytes(big.begin() + 262144, big.end()));
  const Bytes p5 = model.next(5, 1, 2, TR_PARCEL_EOC, {});
  const Bytes p6 = model.next(6, 1, 0, TR_PARCEL_EOT, {});
  const Bytes expected = concat({p1, p2, p3, p4, p5, p6});
  Bytes wire;
  {
    RawPeer tx;
    ASSERT_NE(tx.cs, nullptr);
    bv_transact* tr = tr_create(tx.cs);
    CountingFiller filler;
    transact_send_set_filler(tr_get_send_side(tr), counting_fill, &filler);
    std::thread reader([&] { wire = tx.read(expected.size()); });
    error_stack* es = tr_write_string_eoc_e(tr, 0, "Word");
    if (es == nullptr) es = tr_write_e(tr, 1, small.data(), small.size());
    if (es == nullptr) es = tr_send_eoc_e(tr, 1);
    if (es == nullptr) es = tr_write_direct_e(tr, 2, big.data(), big.size(), false);
    if (es == nullptr) es = tr_send_eoc_e(tr, 2);
    if (es == nullptr) es = tr_send_eot_e(tr);
    reader.join();
    EXPECT_EQ(es, nullptr) << take_text(es);
    tr_destroy(tr);
  }
  ASSERT_TRUE(wire == expected) << "the gathered stream differs from the parcels laid out by hand";

  const size_t b2 = p1.size(), b3 = b2 + p2.size(), b4 = b3 + p3.size(), b5 = b4 + p4.size(), b6 = b5 + p5.size();
  struct CutCase {
    const char* name;
    std::vector<size_t> cuts;
  };
  std::mt19937 rng(5);
  std::vector<size_t> random_cuts;
  for (int i = 0; i < 24; ++i) random_cuts.push_back(rng() % expected.size());
  std::sort(random_cuts.begin(), random_cuts.end());
  std::vector<size_t> small_steps;
  for (size_t at = 3; at < b3 + 40; at += 3) small_steps.push_back(at);
  const CutCase cases[] = {
      {"whole", {}},
      {"at every parcel boundary", {b2, b3, b4, b5, b6}},
      {"a byte before every boundary", {b2 - 1, b3 - 1, b4 - 1, b5 - 1, b6 - 1}},
      {"inside the first prefix and header", {1, 4, 7, 13, 19, 23}},
      {"inside a header CRC and a trailer", {b2 + 21, b2 + 22, b3 - 3}},
      {"inside the large parcel's data", {b3 + 24, b3 + 100, b3 + 65536, b4 - 5}},
      {"between the large parcels' header and data", {b4 + 20, b4 + 24, b4 + 25}},
      {"in the empty EOC and the EOT", {b5 + 2, b5 + 16, b6 + 28}},
      {"every three bytes of the small parcels", small_steps},
      {"random points", random_cuts},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer rx;
    ASSERT_NE(rx.cs, nullptr);
    bv_transact* tr = tr_create(rx.cs);
    std::thread writer([&] {
      size_t from = 0;
      std::vector<size_t> cuts = c.cuts;
      cuts.push_back(expected.size());
      for (size_t to : cuts) {
        if (to <= from) continue;
        rx.write(Bytes(expected.begin() + static_cast<ptrdiff_t>(from), expected.begin() + static_cast<ptrdiff_t>(to)));
        from = to;
        // Let the reader take this piece alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    error_stack* es = tr_wait_for_eot_e(tr);
    writer.join();
    ASSERT_EQ(es, nullptr) << take_text(es);
    const Bytes expected_channels[] = {bytes_of("Word"), small, big};
    for (uint32_t channel = 0; channel < 3; ++channel) {
      Bytes got(tr_bytes_available(tr, channel));
      if (!got.empty()) tr_read(tr, channel, got.data(), got.size());
      EXPECT_TRUE(got == expected_channels[channel]) << "channel " << channel;
    }
    tr_destroy(tr);
  }
}

// A side never waits with parcels of its own held: each way of waiting for
// the peer sends them first. The peer answers only after it has seen the
// request, so a wait that held them would never end (the peer gives up
// after 10 s and the case fails).
TEST(HeldParcels, EveryWayOfWaitingSendsThemFirst) {
  bv::nettest::init();
  struct WaitCase {
    const char* name;
    error_stack* (*wait)(bv_transact* tr);
  };
  static const WaitCase cases[] = {
      {"receive a parcel", [](bv_transact* tr) { return tr_receive_parcel_e(tr); }},
      {"read a value",
       [](bv_transact* tr) {
         uint32_t value = 0;
         error_stack* es = tr_read_u32_e(tr, 1, &value);
         if (es == nullptr && value != 4) es = errstack_create(1, "read %u", value);
         return es;
       }},
      {"read a block",
       [](bv_transact* tr) {
         rope* block = rope_create_from_text("");
         error_stack* es = tr_read_block_e(tr, 1, block);
         if (es == nullptr && std::string(rope_data_const(block), rope_length(block)) != "ok!!")
           es = errstack_create(1, "wrong block");
         rope_destroy(block);
         return es;
       }},
      {"close the input channel", [](bv_transact* tr) { return tr_close_channel_e(tr, 1); }},
      {"wait for the EOT", [](bv_transact* tr) { return tr_wait_for_eot_e(tr); }},
      {"poll in a loop",
       [](bv_transact* tr) -> error_stack* {
         for (int i = 0; i < 20000; ++i) {
           const int ready = tr_poll(tr);
           if (ready < 0) return tr_get_error_copy(tr);
           if (ready > 0) return tr_receive_parcel_e(tr);
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         return errstack_create(1, "no answer");
       }},
      {"poll with a time-out",
       [](bv_transact* tr) {
         bool received = false;
         error_stack* es = tr_poll_receive_timeout_e(tr, 15000000, &received);
         if (es == nullptr && !received) es = errstack_create(1, "no answer");
         return es;
       }},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_NE(peer.cs, nullptr);
    bv_transact* tr = tr_create(peer.cs);
    CountingFiller filler;
    transact_send_set_filler(tr_get_send_side(tr), counting_fill, &filler);
    Model model;
    const Bytes request = model.next(1, 1, 2, TR_PARCEL_EOC, bytes_of("ask"));
    const Bytes answer = concat({craft(1, 1, 1, TR_PARCEL_EOC,
                                       hex_bytes("00000004"
                                                 "6f6b2121")),
                                 craft(2, 1, 0, TR_PARCEL_EOT, {})});
    std::thread server([&] {
      const Bytes seen = peer.read(request.size());
      EXPECT_EQ(seen, request);
      peer.write(answer);
    });
    error_stack* es = tr_write_string_eoc_e(tr, 2, "ask");
    if (es == nullptr) es = c.wait(tr);
    server.join();
    EXPECT_EQ(es, nullptr) << take_text(es);
    tr_destroy(tr);
  }
}

TEST_F(ChannelOutput, CompressionIsChosenBeforeTheChannelIsUsed) {
  write(1, bytes_of("used"));
  EXPECT_BV_ASSERT(tr_set_channel_compress(tr_, 1, BV_COMPRESS_LZJB), "Channel used.");
  EXPECT_BV_ASSERT(tr_set_channel_compress(tr_, 2, BV_COMPRESS_NONE),
                   "Compress type \"none\" not supported.");
  EXPECT_BV_ASSERT(tr_set_buffering(tr_, 2, 77, 0), "Arg.");
  EXPECT_BV_ASSERT(tr_get_channel_output(tr_, 16), "Channel 16 is out of range [0-15].");
}

}  // namespace
