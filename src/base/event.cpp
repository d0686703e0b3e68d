#include "base/event.h"

#include <array>
#include <new>

namespace quorvel {

namespace {
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "PermissionStatus", "PermissionsGranted", "MeetingDetected", "MeetingUpdated",
    "MeetingEnded",     "RecordingStarted",   "RecordingEnded",  "RecordingReady",
    "CaptureStatus",    "Error",              "SpeakerChanged",
};
constexpr std::array<std::string_view, 3> kPermissionNames = {"Microphone", "ScreenCapture",
                                                              "Accessibility"};
constexpr std::array<std::string_view, 3> kPermissionStateNames = {"Granted", "NotRequested",
                                                                   "Denied"};
constexpr std::array<std::string_view, 2> kCaptureKindNames = {"Audio", "Video"};
}  // namespace

std::string_view name(EventKind kind) noexcept { return kKindNames[number(kind)]; }
std::string_view name(Permission value) noexcept { return kPermissionNames[number(value)]; }
std::string_view name(PermissionState value) noexcept {
  return kPermissionStateNames[number(value)];
}
std::string_view name(CaptureKind value) noexcept { return kCaptureKindNames[number(value)]; }

const Event& Event::permissions_granted() noexcept {
  // Built in place and never destroyed: host threads may still emit it while
  // static destructors run at process exit.
  alignas(Event) static unsigned char storage[sizeof(Event)];
  static const Event* const instance = new (storage) Event(payload::PermissionsGranted{});
  return *instance;
}

}  // namespace quorvel
