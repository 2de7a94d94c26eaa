// The bfst2 interface: the boundary the client data path calls to store and
// read file data in a blob store.
//
// Conventions shared by every function:
// - The result is a bfst2_error_t: 0 on success, otherwise a code below
//   0x10000000 whose text bfst2_get_error_string gives.
// - The last argument is the address of the caller's text pointer. On
//   failure a newly allocated text explaining it is stored there (free it
//   with bfst2_free); a null address is allowed and receives nothing. A
//   function that succeeds may store null there or leave it untouched, so
//   callers set their pointer to null before each call.
// - Calls before bfst2_initialize or after bfst2_finalize fail with
//   BFST2_ERROR_API_NOT_INITIALIZED. After an internal assertion the
//   interface is latched: every later call fails with
//   BFST2_ERROR_PREVIOUS_INTERNAL_ERROR until bfst2_finalize.
//
// Thread rule: safe for concurrent use; the interface mutex is held only for
// short steps and never during a network request.
#pragma once

#include <cstdint>

using bfst2_error_t = uint32_t;
using bfst2_flags_t = uint64_t;

// Result codes (the ones the interface produces itself or that callers test).
inline constexpr bfst2_error_t BFST2_SUCCESS = 0;
inline constexpr bfst2_error_t BFST2_ERROR_NETWORK = 8107160;
inline constexpr bfst2_error_t BFST2_ERROR_INVALID_SESSION = 21743683;
inline constexpr bfst2_error_t BFST2_ERROR_NETWORK_BUSY = 47323392;
inline constexpr bfst2_error_t BFST2_ERROR_HANDLE_CLOSED = 60833540;
inline constexpr bfst2_error_t BFST2_ERROR_FEATURE_UNSUPPORTED = 62783328;
inline constexpr bfst2_error_t BFST2_ERROR_INITIALIZATION_FAILURE = 92230273;
inline constexpr bfst2_error_t BFST2_ERROR_OPERATION_IN_ERROR = 113914472;
inline constexpr bfst2_error_t BFST2_ERROR_FILE_IO = 119553621;
inline constexpr bfst2_error_t BFST2_ERROR_OPERATION_ALREADY_STARTED = 142886827;
inline constexpr bfst2_error_t BFST2_ERROR_INVALID_ARGUMENT = 142949813;
inline constexpr bfst2_error_t BFST2_ERROR_PREVIOUS_INTERNAL_ERROR = 144271178;
inline constexpr bfst2_error_t BFST2_ERROR_HANDLE_NOT_CONNECTED = 154969047;
inline constexpr bfst2_error_t BFST2_ERROR_FILE_CHANGED = 158004397;
inline constexpr bfst2_error_t BFST2_ERROR_HANDLE_STILL_CONNECTED = 163146378;
inline constexpr bfst2_error_t BFST2_ERROR_CANCELLED = 166155565;
inline constexpr bfst2_error_t BFST2_ERROR_API_NOT_INITIALIZED = 169615846;
inline constexpr bfst2_error_t BFST2_ERROR_INVALID_TAG_FORMAT = 174893151;
inline constexpr bfst2_error_t BFST2_ERROR_ALREADY_CALLED = 180091723;
inline constexpr bfst2_error_t BFST2_ERROR_HANDLES_STILL_ALLOCATED = 184764445;
inline constexpr bfst2_error_t BFST2_ERROR_CORRUPT_BLOB_DATA = 187785135;
inline constexpr bfst2_error_t BFST2_ERROR_LOCATION_EXISTS = 192590968;
inline constexpr bfst2_error_t BFST2_ERROR_OPEN = 207203279;
inline constexpr bfst2_error_t BFST2_ERROR_OPERATION_NOT_STARTED = 221647973;
inline constexpr bfst2_error_t BFST2_ERROR_UNKNOWN = 228439625;
inline constexpr bfst2_error_t BFST2_ERROR_BAD_SETTINGS = 228824084;
inline constexpr bfst2_error_t BFST2_ERROR_BUSY = 229336895;
inline constexpr bfst2_error_t BFST2_ERROR_OPERATION_IN_USE = 230918556;
inline constexpr bfst2_error_t BFST2_ERROR_SESSION = 249413407;
inline constexpr bfst2_error_t BFST2_ERROR_INTERNAL = 251089380;
inline constexpr bfst2_error_t BFST2_ERROR_INVALID_HANDLE = 257512487;
inline constexpr bfst2_error_t BFST2_ERROR_API_ALREADY_INITIALIZED = 261771954;
inline constexpr bfst2_error_t BFST2_ERROR_OUT_OF_MEMORY = 266368101;

