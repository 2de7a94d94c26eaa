/*
 * Opens local files with an optional header block, reads and writes them at absolute offsets, and
 * runs asynchronous I/O either on a caller's control block or through a pool of blocks. A pool
 * block goes from the free list to its caller, onto the pending list once the system accepted the
 * I/O, and back to the free list after its completion callback. Nothing completes by itself: a
 * thread has to call one of the waiting functions, which collect results and lower the file's
 * pending count. Failed reads and writes mostly leave their code in the file's error field for the
 * owner to find later.
 */
#include "lib/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/pthread_locks.h"
#include "lib/util.h"

// Data transfers go through this table, while open, close, fsync, unlink and aio_suspend are
// called directly, so replacing entries does not affect those.
file_io_os_ops file_io_os = {::pread, ::pwrite, ::aio_read, ::aio_write, ::aio_error, ::aio_return};

namespace {

std::atomic<uint32_t> g_generation{0};

#define FWARN(...) stdmsg_error(0, __FILE__, __LINE__, __VA_ARGS__)

void check(const file_t* f) { OST_ASSERT(f->magic == 0xfeedface); }

// The buffer is per thread, so threads that log at the same time do not overwrite each other's
// text. The result holds until the same thread calls again.
const char* err_text(int e) {
  static thread_local char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

// swap_fd is -1 until file_io_anon_open succeeds, so a swap I/O needs that call first.
int fd_for(const file_t* f, int type) { return (type & FILE_IO_SWAP) ? f->swap_fd : f->fd; }

// Fills cb for an asynchronous I/O of type; false for an unknown type.
bool setup_cb(struct aiocb* cb, const file_t* f, int type, void* buf, uint64_t off, size_t size) {
  // Pool blocks are used again and again; clearing removes what the previous I/O left in the
  // control block.
  std::memset(cb, 0, sizeof *cb);
  cb->aio_fildes = fd_for(f, type);
  cb->aio_buf = buf;
  cb->aio_nbytes = size;
  cb->aio_offset = static_cast<off_t>(off);
  // No signal or callback thread announces the end of the I/O; it is found by polling aio_error.
  cb->aio_sigevent.sigev_notify = SIGEV_NONE;
  // Strips the modifier bits so that the operation remains: 0x31 (swap, synchronous, read) becomes
  // 1.
  int op = type & ~(FILE_IO_SWAP | FILE_IO_SYNC);
  return op == FILE_IO_WRITE || op == FILE_IO_READ;
}

}  // namespace

file_t* file_io_open(const char* path, int hdr_len, int flags, int* err) {
  OST_ASSERT(path != nullptr);
  OST_ASSERT(err != nullptr);
  auto* f = static_cast<file_t*>(std::calloc(1, sizeof(file_t)));
  unsigned char* hdr = hdr_len > 0 ? static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(hdr_len)))
                                   : nullptr;
  if (f == nullptr || (hdr_len > 0 && hdr == nullptr)) {
    std::free(f);
    std::free(hdr);
    *err = FILE_ERR_NOMEM;
    return nullptr;
  }
  f->magic = FILE_MAGIC;
  util_strlcpy(f->name, path, sizeof f->name);
  f->hdr_len = hdr_len > 0 ? hdr_len : 0;
  f->hdr = hdr;
  f->flags = flags;
  // The zeroed record would otherwise hold 0, a valid descriptor, which file_io_close would then
  // close.
  f->swap_fd = -1;
  f->fd = open(path, flags, 0700);
  // Common exit once the record exists: undoes whatever was done so far. It closes the descriptor
  // only if open succeeded, because the first failure arrives here with fd -1.
  auto fail = [&](int code) {
    if (f->fd >= 0) close(f->fd);
    std::free(f->hdr);
    f->magic = 0;
    std::free(f);
    *err = code;
    return nullptr;
  };
  if (f->fd < 0) {
    FWARN("%s: open(%s) failed - %s\n", "file_io_open", path, err_text(errno));
    return fail(FILE_ERR_OPEN);
  }
  if (fstat(f->fd, &f->st) != 0) {
    FWARN("%s: fstat(%s) failed - %s\n", "file_io_open", path, err_text(errno));
    return fail(FILE_ERR_STAT);
  }
  f->ino = f->st.st_ino;
  // fetch_add returns the old value, hence the + 1: the first open gets generation 1. Two opens of
  // the same file share ino but differ in gen.
  f->gen = g_generation.fetch_add(1) + 1;
  // The type is known only after open and fstat, so a directory opened read-only gets this far and
  // has to be closed again by fail.
  if (!S_ISREG(f->st.st_mode) && !S_ISBLK(f->st.st_mode)) return fail(FILE_ERR_NOTFILE);
  // The result is dropped on purpose: a new, empty file reads 0 bytes, and file_io_rdhdr then
  // leaves a zeroed header, which is a valid start.
  if (f->hdr_len > 0) (void)file_io_rdhdr(f);
  f->error = 0;
  *err = 0;
  return f;
}

