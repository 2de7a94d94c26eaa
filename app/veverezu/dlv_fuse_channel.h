#pragma once

#include <cstddef>

struct fuse;
struct fuse_chan;

namespace dlv {

// Largest write the kernel is offered per request: 1 MiB, the most it takes.
// libfuse 2.9 alone asks for 128 KiB, and a large write() then costs eight
// round trips through the daemon where one would do.
constexpr size_t kFuseMaxWrite = size_t{1} << 20;

// A channel over fd, a FUSE device it owns: its buffers hold a kFuseMaxWrite
// write and its answer to the kernel's INIT offers requests of that size.
// Null when it could not be made (fd stays the caller's).
fuse_chan* new_wide_fuse_channel(int fd);

// Puts a wide channel over the same device in place of the one libfuse
// made. False, with the session unchanged, when it could not.
bool widen_fuse_channel(fuse* f);

}  // namespace dlv
