/*
 * Checks LogText on plain paths, forged line breaks, terminal escape sequences, NUL, DEL,
 * backslash, valid multi-byte text, C1 and Unicode line separators, and malformed UTF-8: a stray
 * continuation byte, a truncated sequence, an overlong form and a surrogate.
 */
#include "common/log_text.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(LogText, WritesEveryControlCharacterAndNonUtf8ByteAsAnEscape) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"/files/lib/a.jar", "/files/lib/a.jar"},
      {"/a\n2026-12-14T20:06:08Z 10.0.0.1 GET /b 200 1",
       "/a\\x0A2026-12-14T20:06:08Z 10.0.0.1 GET /b 200 1"},
      {"a\rb\tc\x1b[31md", "a\\x0Db\\x09c\\x1B[31md"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\x5Cslash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"nel\xc2\x85", "nel\\xC2\\x85"},  // U+0085, a C1 line break
      {"csi\xc2\x9b", "csi\\xC2\\x9B"},  // U+009B
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9"},
      {"raw\x9b", "raw\\x9B"},             // no UTF-8
      {"cut\xe2\x82", "cut\\xE2\\x82"},    // a sequence cut short
      {"long\xc0\xaf", "long\\xC0\\xAF"},  // an overlong "/"
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogText(c.text), c.logged) << c.logged;
    // The three-byte string holds newline, carriage return and NUL; none of them may appear in any
    // logged output.
    EXPECT_EQ(LogText(c.text).find_first_of(std::string("\n\r\0", 3)), std::string::npos);
  }
}

}  // namespace
}  // namespace jorv
