/*
 * Tests the settings file against images built by hand from the documented layout, so writer and
 * reader are not merely checked against each other. DefaultImage and OlderImage assemble the two
 * layouts, Seal adds a digest made by OpenSSL, and the fixture supplies a temporary file and a
 * log. The tests compare saved bytes, complete an older file, feed in damaged images that are
 * mostly resealed so the load gets past the digest, and kill a process while it saves.
 */
#include "revireraz/lib/admin/bp_settings_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_table.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bnp4_test_util.h"

namespace {

using bnp4test::be32;
using bnp4test::be64;
using bnp4test::Bytes;
using bnp4test::cat;
using bnp4test::hex;

// Code and lines (joined by "\n") of an error, which is destroyed.
bnp4test::Failure take(error_stack* e) {
  bnp4test::Failure f;
  // Success gives a default Failure, whose empty text the tests compare with "".
  if (e == nullptr) return f;
  f.code = errstack_code(e);
  for (uint64_t i = 0; i < errstack_line_count(e); ++i) f.text += std::string(i ? "\n" : "") + errstack_line(e, i);
  errstack_destroy(e);
  return f;
}

// Lets unique_ptr release the object through the library's own destroy function.
struct SettingsDeleter {
  void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
};
using SettingsPtr = std::unique_ptr<bp_settings_t, SettingsDeleter>;

// MD5 by OpenSSL, not by the library under test.
void Seal(Bytes& image) {
  unsigned n = 0;
  // Cuts off the last 16 bytes whatever they hold, so a caller with a fresh image first adds 16
  // bytes of room. The image must be at least that long.
  image.resize(image.size() - 16);
  Bytes digest(16);
  EVP_Digest(image.data(), image.size(), digest.data(), &n, EVP_md5(), nullptr);
  image.insert(image.end(), digest.begin(), digest.end());
}

// An integer record takes 4 + 4 + 8 = 16 bytes. A text record takes 12 plus its length, so an
// empty text takes 12. The offsets in the tests below rest on these sizes.
Bytes Record(uint32_t n, const bp_setting_definition& row) {
  if (row.string_default != nullptr) {
    std::string text = row.string_default;
    return cat({hex("07 41 0E 5C"), be32(n), be32(static_cast<uint32_t>(text.size())), Bytes(text.begin(), text.end())});
  }
  return cat({hex("06 20 1E 89"), be32(n), be64(static_cast<uint64_t>(row.integer_default))});
}

// A settings file of the current layout, from the table's defaults: the
// running program as creator, repository ID 0x0102030405060708, creation
// time 0x5A5B5C5D, never upgraded.
Bytes DefaultImage() {
  // The pieces add up to the 156-byte header: 20 + 8 + 12 + 8 + 108. Version 0x82 is 130 and
  // sub-version 0x12 is 18.
  Bytes image = cat({hex("00 00 00 82  00 00 00 12  00 0A 02 00  C6 B6 00 00  00 00 00 01"),
                     hex("01 02 03 04 05 06 07 08"), hex("00 00 00 00  00 00 00 00  00 00 00 00"),
                     hex("5A 5B 5C 5D  00 00 00 00"), Bytes(108, 0)});
  for (uint32_t n = 0; n < 196; ++n) image = cat({image, Record(n, bp_settings_definition(n))});
  image.resize(image.size() + 16);
  Seal(image);
  return image;
}

// An older-layout file (version 120) holding the defaults of settings 0 to
// count - 1 as integers, setting 2 replaced.
Bytes OlderImage(uint32_t count, int64_t minimum_blocklet_length) {
  // The two ranges the loader does not read are filled with 0xEE and not zero, so a read at a
  // wrong offset would show up as a wrong value. Version 0x78 is 120, below the 128 where the
  // current layout starts.
  Bytes image = cat({hex("00 00 00 78  00 00 00 03  00 09 00 00  C6 B6 00 00  00 00 00 07"), Bytes(8, 0xEE),
                     hex("11 12 13 14 15 16 17 18"), hex("00 00 00 00  00 00 00 00  00 00 00 00"),
                     hex("5A 5B 5C 5D  00 00 00 00"), Bytes(108, 0xEE), be32(count)});
  // Values stand without tag or number, so they must run from 0 without gaps.
  for (uint32_t n = 0; n < count; ++n)
    image = cat({image, be64(static_cast<uint64_t>(n == 2 ? minimum_blocklet_length
                                                           : bp_settings_definition(n).integer_default))});
  image.resize(image.size() + 16);
  Seal(image);
  return image;
}

// Gives each test its own directory, file path and log capture, so no test sees a file left by
// another.
class SettingsData : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "settings.dat";
  }
  // Truncates first, so a shorter case does not keep the tail of a longer one.
  void Write(const Bytes& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes Read() {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Passes the captured log because an upgrade during the load writes to it.
  bnp4test::Failure Load(bp_settings_t* settings, bp_statistics_t* stats = nullptr) {
    return take(bp_settings_load(stats, log_.log(), settings, path_.c_str()));
  }

  TempDir dir_;
  std::string path_;
  LogCapture log_;
};

TEST_F(SettingsData, TheDefaultFileIs3288BytesLaidOutByHand) {
  SettingsPtr settings(bp_settings_create());
  // Sets the two header fields that DefaultImage fixes, so that the images can be compared byte
  // for byte.
  bp_settings_header h = bp_settings_get_header(settings.get());
  h.repository_id = 0x0102030405060708ULL;
  h.creation_time = 0x5A5B5C5D;
  bp_settings_set_header(settings.get(), h);
  Bytes expected = DefaultImage();
  ASSERT_EQ(expected.size(), 3288u);
  EXPECT_EQ(bp_settings_serialized_size(settings.get()), 3288u);
  EXPECT_EQ(bp_settings_serialize(settings.get()), expected);

  bp_statistics_t* stats = bp_statistics_create();
  ASSERT_EQ(take(bp_settings_save(stats, nullptr, settings.get(), path_.c_str())).text, "");
  EXPECT_EQ(Read(), expected);
  // Loads into a separate new object, so that the comparison shows what came from the file.
  SettingsPtr loaded(bp_settings_create());
  EXPECT_EQ(Load(loaded.get(), stats).text, "");
  EXPECT_TRUE(bp_settings_compare(loaded.get(), settings.get(), 0, nullptr));
  EXPECT_EQ(bp_settings_get_repository_id(loaded.get()), 0x0102030405060708ULL);
  EXPECT_EQ(bp_settings_get_creation_time(loaded.get()), 0x5A5B5C5D);
  EXPECT_EQ(bp_settings_get_creator_version(loaded.get()), 0x000A0200u);
  EXPECT_EQ(bp_settings_get_creator_date(loaded.get()), 0xC6B60000u);
  EXPECT_EQ(bp_settings_get_upgrader_revision(loaded.get()), 0u);
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), 0) << "a current file is not upgraded";
  bp_statistics_destroy(stats);
}

