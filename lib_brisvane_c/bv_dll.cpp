#include "lib_brisvane_c/bv_dll.h"

#include <dlfcn.h>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_dll.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0xEF43E963;
constexpr uint32_t kMagic2 = 0xBAC18691;
constexpr uint32_t kClosedMagic1 = 0x10BC169C;
constexpr uint32_t kClosedMagic2 = 0x453E796E;

// The sanitizer runtimes stop the process at a dlopen with RTLD_DEEPBIND
// (the library's own symbols would bypass their interceptors), and every
// test runs under one: those builds bind the usual way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kOpenFlags = RTLD_NOW;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif

error_stack* loader_error() {
  const char* text = bv_os_dll.error();
  return errstack_create(kErrLoader, "%s", text != nullptr ? text : "Unknown dynamic loader error.");
}

}  // namespace

void bv_dll_check(const bv_dll* dll) {
  BV_ASSERT(dll != nullptr, "DLL is NULL.");
  BV_ASSERT(dll->magic1 == kMagic1, "DLL MAG1.");
  BV_ASSERT(dll->magic2 == kMagic2, "DLL MAG2.");
}

error_stack* bv_dll_open(const char* path, bv_dll** out) {
  *out = nullptr;
  void* handle = bv_os_dll.open(path, kOpenFlags);
  if (handle == nullptr) return loader_error();
  auto* dll = static_cast<bv_dll*>(mem_alloc(sizeof(bv_dll)));
  dll->magic1 = kMagic1;
  dll->handle = handle;
  dll->magic2 = kMagic2;
  *out = dll;
  return nullptr;
}

error_stack* bv_dll_symbol(bv_dll* dll, const char* name, void** out) {
  bv_dll_check(dll);
  bv_os_dll.error();  // a symbol may be NULL: only a new loader error says it is missing
  *out = bv_os_dll.symbol(dll->handle, name);
  const char* text = bv_os_dll.error();
  return text != nullptr ? errstack_create(kErrLoader, "%s", text) : nullptr;
}

error_stack* bv_dll_close(bv_dll* dll) {
  bv_dll_check(dll);
  error_stack* es = bv_os_dll.close(dll->handle) != 0 ? loader_error() : nullptr;
  dll->magic1 = kClosedMagic1;
  dll->magic2 = kClosedMagic2;
  mem_free(dll);
  return es;
}
