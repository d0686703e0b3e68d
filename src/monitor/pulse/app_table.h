// The meeting apps the Linux layer knows, as data.
//
// A client of the sound server is one of these apps when one of its names
// equals (ignoring ASCII case) one of an entry's names; docs/identity.md
// gives the order in which the names are tried and why. A browser counts: a
// browser capturing the microphone is taken to be in a web meeting.
//
//   Display name     process binaries (also the app folder behind a shared
//                    electron)          application names      Flatpak ids
//   Zoom             zoom, zoom.real, zoomlauncher
//                                       ZOOM VoiceEngine, Zoom  us.zoom.Zoom
//   Microsoft Teams  teams, teams-for-linux, ms-teams, teams-insiders
//                                       Microsoft Teams, teams-for-linux,
//                                       Microsoft Teams - Preview
//                                                               com.github.IsmaelMartinez.teams_for_linux,
//                                                               com.microsoft.Teams
//   Slack            slack              Slack                   com.slack.Slack
//   Discord          discord, discordcanary, discordptb, vesktop
//                                       Discord, Vesktop        com.discordapp.Discord,
//                                                               dev.vencord.Vesktop
//   Skype            skypeforlinux, skype  Skype, skypeforlinux com.skype.Client
//   Webex            webex, ciscocollabhost, atmgr
//                                       Webex, Cisco Webex Meetings
//   Jitsi Meet       jitsi-meet         Jitsi Meet              org.jitsi.jitsi-meet
//   Element          element-desktop, element  Element          im.riot.Riot
//   Google Chrome    chrome, google-chrome, google-chrome-stable
//                                       Google Chrome           com.google.Chrome
//   Chromium         chromium, chromium-browser  Chromium       org.chromium.Chromium
//   Firefox          firefox, firefox-esr, firefox-bin  Firefox org.mozilla.firefox
//   Microsoft Edge   msedge, microsoft-edge  Microsoft Edge     com.microsoft.Edge
//   Brave            brave, brave-browser  Brave, Brave Browser com.brave.Browser
//   Vivaldi          vivaldi, vivaldi-bin  Vivaldi              com.vivaldi.Vivaldi
//   Opera            opera              Opera                   com.opera.Opera
//
// Snap packages are known by their snap names: zoom-client, teams-for-linux,
// slack, discord, skype, element-desktop, chromium, firefox, brave, opera,
// vivaldi (see snap_names below).
//
// Matching is on whole names, not substrings: "zoomer" is not Zoom.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quorvel::pulse {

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

}  // namespace quorvel::pulse
