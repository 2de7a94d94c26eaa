/*
 * Builds a self-contained object from the host's password, shadow and group databases and answers
 * questions about it. us_lookup gathers the data first and allocates last, so its early returns
 * have nothing to release. The object carries a magic word at each end, and the accessors check
 * both through us_check before reading a field. Password tests hash the clear text with the stored
 * hash and compare the results.
 */
#include "lib_brisvane_c/user.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_user.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"

struct bv_user {
  uint32_t magic1;
  rope name;
  uint32_t uid;
  uint32_t gid;
  rope group_name;
  rope home;
  rope shell;
  rope hash;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0x882F6A19;
constexpr uint32_t kMagic2 = 0xC910AB66;
constexpr size_t kMaxLookupBuffer = 1048576;

// Runs a reentrant database look-up with a buffer that grows while the
// system answers ERANGE (a group with many members), up to 1 MiB; use(entry)
// runs while the buffer lives. No entry, or a failed look-up, runs nothing.
template <typename Entry, typename Lookup, typename Use>
void lookup_entry(Lookup lookup, Use use) {
  for (size_t size = 4096; size <= kMaxLookupBuffer; size *= 2) {
    // A fresh buffer for each size from 4096 to 1048576, nine in all. The entry's texts may point
    // into it, which is why use must copy what it wants to keep.
    std::vector<char> buffer(size);
    Entry entry;
    Entry* found = nullptr;
    int rc;
    do {
      rc = lookup(&entry, buffer.data(), size, &found);
    } while (rc == EINTR);
    if (rc == ERANGE) continue;
    if (rc == 0 && found != nullptr) use(*found);
    return;
  }
}

}  // namespace

void us_check(const bv_user* user) {
  // The null test comes first because the other two read through the pointer.
  BV_ASSERT(user != nullptr, "us_check: NULL!");
  BV_ASSERT(user->magic1 == kMagic1, "us_check: Mag1.");
  BV_ASSERT(user->magic2 == kMagic2, "us_check: Mag2.");
}

bv_user* us_lookup(const char* name) {
  if (name == nullptr) return nullptr;
  ms_password_entry pw;
  if (ms_lookup_password_entry(name, &pw) == nullptr) return nullptr;
  // A directory may answer an alias with another user's entry. Asking for "ALICE" and getting
  // "alice" is accepted, asking for "eve" and getting "mallory" is not.
  if (!bv_string_equal(pw.name, name, BV_STRING_IGNORE_CASE)) return nullptr;
  // The password database's field is the fallback; a shadow entry replaces it when one can be
  // read.
  std::string hash = pw.password;
  lookup_entry<struct spwd>(
      [&](struct spwd* e, char* b, size_t n, struct spwd** f) { return bv_os_user.getspnam_r(pw.name, e, b, n, f); },
      [&](const struct spwd& s) {
        if (s.sp_pwdp != nullptr) hash = s.sp_pwdp;
      });
  // Stays in place when the group id has no name, so id 4242 gives "#4242".
  std::string group = "#" + std::to_string(static_cast<unsigned long>(pw.gid));
  lookup_entry<struct group>(
      [&](struct group* e, char* b, size_t n, struct group** f) { return bv_os_user.getgrgid_r(pw.gid, e, b, n, f); },
      [&](const struct group& g) {
        if (g.gr_name != nullptr) group = g.gr_name;
      });
  auto* user = static_cast<bv_user*>(mem_alloc(sizeof(bv_user)));
  user->magic1 = kMagic1;
  rope_init_from_text(&user->name, pw.name);
  user->uid = pw.uid;
  user->gid = pw.gid;
  rope_init_from_text(&user->group_name, group.c_str());
  // The slash is added without looking at the end: "/home/bob" becomes "/home/bob/", and "/"
  // becomes "//".
  rope_init_from_text(&user->home, (std::string(pw.home) + "/").c_str());
  rope_init_from_text(&user->shell, pw.shell);
  rope_init_from_text(&user->hash, hash.c_str());
  user->magic2 = kMagic2;
  return user;
}

