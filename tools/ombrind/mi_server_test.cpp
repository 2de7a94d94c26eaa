#include "tools/ombrind/mi_server.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrind {
namespace {

// What a peer sends reaches the log on one line and without terminal
// controls; other bytes, UTF-8 among them, pass as they are.
TEST(LogText, ControlBytesBecomeQuestionMarks) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"mallory\n2026-12-17 00:00:00 ombrind: 127.0.0.1 authenticated as alice",
       "mallory?2026-12-17 00:00:00 ombrind: 127.0.0.1 authenticated as alice"},
      {"a\rb\tc", "a?b?c"},
      {"\x1b[2Kred", "?[2Kred"},
      {"\x01\x1f \x7f~", "?? ?~"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.shown) << c.text;
  EXPECT_EQ(log_text(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(log_text(std::string("x\ny")), "x?y");
}

}  // namespace
}  // namespace ombrind
