/*
 * Exercises the store through real files: each test gets a new store and its own temporary file,
 * writes parameters into it, loads it, and checks values, error codes and full error texts. The
 * cases cover key building and integer bounds, what survives a failed load and who is notified,
 * and the order of the documentation list. The store is process-wide, so the fixture has to
 * finalise it before the next test can initialise it again.
 */
#include "lib_brisvane_c/bv_kvparam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

class KvparamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    bv_kvparam_initialise();
    // A writable array, because mkstemp replaces the X characters in place; the resulting name is
    // kept in path_ and the descriptor is not needed.
    char tmpl[] = "/tmp/kvparamXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    bv_kvparam_finalise();
    unlink(path_.c_str());
  }
  void write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Destroys the stack after rendering it, so a test must read the error code before calling this.
  static std::string text(error_stack* es) {
    std::string s = errstack_to_text(es, 3);
    errstack_destroy(es);
    return s;
  }
  std::string path_;
};

struct Counter : bv::kvparam::INotify {
  int calls = 0;
  void notify() override { ++calls; }
};

TEST_F(KvparamTest, LoadsSectionsAndReadsIntegers) {
  // The first line stands outside a section and is read by its bare name; "dup" is given twice to
  // show that the later value wins.
  write("top = 1\n[blocklet_extractor]\nthread_count = 4\nword = many\ndup = a\ndup = b\nbig = 99\n");
  ASSERT_EQ(bv_kvparam_load_file(path_.c_str()), nullptr);
  EXPECT_EQ(bv::kvparam::get_integer("blocklet_extractor.thread_count", 0, INT64_MAX), 4);
  EXPECT_EQ(bv::kvparam::get_integer("top", 0, 1), 1);
  rope* dup = bv_kvparam_get_rope("blocklet_extractor.dup");
  EXPECT_STREQ(rope_data_const(dup), "b");
  rope_destroy(dup);
  EXPECT_EQ(bv_kvparam_get_rope("missing"), nullptr);

  // Read with the range 0 to 10: "many" fails in the conversion, 99 in the bounds check, and an
  // unset key before either, hence its single message. The added line comes first in the rendered
  // text, ahead of the cause.
  struct Case {
    const char* key;
    int32_t code;
    const char* text;
  } cases[] = {
      {"blocklet_extractor.word", 50003,
       "Error parsing an integer value for blocklet_extractor.word. String value is \"many\". Bad decimal constant."},
      {"blocklet_extractor.big", 50003,
       "Error parsing an integer value for blocklet_extractor.big. String value is \"99\". Value must be between 0 "
       "and 10, not 99."},
      {"nothing", 50005, "No value found for \"nothing\"."},
  };
  for (const auto& c : cases) {
    try {
      bv::kvparam::get_integer(c.key, 0, 10);
      ADD_FAILURE() << c.key;
    } catch (bv::ErrorStack& e) {
      EXPECT_EQ(errstack_code(e.get()), c.code);
      EXPECT_EQ(text(e.release()), c.text);
    }
  }
  EXPECT_BV_ASSERT(bv::kvparam::get_integer("top", 2, 1), "min (2) must be <= max (1).");
}

TEST_F(KvparamTest, LoadErrorsKeepOrReplaceParametersAsSpecified) {
  write("a = 1\n");
  ASSERT_EQ(bv_kvparam_load_file(path_.c_str()), nullptr);
  Counter sub;
  bv::kvparam::subscribe(&sub);
  // The second call adds no second entry but still notifies at once, which gives the two calls
  // expected below.
  bv::kvparam::subscribe(&sub);
  EXPECT_EQ(sub.calls, 2);

  error_stack* missing = bv_kvparam_load_file("/nonexistent/params");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(errstack_code(missing), 50005);
  EXPECT_NE(text(missing).find("Unable to open \"/nonexistent/params\"."), std::string::npos);
  EXPECT_EQ(bv::kvparam::get_integer("a", 0, 9), 1);  // untouched

  write("b = 2\nno delimiter here\nc = " + std::string(300, '3') + "\nd = 4\n");
  error_stack* bad = bv_kvparam_load_file(path_.c_str());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(errstack_code(bad), 50003);
  EXPECT_EQ(text(bad), "Error parsing " + path_ + ":2.");
  EXPECT_EQ(sub.calls, 2);  // not notified after a failed load
  EXPECT_EQ(bv_kvparam_get_rope("a"), nullptr);
  EXPECT_EQ(bv_kvparam_get_rope("c"), nullptr);  // the overlong line is not split into values
  EXPECT_EQ(bv::kvparam::get_integer("d", 0, 9), 4);

  write("e = 5\n");
  ASSERT_EQ(bv_kvparam_load_file(path_.c_str()), nullptr);
  EXPECT_EQ(sub.calls, 3);  // stored once, notified once per load
  bv::kvparam::unsubscribe(&sub);
}

void print_a(o_stream* os) { os_write_text(os, "A"); }
void print_b(o_stream* os) { os_write_text(os, "B"); }

// Registers a and then b, so b prints first, with the blank line between the texts but not before
// the first or after the last. The exact comparison needs a list with no other records in it. Both
// records live on the stack and must be unregistered before the test ends.
TEST_F(KvparamTest, DocumentationListNewestFirst) {
  rope* r = rope_create_from_text(nullptr);
  o_stream* os = os_create();
  os_att_rope(os, r);
  bv::kvparam::kvparam_doco a{}, b{};
  bv::kvparam::register_doc(&a, print_a);
  bv::kvparam::register_doc(&b, print_b);
  bv_kvparam_print_docs(os);
  EXPECT_STREQ(rope_data_const(r), "B\n\nA");
  bv::kvparam::unregister_doc(&b);
  // Printing appends to the rope, so it is emptied before each new comparison.
  rope_clear(r);
  bv_kvparam_print_docs(os);
  EXPECT_STREQ(rope_data_const(r), "A");
  bv::kvparam::unregister_doc(&a);
  EXPECT_BV_ASSERT(bv::kvparam::unregister_doc(&a), "Couldn't find this doco struct in central list.");
  rope_clear(r);
  bv_kvparam_print_docs(os);
  EXPECT_NE(std::string(rope_data_const(r)).find("does not have any kvparams documented."), std::string::npos);
  os_destroy(os);
  rope_destroy(r);
}

}  // namespace
