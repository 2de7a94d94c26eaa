// Colocated clients: the socket table read from lines written by hand in
// the kernel's layout, the host's real table for a real loopback
// connection, the peer check through the table seam, and the path rules.
#include "revireraz/lib/wire/bp_colocated.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_shm.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_server_access.h"

namespace {

using bnp4test::take;

// Builds an endpoint for a test case and reports the address text if it does not parse, so a
// typing error in a case is not mistaken for a failed lookup.
bp_tcp_endpoint endpoint(const char* address, uint16_t port) {
  bp_tcp_endpoint e;
  EXPECT_TRUE(bp_tcp_endpoint_from_text(address, port, &e)) << address;
  return e;
}

// A client 127.0.0.1:40000 connected to 127.0.0.5:1062, as /proc/net/tcp
// shows it on a little-endian host (address words as read from memory).
const char* const kTable4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0500007F:0426 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
    "   1: 0500007F:0426 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
    "   2: 0100007F:9C40 0500007F:0426 01 00000000:00000000 00:00000000 00000000  1000        0 333 1\n"
    "   3: garbage line\n";
// The same in /proc/net/tcp6: ::1 port 40000 to ::1 port 1062 of user
// 1001, and a mapped IPv4 client of user 1002.
const char* const kTable6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:0426 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 444 1\n"
    "   1: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000500007F:0426 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 555 1\n";

// Ports in the tables are hexadecimal: 0426 is 1062, 9C40 is 40000 and 9C41 is 40001. The expected
// owners are the uid columns of the rows.
TEST(SocketTableTest, FindsTheClientEndAndItsOwner) {
  struct Case {
    const char* name;
    const char* table;
    bp_tcp_endpoint local, remote;
    bool found;
    uid_t owner;
  };
  // Rows 1 and 2 of the IPv4 table are the two ends of one connection, so swapping local and
  // remote must give owner 0 instead of 1000. Row 0 has the same local endpoint as row 1 but a
  // zero remote one, and so must not match.
  const std::vector<Case> cases = {
      {"IPv4 client end", kTable4, endpoint("127.0.0.1", 40000), endpoint("127.0.0.5", 1062), true, 1000},
      {"the server's end is not the client's", kTable4, endpoint("127.0.0.5", 1062), endpoint("127.0.0.1", 40000),
       true, 0},
      {"other port", kTable4, endpoint("127.0.0.1", 40001), endpoint("127.0.0.5", 1062), false, 0},
      {"other address", kTable4, endpoint("127.0.0.2", 40000), endpoint("127.0.0.5", 1062), false, 0},
      {"IPv6", kTable6, endpoint("::1", 40000), endpoint("::1", 1062), true, 1001},
      {"mapped IPv4 in the IPv6 table", kTable6, endpoint("127.0.0.1", 40001), endpoint("127.0.0.5", 1062), true,
       1002},
      {"empty table", "", endpoint("127.0.0.1", 40000), endpoint("127.0.0.5", 1062), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row has this uid, so a lookup that reports success without writing the owner fails the
    // comparison.
    uid_t owner = 99999;
    EXPECT_EQ(bp_socket_table_find(c.table, c.local, c.remote, &owner), c.found);
    if (c.found) {
      EXPECT_EQ(owner, c.owner);
    }
  }
}

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { bnp4test::init(); }
  // Runs the check on the server's end of the pair, since the check looks at the peer from the
  // server's side.
  error_stack* check() { return bp_colocated_check_peer(tr_get_clientsv(pair_.server), "RetrieveLocalBLOB"); }
  bnp4test::TransactionPair pair_;
};

// The pair is a real loopback connection of this process: the host's table
// holds the client end, owned by this user.
TEST_F(PeerCheckTest, RealLoopbackClientOfThisUserIsColocated) { EXPECT_EQ(take(check()).text, ""); }

// Leaves the owner unwritten, as the real lookup does when it finds nothing.
bool not_in_table(const bp_tcp_endpoint&, const bp_tcp_endpoint&, uid_t*) { return false; }
// One above the test's own uid differs from it whichever user runs the tests.
bool other_user(const bp_tcp_endpoint&, const bp_tcp_endpoint&, uid_t* owner) {
  *owner = getuid() + 1;
  return true;
}

TEST_F(PeerCheckTest, PeerNotInTheTableOrOfAnotherUserIsRefused) {
  {
    // The override ends with its block, so the second case starts again from the default lookup.
    bv::low::ScopedOverride<decltype(bp_socket_table_lookup)> seam(bp_socket_table_lookup, not_in_table);
    const bnp4test::Failure f = take(check());
    EXPECT_EQ(f.code, 10024);
    // The match stops after the colon because the client's port is not known to the test.
    EXPECT_NE(f.text.find("RetrieveLocalBLOB is served only to clients on the server's host; 127.0.0.1:"),
              std::string::npos)
        << f.text;
  }
  {
    bv::low::ScopedOverride<decltype(bp_socket_table_lookup)> seam(bp_socket_table_lookup, other_user);
    const bnp4test::Failure f = take(check());
    EXPECT_EQ(f.code, 10024);
    // The wording differs from the first refusal, which proves that the socket was found and that
    // the owner alone caused the failure.
    EXPECT_NE(f.text.find("is served only to clients of the server's own user;"), std::string::npos) << f.text;
    EXPECT_NE(f.text.find("runs as user " + std::to_string(getuid() + 1) + "."), std::string::npos) << f.text;
  }
}

TEST(ColocatedPathTest, AbsoluteWithoutDotDotAndNoFinalSymlink) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/bp_colocated_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/file", link = dir + "/link";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The link points to an existing regular file that passes on its own, so its refusal can only
  // come from being a link.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int32_t code;
  };
  // Code 0 means that no error was returned. "..x" and "x.." pass because only a whole component
  // equal to ".." is refused, and "not-yet" passes because a path need not exist. The last case is
  // refused for its "..", not for the link on the way.
  const std::vector<Case> cases = {
      {file, 0},
      {dir + "/not-yet", 0},
      {dir + "/..x", 0},
      {dir + "/x..", 0},
      {"relative/file", 8},
      {"-", 8},
      {"", 8},
      {dir + "/../etc/passwd", 8},
      {dir + "/..", 8},
      {"/..", 8},
      {link, 8},
      // A symbolic link on the way is the client's own directory layout.
      {dir + "/link/../file", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(take(bp_colocated_check_path(c.path.c_str())).code, c.code);
  }
  // rmdir removes only an empty directory, so the link and the file go first.
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// Segments a client names are mapped only when they belong to the
// server's user: the system's record of each kind reports another owner.
int (*g_real_fstat)(int, struct stat*) = nullptr;
// The replacements below are plain functions and cannot capture anything, so the real calls they
// forward to are kept in globals.
int (*g_real_shmctl)(int, int, struct shmid_ds*) = nullptr;
// Makes the real call and then changes only the owner, so the rest of the record stays true.
int fstat_of_another(int fd, struct stat* out) {
  const int rc = g_real_fstat(fd, out);
  out->st_uid = getuid() + 1;
  return rc;
}
int shmctl_of_another(int id, int command, struct shmid_ds* record) {
  const int rc = g_real_shmctl(id, command, record);
  // Only IPC_STAT fills in the record. For other commands, such as a removal, the pointer may be
  // null and must not be written through.
  if (command == IPC_STAT) record->shm_perm.uid = getuid() + 1;
  return rc;
}

// The same segment is first refused while the system seems to report another owner and then
// accepted with its real one, so the owner is the only difference between the two attempts.
TEST(SegmentOwnerTest, OnlySegmentsOfTheServersUserAreMapped) {
  // The real functions are saved before the overrides are set; saved afterwards, the replacements
  // would call themselves without end.
  g_real_fstat = bv_os_shm.fstat;
  g_real_shmctl = bv_os_shm.shmctl;
  for (uint32_t kind : {BV_SHM_POSIX, BV_SHM_XSI}) {
    SCOPED_TRACE(kind);
    bp_server_access* access = bp_server_access_create(nullptr);
    rope* key = rope_create_from_text("");
    ASSERT_EQ(take(bv_shared_memory_create("bp_owner_test", 8192, 0600, kind, key)).text, "");
    // The key rope starts empty and holds the segment's name once the create has succeeded. It is
    // kept to the end, where the cleanup attaches by it.
    const std::string name = rope_data_const(key);
    {
      // Both calls are replaced for either kind, so the loop need not know which of them a kind
      // uses.
      bv::low::ScopedOverride<decltype(bv_os_shm.fstat)> f(bv_os_shm.fstat, fstat_of_another);
      bv::low::ScopedOverride<decltype(bv_os_shm.shmctl)> c(bv_os_shm.shmctl, shmctl_of_another);
      bv_shared_memory* segment = nullptr;
      const bnp4test::Failure f8 = take(bp_server_access_attach_segment(access, name.c_str(), kind, &segment));
      EXPECT_EQ(f8.code, 8);
      EXPECT_EQ(f8.text, "The shared memory segment \"" + name + "\" does not belong to the server's user.");
      EXPECT_EQ(segment, nullptr);
    }
    // Nothing stayed mapped.
    EXPECT_EQ(take(bp_server_access_remove_segment(access, name.c_str())).code, 50005);
    // The owner's own segment maps.
    bv_shared_memory* segment = nullptr;
    ASSERT_EQ(take(bp_server_access_attach_segment(access, name.c_str(), kind, &segment)).text, "");
    EXPECT_EQ(bv_shared_memory_length(segment), 8192u);
    // The attach is given back before the removal, which now returns 0 where the same call gave
    // 50005 above.
    bp_server_access_release_segment(access, name.c_str());
    EXPECT_EQ(take(bp_server_access_remove_segment(access, name.c_str())).code, 0);
    bp_server_access_destroy(access);
    bv_shared_memory* own = nullptr;
    // Attaching once more must succeed, so the removal through the access object ended only the
    // server's use and left the segment itself in place. The test created it and therefore has to
    // remove it from the system.
    ASSERT_EQ(take(bv_shared_memory_attach(key, kind, BV_SHM_READ_WRITE, &own)).text, "");
    EXPECT_EQ(take(bv_shared_memory_remove(own)).text, "");
    EXPECT_EQ(take(bv_shared_memory_detach(own)).text, "");
    bv_shared_memory_destroy(own);
    rope_destroy(key);
  }
}

}  // namespace
