/*
 * Checks the 209-byte record form and its transfer, first on plain memory, then against a raw peer
 * whose parcels are written or compared byte by byte, and last between two real transactions on
 * two threads. The expected records are laid out by hand, so that a mistake shared by the
 * serialiser and the deserialiser would still show. Contents are compared as text through listing.
 */
#include "lib_brisvane_c/bv_trans_observe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_send.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using bv::nettest::take_text;
using namespace bv::trtest;

// n entries "d<i>" = "v<i>" in the 209-byte form, laid out by hand.
Bytes entries(int n, char tag = 'v') {
  // The zero fill ends each string and pads its field. Two entries give 418 bytes, the second
  // starting at 209 with its value at 209 + 81 = 290.
  Bytes out(static_cast<size_t>(n) * 209, 0);
  for (int i = 0; i < n; ++i) {
    const std::string d = "d" + std::to_string(i), v = std::string(1, tag) + std::to_string(i);
    std::memcpy(out.data() + i * 209, d.c_str(), d.size());
    std::memcpy(out.data() + i * 209 + 81, v.c_str(), v.size());
  }
  return out;
}

// Copies the entries into a temporary array and joins them in list order, for example
// "d0=v0;d1=v1;", so one comparison covers order, descriptions and values.
std::string listing(bv_observe_t* o) {
  bv_array* list = bv_array_create(sizeof(bv_observe_data_t));
  bv_observe_copy_data(o, list);
  std::string s;
  for (uint64_t i = 0; i < array_get_length(list); ++i) {
    const auto* e = static_cast<const bv_observe_data_t*>(bv_array_element(list, i));
    s += std::string(e->description) + "=" + e->value + ";";
  }
  bv_array_destroy(list);
  return s;
}

class TransObserve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

TEST_F(TransObserve, ByteFormIsWholeEntries) {
  const Bytes two = entries(2);
  bv_observe_t* o = nullptr;
  EXPECT_EQ(bv_trans_observe_deserialise(418, two.data(), &o), nullptr);
  EXPECT_EQ(listing(o), "d0=v0;d1=v1;");
  uint64_t length = 0;
  rope* bytes = nullptr;
  EXPECT_EQ(bv_trans_observe_serialise(o, &length, &bytes), nullptr);
  EXPECT_EQ(length, 418u);
  EXPECT_EQ(Bytes(rope_data(bytes), rope_data(bytes) + length), two);
  // bytes still holds the rope from the call above, which breaks the rule that *out must be null
  // on entry.
  EXPECT_BV_ASSERT((void)bv_trans_observe_serialise(o, &length, &bytes), "Argument rope must be NULL.");
  rope_destroy(bytes);
  bv_observe_destroy(o);

  Bytes odd = entries(2);
  // One extra byte makes 419, which is no multiple of 209.
  odd.push_back(0);
  bv_observe_t* empty = nullptr;
  error_stack* es = bv_trans_observe_deserialise(419, odd.data(), &empty);
  EXPECT_EQ(take_text(es), "[-1] Error de-serialising observation data.");
  // The object exists despite the error, so the test has to destroy it.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(bv_observe_count(empty), 0u);
  bv_observe_destroy(empty);
}

// Gives each test a transaction on the connection of a raw peer, plus one empty observe object.
// TearDown destroys the transaction while peer_, a member of the fixture, still exists.
class ObserveChannels : public TransObserve {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_.cs, nullptr);
    tr_ = tr_create(peer_.cs);
    ASSERT_EQ(bv_observe_create(&o_), nullptr);
  }
  void TearDown() override {
    bv_observe_destroy(o_);
    tr_destroy(tr_);
  }
  // Hides the helper of the same name, hence the qualified call, and fixes its second argument at
  // 1.
  Bytes craft(uint32_t number, uint16_t channel, uint16_t flags, const Bytes& data) {
    return bv::trtest::craft(number, 1, channel, flags, data);
  }
  RawPeer peer_;
  bv_transact* tr_ = nullptr;
  bv_observe_t* o_ = nullptr;
};

TEST_F(ObserveChannels, ReceivingReplacesTheEntries) {
  // The tag makes the old values "o0" to "o4", so they can't be mistaken for the "v" values that
  // replace them.
  const Bytes five = entries(5, 'o');
  bv_observe_t* held = nullptr;
  ASSERT_EQ(bv_trans_observe_deserialise(five.size(), five.data(), &held), nullptr);
  // Channel 5 carries three whole entries; channel 6 carries 100 bytes, less than one entry, which
  // must be refused.
  peer_.write(concat({craft(1, 5, TR_PARCEL_EOC, entries(3)), craft(2, 6, TR_PARCEL_EOC, Bytes(100, 1)),
                      craft(3, 0, TR_PARCEL_EOT, {})}));
  // bv_trans_observe_receive takes what is available and does not wait, so the whole transmission
  // must have arrived first.
  ASSERT_EQ(tr_wait_for_eot_e(tr_), nullptr);
  EXPECT_EQ(bv_trans_observe_receive(held, tr_, 5), nullptr);
  EXPECT_EQ(listing(held), "d0=v0;d1=v1;d2=v2;");
  EXPECT_EQ(take_text(bv_trans_observe_receive(held, tr_, 6)), "[-1] Error receiving observation data.");
  EXPECT_EQ(bv_observe_count(held), 3u);
  EXPECT_EQ(bv_trans_observe_receive(held, tr_, 7), nullptr);  // nothing waiting
  EXPECT_EQ(bv_observe_count(held), 3u);
  bv_observe_destroy(held);
}

