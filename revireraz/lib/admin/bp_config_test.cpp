#include "revireraz/lib/admin/bp_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::take_failure;

// One section of a test file: field lines in order. An edit replaces a
// field's value, removes it (null value) or appends a new line.
struct Section {
  // An ordered list of pairs instead of a map: the position of a field decides its line number in
  // the messages, and the same name, or one that differs only in letter case, can be put in twice.
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Edit {
  int section;  // 0 master, 1 defaults, 2.. virtual servers
  std::string name;
  // Null removes the field, while "" keeps it and renders a name with no value. The pointer is not
  // owned, so the text behind it must live until with_edits has copied it.
  const char* value;
};

std::vector<Section> base_sections() {
  return {
      {{{"Arguments", "None"},
        {"ListenIP", "*"},
        {"ServerIP", "*"},
        {"ClientIP", "*"},
        {"Port", "1062"},
        {"MemoryLimit", "None"},
        {"ServerDir", "/tmp/"},
        {"LogFile", "None"},
        {"PIDFile", "None"},
        {"User", "*"},
        {"Group", "*"},
        {"TimeoutMillisecs", "30000"},
        {"NeedsSuper", "No"},
        {"AdminEmail", "admin@example"}}},
      {{{"Enabled", "Yes"},
        {"ServerIP", "*"},
        {"ClientIP", "*"},
        {"Domain", "None"},
        {"DomainAlias", "None"},
        {"Compression", "*"},
        {"BPRootDir", "/pool/"},
        {"User", "*"},
        {"Group", "*"},
        {"TimeoutMillisecs", "30000"},
        {"AdminEmail", "admin@example"},
        {"FileWriteRoot", "/files/"},
        {"Security", "SHA-AES:secret"}}},
      {{{"ID", "ost"}, {"Desc", "Object store"}}},
  };
}

// Needs at least two sections, since the first two are rendered unconditionally. Each further one
// becomes its own virtual server record, in vector order, and every field takes exactly one line.
std::string render(const std::vector<Section>& sections) {
  std::string t = "=====(BeginRevirerazServerConfigV1)=====\n-----(BeginMasterServer)-----\n";
  auto fields = [&](const Section& s) {
    for (const auto& [name, value] : s.fields) t += name + " " + value + "\n";
  };
  fields(sections[0]);
  t += "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n";
  fields(sections[1]);
  t += "-----(EndDefaultSettings)-----\n";
  for (size_t i = 2; i < sections.size(); ++i) {
    t += "-----(BeginVirtualServer)-----\n";
    fields(sections[i]);
    t += "-----(EndVirtualServer)-----\n";
  }
  return t + "=====(EndRevirerazServerConfigV1)=====\n";
}

// Both arguments are copies, so a table of edits can be reused. Edits are applied in order, each
// on the result of the ones before. An index past the last section adds empty virtual servers up
// to it: section 3 on the base file creates a second one.
std::string with_edits(std::vector<Edit> edits, std::vector<Section> sections = base_sections()) {
  for (const Edit& e : edits) {
    while (static_cast<int>(sections.size()) <= e.section) sections.push_back({});
    auto& fields = sections[e.section].fields;
    bool found = false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // Names are compared with letter case here, although the loader mostly ignores it. An edit
      // of "port" therefore leaves "Port" alone and appends a second line, which is how the
      // repeated-field case is made.
      if (it->first != e.name) continue;
      found = true;
      if (e.value)
        it->second = e.value;
      else
        fields.erase(it);
      // Needed after erase, which invalidates the iterator. It also means that only the first
      // field with this name is changed.
      break;
    }
    if (!found && e.value) fields.emplace_back(e.name, e.value);
  }
  return render(sections);
}

// Line number (from 1) of the first line of text that begins with prefix,
// searching from the after-th line on.
unsigned long line_of(const std::string& text, const std::string& prefix, unsigned long after = 0) {
  unsigned long line = 1;
  size_t start = 0;
  while (start < text.size()) {
    if (line > after && text.compare(start, prefix.size(), prefix) == 0) return line;
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    start = nl + 1;
    ++line;
  }
  // This failure does not stop the test; the 0 returned then shows up as the line number in the
  // expected message.
  ADD_FAILURE() << "no line begins with " << prefix;
  return 0;
}

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. Each test gets its own directory, and TearDown removes it with all it
    // holds.
    char pattern[] = "/tmp/bp_config_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/revireraz_config.txt";
    // A fresh table for each test, since a load reads macros from it and, on success, copies $1 to
    // $9 back into it.
    macros_ = lm_create();
  }
  void TearDown() override {
    lm_destroy(macros_);
    std::string rm = "rm -rf " + dir_;
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }

  void write(const std::string& text, int mode = 0600) {
    // The stream is a temporary that closes at the end of this statement, so the text is written
    // out before the mode is changed and the file is loaded.
    std::ofstream(path_, std::ios::trunc) << text;
    // The mode is set explicitly because that of a newly created file depends on the umask, and
    // the loader refuses a file that other users can read.
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  // The caller owns what comes back: an error stack, normally handed to take_failure, or a
  // configuration to be passed to bp_config_destroy.
  error_stack* load(const std::string& text, bp_config_t** config, int mode = 0600) {
    write(text, mode);
    return bp_config_load(path_.c_str(), macros_, config);
  }
  std::string in_file() const { return "Error in configuration file \"" + path_ + "\"."; }
  // Loads the edited file and expects exactly the case's lines.
  void expect_refused(const struct ErrorCase& c);

  std::string dir_, path_;
  linemac* macros_ = nullptr;
};