int file_io_close(file_t* f) {
  check(f);
  // The header has to go out while the descriptor is still open and before hdr is freed.
  if ((f->flags & (O_RDWR | O_CREAT)) && f->hdr_len > 0) (void)file_io_wrhdr(f);
  int rc = close(f->fd);
  if (f->swap_fd >= 0) close(f->swap_fd);
  std::free(f->hdr);
  f->magic = 0;
  std::free(f);
  return rc;
}

int file_io_rdhdr(file_t* f) {
  check(f);
  ssize_t n = file_io_os.pread(f->fd, f->hdr, static_cast<size_t>(f->hdr_len), 0);
  if (n != f->hdr_len) {
    // A short read clears the rest of the buffer: 10 bytes of a 16-byte header leave bytes 10 to
    // 15 zero. After a failed read (-1) the buffer stays as it was.
    if (n >= 0 && n < f->hdr_len) std::memset(f->hdr + n, 0, static_cast<size_t>(f->hdr_len - n));
    return FILE_ERR_HDRIO;
  }
  return 0;
}

int file_io_wrhdr(file_t* f) {
  check(f);
  // A short write does not set errno. Without the reset, an ENOSPC left by an earlier call would
  // be taken for the cause; with it, a short write gives FILE_ERR_HDRIO.
  errno = 0;
  ssize_t n = file_io_os.pwrite(f->fd, f->hdr, static_cast<size_t>(f->hdr_len), 0);
  if (n == f->hdr_len) return 0;
  f->error = errno == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_HDRIO;
  return f->error;
}

// A read that ends early at the end of the file is no error: the smaller count is returned and the
// caller must check it.
ssize_t file_io_rd(file_t* f, void* buf, uint64_t off, size_t size) {
  check(f);
  ssize_t n = file_io_os.pread(f->fd, buf, size, static_cast<off_t>(off));
  if (n < 0) {
    f->error = FILE_ERR_IO;
    return FILE_ERR_IO;
  }
  return n;
}

ssize_t file_io_wrt(file_t* f, const void* data, uint64_t off, size_t len) {
  check(f);
  ssize_t n = file_io_os.pwrite(f->fd, data, len, static_cast<off_t>(off));
  // The sign is tested first because -1 cast to size_t is a huge number that would pass as a full
  // write.
  if (n < 0 || static_cast<size_t>(n) < len) {
    // A short write means the device is full (the next byte would fail so).
    int e = n < 0 ? errno : ENOSPC;
    f->error = e == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_IO;
    FWARN("%s: pwrite64 failed (%s) - %s\n", "file_io_wrt", f->name, err_text(e));
    return f->error;
  }
  return n;
}

int file_io_sync(file_t* f) {
  check(f);
  return fsync(f->fd);
}

int file_io_delete(const char* path) {
  if (unlink(path) != 0) {
    FWARN("%s: unlink(%s) failed - %s\n", "file_io_delete", path, err_text(errno));
    return FILE_ERR_DELETE;
  }
  return 0;
}

int file_io_anon_open(file_t* f) {
  check(f);
  // Room for the 4 characters of ".swp": a name of 250 just fits the limit of 254, one of 251 is
  // refused.
  if (std::strlen(f->name) + 4 > FILE_NAME_MAX) return FILE_ERR_NAMELEN;
  std::string name = std::string(f->name) + ".swp";
  // The file's own flags are used again, so a missing swap file is created only if the file was
  // opened with O_CREAT.
  int fd = open(name.c_str(), f->flags, 0700);
  if (fd < 0) return FILE_ERR_AOPEN;
  f->swap_fd = fd;
  return 0;
}

