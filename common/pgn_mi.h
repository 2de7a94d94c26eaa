// Error mapping of the plug-in library: MI status codes to errno values and
// the text naming any status for messages. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// Non-negative errno for an MI status (EIO for statuses without their own
// errno); a code outside the MI range is returned as its absolute value, so
// 0 stays 0. A code above MI_STS_EMAX inside the reserved range is logged
// ("Unreachable.") and gives EINVAL. FUSE callers negate the result.
int map_mi_error(int32_t code);

// Text naming a code: client-library names for negative codes, MI status
// names for MI codes, the system's text otherwise (0 included). The pointer
// stays valid until the next call on the same thread.
const char* pgn_strerror(int32_t code);

// The system's error text of an errno value.
std::string errno_text(int32_t err);

// ---------------------------------------------------------------------------
// MI sessions.
//
// A pgn::MISession is one authenticated MI connection: built whole (connect,
// version agreement, challenge response, identification) or not at all, and
// never re-authenticated. The context builds a replacement when its
// transport fails; the old one lives on while requests in flight or open
// files still hold it.

#include <memory>

#include "common/log.h"
#include "lib/ost_mi.h"

namespace pgn {

class MISession {
 public:
  // Connects to host's MI port (10002), agrees on the version, authenticates
  // and identifies the client. Throws std::runtime_error with the failure's
  // text (also logged at ERROR). share is not used.
  MISession(const std::string& host, const std::string& share, const std::string& username,
            const std::string& password, bool use_tls, const std::string& tls_directory,
            const std::string& client_name);
  ~MISession();
  MISession(const MISession&) = delete;
  MISession& operator=(const MISession&) = delete;

  // Whether the client still holds a live connection. Safe for concurrent use.
  bool isConnected() const;
  ost_mi_client_t* client() const { return client_; }

 private:
  ost_mi_client_t* client_ = nullptr;
};

}  // namespace pgn

// A connected MI client for the host, or throws std::runtime_error
// ("Failed to create MI session: ...", then a line naming host and port).
ost_mi_client_t* create_mi_session(const std::string& host, const std::string& tls_directory, bool use_tls);

// Version numbers of the MI client.
constexpr int pgn_min_version = 9;
constexpr int pgn_max_version = 11;
constexpr int pgn_operating_version = 0xa0000 | pgn_max_version;

struct pgn_server_version_t {
  int mi_protocol;
  int ost_version;
  int status;  // 0, a transport failure or the server's status
};
pgn_server_version_t get_server_version(ost_mi_client_t* client, int highest_version);

// Challenge and response. 0, the transport failure, the server's status, or
// MI_STS_EPROTO when the server's reply carries no challenge. Messages go to
// log (null: the process-wide log).
int authenticate_client(ost_mi_client_t* client, const std::string& username, const std::string& password,
                        Log_t* log);

// Sends MI_CLIENT_INFO: name, " (via PROGRAM)" when via, ", Redhat" and the
// operating system's description. The exchange's result.
int identify_client(ost_mi_client_t* client, const std::string& client_name, bool via);

// Appends " (ID VERSION)" from os-release, or " (LINE)" from the first line
// of a release file, to text. The file list may be replaced for tests
// (os-release, fallback os-release, redhat-release, SuSE-release).
void client_os_description(std::string& text);
void client_os_description_from(std::string& text, const char* const files[4]);
