// End-to-end: the server's MI threads under mixed load through one mount:
// eight writers of small files beside threads that make, list, stat,
// rename and remove directories, all on the daemon's one MI connection,
// so that requests of the same connection run at once. Also run under
// ThreadSanitizer, with the server built the same way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_data_support.h"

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

}  // namespace