// Copies by length, so binary verifiers are compared whole even if they hold a zero byte. A null
// rope gives "<null>", which keeps it apart from an empty one.
std::string text_of(const rope* r) { return r ? std::string(rope_data_const(r), rope_length(r)) : "<null>"; }

// Follows the next links, so the IDs come out in list order, which is the reverse of the file's.
std::vector<std::string> ids(bp_config_t* c) {
  std::vector<std::string> out;
  for (bp_vserver_t* v = c->vservers; v; v = v->next) out.push_back(text_of(v->id));
  return out;
}

// Checks one file that uses most of the syntax at once: own, inherited and optional fields,
// macros, comments, several security methods and domain aliases. The servers are written as ost,
// b, c and so are listed as c, b, ost.
TEST_F(ConfigTest, AWholeFile) {
  std::vector<Section> s = base_sections();
  s[2].fields.push_back({"Domain", "a.example"});
  s.push_back({{{"ID", "b"}, {"Desc", "Bee"}, {"MemberOf", "ost"}, {"MaxClients", "5"}, {"Compression", "GZip"}}});
  s.push_back({{{"ID", "c"}, {"Desc", "C $$ $Z$S"}, {"DomainAlias", "x.example, y.example z.example"},
                {"Security", "SHA256-None: pass word ,None, SHA-None:SHA-0123456789abcdef0123456789ABCDEF01234567"}}});
  std::string text = render(s);
  // Comments and blank lines between items; a carriage return ends a value.
  text.insert(text.find("-----(BeginMasterServer)"), "# comment\n\n   \n");
  // The first match is the master section's field, as that section comes first. The 25 characters
  // replaced are the 11 of "AdminEmail ", the 13 of the address and the line break; the added
  // blank, tab and carriage return must not end up in the value.
  text.replace(text.find("AdminEmail admin@example\n"), 25, "AdminEmail admin@example \t\r\n");
  text += "\n# trailing comment\n";
  bp_config_t* c = nullptr;
  ASSERT_EQ(take_failure(load(text, &c)).lines, std::vector<std::string>{});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"c", "b", "ost"}));
  EXPECT_EQ(c->port, 1062u);
  // "None" in the file is stored as all ones, the value for no limit.
  EXPECT_EQ(c->memory_limit, ~uint64_t{0});
  EXPECT_EQ(text_of(c->admin_email), "admin@example");
  // Optional master fields at their defaults.
  EXPECT_EQ(text_of(c->port_retry_text), "0");
  EXPECT_EQ(c->max_clients, 16u);
  EXPECT_EQ(c->hard_termination_secs, 30u);
  EXPECT_EQ(c->log_file_severity, LOG_INFORMATION);
  EXPECT_EQ(c->argument_count, 0u);

  bp_vserver_t* b = bp_config_find_vserver(c, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text_of(b->compression), "GZip");
  EXPECT_EQ(b->max_clients, 5u);
  EXPECT_EQ(text_of(b->bp_root_dir), "/pool/");  // inherited
  EXPECT_EQ(b->timeout_ms, 30000u);
  EXPECT_EQ(b->enabled_flag, 1);
  bp_vserver_t* ost = bp_config_find_vserver(c, "ost");
  ASSERT_NE(ost, nullptr);
  EXPECT_EQ(ost->max_clients, 0xFFFFFFFFu);  // the defaults' "Unlimited"
  EXPECT_EQ(text_of(ost->store_network_threads), "No");
  EXPECT_EQ(bp_config_find_vserver(c, "OST"), nullptr);  // exact IDs only

  bp_vserver_t* cs = bp_config_find_vserver(c, "c");
  ASSERT_NE(cs, nullptr);
  // "$$" gives a single dollar, and "$Z$S" together give "./".
  EXPECT_EQ(text_of(cs->desc), "C $ ./");
  // Security entries in the order written; spaces inside items removed.
  bv_array* methods = bp_vserver_security_methods(cs);
  ASSERT_EQ(array_get_length(methods), 3u);
  auto entry = [&](uint64_t i) { return static_cast<bp_vserver_security_t*>(bv_array_element(methods, i)); };
  // The item "SHA256-None: pass word " loses its inner and outer blanks, so the password is
  // "password". As this is plain text and not a verifier, loading has to work out the 32-byte
  // secret itself.
  EXPECT_EQ(entry(0)->method, 7u);
  EXPECT_EQ(text_of(entry(0)->password), "password");
  EXPECT_EQ(text_of(entry(0)->secret),
            std::string("\x73\x64\x1c\x99\xf7\x71\x9f\x57\xd8\xf4\xbe\xb1\x1a\x30\x3a\xfc"
                        "\xd1\x90\x24\x3a\x51\xce\xd8\x78\x2c\xa6\xd3\xdb\xe0\x14\xd1\x46",
                        32));
  EXPECT_EQ(entry(1)->method, 1u);
  // For "None" either text may carry the answer: a missing secret falls back to the password, and
  // whichever is looked at must be empty.
  EXPECT_EQ(rope_length(entry(1)->secret ? entry(1)->secret : entry(1)->password), 0u);
  EXPECT_EQ(entry(2)->method, 5u);
  // Here the configured text is already a verifier: the 40 hexadecimal digits after "SHA-", in
  // mixed letter case, are decoded straight into 20 bytes and not hashed again.
  EXPECT_EQ(text_of(entry(2)->secret), std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef"
                                                   "\x01\x23\x45\x67",
                                                   20));
  // The default settings' SHA-AES:secret, inherited and prepared for ost.
  bv_array* inherited = bp_vserver_security_methods(ost);
  ASSERT_EQ(array_get_length(inherited), 1u);
  auto* sha = static_cast<bp_vserver_security_t*>(bv_array_element(inherited, 0));
  EXPECT_EQ(sha->method, 4u);
  EXPECT_EQ(text_of(sha->secret), std::string("\x14\xe6\x55\x67\xab\xdb\x51\x35\xd0\xcf\xd9\xa7\x0b\x30\x32\xc1"
                                              "\x79\xa4\x9e\xe7",
                                              20));

  // Domains: Domain or any alias, any case; "None" names nothing.
  EXPECT_EQ(bp_config_match_vserver(c, "A.EXAMPLE"), ost);
  for (const char* alias : {"x.example", "Y.example", "z.EXAMPLE"}) EXPECT_EQ(bp_config_match_vserver(c, alias), cs);
  EXPECT_EQ(bp_config_match_vserver(c, "none"), nullptr);
  EXPECT_EQ(bp_config_match_vserver(c, "q.example"), nullptr);
  bp_config_destroy(c);
}

