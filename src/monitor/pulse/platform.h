// The Linux layer's side of a sound thread: one pa_mainloop, the
// connection on it, the detector it feeds, and the commands other threads
// send to it. The monitor's platform (monitor/platform.h) on Linux.
//
// The sound thread creates a Loop (the PlatformLoop) when it starts and runs
// it;
// everything here then runs on that thread, which waits only in the loop's
// poll (for the server, a command, a deadline of the detector's, or the
// monitor's stop). Other threads reach it only through the Backend (the
// PlatformBackend, also called the link) that the monitor owns: they queue a command and wake the loop
// (pa_mainloop_wakeup is thread-safe, and so is the platform's WakeSignal),
// and never wait for it. Reports and a recording's events leave through the
// monitor's Deliver (the outbox) and are delivered on the dispatch thread;
// window titles come from the title thread (window_titles.h) as commands.
//
// After fork() the link belongs to the parent: its lock may have been copied
// held by the parent's platform thread, which does not exist in the child.
// In a child every command is refused without touching the lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/sync.h"
#include "meeting/detector.h"
#include "meeting/window_titles.h"
#include "monitor/atspi/people.h"
#include "monitor/platform.h"
#include "monitor/pulse/backend.h"
#include "monitor/pulse/connection.h"
#include "monitor/pulse/pulse_api.h"
#include "monitor/pulse/recording.h"
#include "monitor/pulse/wake_signal.h"

namespace quorvel::pulse {

// The backend speaks the meeting model's terms: it feeds that model.
using namespace meeting;

class Loop;

// How long after a failed or lost connection the next attempt is made; the
// interval doubles with each failed attempt after kSteadyAttempts of them,
// up to kLongestReconnect, so that a listener with no server wakes rarely,
// and starts again at kReconnectInterval once a connection was made.
inline constexpr Clock::duration kReconnectInterval = std::chrono::seconds(2);
inline constexpr int kSteadyAttempts = 5;
inline constexpr Clock::duration kLongestReconnect = std::chrono::seconds(30);
// The longest single wait of the loop when nothing is due: the loop wakes
// for events (the server, commands, stop), so this only bounds the wait on
// a clock that may have been missed.
inline constexpr Clock::duration kLongestWait = std::chrono::seconds(60);
// While a recording streams, the loop wakes for the server at most this
// often. The server sends each capture's audio as soon as its source has a
// block (every 10 ms or so), and a wake-up costs about the same whatever it
// carries: poll, libpulse's dispatch and its replies to the server. Taking
// 40 ms of blocks per wake-up cuts the recording's CPU by about three.
// Commands still run at once (they ring the WakeSignal); the server's news,
// a meeting's end among it, waits at most this long. Blocks are dispatched
// in the order they came, so the batch does not widen the gap between the
// two tracks that the mixer sees.
inline constexpr Clock::duration kRecordingBatch = std::chrono::milliseconds(40);
// A meeting detected this soon after the connection became ready was in
// progress before it: the server's first listing and PipeWire's late news of
// stream sources arrive within it.
inline constexpr Clock::duration kFirstLook = std::chrono::milliseconds(1500);

// At most this many rounds of the loop, none waiting, take in the audio
// already sent before the timeline is written out or a recording is
// finished: a batch's worth of blocks.
inline constexpr int kFinishRounds = 16;

// The longest a stop waits for the sound captured just before it, still on
// its way from the server (a fragment filling, a graph cycle ending).
inline constexpr Clock::duration kStopCatchUp = std::chrono::milliseconds(200);

// The longest shut_down() waits for the title thread to end.
inline constexpr Clock::duration kTitlesStopWait = std::chrono::milliseconds(100);

// The monitor's handle on its platform thread, usable from any thread.
// Lock: mu_, a leaf, never held while a command runs or a report is made.
class Backend final : public PlatformBackend, public std::enable_shared_from_this<Backend> {
 public:
  using Command = std::function<void(Loop&)>;

  Backend();

  // Queues `command` for the platform thread and wakes its loop. Returns
  // false, dropping the command, when no platform thread is connected to a
  // server (no libpulse, no server, the thread has ended, or this process
  // is a fork of the link's).
  bool post(Command command) QV_EXCLUDES(mu_);

  // Wakes the platform thread for a round, as a queued command does, but
  // with none: the recording's connector rings once a connection is ready.
  void ring() noexcept QV_EXCLUDES(mu_);

  // Whether a platform thread is attached and connected to a server.
  bool connected() const QV_EXCLUDES(mu_);

  // PlatformBackend.
  std::unique_ptr<PlatformLoop> attach(Reporter report, Deliver deliver) override;
  void wake() noexcept override;
  bool record(RecordingRequest request) override;
  void finish(std::uint64_t recording) override;
  bool on_loop_thread() const noexcept override;
  bool settled() const noexcept override;
  std::string_view refusal() const noexcept override;

 private:
  friend class Loop;

  bool forked() const noexcept;
  // Tells the loop, before its wait, that a round is wanted (pending_), and
  // wakes it.
  void wake_loop() noexcept QV_REQUIRES(mu_);

  const pid_t pid_;  // the process the link was made in
  // The thread running the attached platform; read without the lock.
  std::atomic<std::thread::id> loop_thread_{};
  // Connected for longer than kFirstLook; written by the platform thread.
  std::atomic<bool> settled_{false};
  std::atomic<bool> ever_connected_{false};
  // Set with each queued command and cleared when the platform takes them:
  // lets the loop see, without the lock, that a command came in before its
  // wait (see Loop::run_until).
  std::atomic<bool> pending_{false};
  // wake() asked the loop to return from run_until.
  std::atomic<bool> woken_{false};

