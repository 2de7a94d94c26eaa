// The operating-system seam of the foundation library.
//
// Only lib_brisvane_c/low/ calls the operating system directly. Each area
// (files, memory mapping, threads, clocks, sockets, processes) has its own
// table of function pointers in low/os_<area>.h, initialised to the real
// system calls in low/os_<area>.cpp. Everything above calls through the
// table, so a test can replace one entry to inject a short read, EINTR,
// ENOSPC, EIO, a failed mmap or a fixed clock, and restore it afterwards
// with bv::low::ScopedOverride.
//
// Thread rule: entries are replaced only while no other thread uses the
// table (test set-up); calls through the table are safe for concurrent use.
#pragma once

#include <utility>

namespace bv::low {

// Replaces one seam entry for the lifetime of the object.
template <typename Fn>
class ScopedOverride {
 public:
  ScopedOverride(Fn& slot, Fn replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
  ~ScopedOverride() { slot_ = saved_; }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Fn& slot_;
  Fn saved_;
};

}  // namespace bv::low
