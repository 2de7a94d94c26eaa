/*
 * Checks settings arrays against bytes laid out by hand, so that a mistake shared by writer and
 * reader cannot hide. The wire tests push those bytes through a connected transaction pair, end
 * the sending side and wait for that end before reading, and then look at the array or at the
 * error's code and text. The remaining tests cover applying, typed access, server support, text
 * parsing and the stops caused by local misuse.
 */
#include "revireraz/lib/admin/bp_settings_array.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_table.h"
#include "revireraz/lib/wire/bnp4_test_util.h"

namespace {

using bnp4test::be32;
using bnp4test::be64;
using bnp4test::Bytes;
using bnp4test::cat;
using bnp4test::hex;
using bnp4test::take;

// unique_ptr does not call its deleter for a null pointer, which matters because
// bp_settings_array_destroy stops the process on null.
struct ArrayDeleter {
  void operator()(bp_settings_array_t* a) const { bp_settings_array_destroy(a); }
};
using ArrayPtr = std::unique_ptr<bp_settings_array_t, ArrayDeleter>;
struct SettingsDeleter {
  void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
};
using SettingsPtr = std::unique_ptr<bp_settings_t, SettingsDeleter>;

ArrayPtr NewArray() { return ArrayPtr(bp_settings_array_create()); }

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bytes of a string record, laid out by hand.
Bytes StringRecord(uint32_t n, const std::string& text) {
  // The 12 is the tag, the number and the text length at four bytes each. The leading size does
  // not count itself, so a text of 9 bytes gives a size of 21 and 25 bytes in all.
  return cat({be32(12 + static_cast<uint32_t>(text.size())), hex("07 41 0E 5C"), be32(n),
              be32(static_cast<uint32_t>(text.size())), Text(text)});
}
Bytes IntegerRecord(uint32_t n, int64_t value) {
  // The size of 16 is a four-byte tag, a four-byte number and an eight-byte value, so an integer
  // record has the same length whatever it holds.
  return cat({be32(16), hex("06 20 1E 89"), be32(n), be64(static_cast<uint64_t>(value))});
}

// Gives both directions of the SetSettings body as plain byte strings, so a test can compare what
// was written or feed in bytes the writer would never produce.
class SettingsArrayWire : public ::testing::Test {
 protected:
  void SetUp() override { bnp4test::init(); }

  // Channels 1 to 4 of what the array writes as a SetSettings body.
  std::vector<Bytes> RequestBody(const bp_settings_array_t* array) {
    bnp4test::TransactionPair pair;
    EXPECT_EQ(take(bp_settings_array_to_transaction(array, pair.client)).text, "");
    tr_send_eot(pair.client);
    // Waiting for the end on the server side ensures that everything the client wrote has arrived
    // before the channels are looked at.
    tr_wait_for_eot(pair.server);
    std::vector<Bytes> channels;
    // Channel c lands at index c - 1, so body[3] in the tests is the record channel.
    for (uint32_t c = 1; c <= 4; ++c) channels.push_back(bnp4test::waiting(pair.server, c));
    return channels;
  }