  mutable Mutex mu_;
  bool attached_ QV_GUARDED_BY(mu_) = false;
  bool connected_ QV_GUARDED_BY(mu_) = false;
  const Api* api_ QV_GUARDED_BY(mu_) = nullptr;
  pa_mainloop* loop_ QV_GUARDED_BY(mu_) = nullptr;
  WakeSignal* signal_ QV_GUARDED_BY(mu_) = nullptr;  // the attached platform's
  std::vector<Command> commands_ QV_GUARDED_BY(mu_);
};

class Loop final : public PlatformLoop {
 public:
  using Reporter = PlatformBackend::Reporter;

  // The platform of the calling thread, or null when libpulse is not
  // loadable, no loop can be made, or another thread of the same monitor
  // already holds the link (that thread only waits). Connects at once.
  // `grace` is the detector's (benchmarks shorten it to run many cycles).
  // Without `deliver`, what is to be delivered runs at once on this thread.
  static std::unique_ptr<Loop> attach(std::shared_ptr<Backend> link, Reporter report,
                                      Clock::duration grace = kGracePeriod,
                                      Deliver deliver = nullptr);

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Ends the platform's work before its thread ends: detaches from the link
  // (later commands are refused), runs the commands already queued, ends a
  // recording still running (its files finished by its writer, its end
  // delivered through the outbox), and disconnects. The destructor does it
  // if it was not done.
  void shut_down() override;
  ~Loop() override;

  // Runs the loop until `deadline` or the link's wake(): waits for events,
  // commands as they arrive, reconnects while there is no server (see
  // kReconnectInterval), and reports as the detector finds meetings begin
  // and end. While a recording streams, the server is heard once per
  // kRecordingBatch, and what it sent is read before the timeline is
  // written out.
  void run_until(Clock::time_point deadline) override;

  // Commands (run on this thread): start a recording of meeting
  // request.meeting (refused, with request.over(), when that meeting is not
  // the current one any more); finish recording `recording` (stale ones are
  // ignored).
  void start_recording(RecordingRequest request);
  void finish_recording(std::uint64_t recording);

  const Api& api() const noexcept { return api_; }
  Connection& connection() noexcept { return connection_; }
  Detector& detector() noexcept { return detector_; }

 private:
  Loop(const Api& api, std::unique_ptr<pa_mainloop, MainloopFree> loop,
       std::shared_ptr<Backend> link, Reporter report, Deliver deliver, Clock::duration grace);

  void connect_if_due(Clock::time_point now);
  void connection_lost(Clock::time_point now);
  void run_commands();
  // Runs rounds of the loop without waiting, at most kFinishRounds, while
  // they find something to do: takes in what the server has already sent.
  void drain();
  // Hands the recording's RecordingDone to the dispatch thread, to be set
  // after the events delivered before it.
  void release(std::shared_ptr<RecordingDone> done);
  // While a recording streams, before a batch: waits until kRecordingBatch
  // has passed since the last batch began, or until `wake`. True when a
  // command ended the wait.
  bool pace(Clock::time_point wake);
  // Numbers each report with its meeting, then reports them.
  void report_all(std::vector<MonitorEvent> reports);
  // Ends the recording, if any, with `error` as its cause, at `at` (now if
  // not given).
  void end_recording(std::optional<std::string> error,
                     std::optional<Clock::time_point> at = std::nullopt);
  void service_recording(Clock::time_point now);
  void set_connected(bool connected);

  const Api& api_;
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::shared_ptr<Backend> link_;
  Reporter report_;
  Deliver deliver_;
  // Declared after the loop it runs on, so that it is closed before the loop
  // is freed.
  Detector detector_;
  Connection connection_;
  std::unique_ptr<Captures> recording_;
  std::shared_ptr<RecordingDone> recording_done_;  // recording_'s
  std::uint64_t reported_meeting_ = 0;  // the meeting last reported Detected, until Ended
  Clock::time_point ready_since_;       // when the connection last became ready
  // What the link says, kept here so that the loop takes the link's lock
  // only when it changes (a fork copies a lock held mid-pass).
  bool link_connected_ = false;
  Clock::time_point next_attempt_;
  int failed_attempts_ = 0;  // since the last connection that came up
  Clock::time_point batch_start_;  // when the loop last woke for a batch
  bool draining_ = false;          // taking a batch: polls do not wait
  WakeSignal signal_;
  WindowTitles titles_;
#if QUORVEL_WITH_ATSPI
  // The accessibility bus (monitor/atspi/people.h): speakers and frame
  // titles from the people thread, taken here as commands for the meeting
  // they were found for. Where the bus gives a title of a meeting, it wins
  // over the X11 names for the rest of that meeting.
  void follow_people();
  // The current meeting's app, read by the people thread's title check.
  std::shared_ptr<std::atomic<const KnownApp*>> people_app_ =
      std::make_shared<std::atomic<const KnownApp*>>(nullptr);
  std::uint64_t people_version_ = UINT64_MAX;  // the detector's, at the last follow
  bool people_in_meeting_ = false;             // and whether it was in a meeting
  std::uint64_t bus_titled_ = 0;  // the meeting whose title came from the bus
  atspi::People people_;
#endif
  bool shut_down_ = false;
};

}  // namespace quorvel::pulse