void us_destroy(bv_user* user) {
  us_check(user);
  // Cleared before the parts are released, so a half-destroyed object no longer passes us_check.
  user->magic1 = 0;
  user->magic2 = 0;
  rope_destroy_in_place(&user->name);
  rope_destroy_in_place(&user->group_name);
  rope_destroy_in_place(&user->home);
  rope_destroy_in_place(&user->shell);
  // The hash is a secret of its own: no copy is left in freed memory.
  OPENSSL_cleanse(rope_data(&user->hash), rope_length(&user->hash));
  rope_destroy_in_place(&user->hash);
  mem_free(user);
}

bool us_exists(const char* name) {
  // A full look-up, so the same name rules apply as in us_lookup.
  bv_user* user = us_lookup(name);
  if (user == nullptr) return false;
  us_destroy(user);
  return true;
}

const char* us_name(const bv_user* user) {
  us_check(user);
  return rope_data_const(&user->name);
}

uint32_t us_uid(const bv_user* user) {
  us_check(user);
  return user->uid;
}

uint32_t us_gid(const bv_user* user) {
  us_check(user);
  return user->gid;
}

const char* us_group_name(const bv_user* user) {
  us_check(user);
  return rope_data_const(&user->group_name);
}

const char* us_home_directory(const bv_user* user) {
  us_check(user);
  return rope_data_const(&user->home);
}

const char* us_shell(const bv_user* user) {
  us_check(user);
  return rope_data_const(&user->shell);
}

bool us_password_matches(const bv_user* user, const char* clear) {
  us_check(user);
  const char* hash = rope_data_const(&user->hash);
  // crypt_r expects its work area zeroed before first use, and the structure is large, so it comes
  // from the heap and not the stack.
  auto* data = static_cast<struct crypt_data*>(mem_alloc_zeroed(sizeof(struct crypt_data)));
  const char* out = bv_os_user.crypt_r(clear, hash, data);
  // A failed hash comes back as NULL or a text beginning with '*', which no
  // stored hash can equal by chance.
  bool match = out != nullptr && out[0] != '*' && std::strlen(out) == rope_length(&user->hash) &&
               CRYPTO_memcmp(out, hash, rope_length(&user->hash)) == 0;
  // Wiped only after the comparison, since the result text may lie inside this area.
  OPENSSL_cleanse(data, sizeof(struct crypt_data));
  mem_free(data);
  return match;
}

bool us_has_password(const bv_user* user) {
  us_check(user);
  const char* hash = rope_data_const(&user->hash);
  // Only these exact texts count as no password. A locked "!" or "!$6$..." still gives true,
  // although it matches no clear text.
  return std::strcmp(hash, "*") != 0 && std::strcmp(hash, "x") != 0;
}

char* us_cur(char buffer[257]) {
  ms_password_entry pw;
  if (ms_lookup_password_entry_by_uid(ms_get_uid(), &pw) == nullptr) {
    BV_FAIL("us_cur: No passwd entry for current user");
    buffer[0] = '\0';
    return buffer;
  }
  std::strncpy(buffer, pw.name, 256);
  // strncpy writes no NUL when the name fills all 256 characters, so the last byte is set by hand.
  buffer[256] = '\0';
  return buffer;
}

rope* us_group_text(const char* text) {
  size_t n = std::strlen(text);
  // "group(" and ")" take 7 characters, so "group()" is refused and "group(x)", with 8, yields 8 -
  // 7 = 1 character. Only the last character must be the closing bracket, so "group((x))" gives
  // "(x)".
  if (n <= 7 || std::strncmp(text, "group(", 6) != 0 || text[n - 1] != ')') return nullptr;
  return rope_create_from_bytes(text + 6, n - 7);
}