  // Reads a SetSettings body given as the bytes of channels 1 to 4.
  bnp4test::Failure ReadRequest(bp_settings_array_t* array, const std::vector<Bytes>& channels) {
    bnp4test::TransactionPair pair;
    // A list shorter than four leaves the remaining channels without bytes; the compact cases use
    // this to send no records.
    for (uint32_t c = 1; c <= channels.size(); ++c) bnp4test::send(pair.client, c, channels[c - 1]);
    tr_send_eot(pair.client);
    tr_wait_for_eot(pair.server);
    // The returned failure has an empty text on success, which is how the tests recognise it.
    return take(bp_settings_array_from_transaction(array, pair.server));
  }
};

TEST_F(SettingsArrayWire, AnEmptyArrayIsThreeZeroCountsAndNoRecords) {
  auto array = NewArray();
  auto body = RequestBody(array.get());
  EXPECT_EQ(body[0], hex("00 00 00 00"));
  EXPECT_EQ(body[1], hex("00 00 00 00"));
  EXPECT_EQ(body[2], hex("00 00 00 00"));
  // The record channel carries no count, so without records it has no bytes at all, unlike the
  // three channels before it.
  EXPECT_TRUE(body[3].empty());
  auto back = NewArray();
  EXPECT_EQ(ReadRequest(back.get(), body).text, "");
  EXPECT_EQ(bp_settings_array_count(back.get()), 0u);
}

TEST_F(SettingsArrayWire, SettingINIFilePathTravelsAsOneRecord) {
  auto array = NewArray();
  // Setting 186 lies above the compact range and holds text, so the three compact counts stay 0
  // and only channel 4 carries data.
  ASSERT_EQ(take(bp_settings_array_set_text(array.get(), 186, "extra.ini")).text, "");
  auto body = RequestBody(array.get());
  EXPECT_EQ(body[0], hex("00 00 00 00"));
  EXPECT_EQ(body[1], hex("00 00 00 00"));
  EXPECT_EQ(body[2], hex("00 00 00 00"));
  // size 12 + 9, tag, number 186, length 9, the text.
  EXPECT_EQ(body[3], hex("00 00 00 15  07 41 0E 5C  00 00 00 BA  00 00 00 09  65 78 74 72 61 2E 69 6E 69"));
  auto back = NewArray();
  EXPECT_EQ(ReadRequest(back.get(), body).text, "");
  EXPECT_STREQ(bp_settings_array_get_string(back.get(), 186), "extra.ini");
}

TEST_F(SettingsArrayWire, CompactValuesPairNumbersAndValuesInNumberOrder) {
  auto array = NewArray();
  // The higher number is set first on purpose: 13 (0x0D) must still come before 41 (0x29) on the
  // wire, with the values 2 and 2^40 in the matching order.
  bp_settings_array_set_int(array.get(), 41, 1LL << 40);
  bp_settings_array_set_int(array.get(), 13, 2);
  auto body = RequestBody(array.get());
  EXPECT_EQ(body[0], hex("00 00 00 02"));
  EXPECT_EQ(body[1], hex("00 00 00 02  00 00 00 00 00 00 00 0D  00 00 00 00 00 00 00 29"));
  EXPECT_EQ(body[2], hex("00 00 00 02  00 00 00 00 00 00 00 02  00 00 01 00 00 00 00 00"));
  auto back = NewArray();
  EXPECT_EQ(ReadRequest(back.get(), body).text, "");
  EXPECT_EQ(bp_settings_array_get_int(back.get(), 41), 1LL << 40);
  EXPECT_EQ(bp_settings_array_get_int(back.get(), 13), 2);
}

// Malformed bodies from a peer: each is an error, never a stop, and nothing
// that was refused reaches the array.
TEST_F(SettingsArrayWire, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Bytes> channels;
    int32_t code;
    std::string text;
  };
  // Each case breaks one rule and leaves the rest of the body well formed. In the 2^32 case,
  // 4294967309 is 2^32 + 13 and would become setting 13 if cut to 32 bits. The size 4108 is one
  // more than 12 bytes of header and 4095 of text, and the record cut short announces 21 bytes but
  // brings 8.
  const Case cases[] = {
      {"counts that disagree", {be32(3), be32(3), be32(2)}, 8,
       "SetSettings transaction pre-v128 setting count (3), field count (3) and value count (2) do not all match."},
      {"too many compact values", {be32(177), be32(177), be32(177)}, 8,
       "SetSettings pre-v128 setting count (177)must be no more than 176."},
      {"a number of 2^32 and more", {be32(1), cat({be32(1), be64(0x10000000DULL)}), cat({be32(1), be64(3)})}, 8,
       "Setting number 4294967309 received is out of range."},
      {"a compact number above 195", {be32(1), cat({be32(1), be64(196)}), cat({be32(1), be64(3)})}, 8,
       "Setting number 196 received is out of range."},
      {"a compact value for a text setting", {be32(1), cat({be32(1), be64(186)}), cat({be32(1), be64(3)})}, 8,
       "The value received for INIFilePath is of the wrong type."},
      {"a record above 195", {be32(0), be32(0), be32(0), StringRecord(300, "x")}, 8,
       "Setting number 300 received is out of range."},
      {"an integer record for a text setting", {be32(0), be32(0), be32(0), IntegerRecord(186, 5)}, 8,
       "The value received for INIFilePath is of the wrong type."},
      {"a text record for an integer setting", {be32(0), be32(0), be32(0), StringRecord(190, "5")}, 8,
       "The value received for ClusterBodyQuarantineEventsLimit is of the wrong type."},
      {"a record size of 4108", {be32(0), be32(0), be32(0), cat({be32(4108), Bytes(4108, 0)})}, 10026,
       "Received setting size 4108 is greater than the maximum serialized size of 4107."},
      {"a record cut short", {be32(0), be32(0), be32(0), cat({be32(21), hex("07 41 0E 5C 00 00 00 BA")})}, 10026,
       "Expected to read 21 bytes, got 8."},
      {"an unknown record tag", {be32(0), be32(0), be32(0), cat({be32(16), Bytes(16, 0)})}, 8,
       "Invalid setting magic 0x0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh array for each case keeps values from one case out of the checks of the next.
    auto array = NewArray();
    auto failure = ReadRequest(array.get(), c.channels);
    EXPECT_EQ(failure.code, c.code);
    // Only the start of the message is compared, so text that follows the expected part does not
    // matter.
    EXPECT_EQ(failure.text.substr(0, c.text.size()), c.text);
    // These are the settings the refused values aimed at: 186 and 190 directly, and 13 as the low
    // 32 bits of the oversized number.
    EXPECT_FALSE(bp_settings_array_has(array.get(), 186));
    EXPECT_FALSE(bp_settings_array_has(array.get(), 190));
    EXPECT_FALSE(bp_settings_array_has(array.get(), 13));
  }
}

TEST_F(SettingsArrayWire, ARecordOf4107BytesIsRead) {
  // The longest text allowed: with the 12 bytes in front it makes a record of exactly 4107 bytes,
  // one less than the size refused above.
  std::string text(4095, 'a');
  auto array = NewArray();
  EXPECT_EQ(ReadRequest(array.get(), {be32(0), be32(0), be32(0), StringRecord(186, text)}).text, "");
  EXPECT_EQ(std::string(bp_settings_array_get_string(array.get(), 186)), text);
}

// The complete form of a new pool's settings: 4 + 176 x 8 + 20 x 4 + (15 x
// 16 + 5 x 12) = 1792 bytes, laid out from the table's defaults.
TEST_F(SettingsArrayWire, TheCompleteFormOfNewSettingsIs1792Bytes) {
  SettingsPtr settings(bp_settings_create());
  auto array = NewArray();
  // A complete array is needed here, because the writer stops the process on a partial one.
  bp_settings_array_fill(array.get(), settings.get());
  Bytes expected = be32(176);
  // The compact part carries no numbers, so the order of this loop alone decides which setting
  // each value belongs to.
  for (uint32_t n = 0; n < 176; ++n)
    expected = cat({expected, be64(static_cast<uint64_t>(bp_settings_definition(n).integer_default))});
  for (uint32_t n = 176; n < 196; ++n) {
    const auto& row = bp_settings_definition(n);
    // A row with a default string becomes a text record, any other an integer record, which
    // follows the same split the serialiser has to make.
    expected = cat({expected, row.string_default != nullptr ? StringRecord(n, row.string_default)
                                                              : IntegerRecord(n, row.integer_default)});
  }
  // Checks the hand-made layout itself and ends the test if it is off, before it is used to judge
  // the writer and feed the reader.
  ASSERT_EQ(expected.size(), 1792u);

  bnp4test::TransactionPair pair;
  EXPECT_EQ(take(bp_settings_array_write(array.get(), pair.client, 5)).text, "");
  tr_send_eot(pair.client);
  tr_wait_for_eot(pair.server);
  Bytes sent = bnp4test::waiting(pair.server, 5);
  EXPECT_EQ(sent, expected);

  bnp4test::TransactionPair again;
  // The reader gets the expected bytes rather than the ones just sent, so it is tested on its own
  // and not against the writer's output.
  bnp4test::send(again.client, 5, expected);
  tr_send_eot(again.client);
  tr_wait_for_eot(again.server);
  auto back = NewArray();
  EXPECT_EQ(take(bp_settings_array_read(back.get(), again.server, 5)).text, "");
  EXPECT_EQ(bp_settings_array_count(back.get()), 196u);
  SettingsPtr applied(bp_settings_create());
  // Moves one setting away from its default first. Without this, two fresh objects would compare
  // equal even if apply did nothing.
  bp_settings_set_int(applied.get(), 41, 77);
  EXPECT_EQ(take(bp_settings_array_apply(back.get(), applied.get())).text, "");
  EXPECT_TRUE(bp_settings_compare(applied.get(), settings.get(), 0, nullptr));
}

TEST_F(SettingsArrayWire, CompleteFormReaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t code;
    std::string text;
    uint32_t count;
  };
  // Three compact values are accepted although a complete report has 176, and they become settings
  // 0 to 2. The count of 177 is refused before any value is read, and the text record for integer
  // setting 190 never enters the array, so both leave it empty.
  const Case cases[] = {
      {"empty", be32(0), 0, "", 0},
      {"three compact values", cat({be32(3), be64(1), be64(2), be64(3)}), 0, "", 3},
      {"177 compact values", be32(177), 10026, "Maximum number of old-style settings is 176 ,got 177.", 0},
      // A newer peer's setting is kept (and never applied).
      {"a setting this program lacks", cat({be32(0), IntegerRecord(250, 1)}), 0, "", 1},
      {"a value of the wrong type", cat({be32(0), StringRecord(190, "x")}), 8,
       "The value received for ClusterBodyQuarantineEventsLimit is of the wrong type.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bnp4test::TransactionPair pair;
    // The complete form uses a single channel chosen by the caller; 2 here shows that it is not
    // tied to the numbering of the SetSettings body.
    bnp4test::send(pair.client, 2, c.bytes);
    tr_send_eot(pair.client);
    tr_wait_for_eot(pair.server);
    auto array = NewArray();
    auto failure = take(bp_settings_array_read(array.get(), pair.server, 2));
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.text.substr(0, c.text.size()), c.text);
    // Checked for failures too, so a refused value that was stored anyway would show up.
    EXPECT_EQ(bp_settings_array_count(array.get()), c.count);
  }
}

