// Operations on paths of the share that are not open: attributes and their
// changes, truncation, unlink, symbolic links and file-system statistics.
// Each sends one MI request on the context's current session under the
// reconnect-and-retry rule. Safe for concurrent use.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/mi_xdr.h"

namespace pgn {
class Context;
}

// "generic:/SHARE/PATH" (a path starting with "/" gives "//"), cut at 4095
// characters.
std::string pgn_server_path(const char* share, const char* path);
// Copies MI attributes field by field into a stat record.
void pgn_attr_to_stat(const mi_file_attr& a, struct stat* st);
// Fills the time fields of a set-attributes request: a time whose
// nanoseconds are UTIME_OMIT is left out, UTIME_NOW travels as it is.
void pgn_set_attr_times(mi_set_attr_req* r, const struct timespec tv[2]);
// Fills the owner fields: an id of -1 is left out.
void pgn_set_attr_owner(mi_set_attr_req* r, uid_t uid, gid_t gid);

// These give 0 or a positive errno value.
int pgn_path_stat(pgn::Context& ctx, const char* path, struct stat* st);
int pgn_path_set_times(pgn::Context& ctx, const char* path, const struct timespec tv[2]);
int pgn_path_set_mode(pgn::Context& ctx, const char* path, mode_t mode);
int pgn_path_set_owner(pgn::Context& ctx, const char* path, uid_t uid, gid_t gid);
int pgn_path_truncate(pgn::Context& ctx, const char* path, uint64_t size);
int pgn_symlink(pgn::Context& ctx, const char* target, const char* link_path);
// Copies at most size - 1 characters of the target and a NUL.
int pgn_readlink(pgn::Context& ctx, const char* path, char* buf, size_t size);
// Leaves *st untouched on failure.
int pgn_statfs(pgn::Context& ctx, const char* path, struct statvfs* st);
// 0 or a negative errno value (-EIO for a transport failure).
int pgn_unlink(pgn::Context& ctx, const char* path);
