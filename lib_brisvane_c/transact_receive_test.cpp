// The receive side against parcels crafted by hand: every refusal, the
// memory accounting and what it admits.
#include "lib_brisvane_c/transact_receive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_send.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using bv::nettest::take_text;
using namespace bv::trtest;

constexpr uint16_t kCompressed = TR_PARCEL_COMPRESSED;
constexpr uint16_t kEoc = TR_PARCEL_EOC;
constexpr uint16_t kEot = TR_PARCEL_EOT;

// Overwrites the length field of a parcel with a 4-byte prefix: the length sits 12 bytes into the
// header, so at 4 + 12 = 16..19, high byte first. It changes the claimed length without adding any
// data, which lets a test announce a huge body and send almost nothing.
void set_length(Bytes& p, uint32_t length) {
  p[16] = static_cast<uint8_t>(length >> 24);
  p[17] = static_cast<uint8_t>(length >> 16);
  p[18] = static_cast<uint8_t>(length >> 8);
  p[19] = static_cast<uint8_t>(length);
  // The header CRC covers the length, so it has to be made anew after the edit; otherwise the
  // parcel would be refused for its CRC and not for its length.
  reseal(p, 8);
}

class Receiver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    ASSERT_NE(peer_.cs, nullptr);
    tr_ = tr_create(peer_.cs);
    ASSERT_FALSE(tr_has_error(tr_));
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null check. It also runs before
  // the fixture's members are destroyed, so the connection in peer_ outlives the transaction that
  // uses it.
  void TearDown() override {
    if (tr_ != nullptr) tr_destroy(tr_);
  }

  // Receives until an error or n parcels; the error's text (wire layout) and
  // code, or empty.
  std::string receive(int n, int32_t* code = nullptr) {
    // Stops at the first error, so n is an upper bound on the receives. *code is written only on
    // an error; callers set it to 0 beforehand.
    for (int i = 0; i < n; ++i) {
      error_stack* es = tr_receive_parcel_e(tr_);
      if (es != nullptr) {
        if (code != nullptr) *code = errstack_code(es);
        return take_text(es);
      }
    }
    return "";
  }

  // Drains what is queued, 256 bytes at a time, until a read gives 0. Tests call it on channels
  // that got no EOC while the peer is still open, so it relies on tr_read returning 0 there and
  // not waiting for more.
  std::string read_all(uint32_t channel) {
    uint64_t n = 0;
    std::string out;
    char buffer[256];
    while ((n = tr_read(tr_, channel, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

  RawPeer peer_;
  bv_transact* tr_ = nullptr;
};

// One refusal: the bytes to send, and the error they must end in.
struct Refusal {
  const char* name;
  int decompress_channel;  // -1: none
  // A function and not ready bytes, so that the parcel is crafted inside the test body, after
  // SetUpTestSuite has run, and not while the table is initialised before main.
  std::function<Bytes()> wire;
  // Closes the peer's writing side after the bytes. The cut-off parcels need this: with the
  // connection open, the receiver would wait for the rest.
  bool close_after;
  const char* text;  // the last line
  int32_t code;
};

class Refusals : public Receiver, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AreFailuresOfTheTransaction) {
  const Refusal& r = GetParam();
  if (r.decompress_channel >= 0) tr_set_channel_decompress(tr_, r.decompress_channel);
  peer_.write(r.wire());
  if (r.close_after) peer_.close_write();
  int32_t code = 0;
  // Four receives are more than any case needs. Most fail on the first; DataAfterEoc fails on the
  // second.
  const std::string text = receive(4, &code);
  ASSERT_FALSE(text.empty());
  const size_t last = text.rfind("\n-\n");
  // Entries of an error are separated by "\n-\n", and skipping those 3 characters leaves the last
  // one. An error with a single entry has no separator but starts with its code, as in "[50004]
  // Parcel has ...", so there the text is taken from after "] ".
  EXPECT_EQ(last == std::string::npos ? text.substr(text.find("] ") + 2) : text.substr(last + 3),
            r.text)
      << text;
  EXPECT_EQ(code, r.code);
  // The transaction is failed for good: the same error again, no bytes.
  error_stack* again = tr_receive_parcel_e(tr_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(take_text(again), text);
  // This holds for DataAfterEoc too, although its first parcel brought the byte "a" before the
  // failure.
  EXPECT_EQ(tr_bytes_available(tr_, 1), 0u);
}

// Damages one bit of a finished parcel. It must be applied after craft, so that the CRCs still
// describe the undamaged bytes. With a 4-byte prefix, bytes 20..23 are the header CRC and the data
// starts at 24, so offset 21 hits the header CRC and offset 26 the third data byte.
Bytes flipped(Bytes p, size_t at) {
  p[at] ^= 0x01;
  return p;
}

const Refusal kRefusals[] = {
    {"HeaderCrc", -1, [] { return flipped(craft(1, 1, 1, 0, bytes_of("abc")), 21); }, false,
     "Inbound parcel header CRC check failed.", 50004},
    {"ParcelNumber", -1, [] { return craft(2, 1, 1, 0, bytes_of("abc")); }, false,
     "Parcel has bad parcel num.", 50004},
    {"TransactionNumber", -1, [] { return craft(1, 2, 1, 0, bytes_of("abc")); }, false,
     "Parcel has bad transact number.", 50004},
    {"Channel", -1, [] { return craft(1, 1, 32, 0, bytes_of("abc")); }, false,
     "Parcel has bad channel number.", 50004},
    {"EotWithData", -1, [] { return craft(1, 1, 0, kEot, bytes_of("a")); }, false,
     "Parcel has EOT + non-zero block length.", 50004},
    {"EotWithEoc", -1, [] { return craft(1, 1, 0, kEot | kEoc, {}); }, false,
     "Parcel has EOT + EOC.", 50004},
    {"EotCompressed", -1, [] { return craft(1, 1, 0, kEot | kCompressed, {}); }, false,
     "Parcel has EOT + Compress.", 50004},
    {"CompressedOnPlainChannel", -1,
     [] { return craft(1, 1, 1, kCompressed, concat({stored_header(3), bytes_of("abc")})); },
     false, "Received compressed inbound parcel for an uncompressed channel.", 50004},
    {"PlainOnCompressedChannel", 1, [] { return craft(1, 1, 1, 0, bytes_of("abc")); }, false,
     "Received uncompressed inbound parcel for a compressed channel.", 50004},
    {"LengthSanity", -1,
     [] {
       Bytes p = craft(1, 1, 1, 0, {});
       // 16777217 is 2^24 + 1. No such body follows; the refusal has to come from the header.
       set_length(p, 16777217);
       return p;
     },
     false, "Parcel has length that is too big (sanity check).", 50004},
    {"TrailerCrc", -1, [] { return flipped(craft(1, 1, 1, 0, bytes_of("abc")), 26); }, false,
     "Inbound parcel trailer CRC check failed.", 50004},
    {"DamagedCompressedBlock", 1,
     [] {
       Bytes block = concat({stored_header(3), bytes_of("abc")});
       block[31] ^= 0x01;  // the block's own header CRC
       // The parcel is crafted around the already damaged block, so its own CRCs match and the
       // failure can only come from unpacking.
       return craft(1, 1, 1, kCompressed, block);
     },
     false, "Inbound parcel did not decompress properly.", 1},
    {"BlockClaimsMoreThanAParcel", 1,
     [] { return craft(1, 1, 1, kCompressed, concat({stored_header(262145), bytes_of("abc")})); },
     false, "Inbound parcel did not decompress properly.", 50004},
    {"EndInsideHeader", -1,
     [] {
       Bytes p = craft(1, 1, 1, 0, bytes_of("abc"));
       // Ten bytes are the 4-byte prefix, the parcel number and half of the transaction number.
       p.resize(10);
       return p;
     },
     true, "Remote server closed connection while reading header.", 50004},
    {"EndInsideBody", -1,
     [] {
       Bytes p = craft(1, 1, 1, 0, bytes_of("0123456789"));
       // The whole parcel is 4 + 20 + 10 data + 2 padding + 4 = 40 bytes. Thirty keep the header
       // intact and end after the sixth data byte.
       p.resize(30);
       return p;
     },
     true, "Remote server closed connection while reading data block+crc.", 50004},
    {"DataAfterEoc", -1,
     [] { return concat({craft(1, 1, 1, kEoc, bytes_of("a")), craft(2, 1, 1, 0, bytes_of("b"))}); },
     false, "Channel has EOC set.", -1},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Parcels, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receiver, ParcelNumbersMustFollowEachOther) {
  peer_.write(concat({craft(1, 1, 1, 0, bytes_of("a")), craft(2, 1, 1, 0, bytes_of("b")),
                      craft(4, 1, 1, 0, bytes_of("c"))}));
  EXPECT_EQ(receive(2), "");
  const std::string text = receive(1);
  EXPECT_NE(text.find("Parcel has bad parcel num."), std::string::npos) << text;
  EXPECT_EQ(read_all(1), "ab");  // what arrived stays readable
}

TEST_F(Receiver, UncoveredDataIsNotCheckedButTheHeaderIs) {
  Bytes p = craft(1, 1, 2, TR_PARCEL_NO_DATA_CRC, bytes_of("abc"));
  // The same offset that fails the TrailerCrc case; here the flag takes data and padding out of
  // the trailer CRC, so the changed byte is delivered.
  p[26] = 'X';  // third data byte
  peer_.write(p);
  EXPECT_EQ(receive(1), "");
  EXPECT_EQ(read_all(2), "abX");
}

TEST_F(Receiver, EndMarksEndChannelsWithoutQueueing) {
  peer_.write(concat({craft(1, 1, 3, kEoc, {}), craft(2, 1, 0, kEot, {})}));
  EXPECT_EQ(receive(1), "");
  EXPECT_TRUE(tr_input_at_eoc(tr_, 3));
  EXPECT_EQ(tr_channel_state(tr_, 3), 0);
  // Channel 9 has received nothing and has not ended: state 1, against 0 for a channel that ended
  // with nothing queued.
  EXPECT_EQ(tr_channel_state(tr_, 9), 1);
  EXPECT_EQ(receive(1), "");
  // EOT ends every channel, even those that never received a parcel.
  EXPECT_TRUE(tr_input_at_eot(tr_));
  EXPECT_TRUE(tr_input_at_eoc(tr_, 9));
  EXPECT_EQ(tr_channel_state(tr_, 9), 0);
}

// A stored block's data is read where it lies in its parcel, also in
// reads that end inside it.
TEST_F(Receiver, StoredBlocksOnACompressedChannelAreUnpacked) {
  tr_set_channel_decompress(tr_, 1);
  // The third parcel carries an empty stored block with EOC: on a compressed channel even a parcel
  // without data needs the compressed flag and a block header.
  peer_.write(concat({craft(1, 1, 1, kCompressed, concat({stored_header(5), bytes_of("hello")})),
                      craft(2, 1, 1, kCompressed, concat({stored_header(6), bytes_of(" world")})),
                      craft(3, 1, 1, kCompressed | kEoc, stored_header(0))}));
  EXPECT_EQ(receive(3), "");
  char first[3] = {};
  ASSERT_EQ(tr_read(tr_, 1, first, 3), 3u);
  EXPECT_EQ(std::string(first, 3), "hel");
  EXPECT_EQ(read_all(1), "lo world");
  EXPECT_TRUE(tr_input_at_eoc(tr_, 1));
}

TEST_F(Receiver, ValueSpreadOverTwoParcelsCompletesAfterTheSecond) {
  peer_.write(craft(1, 1, 5, 0, hex_bytes("01020304")));
  uint64_t value = 0;
  // The second half arrives while the read waits for it.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer_.write(craft(2, 1, 5, kEoc, hex_bytes("05060708")));
  });
  error_stack* es = tr_read_u64_e(tr_, 5, &value);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  late.join();
  ASSERT_EQ(es, nullptr) << take_text(es);
  EXPECT_EQ(value, 0x0102030405060708u);
}

TEST_F(Receiver, BodyBeyondTheMemoryLimitIsRefusedBeforeAllocation) {
  // A limit of 1000000 is raised to the minimum, 3276800, which is 50 * 65536.
  EXPECT_EQ(tr_set_memory_limit(tr_, 1000000), 3276800u);
  Bytes p = craft(1, 1, 1, 0, {});
  set_length(p, 4000000);
  // Only prefix and header (4 + 20 bytes) are sent. A receiver that tried to read the body before
  // checking the limit would wait here and not fail.
  peer_.write(Bytes(p.begin(), p.begin() + 24));
  int32_t code = 0;
  const std::string text = receive(1, &code);
  EXPECT_NE(text.find("Out of parcel space."), std::string::npos) << text;
  EXPECT_EQ(code, 50010);
}

class ParcelManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    ASSERT_NE(peer_.cs, nullptr);
    ASSERT_EQ(transact_receive_create(peer_.cs, false, &rx_), nullptr);
  }
  void TearDown() override {
    for (parcel_buffer* b : held_) parcel_release(rx_, b, false);
    transact_receive_destroy(rx_);
  }
  // Takes n standard buffers; the error of the first that fails.
  error_stack* take(int n) {
    // Each request of 100 bytes is charged a whole standard buffer of 65536. Buffers taken before
    // a failure stay in held_ and are released with the rest.
    for (int i = 0; i < n; ++i) {
      parcel_buffer* b = nullptr;
      if (error_stack* es = parcel_alloc(rx_, 100, false, &b)) return es;
      held_.push_back(b);
    }
    return nullptr;
  }
  void release_all() {
    for (parcel_buffer* b : held_) parcel_release(rx_, b, false);
    // Without this, TearDown would release the same buffers a second time.
    held_.clear();
  }
  RawPeer peer_;
  transact_receive* rx_ = nullptr;
  std::vector<parcel_buffer*> held_;
};

