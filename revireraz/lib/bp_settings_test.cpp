/*
 * Tests the settings object: its initial values, setting and reading, the values derived from it,
 * comparison, its binary records, and sharing between threads. Objects come from the fixture's
 * Make and are freed by a smart pointer, except in the live-settings test, which hands raw
 * pointers over. Failing calls return an error stack that the test must release, normally through
 * Text. The last test installs a recorder in place of the usual assertion handling and shows that
 * bad numbers change nothing.
 */
#include "revireraz/lib/bp_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

// Lets unique_ptr release an object through the library's own destroy function, so it is also
// freed when an ASSERT leaves a test early.
struct SettingsDeleter {
  void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
};
using SettingsPtr = std::unique_ptr<bp_settings_t, SettingsDeleter>;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
  static SettingsPtr Make() { return SettingsPtr(bp_settings_create()); }
  // Gives the error's text and destroys the error, so it can be used once per error and
  // errstack_code has to be read before it. Null gives an empty text.
  static std::string Text(error_stack* e) {
    std::string t = e ? errstack_to_text(e, kErrstackWire) : "";
    if (e) errstack_destroy(e);
    return t;
  }
};

TEST_F(Settings, NewObject) {
  auto a = Make();
  auto b = Make();
  EXPECT_EQ(bp_settings_get_version(a.get()), 130u);
  EXPECT_EQ(bp_settings_get_subversion(a.get()), 18u);
  EXPECT_EQ(bp_settings_count(a.get()), 196u);
  EXPECT_NE(bp_settings_get_repository_id(a.get()), 0u);
  // Two objects created one after the other must get different ids, and neither may be 0.
  EXPECT_NE(bp_settings_get_repository_id(a.get()), bp_settings_get_repository_id(b.get()));
  EXPECT_EQ(bp_settings_get_int(a.get(), 2), 8192);
  EXPECT_EQ(bp_settings_get_int(a.get(), 5), 7);
  char text[4096];
  EXPECT_EQ(bp_settings_get_string(a.get(), 176, text), 0u);
  EXPECT_EQ(bp_settings_get_upgrader_revision(a.get()), 0u);
}

TEST_F(Settings, DeprecatedSettingsIgnoreChanges) {
  auto s = Make();
  bp_settings_set_int(s.get(), 0, 9);
  EXPECT_EQ(bp_settings_get_int(s.get(), 0), 4);
  // A setting that is not deprecated, as a contrast: 2 << 20 is 2097152, which differs from the
  // default of 134217728, so reading it back proves that the set took effect.
  bp_settings_set_int(s.get(), 25, 2 << 20);
  EXPECT_EQ(bp_settings_get_int(s.get(), 25), 2 << 20);
}

TEST_F(Settings, StringLimits) {
  auto s = Make();
  // The limit of 4096 bytes includes the terminating zero, so 4095 characters just fit. One more
  // needs 4097 bytes and is refused.
  std::string fits(4095, 'a');
  EXPECT_EQ(bp_settings_set_string(s.get(), 186, fits.c_str()), nullptr);
  char text[4096];
  EXPECT_EQ(bp_settings_get_string(s.get(), 186, text), 4095u);
  std::string too_long(4096, 'a');
  error_stack* e = bp_settings_set_string(s.get(), 186, too_long.c_str());
  ASSERT_NE(e, nullptr);
  // The code is read first because Text destroys the error.
  EXPECT_EQ(errstack_code(e), 8);
  EXPECT_EQ(Text(e), "Value requires 4097 bytes, maximum is 4096.\n-\nError setting INIFilePath.");
  EXPECT_EQ(bp_settings_get_string(s.get(), 186, text), 4095u) << "a failed set keeps the value";
}

TEST_F(Settings, DerivedValues) {
  auto s = Make();
  EXPECT_EQ(bp_settings_get_blob_tag_length(s.get()), 16u);  // md5, hash of hashes
  // Setting 6 selects the hash function and 7 the kind of tag. The tag grows to 32 bytes with the
  // longer hash, then returns to 16 once sequence tags are chosen, although the hash is still
  // sha256.
  bp_settings_set_int(s.get(), 6, 11);
  EXPECT_EQ(bp_settings_get_blob_tag_length(s.get()), 32u);  // sha256
  bp_settings_set_int(s.get(), 7, 2);
  EXPECT_EQ(bp_settings_get_blob_tag_length(s.get()), 16u);  // sequence tags
  EXPECT_EQ(bp_settings_hash_function_id(3), 25u);
  EXPECT_EQ(bp_settings_hash_function_id(12), 25u);
  EXPECT_EQ(bp_settings_hash_function_id(1), 15u);
  EXPECT_EQ(bp_settings_blob_tag_kind(5), 3);
  // The object is at 130.18. The subversion matters only when the versions are equal: 130.19 is
  // too high, but 129.99 is met because 130 is already above 129.
  EXPECT_TRUE(bp_settings_version_at_least(s.get(), 130, 18));
  EXPECT_FALSE(bp_settings_version_at_least(s.get(), 130, 19));
  EXPECT_TRUE(bp_settings_version_at_least(s.get(), 129, 99));
  EXPECT_FALSE(bp_settings_is_mockpool(s.get()));
}

