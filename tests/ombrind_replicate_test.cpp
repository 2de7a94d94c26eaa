// Replication between two real ombrind (own pools, own addresses) through
// ombrind-admin: a pushed BLOB reads back byte for byte from the target, a
// BLOB that differs by a few edits sends a small part of its length, the
// same BLOB again sends no blocklet data, pull, an empty BLOB, file copies,
// the refusals (a target not listed, a path leaving FileWriteRoot, a target
// pool of other settings), pools with sequence tags and a target killed in
// the middle of a push.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/pgn_data_password.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_trans_remote_connect.h"
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"
#include "tests/blob_session.h"
#include "tests/ombrind_admin_run.h"
#include "tests/ombrind_fixture.h"

namespace {

using blob_session::data_password;
using blob_session::Session;
using blob_session::text_of;
const auto* const g_library = ::testing::AddGlobalTestEnvironment(new blob_session::Library("ombrind_replicate_test"));

using vvtest::admin;
using vvtest::Outcome;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// What a replicate line says: target tag, bytes sent.
struct Line {
  std::string target;
  uint64_t sent = 0;
  bool found = false;
};
Line line_for(const std::string& out, const std::string& tag) {
  const std::regex re(tag + " -> ([0-9A-F]+) .*sent .*\\((\\d+) B\\)");
  std::smatch m;
  Line l;
  if (std::regex_search(out, m, re)) {
    l.target = m[1];
    l.sent = std::stoull(m[2]);
    l.found = true;
  }
  return l;
}

// A source that may replicate to the target (listed in its
// replication_targets.txt) and the target, each with its own pool (made
// with the extra arguments given, if any).
struct Pair {
  vvtest::Server target;
  vvtest::Server source;
  explicit Pair(const std::string& source_extra = "", const std::string& target_extra = "")
      : target(vvtest::ip(3), target_extra), source(vvtest::ip(2), source_extra, [](const std::string& root) {
          std::ofstream(root + "/replication_targets.txt") << "# the test's target\n" << vvtest::ip(3) << ":1062\n";
          std::filesystem::create_directories(root + "/files");
        }) {
    std::filesystem::create_directories(target.dir.path() + "/files");
  }
  Outcome replicate(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--root", source.dir.path(), "replicate", "--to-root", target.dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return admin(args);
  }
};

// A settings text of these lines, written into dir: its path.
std::string settings_file(const vvtest::TempDir& dir, const std::string& name, const std::string& lines) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path) << "=====(BeginRevirerazSettingsV2)=====\n" << lines << "=====(EndRevirerazSettingsV2)=====\n";
  return path;
}

TEST(OmbrindReplicate, PushPullAndWhatCrosses) {
  Pair p;
  Session src(vvtest::ip(2));
  ASSERT_EQ(src.error(), "");
  const size_t n = 3 * 1024 * 1024;
  const std::string x = random_bytes(n, 1);
  std::string y = x;
  for (size_t at : {size_t{1000}, n / 3, n / 2, 2 * n / 3, n - 10}) y[at] = static_cast<char>(y[at] ^ 0x5a);
  const std::string z = random_bytes(n / 2, 2);
  const std::string tx = src.store(x), ty = src.store(y), te = src.store("");
  Session dst(vvtest::ip(3));
  ASSERT_EQ(dst.error(), "");
  // A BLOB only the target holds, for the pull.
  const std::string tz = dst.store(z);
  ASSERT_FALSE(tx.empty());

  Outcome first = p.replicate({tx});
  ASSERT_EQ(first.rc, 0) << first.err;
  const Line lx = line_for(first.out, tx);
  ASSERT_TRUE(lx.found) << first.out;
  EXPECT_EQ(lx.target, tx);  // the same settings give the same tag
  EXPECT_GE(lx.sent, n / 2) << "new data crosses";

  // A few edits: only the blocklets around them cross.
  Outcome edited = p.replicate({ty});
  ASSERT_EQ(edited.rc, 0) << edited.err;
  const Line ly = line_for(edited.out, ty);
  ASSERT_TRUE(ly.found) << edited.out;
  EXPECT_LT(ly.sent, n / 20) << edited.out;

  // The same BLOB again: the tag check alone.
  Outcome again = p.replicate({tx});
  ASSERT_EQ(again.rc, 0) << again.err;
  const Line l2 = line_for(again.out, tx);
  ASSERT_TRUE(l2.found) << again.out;
  EXPECT_LT(l2.sent, 4096u) << again.out;

  // An empty BLOB; and a pull: the source server fetches from the other.
  Outcome empty = p.replicate({te});
  ASSERT_EQ(empty.rc, 0) << empty.err;
  EXPECT_EQ(src.read(tz), "missing");
  Outcome pulled = p.replicate({"--pull", tz});
  ASSERT_EQ(pulled.rc, 0) << pulled.err;

  EXPECT_TRUE(dst.read(tx) == x);
  EXPECT_TRUE(dst.read(ty) == y);
  EXPECT_EQ(dst.read(te), "");
  EXPECT_TRUE(src.read(tz) == z);
}

