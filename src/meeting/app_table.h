// The meeting apps the Linux layer knows, as data.
//
// A client of the sound server is one of these apps when one of its names
// equals (ignoring ASCII case) one of an entry's names; docs/identity.md
// gives the order in which the names are tried and why. A browser counts: a
// browser capturing the microphone is taken to be in a web meeting.
//
// The apps: Zoom, Microsoft Teams, Slack, Discord (and Vesktop), Skype,
// Webex, Jitsi Meet, Element, Google Chrome, Chromium, Firefox, Microsoft
// Edge, Brave, Vivaldi, Opera. Each entry lists the app's process binaries
// (which also name its folder behind a shared electron), application names,
// Flatpak ids, snap names and window-name suffixes; docs/identity.md shows
// the whole table, and app_table.cpp holds it.
//
// Matching is on whole names, not substrings: "zoomer" is not Zoom.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quorvel::meeting {

struct KnownApp {
  std::string_view display_name;  // what MeetingDetected reports as `app`
  std::span<const std::string_view> binaries;
  std::span<const std::string_view> app_names;
  std::span<const std::string_view> flatpak_ids;
  std::span<const std::string_view> snap_names;
  // What the app appends to its windows' names (" - Google Chrome"); the
  // rest is the meeting's title.
  std::span<const std::string_view> window_suffixes;
  // A browser's window shows whichever tab is in front: only a name that
  // points at a web meeting is taken for the meeting's title.
  bool browser = false;
};

// Every known app, in the order above.
std::span<const KnownApp> known_apps() noexcept;

// The known app that a client with these properties is, if any. Either text
// may be empty (property absent).
const KnownApp* match_app(std::string_view process_binary, std::string_view app_name) noexcept;

// The known app with this Flatpak id, this snap name, or (behind a shared
// electron binary) this app folder name, if any.
const KnownApp* match_flatpak(std::string_view id) noexcept;
const KnownApp* match_snap(std::string_view name) noexcept;
const KnownApp* match_electron_app(std::string_view folder) noexcept;

// Whether a process binary is a shared Electron runtime ("electron",
// "electron25", ...) that says nothing about the app it runs.
bool is_shared_electron(std::string_view binary) noexcept;

// ASCII case-insensitive equality, the rule every name of a client's
// properties is compared by.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvel::meeting
