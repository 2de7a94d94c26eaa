/*
 * Checks the daemon's start-up from two sides. One group runs the built binary as a child process
 * and compares its exit status, stdout and stderr; the other builds dlv::Options in this process
 * and looks at the parsed fields and the argument list left for libfuse. Both work in a fresh
 * temporary directory that holds the credentials files and, for child runs, the configuration and
 * log as well. No case needs a server: a start-up that passes its checks is recognised by failing
 * at the connection to a loopback address. The last tests read dlv_operations directly, without a
 * mount.
 */
#include "app/veverezu/dalvexfsd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/veverezu/run_program_test_util.h"

namespace fs = std::filesystem;

namespace {

using Result = vvtest::ProgramResult;

// Runs the daemon binary with a clean environment rooted at `home`.
Result run_daemon(const std::vector<std::string>& args, const std::string& home,
                  const std::string& input = "") {
  // These variables decide where the daemon looks: the tests expect fallback credentials under
  // `home`/config/veverezu and the log under `home`/.local/share/veverezu/log. Without them a run
  // could pick up the files of whoever runs the tests. The first element of `args` is the program
  // name the child sees, not an option.
  return vvtest::run_program(VEVEREZU_BIN, args,
                             {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "PATH=/usr/bin:/bin"},
                             input);
}

// A file that is missing or cannot be opened gives an empty string, not an error, so callers must
// be able to tell that apart from real content.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory, so no credentials file, mount point or log carries over from
// another test.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vventryXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // write_file creates files but no directories, so the one for fallback credentials has to
    // exist before a test writes into it.
    fs::create_directories(home_ + "/config/veverezu");
  }
  void TearDown() override { fs::remove_all(home_); }
  // A file only its owner can read, as credentials files should be.
  std::string write_file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = home_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the mode changes and before a daemon reads it.
    std::ofstream(path) << text;
    // Setting the mode explicitly gives exactly the requested bits whatever the umask is, and
    // doing it after the write allows read-only modes such as 0400.
    chmod(path.c_str(), mode);
    return path;
  }
  // Absolute and without a trailing slash; paths are built by appending "/" and a name.
  std::string home_;
};

