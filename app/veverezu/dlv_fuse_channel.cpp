#include "app/veverezu/dlv_fuse_channel.h"
#define FUSE_USE_VERSION 26
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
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
