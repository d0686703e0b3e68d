// Errors that core operations return, and the Status that carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

namespace error {
struct AlreadyStarted {};
struct PlatformInit {
  std::string message;
};
struct RecordingFailed {
  std::string message;
};
struct OsVersionTooOld {
  std::uint32_t major;
  std::uint32_t minor;
};
struct PermissionDenied {};
struct Unsupported {
  std::string message;
};
}  // namespace error

// One of six variants, each with a fixed display text. The display text is
// the only textual form an error has anywhere in the library.
class RecorderError {
 public:
  using Variant = std::variant<error::AlreadyStarted, error::PlatformInit, error::RecordingFailed,
                               error::OsVersionTooOld, error::PermissionDenied,
                               error::Unsupported>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  RecorderError(V&& v) : variant_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const noexcept { return variant_; }
  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(variant_);
  }

  std::string display() const;

 private:
  Variant variant_;
};

// Success, or the RecorderError of a failed operation.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(RecorderError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  const RecorderError& error() const { return *error_; }

 private:
  std::optional<RecorderError> error_;
};

}  // namespace quorvel