// One server has the name as an alias and the other as its Domain in different letter case.
// Loading accepts the clash; only the lookup, finding two candidates, answers null.
TEST_F(ConfigTest, ASharedDomainMatchesNoOne) {
  std::vector<Section> s = base_sections();
  s[2].fields.push_back({"DomainAlias", "shared.example"});
  s.push_back({{{"ID", "two"}, {"Desc", "2"}, {"Domain", "SHARED.example"}}});
  bp_config_t* c = nullptr;
  ASSERT_EQ(take_failure(load(render(s), &c)).code, 0);
  EXPECT_EQ(bp_config_match_vserver(c, "shared.example"), nullptr);
  bp_config_destroy(c);
}

// ConfigTest already names this type in the declaration of expect_refused, so it has to stay in
// the same namespace, and be complete before that method is defined.
struct ErrorCase {
  const char* what;
  std::vector<Edit> edits;
  std::string at;  // the line named by the messages begins with this ("" none)
  std::vector<std::string> lines;  // before "Error in configuration file"; "*" matches any line
  int32_t code = -1;
};

// Fills "%L" in a line with the line number.
std::string with_line(std::string text, unsigned long line);

// Builds the edited file, works out the line number the messages should carry and compares the
// whole error stack, from the innermost message to the closing line that names the file. The first
// edit decides where the search starts, so a case needs at least one edit, and one for a virtual
// server must put an edit with section 2 or higher first.
void ConfigTest::expect_refused(const ErrorCase& c) {
  SCOPED_TRACE(c.what);
  std::string text = with_edits(c.edits);
  // Virtual server lines are looked for after the default settings.
  unsigned long line = c.at.empty() ? 0 : line_of(text, c.at, c.edits[0].section >= 2 ? 32 : 0);
  bp_config_t* config = nullptr;
  auto failure = take_failure(load(text, &config));
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(failure.code, c.code);
  std::vector<std::string> expected;
  for (const std::string& l : c.lines) expected.push_back(with_line(l, line));
  expected.push_back(in_file());
  // Stops here on a different number of lines, because the loop below indexes both lists with the
  // same counter.
  ASSERT_EQ(failure.lines.size(), expected.size()) << ::testing::PrintToString(failure.lines);
  for (size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != "*") {
      EXPECT_EQ(failure.lines[i], expected[i]);
    }
}


// Replaces only the first "%L". Text without one is returned unchanged, so messages that carry no
// line number can go through here too.
std::string with_line(std::string text, unsigned long line) {
  size_t at = text.find("%L");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(line));
  return text;
}