// Flags.
inline constexpr bfst2_flags_t BFST2_FLAG_BNP = 0x1;
inline constexpr bfst2_flags_t BFST2_FLAG_COLOCATED = 0x2;
inline constexpr bfst2_flags_t BFST2_FLAG_FAIL_IF_EXISTS = 0x4;
inline constexpr bfst2_flags_t BFST2_FLAG_DIRECT_IO = 0x8;
inline constexpr bfst2_flags_t BFST2_FLAG_FOREGROUND = 0x10;
inline constexpr bfst2_flags_t BFST2_FLAG_BACKGROUND = 0x20;
inline constexpr bfst2_flags_t BFST2_FLAG_FILTER_METADATA = 0x40;
inline constexpr bfst2_flags_t BFST2_FLAG_SKIP_COMPRESSION = 0x80;
inline constexpr bfst2_flags_t BFST2_FLAG_SKIP_DEDUPLICATION = 0x100;
inline constexpr bfst2_flags_t BFST2_FLAG_SKIP_COMPACTION = 0x200;
inline constexpr bfst2_flags_t BFST2_FLAG_NO_OPEN = 0x2000;
inline constexpr bfst2_flags_t BFST2_FLAG_SOCKET_ALLOWED = 0x4000;
inline constexpr bfst2_flags_t BFST2_FLAG_CONNECT_RESERVED = 0x10000;
inline constexpr bfst2_flags_t BFST2_FLAG_ALLOW_CORRUPT_MATCH = 0x20000;
inline constexpr bfst2_flags_t BFST2_FLAG_BUFFERED = 0x40000;
inline constexpr bfst2_flags_t BFST2_FLAG_SKIP_SOURCE_COMPRESSION = 0x100000;
inline constexpr bfst2_flags_t BFST2_FLAG_NON_BLOCKING_STITCH = 0x200000;
inline constexpr bfst2_flags_t BFST2_FLAG_FILTER_RANDOM = 0x2000000000000000ULL;
inline constexpr bfst2_flags_t BFST2_FLAG_SKIP_VERIFY = 0x4000000000000000ULL;
inline constexpr bfst2_flags_t BFST2_FLAG_IMMUNITY = 0x8000000000000000ULL;

// Flags each function accepts.
inline constexpr bfst2_flags_t BFST2_ACCEPT_CONNECT = 0x10000;
inline constexpr bfst2_flags_t BFST2_ACCEPT_OPEN = 0x30;
inline constexpr bfst2_flags_t BFST2_ACCEPT_BUFFER_ATTACH_FILE = 0x600C;
inline constexpr bfst2_flags_t BFST2_ACCEPT_RETRIEVE_START = 0x40002;
inline constexpr bfst2_flags_t BFST2_ACCEPT_RETRIEVE_FILE = 0x400000000000400EULL;
inline constexpr bfst2_flags_t BFST2_ACCEPT_STORE_START = 0xA0000000003003C3ULL;
inline constexpr bfst2_flags_t BFST2_ACCEPT_STORE_FILE = 0xA0000000001043CBULL;
inline constexpr bfst2_flags_t BFST2_ACCEPT_STORE_BUFFER_TAG = 0x20000;
inline constexpr bfst2_flags_t BFST2_ACCEPT_INCREMENT_REFERENCE_COUNT = 0x20000;

// The constant text of a result code; "Unknown error" for a value not in the
// table. Needs no initialisation; the text must not be freed.
const char* bfst2_get_error_string(bfst2_error_t code);

// Frees a text the interface handed back. Null gives
// BFST2_ERROR_INVALID_ARGUMENT. Needs no initialisation.
bfst2_error_t bfst2_free(char* text);

// 0 when initialised and not latched, else the entry guard's code.
bfst2_error_t bfst2_is_initialized();

// Registers a function called (with its context and 0) before the process
// aborts on an internal assertion. Flags other than 0 give
// BFST2_ERROR_INVALID_ARGUMENT; a second registration BFST2_ERROR_ALREADY_CALLED.
using bfst2_assertion_handler_t = void (*)(void* context, uint64_t value);
bfst2_error_t bfst2_set_assertion_handler(bfst2_assertion_handler_t handler, void* context, bfst2_flags_t flags);

// Brings the library up: the foundation, the blob-store library and the
// handle registry. program_name (may be null: "BFST_API") names the program
// in the library's banner. A second call fails with
// BFST2_ERROR_API_ALREADY_INITIALIZED; a failure leaves everything undone.
bfst2_error_t bfst2_initialize(const char* program_name, char** error_text);

// Brings the library down when no handle is left; with handles alive fails
// with BFST2_ERROR_HANDLES_STILL_ALLOCATED and changes nothing. After an
// internal assertion returns BFST2_ERROR_INTERNAL with the assertion text.
bfst2_error_t bfst2_finalize(char** error_text);

// The library's version line ("API uninitialized" before initialisation).
// The buffer is shared, overwritten by each call and must not be freed.
const char* bfst2_get_version_string();

// Validates the settings for a local store (settings_file: "" for the
// defaults, "_NAME" for a predefined set, else a settings file) and then
// refuses: local stores are not supported (BFST2_ERROR_FEATURE_UNSUPPORTED).
bfst2_error_t bfst2_create(const char* location, const char* settings_file, bfst2_flags_t flags, char** error_text);

// The modification time of a file in nanoseconds.
bfst2_error_t bfst2_get_file_mtime(const char* path, uint64_t* mtime, char** error_text);
