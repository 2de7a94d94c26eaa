/*
 * Checks the user object in two ways: against an invented database, and against the host's own.
 * For the first, the system calls behind bv_os_user are replaced by fakes that answer from one
 * global record, which each test can alter to provoke missing entries, errors or small buffers.
 * For the second, results are compared with what the host's command-line tools print, and one test
 * adds a real account when run as root. Hashing goes through the real crypt_r except where a test
 * asks for failure.
 */
#include "lib_brisvane_c/user.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_user.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

// Made with `openssl passwd -6 -salt saltsalt secret` and
// `openssl passwd -1 -salt ab12 "pass word"`.
constexpr const char* kSha512Secret =
    "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1";
constexpr const char* kMd5PassWord = "$1$ab12$UES1Lrd1tMwVWaqfdcMTE.";

// ---- A user database of the test's own, through the seam -------------------

struct FakeUser {
  // The name the database returns; it may differ from the name asked for, which is the map key in
  // FakeDatabase.
  const char* name;
  const char* passwd;  // the password database's field
  uid_t uid;
  gid_t gid;
  const char* home;
  const char* shell;
  const char* shadow;  // NULL: no shadow entry
};

// The defaults describe a healthy system: the shadow database is readable, buffers of any size
// suffice, hashing works and the current user has an entry. Tests change single fields to break
// one thing at a time.
struct FakeDatabase {
  std::map<std::string, FakeUser> by_asked_name;  // what getpwnam_r answers for a name
  std::map<gid_t, const char*> groups;
  int shadow_error = 0;     // EACCES: the shadow database cannot be read
  size_t group_buffer = 0;  // getgrgid_r wants at least this many bytes
  bool crypt_fails = false;
  bool current_user_known = true;
};
// Global because the fakes stand in for plain function pointers and have no other way to reach
// their data. The fixture resets it before each test.
FakeDatabase g_db;

int FakeGetpwnam(const char* name, struct passwd* entry, char*, size_t, struct passwd** found) {
  *found = nullptr;
  auto it = g_db.by_asked_name.find(name);
  // As with the real call, an unknown name is not an error: the result is 0 and found stays null.
  if (it == g_db.by_asked_name.end()) return 0;
  const FakeUser& u = it->second;
  // The entry points straight at the record's literals and leaves the caller's buffer unused, so
  // these texts outlive the call.
  entry->pw_name = const_cast<char*>(u.name);
  entry->pw_passwd = const_cast<char*>(u.passwd);
  entry->pw_uid = u.uid;
  entry->pw_gid = u.gid;
  entry->pw_gecos = const_cast<char*>("");
  entry->pw_dir = const_cast<char*>(u.home);
  entry->pw_shell = const_cast<char*>(u.shell);
  *found = entry;
  return 0;
}

int FakeGetpwuid(uid_t, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  *found = nullptr;
  if (!g_db.current_user_known) return 0;
  // The user id is ignored; whoever runs the test appears as alice.
  return FakeGetpwnam("alice", entry, buffer, size, found);
}

int FakeGetspnam(const char* name, struct spwd* entry, char*, size_t, struct spwd** found) {
  *found = nullptr;
  // Comes before the search, so an error such as EACCES hides entries that do exist.
  if (g_db.shadow_error != 0) return g_db.shadow_error;
  for (const auto& [asked, u] : g_db.by_asked_name) {
    // Compares the stored name and not the map key, because us_lookup asks for the shadow entry by
    // the spelling the password database returned. "ALICE" therefore still finds alice's hash.
    if (std::strcmp(u.name, name) == 0 && u.shadow != nullptr) {
      std::memset(entry, 0, sizeof *entry);
      entry->sp_namp = const_cast<char*>(u.name);
      entry->sp_pwdp = const_cast<char*>(u.shadow);
      *found = entry;
      return 0;
    }
  }
  return 0;
}

int FakeGetgrgid(gid_t gid, struct group* entry, char*, size_t size, struct group** found) {
  *found = nullptr;
  // Imitates a group too large for the caller's buffer and so drives the growing loop in
  // lookup_entry.
  if (size < g_db.group_buffer) return ERANGE;
  auto it = g_db.groups.find(gid);
  if (it == g_db.groups.end()) return 0;
  entry->gr_name = const_cast<char*>(it->second);
  entry->gr_passwd = const_cast<char*>("x");
  entry->gr_gid = gid;
  // Static because the entry keeps pointing at this list after the function has returned.
  static char* no_members[] = {nullptr};
  entry->gr_mem = no_members;
  *found = entry;
  return 0;
}

