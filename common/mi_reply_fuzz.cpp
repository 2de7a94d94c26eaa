/*
 * Feeds raw bytes to the XDR filters of five MI reply bodies. Each target names a record, its
 * filter and a lambda that reads decoded fields, while the shared decode template copies, decodes
 * and frees. What is read goes into one volatile sum, and the table at the end offers the targets
 * by name and index.
 */
#include "common/mi_reply_fuzz.h"

#include <rpc/xdr.h>

#include <cstring>
#include <memory>

#include "common/mi_xdr.h"

namespace {

// Decodes the bytes as a T with filter, reads what it decoded (so that a
// bad pointer or length shows), and frees it.
template <typename T, typename Use>
void decode(const uint8_t* data, size_t size, bool_t (*filter)(XDR*, T*), Use use) {
  if (size > MI_XDR_PAYLOAD) size = MI_XDR_PAYLOAD;
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  XDR x;
  xdrmem_create(&x, copy.get(), static_cast<u_int>(size), XDR_DECODE);
  // Zeroed so that the filter allocates into null pointers, and so that the XDR_FREE pass, which
  // also runs after a failed decode, finds no garbage to free.
  T rec{};
  if (filter(&x, &rec)) use(rec);
  XDR f{};
  f.x_op = XDR_FREE;
  filter(&f, &rec);
}

// Volatile, so the compiler must keep the reads that feed it.
volatile size_t g_sink;

void touch(const char* s) {
  if (s != nullptr) g_sink = g_sink + std::strlen(s);
}

void touch(const mi_byte_array& a) {
  for (uint32_t i = 0; i < a.len; ++i) g_sink = g_sink + a.val[i];
}

void get_extent(const uint8_t* d, size_t n) {
  decode<mi_get_extent_reply>(d, n, xdr_mi_get_extent_reply, [](const mi_get_extent_reply& r) {
    touch(r.tag);
    g_sink = g_sink + r.tag_offset + r.length;
  });
}

void check_space(const uint8_t* d, size_t n) {
  decode<mi_status_u32_reply>(d, n, xdr_mi_status_u32_reply, [](const mi_status_u32_reply& r) { g_sink = g_sink + r.value; });
}

void ip_addresses(const uint8_t* d, size_t n) {
  decode<mi_get_ip_addresses_reply>(d, n, xdr_mi_get_ip_addresses_reply, [](const mi_get_ip_addresses_reply& r) {
    for (uint32_t i = 0; i < r.addresses.addresses_len; ++i) {
      touch(r.addresses.addresses_val[i].address);
      g_sink = g_sink + r.addresses.addresses_val[i].a + r.addresses.addresses_val[i].b;
    }
    touch(r.server_id);
  });
}

void identity(const uint8_t* d, size_t n) {
  decode<mi_identity_reply>(d, n, xdr_mi_identity_reply, [](const mi_identity_reply& r) { touch(r.server_id); });
}

void status(const uint8_t* d, size_t n) {
  decode<mi_status_reply>(d, n, xdr_mi_status_reply, [](const mi_status_reply& r) { g_sink = g_sink + static_cast<size_t>(r.status); });
}

}  // namespace

// The fuzzer driver takes the first byte modulo the count, so with five entries byte 7 runs
// ip_addresses; reordering changes what stored inputs decode as. The names select the branches of
// seed() in the test.
const mi_reply_fuzz_target kMiReplyFuzzTargets[] = {
    {"get_extent", get_extent}, {"check_space", check_space}, {"ip_addresses", ip_addresses},
    {"identity", identity},     {"status", status},
};
const size_t kMiReplyFuzzTargetCount = sizeof kMiReplyFuzzTargets / sizeof kMiReplyFuzzTargets[0];