TEST_F(ConfigTest, MasterFieldErrors) {
  const ErrorCase cases[] = {
      {"port range", {{0, "Port", "65536"}}, "Port", {"On line %L, port must be in the range [0,65535]."}},
      {"port not a number", {{0, "Port", "ten"}}, "Port", {"*", "Parsing error on line %L."}},
      {"port timeout", {{0, "PortRetryTimeoutSecs", "10000001"}}, "PortRetry",
       {"On line %L, port timeout is greater than 10000000."}},
      {"max clients", {{0, "MaxClients", "1501"}}, "MaxClients",
       {"On line %L, maximum number of clients must not be greater than 1500."}},
      {"max clients 0", {{0, "MaxClients", "0"}}, "MaxClients",
       {"On line %L, maximum number of clients must be at least 1."}},
      {"MaxMemK", {{0, "MaxMemK", "5"}}, "MaxMemK",
       {"On line %L, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The default unit has also "
        "changed from kilobytes to bytes."}},
      {"memory limit below 512M", {{0, "MemoryLimit", "536870911"}}, "MemoryLimit",
       {"Invalid MemoryLimit on line %L, the  minimum memory limit is 512M."}},
      {"memory limit text", {{0, "MemoryLimit", "lots"}}, "MemoryLimit", {"*", "Invalid MemoryLimit on line %L."}},
      {"huge pages", {{0, "HugePageMemoryLimit", "2Q"}}, "HugePage", {"*", "Invalid HugePageMemoryLimit on line %L."}},
      {"server dir", {{0, "ServerDir", "/tmp"}}, "ServerDir",
       {"On line %L, ServerDir must consist of a legal absolute directory path. Note: Include the trailing "
        "delimiter (e.g. \"/home/vserver/\")."}},
      {"user", {{0, "User", "no_such_user_zq"}}, "User", {"On line %L, unknown user."}},
      {"group of a user", {{0, "Group", "group(no_such_user_zq)"}}, "Group",
       {"On line %L, argument to group(...) is not a known user."}},
      {"group", {{0, "Group", "no_such_group_zq"}}, "Group", {"On line %L, unknown group."}},
      {"group number", {{0, "Group", "#65536"}}, "Group", {"On line %L, unknown group."}},
      {"hard timeout case", {{0, "hardterminationtimeout", "30"}}, "hardtermination",
       {"Unknown Master Server field name \"hardterminationtimeout\" at start of line %L."}},
      {"hard timeout low", {{0, "HardTerminationTimeout", "9"}}, "HardTermination",
       {"On line %L, field HardTerminationTimeout must be in the range [10,10000000]."}},
      {"hard timeout high", {{0, "HardTerminationTimeout", "10000001"}}, "HardTermination",
       {"On line %L, field HardTerminationTimeout must be in the range [10,10000000]."}},
      {"severity", {{0, "LogFileSeverity", "Loud"}}, "LogFileSeverity",
       {"On line %L, this field must have a value of \"Debug\", \"Information\", \"Notice\", \"Warning\", \"Error\", "
        "\"Severe\", \"Fatal\", \"Assert\" or \"Silence\"."}},
      {"yes or no", {{0, "NeedsSuper", "Maybe"}}, "", {"Error, field must have a value of either \"Yes\" or \"No\"."}},
      {"listen address", {{0, "ListenIP", "host.example"}}, "", {"Invalid IP address specification."}},
      {"server filter", {{0, "ServerIP", "300.1.1.1"}}, "ServerIP", {"*", "Parsing error on line %L."}},
      {"repeated", {{0, "port", "1062"}}, "", {"Error, field has already appeared in this record."}},
      {"unknown", {{0, "Colour", "red"}}, "Colour", {"Unknown Master Server field name \"Colour\" at start of line %L."}},
      {"missing first in order", {{0, "AdminEmail", nullptr}, {0, "ListenIP", nullptr}}, "",
       {"The field \"ListenIP\" is missing from this record."}},
      {"missing", {{0, "TimeoutMillisecs", nullptr}}, "", {"The field \"TimeoutMillisecs\" is missing from this record."}},
      {"eight arguments", {{0, "Arguments", "A/I B/I C/I D/I E/I F/I G/I H/I"}}, "Arguments",
       {"Arguments template (on line %L) can contain no more than seven arguments."}},
      {"argument word", {{0, "Arguments", "Password"}}, "Arguments",
       {"Unexpected argument value \"Password\"on line %L. "}},
      {"bad macro", {{0, "AdminEmail", "me$#"}}, "AdminEmail",
       {"Incorrect $ macro invocation syntax (e.g. \"$#\") on line %L."}},
      {"no value", {{0, "Port", ""}}, "Port", {"Expecting a value after the name on this line.", "Error on line %L."}},
  };
  for (const ErrorCase& c : cases) expect_refused(c);
}

// The counterpart of MasterFieldErrors: values exactly on a limit must load, such as 65535 for
// Port where 65536 is refused, or 10 for HardTerminationTimeout where 9 is.
TEST_F(ConfigTest, MasterFieldsAtTheirEdges) {
  const std::vector<Edit> passing[] = {
      {{0, "port", "0"}, {0, "Port", nullptr}},  // names ignore case (all but one)
      {{0, "Port", "65535"}},
      {{0, "MaxClients", "1500"}},
      {{0, "MaxClients", "1"}},
      {{0, "MemoryLimit", "512M"}},
      {{0, "MemoryLimit", "1gb"}},
      {{0, "HardTerminationTimeout", "10"}},
      {{0, "HardTerminationTimeout", "10000000"}},
      {{0, "PortRetryTimeoutSecs", "10000000"}},
      {{0, "Group", "#0"}},
      {{0, "Group", "group(root)"}},
      {{0, "User", "root"}},
      {{0, "ServerDir", "/"}},
      {{0, "Arguments", "A/I B/p C/P D/i E/I F/I G/I"}},
  };
  // The last case declares seven arguments. With $1 to $7 already defined in the caller's table
  // the loader has nothing to ask for, so the test does not wait for input.
  lm_define(macros_, '1', "one");
  for (char m = '2'; m <= '7'; ++m) lm_define(macros_, m, "x");
  for (const auto& edits : passing) {
    SCOPED_TRACE(edits[0].name + " " + (edits[0].value ? edits[0].value : ""));
    bp_config_t* config = nullptr;
    EXPECT_EQ(take_failure(load(with_edits(edits), &config)).lines, std::vector<std::string>{});
    bp_config_destroy(config);
  }
}

