#include "meeting/app_table.h"

#include <array>

namespace quorvel::meeting {

namespace {
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

using Names = std::string_view;
constexpr std::array<Names, 0> kNone{};

constexpr std::array<Names, 3> kZoomBin{"zoom", "zoom.real", "zoomlauncher"};
constexpr std::array<Names, 2> kZoomName{"ZOOM VoiceEngine", "Zoom"};
constexpr std::array<Names, 1> kZoomFlatpak{"us.zoom.Zoom"};
constexpr std::array<Names, 1> kZoomSnap{"zoom-client"};
constexpr std::array<Names, 1> kZoomWindow{" - Zoom"};
constexpr std::array<Names, 4> kTeamsBin{"teams", "teams-for-linux", "ms-teams", "teams-insiders"};
constexpr std::array<Names, 3> kTeamsName{"Microsoft Teams", "teams-for-linux",
                                          "Microsoft Teams - Preview"};
constexpr std::array<Names, 2> kTeamsFlatpak{"com.github.IsmaelMartinez.teams_for_linux",
                                             "com.microsoft.Teams"};
constexpr std::array<Names, 1> kTeamsSnap{"teams-for-linux"};
constexpr std::array<Names, 1> kTeamsWindow{" | Microsoft Teams"};
constexpr std::array<Names, 1> kSlackBin{"slack"};
constexpr std::array<Names, 1> kSlackName{"Slack"};
constexpr std::array<Names, 1> kSlackFlatpak{"com.slack.Slack"};
constexpr std::array<Names, 1> kSlackSnap{"slack"};
constexpr std::array<Names, 1> kSlackWindow{" - Slack"};
constexpr std::array<Names, 4> kDiscordBin{"discord", "discordcanary", "discordptb", "vesktop"};
constexpr std::array<Names, 2> kDiscordName{"Discord", "Vesktop"};
constexpr std::array<Names, 2> kDiscordFlatpak{"com.discordapp.Discord", "dev.vencord.Vesktop"};
constexpr std::array<Names, 1> kDiscordSnap{"discord"};
constexpr std::array<Names, 1> kDiscordWindow{" - Discord"};
constexpr std::array<Names, 2> kSkypeBin{"skypeforlinux", "skype"};
constexpr std::array<Names, 2> kSkypeName{"Skype", "skypeforlinux"};
constexpr std::array<Names, 1> kSkypeFlatpak{"com.skype.Client"};
constexpr std::array<Names, 1> kSkypeSnap{"skype"};
constexpr std::array<Names, 1> kSkypeWindow{" | Skype"};
constexpr std::array<Names, 3> kWebexBin{"webex", "ciscocollabhost", "atmgr"};
constexpr std::array<Names, 2> kWebexName{"Webex", "Cisco Webex Meetings"};
constexpr std::array<Names, 1> kWebexWindow{" - Webex"};
constexpr std::array<Names, 1> kJitsiBin{"jitsi-meet"};
constexpr std::array<Names, 1> kJitsiName{"Jitsi Meet"};
constexpr std::array<Names, 1> kJitsiFlatpak{"org.jitsi.jitsi-meet"};
constexpr std::array<Names, 2> kJitsiWindow{" | Jitsi Meet", " - Jitsi Meet"};
constexpr std::array<Names, 2> kElementBin{"element-desktop", "element"};
constexpr std::array<Names, 1> kElementName{"Element"};
constexpr std::array<Names, 1> kElementFlatpak{"im.riot.Riot"};
constexpr std::array<Names, 1> kElementSnap{"element-desktop"};
constexpr std::array<Names, 1> kElementWindow{" | Element"};
constexpr std::array<Names, 3> kChromeBin{"chrome", "google-chrome", "google-chrome-stable"};
constexpr std::array<Names, 1> kChromeName{"Google Chrome"};
constexpr std::array<Names, 1> kChromeFlatpak{"com.google.Chrome"};
constexpr std::array<Names, 1> kChromeWindow{" - Google Chrome"};
constexpr std::array<Names, 2> kChromiumBin{"chromium", "chromium-browser"};
constexpr std::array<Names, 1> kChromiumName{"Chromium"};
constexpr std::array<Names, 1> kChromiumFlatpak{"org.chromium.Chromium"};
constexpr std::array<Names, 1> kChromiumSnap{"chromium"};
constexpr std::array<Names, 1> kChromiumWindow{" - Chromium"};
constexpr std::array<Names, 3> kFirefoxBin{"firefox", "firefox-esr", "firefox-bin"};
constexpr std::array<Names, 1> kFirefoxName{"Firefox"};
constexpr std::array<Names, 1> kFirefoxFlatpak{"org.mozilla.firefox"};
constexpr std::array<Names, 1> kFirefoxSnap{"firefox"};
// Firefox joins with an em dash; older releases with a hyphen.
constexpr std::array<Names, 2> kFirefoxWindow{" \u2014 Mozilla Firefox", " - Mozilla Firefox"};
constexpr std::array<Names, 2> kEdgeBin{"msedge", "microsoft-edge"};
constexpr std::array<Names, 1> kEdgeName{"Microsoft Edge"};
constexpr std::array<Names, 1> kEdgeFlatpak{"com.microsoft.Edge"};
// Edge writes a zero-width space inside its own name.
constexpr std::array<Names, 2> kEdgeWindow{" - Microsoft\u200b Edge", " - Microsoft Edge"};
constexpr std::array<Names, 2> kBraveBin{"brave", "brave-browser"};
constexpr std::array<Names, 2> kBraveName{"Brave", "Brave Browser"};
constexpr std::array<Names, 1> kBraveFlatpak{"com.brave.Browser"};
constexpr std::array<Names, 1> kBraveSnap{"brave"};
constexpr std::array<Names, 1> kBraveWindow{" - Brave"};
constexpr std::array<Names, 2> kVivaldiBin{"vivaldi", "vivaldi-bin"};
constexpr std::array<Names, 1> kVivaldiName{"Vivaldi"};
constexpr std::array<Names, 1> kVivaldiFlatpak{"com.vivaldi.Vivaldi"};
constexpr std::array<Names, 1> kVivaldiWindow{" - Vivaldi"};
constexpr std::array<Names, 1> kOperaBin{"opera"};
constexpr std::array<Names, 1> kOperaName{"Opera"};
constexpr std::array<Names, 1> kOperaFlatpak{"com.opera.Opera"};
constexpr std::array<Names, 1> kOperaSnap{"opera"};
constexpr std::array<Names, 1> kOperaWindow{" - Opera"};

constexpr std::array<KnownApp, 15> kApps{{
    {"Zoom", kZoomBin, kZoomName, kZoomFlatpak, kZoomSnap, kZoomWindow, false},
    {"Microsoft Teams", kTeamsBin, kTeamsName, kTeamsFlatpak, kTeamsSnap, kTeamsWindow, false},
    {"Slack", kSlackBin, kSlackName, kSlackFlatpak, kSlackSnap, kSlackWindow, false},
    {"Discord", kDiscordBin, kDiscordName, kDiscordFlatpak, kDiscordSnap, kDiscordWindow, false},
    {"Skype", kSkypeBin, kSkypeName, kSkypeFlatpak, kSkypeSnap, kSkypeWindow, false},
    {"Webex", kWebexBin, kWebexName, kNone, kNone, kWebexWindow, false},
    {"Jitsi Meet", kJitsiBin, kJitsiName, kJitsiFlatpak, kNone, kJitsiWindow, false},
    {"Element", kElementBin, kElementName, kElementFlatpak, kElementSnap, kElementWindow, false},
    {"Google Chrome", kChromeBin, kChromeName, kChromeFlatpak, kNone, kChromeWindow, true},
    {"Chromium", kChromiumBin, kChromiumName, kChromiumFlatpak, kChromiumSnap, kChromiumWindow,
     true},
    {"Firefox", kFirefoxBin, kFirefoxName, kFirefoxFlatpak, kFirefoxSnap, kFirefoxWindow, true},
    {"Microsoft Edge", kEdgeBin, kEdgeName, kEdgeFlatpak, kNone, kEdgeWindow, true},
    {"Brave", kBraveBin, kBraveName, kBraveFlatpak, kBraveSnap, kBraveWindow, true},
    {"Vivaldi", kVivaldiBin, kVivaldiName, kVivaldiFlatpak, kNone, kVivaldiWindow, true},
    {"Opera", kOperaBin, kOperaName, kOperaFlatpak, kOperaSnap, kOperaWindow, true},
}};

const KnownApp* find(std::string_view name, std::span<const Names> KnownApp::*list) noexcept {
  if (name.empty()) return nullptr;
  for (const KnownApp& app : kApps) {
    for (Names candidate : app.*list) {
      if (equal_ignoring_case(candidate, name)) return &app;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const KnownApp> known_apps() noexcept { return kApps; }

const KnownApp* match_app(std::string_view process_binary, std::string_view app_name) noexcept {
  if (const KnownApp* app = find(process_binary, &KnownApp::binaries)) return app;
  return find(app_name, &KnownApp::app_names);
}

const KnownApp* match_flatpak(std::string_view id) noexcept {
  return find(id, &KnownApp::flatpak_ids);
}

const KnownApp* match_snap(std::string_view name) noexcept {
  return find(name, &KnownApp::snap_names);
}

const KnownApp* match_electron_app(std::string_view folder) noexcept {
  // Packages name the folder of app.asar after the app, as they name its
  // launcher: /usr/lib/discord/app.asar is run by /usr/bin/discord.
  return find(folder, &KnownApp::binaries);
}

bool is_shared_electron(std::string_view binary) noexcept {
  constexpr std::string_view kElectron = "electron";
  if (binary.size() < kElectron.size() ||
      !equal_ignoring_case(binary.substr(0, kElectron.size()), kElectron))
    return false;
  // Distributions keep several runtimes side by side: electron25, electron28.
  for (char c : binary.substr(kElectron.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace quorvel::meeting
