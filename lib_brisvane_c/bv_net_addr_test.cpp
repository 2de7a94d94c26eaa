/*
 * Drives address resolution, conversion to text, equality and filter matching through the public
 * functions and checks exact results. The fixture helpers turn numeric text into an address object
 * and back with name lookup switched off, so the filter tables need no name service. Error stacks
 * go to take_text, which renders and destroys them, so a test that wants the code reads it first.
 */
#include "lib_brisvane_c/bv_net_addr.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_net.h"

namespace {

using bv::nettest::take_text;

class NetAddrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }

  // Family 0 lets the text decide between IPv4 and IPv6. A failure is recorded without ending the
  // test and null is returned, so callers that go on to use the address check it.
  static bv_net_addr_t* resolve(const char* text) {
    bv_net_addr_t* addr = nullptr;
    error_stack* es = bv_net_addr_resolve(text, 0, false, &addr);
    EXPECT_EQ(es, nullptr) << text << ": " << take_text(es);
    return addr;
  }

  static std::string numeric(const bv_net_addr_t* addr) {
    rope* text = rope_create_from_text("");
    error_stack* es = bv_net_addr_to_text(addr, 0, text);
    EXPECT_EQ(es, nullptr) << take_text(es);
    std::string out = rope_data(text);
    rope_destroy(text);
    return out;
  }
};

TEST_F(NetAddrTest, ResolveAndConvert) {
  bv_net_addr_t* v4 = resolve("127.0.0.1");
  EXPECT_EQ(bv_net_addr_family(v4), AF_INET);
  EXPECT_EQ(numeric(v4), "127.0.0.1");
  // The numeric text is rebuilt from the address in its shortest form, so 0:0::1 comes back as
  // ::1.
  bv_net_addr_t* v6 = resolve("0:0::1");
  EXPECT_EQ(bv_net_addr_family(v6), AF_INET6);
  EXPECT_EQ(numeric(v6), "::1");
  bv_net_addr_t* same = resolve("127.0.0.1");
  EXPECT_TRUE(bv_net_addr_equal(v4, same));
  EXPECT_FALSE(bv_net_addr_equal(v4, v6));
  bv_net_addr_t* mapped = resolve("::ffff:127.0.0.1");
  EXPECT_FALSE(bv_net_addr_equal(v4, mapped));  // families differ
  for (bv_net_addr_t* a : {v4, v6, same, mapped}) bv_net_addr_destroy(a);

  // A name needs names allowed.
  bv_net_addr_t* addr = reinterpret_cast<bv_net_addr_t*>(0x1);
  error_stack* es = bv_net_addr_resolve("localhost", 0, false, &addr);
  ASSERT_NE(es, nullptr);
  // The pointer was preset to 0x1, so null here proves that the failed call cleared it rather than
  // left it alone.
  EXPECT_EQ(addr, nullptr);
  EXPECT_NE(take_text(es).find("Error resolving address \"localhost\"."), std::string::npos);
  ASSERT_EQ(bv_net_addr_resolve("localhost", AF_INET, true, &addr), nullptr);
  EXPECT_EQ(numeric(addr), "127.0.0.1");
  bv_net_addr_destroy(addr);

  // Starts non-empty to show that a lookup replaces the old text instead of appending to it.
  rope* text = rope_create_from_text("stale");
  int family = 0;
  EXPECT_TRUE(bv_net_addr_lookup_text("::FFFF:0A01:0203", text, &family));
  EXPECT_EQ(family, AF_INET6);
  // The last two groups, 0A01 and 0203, hold the bytes 10, 1, 2 and 3, which appear in dotted
  // form.
  EXPECT_STREQ(rope_data(text), "::ffff:10.1.2.3");
  // In a three-part address the last number fills the final 16 bits, so 2 becomes 0.2.
  EXPECT_TRUE(bv_net_addr_lookup_text("10.1.2", text, &family));
  EXPECT_EQ(family, AF_INET);
  EXPECT_STREQ(rope_data(text), "10.1.0.2");
  EXPECT_FALSE(bv_net_addr_lookup_text("not-an-address", text, &family));
  EXPECT_STREQ(rope_data(text), "");
  rope_destroy(text);
}