TEST_F(ParcelManager, TheFiftiethStandardBufferPassesTheMinimumLimit) {
  EXPECT_EQ(transact_receive_set_memory_limit(rx_, 1000000), 3276800u);
  ASSERT_EQ(take(49), nullptr);
  EXPECT_EQ(transact_receive_allocated(rx_), 49u * 65536);
  // 49 buffers are 3211264 bytes; one more makes exactly 3276800. Reaching the limit is already
  // refused, not just exceeding it.
  error_stack* es = take(1);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50010);
  EXPECT_EQ(take_text(es), "[50010] Out of parcel space.");
  release_all();
  EXPECT_EQ(transact_receive_allocated(rx_), 0u);
  EXPECT_EQ(transact_receive_spares(rx_), 49u);
}

TEST_F(ParcelManager, KeptSparesAreHandedOutWhateverTheLimit) {
  transact_receive_set_memory_limit(rx_, 10000000);
  ASSERT_EQ(take(50), nullptr);
  release_all();
  EXPECT_EQ(transact_receive_spares(rx_), 50u);
  transact_receive_set_memory_limit(rx_, 3276800);
  // Fifty fresh buffers would reach the limit and be refused, as in the test above, but these are
  // all spares. The 51st needs new memory and fails.
  EXPECT_EQ(take(50), nullptr);
  error_stack* es = take(1);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(take_text(es), "[50010] Out of parcel space.");
}