ssize_t file_iosubmit(struct aiocb* cb, file_t* f, int type, void* buf, uint64_t off, size_t size) {
  OST_ASSERT(cb != nullptr);
  OST_ASSERT(f != nullptr);
  check(f);
  OST_ASSERT(buf != nullptr);
  int op = type & ~(FILE_IO_SWAP | FILE_IO_SYNC);
  if (op != FILE_IO_WRITE && op != FILE_IO_READ) {
    FWARN("%s: unknown type[%0x]\n", "file_iosubmit", type);
    return FILE_ERR_IO;
  }
  if (type & FILE_IO_SYNC) {
    if (type & FILE_IO_SWAP) {
      // Swap I/O is done here because file_io_wrt and file_io_rd use the main descriptor.
      ssize_t n = op == FILE_IO_WRITE ? file_io_os.pwrite(f->swap_fd, buf, size, static_cast<off_t>(off))
                                      : file_io_os.pread(f->swap_fd, buf, size, static_cast<off_t>(off));
      if (n < 0) f->error = (op == FILE_IO_WRITE && errno == ENOSPC) ? FILE_ERR_NOSPC : FILE_ERR_IO;
      return n < 0 ? f->error : n;
    }
    return op == FILE_IO_WRITE ? file_io_wrt(f, buf, off, size) : file_io_rd(f, buf, off, size);
  }
  // The result needs no check, since the operation was tested above. From the submission on, cb
  // and buf must stay alive and untouched until the I/O has finished.
  setup_cb(cb, f, type, buf, off, size);
  int rc = op == FILE_IO_WRITE ? file_io_os.aio_write(cb) : file_io_os.aio_read(cb);
  if (rc != 0) {
    FWARN(op == FILE_IO_WRITE ? "%s: aio_write(%s) failed - %s\n" : "%s: aio_read(%s) failed - %s\n",
          "file_iosubmit", f->name, err_text(errno));
    return FILE_ERR_IO;
  }
  return 0;
}

// ---- the stand-alone block pool ----

file_aio_cb_t* file_aio_init(int cnt, file_io_done_fn io_is_done) {
  OST_ASSERT(cnt);
  OST_ASSERT(io_is_done);
  auto* cb = static_cast<file_aio_cb_t*>(std::calloc(1, sizeof(file_aio_cb_t)));
  if (cb == nullptr) return nullptr;
  cb->aios = static_cast<file_aio_t*>(std::calloc(static_cast<size_t>(cnt), sizeof(file_aio_t)));
  if (cb->aios == nullptr) {
    std::free(cb);
    return nullptr;
  }
  ost_mutex_init(&cb->mutex);
  cb->aio_cnt = cnt;
  cb->io_is_done = io_is_done;
  // Each block is pushed on the front, so counting down leaves aios[0] at the head and blocks are
  // first handed out in array order.
  for (int i = cnt - 1; i >= 0; --i) {
    file_aio_t* a = &cb->aios[i];
    a->state = 0x01;
    a->next = cb->free_head;
    cb->free_head = a;
  }
  cb->aio_free_cnt = cnt;
  return cb;
}

// State 0 means neither free nor pending: the block belongs to the caller, who must submit or
// release it. The lock is dropped before waiting because file_aio_wait_done takes the same mutex.
file_aio_t* file_get_aio(file_aio_cb_t* cb, file_t* f) {
  for (;;) {
    {
      OstLock g(&cb->mutex);
      if (file_aio_t* a = cb->free_head) {
        cb->free_head = a->next;
        cb->aio_free_cnt--;
        a->next = a->prev = nullptr;
        a->state = 0;
        a->f = f;
        return a;
      }
    }
    file_aio_wait_done(cb, cb->aio_cnt);
  }
}

void file_aio_setup(file_aio_t* aio, int type, void* buf, uint64_t off, size_t size) {
  if (!setup_cb(&aio->cb, aio->f, type, buf, off, size))
    FWARN("%s: unknown type[%0x]\n", "file_aio_setup", type);
}

// Appends at the tail, so waiters take the oldest submission first. The block must be in its
// caller's hands, neither free nor already pending.
void file_pend_aio(file_aio_cb_t* cb, file_aio_t* aio) {
  OstLock g(&cb->mutex);
  OST_ASSERT((aio->state & 0x01) == 0);
  OST_ASSERT((aio->state & 0x02) == 0);
  aio->state = 0x02;
  aio->next = nullptr;
  aio->prev = cb->pend_tail;
  if (cb->pend_tail) cb->pend_tail->next = aio; else cb->pend_head = aio;
  cb->pend_tail = aio;
  __atomic_add_fetch(&cb->pend_cnt, 1, __ATOMIC_SEQ_CST);
}

void file_release_aio(file_aio_cb_t* cb, file_aio_t* aio) {
  OstLock g(&cb->mutex);
  OST_ASSERT((aio->state & 0x01) == 0);
  OST_ASSERT((aio->state & 0x02) == 0);
  aio->state = 0x01;
  aio->f = nullptr;
  aio->next = cb->free_head;
  cb->free_head = aio;
  cb->aio_free_cnt++;
}

