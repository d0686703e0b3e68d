// Texts from outside made valid and cut where a character ends, and the
// log's escaping of them.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

TEST(ValidUtf8, RepairsAndCuts) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string kKai = "\xE4\xBC\x9A";  // 会, three bytes
  const struct {
    const char* what;
    std::string in;
    std::size_t most;
    std::string out;
  } cases[] = {
      {"valid text is kept", "Weekly sync " + kKai, 100, "Weekly sync " + kKai},
      {"0xFF", "a\xFF" "b", 100, "a" + kFffd + "b"},
      {"a lone continuation byte", "\x80", 100, kFffd},
      {"an overlong slash", "\xC0\xAF", 100, kFffd + kFffd},
      {"a surrogate", "\xED\xA0\x80", 100, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 100, kFffd + kFffd + kFffd + kFffd},
      {"a truncated sequence is one subpart", "x\xF0\x9F\x98", 100, "x" + kFffd},
      {"a bad third byte", "\xE4\xBC" "A", 100, kFffd + "A"},
      {"cut before a character that would not fit", "ab" + kKai, 4, "ab"},
      {"cut at a character's end", "a" + kKai + "b", 4, "a" + kKai},
      {"a replacement is not split either", "ab\xFF", 4, "ab"},
      {"a character the source split is dropped", "ab" + kKai.substr(0, 2), 2, "ab"},
      {"nothing fits", kKai, 2, ""},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string out = valid_utf8(c.in, c.most);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_TRUE(is_valid_utf8(out)) << c.what;
  }
}

TEST(ValidUtf8, AnOversizedTitleIsCutToTheLimitAtABoundary) {
  std::string title;
  while (title.size() < 1'200'000) title += "a" + std::string("\xE4\xBC\x9A");
  const std::string out = valid_utf8(title);
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_LE(out.size(), kMostOutsideTextBytes);
  EXPECT_GT(out.size(), kMostOutsideTextBytes - 4);
  EXPECT_EQ(title.compare(0, out.size(), out), 0);
}

}  // namespace
}  // namespace quorvel

namespace quorvel::log {
namespace {

TEST(LogEscape, OneRecordIsOneLineAndDrivesNoTerminal) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, caf\xC3\xA9 \xE4\xBC\x9A", "plain text, caf\xC3\xA9 \xE4\xBC\x9A"},
      {"a\n quorvel: event RecordingReady", "a\\n quorvel: event RecordingReady"},
      {"\r\t", "\\r\\t"},
      {"\x1B[2J", "\\x1b[2J"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x7F", "\\x7f"},
      {"\xC2\x9B" "2J", "\\xc2\\x9b2J"},  // CSI, a C1 control
      {"\xFF\xE4\xBC", "\\xff\\xe4\\xbc"},
      {"\xC2\xA0", "\xC2\xA0"},  // no-break space is text
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out.find_first_of(std::string("\n\r\x1B\0", 4)), std::string::npos);
  }
}

TEST(LogEscape, AQuotedFieldEndsWhereItsTextEnds) {
  EXPECT_EQ(in_quotes("Zoom"), "\"Zoom\"");
  EXPECT_EQ(in_quotes("x\" mixed=\"/tmp/forged.wav"), "\"x\\\" mixed=\\\"/tmp/forged.wav\"");
  EXPECT_EQ(in_quotes("back\\slash"), "\"back\\\\slash\"");
}

}  // namespace
}  // namespace quorvel::log
