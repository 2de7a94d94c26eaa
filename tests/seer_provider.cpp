// A stand-in for the external string provider "duzoreZur.or.0", for the
// Seer's tests only (never installed). The key picks the answer, so one
// library covers every case:
//   "app.colour"    -> "green" (6)
//   "seer.size"     -> the buffer size it was given, in decimal
//   "seer.full"     -> 1,023 'f' (1024: the longest value that fits)
//   "seer.zero"     -> 0, "seer.minus2" -> -2 (failures)
//   "seer.too_long" -> 2000 after filling the buffer (a length that cannot fit)
//   anything else   -> -1 (unknown)
// bw_ext_initialize answers the number in VV_SEER_INIT (0 when unset).
// Plain C functions and no static objects: the library must unload at its
// last close, which the tests check.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int bw_ext_initialize() {
  const char* v = std::getenv("VV_SEER_INIT");
  return v != nullptr ? std::atoi(v) : 0;
}

__attribute__((visibility("default"))) int bw_ext_get_string(const char* key, int size, char* buffer) {
  if (std::strcmp(key, "app.colour") == 0) {
    std::memcpy(buffer, "green", 6);
    return 6;
  }
  if (std::strcmp(key, "seer.size") == 0) return std::snprintf(buffer, static_cast<size_t>(size), "%d", size) + 1;
  if (std::strcmp(key, "seer.full") == 0) {
    std::memset(buffer, 'f', static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  if (std::strcmp(key, "seer.zero") == 0) return 0;
  if (std::strcmp(key, "seer.minus2") == 0) return -2;
  if (std::strcmp(key, "seer.too_long") == 0) {
    std::memset(buffer, 't', static_cast<size_t>(size));
    return 2000;
  }
  return -1;
}

}  // extern "C"