TEST_F(ConfigTest, SectionAndStructureErrors) {
  std::string good = with_edits({});
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
    int32_t code;
  };
  std::string no_vserver = good;
  size_t b = no_vserver.find("-----(BeginVirtualServer)");
  // Cuts from the virtual server's begin marker up to the file's end marker, which stays, so that
  // the missing record is the only thing wrong.
  no_vserver.erase(b, no_vserver.find("=====(End") - b);
  std::string extra_end = good;
  extra_end.replace(extra_end.find("-----(EndMasterServer)-----\n"), 28, "-----(EndMasterServer)----- \n");
  const Case cases[] = {
      {"no begin", "# nothing\n" + good.substr(good.find('\n') + 1),
       {"Expecting \"=====(BeginRevirerazServerConfigV1)=====\" (to complete "
        "\"=====(BeginRevirerazServerConfigV1)=====\") on line 2."},
       -1},
      {"end marker then blank", extra_end, {"Expecting \"\n\" on line 17."}, -1},
      {"text after the end", good + "\nleftover\n", {"Expecting EOF on line 39."}, 1},
      {"no virtual server", no_vserver, {"You must provide at least one virtual server record."}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bp_config_t* config = nullptr;
    auto failure = take_failure(load(c.text, &config));
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(failure.code, c.code);
    std::vector<std::string> expected = c.lines;
    expected.push_back(in_file());
    // Line breaks inside a message become blanks in the stack.
    for (auto& l : expected)
      for (auto& ch : l)
        if (ch == '\n') ch = ' ';
    EXPECT_EQ(failure.lines, expected);
  }
}

TEST_F(ConfigTest, VirtualServerFieldErrors) {
  // Section 1 edits hit the default settings, which may have neither ID nor Desc; section 3 edits
  // create a second server. "OST" clashes with "ost" because uniqueness ignores letter case,
  // although bp_config_find_vserver does not. Two missing fields are reported by the record's own
  // field order, not by the order of the edits. The membership errors, found between records, name
  // a server and no line.
  const ErrorCase cases[] = {
      {"default ID", {{1, "ID", "x"}}, "ID x",
       {"On line %L, IDs must be unique, so you cannot set a default ID."}},
      {"default Desc", {{1, "Desc", "x"}}, "Desc x", {"On line %L, you cannot set a default description."}},
      {"ID template", {{2, "ID", "<your id>"}}, "ID <",
       {"Invalid ID on line %L, ID starts with \"<\" . Have you edited the server configuration template?"}},
      {"ID characters", {{2, "ID", "a/b"}}, "ID a/b",
       {"Invalid ID on line %L, ID must consist only of letters, digits, hyphen, dot, space and underscore."}},
      {"duplicate ID", {{3, "ID", "OST"}, {3, "Desc", "again"}}, "ID OST",
       {"Duplicate ID on line %L. Each virtual server must have a unique ID."}},
      {"compression", {{2, "Compression", "Zip"}}, "Compression Zip",
       {"On line %L, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*]."}},
      {"root template", {{2, "BPRootDir", "<dir>"}}, "BPRootDir <",
       {"On line %L, BPRootDir starts with \"<\". Have you edited the server configuration template?"}},
      {"root relative", {{2, "BPRootDir", "pool/"}}, "BPRootDir pool",
       {"On line %L, BPRootDir must be a legal absolute directory path with trailing delimiter."}},
      {"timeout", {{2, "TimeoutMillisecs", "10000001"}}, "TimeoutMillisecs 1",
       {"TimeoutMillisecs (on line %L), must be in the range [0,10000000]."}},
      {"write root template", {{2, "FileWriteRoot", "<x>"}}, "FileWriteRoot <",
       {"FileWriteRoot (on line %L) starts with \"<\". Have you edited the server configuration template?"}},
      {"write root relative", {{2, "FileWriteRoot", "/x"}}, "FileWriteRoot /x",
       {"FileWriteRoot (on line %L) must be a legal absolute  directory path with trailing delimiter."}},
      {"user", {{2, "User", "no_such_user_zq"}}, "User no_such", {"Unknown user on line %L."}},
      {"group of a user", {{2, "Group", "group(no_such_user_zq)"}}, "Group group",
       {"Argument to group(...) on line %L is not a known user."}},
      {"group", {{2, "Group", "no_such_group_zq"}}, "Group no_such", {"Unknown group on line %L."}},
      {"unknown field", {{2, "Colour", "red"}}, "Colour", {"Unknown Virtual Server field name at start of line %L."}},
      {"max clients", {{2, "MaxClients", "many"}}, "MaxClients", {"*", "Parsing error on line %L."}},
      {"missing Desc", {{2, "Desc", nullptr}}, "", {"The field \"Desc\" is missing from this record."}},
      {"missing first in order", {{1, "FileWriteRoot", nullptr}, {1, "Enabled", nullptr}}, "",
       {"The field \"Enabled\" is missing from this record."}},
      {"circular", {{2, "MemberOf", "b"}, {3, "ID", "b"}, {3, "Desc", "B"}, {3, "MemberOf", "ost"}}, "",
       {"Circular reference in virtual server membership for \"b\"."}},
      {"unknown parent", {{2, "MemberOf", "Nope"}}, "", {"VServer \"Nope\" was not found."}},
  };
  for (const ErrorCase& c : cases) expect_refused(c);
}