TEST_F(Settings, Compare) {
  auto a = Make();
  auto b = Make();
  // A value no setting has, so that a write by the successful comparison would show.
  uint32_t first = 999;
  EXPECT_TRUE(bp_settings_compare(a.get(), b.get(), 0, &first));
  EXPECT_EQ(first, 999u) << "untouched when equal";
  bp_settings_set_int(b.get(), 6, 1);
  EXPECT_FALSE(bp_settings_compare(a.get(), b.get(), 1, &first));
  EXPECT_EQ(first, 6u);
  bp_settings_assign(a.get(), b.get());
  // Setting 41 has run-time scope and is overlooked by comparison 3, while 26 has restart scope
  // and is reported. The objects were made equal just before, so each difference is the only new
  // one.
  bp_settings_set_int(b.get(), 41, 1 << 30);
  EXPECT_TRUE(bp_settings_compare(a.get(), b.get(), 3, &first));
  bp_settings_set_int(b.get(), 26, 1 << 30);
  EXPECT_FALSE(bp_settings_compare(a.get(), b.get(), 3, &first));
  EXPECT_EQ(first, 26u);
  EXPECT_BV_ASSERT(bp_settings_compare(a.get(), b.get(), 4, &first), "Unknown comparison.");
  EXPECT_BV_ASSERT(bp_settings_assign(a.get(), a.get()), "Attempt to copy setting to itself");
}

TEST_F(Settings, RecordsRoundTrip) {
  bp_setting_t integer;
  integer.number = 25;
  integer.integer = -5;
  bp_setting_t text;
  text.number = 186;
  text.type = BP_SETTING_TYPE_STRING;
  text.text = "/etc/x.ini";
  uint8_t buffer[64];
  uint8_t* w = buffer;
  bp_setting_serialize(integer, &w);
  bp_setting_serialize(text, &w);
  // The integer record takes 4 bytes of magic, 4 of number and 8 of value. The string record takes
  // 4 of magic, 4 of number, 4 of length and the 10 characters, without a terminating zero.
  ASSERT_EQ(w - buffer, 16 + 12 + 10);
  // Pins the byte layout, most significant byte first: number 25 ends in 25, and -5 is FF seven
  // times and then FB.
  const uint8_t golden[16] = {0x06, 0x20, 0x1E, 0x89, 0, 0, 0, 25, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB};
  EXPECT_EQ(0, memcmp(buffer, golden, 16));
  const uint8_t* r = buffer;
  uint64_t available = w - buffer;
  bp_setting_t a, b;
  ASSERT_EQ(bp_setting_deserialize(&a, &r, &available), nullptr);
  ASSERT_EQ(bp_setting_deserialize(&b, &r, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_TRUE(bp_setting_equal(a, integer));
  EXPECT_TRUE(bp_setting_equal(b, text));
}

// Each case breaks a record at a different place. In the last, the length 0x1001 is 4097 and no
// text follows, yet the error names the length, so the limit is checked before the bytes
// available.
TEST_F(Settings, MalformedRecordsAreErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1}, "Invalid setting magic 0x12345678.\n-\nError deserializing setting."},
      {{0x07, 0x41, 0x0E, 0x5C, 0, 0, 0, 186, 0, 0, 0, 10, 'a', 'b', 'c', 'd'},
       "Want 10 bytes, only have 4.\n-\nNot enough data to contain the setting's string value.\n-\nError deserializing setting."},
      {{0x06, 0x20, 0x1E, 0x89, 0, 0}, "Want 4 bytes, only have 2.\n-\nNot enough data to contain the setting's field.\n-\nError deserializing setting."},
      {{0x07, 0x41, 0x0E, 0x5C, 0, 0, 0, 186, 0, 0, 0x10, 0x01},
       "Setting string length of 4097 is greater than the maximum supported length.\n-\nError deserializing setting."},
  };
  for (const auto& c : cases) {
    bp_setting_t v;
    // A mark to recognise: a failed read must leave the caller's record as it was, as well as the
    // count of bytes available.
    v.number = 7;
    const uint8_t* p = c.bytes.data();
    uint64_t available = c.bytes.size();
    error_stack* e = bp_setting_deserialize(&v, &p, &available);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(errstack_code(e), 8);
    EXPECT_EQ(Text(e), c.text);
    EXPECT_EQ(v.number, 7u) << "value kept";
    EXPECT_EQ(available, c.bytes.size()) << "position kept";
  }
}

