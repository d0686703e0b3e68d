// Who speaks in the meeting, and the meeting app's window titles, read from
// the desktop's accessibility bus (bus.h).
//
// Speakers come from the meeting page's captions: an area whose role is a
// region or a log (or a live region) and whose accessible name holds a
// captions word (kCaptionsWords); each of its child blocks is one caption,
// the speaker's name first (a text, or an image such as an avatar whose
// name is the speaker), the spoken text after it, growing as the person
// talks. The current speakers are the names whose caption text changed in
// the last kSpeaking, the most recent first (SpeakerList).
//
// Titles come from the names of the app's top-level frames, less the
// browser's sound state of the tab (kTabStates); frames that are no window
// of the meeting (kNotTitleFrames) are skipped.
//
// All of it runs on a thread of its own, the people thread, started with the
// first meeting and only looking while there is one; nothing waits for it.
// It looks only at the apps on the bus whose process is the meeting app's
// main process or one of its helpers. Each call to the bus waits at most
// kCallTimeout; an app that does not answer is left alone for kHungPause,
// which costs its speakers and titles only. Without libdbus-1, a session
// bus, or an accessibility bus that is on, it finds nothing and says
// nothing: it never turns the bus on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::atspi {

using Clock = std::chrono::steady_clock;

// The rules, as data (docs/people.md says how to add one).
// Words in a captions area's name, compared ignoring ASCII case.
inline constexpr std::string_view kCaptionsWords[] = {
    "captions", "caption", "subtitles", "sottotitoli", "untertitel", "sous-titres",
    "subtítulos", "legendas", "字幕", "napisy", "ondertiteling", "titulky", "субтитры"};
// What a browser adds to a frame's name while its tab plays or records
// sound (" - <state>"); removed before the name is taken for a title.
inline constexpr std::string_view kTabStates[] = {
    "Audio playing", "Playing audio", "Audio muted", "Camera or microphone recording",
    "Microphone recording", "Camera recording", "Reproduzione audio in corso",
    "Audiowiedergabe", "Lecture audio en cours", "Reproduciendo audio", "Reproduzindo áudio"};
// Frames whose name holds one of these are no window of the meeting.
inline constexpr std::string_view kNotTitleFrames[] = {"Sharing Indicator"};

// Whether an area named `name` holds captions.
bool names_captions(std::string_view name) noexcept;
// `frame` without the tab states of kTabStates; nullopt for a frame of
// kNotTitleFrames.
std::optional<std::string> frame_title(std::string_view frame);

// The current speakers from successive reads of the captions.
class SpeakerList {
 public:
  static constexpr Clock::duration kSpeaking = std::chrono::milliseconds(1500);

  struct Caption {
    std::string block;    // which block of the area (stable while it exists)
    std::string speaker;  // the name, exactly as shown
    std::string text;     // what was said so far
  };

  // Takes the captions as read at `now`, in the area's order; true when the
  // list of current speakers changed.
  bool update(const std::vector<Caption>& captions, Clock::time_point now);
  // Only the passing of time: a name whose caption stopped changing ends.
  bool expire(Clock::time_point now);
  // The next read is taken as a first sight (the reads were interrupted).
  void lost_sight() noexcept { primed_ = false; }
  const std::vector<std::string>& current() const noexcept { return current_; }

 private:
  struct Said {
    std::string text;
    std::string speaker;
  };
  struct Spoke {
    std::string speaker;
    Clock::time_point at;
    std::size_t order;  // later blocks first among equal times
  };
  bool rebuild(Clock::time_point now);

  std::vector<std::pair<std::string, Said>> blocks_;  // block -> last read
  std::vector<Spoke> spoke_;
  std::vector<std::string> current_;
  std::size_t sequence_ = 0;
  bool primed_ = false;  // the area was read before
};

class People {
 public:
  static constexpr int kCallTimeoutMs = 1000;
  static constexpr Clock::duration kCallTimeout = std::chrono::milliseconds(kCallTimeoutMs);
  static constexpr Clock::duration kReadInterval = std::chrono::milliseconds(250);
  static constexpr Clock::duration kSearchInterval = std::chrono::seconds(1);
  static constexpr Clock::duration kHungPause = std::chrono::seconds(2);
  static constexpr Clock::duration kBusRetry = std::chrono::seconds(10);
  // The most objects one search of an app's tree looks at, and how deep.
  static constexpr std::size_t kMostObjects = 4000;
  static constexpr int kDeepest = 64;

  // Called on the people thread, for meeting `meeting`.
  using Speakers = std::function<void(std::uint64_t meeting, std::vector<std::string> names)>;
  // A frame's title: true when the owner takes it as the meeting's title
  // (then the same title is not offered again).
  using Title = std::function<bool(std::uint64_t meeting, const std::string& frame_title)>;

  People(Speakers speakers, Title title);
  People(const People&) = delete;
  People& operator=(const People&) = delete;
  // Tells the thread to end; never waits for it.
  ~People();

  // Follows the current meeting: `meeting` (0 for none) of the app whose
  // main process is `main_pid` (0: unknown, nothing to look at). Never
  // waits for the people thread.
  void watch(std::uint64_t meeting, std::uint32_t main_pid);
  // Tells the thread to end; waits for it at most `bound`.
  void stop(Clock::duration bound);

  // What the owner and the people thread share (people.cpp).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace quorvel::atspi
