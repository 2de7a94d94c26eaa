// Crash-safe replacement of the engine's small state files (statistics,
// saved settings): the new contents go to "<path>.tmp", are forced to disk,
// renamed over the old file and the directory is synced. A crash at any
// point leaves either the old file or the new one, never a mix. Safe for
// concurrent use: replacements in one process run one at a time.
#pragma once

#include <cstdint>
#include <vector>

struct error_stack;

// Replaces the file at path with exactly the given bytes.
[[nodiscard]] error_stack* bp_file_replace(const char* path, const void* bytes, uint64_t length);

// The same rename over the old file, without forcing anything to disk: for
// files whose latest contents may be lost in a crash (the statistics
// between saves). After a crash the file holds the old contents or the new
// ones, or, on a file system that does not write a renamed file's data
// before the rename, possibly neither; its reader must take that as damage.
[[nodiscard]] error_stack* bp_file_replace_unsynced(const char* path, const void* bytes, uint64_t length);

// Reads at most max_bytes from the start of the file into *out. A missing
// file sets *missing and returns its error (code 50005).
[[nodiscard]] error_stack* bp_file_read_prefix(const char* path, uint64_t max_bytes, std::vector<uint8_t>* out,
                                               bool* missing);
