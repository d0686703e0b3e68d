#include "base/event.h"

#include <array>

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

namespace detail {
constinit const PermanentEvent g_permissions_granted{payload::PermissionsGranted{}};
}  // namespace detail

}  // namespace quorvel