TEST_F(SettingsData, AnOlderFileIsCompletedAndUpgraded) {
  // With 80 integers and no records, settings 80 to 195 are missing and must be filled in by the
  // loader.
  Bytes image = OlderImage(80, 4096);
  Write(image);
  SettingsPtr settings(bp_settings_create());
  bp_statistics_t* stats = bp_statistics_create();
  EXPECT_EQ(Load(settings.get(), stats).text, "");
  EXPECT_EQ(bp_settings_get_int(settings.get(), 2), 4096);
  EXPECT_EQ(bp_settings_get_repository_id(settings.get()), 0x1112131415161718ULL);
  struct Filled {
    uint32_t n;
    int64_t value;
  };
  // Setting 89 is expected to be 4096 because it follows setting 2 of this file, not a fixed
  // number.
  const Filled filled[] = {{81, 1},    {82, 0},   {83, 1},    {84, 0},    {89, 4096}, {103, 1}, {104, 1},
                           {105, 1},   {120, 1024}, {121, 6}, {128, 2},   {137, 0},   {140, -1}, {141, 0},
                           {153, 0},   {154, 1},  {156, 0},   {162, 0},   {166, -1},  {173, 0},  {185, -1},
                           {190, 1024}};
  for (const Filled& f : filled) EXPECT_EQ(bp_settings_get_int(settings.get(), f.n), f.value) << "setting " << f.n;
  // A setting outside the table of older values takes its default.
  EXPECT_EQ(bp_settings_get_int(settings.get(), 150), bp_settings_definition(150).integer_default);
  // The object now carries the current version, while the loaded version still tells what the file
  // had.
  EXPECT_EQ(bp_settings_get_version(settings.get()), 130u);
  EXPECT_EQ(bp_settings_get_subversion(settings.get()), 18u);
  EXPECT_EQ(bp_settings_get_loaded_version(settings.get()), 120u);
  // The file's upgrader stamp was all zero, so a nonzero revision shows that the upgrade was
  // recorded.
  EXPECT_NE(bp_settings_get_upgrader_revision(settings.get()), 0u);
  ASSERT_FALSE(log_.messages().empty());
  // rfind with position 0 tests for a prefix; the program's own revision number at the end is left
  // open.
  EXPECT_EQ(log_.messages().back().second.rfind("Upgraded repository from V9.00 (27-Nov-2019) r7 to V10.20 (27-Nov-2019) r", 0), 0u)
      << log_.messages().back().second;
  // The image is 164 + 4 + 640 + 16 = 824 bytes, so the expected figure is 2 * (3288 - 824) =
  // 4928.
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), 2 * (3288 - static_cast<int64_t>(image.size())));
  bp_statistics_destroy(stats);
}