int failing_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t,
                        int) {
  return EAI_FAIL;
}

TEST_F(NetAddrTest, ConversionFailureHasItsOwnCode) {
  bv_net_addr_t* addr = resolve("10.1.2.3");
  bv::low::ScopedOverride guard(bv_os_net.getnameinfo, &failing_getnameinfo);
  rope* text = rope_create_from_text("");
  error_stack* es = bv_net_addr_to_text(addr, 1, text);
  ASSERT_NE(es, nullptr);
  // Read before take_text, which destroys the error stack.
  EXPECT_EQ(errstack_code(es), 50011);
  EXPECT_NE(take_text(es).find("Error converting network address."), std::string::npos);
  rope_destroy(text);
  bv_net_addr_destroy(addr);
}

TEST_F(NetAddrTest, LocalNameAndAddress) {
  rope* name = rope_create_from_text("");
  error_stack* es = bv_net_addr_local_name(name);
  // Either the reverse-looked-up name or, on failure, the plain host name.
  EXPECT_GT(rope_length(name), 0u) << take_text(es);
  take_text(es);
  rope_destroy(name);
}

TEST_F(NetAddrTest, FilterMatches) {
  struct Case {
    const char* address;
    const char* filters;
    bool match;
  };
  const Case cases[] = {
      {"10.1.7.9", "*", true},
      {"::1", "*", true},
      {"10.1.7.9", "10.1.*.*", true},
      {"10.2.7.9", "10.1.*.*", false},
      {"10.200.1.1", "10.0.0.0/8", true},
      {"11.0.0.1", "10.0.0.0/8", false},
      {"192.168.7.7", "10.0.0.0/8,192.168.1.5", false},
      {"192.168.1.5", "10.0.0.0/8,192.168.1.5", true},
      {"192.168.1.5", "192.168.1.4/31", true},
      {"192.168.1.6", "192.168.1.4/31", false},
      {"1.2.3.4", "0.0.0.0/0", true},
      // "*" among patterns is a piece of neither family, so it is ignored.
      {"10.1.7.9", "*,192.168.1.5", false},
      {"fe80::1", "fe80::/10", true},
      {"febf::1", "fe80::/10", true},
      {"fec0::1", "fe80::/10", false},
      {"::1", "::1", true},
      {"::2", "::1", false},
      {"2001:db8::5", "*:*:*:*:*:*:*:*", true},
      {"2001:db8::5", "*::*", false},
      {"2001::5", "*::*", true},
      {"2001:DB8::5", "2001:db8::/32", true},
      {"2001:db8::5", "2001:DB8:0:0:0:0:0:5", true},
      // Each address is tested against its own family's patterns only.
      {"::1", "10.0.0.0/8,127.0.0.1", false},
      {"127.0.0.1", "::1,127.0.0.1", true},
      {"::1", "10.0.0.0/8,::1", true},
  };
  for (const Case& c : cases) {
    bv_net_addr_t* addr = resolve(c.address);
    ASSERT_NE(addr, nullptr);
    // Preset to the opposite of the expected answer, so a call that never stores a result fails
    // the row.
    bool matched = !c.match;
    error_stack* es = bv_net_addr_match_filters(addr, c.filters, &matched);
    EXPECT_EQ(es, nullptr) << c.address << " " << c.filters << ": " << take_text(es);
    EXPECT_EQ(matched, c.match) << c.address << " against " << c.filters;
    bv_net_addr_destroy(addr);
  }
}