TEST(SettingsArray, ApplySkipsDeprecatedAndUnknownSettings) {
  bv_test_core_init();
  auto array = NewArray();
  // Setting 0 is a deprecated one: the array accepts its value, and the settings object must then
  // ignore it.
  bp_settings_array_set_int(array.get(), 0, 9);
  bnp4test::TransactionPair pair;
  // Number 300 names no setting, so it cannot go in through the typed setter; it has to arrive as
  // a record, the way a newer peer would send it.
  bnp4test::send(pair.client, 1, IntegerRecord(300, 5));
  tr_send_eot(pair.client);
  tr_wait_for_eot(pair.server);
  EXPECT_EQ(take(bp_settings_array_read_records(array.get(), pair.server, 1)).text, "");
  SettingsPtr settings(bp_settings_create());
  SettingsPtr before(bp_settings_create());
  // Both objects start out equal, so any difference found at the end can only come from apply.
  bp_settings_assign(settings.get(), before.get());
  EXPECT_EQ(take(bp_settings_array_apply(array.get(), settings.get())).text, "");
  EXPECT_TRUE(bp_settings_compare(settings.get(), before.get(), 0, nullptr));
}

TEST(SettingsArray, TypedAccess) {
  bv_test_core_init();
  auto array = NewArray();
  // Absence reads as 0 for an integer setting but as a null pointer for a text setting.
  EXPECT_EQ(bp_settings_array_get_int(array.get(), 41), 0);
  EXPECT_EQ(bp_settings_array_get_string(array.get(), 186), nullptr);
  // One character over the limit: 4096 characters and the terminating null make the 4097 bytes
  // named in the message.
  std::string long_text(4096, 'b');
  auto failure = take(bp_settings_array_set_text(array.get(), 186, long_text.c_str()));
  EXPECT_EQ(failure.code, 8);
  EXPECT_EQ(failure.text, "Value requires 4097 bytes, maximum is 4096.\n-\nError setting INIFilePath");
  // Goes through the integer branch of the text setter, where the suffix scales the number: 4G is
  // 4 x 2^30.
  ASSERT_EQ(take(bp_settings_array_set_text(array.get(), 41, "4G")).text, "");
  EXPECT_EQ(bp_settings_array_get_int(array.get(), 41), 4LL << 30);
  // Each of these is a mistake of the local program, so a stop is expected instead of an error
  // stack.
  EXPECT_BV_ASSERT(bp_settings_array_set_int(array.get(), 186, 1), "Settings field must be an integer.");
  EXPECT_BV_ASSERT(bp_settings_array_get_string(array.get(), 41), "Settings field must be a string.");
  EXPECT_BV_ASSERT(bp_settings_array_count(nullptr), "Settings array must not be null.");
}

