#include "base/error.h"

#include <charconv>

namespace quorvel {

namespace {
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void append_decimal(std::string& out, std::uint32_t value) {
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // ten digits always suffice for 32 bits
  out.append(digits, end);
}
}  // namespace

std::string RecorderError::display() const {
  return std::visit(
      Overloaded{
          [](const error::AlreadyStarted&) { return std::string("monitor already started"); },
          [](const error::PlatformInit& e) { return "platform init failed: " + e.message; },
          [](const error::RecordingFailed& e) { return "recording failed: " + e.message; },
          [](const error::OsVersionTooOld& e) {
            std::string text = "macOS 14.2+ required for system audio tap (running ";
            append_decimal(text, e.major);
            text += '.';
            append_decimal(text, e.minor);
            text += ')';
            return text;
          },
          [](const error::PermissionDenied&) {
            return std::string(
                "permission denied \u2014 check Screen Recording / Microphone in System Settings");
          },
          [](const error::Unsupported& e) { return e.message; },
      },
      variant_);
}

}  // namespace quorvel