// Damaged files never stop the process: each is an error with its code.
TEST_F(SettingsData, DamagedFilesAreRefused) {
  // Overwrites bytes in place and reseals, so the load gets past the digest and reaches the check
  // that the case is about.
  auto with = [](Bytes image, size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
    Seal(image);
    return image;
  };
  // Adds a digest to a short body: 20 bytes become 36, the shortest length past the first size
  // test, and 155 become 171, one short of header plus digest.
  auto sealed = [](Bytes image) {
    image.resize(image.size() + 16);
    Seal(image);
    return image;
  };
  const Bytes good = DefaultImage();
  // Records 176..179 are empty texts (12 bytes), 180..185 integers.
  const size_t record_186 = 156 + 176 * 16 + 4 * 12 + 6 * 16;
  struct Case {
    const char* name;
    Bytes image;
    int32_t code;
    std::string first_line;
  };
  Bytes changed = good;
  // Flips one bit without resealing, so this case must stop at the digest.
  changed[200] ^= 1;
  // Up to setting 175, record n starts at 156 + 16 * n, with its tag at +0, number at +4 and value
  // at +8. The value of setting 6 is therefore at 260.
  const Case cases[] = {
      {"a changed byte", changed, 6, "Settings file checksum mismatch."},
      {"35 bytes", Bytes(35, 0), 6, "The settings file is far too small. Is the Revireraz corrupt?"},
      {"36 bytes with a good digest", sealed(Bytes(20, 0)), 6,
       "The settings file is too small to hold its header. Is the Revireraz corrupt?"},
      {"171 bytes with a good digest", sealed(cat({hex("00 00 00 82"), Bytes(151, 0)})), 6,
       "The settings file is too small to hold its header. Is the Revireraz corrupt?"},
      {"version 131", with(good, 0, hex("00 00 00 83")), 10004,
       "You need a newer version of this program to read this Revireraz. This Revireraz was created with"},
      {"version 109", with(good, 0, hex("00 00 00 6D")), 10005,
       "You need an older version of this program to read this Revireraz. This Revireraz was created with"},
      {"a record of setting 196", with(good, record_186 + 4, hex("00 00 00 C4")), 6,
       "The settings file holds setting number 196, which does not exist."},
      // Setting 5's tag turned into a text's: an empty text for an integer.
      {"a text record for an integer setting", with(good, 156 + 16 * 5, hex("07 41 0E 5C")), 6,
       "The settings file holds a value of the wrong type for CompressionFunction."},
      {"a record cut by the digest", with(good, record_186 + 8, hex("00 00 00 FF")), 8, "Want 255 bytes"},
      {"an unknown tag", with(good, 156, hex("00 00 00 01")), 8, "Invalid setting magic 0x1."},
      {"an unknown hash function", with(good, 156 + 16 * 6 + 8, be64(12)), 10004, "Unknown hash function."},
      {"an unknown cluster header version", with(good, 156 + 16 * 128 + 8, be64(3)), 10004,
       "Unknown cluster header version."},
      {"an older file with 177 integers", OlderImage(177, 8192), 6,
       "The settings file holds more integer settings than it can. Is the Revireraz corrupt?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.image);
    // A new object for each case, since a failed load may leave values behind in the old one.
    SettingsPtr settings(bp_settings_create());
    auto failure = Load(settings.get());
    EXPECT_EQ(failure.code, c.code);
    // Compares the beginning of the text, as some messages go on with details of the creator or
    // further lines.
    EXPECT_EQ(failure.text.substr(0, c.first_line.size()), c.first_line);
  }
}

TEST_F(SettingsData, RecordsOfTheOtherKindAreDamage) {
  // Setting 190 (an integer) stored as a text record.
  const Bytes header = DefaultImage();
  // Reuses the header alone and rebuilds the records. The text record of setting 190 takes 12 + 1
  // = 13 bytes instead of 16, so everything behind it moves.
  Bytes image(header.begin(), header.begin() + 156);
  for (uint32_t n = 0; n < 196; ++n)
    image = cat({image, n == 190 ? cat({hex("07 41 0E 5C"), be32(190), be32(1), hex("37")})
                                 : Record(n, bp_settings_definition(n))});
  image.resize(image.size() + 16);
  Seal(image);
  Write(image);
  SettingsPtr settings(bp_settings_create());
  auto failure = Load(settings.get());
  EXPECT_EQ(failure.code, 6);
  EXPECT_EQ(failure.text, "The settings file holds a value of the wrong type for ClusterBodyQuarantineEventsLimit.");
}

TEST_F(SettingsData, MissingAndInvalidSettings) {
  SettingsPtr settings(bp_settings_create());
  // Nothing has been written to the path yet, so this load meets a missing file.
  auto missing = Load(settings.get());
  EXPECT_EQ(missing.code, 6);
  EXPECT_NE(missing.text.find("The settings file is missing."), std::string::npos) << missing.text;

  // MaximumBlockletLength below the minimum fails verification.
  Bytes image = DefaultImage();
  // Offset 156 + 64 + 8 = 228 is the value of setting 4. Record and digest stay well formed, so
  // the failure has to come from the verification.
  std::copy_n(be64(4096).begin(), 8, image.begin() + 156 + 16 * 4 + 8);
  Seal(image);
  Write(image);
  auto invalid = Load(settings.get());
  EXPECT_EQ(invalid.code, 9);
  const std::string last = "The settings are not valid for this system configuration or program version.";
  ASSERT_GE(invalid.text.size(), last.size());
  // Compares the end of the text, because the lines of the verification itself come before this
  // one.
  EXPECT_EQ(invalid.text.substr(invalid.text.size() - last.size()), last);
}

// A process killed while it saves leaves either settings: the file is
// replaced, never rewritten in place.
TEST_F(SettingsData, AKilledSaveLeavesOldOrNewSettings) {
  SettingsPtr first(bp_settings_create());
  SettingsPtr second(bp_settings_create());
  bp_settings_assign(first.get(), second.get());
  // Setting 41 tells the two apart: after a kill the file must show 0 or 1 << 40.
  bp_settings_set_int(second.get(), 41, 1LL << 40);
  // Saved once before the first fork, so a child killed before it finishes a save still leaves a
  // file to load.
  ASSERT_EQ(take(bp_settings_save(nullptr, nullptr, first.get(), path_.c_str())).text, "");
  for (int trial = 0; trial < 10; ++trial) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child alternates between the two objects until it is killed. It leaves by itself only
      // when a save fails, through _exit, so the parent's exit handlers do not run in it.
      for (uint64_t i = 0;; ++i) {
        error_stack* e = bp_settings_save(nullptr, nullptr, (i & 1) ? first.get() : second.get(), path_.c_str());
        if (e != nullptr) _exit(3);
      }
    }
    // The delay grows from 2000 to 24500 microseconds over the ten trials, so the kill lands at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 2500 * trial));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing is writing while the file is loaded.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed by itself";
    SettingsPtr loaded(bp_settings_create());
    // A half-written file would fail the digest here.
    ASSERT_EQ(Load(loaded.get()).text, "") << "trial " << trial;
    int64_t max_disk = bp_settings_get_int(loaded.get(), 41);
    EXPECT_TRUE(max_disk == 0 || max_disk == 1LL << 40) << max_disk;
  }
}

}  // namespace
