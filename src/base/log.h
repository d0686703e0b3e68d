// The library's debug log: lines on stderr that say what it sees and
// decides, for a user asking why nothing is detected.
//
// QUORVEL_LOG=info    connection attempts and their errors, the server
//                     reached, meetings and recordings beginning and ending,
//                     every error;
// QUORVEL_LOG=debug   all that, and every capture and playback stream seen
//                     with the decision taken about it.
// Anything else (or nothing) is off. The variable is read once, when the
// library is loaded; a program changing it later changes nothing.
//
// Off, a log site costs one load and one predictable branch: QV_LOG
// evaluates its text only when the level is enabled. Logging never changes
// behaviour: a failed write is dropped, and write() never throws.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {
class Event;
}

namespace quorvel::log {

enum class Level { Off, Info, Debug };

namespace detail {
// The level from QUORVEL_LOG, set while the library's statics are
// initialised (Off before that, so an earlier log site stays silent).
// Declared hidden, as every symbol of the library's own is: a reach from
// another file is then one load, not a load of its address first.
[[gnu::visibility("hidden")]] extern const Level configured_level;
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return level != Level::Off && level <= detail::configured_level;
}

// One line, "quorvel: <line>\n", written with a single write(2) so that
// lines from different threads never interleave. `line` is escaped as by
// append_escaped, so one record is always one line.
void write(Level level, std::string_view line) noexcept;

// Appends `text` with control characters (C0, DEL and C1) and bytes that are
// not UTF-8 escaped as the systemd journal does: \n, \r, \t, else \xNN
// for each byte. Valid text otherwise passes unchanged.
void append_escaped(std::string& out, std::string_view text);

// `text` in double quotes, with '"' and '\' escaped by a backslash, so that
// a quoted field of a log line ends where its text ends.
std::string in_quotes(std::string_view text);

// An event as one line: its kind and fields, e.g.
// `event MeetingDetected app="Zoom" pid=4242`.
std::string describe(const Event& event);

}  // namespace quorvel::log

// QV_LOG(Info, "text " + value): `expr`, a std::string expression, is built
// only when the level is enabled; an exception while building it (memory) is
// swallowed, as a log line is never worth a failure.
#define QV_LOG(level, expr)                                          \
  do {                                                               \
    if (::quorvel::log::enabled(::quorvel::log::Level::level)) {     \
      try {                                                          \
        ::quorvel::log::write(::quorvel::log::Level::level, (expr)); \
      } catch (...) {                                                \
      }                                                              \
    }                                                                \
  } while (false)
