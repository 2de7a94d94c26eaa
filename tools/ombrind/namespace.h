// The stand-in server's namespace: one directory per share under
// ROOT/shares/NAME, kept on disk so it survives a restart.
//
// Server paths arrive as "generic:/SHARE//path" (or "generic:N:/SHARE/path"
// naming an open image). The prefix is stripped, the share split off and
// slashes collapsed. Every lookup is resolved beneath the share's directory
// (openat2 with RESOLVE_BENEATH): "..", absolute symlinks and symlinks in the
// middle that would leave the share are refused; the last component is
// never followed for operations on names (lstat, unlink, rename, ...).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tools/ombrind/mi_server.h"

namespace ombrind {

// A server path taken apart.
struct ServerPath {
  std::string share;
  std::string rel;  // components joined by "/", no leading or empty ones; "" for the share root
};

// False for a path that is not of the server's form or names no share
// (*err EINVAL), or that climbs with ".." (*err EACCES).
bool parse_server_path(const std::string& text, ServerPath* out, int* err = nullptr);

// Opens the object at server_path beneath its share (following a final
// symlink only while it stays inside). flags as for open(2). An fd, or
// -errno (-EACCES for a path that would leave the share).
int share_open(Server& srv, const std::string& server_path, int flags, mode_t mode);

// The group a new entry at server_path is given: the caller's `gid`, or
// (gid_t)-1 (keep the one the file system gave) below a set-group-id
// directory, whose entries take its group as on a local file system.
gid_t group_for_new(Server& srv, const std::string& server_path, gid_t gid);

// MI status for an errno value: the MI code where one exists, else the raw
// errno (ENOTEMPTY, EISDIR, ENOTDIR, ENAMETOOLONG, EXDEV, ELOOP, ...).
int32_t errno_to_mi(int err);

// Registers the path and directory handlers.
void register_namespace_handlers();

}  // namespace ombrind
