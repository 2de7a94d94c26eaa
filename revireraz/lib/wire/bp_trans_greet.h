// The greeting: the plain-text start of every blob-store connection, before
// any parcel flows. The server writes a banner that ends in the prompt
// "Command> "; a program answers "BNTP-V1\r\n" and, once the server has
// acknowledged with "OK\r\n", both ends switch to transactions. A person
// can instead type commands (HELP, QUIT, ...) at the prompt. A server that
// has no room for another client writes "BNIP-EXHAUSTED\r\n" and closes.
//
//   server: "BNIP-V1 protocol on HOST:PORT.\r\n"
//           "This is VERSION LINE for Linux.\r\n"
//           a notice, two empty lines
//           "Type HELP for help and QUIT to end the session.\r\n"
//           "Command> "
//   client: "BNTP-V1\r\n"            server: "OK\r\n"
//
// Both sides work on the connection's streams on the calling thread.
#pragma once

#include <cstdint>

struct bv_client_server;
struct bv_log;
struct error_stack;
struct i_stream;
struct o_stream;

// Client side, right after the socket connected: reads the banner (only
// its first seven characters are examined, at most 2,000 more are taken)
// and switches to transactions. Codes: 10022 not a server of ours, an
// unknown protocol version, an implausibly long banner or no "OK"; 10023
// the server is full; the stream's own error when the connection failed.
[[nodiscard]] error_stack* bp_trans_greet(bv_client_server* connection);
// The same over given streams; stream_error (may be null) gives a copy of
// the connection's read error, else its write error, else null.
[[nodiscard]] error_stack* bp_trans_greet_streams(i_stream* input, o_stream* output,
                                                  error_stack* (*stream_error)(void* context), void* context);

// Server side: the banner, then commands until the client switches to
// transactions (0) or quits or the input ends (2). The reverse lookup that
// names this end in the banner is kept per address for five minutes.
int bp_trans_interactive_serve(bv_client_server* connection, bv_log* log);
// Forgets the kept names (tests).
void bp_trans_greet_forget_host_names();
// The same over given streams; host and port name this end in line 1.
int bp_trans_interactive_serve_streams(i_stream* input, o_stream* output, const char* host, uint16_t port,
                                       bv_log* log);

// What a server at its client limit writes before it closes the connection.
void bp_server_send_exhausted(bv_client_server* connection);