TEST_F(ConfigTest, VirtualServerFieldsThatPass) {
  // With the ID "*", a relative BPRootDir and an unknown user and group are accepted, though
  // VirtualServerFieldErrors shows each of them refused for an ordinary ID. LogFile and MasterLog
  // are accepted field names even though bp_vserver_t has no member for them.
  const std::vector<Edit> passing[] = {
      {{2, "Compression", "gzip"}},
      {{2, "Compression", "LZJB"}},
      {{2, "ID", "*"}, {2, "BPRootDir", "anything"}, {2, "User", "no_such_user_zq"}, {2, "Group", "no_such"}},
      {{2, "BPRootDir", "*"}},
      {{2, "LogFile", "x"}, {2, "MasterLog", "y"}},
      {{2, "TimeoutMillisecs", "10000000"}},
      {{2, "MaxClients", "unlimited"}},
      {{2, "ID", "a-b.c_d e"}},
  };
  for (const auto& edits : passing) {
    // Uses the first edit's value without a null check, so a case that removes a field must not
    // put that edit first.
    SCOPED_TRACE(edits[0].name + " " + edits[0].value);
    bp_config_t* config = nullptr;
    EXPECT_EQ(take_failure(load(with_edits(edits), &config)).lines, std::vector<std::string>{});
    bp_config_destroy(config);
  }
}

