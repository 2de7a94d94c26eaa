// File I/O layer of the data mover: a local file with a sticky error, an
// optional header area at its start, positioned reads and writes, POSIX
// asynchronous I/O, a lazily opened swap file beside it ("NAME.swp", for
// anonymous pages, no header) and a stand-alone pool of asynchronous I/O
// blocks with completion waiting.
//
// Layout on disk: bytes [0, hdr_len) are the header area, written and read
// as one block; file data follows, so callers add hdr_len to data offsets.
//
// A file_t has no lock: its pending count is atomic, everything else is set
// by its owner (the page cache keeps its page list under the cache mutex).
// A file_aio_cb_t's lists are guarded by its mutex.
#pragma once

#include <aio.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

enum {
  FILE_ERR_NOMEM = -501,
  FILE_ERR_OPEN = -502,
  FILE_ERR_STAT = -503,
  FILE_ERR_NOTFILE = -504,
  FILE_ERR_NOFILE = -505,
  FILE_ERR_AOPEN = -506,
  FILE_ERR_IO = -507,
  FILE_ERR_AIO = -508,
  FILE_ERR_HDRIO = -509,
  FILE_ERR_DELETE = -510,
  FILE_ERR_NOSPC = -511,
  FILE_ERR_NAMELEN = -512,  // "NAME.swp" does not fit the name field
};

// I/O types: 0 write, 1 read; plus 0x10 = the swap file, 0x20 = synchronous
// (a plain pread/pwrite).
enum : int {
  FILE_IO_WRITE = 0,
  FILE_IO_READ = 1,
  FILE_IO_SWAP = 0x10,
  FILE_IO_SYNC = 0x20,
};

constexpr uint32_t FILE_MAGIC = 0xfeedface;
constexpr size_t FILE_NAME_MAX = 254;

struct pcache_ent_t;

struct file_t {
  int fd;
  int swap_fd;  // -1 until file_io_anon_open
  int flags;    // as given to open
  int pg_cnt;   // cache pages bound to the file (page cache)
  int hdr_len;
  volatile uint64_t aio_pend_cnt;  // atomic
  uint64_t ino;
  uint32_t gen;  // process-wide open generation
  pcache_ent_t* pg_head;  // the file's cache pages (page cache, cache mutex)
  pcache_ent_t* pg_tail;
  int error;  // 0 or the last failure code; the data mover's pending error
  char name[FILE_NAME_MAX + 1];
  struct stat st;  // as fstat gave it at open (the data mover sets st_size)
  uint32_t magic;
  unsigned char* hdr;  // hdr_len bytes, zero until read
};

// The system calls behind the layer. Tests replace entries (fail the Nth
// write, report an I/O error) while no I/O is outstanding.
struct file_io_os_ops {
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t off);
  int (*aio_read)(struct aiocb* cb);
  int (*aio_write)(struct aiocb* cb);
  int (*aio_error)(const struct aiocb* cb);
  ssize_t (*aio_return)(struct aiocb* cb);
};
extern file_io_os_ops file_io_os;

// Opens path with flags (mode 0700) and a header area of hdr_len bytes,
// read at once (a short read leaves it zero). Regular files and block
// devices only. The file, *err 0; or null with *err -501, -502, -503 or
// -504 (nothing left open). Caller frees with file_io_close.
file_t* file_io_open(const char* path, int hdr_len, int flags, int* err);
// Writes the header back when the file is writable and has one, closes both
// descriptors and frees the record. The result of close.
int file_io_close(file_t* f);
int file_io_rdhdr(file_t* f);  // 0 or -509
int file_io_wrhdr(file_t* f);  // 0, -511 or -509 (also the file's error)
// Absolute offsets. Bytes, or -507 (read) / -511, -507 (write), also
// stored as the file's error.
ssize_t file_io_rd(file_t* f, void* buf, uint64_t off, size_t size);
ssize_t file_io_wrt(file_t* f, const void* data, uint64_t off, size_t len);
int file_io_sync(file_t* f);
int file_io_delete(const char* path);  // 0 or -510
// Opens "NAME.swp" with the file's flags. 0, -512 (name too long), -506.
int file_io_anon_open(file_t* f);
// Synchronous types: bytes or an error. Asynchronous: 0 once submitted
// (cb is filled; the caller polls it), or -507.
ssize_t file_iosubmit(struct aiocb* cb, file_t* f, int type, void* buf, uint64_t off, size_t size);

// The stand-alone block pool.
struct file_aio_t {
  struct aiocb cb;
  file_t* f;
  file_aio_t* next;
  file_aio_t* prev;
  int state;  // 0x01 free, 0x02 pending
  ssize_t ret;  // the finished I/O's return value (file_iodone)
};

struct file_aio_cb_t;
typedef void (*file_io_done_fn)(file_aio_cb_t* cb, file_aio_t* aio, int err);

struct file_aio_cb_t {
  pthread_mutex_t mutex;
  int aio_cnt;
  file_aio_t* aios;
  file_io_done_fn io_is_done;
  file_aio_t* free_head;  // guarded by mutex
  int aio_free_cnt;
  file_aio_t* pend_head;  // guarded by mutex
  file_aio_t* pend_tail;
  volatile uint64_t pend_cnt;
};

// count blocks, all free; null when memory runs out. Free with
// file_aio_cleanup (which waits for outstanding I/O).
file_aio_cb_t* file_aio_init(int cnt, file_io_done_fn io_is_done);
// A free block bound to f; waits for completions while none is free.
file_aio_t* file_get_aio(file_aio_cb_t* cb, file_t* f);
void file_aio_setup(file_aio_t* aio, int type, void* buf, uint64_t off, size_t size);
// Asynchronous: 0 (block pending until a wait completes it), -1 refused,
// -507 unknown type. With FILE_IO_SYNC the I/O's own return value.
ssize_t file_aio_submit(file_aio_cb_t* cb, file_aio_t* aio, int type, void* buf, uint64_t off,
                        size_t size);
void file_pend_aio(file_aio_cb_t* cb, file_aio_t* aio);
void file_release_aio(file_aio_cb_t* cb, file_aio_t* aio);
// Completes up to n pending blocks (waits when none has finished); the
// number completed, 0 when nothing was pending.
int file_aio_wait_done(file_aio_cb_t* cb, int n);
// Waits for the block's I/O; its return value.
ssize_t file_iodone(file_aio_cb_t* cb, file_aio_t* aio);
void file_aio_sync(file_aio_cb_t* cb, file_t* f);
void file_aio_cleanup(file_aio_cb_t* cb);
