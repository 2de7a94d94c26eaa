// Open files against a real ombrind, with a recording stand-in for the
// client data path: open flags, the flush step, size bookkeeping, cache
// callbacks, ESTALE after a lost session and the close sequence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/com_util.h"
#include "common/pgn_file.h"
#include "common/pgnbfst.h"
#include "common/pgnconfig.h"
#include "inc/common/pgn_context.h"
#include "tests/mi_test_support.h"
#include "tests/mount_fixture.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

// ---- recording data path ----

struct pgnbfst_info_t {
  uint64_t segment_size = 0;
  bool store_in_progress = false;
  bool backward = false;
  int lost = 0;
};
struct read_ahead_cache_t {
  read_ahead_cb_t cb;
  void* ctx;
};
struct write_behind_cache_t {
  write_behind_cb_t cb;
  void* ctx;
  std::string pending;
  uint64_t start = 0;
};

namespace {

struct DataPath {
  std::vector<std::string> calls;
  int connect_result = 0;
  int check_space_result = 0;
  int write_result = 0;
  size_t short_write = 0;  // when non-zero, writes report this many bytes
  int finish_result = 0;
  int disconnect_result = 0;
  std::string stored;  // bytes written through pgnbfst_write_gp, at offset 0
  std::vector<uint64_t> cache_sizes;  // capacities the caches were made with
  std::function<void()> on_write;     // run as each write starts
  std::function<void()> on_finish;    // run as each BLOB is finished
  std::function<void()> on_check_space;
  bool has(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call) return true;
    return false;
  }
};
DataPath g_dp;

}  // namespace

void pgnbfst_initialize_gp(pgnbfst_image* ih, uint64_t segment_size) {
  g_dp.calls.push_back("initialize");
  ASSERT_EQ(ih->bfst_state, nullptr);
  ih->bfst_state = new pgnbfst_info_t{segment_size, false, false};
}
void pgnbfst_finalize_gp(pgnbfst_image* ih) {
  g_dp.calls.push_back("finalize");
  delete ih->bfst_state;
  ih->bfst_state = nullptr;
}
pgn_error_t pgnbfst_connect_new_session_gp(pgnbfst_image*, bool) {
  g_dp.calls.push_back("connect");
  return g_dp.connect_result;
}
pgn_error_t pgnbfst_disconnect_gp(pgnbfst_image*) {
  g_dp.calls.push_back("disconnect");
  return g_dp.disconnect_result;
}
// No connections here to keep idle.
void pgnbfst_set_connection_reuse(size_t, double, bool) {}
void pgnbfst_drain_idle_connections() {}
size_t pgnbfst_idle_connections() { return 0; }
pgn_error_t finish_blob_in_image_gp(pgnbfst_image* ih) {
  g_dp.calls.push_back("finish");
  if (g_dp.on_finish) g_dp.on_finish();
  ih->bfst_state->store_in_progress = false;
  return g_dp.finish_result;
}
pgn_error_t pgnbfst_check_space(pgnbfst_image*, size_t) {
  g_dp.calls.push_back("check_space");
  if (g_dp.on_check_space) g_dp.on_check_space();
  return g_dp.check_space_result;
}
pgn_error_t pgnbfst_write_gp(pgnbfst_image* ih, const void* data, size_t length, uint64_t offset,
                     size_t* written) {
  g_dp.calls.push_back("write");
  if (g_dp.on_write) g_dp.on_write();
  *written = 0;
  if (g_dp.write_result != 0) return g_dp.write_result;
  if (g_dp.stored.size() < offset + length) g_dp.stored.resize(offset + length);
  g_dp.stored.replace(offset, length, static_cast<const char*>(data), length);
  ih->bfst_state->store_in_progress = true;
  *written = g_dp.short_write != 0 ? g_dp.short_write : length;
  return 0;
}
pgn_error_t pgnbfst_read_gp(pgnbfst_image*, void* buf, size_t length, uint64_t offset, size_t* count) {
  g_dp.calls.push_back("read");
  size_t n = offset < g_dp.stored.size() ? std::min(length, g_dp.stored.size() - offset) : 0;
  std::memcpy(buf, g_dp.stored.data() + offset, n);
  *count = n;
  return 0;
}
bool pgnbfst_read_in_parts_gp(pgnbfst_image*, uint64_t, size_t) { return false; }
void pgnbfst_notify_truncate(pgnbfst_image*, uint64_t) { g_dp.calls.push_back("notify_truncate"); }
bool pgnbfst_store_in_progress(const pgnbfst_info_t* info) { return info->store_in_progress; }
bool pgnbfst_retrieve_in_progress(const pgnbfst_info_t*) { return false; }
int pgnbfst_write_error(const pgnbfst_info_t* info) { return info->lost; }
void pgnbfst_allow_backward_writes(pgnbfst_info_t* info) { info->backward = true; }
// How the data path lays out its BLOBs is its own (tested beside it).
void pgnbfst_gather_jumps(pgnbfst_info_t*, uint32_t) {}
void pgnbfst_complete_in_background(pgnbfst_info_t*) {}
pgn_error_t pgnbfst_wait_completions(pgnbfst_info_t*) { return 0; }

