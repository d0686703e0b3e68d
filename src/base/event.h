// The events a recorder delivers to its handlers.
//
// An Event is a tagged value: its kind and exactly the payload of that kind.
// Kind numbers and enumeration numbers are part of the C ABI and of the
// Python dictionaries, so their order here is fixed for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

enum class EventKind : std::uint8_t {
  PermissionStatus = 0,
  PermissionsGranted = 1,
  MeetingDetected = 2,
  MeetingUpdated = 3,
  MeetingEnded = 4,
  RecordingStarted = 5,
  RecordingEnded = 6,
  RecordingReady = 7,
  CaptureStatus = 8,
  Error = 9,
  SpeakerChanged = 10,
};
inline constexpr int kEventKindCount = 11;

enum class Permission : std::uint8_t { Microphone = 0, ScreenCapture = 1, Accessibility = 2 };
enum class PermissionState : std::uint8_t { Granted = 0, NotRequested = 1, Denied = 2 };
enum class CaptureKind : std::uint8_t { Audio = 0, Video = 1 };

// Names as handlers see them ("MeetingDetected", "NotRequested", ...).
std::string_view name(EventKind kind) noexcept;
std::string_view name(Permission value) noexcept;
std::string_view name(PermissionState value) noexcept;
std::string_view name(CaptureKind value) noexcept;

template <typename Enum>
constexpr int number(Enum value) noexcept {
  return static_cast<int>(value);
}

// A file-system path: bytes that need not be valid UTF-8.
using Path = std::filesystem::path;

// Payloads, one struct per kind, named after it.
namespace payload {
struct PermissionStatus {
  Permission permission;
  PermissionState status;
};
struct PermissionsGranted {};
struct MeetingDetected {
  std::string app;
  std::uint32_t pid;
};
struct MeetingUpdated {
  std::string app;
  std::string title;
};
struct MeetingEnded {
  std::string app;
};
struct RecordingStarted {
  std::string app;
};
struct RecordingEnded {
  std::string app;
};
struct RecordingReady {
  std::string app;
  Path mixed_path;
  Path others_path;
  Path self_path;
};
struct CaptureStatus {
  CaptureKind capture_kind;
  bool capturing;
};
struct Error {
  std::string message;
};
struct SpeakerChanged {
  std::string app;
  std::vector<std::string> speakers;
};
}  // namespace payload

class Event {
 public:
  // Alternative order equals EventKind order: the variant index is the kind.
  using Payload = std::variant<payload::PermissionStatus, payload::PermissionsGranted,
                               payload::MeetingDetected, payload::MeetingUpdated,
                               payload::MeetingEnded, payload::RecordingStarted,
                               payload::RecordingEnded, payload::RecordingReady,
                               payload::CaptureStatus, payload::Error,
                               payload::SpeakerChanged>;

  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  constexpr explicit Event(P&& p) : payload_(std::forward<P>(p)) {}

  // The one shared, immutable PermissionsGranted event. Never destroyed, so
  // threads that outlive static destruction may still emit it; built at
  // compile time, so reaching it is one address, with no guard of a static
  // in front of it.
  static const Event& permissions_granted() noexcept;

  EventKind kind() const noexcept { return static_cast<EventKind>(payload_.index()); }

  template <typename P>
  const P& as() const {
    return std::get<P>(payload_);
  }
  template <typename P>
  const P* get_if() const noexcept {
    return std::get_if<P>(&payload_);
  }
  const Payload& payload() const noexcept { return payload_; }

 private:
  Payload payload_;
};

static_assert(std::variant_size_v<Event::Payload> == kEventKindCount);

namespace detail {
// Holds an event that is never destroyed.
union PermanentEvent {
  constexpr explicit PermanentEvent(auto payload) : event(std::move(payload)) {}
  ~PermanentEvent() {}
  Event event;
};
// Declared hidden: its address is then a constant of the caller's code.
[[gnu::visibility("hidden")]] extern constinit const PermanentEvent g_permissions_granted;
}  // namespace detail

inline const Event& Event::permissions_granted() noexcept {
  return detail::g_permissions_granted.event;
}

}  // namespace quorvel
