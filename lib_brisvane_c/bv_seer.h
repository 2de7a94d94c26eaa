// The Seer: an optional provider of named text values in the external
// library "duzoreZur.or.0" (found where the dynamic loader looks for
// libraries), which the key/value store asks for keys its own map lacks.
// The library offers two C functions:
//   int bw_ext_initialize(void): 0 when ready;
//   int bw_ext_get_string(const char* key, int size, char* buffer): writes
//     the value and a NUL into the size bytes (always 1024) and returns its
//     length plus one; -1 for an unknown key; anything else is a failure.
// Failures are thrown as bv::ErrorStack. A Seer is used by one thread at a
// time (the store calls it under its parameters mutex).
#pragma once

#include <cstdint>

struct bv_dll;
struct rope;

inline constexpr const char* kSeerLibrary = "duzoreZur.or.0";
inline constexpr int kSeerBufferSize = 1024;

using bw_ext_get_string_fn = int (*)(const char* key, int size, char* buffer);

struct bv_seer {
  uint32_t magic1;
  bv_dll* library;
  bw_ext_get_string_fn get_string;
  uint32_t magic2;
};

// Loads and initialises the library; a new Seer (free with
// bv_seer_destroy). Every failure carries the line "Unable to initialize
// Seer." and leaves the library closed: a loader failure (50001) or an
// initialisation that does not answer 0 (50000).
bv_seer* bv_seer_create();
// A new rope with the value of key (free with rope_destroy). Throws 50005
// for a key the provider does not know and 50000 for any other failure,
// an answer that would not fit the 1,024-byte buffer included.
rope* bv_seer_get_string(bv_seer* seer, const char* key);
// Closes the library (its failure is ignored) and frees the Seer.
void bv_seer_destroy(bv_seer* seer);
// A NULL Seer or wrong magic words are assertions.
void bv_seer_check(const bv_seer* seer);
