// Small helpers shared by the core's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "monitor/monitor.h"
#include "recorder/recorder.h"

namespace quorvel::testing {

// Runs `body` on its own thread and fails the whole test binary if it has not
// finished by `deadline`: a deadlocked thread cannot be cancelled, so a hang
// becomes a failure instead of a stuck run.
inline void within(std::chrono::milliseconds deadline, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: test body did not finish within %lld ms\n",
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  runner.join();
  done.get();  // rethrows what the body threw
}

inline constexpr std::chrono::milliseconds kDeadline{5000};

// A one-line rendering of an event, for comparing sequences of events.
inline std::string describe(const Event& event) {
  std::string out(name(event.kind()));
  auto field = [&out](const char* key, std::string_view value) {
    out += ' ';
    out += key;
    out += '=';
    out += value;
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, payload::PermissionStatus>) {
          field("permission", name(p.permission));
          field("status", name(p.status));
        } else if constexpr (std::is_same_v<P, payload::MeetingDetected>) {
          field("app", p.app);
          field("pid", std::to_string(p.pid));
        } else if constexpr (std::is_same_v<P, payload::MeetingUpdated>) {
          field("app", p.app);
          field("title", p.title);
        } else if constexpr (std::is_same_v<P, payload::MeetingEnded> ||
                             std::is_same_v<P, payload::RecordingStarted> ||
                             std::is_same_v<P, payload::RecordingEnded>) {
          field("app", p.app);
        } else if constexpr (std::is_same_v<P, payload::RecordingReady>) {
          field("app", p.app);
          field("mixed", p.mixed_path.native());
          field("others", p.others_path.native());
          field("self", p.self_path.native());
        } else if constexpr (std::is_same_v<P, payload::CaptureStatus>) {
          field("capture_kind", name(p.capture_kind));
          field("capturing", p.capturing ? "true" : "false");
        } else if constexpr (std::is_same_v<P, payload::Error>) {
          field("message", p.message);
        } else if constexpr (std::is_same_v<P, payload::SpeakerChanged>) {
          field("app", p.app);
          std::string joined;
          for (const auto& s : p.speakers) joined += (joined.empty() ? "" : "|") + s;
          field("speakers", joined);
        }
      },
      event.payload());
  return out;
}

// A thread-safe log of "label: event" lines.
class EventLog {
 public:
  // A handler that appends "label: <event>" for every event it receives.
  std::unique_ptr<EventHandler> handler(std::string label) {
    return make_handler([this, label = std::move(label)](const Event& e) {
      add(label + ": " + describe(e));
    });
  }
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits up to `limit` for `done()` to hold, polling.
template <typename Pred, typename Rep, typename Period>
bool eventually(Pred done, std::chrono::duration<Rep, Period> limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline MonitorEvent report(MonitorEventKind kind, std::string app, std::uint32_t pid = 0,
                           std::optional<std::string> title = std::nullopt,
                           std::vector<std::string> speakers = {}) {
  return MonitorEvent{kind, std::move(app), pid, std::move(title), std::move(speakers)};
}

}  // namespace quorvel::testing
