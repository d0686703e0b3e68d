// Helpers for the C interface's C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "quorvel.h"
#include "support/harness.h"

namespace quorvel::ffi_test {

// Everything a record says, copied out while the callback runs (its strings
// die with the call). A null pointer stays distinguishable from "".
struct Snapshot {
  // Stays -1 until snapshot() fills it, so a default Snapshot differs from one taken of a record
  // whose kind is 0 or above.
  std::int32_t kind = -1;
  std::uint32_t padding = 0;
  std::optional<std::string> app{}, title{}, mixed_path{}, others_path{}, self_path{}, message{},
      speakers{};
  std::int32_t permission = 0, status = 0, capture_kind = 0, capturing = 0;

  // Compares padding along with the named values, so two records that differ in those four bytes
  // alone give unequal snapshots. A null text, held as nullopt, is unequal to an empty one.
  bool operator==(const Snapshot&) const = default;
};

inline std::optional<std::string> copy_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

inline Snapshot snapshot(const quorvel_event_t& r) {
  Snapshot s;
  s.kind = r.kind;
  // Reads bytes 4 to 7 of the record as raw memory. memcpy does this without the aliasing and
  // alignment trouble of reading through a uint32_t pointer.
  std::memcpy(&s.padding, reinterpret_cast<const unsigned char*>(&r) + 4, 4);
  s.app = copy_text(r.app);
  s.title = copy_text(r.title);
  s.mixed_path = copy_text(r.mixed_path);
  s.others_path = copy_text(r.others_path);
  s.self_path = copy_text(r.self_path);
  s.message = copy_text(r.message);
  s.speakers = copy_text(r.speakers);
  s.permission = r.permission;
  s.status = r.status;
  s.capture_kind = r.capture_kind;
  s.capturing = r.capturing;
  return s;
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in Snapshot's
// namespace. Padding is printed when it is not zero.
inline void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{kind=" << s.kind;
  if (s.padding != 0) *os << " padding=" << s.padding;
  auto text = [os](const char* key, const std::optional<std::string>& v) {
    // A null text leaves its key out, while an empty one prints as a quoted empty string, which
    // keeps the two apart in a failure message.
    if (v) *os << ' ' << key << '=' << ::testing::PrintToString(*v);
  };
  text("app", s.app);
  text("title", s.title);
  text("mixed_path", s.mixed_path);
  text("others_path", s.others_path);
  text("self_path", s.self_path);
  text("message", s.message);
  text("speakers", s.speakers);
  *os << " permission=" << s.permission << " status=" << s.status
      << " capture_kind=" << s.capture_kind << " capturing=" << s.capturing << '}';
}

inline constexpr std::chrono::milliseconds kDeadline{10000};

using quorvel::testing::within;

// Polls `done` until it holds or `limit` has passed.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kDeadline) {
  return quorvel::testing::eventually(done, limit);
}

}  // namespace quorvel::ffi_test
