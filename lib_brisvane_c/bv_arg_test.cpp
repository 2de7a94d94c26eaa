/*
 * Runs the argument helpers against tables of command lines and remote texts, comparing results,
 * exact output and problem counts. A Fixture gives each case its own stream, report, remote parts
 * and command line, so nothing carries over from one row to the next. Expected error output is put
 * together from the lines of the row and the text that help() produces, which ties the error cases
 * to the real help text. A randomised case adds the rule that a parse either succeeds without a
 * problem or counts exactly one.
 */
#include "lib_brisvane_c/bv_arg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/comline.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

// An output stream collected into a string, a diagnostic tuple and the
// remote parts, fresh for every case.
struct Fixture {
  // Members are initialised in the order of declaration, so the stream and the rope both exist
  // when the constructor body connects them.
  o_stream* os = os_create();
  rope* sink = rope_create_from_text("");
  dg_tuple_t* report = dg_create();
  bv_arg_remote remote{};
  comline* cl = cl_create();

  Fixture() {
    os_att_rope(os, sink);
    remote.id = rope_create_from_text("");
    remote.security_method = rope_create_from_text("");
    remote.domain = rope_create_from_text("");
    remote.credential = rope_create_from_text("");
    remote.path = rope_create_from_text("");
    // Stands for the caller's default port. A row that expects 1062 shows that the parser left the
    // field alone.
    remote.port = 1062;
  }
  ~Fixture() {
    // The stream is detached from the rope before either is destroyed, so it holds no reference to
    // a rope that is gone.
    os_det(os, sink);
    os_destroy(os);
    rope_destroy(sink);
    dg_destroy(report);
    for (rope* r : {remote.id, remote.security_method, remote.domain, remote.credential, remote.path})
      rope_destroy(r);
    cl_destroy(cl);
  }
  std::string output() {
    // The flush moves what the stream still buffers into the rope; without it the returned text
    // could be incomplete.
    os_flush(os);
    return std::string(rope_data(sink), rope_length(sink));
  }
  // A fatal assertion in a helper returns only from the helper, so after a parse error the calling
  // test carries on with its remaining checks.
  void line(const char* text) { ASSERT_EQ(cl_par(cl, text, 0, nullptr, false), nullptr) << text; }
};

// Uses a Fixture of its own, so the help text does not mix with the output of the case that asks
// for it.
std::string help(int mode, char name) {
  Fixture f;
  bv_arg_remote_help(f.os, mode, name);
  return f.output();
}

TEST(BvArgTest, HelpTexts) {
  // Each test in this file makes this call before it touches a rope, a stream or a command line.
  bv_test_core_init();
  EXPECT_EQ(help(BV_ARG_CERTIFICATE_HELP, 'N'),
            "   Note that if you specify an IPv6 address, then it must be enclosed in\n"
            "   square brackets.\n"
            "   Syntax:\n"
            "     [<serverID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:<private_key_filename>"
            "[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n");
  std::string node = help(BV_ARG_NODE, 'N');
  EXPECT_NE(node.find("   Syntax:\n     +N[<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n"
                      "   Examples:\n     +N"),
            std::string::npos)
      << node;
  std::string dir = help(BV_ARG_DIR, 'N');
  EXPECT_NE(dir.find("     [<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/dir]\n"),
            std::string::npos);
  // Every example of the help text is itself a valid argument of its mode.
  for (int mode = 0; mode <= 3; mode++) {
    std::string text = help(mode, 'N');
    size_t at = text.find("   Examples:\n");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of the heading searched for above, including its newline, so rest starts at
    // the first example.
    std::string rest = text.substr(at + 13);
    int examples = 0;
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find('\n', start);
      // Cuts the five spaces of indentation; the count is reduced by the same five so that the
      // newline stays out.
      std::string example = rest.substr(start + 5, end - start - 5);
      // Node examples are written as +N followed by the node, and the parser expects the node
      // alone.
      if (mode == 0) example = example.substr(2);
      Fixture f;
      EXPECT_TRUE(bv_arg_parse_remote(f.os, f.report, "First argument", &f.remote, mode, 'N', example.c_str()))
          << example << "\n" << f.output();
      examples++;
      start = end + 1;
    }
    // Without this count the loop would also pass if the help text listed no examples at all.
    EXPECT_EQ(examples, 4) << mode;
  }
  EXPECT_BV_ASSERT(help(5, 'N'), "Illegal mode");
}