// Security errors have their own code, 10028, and an extra line with the line number between the
// message and the file name.
TEST_F(ConfigTest, SecurityItems) {
  struct Case {
    const char* value;
    std::string first;  // "" passes
  };
  // Must be a named variable that outlives the table, because the case keeps only a pointer to its
  // characters. The 64 digits are the right number, so the length check passes and the letter "g"
  // is what gets refused.
  const std::string sha256_bad_hex = "SHA256-None:SHA256-" + std::string(64, 'g');
  // Empty items between commas are skipped, so the last case passes, but a list of nothing else is
  // a syntax error. A value that starts with "SHA-" or "SHA256-", in any letter case, is taken as
  // a ready verifier and must have the full number of digits. A method may appear once, and its
  // name is compared without regard to case.
  const Case cases[] = {
      {"SHA-AES:", "Missing password."},
      {"SHA-AES", "Missing password."},
      {"Bogus:x", "Security method \"Bogus\" is not known."},
      {"SHA-AES:a, sha-aes:b", "Security method \"sha-aes\" has been defined more than once."},
      {" , ,", "Unrecognized security syntax on line %L."},
      {"None:x", "Security credential set when none expected."},
      {"SHA-AES:SHA-abc", "SHA-AES:SHA-XX... argument is of the wrong length."},
      {"SHA256-AES256:sha256-00", "SHA256-AES256:SHA256-XX... argument is of the wrong length."},
      {sha256_bad_hex.c_str(),
       "Value must consist only of hexadecimal digits. Format is \"SHA256-None:SHA256-" + std::string(64, 'X') +
           "\"."},
      {"TLS-SHA256-AES256:/a:/b", "Not enough files in the credential string."},
      {"SHA-None:x,,SHA256-AES256:y,None", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string text = with_edits({{2, "Security", c.value}});
    unsigned long line = line_of(text, "Security " + std::string(c.value).substr(0, 3), 32);
    bp_config_t* config = nullptr;
    auto failure = take_failure(load(text, &config));
    if (c.first.empty()) {
      EXPECT_EQ(failure.lines, std::vector<std::string>{});
      bp_config_destroy(config);
      continue;
    }
    EXPECT_EQ(failure.code, 10028);
    EXPECT_EQ(failure.lines, (std::vector<std::string>{with_line(c.first, line),
                                                       "Error occurred on line number " + std::to_string(line) + ".",
                                                       in_file()}));
  }
}

TEST_F(ConfigTest, CertificateEntryBuildsATlsContext) {
  const auto& pki = bv::nettest::pki();
  if (pki.dir.empty()) GTEST_SKIP() << "the openssl command could not make certificates";
  // The three files are, in this order, the CA certificate, the server certificate and its private
  // key. With two files, as in SecurityItems, the entry is refused.
  std::string value = "TLS-SHA256-AES256:" + pki.ca + ":" + pki.server_cert + ":" + pki.server_key;
  bp_config_t* config = nullptr;
  ASSERT_EQ(take_failure(load(with_edits({{2, "Security", value.c_str()}}), &config)).code, 0);
  auto* entry =
      static_cast<bp_vserver_security_t*>(bv_array_element(bp_vserver_security_methods(config->vservers), 0));
  EXPECT_EQ(entry->method, 8u);
  EXPECT_NE(entry->tls_context, nullptr);
  bp_config_destroy(config);
}

TEST_F(ConfigTest, OnlyItsOwnerMayReadTheFile) {
  // After mode 0400 an ordinary user cannot open the file for writing again, but the text is the
  // same in each round, so what the earlier round wrote still serves. Changing the mode needs only
  // ownership.
  for (int mode : {0600, 0400, 0640, 0604, 0644}) {
    SCOPED_TRACE(mode);
    bp_config_t* config = nullptr;
    auto failure = take_failure(load(with_edits({}), &config, mode));
    // 044 covers the read bits of group and others: 0600 and 0400 give 0 and load, while 0640
    // leaves 040 and 0604 leaves 04, so one such bit is enough for a refusal.
    if ((mode & 044) == 0) {
      EXPECT_EQ(failure.code, 0);
      bp_config_destroy(config);
      continue;
    }
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(failure.lines,
              (std::vector<std::string>{
                  "The configuration file \"" + path_ + "\" can be read by other users (mode " + octal +
                      "). It holds security verifiers: allow only its owner to read it (chmod 600).",
                  "Error loading configuration file \"" + path_ + "\"."}));
  }
  bp_config_t* config = nullptr;
  auto missing = take_failure(bp_config_load((dir_ + "/none.txt").c_str(), macros_, &config));
  EXPECT_NE(missing.code, 0);
  // A file that cannot be opened is reported as "Error loading", like one with the wrong mode;
  // "Error in" is kept for files whose content was read and refused.
  EXPECT_EQ(missing.lines.back(), "Error loading configuration file \"" + dir_ + "/none.txt\".");
}

TEST_F(ConfigTest, MacrosAndArguments) {
  ms_password_entry self;
  // Gives the name that "$A" should expand to, looked up by user ID so that the test works under
  // any account.
  ASSERT_NE(ms_lookup_password_entry_by_uid(getuid(), &self), nullptr);
  // A caller's $1 is not asked for; $2 is kept; $A is the running user.
  lm_define(macros_, '1', "from-caller");
  std::string text = with_edits({{0, "Arguments", "Password/I"}, {2, "Desc", "$1 by $A"}});
  bp_config_t* config = nullptr;
  ASSERT_EQ(take_failure(load(text, &config)).code, 0);
  EXPECT_EQ(config->argument_count, 1u);
  EXPECT_EQ(text_of(config->vservers->desc), std::string("from-caller by ") + self.name);
  // The caller's definition survives the copying back of $1 to $9 that follows a successful load.
  EXPECT_STREQ(lm_get(macros_, '1'), "from-caller");
  bp_config_destroy(config);
}

// No file is involved, so the texts still hold their macros, such as "$D" and "$1". Even the
// password of the single security entry is the unexpanded "$1".
TEST_F(ConfigTest, TheBuiltInConfiguration) {
  bp_config_t* c = bp_config_create_default();
  EXPECT_EQ(text_of(c->arguments), "Password/I");
  EXPECT_EQ(c->port, 1062u);
  EXPECT_EQ(text_of(c->server_dir), "$D");
  EXPECT_EQ(text_of(c->log_file), "$D.revireraz_master.log");
  EXPECT_EQ(text_of(c->pid_file), "$D.revireraz.pid");
  EXPECT_EQ(text_of(c->admin_email), "$A@$C");
  EXPECT_EQ(c->max_clients, 16u);
  ASSERT_NE(c->vservers, nullptr);
  EXPECT_EQ(c->vservers->next, nullptr);
  EXPECT_EQ(text_of(c->vservers->desc), "The $V Server for $A ($D) on $C");
  EXPECT_EQ(text_of(c->vservers->security), "SHA-AES:$1");
  EXPECT_EQ(text_of(c->vservers->compression), "None");
  EXPECT_EQ(c->vservers->max_clients, 0xFFFFFFFFu);
  auto* entry = static_cast<bp_vserver_security_t*>(bv_array_element(c->vservers->security_methods, 0));
  EXPECT_EQ(entry->method, 4u);
  EXPECT_EQ(text_of(entry->password), "$1");
  EXPECT_FALSE(bp_config_value_is_set("none"));
  EXPECT_TRUE(bp_config_value_is_set("ost"));
  bp_config_destroy(c);
}

// ---- Connection slots ----------------------------------------------------

class SlotsTest : public ConfigTest {
 protected:
  // parent (limit 2) <- member (limit 1); solo unlimited; zero (limit 0).
  void SetUp() override {
    // Must come first: it makes the directory and the macro table that load needs.
    ConfigTest::SetUp();
    std::vector<Section> s = base_sections();
    s[2] = {{{"ID", "parent"}, {"Desc", "Parent"}, {"MaxClients", "2"}}};
    // An undefined macro expands to nothing: the only way to an empty Desc.
    s.push_back({{{"ID", "member"}, {"Desc", "$9"}, {"MemberOf", "parent"}, {"MaxClients", "1"}}});
    s.push_back({{{"ID", "other"}, {"Desc", "Other"}, {"MemberOf", "parent"}}});
    s.push_back({{{"ID", "solo"}, {"Desc", "Solo"}}});
    s.push_back({{{"ID", "zero"}, {"Desc", "Zero"}, {"MaxClients", "0"}}});
    ASSERT_EQ(take_failure(load(render(s), &config_)).code, 0);
  }
  void TearDown() override {
    // The configuration requires all its connection counts to be zero here, so each test has to
    // release what it acquired.
    bp_config_destroy(config_);
    ConfigTest::TearDown();
  }
  // Looks the server up afresh by its exact ID; null if there is none.
  bp_vserver_t* v(const char* id) { return bp_config_find_vserver(config_, id); }
  bpwire::CapturedLog log_;
  bp_config_t* config_ = nullptr;
};

// Follows the counts of a member and its parent through success, a refusal at the member, a
// refusal at the parent and release.
TEST_F(SlotsTest, LimitsOfMembersAndParents) {
  // solo sets no MaxClients and inherits the unlimited default, so no number of slots is refused.
  // The matching releases bring it back to zero, which the last step of this test depends on.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(bp_config_vserver_acquire(config_, v("solo"), log_.get()), nullptr);
  for (int i = 0; i < 1000; ++i) bp_config_vserver_release(config_, v("solo"));

  auto zero = take_failure(bp_config_vserver_acquire(config_, v("zero"), log_.get()));
  EXPECT_EQ(zero.code, 10019);
  EXPECT_EQ(zero.lines, std::vector<std::string>{"VServer \"zero\" limit reached (limit 0)."});

  ASSERT_EQ(bp_config_vserver_acquire(config_, v("member"), log_.get()), nullptr);
  // A connection to the member also takes a slot of its parent, and the release below gives back
  // both.
  EXPECT_EQ(v("parent")->connection_count, 1u);
  EXPECT_TRUE(log_.has(LOG_INFORMATION, "VServer \"member\" new high watermark reached at 1 (of 1)."));
  // The member is at its own limit while its parent has room.
  auto own = take_failure(bp_config_vserver_acquire(config_, v("member"), log_.get()));
  EXPECT_EQ(own.lines, std::vector<std::string>{"VServer \"member\" limit reached (limit 1)."});
  // Refused by its own limit, the member must not leave an additional slot taken in the parent.
  EXPECT_EQ(v("parent")->connection_count, 1u);

  bp_config_vserver_release(config_, v("member"));
  EXPECT_EQ(v("parent")->connection_count, 0u);

  // The parent is full (one through another member, one direct): the
  // member's attempt fails and leaves its count as it was.
  ASSERT_EQ(bp_config_vserver_acquire(config_, v("other"), log_.get()), nullptr);
  ASSERT_EQ(bp_config_vserver_acquire(config_, v("parent"), log_.get()), nullptr);
  auto parent = take_failure(bp_config_vserver_acquire(config_, v("member"), log_.get()));
  EXPECT_EQ(parent.code, 10019);
  EXPECT_EQ(parent.lines, (std::vector<std::string>{
                              "VServer \"parent\" limit reached (limit 2).",
                              "VServer \"member\" connection limit failed due to VServer \"parent\"."}));
  EXPECT_EQ(v("member")->connection_count, 0u);
  EXPECT_EQ(v("parent")->connection_count, 2u);
  // The message shows member at 1 although its count is 0 afterwards: its own slot is taken before
  // the parent is tried and given back when the parent refuses. The parent's direct connection is
  // not listed, only those of its members.
  EXPECT_TRUE(log_.has(LOG_INFORMATION, "VServer \"parent\" limit reached (limit 2); other: 1; member: 1."));
  bp_config_vserver_release(config_, v("parent"));
  bp_config_vserver_release(config_, v("other"));
  EXPECT_EQ(v("parent")->connection_count, 0u);

  // While this object exists, a failed assertion arrives as a BvAssertFired exception and does not
  // end the process. solo is at zero by now, so one more release has to fire it; coming back
  // normally is the failure.
  AssertTrap trap;
  try {
    bp_config_vserver_release(config_, v("solo"));
    ADD_FAILURE();
  } catch (const BvAssertFired& fired) {
    EXPECT_NE(fired.text.find("Attempt to release virtual server with zero reference count."), std::string::npos);
  }
}

TEST_F(SlotsTest, ConnectionCountsNameDirectConnections) {
  ASSERT_EQ(bp_config_vserver_acquire(config_, v("member"), nullptr), nullptr);
  ASSERT_EQ(bp_config_vserver_acquire(config_, v("parent"), nullptr), nullptr);
  ASSERT_EQ(bp_config_vserver_acquire(config_, v("solo"), nullptr), nullptr);
  ASSERT_EQ(bp_config_vserver_acquire(config_, v("solo"), nullptr), nullptr);
  // The parent's own count is 2 at this point, one direct connection and one through member, but
  // its entry must say 1. Servers without direct connections, here other and zero, get no entry.
  bv_array* counts = bp_config_connection_counts(config_);
  std::vector<std::string> got;
  for (uint64_t i = 0; i < array_get_length(counts); ++i) {
    auto* e = static_cast<bp_vserver_count_t*>(bv_array_element(counts, i));
    got.push_back(text_of(e->id) + "/" + text_of(e->name) + "/" + std::to_string(e->count));
    // The entry's texts have to be cleared one by one before the array is destroyed, and only
    // after they have been copied into got.
    bp_vserver_count_clear(e);
  }
  bv_array_destroy(counts);
  // List order is the reverse of the file's; the member has no Desc.
  EXPECT_EQ(got, (std::vector<std::string>{"solo/Solo/2", "member/member/1", "parent/Parent/1"}));
  bp_config_vserver_release(config_, v("member"));
  bp_config_vserver_release(config_, v("parent"));
  bp_config_vserver_release(config_, v("solo"));
  bp_config_vserver_release(config_, v("solo"));
}

}  // namespace
