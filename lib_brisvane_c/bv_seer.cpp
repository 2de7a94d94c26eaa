/*
 * Loads an external provider of named text values at run time and turns its answers into ropes.
 * Creation opens the library, runs its initialiser and binds the lookup function; a lookup then
 * calls that function with a stack buffer and maps its integer answer to a value or an exception.
 * Two magic words guard the record, and lookup and destroy check them before touching anything
 * else.
 */
#include "lib_brisvane_c/bv_seer.h"

#include "lib_brisvane_c/bv_dll.h"
#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0xBA331DC5;
constexpr uint32_t kMagic2 = 0x81594AD2;
constexpr uint32_t kDestroyedMagic1 = 0x45CCE23A;

using bw_ext_initialize_fn = int (*)();

}  // namespace

void bv_seer_check(const bv_seer* seer) {
  BV_ASSERT(seer != nullptr, "Seer is nullptr.");
  BV_ASSERT(seer->magic1 == kMagic1, "Seer MAG1.");
  BV_ASSERT(seer->magic2 == kMagic2, "Seer MAG2.");
}

bv_seer* bv_seer_create() {
  auto* seer = static_cast<bv_seer*>(mem_alloc_zeroed(sizeof(bv_seer)));
  seer->magic1 = kMagic1;
  // The outer catch frees the record, while the inner one also closes the library, so a failed
  // open never reaches the close.
  try {
    if (error_stack* es = bv_dll_open(kSeerLibrary, &seer->library)) throw bv::ErrorStack(es);
    try {
      void* address = nullptr;
      if (error_stack* es = bv_dll_symbol(seer->library, "bw_ext_initialize", &address)) throw bv::ErrorStack(es);
      if (reinterpret_cast<bw_ext_initialize_fn>(address)() != 0)
        throw bv::ErrorStack(kErrOs, "Failed to initialise %s.", kSeerLibrary);
      if (error_stack* es = bv_dll_symbol(seer->library, "bw_ext_get_string", &address)) throw bv::ErrorStack(es);
      seer->get_string = reinterpret_cast<bw_ext_get_string_fn>(address);
    } catch (bv::ErrorStack&) {
      errstack_discard(bv_dll_close(seer->library));
      throw;
    }
  } catch (bv::ErrorStack& e) {
    e.add_message("Unable to initialize Seer.");
    mem_free(seer);
    throw;
  }
  // Set last, so a half-built record fails bv_seer_check.
  seer->magic2 = kMagic2;
  return seer;
}

rope* bv_seer_get_string(bv_seer* seer, const char* key) {
  bv_seer_check(seer);
  char buffer[kSeerBufferSize];
  int n = seer->get_string(key, kSeerBufferSize, buffer);
  if (n == -1) throw bv::ErrorStack(kErrNoEntry, "Unable to find \"%s\" in the Seer.", key);
  // Above the buffer's size the length cannot be right: nothing past the
  // buffer is read.
  if (n <= 0 || n > kSeerBufferSize)
    throw bv::ErrorStack(kErrOs, "bw_ext_get_string() failed to get \"%s\" with %d.", key, n);
  // The answer counts the NUL, so 1024 gives a 1023-byte value and 1 gives an empty one.
  return rope_create_from_bytes(buffer, static_cast<uint64_t>(n - 1));
}

void bv_seer_destroy(bv_seer* seer) {
  bv_seer_check(seer);
  seer->magic1 = kDestroyedMagic1;
  errstack_discard(bv_dll_close(seer->library));
  mem_free(seer);
}