TEST_F(NetAddrTest, FilterErrors) {
  struct Case {
    const char* address;
    const char* filters;
    int code;
    const char* text;
  };
  // Empty text counts as one empty piece and gives the same error as a trailing comma. "1:2:3" has
  // three of the eight groups and no "::" to fill the rest, and "::10000" is 0x10000, one above
  // the group limit.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1,,10.0.0.2", 50008, "Error parsing filters."},
      {"10.0.0.1", "", 50008, "Check for double commas"},
      {"10.0.0.1", "10.0.0.1,", 50008, "Check for double commas"},
      {"10.0.0.1", "10.0.0.300", -1, "IPv4 field value is greater than 255."},
      {"10.0.0.1", "10.0.0.0/33", -1, "Mask /width value is greater than 32."},
      {"10.0.0.1", "10.0.0", -1, "Expecting \"."},
      {"10.0.0.1", "10.0.0.x", -1, "Expecting a decimal digit"},
      {"10.0.0.1", "10.0.0.1.5", -1, "Expecting EOS or comma."},
      // A later syntax error is reported even after a match.
      {"10.0.0.1", "10.0.0.1,10.0.0.999", -1, "IPv4 field value is greater than 255."},
      {"::1", "1:2:3", 50002, "Missing :: from shorthand IPv6 address"},
      {"::1", "::10000", -1, "IPv6 field value is greater than 0xFFFF."},
      {"::1", "::/129", -1, "Mask /width value is greater than 128."},
      {"::1", "::g", -1, "hexadecimal digit"},
  };
  for (const Case& c : cases) {
    bv_net_addr_t* addr = resolve(c.address);
    ASSERT_NE(addr, nullptr);
    bool matched = false;
    error_stack* es = bv_net_addr_match_filters(addr, c.filters, &matched);
    ASSERT_NE(es, nullptr) << c.filters;
    EXPECT_EQ(errstack_code(es), c.code) << c.filters;
    // Kept in a string because the error stack is gone after this call, while both the search and
    // the failure message need the text.
    const std::string text = take_text(es);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.filters << ": " << text;
    bv_net_addr_destroy(addr);
  }
}

// Filter texts come from configuration files people write: whatever they
// hold gives an answer or an error, never an assertion.
TEST_F(NetAddrTest, MalformedFiltersNeverAssert) {
  // Covers empty pieces, missing parts, nine groups where eight fit, and 99999999999, which
  // exceeds 32 bits. Some entries, such as "::,::", are well formed, so the loop accepts a result
  // as well as an error.
  const char* const filters[] = {
      ",", ":", ".", ":::", "::::::::::::::::", "*,*", "1.2.3.4/", "/8", "1.2.3.4/99999999999",
      ":/", "::/", "::,::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1:2:3:4:5:6:7:8::",
      "1.2.3.4.", "...", "1..2.3", "*.*.*.*/", "99999999999.1.1.1", "::ffff:1.2.3.4", "a.b.c.d",
      "1.2.3.4 ", " 1.2.3.4", "1.2.3.4,:", "g::", "::1/-1", "*:*"};
  AssertTrap trap;
  for (const char* address : {"10.0.0.1", "::1"}) {
    bv_net_addr_t* addr = resolve(address);
    ASSERT_NE(addr, nullptr);
    for (const char* filter : filters) {
      bool matched = false;
      // Reset for each filter: if the call throws, nothing is assigned and take_text receives
      // null, which it accepts.
      error_stack* es = nullptr;
      EXPECT_NO_THROW(es = bv_net_addr_match_filters(addr, filter, &matched))
          << address << " against " << filter;
      take_text(es);
    }
    bv_net_addr_destroy(addr);
  }
}

TEST_F(NetAddrTest, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(bv_net_addr_check(nullptr), "NULL network address object!");
  bv_net_addr_t* addr = resolve("10.0.0.1");
  rope* text = rope_create_from_text("");
  // Kinds 0 and 1 are the valid ones, so 2 is the first value out of range. The cast discards a
  // result marked nodiscard.
  EXPECT_BV_ASSERT((void)bv_net_addr_to_text(addr, 2, text), "Invalid resolve type requested.");
  rope_destroy(text);
  bv_net_addr_destroy(addr);
}

}  // namespace