char* FakeCrypt(const char* phrase, const char* setting, struct crypt_data* data) {
  // NULL is one of the ways in which crypt_r reports failure; otherwise the real function runs, so
  // the stored hashes are truly tested.
  if (g_db.crypt_fails) return nullptr;
  return crypt_r(phrase, setting, data);
}

// Each test gets a fresh copy of the database, so changes to g_db made in one test do not reach
// the next.
class UserSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    g_db = FakeDatabase{};
    const FakeUser alice{"alice", "x", 1001, 100, "/home/alice", "/bin/sh", kSha512Secret};
    g_db.by_asked_name = {
        {"alice", alice},
        {"ALICE", alice},  // a directory service that ignores case
        {"bob", {"bob", "x", 1002, 4242, "/home/bob", "/bin/bash", nullptr}},
        {"carol", {"carol", "x", 1003, 100, "/", "/usr/sbin/nologin", "!"}},
        {"dave", {"dave", "x", 1004, 100, "/home/dave", "/bin/sh", "*"}},
        {"erin", {"erin", kMd5PassWord, 1005, 100, "/home/erin", "/bin/sh", nullptr}},
        {"frank", {"frank", "x", 1006, 100, "/home/frank", "/bin/sh", "!$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRst"}},
        {"eve", {"mallory", "x", 1007, 100, "/home/mallory", "/bin/sh", nullptr}},  // an alias
    };
    // Only id 100 has a name. Bob's 4242 is left out on purpose, to reach the "#4242" fallback.
    g_db.groups = {{100, "users"}};
  }

  // The overrides are members, so they are in place before SetUp runs and last as long as the
  // fixture object.
  ScopedOverride<decltype(bv_os_user.getpwnam_r)> pwnam_{bv_os_user.getpwnam_r, FakeGetpwnam};
  ScopedOverride<decltype(bv_os_user.getpwuid_r)> pwuid_{bv_os_user.getpwuid_r, FakeGetpwuid};
  ScopedOverride<decltype(bv_os_user.getspnam_r)> spnam_{bv_os_user.getspnam_r, FakeGetspnam};
  ScopedOverride<decltype(bv_os_user.getgrgid_r)> grgid_{bv_os_user.getgrgid_r, FakeGetgrgid};
  ScopedOverride<decltype(bv_os_user.crypt_r)> crypt_{bv_os_user.crypt_r, FakeCrypt};
};

TEST_F(UserSeamTest, FieldsOfTheObject) {
  const struct {
    const char* asked;
    const char* name;
    uint32_t uid, gid;
    const char* group;
    const char* home;
    const char* shell;
  } kCases[] = {
      {"alice", "alice", 1001, 100, "users", "/home/alice/", "/bin/sh"},
      {"ALICE", "alice", 1001, 100, "users", "/home/alice/", "/bin/sh"},
      {"bob", "bob", 1002, 4242, "#4242", "/home/bob/", "/bin/bash"},  // a group id without a group
      {"carol", "carol", 1003, 100, "users", "//", "/usr/sbin/nologin"},
  };
  // Asking for "ALICE" must give the stored spelling "alice", and carol's home "/" must come back
  // as "//", since the slash is added in all cases.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    bv_user* u = us_lookup(c.asked);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(us_name(u), c.name);
    EXPECT_EQ(us_uid(u), c.uid);
    EXPECT_EQ(us_gid(u), c.gid);
    EXPECT_STREQ(us_group_name(u), c.group);
    EXPECT_STREQ(us_home_directory(u), c.home);
    EXPECT_STREQ(us_shell(u), c.shell);
    us_destroy(u);
    // Asked after the object is destroyed, which shows that a look-up leaves nothing behind that a
    // second one depends on.
    EXPECT_TRUE(us_exists(c.asked));
  }
}

TEST_F(UserSeamTest, NoUser) {
  // "eve" does have an entry, but it names mallory, so the name comparison refuses it. The other
  // three have no entry; "alice " shows that a trailing blank is not trimmed.
  for (const char* name : {"nobody-here", "eve", "", "alice "}) {
    EXPECT_EQ(us_lookup(name), nullptr) << name;
    EXPECT_FALSE(us_exists(name)) << name;
  }
  EXPECT_EQ(us_lookup(nullptr), nullptr);
}

