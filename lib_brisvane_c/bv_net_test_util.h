// Shared fixtures of the network tests: one-time start-up, loopback
// listeners on ephemeral ports, and a small PKI made at test time.
#pragma once

#include <cstdint>
#include <string>

#include "lib_brisvane_c/bv_socket.h"

namespace bv::nettest {

// Starts what the network modules need, once per process (TLS only when
// the library's start-up has not); SIGPIPE is ignored as the library's
// users do.
void init();

// A listening socket on host (a loopback address) and an ephemeral port.
bv_socket* listen_on(const char* host, uint16_t* port, int flags = 0);

// Whether ::1 can be bound and connected on this machine.
bool ipv6_loopback_works();

// This process's connected IPv4 TCP socket whose local port is local_port
// and whose peer port is peer_port (0: any), or -1. Lets a test reach the
// socket of a connection that the code under test made.
int find_socket(uint16_t local_port, uint16_t peer_port);

// The text of an error stack (wire layout) and its destruction.
std::string take_text(error_stack* es);

// Certificates with 2048-bit keys under one temporary CA, made once with the
// openssl command. An empty dir means that making them failed.
struct Pki {
  std::string dir;
  std::string ca;
  std::string server_cert, server_key;    // names localhost, 127.0.0.1, 127.0.0.4, ::1
  std::string client_cert, client_key;
  std::string revoked_cert, revoked_key;  // listed in crl
  std::string other_cert, other_key;      // names elsewhere.example, 10.9.9.9
  std::string foreign_ca;                 // a CA that signed none of these
  std::string crl;                        // revokes revoked_cert; then a second CRL
  std::string crl_own_second;             // the same two CRLs, the foreign CA's first
};
const Pki& pki();

}  // namespace bv::nettest