int read_ahead_cache_create_gp(uint64_t size, read_ahead_cb_t cb, void* ctx, read_ahead_cache_t** out) {
  g_dp.calls.push_back("read_cache_create");
  g_dp.cache_sizes.push_back(size);
  *out = new read_ahead_cache_t{cb, ctx};
  return 0;
}
int read_ahead_cache_enable_prefetch_gp(read_ahead_cache_t*) { return 0; }
int read_ahead_cache_serve_parts_gp(read_ahead_cache_t*, read_ahead_parts_cb_t) { return 0; }
int read_ahead_cache_short_jumps_gp(read_ahead_cache_t*, uint64_t) { return 0; }
int read_ahead_cache_free_gp(read_ahead_cache_t* c) {
  std::free(c->ctx);
  delete c;
  return 0;
}
int read_ahead_cache_read_gp(read_ahead_cache_t* c, void* buf, uint64_t offset, size_t length,
                             size_t* count) {
  g_dp.calls.push_back("cache_read");
  return c->cb(buf, offset, length, c->ctx, count);
}
void read_ahead_cache_invalidate_gp(read_ahead_cache_t*, uint64_t, uint64_t) {
  g_dp.calls.push_back("invalidate");
}
int read_ahead_cache_follows_gp(read_ahead_cache_t*, uint64_t, uint64_t) { return 2; }
// What a cache does with a file's known end is its own (tested beside it).
int read_ahead_cache_known_end_gp(read_ahead_cache_t*, uint64_t) { return 0; }
int write_behind_cache_create_gp(uint64_t size, write_behind_cb_t cb, void* ctx, write_behind_cache_t** out) {
  g_dp.calls.push_back("write_cache_create");
  g_dp.cache_sizes.push_back(size);
  *out = new write_behind_cache_t{cb, ctx, {}, 0};
  return 0;
}
// Windows are stored in the caller's thread here.
int write_behind_cache_background_gp(write_behind_cache_t*) { return 0; }
void write_behind_cache_wait_gp(write_behind_cache_t*) {}
int write_behind_cache_runs_gp(write_behind_cache_t*, size_t) { return 0; }
int write_behind_cache_free_gp(write_behind_cache_t* c) {
  std::free(c->ctx);
  delete c;
  return 0;
}
int write_behind_cache_flush_gp(write_behind_cache_t* c) {
  g_dp.calls.push_back("cache_flush");
  if (c->pending.empty()) return 0;
  int rc = c->cb(c->pending.data(), c->start, c->pending.size(), c->ctx);
  if (rc == 0) c->pending.clear();
  return rc;
}
// Writes reach the cache from memory here (no FUSE device).
int write_source_take(write_source_t* source, void* to, size_t length) {
  std::memcpy(to, static_cast<const char*>(source->data) + source->taken, length);
  source->taken += length;
  return 0;
}
int write_behind_cache_write_from_gp(write_behind_cache_t* c, write_source_t* source, uint64_t offset,
                                     size_t length) {
  g_dp.calls.push_back("cache_write");
  if (c->pending.empty()) c->start = offset;
  c->pending.resize(c->pending.size() + length);
  return write_source_take(source, c->pending.data() + c->pending.size() - length, length);
}

namespace {

class ImageHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::install_test_logging();
    g_dp = DataPath{};
    pgn_config_reset();
  }
  void start(const std::string& addr) {
    addr_ = addr;
    server_ = std::make_unique<vvtest::Server>(addr);
    share_ = server_->dir.path() + "/shares/s1";
    fs::create_directories(share_);
    ctx_ = std::make_unique<pgn::Context>(addr, "s1", "alice", "secret", false, "", "test");
  }
  // The same, with writes and reads going straight to the data path.
  void start_without_caches(const std::string& addr) {
    start(addr);
    pgn_config().write_cache_size = 0;
    pgn_config().read_cache_size = 0;
  }
  std::string s(const std::string& rel) const { return share_ + "/" + rel; }

  std::unique_ptr<vvtest::Server> server_;
  std::unique_ptr<pgn::Context> ctx_;
  std::string addr_, share_;
};

