#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/event.h"
#include "base/utf8.h"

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

namespace {

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  // The way the systemd journal escapes (C escapes, \xNN for the rest): a
  // name a client chose can neither end the record nor drive the terminal.
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_hex(out, c); break;
      }
      text.remove_prefix(1);
      continue;
    }
    const int length = utf8_sequence(text);
    const auto n = static_cast<std::size_t>(length < 0 ? -length : length);
    // Ill-formed bytes, and the C1 controls (U+0080..U+009F, CSI among
    // them), byte by byte.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (length < 0 || c1) {
      for (std::size_t i = 0; i < n; ++i) append_hex(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void write(Level level, std::string_view line) noexcept {
  if (!enabled(level)) return;
  // A log line must not disturb a caller that reads errno after it.
  const int saved_errno = errno;
  try {
    std::string text;
    text.reserve(line.size() + 16);
    text += level == Level::Debug ? "quorvel[debug]: " : "quorvel: ";
    append_escaped(text, line);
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
