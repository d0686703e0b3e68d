// Meeting detection as pure logic: a model of the sound server's streams,
// fed by the connection, and the reports that follow from it over time.
//
// A meeting is a client capturing from a source that is not a monitor
// source, whose identity is a known app (app_table.h; judge() says why a
// stream is or is not one, and docs/identity.md gives every rule).
// One meeting is current at a time:
//  - none current: the oldest matching capture stream (lowest index) makes
//    its app's meeting current (Detected). When two known apps capture at
//    once, the other waits until the current meeting ends.
//  - current: when the app's last capture stream has been gone for the grace
//    period the meeting ends (Ended), and another capturing known app, if
//    any, is detected at once. A stream that comes back within the grace
//    period (a device switch, a stream reopened for mute) keeps the meeting.
//  - Updated is reported whenever the meeting's real title becomes another
//    than the last one reported (a title that comes back after another is
//    current again, and reported again), from either of two sources: the media name of one of the app's capture streams (Firefox
//    names it after the page), and the name of the app's window
//    (set_window_title()). Generic names ("RecordStream", "recStream",
//    "Microphone", the app's own name, ...) are not titles.
//  - The sound server cannot tell who speaks: no Speakers report.
// A capture stream whose source is not known yet (PipeWire first announces
// new streams without their device) counts once the source is known.
// The detector has no clock and no locks: the caller passes the time, and
// owns the object on one thread. It reads no files: what /proc says about a
// client comes resolved in its StreamOwner.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/app_table.h"
#include "monitor/platform.h"

namespace quorvel::meeting {

using Clock = std::chrono::steady_clock;

// How long an app may go without a capture stream before its meeting ends.
inline constexpr Clock::duration kGracePeriod = std::chrono::seconds(2);

// The sound server's "no such object" index.
inline constexpr std::uint32_t kNoIndex = UINT32_MAX;

// The client side of a stream: who opened it. The texts are what the client
// claims (any client may claim any of them); `pid`, `electron_app` and the
// snap found from the executable are what /proc confirmed (proc::identify).
struct StreamOwner {
  std::uint32_t client = kNoIndex;
  std::string process_binary{};  // application.process.binary, or empty
  std::string app_name{};        // application.name, or empty
  // pipewire.access.portal.app_id (set by PipeWire for a Flatpak client),
  // else application.id, or empty.
  std::string flatpak_id{};
  // pipewire.snap.id, else the snap of the verified executable, or empty.
  std::string snap{};
  std::uint32_t claimed_pid = 0;  // application.process.id as claimed, or 0
  // The host pid of the app's main process, verified; 0 when no claimed pid
  // could be verified (a sandbox pid, a spoof, a process not visible).
  std::uint32_t pid = 0;
  // Behind a shared electron binary: the app folder its main process runs.
  std::string electron_app{};
};

struct Source {
  std::string name;
  bool is_monitor = false;
};

struct Sink {
  std::string name;
  std::uint32_t monitor_source = kNoIndex;
};

struct CaptureStream {
  StreamOwner owner;
  std::uint32_t source = kNoIndex;
  std::string media_name;
};

struct PlaybackStream {
  StreamOwner owner;
  std::uint32_t sink = kNoIndex;
  std::string media_name{};
};

// application.process.id as the report's pid: a decimal number that fits,
// else 0.
std::uint32_t parse_pid(std::string_view text) noexcept;

// Whether a stream's media name is a meeting's title rather than a generic
// stream name or the app's own name.
bool is_real_title(std::string_view media_name, const KnownApp& app,
                   const StreamOwner& owner) noexcept;

// The meeting's title in the name of one of the app's windows: the name
// without the app's suffix (" - Google Chrome", " | Microsoft Teams"), when
// what is left is not generic ("Zoom Meeting", "Chat", the bare app name).
// A browser's window is named after whichever tab is in front, so for a
// browser only a name that points at a web meeting counts.
std::optional<std::string> window_title(std::string_view window_name, const KnownApp& app);

// Why a capture stream is, or is not, a meeting.
enum class Verdict : std::uint8_t {
  Meeting,
  OwnStream,
  MonitorSource,
  SourceUnknown,
  UnknownApp,
  UnknownElectronApp,  // a shared electron running an app path not in the table
};

// A short lower-case phrase for logs and diagnostics.
const char* describe(Verdict verdict) noexcept;

struct CaptureVerdict {
  Verdict verdict;
  const KnownApp* app = nullptr;  // the app it identifies, whatever the verdict
};

// The known app a client is, from its identity alone (sources aside); null
// when it is none, with `electron_unknown` set when it runs a shared
// electron on an unknown app path. The order: Flatpak id, snap, the app
// behind a shared electron, the process binary, the application name.
const KnownApp* identify_app(const StreamOwner& owner, bool* electron_unknown = nullptr) noexcept;

// Whether two streams come from one app process: the same verified main
// process when both are known; else, when either pid is unknown, the same
// client, or the same known app with the same claimed binary and pid.
bool same_process(const StreamOwner& a, const StreamOwner& b) noexcept;

// What recording needs to know about the current meeting.
struct MeetingStreams {
  const KnownApp* app = nullptr;
  std::uint32_t pid = 0;
  // Where `pid` is 0: the pid the client claims, unless it runs in a Flatpak
  // sandbox (0 then). Not reported; only its windows are looked at, since a
  // wrong window gives at most a wrong title, never an identity.
  std::uint32_t claimed_pid = 0;
  // The meeting's number (MonitorEvent::meeting): never 0, another for each
  // meeting.
  std::uint64_t meeting = 0;
  std::uint32_t capture_stream = kNoIndex;
  std::uint32_t capture_source = kNoIndex;
  std::string capture_source_name;
  // The playback streams of the app's process (same_process() with the
  // capture stream that made the meeting): (sink-input index, sink index),
  // oldest first. Another program that merely shares the app's name (every
  // Electron app plays as "Chromium") is not in it. A browser that names
  // its streams after the tab (Firefox: the page's title, on the tab's
  // capture and playback streams alike) gives only the meeting tab's: the
  // streams named as one of its capture streams. Where the capture's name
  // is generic (Chromium's streams all read "Playback" and the like), every
  // playback stream of the process counts.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> playback;
};

class Detector {
 public:
  explicit Detector(Clock::duration grace = kGracePeriod) : grace_(grace) {}