TEST(OpenAccessFlags, Table) {
  struct Case {
    int flags;
    bool ok;
    uint32_t access;
  } cases[] = {
      {O_RDONLY, true, 1},
      {O_WRONLY, true, 2},
      {O_RDWR, true, 16},
      {O_RDWR | O_CREAT, true, 24},
      {O_RDWR | O_CREAT | O_EXCL, true, 28},
      {O_WRONLY | O_CREAT | O_TRUNC, true, 10},
      {O_ACCMODE, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(pgn_open_access_flags(c.flags, &a), c.ok) << c.flags;
    if (c.ok) {
      EXPECT_EQ(a, c.access) << c.flags;
    }
  }
}

TEST_F(ImageHandleTest, OpenWriteReadStatAndClose) {
  start(vvtest::ip(110));
  image_handle ih(*ctx_, "/f");
  EXPECT_EQ(pgn_file_open(&ih, O_ACCMODE, 0644), EINVAL);
  EXPECT_EQ(ih.file_id, 0u);
  EXPECT_TRUE(g_dp.calls.empty());

  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0640), 0);
  EXPECT_NE(ih.file_id, 0u);
  EXPECT_EQ(ih.flags & 0xe40u, 0xe40u);
  EXPECT_EQ(ih.io_path, 16u);
  EXPECT_TRUE(fs::exists(s("f")));
  EXPECT_EQ(fs::status(s("f")).permissions(), fs::perms(0640));
  EXPECT_EQ(g_dp.calls, (std::vector<std::string>{"initialize", "connect", "write_cache_create",
                                                  "read_cache_create"}));
  EXPECT_TRUE(ih.bfst_state->backward);
  uint64_t id = ih.file_id;
  EXPECT_EQ(pgn_file_open(&ih, O_RDWR, 0), 0);  // a second open shares the first
  EXPECT_EQ(ih.file_id, id);

  // Writes land in the write-behind cache; a stat counts them.
  EXPECT_EQ(pgn_file_write(&ih, "hello", 5, 0), 5);
  EXPECT_EQ(pgn_file_write(&ih, " world", 6, 5), 6);
  EXPECT_EQ(ih.size, 11);
  struct stat st{};
  EXPECT_EQ(pgn_file_stat(&ih, &st), 0);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_TRUE(g_dp.stored.empty());

  // A read first flushes the cache and finishes the store.
  g_dp.calls.clear();
  char buf[32] = {};
  EXPECT_EQ(pgn_file_read(&ih, buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(g_dp.calls, (std::vector<std::string>{"cache_flush", "write", "finish", "cache_read",
                                                   "read"}));
  EXPECT_EQ(ih.size, -1);

  // Attribute changes by handle follow the file across a rename.
  fs::rename(s("f"), s("g"));
  EXPECT_EQ(pgn_file_set_mode(&ih, 0600), 0);
  EXPECT_EQ(fs::status(s("g")).permissions(), fs::perms(0600));
  EXPECT_EQ(pgn_file_truncate(&ih, 3), 0);
  EXPECT_EQ(fs::file_size(s("g")), 3u);
  EXPECT_TRUE(g_dp.has("notify_truncate"));
  struct timespec tv[2] = {{1000, 0}, {2000, 0}};
  EXPECT_EQ(pgn_file_set_times(&ih, tv), 0);
  struct stat server{};
  ASSERT_EQ(::stat(s("g").c_str(), &server), 0);
  EXPECT_EQ(server.st_mtim.tv_sec, 2000);
  EXPECT_EQ(pgn_file_set_owner(&ih, 4321, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::stat(s("g").c_str(), &server), 0);
  EXPECT_EQ(server.st_uid, 4321u);
  EXPECT_EQ(pgn_file_fsync(&ih, 1), 0);

  // Bytes that reach the cache after the last flush are written by the close.
  EXPECT_EQ(pgn_file_write(&ih, "late", 4, 3), 4);
  g_dp.calls.clear();
  EXPECT_EQ(pgn_file_close(&ih), 0);
  EXPECT_EQ(ih.file_id, 0u);
  EXPECT_EQ(g_dp.calls, (std::vector<std::string>{"cache_flush", "write", "finish", "disconnect",
                                                   "finalize"}));
  EXPECT_EQ(g_dp.stored.substr(0, 7), "hellate");
}

// A stat meeting a read's flush step (which stores the buffered bytes and
// then forgets them) counts those bytes: the server's size and the count
// of bytes not yet stored are taken together, never a size from before the
// store's extent was recorded with a count from after it (the kernel would
// take the file to end before the bytes and read nothing there).
TEST_F(ImageHandleTest, AStatMeetingAFlushCountsTheBytesBeingStored) {
  start(vvtest::ip(117));
  image_handle ih(*ctx_, "/f");
  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0644), 0);
  ASSERT_EQ(pgn_file_write(&ih, "0123456789", 10, 0), 10);
  std::promise<void> storing, go;
  std::shared_future<void> released = go.get_future().share();
  g_dp.on_write = [&] {
    storing.set_value();
    released.wait();
  };
  // The server's file grows when the store's extent is recorded.
  g_dp.on_finish = [&] { fs::resize_file(s("f"), g_dp.stored.size()); };
  std::thread reader([&] {
    char buf[16];
    EXPECT_EQ(pgn_file_read(&ih, buf, sizeof buf, 0), 10);
  });
  storing.get_future().wait();
  struct stat st{};
  int rc = -1;
  std::thread stat_thread([&] { rc = pgn_file_stat(&ih, &st); });
  // Long enough for a stat that does not wait for the flush to have asked
  // the server; the result must not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go.set_value();
  reader.join();
  stat_thread.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(st.st_size, 10);
  g_dp.on_write = nullptr;
  g_dp.on_finish = nullptr;
  EXPECT_EQ(pgn_file_close(&ih), 0);
}

