// Private to the bfst2 interface: the frame shared by every public function.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "revireraz/api/bfst2.h"

struct error_stack;

// Formats a failure text (cut to 16383 characters) into a newly allocated
// block stored through error_text; nothing when error_text is null.
void api_error_text(char** error_text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The path made absolute against the working directory (colocated requests
// name files the server opens itself).
std::string api_absolute_path(const char* path);

// The internal code -> result code map.
bfst2_error_t api_map_error_code(int64_t internal_code);

// Converts an error stack (consumed) into *code and a "%s() failed: ..."
// text with the stack in display form (newest line first, older lines
// indented, a line end after the last); with no stack stores null as the
// text and leaves *code alone.
void api_take_error(error_stack* stack, const char* name, bfst2_error_t* code, char** error_text);

// The entry guard: 0, or the code and text of an uninitialised or latched
// interface. Leaves *error_text untouched on success.
bfst2_error_t api_entry_check(const char* name, char** error_text);

enum class api_trace_kind { enter, leave };
void api_trace(const char* name, api_trace_kind kind, bfst2_error_t code);

bfst2_error_t api_check_flags(const char* name, bfst2_flags_t flags, bfst2_flags_t accepted, char** error_text);
bfst2_error_t api_check_pointer(const char* name, const void* pointer, const char* parameter, char** error_text);

// Frame steps 2-3 and 7-8 of a guarded public function.
void api_frame_enter(const char* name);
bfst2_error_t api_frame_leave(const char* name, bfst2_error_t result);

// The whole frame of a guarded public function around body (which runs
// the checks and the work and returns the result).
template <class Body>
bfst2_error_t api_guarded(const char* name, char** error_text, Body body) {
  bfst2_error_t code = api_entry_check(name, error_text);
  if (code != BFST2_SUCCESS) return code;
  api_frame_enter(name);
  code = body();
  return api_frame_leave(name, code);
}

// The handle registry (addresses of live interface handles) and the count
// of allocated handles that bfst2_finalize checks.
void api_registry_add(const void* handle);
void api_registry_remove(const void* handle);
bool api_registry_contains(const void* handle);
// The program name given to bfst2_initialize ("BFST_API" by default).
const char* api_program_name();

// Test support: runs the interface's assertion handler path without
// aborting, as if an internal assertion had happened (latches the interface).
void api_test_latch(const char* text);