TEST_F(UserSeamTest, GroupNameNeedsALargerBuffer) {
  // Sizes 4096 to 65536 are refused with ERANGE, and the sixth, 131072, is the first one large
  // enough.
  g_db.group_buffer = 100000;
  bv_user* u = us_lookup("alice");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(us_group_name(u), "users");
  us_destroy(u);
  g_db.group_buffer = 2 * 1048576;  // beyond any buffer: the group counts as unnamed
  u = us_lookup("alice");
  ASSERT_NE(u, nullptr);
  // All nine sizes up to 1048576 were refused, so the loop ends without an entry and the text
  // prepared from the group id stands. The look-up as a whole still succeeds.
  EXPECT_STREQ(us_group_name(u), "#100");
  us_destroy(u);
}

TEST_F(UserSeamTest, PasswordsAndHashes) {
  const struct {
    const char* user;
    int shadow_error;
    bool has_password;
    const char* right;  // NULL: no clear text matches
    const char* wrong[3];
  } kCases[] = {
      {"alice", 0, true, "secret", {"Secret", "secret ", ""}},  // shadow hash
      {"erin", 0, true, "pass word", {"password", "pass", ""}},  // hash in the password database
      {"alice", EACCES, false, nullptr, {"secret", "x", ""}},  // shadow unreadable: "x" only
      {"bob", 0, false, nullptr, {"x", "", "secret"}},  // no shadow entry, field "x"
      {"carol", 0, true, nullptr, {"!", "", "secret"}},  // locked with "!"
      {"dave", 0, false, nullptr, {"*", "", "secret"}},  // no password: "*"
      {"frank", 0, true, nullptr, {"secret", "!", ""}},  // locked hash ("!" before it)
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + " shadow error " + std::to_string(c.shadow_error));
    // Set before the look-up, because the hash is fetched there and then stored; changing it later
    // would not affect the object.
    g_db.shadow_error = c.shadow_error;
    bv_user* u = us_lookup(c.user);
    ASSERT_NE(u, nullptr);
    // Separate from matching: carol and frank have a password by this test although nothing
    // matches, while bob's "x" and dave's "*" count as none.
    EXPECT_EQ(us_has_password(u), c.has_password);
    if (c.right != nullptr) {
      EXPECT_TRUE(us_password_matches(u, c.right));
    }
    // The wrong texts include the stored field itself ("x", "*", "!"), so a plain comparison of
    // clear text with the field would be caught, as would accepting an empty password.
    for (const char* w : c.wrong) EXPECT_FALSE(us_password_matches(u, w)) << '"' << w << '"';
    us_destroy(u);
  }
}

TEST_F(UserSeamTest, AFailedHashIsNoMatch) {
  g_db.crypt_fails = true;
  bv_user* u = us_lookup("alice");
  ASSERT_NE(u, nullptr);
  // "secret" is the right password here, so only the failed hash can make the answer false.
  EXPECT_FALSE(us_password_matches(u, "secret"));
  us_destroy(u);
}

TEST_F(UserSeamTest, CurrentUser) {
  char buffer[257];
  // Filled with a non-zero byte so that the text ends properly only if us_cur writes the NUL
  // itself.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_STREQ(us_cur(buffer), "alice");
  g_db.current_user_known = false;
  EXPECT_BV_ASSERT((void)us_cur(buffer), "us_cur: No passwd entry for current user");
}

TEST(User, GroupText) {
  // A plain TEST has no fixture to do this, and us_group_text creates a rope.
  bv_test_core_init();
  const struct {
    const char* text;
    const char* name;  // NULL: not the form
  } kCases[] = {
      {"group(staff)", "staff"}, {"group(a b)", "a b"}, {"group((x))", "(x)"}, {"group(x)", "x"},
      {"Group(staff)", nullptr}, {"GROUP(staff)", nullptr}, {"group()", nullptr}, {"group(staff", nullptr},
      {"staff", nullptr},        {"xgroup(staff)", nullptr}, {"group(staff) ", nullptr}, {"", nullptr},
  };
  // The refused forms cover other letter case, an empty name, a missing bracket, and text before
  // or after the form. The empty string also relies on the length test coming first, before the
  // last character is read.
  for (const auto& c : kCases) {
    rope* r = us_group_text(c.text);
    if (c.name == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
    } else {
      ASSERT_NE(r, nullptr) << c.text;
      EXPECT_STREQ(rope_data_const(r), c.name);
      rope_destroy(r);
    }
  }
}

