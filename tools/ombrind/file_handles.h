// Open files of the stand-in server: MI_OPEN_FILE_V2, MI_CLOSE_FILE and
// MI_FSYNC, and the file descriptors behind the by-handle forms of MI_STAT,
// MI_SET_ATTR and MI_TRUNCATE.
//
// An open file is a descriptor held by its connection under a non-zero id
// that is unique in the process; it follows the file across renames, and
// every descriptor of a connection is closed when the connection ends.
#pragma once

#include <cstdint>

#include "tools/ombrind/mi_server.h"

namespace ombrind {

// Registers the three file handlers and installs file_handle_fd as the
// server's by-handle resolver.
void register_file_handlers(Server& srv);

// The descriptor of open file `id` of this connection, or -EBADF.
int file_handle_fd(Conn& conn, uint64_t id);

}  // namespace ombrind