TEST_F(ParcelManager, LargeBodiesAreChargedTheirSize) {
  parcel_buffer* b = nullptr;
  // The charge is the body plus 23 bytes: 65513 + 23 = 65536 just fits a standard buffer, while
  // 65514 + 23 = 65537 is charged as a large one.
  ASSERT_EQ(parcel_alloc(rx_, 65513, false, &b), nullptr);  // still a standard buffer
  held_.push_back(b);
  EXPECT_EQ(transact_receive_allocated(rx_), 65536u);
  ASSERT_EQ(parcel_alloc(rx_, 65514, false, &b), nullptr);
  held_.push_back(b);
  EXPECT_EQ(transact_receive_allocated(rx_), 65536u + 65537u);
}

// Large bodies come from a few kept buffers instead of fresh memory each
// time; they are still charged their own size, and a body larger than any
// parcel holds is not kept.
TEST_F(ParcelManager, LargeBodiesReuseAFewKeptBuffers) {
  const uint64_t sizes[] = {65514, 100000, 262144, 262144 + 64, 70000, 200000, 65600, 262000, 150000, 99999};
  uint64_t charged = 0;
  for (uint64_t n : sizes) {
    parcel_buffer* b = nullptr;
    ASSERT_EQ(parcel_alloc(rx_, n, false, &b), nullptr) << n;
    held_.push_back(b);
    charged += n + 23;
  }
  EXPECT_EQ(transact_receive_allocated(rx_), charged);
  release_all();
  EXPECT_EQ(transact_receive_allocated(rx_), 0u);
  // Ten large buffers were released and eight are kept; none of them joins the standard spares.
  EXPECT_EQ(transact_receive_large_spares(rx_), 8u);
  EXPECT_EQ(transact_receive_spares(rx_), 0u);

  parcel_buffer* b = nullptr;
  ASSERT_EQ(parcel_alloc(rx_, 262144, false, &b), nullptr);
  held_.push_back(b);
  EXPECT_EQ(transact_receive_large_spares(rx_), 7u);
  // The reused buffer is charged for this request, 262144 + 23, whatever body it held before.
  EXPECT_EQ(transact_receive_allocated(rx_), 262144u + 23);
  ASSERT_EQ(parcel_alloc(rx_, 4u << 20, false, &b), nullptr);
  held_.push_back(b);
  release_all();
  // The seven spares left plus the returned 262144-byte buffer make eight; the 4 MiB one adds
  // nothing.
  EXPECT_EQ(transact_receive_large_spares(rx_), 8u);
}