TEST_F(ImageHandleTest, DataPathFailures) {
  start_without_caches(vvtest::ip(111));
  {
    // A failed data session on a file that existed: EIO, the file and its
    // bytes stay, and the server open stays for the close.
    std::ofstream(s("a")) << "kept";
    g_dp.connect_result = MI_STS_ECONNECT;
    image_handle ih(*ctx_, "/a");
    EXPECT_EQ(pgn_file_open(&ih, O_WRONLY | O_CREAT, 0644), EIO);
    EXPECT_NE(ih.file_id, 0u);
    // Another open of the same path must not share a handle without a data path.
    EXPECT_EQ(pgn_file_open(&ih, O_WRONLY, 0), EIO);
    EXPECT_EQ(pgn_file_close(&ih), 0);
    std::ifstream in(s("a"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept");
  }
  for (int flags : {O_WRONLY | O_CREAT, O_RDWR | O_CREAT | O_EXCL}) {
    // A file that only the failed open made is gone again, so a retry
    // fails the same way instead of with EEXIST.
    for (int attempt = 0; attempt < 2; ++attempt) {
      image_handle ih(*ctx_, "/new");
      EXPECT_EQ(pgn_file_open(&ih, flags, 0644), EIO) << flags << " attempt " << attempt;
      EXPECT_EQ(ih.file_id, 0u);
      EXPECT_FALSE(fs::exists(s("new"))) << flags;
      EXPECT_EQ(pgn_file_close(&ih), 0);
    }
  }
  g_dp.connect_result = 0;
  image_handle ih(*ctx_, "/b");
  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0644), 0);
  EXPECT_FALSE(g_dp.has("write_cache_create"));
  EXPECT_FALSE(g_dp.has("read_cache_create"));

  struct Case {
    const char* what;
    int DataPath::*field;
    int value;
    int want;
  } cases[] = {
      {"no space", &DataPath::check_space_result, MI_STS_ENOSPC, -ENOSPC},
      // Other failures of the space check are not "no space".
      {"check refused", &DataPath::check_space_result, MI_STS_EPERM, -EPERM},
      {"check not sent", &DataPath::check_space_result, EIO, -EIO},
      {"store failure", &DataPath::write_result, MI_STS_EPERM, -EPERM},
  };
  for (const Case& c : cases) {
    g_dp.*(c.field) = c.value;
    EXPECT_EQ(pgn_file_write(&ih, "x", 1, 0), c.want) << c.what;
    g_dp.*(c.field) = 0;
  }
  // A failed finish of the store reaches flush, read, fsync and truncate.
  EXPECT_EQ(pgn_file_write(&ih, "abc", 3, 0), 3);
  g_dp.finish_result = MI_STS_ENOSPC;
  EXPECT_EQ(pgn_file_flush(&ih), ENOSPC);
  ih.bfst_state->store_in_progress = true;
  char buf[4];
  EXPECT_EQ(pgn_file_read(&ih, buf, sizeof buf, 0), -ENOSPC);
  g_dp.finish_result = 0;

  // The cache callbacks: a short store is EIO.
  void* cell = std::malloc(sizeof(image_handle*));
  *static_cast<image_handle**>(cell) = &ih;
  g_dp.short_write = 1;
  EXPECT_EQ(pgn_bfst_write_cb("abc", 0, 3, cell), EIO);
  g_dp.short_write = 0;
  EXPECT_EQ(pgn_bfst_write_cb("abc", 0, 3, cell), 0);
  size_t count = 99;
  EXPECT_EQ(pgn_bfst_read_cb(buf, 0, 3, cell, &count), 0);
  EXPECT_EQ(count, 3u);
  std::free(cell);
  EXPECT_EQ(pgn_file_close(&ih), 0);
}