ssize_t file_aio_submit(file_aio_cb_t* cb, file_aio_t* aio, int type, void* buf, uint64_t off, size_t size) {
  int op = type & ~(FILE_IO_SWAP | FILE_IO_SYNC);
  if (op != FILE_IO_WRITE && op != FILE_IO_READ) {
    FWARN("%s: unknown type[%0x]\n", "file_aio_submit", type);
    return FILE_ERR_IO;
  }
  file_aio_setup(aio, type, buf, off, size);
  // Counted before the block reaches the pending list, because a waiter that completes it asserts
  // a nonzero count and lowers it.
  atomic_inc64(&aio->f->aio_pend_cnt);
  int rc = op == FILE_IO_WRITE ? file_io_os.aio_write(&aio->cb) : file_io_os.aio_read(&aio->cb);
  if (rc != 0) {
    FWARN(op == FILE_IO_WRITE ? "%s: aio_write(%s) failed - %s\n" : "%s: aio_read(%s) failed - %s\n",
          "file_aio_submit", aio->f->name, err_text(errno));
    atomic_dec64(&aio->f->aio_pend_cnt);
    // A refused block was never pended and remains the caller's, who has to give it back with
    // file_release_aio.
    return -1;
  }
  // Pended only after the system accepted the I/O; a waiter could otherwise ask for the status of
  // a request that does not exist.
  file_pend_aio(cb, aio);
  if (type & FILE_IO_SYNC) return file_iodone(cb, aio);
  return 0;
}

// Works in three steps: takes up to n blocks off the pending list under the lock, blocks if none
// of them has finished, then completes the finished ones and pends the rest again. With the blocks
// off the list, two waiting threads cannot complete the same one.
int file_aio_wait_done(file_aio_cb_t* cb, int n) {
  std::vector<file_aio_t*> taken;
  int finished = 0;
  {
    OstLock g(&cb->mutex);
    while (cb->pend_head != nullptr && static_cast<int>(taken.size()) < n) {
      file_aio_t* a = cb->pend_head;
      cb->pend_head = a->next;
      if (cb->pend_head) cb->pend_head->prev = nullptr; else cb->pend_tail = nullptr;
      a->next = a->prev = nullptr;
      a->state &= ~0x02;
      __atomic_sub_fetch(&cb->pend_cnt, 1, __ATOMIC_SEQ_CST);
      taken.push_back(a);
      if (file_io_os.aio_error(&a->cb) != EINPROGRESS) ++finished;
    }
  }
  if (taken.empty()) return 0;
  if (finished == 0) {
    std::vector<const struct aiocb*> list;
    for (file_aio_t* a : taken) list.push_back(&a->cb);
    // Returns once at least one listed I/O has finished; there is no time limit, and an
    // interruption by a signal just starts the wait again.
    while (aio_suspend(list.data(), static_cast<int>(list.size()), nullptr) != 0 && errno == EINTR) {
    }
  }
  int done = 0;
  for (file_aio_t* a : taken) {
    int e = file_io_os.aio_error(&a->cb);
    if (e == EINPROGRESS) {
      file_pend_aio(cb, a);
      continue;
    }
    // aio_return may be called once per I/O, and only after aio_error stopped reporting
    // EINPROGRESS.
    a->ret = file_io_os.aio_return(&a->cb);
    file_t* f = a->f;
    OST_ASSERT(f->aio_pend_cnt != 0);
    atomic_dec64(&f->aio_pend_cnt);
    // The callback runs without the pool mutex. It gets the error as e, since the file's error
    // field is set only afterwards.
    cb->io_is_done(cb, a, e);
    if (e != 0) {
      FWARN("%s: aio failed [%s] - %s\n", "file_aio_wait_done", f->name, err_text(e));
      f->error = e == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_AIO;
    }
    // Must come last: a free block can be claimed by another thread at once, and file_iodone takes
    // the free state as the sign that the I/O is done.
    file_release_aio(cb, a);
    ++done;
  }
  return done;
}

ssize_t file_iodone(file_aio_cb_t* cb, file_aio_t* aio) {
  for (;;) {
    {
      OstLock g(&cb->mutex);
      // Released to the free list once its completion ran.
      if (aio->state == 0x01) break;
    }
    file_aio_wait_done(cb, cb->aio_cnt);
  }
  // Releasing leaves ret alone, so it can still be read here; the next I/O completed on this block
  // overwrites it.
  return aio->ret;
}

// The pending list is shared, so blocks of other files are completed along the way; only f's count
// ends the loop.
void file_aio_sync(file_aio_cb_t* cb, file_t* f) {
  while (__atomic_load_n(&f->aio_pend_cnt, __ATOMIC_SEQ_CST) != 0) file_aio_wait_done(cb, cb->aio_cnt);
}

void file_aio_cleanup(file_aio_cb_t* cb) {
  while (file_aio_wait_done(cb, cb->aio_cnt) > 0) {
  }
  // Blocks taken with file_get_aio but neither submitted nor released would be missing from the
  // count here.
  OST_ASSERT(cb->aio_free_cnt == cb->aio_cnt);
  ost_mutex_destroy(&cb->mutex);
  std::free(cb->aios);
  std::free(cb);
}