TEST_F(ParcelManager, DecryptsParcelsEncryptedByOpenssl) {
  const Bytes key = hex_bytes("000102030405060708090a0b0c0d0e0f");
  // For 16-byte cipher blocks the prefix is 12 bytes. The first parcel is 12 + 20 + 6 + 6 + 4 = 48
  // bytes and the second 12 + 20 + 0 + 12 + 4 = 48, so both fill whole blocks and share one cipher
  // chain.
  const Bytes plain = concat({parcel(Bytes(12, 0x11), 1, 1, 4, kEoc, bytes_of("cipher"), Bytes(6, 0x22)),
                              parcel(Bytes(12, 0x33), 2, 1, 0, kEot, {}, Bytes(12, 0x44))});
  const Bytes wire = openssl_enc("aes-128-cbc", key, plain);
  if (wire.empty()) GTEST_SKIP() << "the openssl command is not available";
  // Must come before the first receive, since the first parcel's header is already encrypted.
  transact_receive_decrypt(rx_, BV_CIPHER_AES128_CBC, key.data(), key.size());
  peer_.write(wire);
  uint32_t number = 0;
  bool eot = false;
  for (int i = 0; i < 2; ++i) {
    error_stack* es = transact_receive_parcel(rx_, nullptr, &number, &eot);
    ASSERT_EQ(es, nullptr) << take_text(es);
  }
  EXPECT_TRUE(eot);
  // Zeroed so that the six bytes read are followed by a terminator for the string comparison.
  char text[16] = {};
  EXPECT_EQ(transact_receive_read(rx_, 4, text, sizeof text), 6u);
  EXPECT_STREQ(text, "cipher");
  transact_receive_end(rx_);
  EXPECT_EQ(transact_receive_allocated(rx_), 0u);
}

TEST_F(ParcelManager, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(transact_receive_wake(rx_, 1), "Transact receive threads not enabled");
  // The first call is legal and made outside the expectation; it sets up the state that the second
  // call trips over. The decryption check below works the same way.
  transact_receive_set_decompress(rx_, 2);
  EXPECT_BV_ASSERT(transact_receive_set_decompress(rx_, 2), "Twice.");
  const Bytes key(16, 1);
  transact_receive_decrypt(rx_, BV_CIPHER_AES128_CBC, key.data(), key.size());
  EXPECT_BV_ASSERT(transact_receive_decrypt(rx_, BV_CIPHER_AES128_CBC, key.data(), key.size()),
                   "Decryption already on.");
}

}  // namespace