TEST_F(ImageHandleTest, LostSessionMakesTheHandleStale) {
  start_without_caches(vvtest::ip(112));
  image_handle ih(*ctx_, "/s");
  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0644), 0);
  EXPECT_EQ(pgn_file_write(&ih, "abc", 3, 0), 3);
  server_->proc.stop();
  // The session notices the closed connection on its next exchange.
  struct stat st{};
  (void)pgn_file_stat(&ih, &st);
  ASSERT_FALSE(ih.connected());
  char buf[4];
  EXPECT_EQ(pgn_file_write(&ih, "x", 1, 0), -ESTALE);
  EXPECT_EQ(pgn_file_read(&ih, buf, 1, 0), -ESTALE);
  EXPECT_EQ(pgn_file_flush(&ih), ESTALE);
  EXPECT_EQ(pgn_file_fsync(&ih, 0), ESTALE);
  EXPECT_EQ(pgn_file_truncate(&ih, 0), ESTALE);
  // Close still finishes the pending store, sends nothing and answers ESTALE.
  g_dp.calls.clear();
  EXPECT_EQ(pgn_file_close(&ih), ESTALE);
  EXPECT_EQ(g_dp.calls, (std::vector<std::string>{"finish", "disconnect", "finalize"}));
  EXPECT_EQ(ih.file_id, 0u);
}

