// The server's users file: "name:password" lines in DIR/users.
//
// The challenge response needs the plain password on the server, so the
// file is refused unless it is a regular file of mode 0600.
#pragma once

#include <map>
#include <string>

namespace ombrind {

struct Users {
  std::map<std::string, std::string> passwords;
};

// Reads a file that holds secrets: a regular file of mode 0600 (else
// refused, as any other failure: false with a message in *err).
bool read_private_file(const std::string& path, std::string* out, std::string* err);

// Loads path into *out. On failure returns false with a message in *err.
bool load_users(const std::string& path, Users* out, std::string* err);

}  // namespace ombrind
