#include "meeting/detector.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvel::meeting {

namespace {

// Names that clients (libraries, browsers, meeting apps, the sound tools)
// give streams without saying anything about the meeting.
constexpr std::array<std::string_view, 30> kGenericStreamNames{
    "RecordStream",  "Record Stream",       "Playback",      "Playback Stream",
    "PlaybackStream", "Capture",            "Capture Stream", "Audio Stream",
    "AudioStream",   "AudioCallbackDriver", "Record",        "Recording",
    "Input",         "Output",              "WebRTC",        "ALSA Capture",
    "ALSA Playback", "Simple DirectMedia Layer", "parec",    "pacat",
    // Zoom's, libpulse-simple clients', Chromium's and Electron's.
    "recStream",     "playStream",          "Microphone",    "Mic",
    "Chromium input", "Chromium",           "Audio Input",   "Speakers",
    "VoiceEngine",   "WEBRTC VoiceEngine",
};

// Window names that name a view of an app, not a meeting.
constexpr std::array<std::string_view, 16> kGenericWindowNames{
    "Zoom Meeting", "Zoom Workplace", "Zoom Cloud Meetings", "Zoom - Free Account",
    "Zoom - Licensed Account", "Meeting", "Chat", "Activity", "Calendar", "Calls",
    "Files", "Home", "New Tab", "New Incognito Tab", "Settings", "Untitled",
};

// Words that a web meeting's tab carries in its title ("Meet – abc-defg-hij",
// "Zoom Meeting | Weekly sync", "Jitsi Meet").
constexpr std::array<std::string_view, 12> kWebMeetingMarks{
    "meet",  "zoom",    "teams", "jitsi",   "webex",   "whereby",
    "skype", "discord", "slack", "huddle",  "call",    "conference",
};

MonitorEvent report(MonitorEventKind kind, const KnownApp& app, std::uint32_t pid = 0) {
  MonitorEvent event{kind, std::string(app.display_name), pid, std::nullopt, {}};
  return event;
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool names_the_app(std::string_view text, const KnownApp& app) noexcept {
  if (equal_ignoring_case(text, app.display_name)) return true;
  for (std::string_view name : app.binaries) {
    if (equal_ignoring_case(text, name)) return true;
  }
  for (std::string_view name : app.app_names) {
    if (equal_ignoring_case(text, name)) return true;
  }
  return false;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) noexcept {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equal_ignoring_case(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

std::uint32_t parse_pid(std::string_view text) noexcept {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return pid;
}

bool is_real_title(std::string_view media_name, const KnownApp& app,
                   const StreamOwner& owner) noexcept {
  media_name = trimmed(media_name);
  if (media_name.empty()) return false;
  for (std::string_view generic : kGenericStreamNames) {
    if (equal_ignoring_case(media_name, generic)) return false;
  }
  return !names_the_app(media_name, app) &&
         !equal_ignoring_case(media_name, owner.process_binary) &&
         !equal_ignoring_case(media_name, owner.app_name);
}

std::optional<std::string> window_title(std::string_view name, const KnownApp& app) {
  name = trimmed(name);
  for (std::string_view suffix : app.window_suffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name = trimmed(name.substr(0, name.size() - suffix.size()));
      break;
    }
  }
  if (name.empty() || names_the_app(name, app)) return std::nullopt;
  for (std::string_view generic : kGenericWindowNames) {
    if (equal_ignoring_case(name, generic)) return std::nullopt;
  }
  if (app.browser) {
    bool web_meeting = false;
    for (std::string_view mark : kWebMeetingMarks)
      web_meeting = web_meeting || contains_ignoring_case(name, mark);
    if (!web_meeting) return std::nullopt;
  }
  return std::string(name);
}

const char* describe(Verdict verdict) noexcept {
  switch (verdict) {
    case Verdict::Meeting: return "meeting";
    case Verdict::OwnStream: return "the library's own stream";
    case Verdict::MonitorSource: return "a monitor source";
    case Verdict::SourceUnknown: return "source not known yet";
    case Verdict::UnknownApp: return "not a known app";
    case Verdict::UnknownElectronApp: return "an electron app not known";
  }
  return "unknown";
}

const KnownApp* identify_app(const StreamOwner& owner, bool* electron_unknown) noexcept {
  if (electron_unknown != nullptr) *electron_unknown = false;
  // A Flatpak's or a snap's id names the package, whatever binary it runs.
  if (const KnownApp* app = match_flatpak(owner.flatpak_id)) return app;
  if (const KnownApp* app = match_snap(owner.snap)) return app;
  if (is_shared_electron(owner.process_binary)) {
    if (const KnownApp* app = match_electron_app(owner.electron_app)) return app;
    // Every Electron app calls itself "Chromium": only a name of an app that
    // is no browser says which one it is.
    const KnownApp* named = match_app("", owner.app_name);
    if (named != nullptr && !named->browser) return named;
    if (electron_unknown != nullptr) *electron_unknown = true;
    return nullptr;
  }
  const KnownApp* app = match_app(owner.process_binary, owner.app_name);
  // Snap's Chromium and some distributions' builds run a binary named
  // "chrome"; their application name says Chromium.
  if (app != nullptr && app->display_name == "Google Chrome") {
    const KnownApp* named = match_app("", owner.app_name);
    if (named != nullptr && named->display_name == "Chromium") return named;
  }
  return app;
}

bool same_process(const StreamOwner& a, const StreamOwner& b) noexcept {
  if (a.pid != 0 && b.pid != 0) return a.pid == b.pid;
  if (a.client != kNoIndex && a.client == b.client) return true;
  const KnownApp* app = identify_app(a);
  return app != nullptr && app == identify_app(b) && a.process_binary == b.process_binary &&
         a.flatpak_id == b.flatpak_id && a.claimed_pid == b.claimed_pid;
}

CaptureVerdict Detector::judge(const CaptureStream& stream) const {
  bool electron_unknown = false;
  const KnownApp* app = identify_app(stream.owner, &electron_unknown);
  if (is_own_client(stream.owner.client)) return {Verdict::OwnStream, app};
  auto source = sources_.find(stream.source);
  if (source == sources_.end()) return {Verdict::SourceUnknown, app};
  if (source->second.is_monitor) return {Verdict::MonitorSource, app};
  if (app != nullptr) return {Verdict::Meeting, app};
  return {electron_unknown ? Verdict::UnknownElectronApp : Verdict::UnknownApp};
}

const KnownApp* Detector::counted_app(const CaptureStream& stream) const {
  const CaptureVerdict verdict = judge(stream);
  return verdict.verdict == Verdict::Meeting ? verdict.app : nullptr;
}

std::map<std::uint32_t, CaptureStream>::const_iterator Detector::first_capture_of(
    const KnownApp* app) const {
  auto any = captures_.end();
  for (auto it = captures_.begin(); it != captures_.end(); ++it) {
    if (counted_app(it->second) != app) continue;
    if (same_process(it->second.owner, current_owner_)) return it;
    if (any == captures_.end()) any = it;
  }
  return any;
}

void Detector::set_window_title(std::string_view window_name) {
  if (current_ == nullptr) return;
  std::optional<std::string> title = window_title(window_name, *current_);
  if (!title || title == window_title_) return;
  window_title_ = std::move(title);
  window_title_new_ = true;
  ++version_;
}

void Detector::forget_meeting() {
  current_ = nullptr;
  current_pid_ = 0;
  current_owner_ = StreamOwner{};
  grace_deadline_.reset();
  last_title_.reset();
  media_title_.reset();
  window_title_.reset();
  window_title_new_ = false;
}

std::vector<MonitorEvent> Detector::evaluate(Clock::time_point now) {
  std::vector<MonitorEvent> reports;
  // Nothing changed and no deadline passed: nothing to report.
  if (version_ == evaluated_ && !(grace_deadline_ && now >= *grace_deadline_) &&
      !(current_ != nullptr && !grace_deadline_ && first_capture_of(current_) == captures_.end()))
    return reports;
  evaluated_ = version_;
  if (current_ != nullptr) {
    if (auto capture = first_capture_of(current_); capture != captures_.end()) {
      grace_deadline_.reset();
      // The app reopened its stream from another process: the meeting goes
      // by that one now.
      if (!same_process(capture->second.owner, current_owner_)) {
        current_owner_ = capture->second.owner;
        current_pid_ = current_owner_.pid;
      }
    } else if (!grace_deadline_) {
      grace_deadline_ = now + grace_;
    } else if (now >= *grace_deadline_) {
      reports.push_back(report(MonitorEventKind::Ended, *current_));
      forget_meeting();
    }
  }
  if (current_ == nullptr) {
    for (const auto& [index, stream] : captures_) {
      if (const KnownApp* app = counted_app(stream)) {
        current_ = app;
        current_owner_ = stream.owner;
        current_pid_ = stream.owner.pid;
        ++meeting_number_;
        reports.push_back(report(MonitorEventKind::Detected, *app, current_pid_));
        break;
      }
    }
  }
  if (current_ == nullptr) return reports;
  auto title_report = [&](const std::string& title) {
    if (last_title_ == title) return;
    last_title_ = title;
    MonitorEvent updated = report(MonitorEventKind::Updated, *current_, current_pid_);
    updated.title = title;
    reports.push_back(std::move(updated));
  };
  for (const auto& [index, stream] : captures_) {
    if (counted_app(stream) != current_ ||
        !is_real_title(stream.media_name, *current_, stream.owner))
      continue;
    // Each source is reported when it changes, so that a media name and a
    // window name that differ do not take turns.
    if (media_title_ != stream.media_name) {
      media_title_ = stream.media_name;
      title_report(stream.media_name);
    }
    break;
  }
  if (window_title_new_ && window_title_) {
    window_title_new_ = false;
    title_report(*window_title_);
  }
  return reports;
}

std::vector<MonitorEvent> Detector::reset() {
  std::vector<MonitorEvent> reports;
  if (current_ != nullptr) reports.push_back(report(MonitorEventKind::Ended, *current_));
  forget_meeting();
  sources_.clear();
  sinks_.clear();
  captures_.clear();
  playbacks_.clear();
  own_client_ = kNoIndex;
  capture_clients_.clear();
  ++version_;
  return reports;
}

std::optional<MeetingStreams> Detector::meeting_streams() const {
  if (current_ == nullptr) return std::nullopt;
  MeetingStreams streams;
  streams.app = current_;
  streams.pid = current_pid_;
  if (current_pid_ == 0 && current_owner_.flatpak_id.empty())
    streams.claimed_pid = current_owner_.claimed_pid;
  streams.meeting = meeting_number_;
  if (auto capture = first_capture_of(current_); capture != captures_.end()) {
    streams.capture_stream = capture->first;
    streams.capture_source = capture->second.source;
    if (auto source = sources_.find(capture->second.source); source != sources_.end())
      streams.capture_source_name = source->second.name;
  }
  // The meeting's tabs, where the browser names its streams by tab: the
  // names of the process's capture streams that are no generic stream name.
  std::vector<std::string_view> tabs;
  if (current_->browser) {
    for (const auto& [index, stream] : captures_) {
      if (counted_app(stream) == current_ && same_process(stream.owner, current_owner_) &&
          is_real_title(stream.media_name, *current_, stream.owner))
        tabs.push_back(stream.media_name);
    }
  }
  for (const auto& [index, stream] : playbacks_) {
    if (is_own_client(stream.owner.client)) continue;
    if (!same_process(stream.owner, current_owner_)) continue;
    // Another tab of the browser (music, a video) is not the meeting.
    if (!tabs.empty() && std::find(tabs.begin(), tabs.end(), stream.media_name) == tabs.end())
      continue;
    streams.playback.emplace_back(index, stream.sink);
  }
  return streams;
}

}  // namespace quorvel::meeting