TEST_F(ObserveChannels, EmptyObjectTravelsAsLengthZeroEmptyParcelAndMarker) {
  // The callback zeroes the bytes it is asked for, which makes the output predictable enough for
  // an exact comparison.
  transact_send_set_filler(tr_get_send_side(tr_), [](void*, uint8_t* b, size_t n) { std::memset(b, 0, n); },
                           nullptr);
  bv_array* list = bv_array_create(sizeof(bv_observe_t*));
  bv_array_append(list, &o_);
  EXPECT_EQ(bv_trans_observe_send_all(list, tr_), nullptr);
  bv_array_destroy(list);
  const Bytes expected = concat({craft(1, 2, 0, hex_bytes("00000000")), craft(2, 3, 0, {}),
                                 craft(3, 4, 0, hex_bytes("01"))});
  // Parcels are held until this side waits or pushes.
  EXPECT_EQ(tr_push_e(tr_), nullptr);
  EXPECT_EQ(peer_.read(expected.size()), expected);
}

// Packs the arguments and the result behind the single void pointer that the callback of
// raises_tr_error receives.
struct ReceiveAll {
  bv_array* list;
  bv_transact* tr;
  error_stack* result;
};

TEST(TransObserveLoopback, SeveralObjectsRoundTrip) {
  bv::nettest::init();
  StreamPair pair;
  ASSERT_NE(pair.server, nullptr);
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  std::thread side([server] {
    // The new thread sets up its own exception state before it uses the library and takes it down
    // last.
    bv_thread_exception_state_create();
    bv_array* list = bv_array_create(sizeof(bv_observe_t*));
    for (int n : {2, 0, 40}) {
      const Bytes bytes = entries(n);
      bv_observe_t* o = nullptr;
      EXPECT_EQ(bv_trans_observe_deserialise(bytes.size(), bytes.data(), &o), nullptr);
      bv_array_append(list, &o);
    }
    // The two sides take turns: the server sends only after the client's end of transmission, and
    // the client then waits for the server's.
    EXPECT_EQ(tr_wait_for_eot_e(server), nullptr);
    EXPECT_EQ(bv_trans_observe_send_all(list, server), nullptr);
    EXPECT_EQ(tr_send_eot_e(server), nullptr);
    // The array holds only pointers, so the objects are destroyed one by one before it.
    for (uint64_t i = 0; i < array_get_length(list); ++i)
      bv_observe_destroy(*static_cast<bv_observe_t**>(bv_array_element(list, i)));
    bv_array_destroy(list);
    bv_thread_exception_state_destroy();
  });
  EXPECT_EQ(tr_send_eot_e(client), nullptr);
  EXPECT_EQ(tr_wait_for_eot_e(client), nullptr);
  ReceiveAll call{bv_array_create(sizeof(bv_observe_t*)), client, nullptr};
  EXPECT_FALSE(raises_tr_error(
      [](void* a) {
        auto* c = static_cast<ReceiveAll*>(a);
        c->result = bv_trans_observe_receive_all(c->list, c->tr);
      },
      &call));
  // The server thread is joined before the checks and before its transaction is destroyed.
  side.join();
  EXPECT_EQ(call.result, nullptr) << take_text(call.result);
  ASSERT_EQ(array_get_length(call.list), 3u);
  const int sizes[] = {2, 0, 40};
  for (uint64_t i = 0; i < 3; ++i) {
    bv_observe_t* o = *static_cast<bv_observe_t**>(bv_array_element(call.list, i));
    const Bytes bytes = entries(sizes[i]);
    bv_observe_t* expected = nullptr;
    EXPECT_EQ(bv_trans_observe_deserialise(bytes.size(), bytes.data(), &expected), nullptr);
    EXPECT_EQ(listing(o), listing(expected));
    bv_observe_destroy(expected);
    bv_observe_destroy(o);
  }
  bv_array_destroy(call.list);
  tr_destroy(client);
  tr_destroy(server);
}

// The length 0x1a2 announces 418 bytes, but channel 3 ends after one entry of 209. The wait for
// the data therefore raises before an object is created, and the list stays empty.
TEST_F(ObserveChannels, ObjectCutShortRaises) {
  peer_.write(concat({craft(1, 4, TR_PARCEL_EOC, hex_bytes("01")), craft(2, 2, TR_PARCEL_EOC, hex_bytes("000001a2")),
                      craft(3, 3, TR_PARCEL_EOC, entries(1)), craft(4, 0, TR_PARCEL_EOT, {})}));
  ReceiveAll call{bv_array_create(sizeof(bv_observe_t*)), tr_, nullptr};
  EXPECT_TRUE(raises_tr_error(
      [](void* a) {
        auto* c = static_cast<ReceiveAll*>(a);
        c->result = bv_trans_observe_receive_all(c->list, c->tr);
      },
      &call));
  EXPECT_EQ(array_get_length(call.list), 0u);
  bv_array_destroy(call.list);
}

}  // namespace