TEST_F(Settings, LiveSettingsReadersSeeWholeChanges) {
  // A change sets two settings together; a reader must never see one
  // without the other.
  bp_settings_t* first = bp_settings_create();
  // The rule for the pair is: setting 25 equals twice setting 41 plus 1048576. It must hold before
  // the first reader starts.
  bp_settings_set_int(first, 25, 1048576);  // 41 is 0: the pair holds
  bp_settings_live live(first);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snapshot = live.acquire();
        // Both values come from one snapshot. If 41 were from round 5 and 25 from round 4, the
        // reader would see 1048584 where 1048586 is due, and count it as torn.
        if (bp_settings_get_int(snapshot.get(), 25) != 2 * bp_settings_get_int(snapshot.get(), 41) + 1048576) ++torn;
      }
    });
  for (int64_t n = 1; n <= 200; ++n) {
    // The changes are made on a copy that the readers cannot reach, between the two sets the rule
    // is broken, and only publish makes the finished pair visible. The test does not destroy the
    // object after handing it over.
    bp_settings_t* next = live.copy();
    bp_settings_set_int(next, 41, n);
    bp_settings_set_int(next, 25, 2 * n + 1048576);
    live.publish(next);
  }
  // Must come before the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(bp_settings_get_int(live.acquire().get(), 41), 200);
}

// An embedding program's assertion handler may return. A number no setting
// has then reads as nothing and writes nowhere, in the table and in objects.
TEST_F(Settings, OutOfRangeNumbersWithAReturningAssertionHandler) {
  auto s = Make();
  // Never touched by the cases, so it serves as the reference for what s must still hold at the
  // end.
  auto fresh = Make();
  // Filled beforehand so that the string case can show the buffer was set to an empty text and not
  // left alone.
  char text[BP_SETTING_STRING_MAX + 1] = "unchanged";
  const struct {
    const char* what;
    std::function<void()> call;
    const char* assertion;
  } cases[] = {
      {"name", [] { EXPECT_STREQ(bp_settings_name(196), ""); }, "Invalid setting field value 196 was passed."},
      {"definition", [] { EXPECT_STREQ(bp_settings_definition(1000).key, ""); }, "Settings field 1000 out of range."},
      {"active", [] { EXPECT_FALSE(bp_settings_is_active(196)); }, "Settings field 196 out of range."},
      {"changeable", [] { EXPECT_FALSE(bp_settings_is_changeable(197)); }, "Settings field 197 out of range."},
      {"value", [&] { EXPECT_EQ(bp_settings_value(s.get(), 196).integer, 0); }, "Settings field 196 out of range."},
      {"get int", [&] { EXPECT_EQ(bp_settings_get_int(s.get(), 196), 0); }, "Settings field 196 out of range."},
      {"get string", [&] {
         EXPECT_EQ(bp_settings_get_string(s.get(), 4000, text), 0u);
         EXPECT_STREQ(text, "");
       }, "Settings field 4000 out of range."},
      {"set int", [&] { bp_settings_set_int(s.get(), 196, 7); }, "Settings field 196 out of range."},
      {"set string", [&] { EXPECT_EQ(bp_settings_set_string(s.get(), 300, "x"), nullptr); },
       "Settings field 300 out of range."},
  };
  // Has to exist before the first case runs, as each one triggers an assertion and must then
  // return.
  AssertRecorder recorder;
  for (const auto& c : cases) {
    c.call();
    EXPECT_TRUE(recorder.took(c.assertion)) << c.what;
  }
  // The two set calls aimed at 196 and 300. Comparing every valid setting with the untouched
  // object shows that neither write landed in another setting's place.
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n)
    EXPECT_TRUE(bp_setting_equal(bp_settings_value(s.get(), n), bp_settings_value(fresh.get(), n))) << n;
}

}  // namespace
