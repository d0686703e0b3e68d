// The rules of the accessibility-bus source as pure logic: which names are
// captions, how a frame's name becomes a title, and who the current
// speakers are as captions grow (a clock passed in).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/atspi/people.h"

namespace quorvel::atspi {
namespace {

using namespace std::chrono_literals;

TEST(Captions, AreNamedByACaptionsWordOfAnyListedLanguage) {
  const std::pair<const char*, bool> cases[] = {
      {"Captions", true},          {"Live CAPTIONS", true},   {"Sottotitoli", true},
      {"Untertitel", true},        {"Sous-titres", true},     {"Subtítulos", true},
      {"Legendas", true},          {"字幕", true},            {"Subtitles", true},
      {"Participants", false},     {"Chat", false},           {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(names_captions(name), expected) << name;
}

TEST(FrameTitle, DropsTheTabsSoundStateAndSkipsTheSharingIndicator) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Meet - Weekly sync - Audio playing - Chromium", "Meet - Weekly sync - Chromium"},
      {"Meet \xE2\x80\x93 Weekly sync - Microphone recording - Chromium",
       "Meet \xE2\x80\x93 Weekly sync - Chromium"},
      {"Meet - Weekly sync - Audio playing", "Meet - Weekly sync"},
      // Only a whole state: a title that goes on after the words keeps them.
      {"Meet - Audio playingfield review - Chromium", "Meet - Audio playingfield review - Chromium"},
      {"Firefox \xE2\x80\x94 Sharing Indicator", std::nullopt},
      {"Retro \xE2\x80\x94 Mozilla Firefox", "Retro \xE2\x80\x94 Mozilla Firefox"},
  };
  for (const auto& [frame, expected] : cases) EXPECT_EQ(frame_title(frame), expected) << frame;
}

using Caption = SpeakerList::Caption;
using Names = std::vector<std::string>;

TEST(SpeakerList, NamesWhoseCaptionGrewMostRecentFirstThenNobody) {
  SpeakerList list;
  const auto t0 = Clock::time_point{} + 100s;
  // At first sight only the last caption counts as just said: the ones
  // above it were said before the area was found.
  EXPECT_TRUE(list.update({{"/0", "Carol", "earlier"}, {"/1", "Alice", "hello"}}, t0));
  EXPECT_EQ(list.current(), Names{"Alice"});
  // The same text again changes nothing.
  EXPECT_FALSE(list.update({{"/0", "Carol", "earlier"}, {"/1", "Alice", "hello"}}, t0 + 250ms));
  // Bob starts while Alice's caption still counts: Bob first.
  EXPECT_TRUE(list.update({{"/1", "Alice", "hello"}, {"/2", "Bob", "hi"}}, t0 + 500ms));
  EXPECT_EQ(list.current(), (Names{"Bob", "Alice"}));
  // Alice's text grows again: she is the most recent.
  EXPECT_TRUE(list.update({{"/1", "Alice", "hello all"}, {"/2", "Bob", "hi"}}, t0 + 750ms));
  EXPECT_EQ(list.current(), (Names{"Alice", "Bob"}));
  // 1.5 s after Bob's last change he is no longer speaking.
  EXPECT_FALSE(list.expire(t0 + 1900ms));
  EXPECT_TRUE(list.expire(t0 + 2100ms));
  EXPECT_EQ(list.current(), Names{"Alice"});
  EXPECT_TRUE(list.expire(t0 + 2300ms));
  EXPECT_EQ(list.current(), Names{});
  EXPECT_FALSE(list.expire(t0 + 5s));
}

TEST(SpeakerList, ANewBlockOfTheSameSpeakerKeepsOneEntryAndOldBlocksMayGo) {
  SpeakerList list;
  const auto t0 = Clock::time_point{} + 100s;
  list.update({{"/1", "Zoë Ünal", "ciao"}}, t0);
  // The area dropped the first block and shows a new one of the same name.
  EXPECT_FALSE(list.update({{"/2", "Zoë Ünal", "di nuovo"}}, t0 + 250ms));
  EXPECT_EQ(list.current(), Names{"Zoë Ünal"});
  // A block whose name arrived before its text is nobody speaking yet.
  EXPECT_FALSE(list.update({{"/2", "Zoë Ünal", "di nuovo"}, {"/3", "中村", ""}}, t0 + 500ms));
  EXPECT_TRUE(list.update({{"/2", "Zoë Ünal", "di nuovo"}, {"/3", "中村", "はい"}}, t0 + 750ms));
  EXPECT_EQ(list.current(), (Names{"中村", "Zoë Ünal"}));
}

}  // namespace
}  // namespace quorvel::atspi
