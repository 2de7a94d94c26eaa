// Checked wrapper over the dynamic loader: open a shared library, look a
// symbol up, close it; failures are error stacks with code 50001 and the
// loader's own text. A library record is used by one thread at a time.
#pragma once

#include <cstdint>

struct error_stack;

inline constexpr int32_t kErrLoader = 50001;

struct bv_dll {
  uint32_t magic1;
  void* handle;
  uint32_t magic2;
};

// Loads the library at path (a bare name is searched for as the loader
// does), resolving every symbol now and preferring the library's own
// symbols over the program's. On success *out owns the new record (close
// with bv_dll_close); on failure *out is NULL.
[[nodiscard]] error_stack* bv_dll_open(const char* path, bv_dll** out);
// Looks name up. On failure *out holds whatever the loader returned; the
// library stays open.
[[nodiscard]] error_stack* bv_dll_symbol(bv_dll* dll, const char* name, void** out);
// Unloads the library; the record is freed whether or not that succeeds.
[[nodiscard]] error_stack* bv_dll_close(bv_dll* dll);
// A NULL record or wrong magic words are assertions.
void bv_dll_check(const bv_dll* dll);
