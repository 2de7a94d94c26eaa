// Users of the host: a user object built from the password database (and
// the shadow database when it can be read, normally by the superuser only)
// with its group name, home directory, shell and password hash; a password
// test; the current user's name; the "group(name)" syntax of server
// configurations.
//
// All look-ups use the reentrant database calls (low/os_user.h); nothing
// is kept between calls, so every operation is safe for concurrent use. A
// user object is used by one thread at a time.
#pragma once

#include <cstdint>

struct rope;
struct bv_user;

// The user named name (the database's spelling may differ in ASCII case
// only), or NULL when there is none. Free with us_destroy.
bv_user* us_lookup(const char* name);
void us_destroy(bv_user* user);
// us_lookup finds the user.
bool us_exists(const char* name);

// Fields; texts stay owned by the object. Each checks the object first.
const char* us_name(const bv_user* user);
uint32_t us_uid(const bv_user* user);
uint32_t us_gid(const bv_user* user);
// The group database's name of the user's group, or "#" and the group id.
const char* us_group_name(const bv_user* user);
// Always ends with "/".
const char* us_home_directory(const bv_user* user);
const char* us_shell(const bv_user* user);

// Whether hashing clear with the stored hash as salt gives the stored hash.
// A hash the system cannot use (a locked account's "!" or "*", a method it
// lacks) never matches. The comparison takes the same time wherever the
// texts differ.
bool us_password_matches(const bv_user* user, const char* clear);
// False for the hashes "*" and "x" (no password, or one the process could
// not read from the shadow database).
bool us_has_password(const bv_user* user);

// Copies the name of the user of the real user id (at most 255 characters
// and a NUL) into buffer and returns it. A user id without a password entry
// is an assertion.
char* us_cur(char buffer[257]);

// For "group(name)", exactly so and with a non-empty name, a new rope with
// the name (free with rope_destroy); else NULL.
rope* us_group_text(const char* text);

// A NULL object or wrong magic words are assertions.
void us_check(const bv_user* user);
