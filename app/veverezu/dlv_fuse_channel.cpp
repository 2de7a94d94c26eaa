#include "app/veverezu/dlv_fuse_channel.h"
#define FUSE_USE_VERSION 26
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dlv {
namespace {

// The protocol minor from which the kernel reads max_pages.
constexpr uint32_t kMaxPagesMinor = 28;

struct ChannelState {
  // The kernel's minor from its INIT, which libfuse reads through this
  // channel (splicing starts only after the answer); 0 until then.
  std::atomic<uint32_t> kernel_minor{0};
  // The kernel sends nothing else before INIT's answer, so the first reply
  // on the channel is that answer.
  std::atomic<bool> init_answered{false};
};

// Released by every reply sent; see splice below.
std::atomic<uint64_t> g_replies{0};

void note_init(ChannelState* state, const char* buf, size_t n) {
  fuse_in_header header;
  fuse_init_in init;
  if (n < sizeof header + offsetof(fuse_init_in, max_readahead)) return;
  std::memcpy(&header, buf, sizeof header);
  if (header.opcode != FUSE_INIT) return;
  std::memset(&init, 0, sizeof init);
  std::memcpy(&init, buf + sizeof header, offsetof(fuse_init_in, max_readahead));
  if (init.major == FUSE_KERNEL_VERSION) state->kernel_minor = init.minor;
}

int channel_receive(fuse_chan** chp, char* buf, size_t size) {
  fuse_chan* ch = *chp;
  fuse_session* se = fuse_chan_session(ch);  // none for a channel outside a session
  for (;;) {
    ssize_t n = read(fuse_chan_fd(ch), buf, size);
    int err = errno;
    (void)g_replies.load(std::memory_order_acquire);  // see splice below
    if (se != nullptr && fuse_session_exited(se)) return 0;
    if (n >= 0) {
      if (static_cast<size_t>(n) < sizeof(fuse_in_header)) return -EIO;
      note_init(static_cast<ChannelState*>(fuse_chan_data(ch)), buf, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (err == ENOENT) continue;  // the request was interrupted
    if (err == ENODEV) {          // unmounted
      if (se != nullptr) fuse_session_exit(se);
      return 0;
    }
    return -err;
  }
}

int channel_send(fuse_chan* ch, const iovec iov[], size_t count) {
  auto* state = static_cast<ChannelState*>(fuse_chan_data(ch));
  fuse_out_header header;
  fuse_init_out init;
  iovec widened[2];
  // libfuse answers in the 24-byte form of its protocol version; a kernel
  // that knows max_pages takes the longer form, whose max_pages lifts its
  // 128 KiB limit (an older one would refuse it, and the mount with it).
  if (!state->init_answered.exchange(true) && state->kernel_minor >= kMaxPagesMinor && count == 2 &&
      iov[0].iov_len == sizeof header && iov[1].iov_len == FUSE_COMPAT_22_INIT_OUT_SIZE) {
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    std::memset(&init, 0, sizeof init);
    std::memcpy(&init, iov[1].iov_base, FUSE_COMPAT_22_INIT_OUT_SIZE);
    if (header.error == 0 && init.major == FUSE_KERNEL_VERSION && init.minor >= 6) {
      init.flags |= FUSE_MAX_PAGES;
      init.max_pages = static_cast<uint16_t>(kFuseMaxWrite / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
      header.len = sizeof header + sizeof init;
      widened[0] = {&header, sizeof header};
      widened[1] = {&init, sizeof init};
      iov = widened;
    }
  }
  g_replies.fetch_add(1, std::memory_order_release);
  return writev(fuse_chan_fd(ch), iov, static_cast<int>(count)) < 0 ? -errno : 0;
}

void channel_destroy(fuse_chan* ch) {
  delete static_cast<ChannelState*>(fuse_chan_data(ch));
  close(fuse_chan_fd(ch));
}

}  // namespace

fuse_chan* new_wide_fuse_channel(int fd) {
  fuse_chan_ops ops{};
  ops.receive = channel_receive;
  ops.send = channel_send;
  ops.destroy = channel_destroy;
  auto* state = new ChannelState;
  // A page besides the data holds the request's headers, as in libfuse's own.
  fuse_chan* ch = fuse_chan_new(&ops, fd, kFuseMaxWrite + static_cast<size_t>(sysconf(_SC_PAGESIZE)), state);
  if (ch == nullptr) delete state;
  return ch;
}

bool widen_fuse_channel(fuse* f) {
  fuse_session* se = fuse_get_session(f);
  fuse_chan* old = fuse_session_next_chan(se, nullptr);
  if (old == nullptr) return false;
  // The old channel closes its descriptor when destroyed; the device stays
  // open through the copy.
  int fd = fcntl(fuse_chan_fd(old), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  fuse_chan* ch = new_wide_fuse_channel(fd);
  if (ch == nullptr) {
    close(fd);
    return false;
  }
  fuse_chan_destroy(old);
  fuse_session_add_chan(se, ch);
  return true;
}

}  // namespace dlv

#if defined(VV_UNDER_TSAN)
// What one request leaves for later ones (an open file or listing in
// fuse_file_info::fh, libfuse's own directory handle) is used by them on
// other threads and freed by one of them. The kernel orders these: a
// request comes after the replies before it, and ThreadSanitizer sees that
// order through the read() and writev() on the device. But requests that
// libfuse splices from the device (dlv_init asks for that) pass no call it
// watches, and their handlers' accesses look like races to it. libfuse's
// splice calls come here (the executable's definition comes first): each
// acquires what every reply sent so far released, as a read() would.
extern "C" ssize_t splice(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t length, unsigned int flags) {
  const ssize_t n = syscall(SYS_splice, in, in_offset, out, out_offset, length, flags);
  const int err = errno;
  (void)dlv::g_replies.load(std::memory_order_acquire);
  errno = err;
  return n;
}
#endif
