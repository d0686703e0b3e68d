#include "monitor/pulse/detector.h"

#include <array>
#include <charconv>

namespace quorvel::pulse {

namespace {

// Names that clients (libraries, browsers, the sound tools) give streams
// without saying anything about the meeting.
constexpr std::array<std::string_view, 20> kGenericStreamNames{
    "RecordStream",  "Record Stream",       "Playback",      "Playback Stream",
    "PlaybackStream", "Capture",            "Capture Stream", "Audio Stream",
    "AudioStream",   "AudioCallbackDriver", "Record",        "Recording",
    "Input",         "Output",              "WebRTC",        "ALSA Capture",
    "ALSA Playback", "Simple DirectMedia Layer", "parec",    "pacat",
};

MonitorEvent report(MonitorEventKind kind, const KnownApp& app, std::uint32_t pid = 0) {
  MonitorEvent event{kind, std::string(app.display_name), pid, std::nullopt, {}};
  return event;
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
  // Surrounding blanks say nothing either way.
  while (!media_name.empty() && (media_name.front() == ' ' || media_name.front() == '\t'))
    media_name.remove_prefix(1);
  while (!media_name.empty() && (media_name.back() == ' ' || media_name.back() == '\t'))
    media_name.remove_suffix(1);
  if (media_name.empty()) return false;
  for (std::string_view generic : kGenericStreamNames) {
    if (equal_ignoring_case(media_name, generic)) return false;
  }
  if (equal_ignoring_case(media_name, app.display_name) ||
      equal_ignoring_case(media_name, owner.process_binary) ||
      equal_ignoring_case(media_name, owner.app_name))
    return false;
  for (std::string_view name : app.binaries) {
    if (equal_ignoring_case(media_name, name)) return false;
  }
  for (std::string_view name : app.app_names) {
    if (equal_ignoring_case(media_name, name)) return false;
  }
  return true;
}

const char* describe(Verdict verdict) noexcept {
  switch (verdict) {
    case Verdict::Meeting:
      return "meeting";
    case Verdict::OwnStream:
      return "the library's own stream";
    case Verdict::MonitorSource:
      return "a monitor source";
    case Verdict::SourceUnknown:
      return "source not known yet";
    case Verdict::UnknownApp:
      return "not a known app";
  }
  return "unknown";
}

CaptureVerdict Detector::judge(const CaptureStream& stream) const {
  const KnownApp* app = match_app(stream.owner.process_binary, stream.owner.app_name);
  if (own_client_ != kNoIndex && stream.owner.client == own_client_)
    return {Verdict::OwnStream, app};
  if (app == nullptr) return {Verdict::UnknownApp, nullptr};
  auto source = sources_.find(stream.source);
  if (source == sources_.end()) return {Verdict::SourceUnknown, app};
  if (source->second.is_monitor) return {Verdict::MonitorSource, app};
  return {Verdict::Meeting, app};
}

const KnownApp* Detector::counted_app(const CaptureStream& stream) const {
  const CaptureVerdict verdict = judge(stream);
  return verdict.verdict == Verdict::Meeting ? verdict.app : nullptr;
}

std::map<std::uint32_t, CaptureStream>::const_iterator Detector::first_capture_of(
    const KnownApp* app) const {
  for (auto it = captures_.begin(); it != captures_.end(); ++it) {
    if (counted_app(it->second) == app) return it;
  }
  return captures_.end();
}

std::vector<MonitorEvent> Detector::evaluate(Clock::time_point now) {
  std::vector<MonitorEvent> reports;
  // Nothing changed and no deadline passed: nothing to report.
  if (version_ == evaluated_ && !(grace_deadline_ && now >= *grace_deadline_) &&
      !(current_ != nullptr && !grace_deadline_ && first_capture_of(current_) == captures_.end()))
    return reports;
  evaluated_ = version_;
  if (current_ != nullptr) {
    if (first_capture_of(current_) != captures_.end()) {
      grace_deadline_.reset();
    } else if (!grace_deadline_) {
      grace_deadline_ = now + grace_;
    } else if (now >= *grace_deadline_) {
      reports.push_back(report(MonitorEventKind::Ended, *current_));
      current_ = nullptr;
      grace_deadline_.reset();
      last_title_.reset();
    }
  }
  if (current_ == nullptr) {
    for (const auto& [index, stream] : captures_) {
      if (const KnownApp* app = counted_app(stream)) {
        current_ = app;
        current_pid_ = stream.owner.pid;
        ++generation_;
        reports.push_back(report(MonitorEventKind::Detected, *app, current_pid_));
        break;
      }
    }
  }
  if (current_ != nullptr) {
    for (const auto& [index, stream] : captures_) {
      if (counted_app(stream) != current_ ||
          !is_real_title(stream.media_name, *current_, stream.owner))
        continue;
      if (last_title_ != stream.media_name) {
        last_title_ = stream.media_name;
        MonitorEvent updated = report(MonitorEventKind::Updated, *current_, current_pid_);
        updated.title = stream.media_name;
        reports.push_back(std::move(updated));
      }
      break;
    }
  }
  return reports;
}

std::vector<MonitorEvent> Detector::reset() {
  std::vector<MonitorEvent> reports;
  if (current_ != nullptr) reports.push_back(report(MonitorEventKind::Ended, *current_));
  current_ = nullptr;
  grace_deadline_.reset();
  last_title_.reset();
  sources_.clear();
  sinks_.clear();
  captures_.clear();
  playbacks_.clear();
  own_client_ = kNoIndex;
  ++version_;
  return reports;
}

std::optional<MeetingStreams> Detector::meeting_streams() const {
  if (current_ == nullptr) return std::nullopt;
  MeetingStreams streams;
  streams.app = current_;
  streams.pid = current_pid_;
  streams.generation = generation_;
  if (auto capture = first_capture_of(current_); capture != captures_.end()) {
    streams.capture_stream = capture->first;
    streams.capture_source = capture->second.source;
    if (auto source = sources_.find(capture->second.source); source != sources_.end())
      streams.capture_source_name = source->second.name;
  }
  for (const auto& [index, stream] : playbacks_) {
    if (own_client_ != kNoIndex && stream.owner.client == own_client_) continue;
    if (match_app(stream.owner.process_binary, stream.owner.app_name) == current_)
      streams.playback.emplace_back(index, stream.sink);
  }
  return streams;
}

}  // namespace quorvel::pulse