TEST_F(EntryTest, HelpPrintsTheUsageTextExactly) {
  std::string want = slurp(VEVEREZU_TESTDATA "/usage.txt");
  // The stored text carries a placeholder for the program name. Only the first one is filled in,
  // so a second @PROG@ in usage.txt would stay in `want` and fail the exact comparison.
  size_t at = want.find("@PROG@");
  // Stops here if usage.txt could not be read, since slurp then returns "" and replace would throw
  // on npos.
  ASSERT_NE(at, std::string::npos);
  want.replace(at, 6, "veverezu");
  for (const char* flag : {"-h", "--help"}) {
    Result r = run_daemon({"veverezu", flag}, home_);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, want) << flag;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(EntryTest, VersionPrintsAndExitsZero) {
  for (const char* flag : {"-V", "--version"}) {
    Result r = run_daemon({"veverezu", flag}, home_);
    EXPECT_EQ(r.status, 0);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
    // first line is fixed and the text after it is free to change.
    EXPECT_EQ(r.out.rfind("VevereZU 10.0.0-4674X\n", 0), 0u) << r.out;
  }
}

// Every row stops while the options are parsed, before the mount point is looked at, which is why
// /mnt can stand in all of them. Most rows put the precise reason on stderr and the general parse
// failure on stdout; the two without credentials leave stderr empty and print the short usage on
// stdout.
TEST_F(EntryTest, StartupFailuresTable) {
  // Blank lines and lines starting with # are skipped, even one that contains a key and a value,
  // so the complaint is about the absent username and not about a malformed line.
  const std::string comments = write_file("comments.creds", "# nothing\n\n#  username=x\n");
  const std::string nopass = write_file("nopass.creds", "username=u\n");
  // The bad line sits between valid ones: a username and a password elsewhere in the file do not
  // make up for it.
  const std::string badline = write_file("bad.creds", "username=u\nthis line is bad\npassword=p\n");
  const std::string emptytls = write_file("tls.creds", "username=u\npassword=p\ntls_credentials=\n");
  // The value is a single blank, which is trimmed away, so it must be refused just like the value
  // with nothing after the equals sign above.
  const std::string emptycerts =
      write_file("certs.creds", "username=u\npassword=p\ntls_certificates= \n");
  const std::string good = write_file("good.creds", "username=u\npassword=p\n");
  // The exception text ends in a newline of its own and the entry function's output has one more,
  // hence the two at the end.
  const std::string kParse = "Failed to initialize VevereZU: Error parsing arguments.\n\n";
  const std::string kUsage =
      "Usage: veverezu -o credentials=CREDS HOST:SHARE MOUNTPOINT\n"
      "Run 'veverezu -h' for the credentials file and the other options.\n\n";
  const std::string kWhatToDo =
      "Name a readable file of username= and password= lines with -o credentials=PATH (see 'veverezu -h').\n";
  // Taken from the C library so that the expected text follows the platform's wording.
  const std::string enoent = std::strerror(ENOENT);
  // `input` is fed to the child's stdin and matters only to the password_stdin rows. `err` and
  // `out` are whole streams, not fragments, so an extra line in either fails the row.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string err;
    std::string out;
  } cases[] = {
      {"no credentials", {"veverezu", "h:s", "/mnt"}, "", "",
       "Failed to initialize VevereZU: No credentials were provided.\n" + kUsage},
      {"no arguments at all", {"veverezu"}, "", "",
       "Failed to initialize VevereZU: No credentials were provided.\n" + kUsage},
      {"absolute path missing", {"veverezu", "-o", "credentials=/nonexistent/c", "h:s", "/mnt"}, "",
       "Error opening credentials file at /nonexistent/c: " + enoent + ".\n" + kWhatToDo, kParse},
      {"relative path and fallback missing", {"veverezu", "-o", "credentials=site", "h:s", "/mnt"}, "",
       "Error opening credentials file at site: " + enoent +
           ".\nError opening credentials file at " + home_ + "/config/veverezu/site.creds: " +
           enoent + ".\n" + kWhatToDo,
       kParse},
      {"only comments", {"veverezu", "-o", "credentials=" + comments, "h:s", "/mnt"}, "",
       "No username found in credentials file " + comments + ".\n", kParse},
      {"no password", {"veverezu", "-o", "credentials=" + nopass, "h:s", "/mnt"}, "",
       "No password found in credentials file " + nopass + ".\n", kParse},
      {"line without =", {"veverezu", "-o", "credentials=" + badline, "h:s", "/mnt"}, "",
       "Error parsing credentials file at " + badline +
           ".\n  Expected to read a line of the form \"key=value\", got \"this line is bad\".\n",
       kParse},
      {"empty tls_credentials", {"veverezu", "-o", "credentials=" + emptytls, "h:s", "/mnt"}, "",
       "Empty TLS certificate directory (tls_credentials) in credentials file " + emptytls + ".\n",
       kParse},
      {"blank tls_certificates", {"veverezu", "-o", "credentials=" + emptycerts, "h:s", "/mnt"}, "",
       "Empty TLS certificate directory (tls_certificates) in credentials file " + emptycerts +
           ".\n",
       kParse},
      {"password_stdin empty line", {"veverezu", "-o", "password_stdin=user1", "h:s", "/mnt"}, "\n",
       "No password found in standard input.\n", kParse},
      {"password_stdin no user", {"veverezu", "-o", "password_stdin=", "h:s", "/mnt"}, "pw\n",
       "No username specified in command line.\n", kParse},
      {"bad HOST:SHARE", {"veverezu", "-o", "credentials=" + good, "hostonly", "/mnt"}, "",
       "Unable to parse a host and share from \"hostonly\".\n"
       "Name the server and the share as HOST:SHARE, for example 127.0.0.1:demo.\n",
       kParse},
      {"a path instead of HOST:SHARE", {"veverezu", "-o", "credentials=" + good, "127.0.0.1/demo", "/mnt"}, "",
       "Unable to parse a host and share from \"127.0.0.1/demo\".\n"
       "Name the server and the share as HOST:SHARE, for example 127.0.0.1:demo.\n",
       kParse},
      {"failure-point library missing",
       {"veverezu", "-o", "credentials=" + good, "-o", "libfailurepoint=/nonexistent.so", "h:s",
        "/mnt"},
       "",
       "Cannot use /nonexistent.so as the failure-point library: it cannot be loaded or is not one (name it by its "
       "full path).\n",
       kParse},
  };
  // EXPECT lets the loop go on after a mismatch, and `what` names the row that failed.
  for (const Case& c : cases) {
    Result r = run_daemon(c.args, home_, c.input);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST_F(EntryTest, FallbackCredentialsFileIsUsedSilently) {
  // The option below says only "site". That name is tried as given first, then as site.creds in
  // the configuration directory, and the failed first attempt must leave no message once the
  // second succeeds.
  write_file("config/veverezu/site.creds", "username=u\npassword=p\n");
  // Nothing listens at this address: the start-up gets past the command
  // line and fails at the connection, without a name lookup.
  fs::create_directories(home_ + "/mnt");
  Result r = run_daemon({"veverezu", "-o", "credentials=site", "127.250.250.250:s", home_ + "/mnt"}, home_);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  // Status 1 alone would also fit a parse failure; the absence of this text shows that the
  // credentials were accepted.
  EXPECT_EQ(r.out.find("Error parsing arguments"), std::string::npos) << r.out;
}

// The mount point and the FUSE options are checked before the login: with
// nothing listening at the server's address, every case below that is
// refused never reaches the connection.
TEST_F(EntryTest, MountArgumentsAreCheckedBeforeTheLogin) {
  const std::string creds = write_file("c.creds", "username=u\npassword=p\n");
  const std::string empty = home_ + "/empty", full = home_ + "/full";
  fs::create_directories(empty);
  fs::create_directories(full);
  // One empty file is enough to make the directory count as not empty.
  write_file("full/x", "");
  const std::string file = write_file("plain", "");
  const std::string kParse = "Failed to initialize VevereZU: Error parsing arguments.\n\n";
  // Seeing this text means that all argument checks passed, because the connection is attempted
  // only after them.
  const std::string kConnect =
      "Failed to initialize VevereZU: Failed to create MI session: XCOMM_ERR_CONN_REFUSED\n"
      "(connecting to the MI service at 127.250.250.250, port 10002)\n\n";
  // `extra` goes behind HOST:SHARE, so its first bare word becomes the mount point and a second
  // one is an error. Mount point problems are explained on stdout with stderr empty; for bad
  // options libfuse names the culprit on stderr and stdout has only the general parse failure. In
  // the list "ro,attr_timeout=2,entry_timout=1" just the last item is reported.
  const struct {
    const char* what;
    std::vector<std::string> extra;
    std::string err;
    std::string out;
  } cases[] = {
      {"no mount point", {}, "",
       "Failed to initialize VevereZU: No mount point was given.\n"
       "Usage: veverezu -o credentials=CREDS HOST:SHARE MOUNTPOINT\n"
       "Run 'veverezu -h' for the credentials file and the other options.\n\n"},
      {"missing mount point", {home_ + "/nope"}, "",
       "Failed to initialize VevereZU: Cannot mount at " + home_ + "/nope: " + std::strerror(ENOENT) +
           ". Create the directory first (mkdir -p " + home_ + "/nope).\n\n"},
      {"file as mount point", {file}, "",
       "Failed to initialize VevereZU: Cannot mount at " + file + ": " + std::strerror(ENOTDIR) + ".\n\n"},
      {"directory with files", {full}, "",
       "Failed to initialize VevereZU: Cannot mount at " + full +
           ": the directory is not empty (-o nonempty mounts over its files).\n\n"},
      {"misspelt option", {empty, "-o", "allow_others"}, "fuse: unknown option `allow_others'\n", kParse},
      {"misspelt option among good ones", {empty, "-o", "ro,attr_timeout=2,entry_timout=1"},
       "fuse: unknown option `entry_timout=1'\n", kParse},
      {"second mount point", {empty, full}, "fuse: invalid argument `" + full + "'\n", kParse},
      // Accepted: the start-up goes on to the server.
      {"directory with files, nonempty", {full, "-o", "nonempty"}, "", kConnect},
      {"mount, library and request options", {empty, "-o", "allow_other,ro,noatime,max_read=65536,attr_timeout=2",
       "-o", "use_ino,big_writes,max_write=131072", "-s", "-d"}, "", kConnect},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"veverezu", "-o", "credentials=" + creds, "127.250.250.250:s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = run_daemon(args, home_);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

// A credentials file others can read still works, with a warning on stderr
// and in the log; one only its owner reads gets none.
TEST_F(EntryTest, CredentialsReadableByOthersAreWarnedAbout) {
  // The mount point must exist, or the run would end at the mount check and never reach the
  // connection error expected below.
  fs::create_directories(home_ + "/mnt");
  const std::string log = home_ + "/.local/share/veverezu/log/veverezu0.log";
  // What counts is a read bit for group or others: 0640 has 040 and 0604 has 004, either of which
  // is enough, while 0600 and 0400 have neither.
  const struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const auto& c : cases) {
    // Removes the log of the previous case, so whatever is found in it was written by this run.
    fs::remove_all(home_ + "/.local");
    // Keep the text the same for all modes. After the 0400 case an ordinary user cannot open the
    // file for writing, so the next case keeps the old content and changes only the mode, which
    // the owner may still do.
    const std::string creds = write_file("c.creds", "username=u\npassword=p\n", c.mode);
    Result r = run_daemon({"veverezu", "-o", "credentials=" + creds, "127.250.250.250:s", home_ + "/mnt"}, home_);
    char mode[8];
    // Four octal digits with a leading zero, so mode 0640 prints as "0640". The cast gives %o the
    // unsigned int it requires, whatever type mode_t is.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string warning = "Credentials file " + creds + " can be read by other users (mode " + mode +
                                ") and holds a password; run chmod 600 " + creds + ".\n";
    EXPECT_EQ(r.err, c.warned ? "Warning: " + warning : "") << mode;
    // Searched without the "Warning: " prefix, which belongs to the stderr form. A log that does
    // not exist reads as "" and counts as no warning.
    EXPECT_EQ(slurp(log).find(warning) != std::string::npos, c.warned) << mode;
    EXPECT_NE(r.out.find("XCOMM_ERR_CONN_REFUSED"), std::string::npos) << "the file is still used";
  }
}

TEST_F(EntryTest, LogDirectoryIsPrivate) {
  // Even -V, which only prints and exits, sets up the log, so no credentials or mount point are
  // needed here.
  Result r = run_daemon({"veverezu", "-V"}, home_);
  ASSERT_EQ(r.status, 0);
  std::string dir = home_ + "/.local/share/veverezu/log";
  // Equality, not a mask test: the directory must be exactly 0700 and the file 0600, with no bit
  // for group or others. The home directory is new, so both were created by this run.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/veverezu0.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// In-process cases of the credentials reader and the argument editing.
class OptionsTest : public EntryTest {
 protected:
  // Takes `args` by value because argv needs writable strings that stay alive during the whole
  // parse. Options runs in the test process, so run_daemon's environment does not apply and
  // credentials paths are given in full.
  dlv::Options parse(std::vector<std::string> args, std::vector<std::string>* out_args = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // This initialiser marks the array as not allocated by libfuse, so the later free releases
    // only copies libfuse made itself and never the strings in `args`.
    fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    dlv::Options o(&fa);
    // The edited arguments have to be copied out before the free below, which invalidates them.
    if (out_args != nullptr)
      for (int i = 0; i < fa.argc; ++i) out_args->push_back(fa.argv[i]);
    fuse_opt_free_args(&fa);
    return o;
  }
};

TEST_F(OptionsTest, CredentialLinesAndRemote) {
  // Blanks around key and value are dropped and the line splits at its first equals sign:
  // "\tpassword=\tpa=ss word " gives the key password and the value "pa=ss word", inner blank and
  // second sign kept. An unknown key such as `other` is no error.
  std::string creds = write_file(
      "c.creds",
      "  username = user1 \n\tpassword=\tpa=ss word \nremote=host:share\nother=ignored\n"
      "tls_certificates=/etc/certs\n");
  // Receives what libfuse would get: the credentials option and HOST:SHARE are gone, and six
  // options follow the mount point. fsname shows host:share from the file, not HOST2:SHARE2, so it
  // can be built only after the file has been read.
  std::vector<std::string> out;
  dlv::Options o = parse({"veverezu", "HOST2:SHARE2", "-o", "credentials=" + creds, "/mnt"}, &out);
  EXPECT_EQ(o.username, "user1");
  EXPECT_EQ(o.password, "pa=ss word");
  // The file is read after the command line's HOST:SHARE.
  EXPECT_EQ(o.remote_host, "host");
  EXPECT_EQ(o.share, "share");
  EXPECT_TRUE(o.use_tls);
  EXPECT_EQ(o.tls_directory, "/etc/certs");
  // A missing name is remembered as long as attributes: one second unless
  // told otherwise.
  EXPECT_EQ(out, (std::vector<std::string>{"veverezu", "/mnt", "-odefault_permissions", "-obig_writes", "-ouse_ino",
                                           "-ofsname=host:share", "-osubtype=veverezu", "-onegative_timeout=1"}));
}

// The time a missing name is remembered follows the attribute time-out, and
// one the user gives stands.
TEST_F(OptionsTest, MissingNamesAreRememberedAsLongAsAttributes) {
  std::string creds = write_file("c.creds", "username=u\npassword=p\nremote=h:s\n");
  // The appended value is the attribute time-out printed without needless decimals: 2.5 stays 2.5
  // and 0 stays 0. With negative_timeout given, nothing is appended and the tail is empty.
  const struct {
    const char* options;
    std::vector<std::string> tail;  // the arguments after the subtype
  } cases[] = {
      {"attr_timeout=2.5", {"-onegative_timeout=2.5"}},
      {"attr_timeout=0", {"-onegative_timeout=0"}},
      {"negative_timeout=7,attr_timeout=3", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    parse({"veverezu", "-o", "credentials=" + creds + "," + c.options, "/mnt"}, &out);
    // The negative time-out is appended last, right after the subtype, so everything beyond this
    // element is the tail. The assertion keeps `subtype + 1` from stepping past the end.
    auto subtype = std::find(out.begin(), out.end(), "-osubtype=veverezu");
    ASSERT_NE(subtype, out.end()) << c.options;
    EXPECT_EQ(std::vector<std::string>(subtype + 1, out.end()), c.tail) << c.options;
    // The user's own option reaches libfuse as given.
    if (std::string(c.options).find("negative") != std::string::npos)
      EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& a) {
        // A substring match, because the user's option may arrive with a prefix or joined to
        // others in one argument.
        return a.find("negative_timeout=7") != std::string::npos;
      })) << c.options;
  }
}

// In the file, a remote= value without a colon does not stop the parse: the whole text becomes the
// host and the share stays empty. The same word on the command line is an error, as the row "bad
// HOST:SHARE" above expects.
TEST_F(OptionsTest, RemoteWithoutShareKeepsHost) {
  std::string creds = write_file("c.creds", "username=u\npassword=p\nremote=hostonly\n");
  dlv::Options o = parse({"veverezu", "-o", "credentials=" + creds, "/mnt"});
  EXPECT_EQ(o.remote_host, "hostonly");
  EXPECT_EQ(o.share, "");
}

TEST_F(OptionsTest, LaterLineReplacesEarlierAndTlsCredentialsKey) {
  // Lines apply in order, so username=a is overwritten by username=b. tls_credentials sets the
  // same two fields as tls_certificates does.
  std::string creds =
      write_file("c.creds", "username=a\nusername=b\npassword=p\ntls_credentials=/d\n");
  dlv::Options o = parse({"veverezu", "-o", "credentials=" + creds, "h:s", "/mnt"});
  EXPECT_EQ(o.username, "b");
  EXPECT_TRUE(o.use_tls);
  EXPECT_EQ(o.tls_directory, "/d");
  EXPECT_FALSE(o.print_ok);
  // Same file with password_stdout added in the same -o list, so the changed flag can come only
  // from that option.
  dlv::Options p =
      parse({"veverezu", "-o", "credentials=" + creds + ",password_stdout", "h:s", "/mnt"});
  EXPECT_TRUE(p.print_ok);
}

TEST(Operations, TableSlots) {
  const fuse_operations& ops = dlv_operations;
  // On a 64-bit platform the table has 44 function pointers, 352 bytes, plus a word of flag bits
  // padded to 8, which makes 360. The 27 filled and 17 empty slots below cover all 44.
  EXPECT_EQ(sizeof ops, 360u);
  // The slots have different function types, so they are cast to one pointer type to be checked in
  // a loop.
  const void* filled[] = {
      reinterpret_cast<const void*>(ops.getattr),   reinterpret_cast<const void*>(ops.readlink),
      reinterpret_cast<const void*>(ops.mkdir),     reinterpret_cast<const void*>(ops.unlink),
      reinterpret_cast<const void*>(ops.rmdir),     reinterpret_cast<const void*>(ops.symlink),
      reinterpret_cast<const void*>(ops.rename),    reinterpret_cast<const void*>(ops.chmod),
      reinterpret_cast<const void*>(ops.chown),     reinterpret_cast<const void*>(ops.truncate),
      reinterpret_cast<const void*>(ops.open),      reinterpret_cast<const void*>(ops.read),
      reinterpret_cast<const void*>(ops.write),     reinterpret_cast<const void*>(ops.statfs),
      reinterpret_cast<const void*>(ops.flush),     reinterpret_cast<const void*>(ops.release),
      reinterpret_cast<const void*>(ops.fsync),     reinterpret_cast<const void*>(ops.setxattr),
      reinterpret_cast<const void*>(ops.opendir),   reinterpret_cast<const void*>(ops.readdir),
      reinterpret_cast<const void*>(ops.releasedir), reinterpret_cast<const void*>(ops.init),
      reinterpret_cast<const void*>(ops.create),    reinterpret_cast<const void*>(ops.ftruncate),
      reinterpret_cast<const void*>(ops.fgetattr),  reinterpret_cast<const void*>(ops.utimens),
      reinterpret_cast<const void*>(ops.write_buf),
  };
  for (const void* p : filled) EXPECT_NE(p, nullptr);
  const void* empty[] = {
      reinterpret_cast<const void*>(ops.getdir),      reinterpret_cast<const void*>(ops.mknod),
      reinterpret_cast<const void*>(ops.link),        reinterpret_cast<const void*>(ops.utime),
      reinterpret_cast<const void*>(ops.getxattr),    reinterpret_cast<const void*>(ops.listxattr),
      reinterpret_cast<const void*>(ops.removexattr), reinterpret_cast<const void*>(ops.fsyncdir),
      reinterpret_cast<const void*>(ops.destroy),     reinterpret_cast<const void*>(ops.access),
      reinterpret_cast<const void*>(ops.lock),        reinterpret_cast<const void*>(ops.bmap),
      reinterpret_cast<const void*>(ops.ioctl),       reinterpret_cast<const void*>(ops.poll),
      reinterpret_cast<const void*>(ops.read_buf),    reinterpret_cast<const void*>(ops.flock),
      reinterpret_cast<const void*>(ops.fallocate),
  };
  for (const void* p : empty) EXPECT_EQ(p, nullptr);
}

// Callbacks reached without an open handle answer EBADF and touch nothing.
TEST(Operations, MissingHandlesGiveEbadf) {
  const fuse_operations& ops = dlv_operations;
  // Zero-initialised, so its handle field is 0, which the callbacks must treat as no open handle.
  fuse_file_info fi{};
  char buf[8];
  struct stat st{};
  EXPECT_EQ(ops.read("/f", buf, sizeof buf, 0, &fi), -EBADF);
  EXPECT_EQ(ops.write("/f", buf, sizeof buf, 0, &fi), -EBADF);
  // The initialiser describes one memory buffer of the given size with a null address. Pointing it
  // at `buf` makes the vector valid, so the error can come only from the missing handle.
  fuse_bufvec bufs = FUSE_BUFVEC_INIT(sizeof buf);
  bufs.buf[0].mem = buf;
  EXPECT_EQ(ops.write_buf("/f", &bufs, 0, &fi), -EBADF);
  EXPECT_EQ(ops.flush("/f", &fi), -EBADF);
  EXPECT_EQ(ops.fsync("/f", 1, &fi), -EBADF);
  EXPECT_EQ(ops.release("/f", &fi), -EBADF);
  EXPECT_EQ(ops.ftruncate("/f", 0, &fi), -EBADF);
  EXPECT_EQ(ops.fgetattr("/f", &st, &fi), -EBADF);
  // The buffer and the filler function are null too, so the handle has to be checked before any
  // entry is passed to the filler.
  EXPECT_EQ(ops.readdir("/d", nullptr, nullptr, 0, &fi), -EBADF);
  EXPECT_EQ(ops.releasedir("/d", &fi), -EBADF);
}

}  // namespace
