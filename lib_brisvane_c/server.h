// Generic server process: the frame of a network server. server_run checks
// privileges, guards against a second instance with a PID file, takes its
// TCP port (retrying while it is busy), optionally detaches into the
// background, switches to the configured group and user, and then accepts
// connections: each is checked against the server and client address
// filters and an optional admission function, counted against the client
// limit and handed to the connection function on a client thread
// (server_thread.h). It also provides the STOP command, which finds a
// running instance through its PID file and signals it, a parameter
// listing, a logging operation and a line reader for command prompts.
//
// Messages name the server with the program kind of the library
// parameters: K in lower case ("server") and U capitalised ("Server").
//
// States: created (every setting empty) -> configured by the owner ->
// server_run (verified, port taken, identity switched, serving with the PID
// lock held) -> termination request or a failed wait on the listening
// socket -> client threads ended, port released -> server_run returns ->
// server_destroy releases the PID lock.
//
// Threads: server_run runs the accept loop on the calling thread; client
// threads run the connection function; server_set_max_clients may run on
// any thread. The owner starts the process's signal thread (miscsys.h)
// before server_run in the foreground; in the background server_run starts
// it after detaching.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/server_thread.h"

struct bv_client_server;
struct bv_log;
struct error_stack;
struct i_stream;
struct o_stream;
struct rope;
struct bv_file;
struct bv_socket;

using server_periodic_fn = void (*)(bv_server* server, uint64_t accepted);
using server_memory_fn = void (*)(int64_t max_memory);
using server_reject_fn = void (*)(bv_client_server* connection);
// Called once the listening socket is open and the server is set to serve,
// before the first accept (in a detached server, in the child).
using server_listening_fn = void (*)(bv_server* server);
// Called for every accepted connection that passed the address filters;
// false refuses it (the function logs why; the frame closes it).
using server_admit_fn = bool (*)(bv_server* server, bv_client_server* connection);

struct bv_server {
  uint32_t magic1;
  bool background;
  rope* name;          // "Generic Server"
  bv_log* log;         // borrowed
  o_stream* startup;   // borrowed: messages for the terminal that starts the server
  o_stream* diag;      // borrowed
  rope* listen_ip;     // null: "*"
  rope* server_ip;     // filter of this end's address
  rope* client_ip;     // filter of the peer's address
  uint64_t port;
  uint32_t max_clients;  // 0: every connection on the accept thread
  uint32_t high_watermark;
  int64_t max_memory;  // -1: no limit
  rope* server_dir;
  rope* log_file;
  rope* pid_file;
  bv_file* pid_lock;
  rope* user;   // "*" keeps the user
  rope* group;  // "*" keeps the group; "group(NAME)": NAME's primary group
  bool needs_super;
  uint64_t port_timeout;   // seconds of retrying to get the port
  bv_socket* listening;
  uint64_t time_limit_ms;  // given to every accepted connection
  uint64_t hard_timeout;   // seconds left to each connection at termination
  server_connection_fn connection;
  server_periodic_fn periodic;
  server_memory_fn memory;
  server_reject_fn reject;
  server_admit_fn admit;
  server_listening_fn listening_fn;  // may be null
  void* context;  // the owner's
  bv_server_threads* threads;
  uint32_t magic2;
};

// A new server named "Generic Server", everything else empty (port 0,
// no limit on memory, ropes empty). Free with server_destroy.
bv_server* server_create();
// Runs until a termination request or a failed wait on the listening
// socket; start errors end with "Error starting the server.".
[[nodiscard]] error_stack* server_run(bv_server* server);
// Changes the client limit while running (0 is misuse).
void server_set_max_clients(bv_server* server, uint32_t max_clients);
// Releases the PID lock (the file is deleted) and frees the record.
void server_destroy(bv_server* server);
void server_check(const bv_server* server);

// "[0] " and the message, at the level, without a source position.
void server_log(bv_log* log, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void server_log_started(bv_server* server);
void server_log_stopped(bv_server* server);
void server_print_parameters(o_stream* stream, bv_server* server);

// The STOP command: finds the PID file (the environment variables first,
// then each name under the current directory, the home directory and, for
// the superuser, /var/run/), and signals the process that holds its lock
// (severity 56 soft, 89 hard), then waits until it is gone. A PID file that
// no live process holds locked is never acted on. Every line goes to the
// stream; each "S: " line adds one to *problems.
void server_stop(o_stream* stream, uint64_t* problems, const char* const* pid_file_names, uint32_t name_count,
                 const char* env_name, const char* env_name2, const char* server_name, int severity);

// Reads one command line into line (emptied first): printable characters
// are kept, others and telnet negotiation sequences dropped, blanks
// trimmed. False at the end of input, and for a line of more than
// SERVER_LINE_LIMIT characters (a peer must not grow it without bound).
inline constexpr uint64_t SERVER_LINE_LIMIT = 1024;
bool server_read_line(i_stream* input, rope* line);