TEST(BvArgTest, ParsesRemoteArguments) {
  bv_test_core_init();
  struct Case {
    int mode;
    const char* text;
    const char* id;
    const char* method;
    const char* credential;
    bool empty_credential;
    const char* domain;
    uint16_t port;
    const char* path;
  };
  // The rows cover each optional field present and absent. "id:@host" is the one that sets
  // empty_credential, and the 65535 row takes the largest port while its credential contains
  // colons and slashes. The last rows show the path rule: "//abs/file" and "/name" lose one slash,
  // while "/dir/file", "/" and "/d/" do not.
  const Case cases[] = {
      {1, "ab/SHA-AES:x@h1:80/f", "ab", "SHA-AES", "x", false, "h1", 80, "f"},
      {0, "[fe80::1]:22", "", "", "", false, "fe80::1", 22, ""},
      {0, "store.example.com", "", "", "", false, "store.example.com", 1062, ""},
      {0, "id:@host", "id", "", "", true, "host", 1062, ""},
      {0, "my_vs 2/tls-sha256-aes256:/c/ca.pem:/c/me.pem:/c/me.key@10.0.0.7:65535", "my_vs 2",
       "tls-sha256-aes256", "/c/ca.pem:/c/me.pem:/c/me.key", false, "10.0.0.7", 65535, ""},
      {0, "@h", "", "", "", false, "h", 1062, ""},
      {0, "a/None@h", "a", "None", "", false, "h", 1062, ""},
      {3, "h:9//abs/file", "", "", "", false, "h", 9, "/abs/file"},
      {3, "h/dir/file", "", "", "", false, "h", 1062, "/dir/file"},
      {1, "h/name", "", "", "", false, "h", 1062, "name"},
      {2, "h/", "", "", "", false, "h", 1062, "/"},
      {2, "v@[::1]/d/", "v", "", "", false, "::1", 1062, "/d/"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_TRUE(bv_arg_parse_remote(f.os, f.report, "First argument", &f.remote, c.mode, 'N', c.text))
        << c.text << "\n" << f.output();
    EXPECT_STREQ(rope_data(f.remote.id), c.id) << c.text;
    EXPECT_STREQ(rope_data(f.remote.security_method), c.method) << c.text;
    EXPECT_STREQ(rope_data(f.remote.credential), c.credential) << c.text;
    EXPECT_EQ(f.remote.empty_credential, c.empty_credential) << c.text;
    EXPECT_STREQ(rope_data(f.remote.domain), c.domain) << c.text;
    EXPECT_EQ(f.remote.port, c.port) << c.text;
    EXPECT_STREQ(rope_data(f.remote.path), c.path) << c.text;
    EXPECT_EQ(f.output(), "") << c.text;
    EXPECT_EQ(f.report->severe, 0u);
  }
}

TEST(BvArgTest, ReportsBadRemoteArguments) {
  bv_test_core_init();
  const std::string d = "S: Network (N) argument";
  struct Case {
    const char* text;
    std::string lines;
  };
  // Each row holds just the lines special to its problem. The two bracket rows without a stray
  // tail fail for different reasons: "[fe80]" has too few colons, "[fe80::g1]" has a letter that
  // is not hexadecimal. 65536 is one more than a 16-bit port can hold.
  const Case cases[] = {
      {"a@b@c", d + " contains more than one @ character.\n"},
      {"a!b@h", d + "'s serverid field contains an invalid character.\n"
                    "   The server ID must consist only of letters, decimal digits,\n"
                    "   dot, hyphen and underscore.\n"},
      {"a/@h", d + " has an empty protocol field following \"/\".\n"},
      {"a/foo:x@h", d + " contains an unknown security method of \"foo\".\n"
                        "   Known methods are [None,SHA-AES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256].\n"},
      {"[fe80::1", d + " has a missing ']' for a literal IPv6 address.\n"},
      {"[fe80]", d + " contains an invalid literal IPv6 address.\n"},
      {"[fe80::g1]", d + " contains an invalid literal IPv6 address.\n"},
      {"[::1]x", d + " contains an invalid literal IPv6 address.\n"},
      {"a@", d + " has a domain name component that is empty.\n"
                 "   If you specify networking syntax you must specify a domain or IP address.\n"},
      {":80", d + " has a domain name component that is empty.\n"
                  "   If you specify networking syntax you must specify a domain or IP address.\n"},
      {"ho_st", d + " has a domain component that contains an invalid character.\n"
                    "   The domain argument must consist only of letters, decimal digits,\n"
                    "   dot, and hyphen.\n"},
      {"h:1:2", d + " has two colons to the right of the @ character.\n"},
      {"h:", d + " has an error in its port component.\n   Empty decimal constant.\n"},
      {"h:8x", d + " has an error in its port component.\n   Bad decimal constant.\n"},
      {"h:65536", d + " has an error in its port component.\n   Decimal constant is too large.\n"},
      {"h/f", "S: You cannot specify a file or a directory in the Network (N) argument.\n"},
  };
  const std::string node_help = help(BV_ARG_NODE, 'N');
  for (const Case& c : cases) {
    Fixture f;
    // Sets the value and the sign 'Y' directly, so the text reaches the parser without passing
    // through cl_par.
    cl_set(f.cl, 'N', 'Y', c.text);
    EXPECT_FALSE(cl_get_network_argument(f.os, f.cl, f.report, &f.remote, BV_ARG_NODE, 'N')) << c.text;
    // Comparing the whole output proves that the problem is reported once and is followed by the
    // node help once.
    EXPECT_EQ(f.output(), c.lines + node_help) << c.text;
    EXPECT_EQ(f.report->severe, 1u) << c.text;
    EXPECT_EQ(f.report->fatal, 0u) << c.text;
  }
}

TEST(BvArgTest, NetworkParameterSign) {
  bv_test_core_init();
  const std::string value_needs_on =
      "S: You can only provide a value for the network (N) argument if you have\n"
      "   turned the argument on. Use the form +N<node> rather than =N<node>\n"
      "   or -N<node>.\n";
  struct Case {
    const char* line;
    bool ok;
    std::string output;
    const char* domain;
  };
  // The empty line and "-N" both mean no networking and succeed silently. A value without the plus
  // sign is an error, and so is the plus sign without a value.
  const Case cases[] = {
      {"", true, "", ""},
      {"-N", true, "", ""},
      {"=Nhost", false, value_needs_on, ""},
      {"-Nhost", false, value_needs_on, ""},
      {"+N", false, "S: If you turn on the Network (N) argument, you must specify\n   a network node.\n", ""},
      {"+Nhost:7", true, "", "host"},
  };
  const std::string node_help = help(BV_ARG_NODE, 'N');
  for (const Case& c : cases) {
    Fixture f;
    f.line(c.line);
    EXPECT_EQ(cl_get_network_argument(f.os, f.cl, f.report, &f.remote, BV_ARG_NODE, 'N'), c.ok) << c.line;
    // A row with no expected text must print nothing at all, not even the help.
    EXPECT_EQ(f.output(), c.output.empty() ? "" : c.output + node_help) << c.line;
    EXPECT_EQ(f.report->severe, c.ok ? 0u : 1u) << c.line;
    EXPECT_STREQ(rope_data(f.remote.domain), c.domain) << c.line;
  }
  Fixture f;
  // The equals sign would be refused for a node parameter, but in file mode the sign is not
  // examined. The path keeps its first slash because a second one follows later.
  f.line("=Pvs@h/some/file");
  EXPECT_TRUE(cl_get_network_argument(f.os, f.cl, f.report, &f.remote, BV_ARG_FILE, 'P'));
  EXPECT_STREQ(rope_data(f.remote.path), "/some/file");
}

TEST(BvArgTest, CombinesFirstArgumentAndNetworkParameter) {
  bv_test_core_init();
  struct Case {
    const char* line;
    int mode;
    bool ok;
    bool network;
    const char* domain;
    const char* path;
    std::string output_start;
  };
  // Parameter 1 is the word after "prog". The rows refused for their @ or N combination end before
  // any parsing, so domain and path stay empty; the last row fails later and already has its path.
  const Case cases[] = {
      {"prog vs@h/f", 1, true, true, "h", "f", ""},
      {"prog file +Nh:5", 1, true, true, "h", "file", ""},
      {"prog file", 1, true, false, "", "file", ""},
      {"prog a@b@c", 3, false, false, "", "",
       "S: The first argument contains more than one occurrence of the @ character.\n"
       "   The @ character is optionally used in the first argument to specify\n"
       "   a virtual server (as well as a dir or file path), so there may only be one @.\n"},
      {"prog vs@h +Nq", 1, false, false, "", "",
       "S: The first argument contains an occurence of the @ character which implies\n"
       "   that the network syntax is being invoked, but the Network (N) argument is\n"
       "   also given. Please specify network information in only one place.\n"},
      {"prog vs@h -N", 2, false, false, "", "",
       "S: The first argument contains an occurrence of the @ character which implies\n"
       "   that the network syntax is being invoked, but the Network (N) argument is\n"
       "   given as off (-N). Please specify network information in only one place.\n"},
      {"prog file +N", 1, false, false, "", "file", "S: If you turn on the Network (N) argument"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.line(c.line);
    // Both start as true, so finding false afterwards proves that the function wrote them, on its
    // failure paths as well.
    bool network = true, empty = true;
    EXPECT_EQ(bv_arg_process_network_combo(f.os, f.cl, f.report, &f.remote, &network, &empty, c.mode), c.ok)
        << c.line;
    EXPECT_EQ(network, c.network) << c.line;
    EXPECT_FALSE(empty) << c.line;
    EXPECT_STREQ(rope_data(f.remote.domain), c.domain) << c.line;
    EXPECT_STREQ(rope_data(f.remote.path), c.path) << c.line;
    // Only the beginning is compared, because the message of the last row runs on and is followed
    // by the help text.
    EXPECT_EQ(f.output().substr(0, c.output_start.size()), c.output_start) << c.line;
    EXPECT_EQ(f.report->severe, c.ok ? 0u : 1u) << c.line;
  }
  Fixture f;
  bool network, empty;
  // Mode 4 is valid for the help text but must be stopped here.
  EXPECT_BV_ASSERT(bv_arg_process_network_combo(f.os, f.cl, f.report, &f.remote, &network, &empty, 4),
                   "bv_arg_process_network_combo: mode");
}

TEST(BvArgTest, NeverFailsOnArbitraryRemoteText) {
  bv_test_core_init();
  // Made up of the separators plus a few valid and invalid field characters, so short random
  // strings often reach the deeper branches of the parser.
  const char alphabet[] = "@/:[]a9.-_ fFx\t";
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 random(148);
  for (int round = 0; round < 5000; round++) {
    std::string text;
    int length = static_cast<int>(random() % 20);
    // The size of the array includes the terminating zero, which the minus one keeps out of the
    // choice.
    for (int i = 0; i < length; i++) text += alphabet[random() % (sizeof alphabet - 1)];
    Fixture f;
    // round % 4 goes through modes 0 to 3, the range the parser accepts without an assertion.
    bool ok = bv_arg_parse_remote(f.os, f.report, "First argument", &f.remote, round % 4, 'N', text.c_str());
    EXPECT_EQ(f.report->severe, ok ? 0u : 1u) << text;
  }
}

TEST(BvArgTest, MemoryAndHugePageLimits) {
  bv_test_core_init();
  const std::string m_amount =
      "F: The memory limit argument (M) requires a memory limit amount.\n   For example:\n"
      "      +M5000 for 5000 bytes\n      +M100M for 100MB\n      +M2G   for 2GB\n   Aborting...\n";
  const std::string h_amount =
      "F: The huge page memory limit argument (H) requires a memory limit amount.\n   For example:\n"
      "      +H5000 for 5000 bytes\n      +H100M for 100MB\n      +H2G   for 2GB\n   Aborting...\n";
  struct Case {
    char which;
    const char* line;
    bool ok;
    uint64_t limit;
    std::string output;
  };
  // Suffixes count in powers of 1024: 100M is 100 * 1024 * 1024 = 104857600 and 2G is 2147483648.
  // 1K is 1024, below the minimum of 4096 passed in the loop, so it is refused. The 0 in the
  // failing rows is a filler that is not compared.
  const Case cases[] = {
      {'M', "+M100M", true, 104857600, ""},
      {'M', "+M5000", true, 5000, ""},
      {'M', "-M", true, UINT64_MAX, ""},
      {'M', "", true, 777777, ""},
      {'M', "-M5", false, 0, "F: Arguments to (-M) are not permitted (use (+M) instead).\n   Aborting...\n"},
      {'M', "+M", false, 0, m_amount},
      {'M', "+Mlots", false, 0, m_amount},
      {'M', "+M1K", false, 0,
       "F: The memory limit argument (M) is too low. The minimum memory limit   is 4096 bytes.\n"},
      {'H', "+H2G", true, 2147483648u, ""},
      {'H', "-H", true, 0, ""},
      {'H', "", true, 333, ""},
      {'H', "-H1", false, 0, "F: Arguments to (-H) are not permitted (use (+H) instead).\n   Aborting...\n"},
      {'H', "+H", false, 0, h_amount},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.line(c.line);
    uint64_t limit = 0;
    bool ok = c.which == 'M' ? bv_arg_memory_limit(f.os, f.cl, f.report, 4096, 777777, &limit)
                             : bv_arg_huge_page_limit(f.os, f.cl, f.report, 333, &limit);
    EXPECT_EQ(ok, c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(limit, c.limit) << c.line;
    }
    EXPECT_EQ(f.output(), c.output) << c.line;
    EXPECT_EQ(f.report->fatal, c.ok ? 0u : 1u) << c.line;
  }
  // Kept out of the table because the parser's own explanation ends the message, so just the fixed
  // beginning is compared.
  Fixture f;
  f.line("+Hzz");
  uint64_t limit = 0;
  EXPECT_FALSE(bv_arg_huge_page_limit(f.os, f.cl, f.report, 333, &limit));
  EXPECT_EQ(f.output().rfind("F: Failed to parse the huge page memory limit argument (+H).\n   ", 0), 0u)
      << f.output();
  EXPECT_EQ(f.report->fatal, 1u);
}

TEST(BvArgTest, BoundedNumbers) {
  bv_test_core_init();
  Fixture f;
  // S is left off the line on purpose of the table below: it reads as an empty value and is
  // reported with the sign =.
  f.line("+P5 =Q11 -Rx +D0.5 +E2.5");
  uint32_t u = 0;
  EXPECT_EQ(bv_arg_get_u32_range(f.cl, "Port", 'P', 1, 10, &u), nullptr);
  EXPECT_EQ(u, 5u);
  struct Case {
    char name;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {'Q', "Parsed value must be at least 1, but no greater than 10, not (11).", "Error parsing Count argument (=Q)."},
      {'R', "Bad decimal constant.", "Error parsing Count argument (-R)."},
      {'S', "Empty decimal constant.", "Error parsing Count argument (=S)."},
  };
  for (const Case& c : cases) {
    error_stack* es = bv_arg_get_u32_range(f.cl, "Count", c.name, 1, 10, &u);
    // Stops the test here on a null pointer, since the lines that follow read from the stack.
    ASSERT_NE(es, nullptr) << c.name;
    EXPECT_EQ(errstack_code(es), 50003);
    ASSERT_EQ(errstack_line_count(es), 2u);
    EXPECT_STREQ(errstack_line(es, 0), c.first);
    EXPECT_STREQ(errstack_line(es, 1), c.second);
    errstack_destroy(es);
  }
  double v = 0;
  EXPECT_EQ(bv_arg_get_double_range(f.cl, "Ratio", 'D', 0.25, 1.0, &v), nullptr);
  // An exact comparison is fine because 0.5 has an exact binary representation.
  EXPECT_EQ(v, 0.5);
  error_stack* es = bv_arg_get_double_range(f.cl, "Ratio", 'E', 0.25, 1.0, &v);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50003);
  // The bounds were passed as 0.25 and 1.0; %g drops the trailing zero, hence "1".
  EXPECT_STREQ(errstack_line(es, 0), "Parsed value must be at least 0.25, but no greater than 1, not 2.5.");
  EXPECT_STREQ(errstack_line(es, 1), "Error parsing Ratio argument (+E).");
  errstack_destroy(es);
}

TEST(BvArgTest, CredentialFromEnvironment) {
  bv_test_core_init();
  setenv("VV_ARG_TEST_CREDENTIAL", "from-env", 1);
  rope* credential = rope_create_from_text("");
  // With the prompt off and the rope empty, the environment is the one source left.
  EXPECT_TRUE(bv_arg_get_credential(credential, false, "Source", "VV_ARG_TEST_CREDENTIAL"));
  EXPECT_STREQ(rope_data(credential), "from-env");
  rope_set_text(credential, "given");
  // The prompt is on, but the rope is already filled, so the terminal is not read and the test
  // cannot wait for input. The environment variable is still set and must not replace "given".
  EXPECT_TRUE(bv_arg_get_credential(credential, true, "Source", "VV_ARG_TEST_CREDENTIAL"));
  EXPECT_STREQ(rope_data(credential), "given");
  rope_destroy(credential);
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("VV_ARG_TEST_CREDENTIAL");
}

}  // namespace
