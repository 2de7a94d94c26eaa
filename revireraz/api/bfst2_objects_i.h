// Private to the bfst2 interface: the records behind its handles,
// credentials and sessions, shared by the functions that work on them.
//
// Locks: the handle mutex guards the handle's state, its session and the
// library handle below it (so one request at a time on its connection);
// a session shares its handle's mutex. The interface mutex is never held
// while a request crosses the network.
#pragma once

#include <cstdint>

#include "revireraz/api/bfst2.h"

struct bp_connect_info;
struct bp_credential;
struct bp_handle;
struct bp_session_handle;
struct bv_log;
struct bv_mutex;

inline constexpr uint32_t kApiHandleMagic1 = 0xE0C57031;
inline constexpr uint32_t kApiHandleMagic2 = 0xD0F7C1C7;
inline constexpr uint32_t kApiHandleDead1 = 0x1F3A8FCE;
inline constexpr uint32_t kApiHandleDead2 = 0x2F083E38;

// Handle states as bfst2_handle_get_state reports them.
enum api_handle_state : int32_t {
  API_HANDLE_NOT_CONNECTED = 0,
  API_HANDLE_CONNECTED = 1,
  API_HANDLE_OPEN = 2,
  API_HANDLE_NETWORK_FAILED = 3,
  API_HANDLE_FAILED = 4,
};

struct _bfst2_handle_t {
  uint32_t magic1;
  bv_mutex* mutex;  // "BFST Handle Remote"
  bv_log* log;
  bp_connect_info* info;
  bp_credential* owned_credential;  // null when the caller's credential is used
  bp_handle* library;
  int32_t state;              // guarded by mutex
  char remote_identifier[21];  // guarded by mutex
  bool session_exists;        // guarded by mutex
  _bfst2_session_t* session;  // guarded by mutex: the one session, or null
  uint64_t creation_flags;    // kept, not used
  uint32_t magic2;
};

struct _bfst2_credential_t {
  uint32_t magic1;  // 0x40D1C772
  bp_credential* credential;
  uint32_t magic2;  // 0xF44A710A
};

// Session states.
enum api_session_state : int32_t {
  API_SESSION_IDLE = 0,
  API_SESSION_STARTED = 1,
  API_SESSION_IN_OPERATION = 2,
};

struct _bfst2_session_t {
  uint32_t magic1;  // 0xDAFC2266
  _bfst2_handle_t* handle;
  bv_mutex* mutex;  // the handle's
  int32_t state;    // guarded by mutex
  bp_session_handle* library;
  uint32_t magic2;  // 0xEE6C7B07
};

// Object checks of the frame: the first failure's code and text.
bfst2_error_t api_check_handle(const char* name, _bfst2_handle_t* handle, char** error_text);
bfst2_error_t api_check_credential(const char* name, const _bfst2_credential_t* credential, const char* parameter,
                                   char** error_text);
bfst2_error_t api_check_session(const char* name, const _bfst2_session_t* session, char** error_text);

struct bv_file;

inline constexpr uint32_t kApiBufferMagic1 = 0x9144E882;
inline constexpr uint32_t kApiBufferMagic2 = 0xAD2EAC20;
inline constexpr uint64_t kApiNoModificationTime = 0x8000000000000000ULL;

// A buffer: where the data of a store or retrieve comes from or goes to.
// No lock: one thread uses it at a time.
struct _bfst2_buffer_t {
  uint32_t magic1;
  int32_t type;                     // one of the five BFST2_BUFFER_TYPE_ values
  const _bfst2_tag_t* tag;          // tag buffers: the caller's
  char* file_name;                  // file buffers (malloc'd)
  bv_file* file;                    // file buffers, unless attached without opening
  uint32_t block_size;              // file buffers: staging unit (512 detached)
  bool direct_io;
  uint64_t position;                // memory, shared memory and tag buffers
  void* address;                    // memory buffers: the caller's
  uint64_t length;                  // memory and shared memory buffers
  char* key;                        // shared memory buffers (malloc'd)
  uint32_t segment_kind;            // shared memory: 1 POSIX, 3 XSI
  uint64_t expected_mtime;          // file buffers: checked after a store
  uint32_t magic2;
};

bfst2_error_t api_check_buffer(const char* name, const _bfst2_buffer_t* buffer, char** error_text);

// A tag is one block: a length byte, then that many bytes.
inline uint32_t api_tag_length(const _bfst2_tag_t* tag) { return *reinterpret_cast<const uint8_t*>(tag); }
inline const uint8_t* api_tag_bytes(const _bfst2_tag_t* tag) { return reinterpret_cast<const uint8_t*>(tag) + 1; }
inline uint8_t* api_tag_bytes(_bfst2_tag_t* tag) { return reinterpret_cast<uint8_t*>(tag) + 1; }

// ---------------------------------------------------------------------------
// Stores.

#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_store_flags.h"

struct bp_store_stream_handle;