TEST(SettingsArray, CheckKnownNamesWhatTheServerLacks) {
  bv_test_core_init();
  auto array = NewArray();
  ASSERT_EQ(take(bp_settings_array_set_text(array.get(), 186, "a")).text, "");
  bp_settings_array_set_int(array.get(), 190, 5);
  bp_settings_array_set_int(array.get(), 41, 5);
  // A server with 176 settings knows 0 to 175, so 41 passes and only 186 and 190 are named, in
  // number order.
  auto failure = take(bp_settings_array_check_known(array.get(), 176));
  EXPECT_EQ(failure.code, 10033);
  EXPECT_EQ(failure.text,
            "The following settings are not recognized by the server: INIFilePath, ClusterBodyQuarantineEventsLimit.");
  // With 196 the highest held number, 190, is covered; 0xFFFFFFFF means the server's count is
  // unknown and skips the comparison.
  EXPECT_EQ(take(bp_settings_array_check_known(array.get(), 196)).text, "");
  EXPECT_EQ(take(bp_settings_array_check_known(array.get(), 0xFFFFFFFF)).text, "");
}

TEST(SettingsArray, CreateTimeSettingsAreDroppedAndParsedTextArrives) {
  bv_test_core_init();
  auto array = NewArray();
  // The text mixes the kinds of value a parser has to deliver: a size with a suffix, a named
  // choice and a quoted string.
  const char* text =
      "=====(BeginRevirerazSettingsV2)=====\n"
      "MaxDisk 1G\n"
      "HashFunction sha256\n"
      "INIFilePath \"x.ini\"\n"
      "=====(EndRevirerazSettingsV2)=====\n";
  ASSERT_EQ(take(bp_settings_array_parse_text(array.get(), text)).text, "");
  // The named choice is stored as an integer, here 11 for sha256 in setting 6.
  EXPECT_EQ(bp_settings_array_get_int(array.get(), 6), 11);
  bp_settings_array_drop_create_time(array.get(), nullptr);
  // Only the create-time setting may go; the next two checks make sure that its neighbours in the
  // map survive the removal.
  EXPECT_FALSE(bp_settings_array_has(array.get(), 6));
  EXPECT_EQ(bp_settings_array_get_int(array.get(), 41), 1LL << 30);
  EXPECT_STREQ(bp_settings_array_get_string(array.get(), 186), "x.ini");
}

TEST(SettingsArray, OnlyAnEmptyOrCompleteArrayIsWritten) {
  bnp4test::init();
  auto array = NewArray();
  // With 41 as the only value the array is neither empty nor complete. The writer looks from
  // number 0 upward, so the message names setting 0 as the first one missing.
  bp_settings_array_set_int(array.get(), 41, 5);
  bnp4test::TransactionPair pair;
  EXPECT_BV_ASSERT((void)bp_settings_array_write(array.get(), pair.client, 1),
                   "Settings array must contain a value for DeprecatedLogLevel.");
}

}  // namespace
