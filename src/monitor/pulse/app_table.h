// The meeting apps the Linux layer knows, as data.
//
// A client of the sound server is a meeting app when its
// application.process.binary, or failing that its application.name, equals
// (ignoring ASCII case) one of an entry's names. A browser counts: a browser
// capturing the microphone is taken to be in a web meeting.
//
//   Display name      process binaries                           application names
//   Zoom              zoom, zoom.real, zoomlauncher              ZOOM VoiceEngine, Zoom
//   Microsoft Teams   teams, teams-for-linux, ms-teams,          Microsoft Teams, teams-for-linux,
//                     teams-insiders                             Microsoft Teams - Preview
//   Slack             slack                                      Slack
//   Discord           discord, discordcanary, discordptb         Discord
//   Skype             skypeforlinux, skype                       Skype, skypeforlinux
//   Webex             webex, ciscocollabhost, atmgr              Webex, Cisco Webex Meetings
//   Jitsi Meet        jitsi-meet                                 Jitsi Meet
//   Element           element-desktop, element                   Element
//   Google Chrome     chrome, google-chrome, google-chrome-stable Google Chrome
//   Chromium          chromium, chromium-browser                 Chromium
//   Firefox           firefox, firefox-esr, firefox-bin          Firefox
//   Microsoft Edge    msedge, microsoft-edge                     Microsoft Edge
//   Brave             brave, brave-browser                       Brave, Brave Browser
//   Vivaldi           vivaldi, vivaldi-bin                       Vivaldi
//   Opera             opera                                      Opera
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
};

// Every known app, in the order above.
std::span<const KnownApp> known_apps() noexcept;

// The known app that a client with these properties is, if any. Either text
// may be empty (property absent).
const KnownApp* match_app(std::string_view process_binary, std::string_view app_name) noexcept;

// ASCII case-insensitive equality, the rule every name of a client's
// properties is compared by.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvel::pulse
