// End-to-end: a file longer than one data BLOB (256 MiB) through a real
// FUSE mount against the stand-in server's test build (see
// tests/file_data_support.h). Its own program so that ctest runs it beside
// the others.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/file_data_support.h"

namespace {

using vvtest::FileDataTest;
using vvtest::sh;

// Writes n bytes of a xorshift stream (no repeats, so blocklets differ)
// to path; false on any failure.
bool write_stream(const std::string& path, uint64_t n, uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::string buf(1 << 20, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  bool ok = true;
  for (uint64_t at = 0; at < n && ok;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - at));
    // Eight bytes per step keeps 256 MiB cheap under the sanitizers.
    for (size_t i = 0; i < len; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&buf[i], &x, std::min<size_t>(8, len - i));
    }
    ok = ::write(fd, buf.data(), len) == static_cast<ssize_t>(len);
    at += len;
  }
  return ::close(fd) == 0 && ok;
}

// A file just over 256 MiB copied into the mount by cp: the bytes on either
// side of the 256 MiB boundary (where the second BLOB begins) read back in
// the same mount, the whole file equal to the local copy by cmp after a
// remount (one whole read keeps the test cheap); its size by stat.
TEST_F(FileDataTest, FileOverOneBlobLengthReadsBackWhole) {
  start_server(vvtest::ip(1));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const uint64_t size = (256ull << 20) + 4099;
  ASSERT_TRUE(write_stream(l("big"), size, 7));
  ASSERT_EQ(sh("cp " + l("big") + " " + m("big")), 0) << log_text();
  // The boundary on its own: 8 KiB around byte 256 MiB by dd and cmp.
  auto boundary = [&](const std::string& path, const std::string& out) {
    return sh("dd if=" + path + " of=" + out + " bs=4096 skip=65535 count=2");
  };
  ASSERT_EQ(boundary(l("big"), l("edge")), 0);
  ASSERT_EQ(boundary(m("big"), home_.path() + "/edge-mnt"), 0);
  EXPECT_EQ(sh("cmp " + l("edge") + " " + home_.path() + "/edge-mnt"), 0);
  ASSERT_EQ(m_.unmount(), 0);

  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  struct stat st {};
  ASSERT_EQ(::stat(m("big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  EXPECT_TRUE(same("big"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

}  // namespace