TEST_F(UserSeamTest, ObjectChecks) {
  EXPECT_BV_ASSERT(us_check(nullptr), "us_check: NULL!");
  bv_user* u = us_lookup("alice");
  ASSERT_NE(u, nullptr);
  // bv_user is incomplete outside user.cpp, so the test reaches the first magic word by a cast.
  // This depends on magic1 staying the first member.
  auto* first_word = reinterpret_cast<uint32_t*>(u);
  const uint32_t saved = *first_word;
  *first_word = 0x12345678;
  EXPECT_BV_ASSERT((void)us_name(u), "us_check: Mag1.");
  *first_word = saved;
  // us_destroy makes the same check, so the right word has to be back before this call.
  us_destroy(u);
}

// ---- The host's own databases ----------------------------------------------

std::string Output(const std::string& command) {
  // Collects what the command prints and drops the newlines at the end, so that the text compares
  // directly with a field. If the command cannot be started, the result is empty.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(UserHost, TheCurrentUser) {
  bv_test_core_init();
  const std::string me = Output("id -un");
  // An empty name would mean that the command failed, and the comparisons below would then say
  // nothing about the code under test.
  ASSERT_FALSE(me.empty());
  char buffer[257];
  EXPECT_EQ(std::string(us_cur(buffer)), me);
  bv_user* u = us_lookup(me.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::to_string(us_uid(u)), Output("id -u"));
  EXPECT_EQ(std::to_string(us_gid(u)), Output("id -g"));
  EXPECT_EQ(std::string(us_group_name(u)), Output("id -gn"));
  // Field 6 of the password line is the home directory as stored, so the slash that us_lookup
  // appends has to be added here.
  EXPECT_EQ(std::string(us_home_directory(u)), Output("getent passwd " + me + " | cut -d: -f6") + "/");
  us_destroy(u);
}

// A user made for the test with a known password, removed after.
class AddedUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    // Skipping leaves SetUp early with added_ still false; TearDown then has nothing to remove.
    if (geteuid() != 0) GTEST_SKIP() << "adding a user needs root";
    // The process id in the name keeps test runs going on at the same time from using the same
    // account.
    name_ = "vvus" + std::to_string(getpid());
    // useradd waits for no lock: another program's change to the
    // databases makes it fail, so a few tries are allowed.
    const std::string add = "useradd -M -N -g 100 -d /nonexistent/" + name_ + " -s /bin/false -p '" + kSha512Secret +
                            "' " + name_ + " 2>/dev/null";
    // Ten tries with a pause of 200 ms after each failure, so giving up takes about two seconds
    // plus the commands' own time.
    for (int i = 0; i < 10 && !added_; ++i) {
      added_ = std::system(add.c_str()) == 0;
      if (!added_) usleep(200000);
    }
    ASSERT_TRUE(added_) << add;
  }
  void TearDown() override {
    if (added_) {
      // Stops at the first success; the pause is reached only after a failed userdel.
      for (int i = 0; i < 10 && std::system(("userdel " + name_ + " 2>/dev/null").c_str()) != 0; ++i) usleep(200000);
      // Looks the name up again, so an account left behind on the host shows up as a test failure.
      EXPECT_FALSE(us_exists(name_.c_str()));
    }
  }

  std::string name_;
  // True only once useradd has succeeded, so TearDown does not try to delete an account that was
  // not made.
  bool added_ = false;
};

TEST_F(AddedUserTest, LookedUpWithItsShadowHash) {
  ASSERT_TRUE(us_exists(name_.c_str()));
  bv_user* u = us_lookup(name_.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::to_string(us_uid(u)), Output("id -u " + name_));
  EXPECT_EQ(us_gid(u), 100u);
  // The name of group 100 differs between systems, so it is asked from the host and not written
  // here.
  EXPECT_EQ(std::string(us_group_name(u)), Output("getent group 100 | cut -d: -f1"));
  EXPECT_EQ(std::string(us_home_directory(u)), "/nonexistent/" + name_ + "/");
  EXPECT_STREQ(us_shell(u), "/bin/false");
  EXPECT_TRUE(us_has_password(u));
  // Needs the hash from the host's shadow database, as the password database normally holds only
  // "x". A change in the case of one letter must then fail.
  EXPECT_TRUE(us_password_matches(u, "secret"));
  EXPECT_FALSE(us_password_matches(u, "secreT"));
  us_destroy(u);
}

}  // namespace