inline constexpr uint32_t kApiStoreMagic1 = 0xB8887A51;
inline constexpr uint32_t kApiStoreMagic2 = 0xDA297CB2;
inline constexpr uint32_t kApiStoreDead1 = 0x477785AE;
inline constexpr uint32_t kApiStoreDead2 = 0x25D6834D;

// Store states.
enum api_store_state : uint32_t {
  API_STORE_CREATED = 0,
  API_STORE_STARTED = 1,
  API_STORE_TAGGED = 2,     // tag taken, BLOB still open
  API_STORE_FINISHED = 3,
  API_STORE_TAG_ENDED = 4,  // tag taken and BLOB ended
  API_STORE_CANCELLED = 5,
  API_STORE_DESTROYED = 6,
  API_STORE_IN_ERROR = 7,
};

// A store: 0 or 3 -> bfst2_store_start -> 1 -> buffers -> (tag: 2 or 4)
// -> bfst2_store_finish -> 3; cancel gives 5, a failure below 7, and
// finish takes both back to 3. While it exists its session is in
// operation (API_SESSION_IN_OPERATION). Lock order: the store mutex, then
// the handle mutex.
struct _bfst2_store_t {
  uint32_t magic1;
  uint32_t state;                   // written under mutex
  bv_mutex* mutex;                  // "BFST Store": guards everything below
  _bfst2_handle_t* handle;
  _bfst2_session_t* session;
  bp_store_stream_handle* stream;   // from start to finish
  bp_store_flags flags;
  bp_store_options options;
  _bfst2_tag_t* tag;                // of the last BLOB finished (the handle's width)
  void* staging;                    // file buffers: huge-pool block, kept across calls
  uint64_t staging_size;
  uint64_t store_buffer_size;       // the server's StoreBufferSize, read at creation
  bool bnp_requested;
  bool skip_source_compression;
  bp_statistics_operation_t operation;
  _bfst2_link_stat_t link;          // saved at finish and by the file stores
  uint32_t magic2;
};

// 257512487 with "NULL store context passed." or "Corrupted store context
// passed." (no function name).
bfst2_error_t api_check_store(const char* name, const _bfst2_store_t* store, char** error_text);
// The modification time of a file in nanoseconds (bfst2.cpp).
bfst2_error_t api_get_file_mtime(const char* path, uint64_t* mtime, char** error_text);
// Shared with the retrieves (they live with the session checks): after
// api_check_session, 249413407 unless the session is started and has no
// store or retrieve; the tag against the handle's tag width, 142949813 for
// a null tag and 174893151 for one of another length.
bfst2_error_t api_check_session_started(const char* name, _bfst2_session_t* session, char** error_text);

// ---------------------------------------------------------------------------
// Retrieves.

struct bp_retrieve_stream_handle;

inline constexpr uint32_t kApiRetrieveMagic1 = 0xBF218ADF;
inline constexpr uint32_t kApiRetrieveMagic2 = 0xCA5A7887;
inline constexpr uint32_t kApiRetrieveDead1 = 0x40DE7520;
inline constexpr uint32_t kApiRetrieveDead2 = 0x35A58778;

// Retrieve states.
enum api_retrieve_state : uint32_t {
  API_RETRIEVE_IDLE = 0,  // not started, or finished
  API_RETRIEVE_STARTED = 1,
  API_RETRIEVE_DESTROYED = 2,
  API_RETRIEVE_IN_ERROR = 3,
  API_RETRIEVE_FINISHING = 4,
};

// A retrieve: 0 -> bfst2_retrieve_start -> 1 -> (a failed read or seek)
// 3 -> bfst2_retrieve_finish -> 4 -> 0 -> bfst2_retrieve_destroy -> freed.
// While it exists its session is in operation (API_SESSION_IN_OPERATION).
// Lock order: the retrieve mutex, then the handle mutex (held across each
// call that may cross the network).
struct _bfst2_retrieve_t {
  uint32_t magic1;
  uint32_t state;                     // guarded by mutex
  bv_mutex* mutex;                    // "BFST Retrieve": guards everything below
  _bfst2_handle_t* handle;
  _bfst2_session_t* session;
  bp_retrieve_stream_handle* stream;  // from start to finish
  bool colocated;
  bool buffered;
  uint64_t retrieve_buffer_size;      // the server's RetrieveBufferSize, read at creation
  void* staging;                      // file buffers: huge-pool block, kept across calls
  uint64_t staging_size;
  uint64_t blob_length;               // of the BLOB being read, taken at start
  uint32_t magic2;
};

// 257512487 with "NULL retrieve context passed." or "Corrupted retrieve
// context passed." (no function name).
bfst2_error_t api_check_retrieve(const char* name, const _bfst2_retrieve_t* retrieve, char** error_text);
bfst2_error_t api_check_tag(const char* name, _bfst2_handle_t* handle, const _bfst2_tag_t* tag, char** error_text);
