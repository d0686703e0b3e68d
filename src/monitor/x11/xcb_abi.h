// libxcb's ABI as the window lookup uses it, declared here so that nothing
// of libxcb is needed to build: the opaque connection, the cookies (one
// sequence number), and the few reply layouts read directly. Property values
// and children are read through libxcb's own accessors. The layouts follow
// the X11 protocol, which fixes them; tests/pulse/xcb_abi_test.cpp compares
// them with libxcb's headers where those are installed.
#pragma once

#include <cstdint>

extern "C" {
struct xcb_connection_t;
struct xcb_setup_t;
struct quorvel_xcb_cookie_t {
  unsigned int sequence;
};
struct quorvel_xcb_screen_t {
  std::uint32_t root;  // the first field of xcb_screen_t
};
struct quorvel_xcb_screen_iterator_t {
  quorvel_xcb_screen_t* data;
  int rem;
  int index;
};
struct quorvel_xcb_intern_atom_reply_t {
  std::uint8_t response_type;
  std::uint8_t pad0;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint32_t atom;
};
struct quorvel_xcb_get_property_reply_t {
  std::uint8_t response_type;
  std::uint8_t format;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint32_t type;
  std::uint32_t bytes_after;
  std::uint32_t value_len;
  std::uint8_t pad0[12];
};
}

namespace quorvel::x11 {
// The X11 protocol's predefined atoms used, and get_property's "any type".
inline constexpr std::uint32_t kAtomWindow = 33;
inline constexpr std::uint32_t kAtomCardinal = 6;
inline constexpr std::uint32_t kAtomString = 31;
inline constexpr std::uint32_t kAtomWmName = 39;
inline constexpr std::uint32_t kAnyType = 0;
}  // namespace quorvel::x11
