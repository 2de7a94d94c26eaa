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

// ---------------------------------------------------------------------------
// Credentials, remote handles, sessions, buffers, stores, retrieves and tags:
// what a client of a blob-store server calls. Every function below takes
// its flags (only those named accepted) before its out arguments, and the
// error-text address last.

struct _bfst2_credential_t;
struct _bfst2_handle_t;
struct _bfst2_session_t;
struct _bfst2_store_t;
struct _bfst2_retrieve_t;
struct _bfst2_buffer_t;
// A BLOB tag: one length byte followed by that many tag bytes, in one block.
struct _bfst2_tag_t;

// Link statistics of a store: bytes before ("virtual") and after
// ("actual") deduplication, sent and received.
struct _bfst2_link_stat_t {
  uint64_t virtual_tx;
  uint64_t virtual_rx;
  uint64_t actual_tx;
  uint64_t actual_rx;
};

struct _bfst2_operation_statistics_t {
  uint64_t input;
  uint64_t unique_precompressed;
  uint64_t unique_compressed;
};

// Security methods.
inline constexpr uint32_t BFST2_SECURITY_METHOD_NONE = 18389233;
inline constexpr uint32_t BFST2_SECURITY_METHOD_SHA_AES = 144925148;
inline constexpr uint32_t BFST2_SECURITY_METHOD_SHA_NONE = 225485161;
inline constexpr uint32_t BFST2_SECURITY_METHOD_SHA256_AES256 = 190929787;
inline constexpr uint32_t BFST2_SECURITY_METHOD_SHA256_NONE = 146390313;
inline constexpr uint32_t BFST2_SECURITY_METHOD_TLS_SHA256_AES256 = 27440068;
// The one certificate format: PEM files.
inline constexpr int32_t BFST2_CERTIFICATE_FORMAT_FILES = 55186559;

bfst2_error_t bfst2_credential_create_certificate_files(uint32_t security_method, int32_t certificate_format,
                                                        const char* cacert_file, const char* cert_file,
                                                        const char* key_file, const char* crl_file,
                                                        bfst2_flags_t flags, _bfst2_credential_t** p_credential,
                                                        char** error_text);
bfst2_error_t bfst2_credential_create_password(uint32_t security_method, const char* password, bfst2_flags_t flags,
                                               _bfst2_credential_t** p_credential, char** error_text);
bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t* credential, bfst2_flags_t flags, char** error_text);

// Local stores are not supported: always BFST2_ERROR_FEATURE_UNSUPPORTED.
bfst2_error_t bfst2_handle_create_local(const char* location, bfst2_flags_t flags, _bfst2_handle_t** p_bfst_handle,
                                        char** error_text);
// A handle owning a password credential of a password method (password
// null: empty). The third argument is not used.
bfst2_error_t bfst2_handle_create_remote(const char* servername, int32_t port, uint32_t unused,
                                         uint32_t security_method, const char* serverid, const char* password,
                                         bfst2_flags_t flags, _bfst2_handle_t** p_bfst_handle, char** error_text);
// The handle uses the credential without owning it: the credential must
// outlive the handle. The third argument is not used.
bfst2_error_t bfst2_handle_create_remote_with_credential(const char* servername, int32_t port, uint64_t unused,
                                                         const char* serverid, _bfst2_credential_t* credential,
                                                         bfst2_flags_t flags, _bfst2_handle_t** p_bfst_handle,
                                                         char** error_text);
// A handle from a node text "[ID][/method][:credential]@host[:port]" (port
// 1062 by default; no method means "None"; the TLS method takes
// "CA:CERT:KEY[:CRL]" as credential). The handle owns its credential. The
// second argument is not used.
bfst2_error_t bfst2_handle_create_remote_string(const char* node, uint32_t unused, bfst2_flags_t flags,
                                                _bfst2_handle_t** p_bfst_handle, char** error_text);
bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text);
// Answers BFST2_ERROR_NETWORK_BUSY or BFST2_ERROR_BUSY while the server or
// its virtual server has no room for another client.
bfst2_error_t bfst2_connect(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_disconnect(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_open(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text);
// Fails with BFST2_ERROR_HANDLE_CLOSED ("Handle is closed.") unless open.
bfst2_error_t bfst2_close(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text);
// A connected or open handle asks the server (Ping): BFST2_ERROR_INVALID_HANDLE
// when that fails; BFST2_ERROR_HANDLE_NOT_CONNECTED before connect;
// BFST2_ERROR_INVALID_HANDLE after a failed open or close (disconnect it).
bfst2_error_t bfst2_handle_is_valid(_bfst2_handle_t* handle, bfst2_flags_t flags, char** error_text);
// Handle states: 0 not connected, 1 connected, 2 open, 3 failed with a
// network error, 4 failed with another error.
bfst2_error_t bfst2_handle_get_state(_bfst2_handle_t* handle, int32_t* p_handle_state, bfst2_flags_t flags,
                                     char** error_text);
bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t* handle, uint32_t* tag_length, char** error_text);

// Socket options, applied at the next connect (the handle must not be
// connected); values from INT32_MIN to INT32_MAX.
inline constexpr int32_t BFST2_SOCKET_OPTION_KEEPIDLE = 150798762;
inline constexpr int32_t BFST2_SOCKET_OPTION_KEEPINTVL = 264727343;
inline constexpr int32_t BFST2_SOCKET_OPTION_KEEPCNT = 77233141;
bfst2_error_t bfst2_handle_set_socket_option(_bfst2_handle_t* handle, int32_t option, int64_t value,
                                             bfst2_flags_t flags, char** error_text);
// The server's connection identifier (the handle's buffer, valid until the
// handle reconnects or is destroyed); BFST2_ERROR_FEATURE_UNSUPPORTED, with
// the pointer set to "Unknown", when the server sent none.
bfst2_error_t bfst2_handle_get_remote_identifier(_bfst2_handle_t* handle, bfst2_flags_t flags, char** p_identifier,
                                                 char** error_text);
// This client's address as the server saw it (owned by the handle).
bfst2_error_t bfst2_handle_get_reported_address(_bfst2_handle_t* handle, bfst2_flags_t flags,
                                                char** p_reported_address, char** error_text);

bfst2_error_t bfst2_session_create(_bfst2_handle_t* handle, bfst2_flags_t flags, _bfst2_session_t** p_bfst_session,
                                   char** error_text);
bfst2_error_t bfst2_session_start(_bfst2_session_t* session, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_session_finish(_bfst2_session_t* session, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_session_destroy(_bfst2_session_t* session, bfst2_flags_t flags, char** error_text);
// Session states: 0 idle, 1 started, 2 in operation (a store or retrieve
// exists).
bfst2_error_t bfst2_session_get_state(_bfst2_session_t* session, int32_t* p_session_state, bfst2_flags_t flags,
                                      char** error_text);
bfst2_error_t bfst2_session_get_tag_length(_bfst2_session_t* session, uint32_t* tag_length, char** error_text);

// Buffer types, file modes and shared memory types.
inline constexpr int32_t BFST2_BUFFER_TYPE_DETACHED = 236573400;
inline constexpr int32_t BFST2_BUFFER_TYPE_MEMORY = 130198648;
inline constexpr int32_t BFST2_BUFFER_TYPE_FILE = 204212229;
inline constexpr int32_t BFST2_BUFFER_TYPE_SHARED_MEMORY = 203414186;
inline constexpr int32_t BFST2_BUFFER_TYPE_TAG = 215327230;
inline constexpr int32_t BFST2_BUFFER_MODE_READ = 52418900;
inline constexpr int32_t BFST2_BUFFER_MODE_WRITE = 198507209;
inline constexpr int32_t BFST2_SHARED_MEMORY_POSIX = 154798808;
inline constexpr int32_t BFST2_SHARED_MEMORY_XSI = 202785532;

bfst2_error_t bfst2_buffer_create(bfst2_flags_t flags, _bfst2_buffer_t** p_bfst_buffer, char** error_text);
// The memory stays the caller's and must outlive the attachment.
bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t* buffer, void* blk_addr, uint64_t length,
                                         bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t* buffer, const _bfst2_tag_t* p_tag, bfst2_flags_t flags,
                                      char** error_text);
// A store reads a file buffer (BFST2_BUFFER_MODE_READ), a retrieve writes
// one (BFST2_BUFFER_MODE_WRITE: created when missing, not truncated).
// Flags: BFST2_FLAG_FAIL_IF_EXISTS, BFST2_FLAG_DIRECT_IO (block_size a
// multiple of 512 up to 262144), BFST2_FLAG_NO_OPEN, BFST2_FLAG_SOCKET_ALLOWED.
bfst2_error_t bfst2_buffer_attach_file(_bfst2_buffer_t* buffer, const char* file_name, int32_t mode,
                                       uint32_t block_size, bfst2_flags_t flags, char** error_text);
// As attach_file; a store then checks the file's modification time
// (nanoseconds) afterwards.
bfst2_error_t bfst2_buffer_attach_file_mtime(_bfst2_buffer_t* buffer, const char* file_name, uint64_t file_mtime,
                                             int32_t mode, uint32_t block_size, bfst2_flags_t flags,
                                             char** error_text);
// A shared memory segment named by key (copied).
bfst2_error_t bfst2_buffer_attach_shared_memory_type(_bfst2_buffer_t* buffer, const char* key, int32_t type,
                                                     uint64_t length, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_buffer_attach_shared_memory(_bfst2_buffer_t* buffer, const char* key, uint64_t length,
                                                bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t* buffer, uint64_t position, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_buffer_sync(_bfst2_buffer_t* buffer, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t* buffer, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_buffer_get_memory_buffer(_bfst2_buffer_t* buffer, bfst2_flags_t flags, void** p_buffer,
                                             char** error_text);
bfst2_error_t bfst2_buffer_get_type(_bfst2_buffer_t* buffer, bfst2_flags_t flags, int32_t* p_type, char** error_text);
bfst2_error_t bfst2_buffer_tell(_bfst2_buffer_t* buffer, bfst2_flags_t flags, uint64_t* p_offset, char** error_text);
// Memory and shared memory buffers only.
bfst2_error_t bfst2_buffer_get_length(_bfst2_buffer_t* buffer, bfst2_flags_t flags, uint64_t* p_length,
                                      char** error_text);
// Releases what the buffer holds (closing its file) and frees it.
bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t* buffer, bfst2_flags_t flags, char** error_text);

bfst2_error_t bfst2_store_create(_bfst2_session_t* session, bfst2_flags_t flags, _bfst2_store_t** p_bfst_store,
                                 char** error_text);
bfst2_error_t bfst2_store_start(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text);
// length 0: the rest of the buffer.
bfst2_error_t bfst2_store_buffer(_bfst2_store_t* store, _bfst2_buffer_t* buffer, uint64_t length,
                                 bfst2_flags_t flags, char** error_text);
// Fills the tag's bytes; its length byte must be the handle's tag width.
bfst2_error_t bfst2_store_tag(_bfst2_store_t* store, bfst2_flags_t flags, _bfst2_tag_t* p_tag, char** error_text);
bfst2_error_t bfst2_store_finish(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t* store, bfst2_flags_t flags,
                                              _bfst2_link_stat_t* link_statistics, char** error_text);
bfst2_error_t bfst2_store_get_operation_statistics(_bfst2_store_t* store, bfst2_flags_t flags,
                                                   _bfst2_operation_statistics_t* p_operation_statistics,
                                                   char** error_text);
bfst2_error_t bfst2_store_destroy(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text);
// As bfst2_store_start, with the data shifted by shift bytes.
bfst2_error_t bfst2_store_start_shift(_bfst2_store_t* store, uint32_t shift, bfst2_flags_t flags, char** error_text);
// Not offered: always BFST2_ERROR_FEATURE_UNSUPPORTED.
bfst2_error_t bfst2_store_read_buffer(_bfst2_store_t* store, _bfst2_buffer_t* buffer, uint64_t length,
                                      uint64_t* bytes_read, void* reserved, bfst2_flags_t flags, char** error_text);
// Moves the write position of the started store (not on a BNP store).
bfst2_error_t bfst2_store_seek(_bfst2_store_t* store, uint64_t position, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_store_get_length(_bfst2_store_t* store, bfst2_flags_t flags, uint64_t* blob_length,
                                     char** error_text);
bfst2_error_t bfst2_store_tell(_bfst2_store_t* store, bfst2_flags_t flags, uint64_t* blob_offset, char** error_text);
// Abandons the BLOB being stored.
bfst2_error_t bfst2_store_cancel(_bfst2_store_t* store, bfst2_flags_t flags, char** error_text);
// Stores the BLOB p_tag once more, raising its reference count by count,
// on a store that is not started (remotely the StoreParsedTag request);
// BFST2_FLAG_ALLOW_CORRUPT_MATCH accepts a BLOB marked corrupt. The
// store's operation statistics gain the store's.
bfst2_error_t bfst2_store_increment_reference_count(_bfst2_store_t* store, const _bfst2_tag_t* p_tag, int32_t count,
                                                   bfst2_flags_t flags, char** error_text);
// Stores the file (or range[1] bytes from range[0] of it, 0 = to the end;
// range may be null) as one BLOB on a store that is not started; "-" is
// standard input. The tag is then read with bfst2_store_tag and the
// statistics with the getters. Flags: those of bfst2_store_start (but
// BFST2_FLAG_NON_BLOCKING_STITCH), BFST2_FLAG_DIRECT_IO (block_size a
// multiple of 512 up to 262144) and BFST2_FLAG_SOCKET_ALLOWED. With
// BFST2_FLAG_COLOCATED a server on this host reads the file itself, by its
// absolute path (it serves only clients of its own user on its host).
bfst2_error_t bfst2_store_file(_bfst2_store_t* store, const char* file_path_name, const uint64_t* range,
                               int32_t block_size, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_store_file_shift(_bfst2_store_t* store, const char* file_path_name, const uint64_t* range,
                                     int32_t block_size, int32_t shift, bfst2_flags_t flags, char** error_text);
// As bfst2_store_file; BFST2_ERROR_FILE_CHANGED (the BLOB is stored) when
// the file's modification time (nanoseconds) then differs from file_mtime.
bfst2_error_t bfst2_store_file_mtime(_bfst2_store_t* store, const char* file_path_name, uint64_t file_mtime,
                                     const uint64_t* range, int32_t block_size, bfst2_flags_t flags,
                                     char** error_text);

bfst2_error_t bfst2_retrieve_create(_bfst2_session_t* session, bfst2_flags_t flags,
                                    _bfst2_retrieve_t** p_bfst_retrieve, char** error_text);
bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t* retrieve, const _bfst2_tag_t* p_tag, bfst2_flags_t flags,
                                   char** error_text);
bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t* retrieve, uint64_t position, bfst2_flags_t flags,
                                  uint64_t* bytes_remaining, char** error_text);
// length 0: as much as the buffer takes.
bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t* retrieve, _bfst2_buffer_t* buffer, uint64_t length,
                                    bfst2_flags_t flags, uint64_t* bytes_retrieved, uint64_t* bytes_remaining,
                                    char** error_text);
bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, char** error_text);
bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, char** error_text);
// The length of the started retrieve's BLOB, and the read position.
bfst2_error_t bfst2_retrieve_get_length(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, uint64_t* blob_length,
                                        char** error_text);
bfst2_error_t bfst2_retrieve_tell(_bfst2_retrieve_t* retrieve, bfst2_flags_t flags, uint64_t* blob_offset,
                                  char** error_text);
// The BLOB p_tag, or the bytes range[1] from range[0] of it (range may be
// null), into the file file_path_name ("-": standard output), on an idle
// retrieve. With destination (may be null) the data goes at file offset
// destination[0] and destination[1] receives the number of bytes the
// retrieve writes; without it the file is cut after the written end.
// Flags: BFST2_FLAG_FAIL_IF_EXISTS, BFST2_FLAG_DIRECT_IO (block_size a
// multiple of 512 up to 262144), BFST2_FLAG_SOCKET_ALLOWED,
// BFST2_FLAG_SKIP_VERIFY (no final hash check of a whole BLOB). With
// BFST2_FLAG_COLOCATED a server on this host writes the file itself, by its
// absolute path.
bfst2_error_t bfst2_retrieve_file(_bfst2_retrieve_t* retrieve, const _bfst2_tag_t* p_tag, const uint64_t* range,
                                  const char* file_path_name, uint64_t* destination, uint32_t block_size,
                                  bfst2_flags_t flags, char** error_text);
// Asynchronous retrieves: always BFST2_ERROR_FEATURE_UNSUPPORTED.
bfst2_error_t bfst2_retrieve_request_issue_list(_bfst2_retrieve_t* retrieve, void* requests, uint64_t count,
                                                void* context, char** error_text);
bfst2_error_t bfst2_retrieve_request_next(_bfst2_retrieve_t* retrieve, int64_t timeout, void** request,
                                          void* context, char** error_text);
bfst2_error_t bfst2_retrieve_request_cancel(_bfst2_retrieve_t* retrieve, uint64_t token, void* context,
                                            char** error_text);

// A tag of length bytes (at most 255); its bytes are not set.
bfst2_error_t bfst2_tag_create(_bfst2_tag_t** p_tag, uint32_t length, char** error_text);
bfst2_error_t bfst2_tag_destroy(_bfst2_tag_t* p_tag, char** error_text);
// Two upper-case hexadecimal digits per tag byte, no terminator; the output
// length must be at least twice the tag's length.
bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t* p_tag, char* p_ascii, uint32_t ascii_length, char** error_text);
// The text must be exactly twice the tag's length byte long.
bfst2_error_t bfst2_ascii_to_tag(const char* p_ascii, uint32_t ascii_length, _bfst2_tag_t* p_tag, char** error_text);
// Without any check or guard: a text that cannot be converted (odd length,
// a non-hexadecimal character, longer than the tag) sets every tag byte to
// 0; a shorter one fills the first bytes.
void bfst2_tag_from_ascii_unchecked(const char* p_ascii, uint32_t ascii_length, _bfst2_tag_t* p_tag);
// Without any check or guard: an output shorter than the text fills the
// whole output with zero bytes.
void bfst2_tag_to_ascii_unchecked(const _bfst2_tag_t* p_tag, char* p_ascii, uint32_t ascii_length);
