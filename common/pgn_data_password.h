// The data connection password: what the password security methods of a
// file's blob-store connection present to the server. It is not the user's
// password (the user logs in over MI); both ends know it. The built-in value
// is only the default of the setting DATA_CONNECTION_PASSWORD (the plug-in
// configuration file on the client; the stand-in server's
// ROOT/data_connection_password), so a site can choose its own.
//
// The password methods use a prefix of it: at most 32 bytes for
// SHA256-AES256 and at most 8 bytes for the others; both ends must cut it the
// same way (pgn_data_connection_password_for).
//
// The value is never logged. Set at start-up, before other threads use it;
// safe for concurrent reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The built-in default.
const char* pgn_data_connection_password_default();

// The current value (the default until set).
std::string pgn_data_connection_password();
// Sets the value; an empty text restores the default.
void pgn_set_data_connection_password(std::string_view text);

// Copies the part of the current value that a method with `max_bytes`
// password bytes uses into out (out_size bytes, zeroed first, always
// NUL-terminated). Gives the number of bytes copied.
size_t pgn_data_connection_password_for(size_t max_bytes, char* out, size_t out_size);