TEST(OmbrindReplicate, FilesAndRefusals) {
  Pair p;
  const std::string content = random_bytes(1536 * 1024 + 7, 3);
  std::ofstream(p.source.dir.path() + "/files/doc.bin", std::ios::binary) << content;
  Outcome copied = admin({"--root", p.source.dir.path(), "replicate-file", "--to-root", p.target.dir.path(), "doc.bin",
                          "copy.bin"});
  ASSERT_EQ(copied.rc, 0) << copied.err;
  std::ifstream in(p.target.dir.path() + "/files/copy.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == content) << got.size();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  const std::string src = p.source.dir.path(), dst = p.target.dir.path();
  const std::vector<Case> cases = {
      {"a target path leaving FileWriteRoot",
       {"--root", src, "replicate-file", "--to-root", dst, "doc.bin", "../escape.bin"},
       "code: 8"},
      {"a source path leaving FileWriteRoot",
       {"--root", src, "replicate-file", "--to-root", dst, "../admin.secret", "stolen.bin"},
       "code: 8"},
      {"a target not on the allow-list",
       {"--root", src, "replicate", "--to-root", src, "--all"},
       "is not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = admin(c.args);
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dst + "/escape.bin"));
  EXPECT_FALSE(std::filesystem::exists(dst + "/files/stolen.bin"));
}

std::string admin_secret(const std::string& root) {
  std::ifstream in(root + "/admin.secret");
  std::string secret;
  std::getline(in, secret);
  return secret;
}

// ReplicateBLOBV2 straight on the source's admin connection: ranges,
// checks of the source file and refusals.
TEST(OmbrindReplicate, FileRangesAndTheirChecks) {
  Pair p;
  const std::string content = random_bytes(300000, 5);
  const std::string path = p.source.dir.path() + "/files/range.bin";
  std::ofstream(path, std::ios::binary) << content;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

  Session src(vvtest::ip(2), "admin", admin_secret(p.source.dir.path()));
  ASSERT_EQ(src.error(), "");
  bp_credential* credential = nullptr;
  ASSERT_EQ(bp_credential_create_password(BP_SECURITY_METHOD_SHA256_AES256,
                                          admin_secret(p.target.dir.path()).c_str(), &credential),
            nullptr);
  ASSERT_EQ(text_of(bp_trans_remote_connect(src.tr(), "admin", vvtest::ip(3), 1062, credential, 4, nullptr, nullptr,
                                            nullptr)),
            "");
  bp_credential_destroy(credential);
  ASSERT_EQ(text_of(bp_trans_open_remote_session(src.tr())), "");

  struct Case {
    const char* what;
    uint64_t offset, length;
    int64_t mtime;
    bool direct;
    uint32_t block;
    std::string expect_code;  // "" for success
    std::string copied;       // the target file's bytes on success
  };
  const std::vector<Case> cases = {
      {"length 0 goes to the end", 1000, 0, BP_REPLICATE_MTIME_UNCHECKED, false, 0, "", content.substr(1000)},
      {"exactly to the end", 299000, 1000, mtime, false, 0, "", content.substr(299000)},
      {"beyond the end", 299000, 1001, BP_REPLICATE_MTIME_UNCHECKED, false, 0, "15 ", ""},
      {"changed modification time", 0, 10, mtime + 1, false, 0, "14 ", ""},
      {"direct with block size 1000", 0, 10, BP_REPLICATE_MTIME_UNCHECKED, true, 1000, "8 ", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bp_replicate_source source;
    source.name = "range.bin";
    source.offset = c.offset;
    source.length = c.length;
    source.modification_time = c.mtime;
    source.direct = c.direct;
    source.block_size = c.block;
    bp_replicate_target target;
    target.name = "range-" + std::to_string(++n) + ".bin";
    target.commit = true;
    const std::string got = text_of(bp_trans_replicate_blob_v2(src.tr(), BP_REPLICATE_KIND_FILE, source,
                                                               bp_store_options{}, bp_store_flags{},
                                                               BP_REPLICATE_KIND_FILE, &target, false, false, nullptr,
                                                               nullptr));
    if (c.expect_code.empty()) {
      EXPECT_EQ(got, "");
      std::ifstream in(p.target.dir.path() + "/files/" + target.name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(bytes == c.copied) << bytes.size();
    } else {
      EXPECT_EQ(got.substr(0, c.expect_code.size()), c.expect_code) << got;
    }
  }
  // From BLOB to BLOB is refused; the connection goes on.
  bp_replicate_source blob;
  blob.name = std::string(32, 'T');
  const std::string refused = text_of(bp_trans_replicate_blob_v2(src.tr(), BP_REPLICATE_KIND_BLOB, blob,
                                                                 bp_store_options{}, bp_store_flags{},
                                                                 BP_REPLICATE_KIND_BLOB, nullptr, false, false,
                                                                 nullptr, nullptr));
  EXPECT_NE(refused.find("BNP3 has been removed and can no longer be selected."), std::string::npos) << refused;
  EXPECT_EQ(text_of(bp_trans_close_remote_session(src.tr())), "");
  EXPECT_EQ(text_of(bp_trans_remote_disconnect(src.tr())), "");
}

TEST(OmbrindReplicate, TargetKilledInTheMiddleOfAPush) {
  Pair p;
  Session src(vvtest::ip(2));
  ASSERT_EQ(src.error(), "");
  const std::string big = random_bytes(48 * 1024 * 1024, 4);
  const std::string tag = src.store(big);
  ASSERT_FALSE(tag.empty());
  Outcome o;
  std::thread run([&] { o = p.replicate({tag}); });
  // Once the target's pool grows, the push is under way.
  const auto began = std::chrono::steady_clock::now();
  const std::string pool = p.target.dir.path() + "/pool";
  auto pool_bytes = [&] {
    uint64_t total = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(pool, ec))
      if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
  };
  const uint64_t before = pool_bytes();
  while (pool_bytes() < before + 4 * 1024 * 1024 &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.target.proc.kill_hard();
  const auto killed = std::chrono::steady_clock::now();
  run.join();
  EXPECT_EQ(o.rc, 1) << o.out;
  EXPECT_NE(o.err.find("code: 10029"), std::string::npos) << o.err;
  // Within the connections' I/O limit (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(30));
  // The source is as it was.
  EXPECT_TRUE(src.read(tag) == big);
  // The target opens again without a half BLOB.
  ASSERT_TRUE(p.target.proc.start(vvtest::ip(3), p.target.dir.path()));
  Outcome listed = admin({"--root", p.target.dir.path(), "list"});
  ASSERT_EQ(listed.rc, 0) << listed.err;
  EXPECT_EQ(listed.out.find(tag), std::string::npos) << listed.out;
}

// Pools with sequence tags (BLOBTag 2) replicate without the tag check and
// without comparing the copy's tag, which the target numbers itself.
TEST(OmbrindReplicate, PoolsWithSequenceTags) {
  vvtest::TempDir settings;
  const std::string sequence = "--new-pool-settings " + settings_file(settings, "sequence.txt", "BLOBTag Sequence\n");
  Pair p(sequence, sequence);
  for (const std::string& root : {p.source.dir.path(), p.target.dir.path()}) {
    Outcome report = admin({"--root", root, "report", "settings"});
    EXPECT_NE(report.out.find("\nBLOBTag Sequence\n"), std::string::npos) << report.out << report.err;
  }
  Session src(vvtest::ip(2));
  ASSERT_EQ(src.error(), "");
  const std::string x = random_bytes(2 * 1024 * 1024, 11);
  const std::string tx = src.store(x);
  ASSERT_FALSE(tx.empty());
  Outcome first = p.replicate({tx});
  ASSERT_EQ(first.rc, 0) << first.err;
  const Line l1 = line_for(first.out, tx);
  ASSERT_TRUE(l1.found) << first.out;
  EXPECT_GE(l1.sent, x.size() / 2) << "new data crosses";
  // Again: no tag check can say the target holds it, so the menus go out
  // again, and every blocklet is matched by its hash.
  Outcome again = p.replicate({tx});
  ASSERT_EQ(again.rc, 0) << again.err;
  const Line l2 = line_for(again.out, tx);
  ASSERT_TRUE(l2.found) << again.out;
  EXPECT_LT(l2.sent, x.size() / 20) << again.out;
  Session dst(vvtest::ip(3));
  ASSERT_EQ(dst.error(), "");
  EXPECT_TRUE(dst.read(l1.target) == x);
  EXPECT_TRUE(dst.read(l2.target) == x);
}

// A target whose pool was made with other create-time settings is refused
// before any data crosses.
TEST(OmbrindReplicate, OtherPoolSettingsAreRefused) {
  vvtest::TempDir settings;
  struct Case {
    const char* what;
    std::string target_settings;
  };
  const std::vector<Case> cases = {
      {"other blocklet lengths", settings_file(settings, "lengths.txt", "MinimumBlockletLength 4096\n")},
      {"sequence tags", settings_file(settings, "tags.txt", "BLOBTag Sequence\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p("", "--new-pool-settings " + c.target_settings);
    std::string tag;
    {
      Session src(vvtest::ip(2));
      ASSERT_EQ(src.error(), "");
      tag = src.store(random_bytes(256 * 1024, 12));
      ASSERT_FALSE(tag.empty());
    }
    Outcome o = p.replicate({tag});
    EXPECT_EQ(o.rc, 1) << o.out;
    EXPECT_NE(o.err.find("different settings"), std::string::npos) << o.err;
    Outcome listed = admin({"--root", p.target.dir.path(), "list"});
    ASSERT_EQ(listed.rc, 0) << listed.err;
    EXPECT_EQ(listed.out.find(tag), std::string::npos) << listed.out;
  }
  // A settings file that is not a valid one makes no pool.
  vvtest::TempDir root;
  vvtest::write_users(root.path(), "alice:secret\n");
  const std::string bad = settings_file(settings, "bad.txt", "MinimumBlockletLength 65536\n");
  std::string out, err;
  EXPECT_EQ(vvtest::run_ombrind({"--listen", vvtest::ip(4), "--root", root.path(), "--new-pool-settings", bad}, &out,
                                &err),
            1);
  EXPECT_NE(err.find("cannot create the pool"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/pool/admin"));
}

}  // namespace

namespace {

// Two sources replicating to one target at once, BLOBs sharing half their
// blocklets: both copies complete, read back whole, and every server stops
// cleanly (under ThreadSanitizer a race report makes the exit status not 0).
TEST(OmbrindReplicateThreads, TwoSourcesToOneTarget) {
  vvtest::Server target(vvtest::ip(3));
  auto listed = [](const std::string& root) {
    std::ofstream(root + "/replication_targets.txt") << vvtest::ip(3) << "\n";
  };
  vvtest::Server a(vvtest::ip(2), "", listed), b(vvtest::ip(4), "", listed);
  const std::string shared = random_bytes(1024 * 1024, 7);
  const std::string xa = shared + random_bytes(1024 * 1024, 8), xb = random_bytes(1024 * 1024, 9) + shared;
  std::string ta, tb;
  {
    Session sa(vvtest::ip(2)), sb(vvtest::ip(4));
    ASSERT_EQ(sa.error(), "");
    ASSERT_EQ(sb.error(), "");
    ta = sa.store(xa);
    tb = sb.store(xb);
  }
  Outcome oa, ob;
  std::thread ra([&] { oa = admin({"--root", a.dir.path(), "replicate", "--to-root", target.dir.path(), ta}); });
  std::thread rb([&] { ob = admin({"--root", b.dir.path(), "replicate", "--to-root", target.dir.path(), tb}); });
  ra.join();
  rb.join();
  EXPECT_EQ(oa.rc, 0) << oa.err;
  EXPECT_EQ(ob.rc, 0) << ob.err;
  {
    Session dst(vvtest::ip(3));
    ASSERT_EQ(dst.error(), "");
    EXPECT_TRUE(dst.read(ta) == xa);
    EXPECT_TRUE(dst.read(tb) == xb);
  }
  EXPECT_EQ(a.proc.stop(), 0) << a.proc.output();
  EXPECT_EQ(b.proc.stop(), 0) << b.proc.output();
  EXPECT_EQ(target.proc.stop(), 0) << target.proc.output();
}

}  // namespace
