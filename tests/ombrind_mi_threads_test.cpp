// End-to-end: the server's MI threads under mixed load through one mount:
// eight writers of small files beside threads that make, list, stat,
// rename and remove directories, all on the daemon's one MI connection,
// so that requests of the same connection run at once. Then the order of
// one name's and one open file's requests sent without waiting for their
// replies, and connections lost while their requests run. Also run under
// ThreadSanitizer, with the server built the same way.
#include <dirent.h>
#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/com_util.h"
#include "common/mi_comm.h"
#include "lib/ost_mi.h"
#include "tests/file_data_support.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

namespace {

using vvtest::FileDataTest;
using vvtest::random_bytes;
using vvtest::read_file;
using vvtest::write_file;

// The names in a directory of the mount, or an empty set when it cannot
// be read.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  return names;
}

TEST_F(FileDataTest, MetadataAndEightWritersAtOnce) {
  start_server(vvtest::ip(202));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr int kWriters = 8, kFiles = 6, kMeta = 4, kRounds = 15;
  auto bytes_of = [](int w, int f) { return random_bytes(16384 + static_cast<size_t>(f) * 1000, w * 31 + f + 1); };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(f);
        if (write_file(m(name), bytes_of(w, f), 8192, O_CREAT | O_TRUNC, f % 2 == 0) != 0) ++failures;
      }
    });
  }
  for (int t = 0; t < kMeta; ++t) {
    threads.emplace_back([&, t] {
      const std::string base = "d" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        const std::string a = m(base + "-" + std::to_string(r)), b = a + "-moved";
        struct stat st {};
        bool ok = ::mkdir(a.c_str(), 0755) == 0 && ::mkdir((a + "/sub").c_str(), 0700) == 0 &&
                  ::stat((a + "/sub").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 &&
                  names_in(a) == std::set<std::string>{".", "..", "sub"} && ::rename(a.c_str(), b.c_str()) == 0 &&
                  ::rmdir((b + "/sub").c_str()) == 0 && ::rmdir(b.c_str()) == 0 && ::stat(a.c_str(), &st) != 0 &&
                  errno == ENOENT;
        if (!ok) ++failures;
        (void)names_in(mnt_);  // listings of the directory the writers fill
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  std::set<std::string> want{".", ".."};
  for (int w = 0; w < kWriters; ++w) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(f);
      want.insert(name);
      int err = 0;
      EXPECT_EQ(read_file(m(name), &err), bytes_of(w, f)) << name;
      EXPECT_EQ(err, 0) << name;
    }
  }
  EXPECT_EQ(names_in(mnt_), want);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Requests of one MI client sent together, all in flight at once, each
// answered with its status (the first word of the reply body) or -1 when
// the exchange failed.
class Pipeline {
 public:
  // Adds a request; `rec` is the table's request record of id.
  void add(uint32_t id, void* rec) {
    std::vector<char> buf(ost_mi_max_request_size(), 0);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    mi_header h{0, 0, MI_DIR_REQUEST, static_cast<int32_t>(id), 0, 0};
    const mi_message_desc* d = mi_find_message(id);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(xdr_mi_header(&x, &h) && d->request(&x, rec)) << std::hex << id;
    reqs_.push_back(std::move(buf));
  }
  void stat_path(const std::string& path) {
    mi_object o{0, const_cast<char*>(path.c_str()), 0};
    add(MI_STAT, &o);
  }
  void mkdir_at(const std::string& path) {
    mi_mkdir_req r{const_cast<char*>(path.c_str()), 0755 | 0x4000, UINT32_MAX, UINT32_MAX};
    add(MI_MKDIR, &r);
  }
  void path_op(uint32_t id, const std::string& path) {
    mi_path_req r{const_cast<char*>(path.c_str())};
    add(id, &r);
  }
  void rename_of(const std::string& from, const std::string& to) {
    mi_rename_req r{const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str())};
    add(MI_RENAME, &r);
  }
  size_t size() const { return reqs_.size(); }

  // Sends everything added; the statuses in the order added.
  std::vector<int32_t> run(ost_mi_client_t* c) {
    const size_t n = reqs_.size(), len = ost_mi_max_request_size();
    reps_.assign(n, std::vector<char>(len, 0));
    std::vector<const void*> rq;
    std::vector<void*> rp;
    for (size_t i = 0; i < n; ++i) {
      rq.push_back(reqs_[i].data());
      rp.push_back(reps_[i].data());
    }
    rcs_.assign(n, 0);
    ost_mi_xdr_reqs(c, n, rq.data(), len, rp.data(), len, rcs_.data());
    std::vector<int32_t> statuses;
    for (size_t i = 0; i < n; ++i) {
      int32_t status = -1;
      XDR x;
      open_reply(i, &x);
      if (rcs_[i] != 0 || !xdr_int(&x, &status)) status = -1;
      statuses.push_back(status);
    }
    return statuses;
  }

  // After run: the size a stat's reply gave, or -1.
  int64_t stat_size(size_t i) {
    mi_stat_reply r{};
    XDR x;
    open_reply(i, &x);
    return rcs_[i] == 0 && xdr_mi_stat_reply(&x, &r) && r.status == 0 ? static_cast<int64_t>(r.attr.size) : -1;
  }

 private:
  // An XDR stream over reply i, past its MI header.
  void open_reply(size_t i, XDR* x) {
    xdrmem_create(x, reps_[i].data(), static_cast<u_int>(reps_[i].size()), XDR_DECODE);
    mi_header h{};
    xdr_mi_header(x, &h);
  }

  std::vector<std::vector<char>> reqs_, reps_;
  std::vector<int> rcs_;
};

// An authenticated client of a server at addr (null when it cannot log in).
vvtest::MiClient logged_in_client(const std::string& addr) {
  int err = 0;
  vvtest::MiClient c(vvtest::connect_client(addr, &err));
  if (c && vvtest::authenticate(c.get(), "alice", "secret") != 0) c.reset();
  return c;
}

// Clients made while a test runs keep up to 128 requests in flight.
class MiRequestOrder : public ::testing::Test {
 protected:
  void SetUp() override { ost_mi_set_default_max_in_flight(128); }
  void TearDown() override { ost_mi_set_default_max_in_flight(OST_MI_DEFAULT_IN_FLIGHT); }
};
class MiConnections : public MiRequestOrder {};

// A name's requests sent together without waiting for their replies are
// done in the order sent: each answers what it would have answered had
// the client waited for the one before. Six names at once, so that other
// names' requests run beside them on the server's threads.
TEST_F(MiRequestOrder, OneNamesRequestsSentTogetherRunInOrder) {
  vvtest::Server s(vvtest::ip(204));
  std::filesystem::create_directories(s.dir.path() + "/shares/s1");
  vvtest::MiClient c = logged_in_client(vvtest::ip(204));
  ASSERT_TRUE(c);
  constexpr int kNames = 6, kRounds = 25;
  const int32_t kMissing = MI_STS_ENOENT;
  for (int round = 0; round < kRounds; ++round) {
    // One name's steps, each with the status it answers when done in order.
    using Step = std::function<void(Pipeline&, const std::string& a, const std::string& b)>;
    const std::vector<std::pair<Step, int32_t>> steps = {
        {[](Pipeline& p, const std::string& a, const std::string&) { p.mkdir_at(a); }, 0},
        {[](Pipeline& p, const std::string& a, const std::string&) { p.mkdir_at(a + "/sub"); }, 0},
        {[](Pipeline& p, const std::string& a, const std::string&) { p.stat_path(a + "/sub"); }, 0},
        {[](Pipeline& p, const std::string& a, const std::string&) { p.path_op(MI_RMDIR, a + "/sub"); }, 0},
        {[](Pipeline& p, const std::string& a, const std::string& b) { p.rename_of(a, b); }, 0},
        {[](Pipeline& p, const std::string& a, const std::string&) { p.stat_path(a); }, kMissing},
        {[](Pipeline& p, const std::string&, const std::string& b) { p.stat_path(b); }, 0},
        {[](Pipeline& p, const std::string&, const std::string& b) { p.path_op(MI_RMDIR, b); }, 0},
        {[](Pipeline& p, const std::string&, const std::string& b) { p.stat_path(b); }, kMissing},
    };
    Pipeline p;
    std::vector<int32_t> want;
    // Interleaved: each name's steps are apart in the stream.
    for (const auto& [step, status] : steps) {
      for (int n = 0; n < kNames; ++n) {
        const std::string a = "generic:/s1//n" + std::to_string(n);
        step(p, a, a + "-moved");
        want.push_back(status);
      }
    }
    ASSERT_EQ(p.run(c.get()), want) << "round " << round;
  }
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

// An open file's requests sent together: size changes by handle take
// effect in the order sent, a stat between them sees the one before it,
// and the close comes after all of them and before what follows it.
TEST_F(MiRequestOrder, OneFilesRequestsByHandleRunInOrder) {
  vvtest::Server s(vvtest::ip(205));
  std::filesystem::create_directories(s.dir.path() + "/shares/s1");
  vvtest::MiClient c = logged_in_client(vvtest::ip(205));
  ASSERT_TRUE(c);
  constexpr int kFiles = 4, kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint64_t> handles;
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = "generic:/s1//f" + std::to_string(f);
      mi_open_file_req oreq{2 | 8, const_cast<char*>(path.c_str()), 0644, UINT32_MAX, UINT32_MAX};
      mi_open_file_reply orep{};
      ASSERT_EQ(miSendRequest(c.get(), MI_OPEN_FILE_V2, &oreq, &orep), 0);
      ASSERT_EQ(orep.status, 0);
      handles.push_back(orep.handle);
    }
    Pipeline p;
    std::vector<int32_t> want;
    std::vector<size_t> stats;  // the stats between the truncates, and the size each must see
    std::vector<uint64_t> sizes;
    for (int step = 0; step < 6; ++step) {
      for (int f = 0; f < kFiles; ++f) {
        const uint64_t size = static_cast<uint64_t>(step * 100 + f + 1);
        mi_truncate_req t{{1, nullptr, handles[f]}, size};
        p.add(MI_TRUNCATE, &t);
        want.push_back(0);
        mi_object o{1, nullptr, handles[f]};
        stats.push_back(p.size());
        sizes.push_back(size);
        p.add(MI_STAT, &o);
        want.push_back(0);
      }
    }
    for (int f = 0; f < kFiles; ++f) {
      mi_close_file_req cl{0, handles[f]};
      p.add(MI_CLOSE_FILE, &cl);
      want.push_back(0);
      mi_object o{1, nullptr, handles[f]};
      p.add(MI_STAT, &o);  // the handle is gone once the close ran
      want.push_back(EBADF);
    }
    EXPECT_EQ(p.run(c.get()), want) << "round " << round;
    for (size_t k = 0; k < stats.size(); ++k) EXPECT_EQ(p.stat_size(stats[k]), static_cast<int64_t>(sizes[k]));
  }
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

// Connections lost with requests of theirs running on the server's threads
// and others still waiting for them: the server goes on serving, and at
// its stop it has freed every connection (a sanitizer build's leak check
// would fail the exit otherwise).
TEST_F(MiConnections, LostWhileTheirRequestsRunAndWait) {
  vvtest::Server s(vvtest::ip(206));
  std::filesystem::create_directories(s.dir.path() + "/shares/s1");
  constexpr int kClients = 4, kRounds = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        vvtest::MiClient c = logged_in_client(vvtest::ip(206));
        if (!c) {
          ++failures;
          return;
        }
        // Chains of one name each: most of a chain waits on the server
        // while its head runs.
        Pipeline p;
        for (int step = 0; step < 10; ++step) {
          for (int n = 0; n < 6; ++n) {
            const std::string a = "generic:/s1//c" + std::to_string(t) + "-" + std::to_string(n);
            if (step % 2 == 0) {
              p.mkdir_at(a);
            } else {
              p.path_op(MI_RMDIR, a);
            }
          }
        }
        std::thread sender([&] { (void)p.run(c.get()); });
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5)));
        xcomm_endp_drop_conns(&c->endp);
        sender.join();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  vvtest::MiClient c = logged_in_client(vvtest::ip(206));
  ASSERT_TRUE(c) << s.proc.output();
  Pipeline p;
  p.stat_path("generic:/s1//");
  EXPECT_EQ(p.run(c.get()), std::vector<int32_t>{0});
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

}  // namespace