// A stat after a write gives a time from after it while the bytes are
// still buffered (the server's time moves only when they are stored), and
// counts them in the blocks as well as the size (archivers take a file of
// no blocks for a hole); the flush step hands the times back to the server.
TEST_F(ImageHandleTest, AStatAfterAWriteGivesItsBlocksAndATimeAfterIt) {
  start(vvtest::ip(108));
  image_handle ih(*ctx_, "/t");
  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0644), 0);
  struct timespec tv[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(pgn_file_set_times(&ih, tv), 0);
  struct stat st{};
  ASSERT_EQ(pgn_file_stat(&ih, &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);

  const time_t before = time(nullptr);
  ASSERT_EQ(pgn_file_write(&ih, "abc", 3, 0), 3);
  ASSERT_EQ(pgn_file_stat(&ih, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_blocks, 1);
  std::vector<char> more(100000, 'x');
  ASSERT_EQ(pgn_file_write(&ih, more.data(), more.size(), 3), 100000);
  ASSERT_EQ(pgn_file_stat(&ih, &st), 0);
  EXPECT_EQ(st.st_size, 100003);
  EXPECT_EQ(st.st_blocks, 196);  // 100003 bytes in 512-byte units, rounded up
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_LE(st.st_mtim.tv_sec, time(nullptr));
  EXPECT_GE(st.st_ctim.tv_sec, before);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);

  // The recording data path records no extent, so the server's file keeps
  // the time set above.
  ASSERT_EQ(pgn_file_flush(&ih), 0);
  ASSERT_EQ(pgn_file_stat(&ih, &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(pgn_file_close(&ih), 0);
}

// A server restart met by a write's space check (the first write of a file
// opened before it) is a stale handle, not a full share.
TEST_F(ImageHandleTest, ASpaceCheckThatLosesTheSessionMakesTheWriteStale) {
  start_without_caches(vvtest::ip(109));
  image_handle ih(*ctx_, "/c");
  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0644), 0);
  ASSERT_TRUE(ih.connected());
  server_->proc.stop();
  g_dp.on_check_space = [&ih] {
    mi_close_file_req req{};
    req.handle = ih.file_id;
    mi_status_u32_reply rep{};
    g_dp.check_space_result = miSendRequest(ih.mi_client, MI_CHECK_SPACE, &req, &rep);
    miFreeReply(MI_CHECK_SPACE, &rep);
  };
  EXPECT_EQ(pgn_file_write(&ih, "x", 1, 0), -ESTALE);
  EXPECT_NE(g_dp.check_space_result, 0);
  EXPECT_EQ(pgn_file_close(&ih), ESTALE);
}

// After the data path lost written bytes the handle answers EIO to writes,
// reads, flushes and syncs until it is closed, and the close reports it: a
// read would otherwise give the bytes from before the lost ones.
TEST_F(ImageHandleTest, LostWritesStickUntilTheClose) {
  start(vvtest::ip(114));
  image_handle ih(*ctx_, "/lost");
  ASSERT_EQ(pgn_file_open(&ih, O_RDWR | O_CREAT, 0644), 0);
  ih.bfst_state->lost = EIO;
  g_dp.calls.clear();
  EXPECT_EQ(pgn_file_write(&ih, "abc", 3, 0), -EIO);
  EXPECT_FALSE(g_dp.has("cache_write")) << "nothing more is taken";
  char buf[3];
  EXPECT_EQ(pgn_file_read(&ih, buf, sizeof buf, 0), -EIO);
  EXPECT_FALSE(g_dp.has("cache_read") || g_dp.has("read")) << "the server's older bytes are not read";
  EXPECT_EQ(pgn_file_flush(&ih), EIO);
  EXPECT_EQ(pgn_file_fsync(&ih, 0), EIO);
  EXPECT_EQ(pgn_file_close(&ih), EIO);
}

// DATA_CACHE_LIMIT spreads over the open files: a later open gets smaller
// windows, down to 1 MiB, never a failure; a close gives its share back.
TEST_F(ImageHandleTest, CachesShareTheLimit) {
  start(vvtest::ip(115));
  constexpr uint64_t MiB = 1 << 20;
  data_cache_set_limit(20 * MiB);
  pgn_config().write_cache_size = 16 * MiB;
  pgn_config().read_cache_size = 16 * MiB;
  image_handle a(*ctx_, "/a"), b(*ctx_, "/b");
  ASSERT_EQ(pgn_file_open(&a, O_RDWR | O_CREAT, 0644), 0);
  ASSERT_EQ(pgn_file_open(&b, O_RDWR | O_CREAT, 0644), 0);
  EXPECT_EQ(g_dp.cache_sizes, (std::vector<uint64_t>{16 * MiB, 4 * MiB, MiB, MiB}));
  EXPECT_EQ(data_cache_in_use(), 22 * MiB);
  EXPECT_EQ(pgn_file_close(&a), 0);
  EXPECT_EQ(pgn_file_close(&b), 0);
  EXPECT_EQ(data_cache_in_use(), 0u);
  data_cache_set_limit(data_cache_default_limit());
}

// The server's open files belong to their connection.
TEST_F(ImageHandleTest, ServerReleasesOpenFilesWithTheConnection) {
  start_without_caches(vvtest::ip(113));
  // The server's descriptors of the share's files (its pool opens files of
  // its own beside the test as it starts).
  auto open_fds = [&](pid_t pid) { return vvtest::open_fds_under(pid, share_ + "/"); };
  const pid_t pid = server_->proc.pid();
  const int before = open_fds(pid);
  {
    image_handle a(*ctx_, "/a"), b(*ctx_, "/b");
    ASSERT_EQ(pgn_file_open(&a, O_RDWR | O_CREAT, 0644), 0);
    ASSERT_EQ(pgn_file_open(&b, O_RDONLY | O_CREAT, 0644), 0);
    EXPECT_NE(a.file_id, b.file_id);
    EXPECT_EQ(open_fds(pid), before + 2);
    EXPECT_EQ(pgn_file_close(&a), 0);
    EXPECT_EQ(open_fds(pid), before + 1);
  }  // b is dropped without a close, as at daemon exit
  ctx_.reset();  // the last session reference closes the connection
  int now = open_fds(pid);
  for (int i = 0; i < 500 && now != before; ++i) {
    usleep(10000);
    now = open_fds(pid);
  }
  EXPECT_EQ(now, before);
}

}  // namespace
