#include "recorder/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "recorder/event.h"

namespace quorvel::log {

namespace detail {

namespace {
Level from_environment() noexcept {
  const char* value = std::getenv("QUORVEL_LOG");
  if (value == nullptr) return Level::Off;
  if (std::strcmp(value, "debug") == 0) return Level::Debug;
  if (std::strcmp(value, "info") == 0) return Level::Info;
  return Level::Off;
}
}  // namespace

const Level configured_level = from_environment();

}  // namespace detail

void write(Level level, std::string_view line) noexcept {
  if (!enabled(level)) return;
  // A log line must not disturb a caller that reads errno after it.
  const int saved_errno = errno;
  try {
    std::string text;
    text.reserve(line.size() + 16);
    text += level == Level::Debug ? "quorvel[debug]: " : "quorvel: ";
    text += line;
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // stderr closed or full: the line is dropped
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // Out of memory for a log line: dropped.
  }
  errno = saved_errno;
}

namespace {

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Event& event) {
  std::string line = "event ";
  line += name(event.kind());
  std::visit(
      [&line](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (requires { p.app; }) line += " app=" + in_quotes(p.app);
        if constexpr (std::is_same_v<P, payload::MeetingDetected>) {
          line += " pid=" + std::to_string(p.pid);
        } else if constexpr (std::is_same_v<P, payload::MeetingUpdated>) {
          line += " title=" + in_quotes(p.title);
        } else if constexpr (std::is_same_v<P, payload::RecordingReady>) {
          line += " mixed=" + in_quotes(p.mixed_path.string()) +
                  " others=" + in_quotes(p.others_path.string()) +
                  " self=" + in_quotes(p.self_path.string());
        } else if constexpr (std::is_same_v<P, payload::CaptureStatus>) {
          line += std::string(" capture_kind=") += name(p.capture_kind);
          line += p.capturing ? " capturing=true" : " capturing=false";
        } else if constexpr (std::is_same_v<P, payload::Error>) {
          line += " message=" + in_quotes(p.message);
        } else if constexpr (std::is_same_v<P, payload::PermissionStatus>) {
          line += std::string(" permission=") += name(p.permission);
          line += std::string(" status=") += name(p.status);
        } else if constexpr (std::is_same_v<P, payload::SpeakerChanged>) {
          line += " speakers=" + std::to_string(p.speakers.size());
        }
      },
      event.payload());
  return line;
}

}  // namespace quorvel::log
