// The Linux layer's side of a polling thread: one pa_mainloop, the
// connection on it, the detector it feeds, and the commands other threads
// send to it.
//
// The polling thread creates a Platform when it starts and iterates it in
// place of its sleep; everything here then runs on that thread. Other threads
// reach it only through the PlatformLink that the monitor owns: they queue a
// command and wake the loop (pa_mainloop_wakeup is thread-safe, and so is the
// platform's WakeSignal), and never wait for it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/pulse/connection.h"
#include "monitor/pulse/detector.h"
#include "monitor/pulse/pulse_api.h"
#include "monitor/pulse/recording.h"
#include "monitor/pulse/wake_signal.h"
#include "monitor/pulse/window_titles.h"
#include "recorder/sync.h"

namespace quorvel::pulse {

class Platform;

// How long after a failed or lost connection the next attempt is made.
inline constexpr Clock::duration kReconnectInterval = std::chrono::seconds(2);
// The longest single wait of the loop: the monitor's polling interval.
inline constexpr Clock::duration kLongestWait = Monitor::kPollInterval;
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

// The monitor's handle on its platform thread, usable from any thread.
// Lock: mu_, a leaf, never held while a command runs or a report is made.
class PlatformLink {
 public:
  using Command = std::function<void(Platform&)>;

  // Queues `command` for the platform thread and wakes its loop. Returns
  // false, dropping the command, when no platform thread is connected to a
  // server (no libpulse, no server, or the thread has ended).
  bool post(Command command) QV_EXCLUDES(mu_);

  // Whether a platform thread is attached and connected to a server.
  bool connected() const QV_EXCLUDES(mu_);

 private:
  friend class Platform;

  mutable Mutex mu_;
  bool attached_ QV_GUARDED_BY(mu_) = false;
  bool connected_ QV_GUARDED_BY(mu_) = false;
  const Api* api_ QV_GUARDED_BY(mu_) = nullptr;
  pa_mainloop* loop_ QV_GUARDED_BY(mu_) = nullptr;
  WakeSignal* signal_ QV_GUARDED_BY(mu_) = nullptr;  // the attached platform's
  std::vector<Command> commands_ QV_GUARDED_BY(mu_);
};

class Platform {
 public:
  using Reporter = std::function<void(MonitorEvent)>;

  // The platform of the calling thread, or null when libpulse is not
  // loadable, no loop can be made, or another thread of the same monitor
  // already holds the link (that thread only polls). Connects at once.
  // `grace` is the detector's (benchmarks shorten it to run many cycles).
  static std::unique_ptr<Platform> attach(std::shared_ptr<PlatformLink> link,
                                          Reporter report,
                                          Clock::duration grace = kGracePeriod);

  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  // Ends the platform's work before its thread ends: detaches from the link
  // (later commands are refused), runs the commands already queued, ends a
  // recording still running (its files finished, its end reported on this
  // thread), and disconnects. The destructor does it if it was not done.
  void shut_down();
  ~Platform();

  // Runs the loop until `deadline`: waits of at most kLongestWait, commands
  // as they arrive, reconnects every kReconnectInterval while there is no
  // server, and reports as the detector finds meetings begin and end. While
  // a recording streams, the server is heard once per kRecordingBatch.
  void run_until(Clock::time_point deadline);

  // Commands (run on this thread): start a recording of the current meeting;
  // end one capture of recording `generation` (stale ones are ignored).
  void start_recording(RecordingRequest request);
  void stop_capture(std::uint64_t generation, CapturePart part);

  const Api& api() const noexcept { return api_; }
  Connection& connection() noexcept { return connection_; }
  Detector& detector() noexcept { return detector_; }

 private:
  struct LoopDeleter {
    const Api* api;
    void operator()(pa_mainloop* loop) const noexcept { api->mainloop_free(loop); }
  };

  Platform(const Api& api, std::unique_ptr<pa_mainloop, LoopDeleter> loop,
           std::shared_ptr<PlatformLink> link, Reporter report, Clock::duration grace);

  void connect_if_due(Clock::time_point now);
  void connection_lost(Clock::time_point now);
  void run_commands();
  // While a recording streams, before a batch: waits until kRecordingBatch
  // has passed since the last batch began, or until `wake`. True when a
  // command ended the wait.
  bool pace(Clock::time_point wake);
  void report_all(std::vector<MonitorEvent> reports);
  // Ends the recording, if any, with `error` as its cause.
  void end_recording(std::optional<std::string> error);
  void service_recording(Clock::time_point now);
  void set_connected(bool connected);

  const Api& api_;
  std::unique_ptr<pa_mainloop, LoopDeleter> loop_;
  std::shared_ptr<PlatformLink> link_;
  Reporter report_;
  // Declared after the loop it runs on, so that it is closed before the loop
  // is freed.
  Detector detector_;
  Connection connection_;
  std::unique_ptr<RecordingSession> recording_;
  Clock::time_point next_attempt_;
  Clock::time_point batch_start_;  // when the loop last woke for a batch
  bool draining_ = false;          // taking a batch: polls do not wait
  WakeSignal signal_;
  WindowTitles titles_;
  bool shut_down_ = false;
};

}  // namespace quorvel::pulse
