#include <gtest/gtest.h>

#include "base/error.h"
#include "base/event.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

struct DisplayCase {
  const char* label;
  RecorderError error;
  std::string expected;
};

TEST(RecorderError, DisplayTextOfEveryVariant) {
  const DisplayCase cases[] = {
      {"already started", error::AlreadyStarted{}, "monitor already started"},
      {"platform init", error::PlatformInit{"no tap"}, "platform init failed: no tap"},
      {"platform init, empty", error::PlatformInit{""}, "platform init failed: "},
      {"recording failed", error::RecordingFailed{"disk full"}, "recording failed: disk full"},
      {"recording failed, empty", error::RecordingFailed{""}, "recording failed: "},
      {"os too old", error::OsVersionTooOld{13, 5},
       "macOS 14.2+ required for system audio tap (running 13.5)"},
      {"os too old, extremes", error::OsVersionTooOld{4294967295u, 0},
       "macOS 14.2+ required for system audio tap (running 4294967295.0)"},
      {"permission denied", error::PermissionDenied{},
       "permission denied \xE2\x80\x94 check Screen Recording / Microphone in System Settings"},
      {"unsupported", error::Unsupported{"system audio tap not yet implemented on this platform"},
       "system audio tap not yet implemented on this platform"},
      {"unsupported, empty", error::Unsupported{""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.expected) << c.label;
  }
  EXPECT_EQ(RecorderError(error::PermissionDenied{}).display().size(), 76u);
}

TEST(RecorderError, StatusCarriesTheError) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  Status failed = RecorderError(error::AlreadyStarted{});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<error::AlreadyStarted>());
}

TEST(Event, KindNumbersNamesAndPayloads) {
  const struct {
    Event event;
    int number;
    std::string_view name;
  } cases[] = {
      {Event(payload::PermissionStatus{Permission::Microphone, PermissionState::Granted}), 0,
       "PermissionStatus"},
      {Event(payload::PermissionsGranted{}), 1, "PermissionsGranted"},
      {Event(payload::MeetingDetected{"zoom", 1}), 2, "MeetingDetected"},
      {Event(payload::MeetingUpdated{"zoom", "t"}), 3, "MeetingUpdated"},
      {Event(payload::MeetingEnded{"zoom"}), 4, "MeetingEnded"},
      {Event(payload::RecordingStarted{"zoom"}), 5, "RecordingStarted"},
      {Event(payload::RecordingEnded{"zoom"}), 6, "RecordingEnded"},
      {Event(payload::RecordingReady{"zoom", "a", "b", "c"}), 7, "RecordingReady"},
      {Event(payload::CaptureStatus{CaptureKind::Video, true}), 8, "CaptureStatus"},
      {Event(payload::Error{"m"}), 9, "Error"},
      {Event(payload::SpeakerChanged{"zoom", {}}), 10, "SpeakerChanged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.event.kind()), c.number) << c.name;
    EXPECT_EQ(name(c.event.kind()), c.name);
  }
  EXPECT_EQ(Event(payload::MeetingDetected{"zoom", 4294967295u})
                .as<payload::MeetingDetected>()
                .pid,
            4294967295u);
}

TEST(Event, EnumerationNumbersAndNames) {
  const struct {
    int number;
    std::string_view name;
    int expected_number;
    std::string_view expected_name;
  } cases[] = {
      {number(Permission::Microphone), name(Permission::Microphone), 0, "Microphone"},
      {number(Permission::ScreenCapture), name(Permission::ScreenCapture), 1, "ScreenCapture"},
      {number(Permission::Accessibility), name(Permission::Accessibility), 2, "Accessibility"},
      {number(PermissionState::Granted), name(PermissionState::Granted), 0, "Granted"},
      {number(PermissionState::NotRequested), name(PermissionState::NotRequested), 1,
       "NotRequested"},
      {number(PermissionState::Denied), name(PermissionState::Denied), 2, "Denied"},
      {number(CaptureKind::Audio), name(CaptureKind::Audio), 0, "Audio"},
      {number(CaptureKind::Video), name(CaptureKind::Video), 1, "Video"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.number, c.expected_number) << c.expected_name;
    EXPECT_EQ(c.name, c.expected_name);
  }
}

TEST(Event, PermissionsGrantedIsOneSharedInstance) {
  const Event& a = Event::permissions_granted();
  const Event& b = Event::permissions_granted();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.kind(), EventKind::PermissionsGranted);
}

TEST(Utf8, StrictValidity) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    bool valid;
    const char* label;
  } cases[] = {
      {""sv, true, "empty"},
      {"plain ascii text, longer than eight bytes"sv, true, "ascii"},
      {"caf\xC3\xA9"sv, true, "two-byte"},
      {"\xE2\x80\x94"sv, true, "em dash"},
      {"\xF0\x9F\x8E\xA4"sv, true, "four-byte"},
      {"\xED\x9F\xBF"sv, true, "U+D7FF, last before surrogates"},
      {"\xEE\x80\x80"sv, true, "U+E000, first after surrogates"},
      {"\xF4\x8F\xBF\xBF"sv, true, "U+10FFFF"},
      {"a\0b"sv, true, "NUL is valid UTF-8"},
      {"\xC0\x80"sv, false, "overlong NUL"},
      {"\xC1\xBF"sv, false, "overlong two-byte"},
      {"\xE0\x9F\xBF"sv, false, "overlong three-byte"},
      {"\xF0\x8F\xBF\xBF"sv, false, "overlong four-byte"},
      {"\xED\xA0\x80"sv, false, "U+D800 surrogate"},
      {"\xED\xBF\xBF"sv, false, "U+DFFF surrogate"},
      {"\xF4\x90\x80\x80"sv, false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80"sv, false, "lead F5"},
      {"\xFF"sv, false, "lead FF"},
      {"\x80"sv, false, "lone continuation"},
      {"abcdefgh\xC3"sv, false, "truncated after an ASCII run"},
      {"\xE2\x80"sv, false, "truncated three-byte"},
      {"\xE2\x28\xA1"sv, false, "bad continuation"},
      {"\xF0\x9F\x8E\x28"sv, false, "bad last continuation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
  }
  EXPECT_EQ(path_utf8(Path("/tmp/out")).value_or("?"), "/tmp/out");
  EXPECT_FALSE(path_utf8(Path("/tmp/\xFF")).has_value());
}

}  // namespace
}  // namespace quorvel
