// Server access: the blob-store server's table of open local pools, each
// opened once by its root directory and shared by reference count among
// the connections that use it, and its table of shared memory segments
// mapped for colocated clients, shared the same way.
//
// Open makes a pool available (Open request); acquire also takes a client
// reference (TransactionStart) and release gives it back; close closes a
// pool no connection references (Close request), close_all every pool at
// the server's stop.
//
// Threads: one mutex ("bp server access") serialises every operation of all
// connection threads; bp_server_access_is_open reads without it.
#pragma once

#include <cstdint>
#include <functional>

struct bp_handle;
struct bp_revireraz;
struct bv_log;
struct bv_shared_memory;
struct bv_transact;
struct error_stack;
struct bp_server_access;

bp_server_access* bp_server_access_create(bv_log* server_log);
// Opens the pool of root_dir unless it is open; *handle is its handle. The
// transaction's observer (tr may be null) is attached while it opens.
[[nodiscard]] error_stack* bp_server_access_open(bp_server_access* access, bv_transact* tr, const char* root_dir,
                                                 uint32_t mode, bv_log* log, bp_handle** handle);
// As open with background recovery, and one client reference more.
[[nodiscard]] error_stack* bp_server_access_acquire(bp_server_access* access, bv_transact* tr, const char* root_dir,
                                                    bv_log* log, bp_handle** handle);
// One reference less (none held is misuse); an unknown pool is ignored.
void bp_server_access_release(bp_server_access* access, const char* root_dir);
bool bp_server_access_is_open(bp_server_access* access, const char* root_dir);
// Calls use with the open pool of root_dir, holding the access mutex so the
// pool cannot close meanwhile (use must not call back into the access
// object); false when the pool is not open.
bool bp_server_access_with_pool(bp_server_access* access, const char* root_dir,
                                const std::function<void(bp_revireraz*)>& use);
// References held of the pool (0 for an unknown one).
uint64_t bp_server_access_references(bp_server_access* access, const char* root_dir);
// Closes an open pool without references; code 10019 while a connection
// holds it; an unknown pool is success.
[[nodiscard]] error_stack* bp_server_access_close(bp_server_access* access, bv_transact* tr, const char* root_dir,
                                                  bv_log* log);
void bp_server_access_close_all(bp_server_access* access);
// Maps the named segment of kind (BV_SHM_POSIX or BV_SHM_XSI) on first use
// and takes a reference. Clients name the segments: one that does not
// belong to the server's own user (the owner of the POSIX object or of the
// XSI segment) is refused with code 8 and nothing stays mapped.
[[nodiscard]] error_stack* bp_server_access_attach_segment(bp_server_access* access, const char* name, uint32_t kind,
                                                           bv_shared_memory** segment);
void bp_server_access_release_segment(bp_server_access* access, const char* name);
// Unmaps an unreferenced segment: 10019 while referenced, 50005 unknown.
[[nodiscard]] error_stack* bp_server_access_remove_segment(bp_server_access* access, const char* name);
// No pool may be open and no segment referenced.
void bp_server_access_destroy(bp_server_access* access);
