// Server threads: one thread per client connection of the generic server
// (server.h). A client thread names its connection with a fresh id (1, 2,
// ...; 0 is never used), logs "(PEER) connected." through a "[ID]" child of
// the server log and runs the server's connection function; when that
// returns, the thread hands itself to the "server_cleaner" thread, which
// closes the connection, joins the thread and lowers the active count.
//
// The active count includes threads that have finished but are not yet
// reaped; the accept loop compares it with its client limit. It is raised
// under the lock before a thread is launched, so a burst of connections
// cannot pass the limit while new threads are still starting.
//
// Threads: the accept loop starts clients; connection functions run on
// their own threads without the lock; one lock ("server thread mutex")
// guards the lists, the count, the id counter and the stopping flag.
#pragma once

#include <cstdint>

struct bv_client_server;
struct bv_log;
struct bv_server;
struct bv_server_threads;

using server_connection_fn = void (*)(bv_server* server, bv_client_server* connection, bv_log* log);

// Starts the cleaner. log and server must outlive the object.
bv_server_threads* server_threads_create(bv_log* log, uint64_t hard_timeout_secs, bv_server* server);
// Takes the connection over: it is closed when its thread has been reaped,
// or at once when the thread cannot be started (the count is then as it
// was).
void server_threads_start_client(bv_server_threads* threads, bv_client_server* connection,
                                 server_connection_fn function);
// Client threads started and not yet reaped.
uint32_t server_threads_active_count(bv_server_threads* threads);
// Client threads whose function is still running.
uint32_t server_threads_running(bv_server_threads* threads);
// Waits for every client thread. After a termination request of the
// process each remaining connection first gets the hard timeout as its
// expiry ("Terminating client."), so that its transfers give up.
void server_threads_destroy(bv_server_threads* threads);
void server_threads_check(const bv_server_threads* threads);