  // Streams of this client (the library's own connection) are never meetings.
  void set_own_client(std::uint32_t client) { own_client_ = client; }
  // The same for the connection of one of a recording's captures, for as
  // long as it is open. A server may give a closed client's index to a new
  // one (PipeWire does), so the capture takes it back when it closes: a
  // meeting app with that index must not be taken for the library.
  void add_own_client(std::uint32_t client) { capture_clients_.push_back(client); }
  void remove_own_client(std::uint32_t client) {
    std::erase(capture_clients_, client);
  }
  bool is_own_client(std::uint32_t client) const {
    return client != kNoIndex &&
           (client == own_client_ || std::find(capture_clients_.begin(), capture_clients_.end(),
                                               client) != capture_clients_.end());
  }

  void put_source(std::uint32_t index, Source source) {
    sources_[index] = std::move(source);
    ++version_;
  }
  bool has_source(std::uint32_t index) const { return sources_.count(index) != 0; }
  void put_sink(std::uint32_t index, Sink sink) {
    sinks_[index] = std::move(sink);
    ++version_;
  }
  void remove_sink(std::uint32_t index) {
    sinks_.erase(index);
    ++version_;
  }
  // The sink `index`, if known.
  const Sink* sink(std::uint32_t index) const {
    auto it = sinks_.find(index);
    return it == sinks_.end() ? nullptr : &it->second;
  }
  void remove_source(std::uint32_t index) {
    sources_.erase(index);
    ++version_;
  }
  void put_capture(std::uint32_t index, CaptureStream stream) {
    captures_[index] = std::move(stream);
    ++version_;
  }
  void remove_capture(std::uint32_t index) {
    captures_.erase(index);
    ++version_;
  }
  void put_playback(std::uint32_t index, PlaybackStream stream) {
    playbacks_[index] = std::move(stream);
    ++version_;
  }
  void remove_playback(std::uint32_t index) {
    playbacks_.erase(index);
    ++version_;
  }

  // Changes with every change to the model, so that callers can skip work
  // (a recording's busy loop) while nothing changed.
  std::uint64_t version() const noexcept { return version_; }

  // A name of one of the current meeting's windows (see window_title());
  // ignored outside a meeting.
  void set_window_title(std::string_view window_name);

  // Whether `stream` is a meeting's capture stream, and why not.
  CaptureVerdict judge(const CaptureStream& stream) const;

  // The reports due at `now`, given the streams as they are.
  std::vector<MonitorEvent> evaluate(Clock::time_point now);

  // The connection is gone: forgets every stream and source, and ends a
  // current meeting at once.
  std::vector<MonitorEvent> reset();

  // When evaluate() next has something to do without any stream changing.
  std::optional<Clock::time_point> next_deadline() const { return grace_deadline_; }

  bool in_meeting() const { return current_ != nullptr; }
  // The current meeting's streams, or nullopt outside a meeting.
  std::optional<MeetingStreams> meeting_streams() const;

 private:
  // The current app's oldest counted capture stream, or captures_.end().
  std::map<std::uint32_t, CaptureStream>::const_iterator first_capture_of(
      const KnownApp* app) const;
  const KnownApp* counted_app(const CaptureStream& stream) const;
  void forget_meeting();

  const Clock::duration grace_;
  std::uint64_t version_ = 0;
  std::uint64_t evaluated_ = UINT64_MAX;  // the version evaluate() last looked at
  std::uint32_t own_client_ = kNoIndex;
  std::vector<std::uint32_t> capture_clients_;  // a recording's, a handful at most
  std::map<std::uint32_t, Source> sources_;
  std::map<std::uint32_t, Sink> sinks_;
  std::map<std::uint32_t, CaptureStream> captures_;
  std::map<std::uint32_t, PlaybackStream> playbacks_;

  const KnownApp* current_ = nullptr;
  std::uint32_t current_pid_ = 0;
  StreamOwner current_owner_;  // of the capture stream the meeting goes by
  std::uint64_t meeting_number_ = 0;
  std::optional<std::string> last_title_;      // the last title reported
  std::optional<std::string> media_title_;     // the last media-name title seen
  std::optional<std::string> window_title_;    // the last window title given
  bool window_title_new_ = false;
  std::optional<Clock::time_point> grace_deadline_;
};

}  // namespace quorvel::meeting
