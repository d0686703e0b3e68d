// Entry points for the module's own tests; compiled only with
// QUORVEL_TEST_SEAM, never into a wheel. The tests reach them through
// ctypes.PyDLL, so each one runs with the interpreter lock held.
//
// They reach what Python code cannot: events of every kind (no operation of
// this platform raises most of them), meeting reports delivered from a
// native thread as a platform layer would, a recording whose stop action runs
// under the recorder's state lock, and a handler that is not a Python one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event.h"
#include "bridge.h"
#include "event_dict.h"
#include "listener.h"
#include "monitor/monitor.h"
#include "recorder/recorder.h"

#define QUORVEL_SEAM extern "C" __attribute__((visibility("default")))

namespace quorvel::python {
namespace {

// A str as UTF-8, or a bytes object as it is (for paths that are not UTF-8).
std::optional<std::string> bytes_of(BorrowedRef object) {
  if (PyBytes_Check(object.get())) {
    return std::string(PyBytes_AS_STRING(object.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(object.get())));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object.get(), &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::string>> strings_of(BorrowedRef sequence) {
  OwnedRef fast = OwnedRef::steal(PySequence_Fast(sequence.get(), "a sequence is required"));
  if (!fast) return std::nullopt;
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    std::optional<std::string> item = bytes_of(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// The field at `index` of `fields`, converted by `convert`.
template <typename Convert>
auto field(BorrowedRef fields, Py_ssize_t index, Convert convert)
    -> decltype(convert(BorrowedRef())) {
  if (!PyTuple_Check(fields.get()) || index >= PyTuple_GET_SIZE(fields.get())) {
    PyErr_Format(PyExc_ValueError, "fields: no field %zd", index);
    return std::nullopt;
  }
  return convert(PyTuple_GET_ITEM(fields.get(), index));
}

std::optional<unsigned long> number_of(BorrowedRef object) {
  const unsigned long value = PyLong_AsUnsignedLong(object.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<std::string> text_field(BorrowedRef fields, Py_ssize_t index) {
  return field(fields, index, bytes_of);
}

template <typename Enum>
std::optional<Enum> enum_field(BorrowedRef fields, Py_ssize_t index, unsigned long count) {
  std::optional<unsigned long> value = field(fields, index, number_of);
  if (!value) return std::nullopt;
  if (*value >= count) {
    PyErr_SetString(PyExc_ValueError, "enumeration value out of range");
    return std::nullopt;
  }
  return static_cast<Enum>(*value);
}

// Any event, from the kind's number and its payload fields in order.
std::optional<Event> make_event(int kind, BorrowedRef fields) {
  auto t = [&](Py_ssize_t i) { return text_field(fields, i); };
  switch (static_cast<EventKind>(kind)) {
    case EventKind::PermissionStatus: {
      auto permission = enum_field<Permission>(fields, 0, 3);
      if (!permission) return std::nullopt;
      auto status = enum_field<PermissionState>(fields, 1, 3);
      if (!status) return std::nullopt;
      return Event(payload::PermissionStatus{*permission, *status});
    }
    case EventKind::PermissionsGranted:
      return Event(payload::PermissionsGranted{});
    case EventKind::MeetingDetected: {
      auto app = t(0);
      if (!app) return std::nullopt;
      auto pid = field(fields, 1, number_of);
      if (!pid) return std::nullopt;
      return Event(payload::MeetingDetected{std::move(*app), static_cast<std::uint32_t>(*pid)});
    }
    case EventKind::MeetingUpdated: {
      auto app = t(0);
      if (!app) return std::nullopt;
      auto title = t(1);
      if (!title) return std::nullopt;
      return Event(payload::MeetingUpdated{std::move(*app), std::move(*title)});
    }
    case EventKind::MeetingEnded:
      if (auto app = t(0)) return Event(payload::MeetingEnded{std::move(*app)});
      return std::nullopt;
    case EventKind::RecordingStarted:
      if (auto app = t(0)) return Event(payload::RecordingStarted{std::move(*app)});
      return std::nullopt;
    case EventKind::RecordingEnded:
      if (auto app = t(0)) return Event(payload::RecordingEnded{std::move(*app)});
      return std::nullopt;
    case EventKind::RecordingReady: {
      auto app = t(0);
      if (!app) return std::nullopt;
      auto mixed = t(1);
      if (!mixed) return std::nullopt;
      auto others = t(2);
      if (!others) return std::nullopt;
      auto self = t(3);
      if (!self) return std::nullopt;
      return Event(payload::RecordingReady{std::move(*app), Path(std::move(*mixed)),
                                           Path(std::move(*others)), Path(std::move(*self))});
    }
    case EventKind::CaptureStatus: {
      auto capture_kind = enum_field<CaptureKind>(fields, 0, 2);
      if (!capture_kind) return std::nullopt;
      auto capturing = field(fields, 1, number_of);
      if (!capturing) return std::nullopt;
      return Event(payload::CaptureStatus{*capture_kind, *capturing != 0});
    }
    case EventKind::Error:
      if (auto message = t(0)) return Event(payload::Error{std::move(*message)});
      return std::nullopt;
    case EventKind::SpeakerChanged: {
      auto app = t(0);
      if (!app) return std::nullopt;
      auto speakers = field(fields, 1, strings_of);
      if (!speakers) return std::nullopt;
      return Event(payload::SpeakerChanged{std::move(*app), std::move(*speakers)});
    }
  }
  PyErr_SetString(PyExc_ValueError, "no such event kind");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Native threads that deliver meeting reports

struct InjectedThread {
  std::mutex mu;
  std::condition_variable changed;
  bool go = false;
  bool done = false;
};

struct InjectedThreads {
  std::mutex mu;
  std::map<long long, std::shared_ptr<InjectedThread>> threads;
  long long next_id = 1;
};

InjectedThreads& injected_threads() {
  static NoDestructor<InjectedThreads> instance;
  return *instance;
}

std::shared_ptr<InjectedThread> find_thread(long long id) {
  InjectedThreads& all = injected_threads();
  std::lock_guard<std::mutex> lock(all.mu);
  auto it = all.threads.find(id);
  if (it == all.threads.end()) return nullptr;
  return it->second;
}

std::atomic<long long> g_counted_events{0};

}  // namespace
}  // namespace quorvel::python

using namespace quorvel;
using namespace quorvel::python;

// event_to_dict of the event of `kind` built from `fields`.
QUORVEL_SEAM PyObject* quorvel_test_event_dict(int kind, PyObject* fields) {
  std::optional<Event> event = make_event(kind, fields);
  if (!event) return nullptr;
  return event_to_dict(*event).release();
}

// Starts a native thread that waits for quorvel_test_go, then hands `count`
// copies of one meeting report (kind: 0 Detected, 1 Updated, 2 Ended,
// 3 Speakers; fields: app, pid, title or None, speakers) to the listener's
// recorder through a monitor callback of its own, `interval_ms` apart, and
// then releases that callback (and with it possibly the recorder's last
// reference). Returns the thread's id, or -1 with an exception set.
QUORVEL_SEAM long long quorvel_test_inject(PyObject* listener, int kind, PyObject* fields,
                                           int count, int interval_ms) {
  std::shared_ptr<Recorder> recorder = listener_recorder(listener);
  if (!recorder) return -1;
  if (kind < 0 || kind > 3) {
    PyErr_SetString(PyExc_ValueError, "no such report kind");
    return -1;
  }
  MonitorEvent report{static_cast<MonitorEventKind>(kind), {}, 0, std::nullopt, {}};
  auto app = text_field(fields, 0);
  if (!app) return -1;
  report.app = std::move(*app);
  auto pid = field(fields, 1, number_of);
  if (!pid) return -1;
  report.pid = static_cast<std::uint32_t>(*pid);
  auto title = field(fields, 2, [](BorrowedRef o) -> std::optional<std::optional<std::string>> {
    if (o.get() == Py_None) return std::optional<std::string>();
    auto text = bytes_of(o);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
  });
  if (!title) return -1;
  report.title = std::move(*title);
  auto speakers = field(fields, 3, strings_of);
  if (!speakers) return -1;
  report.speakers = std::move(*speakers);

  auto state = std::make_shared<InjectedThread>();
  MonitorCallback callback = recorder->make_monitor_callback();
  recorder.reset();
  long long id;
  {
    InjectedThreads& all = injected_threads();
    std::lock_guard<std::mutex> lock(all.mu);
    id = all.next_id++;
    all.threads.emplace(id, state);
  }
  std::thread([state, callback = std::move(callback), report = std::move(report), count,
               interval_ms]() mutable {
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->changed.wait(lock, [&] { return state->go; });
    }
    for (int i = 0; i < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      (*callback)(report);
    }
    callback.reset();
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->changed.notify_all();
  }).detach();
  return id;
}

QUORVEL_SEAM int quorvel_test_go(long long id) {
  std::shared_ptr<InjectedThread> thread = find_thread(id);
  if (!thread) {
    PyErr_SetString(PyExc_ValueError, "no such thread");
    return -1;
  }
  std::lock_guard<std::mutex> lock(thread->mu);
  thread->go = true;
  thread->changed.notify_all();
  return 0;
}

// Waits, with the interpreter lock released, until the thread has finished:
// 1 when it has, 0 when `timeout_seconds` passed first.
QUORVEL_SEAM int quorvel_test_join(long long id, double timeout_seconds) {
  std::shared_ptr<InjectedThread> thread = find_thread(id);
  if (!thread) {
    PyErr_SetString(PyExc_ValueError, "no such thread");
    return -1;
  }
  bool done = false;
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock<std::mutex> lock(thread->mu);
  done = thread->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                  [&] { return thread->done; });
  Py_END_ALLOW_THREADS
  return done ? 1 : 0;
}

QUORVEL_SEAM int quorvel_test_live_polling_threads() {
  return quorvel::internal::live_polling_threads();
}

QUORVEL_SEAM Py_ssize_t quorvel_test_pending_releases() {
  return static_cast<Py_ssize_t>(pending_release_count());
}

// Puts a recording in the listener's recorder whose stop action calls
// `stop_action` (with the interpreter lock, taken as a handler takes it).
QUORVEL_SEAM int quorvel_test_begin_recording(PyObject* listener, PyObject* stop_action) {
  std::shared_ptr<Recorder> recorder = listener_recorder(listener);
  if (!recorder) return -1;
  struct Callable {
    explicit Callable(OwnedRef ref) : ref(std::move(ref)) {}
    ~Callable() { release_reference(std::move(ref)); }
    OwnedRef ref;
  };
  auto callable = std::make_shared<Callable>(OwnedRef::share(stop_action));
  auto call = [callable] {
    auto run = [&] {
      ModuleEntry entry;
      OwnedRef result = OwnedRef::steal(PyObject_CallNoArgs(callable->ref.get()));
      if (!result) result = OwnedRef::steal(PyErr_GetRaisedException());
      result.reset();
    };
    if (thread_holds_interpreter_lock()) {
      run();
      return;
    }
    ForeignCall foreign;
    if (foreign.admitted()) run();
  };
  recorder->begin_recording(ActiveRecording(std::move(call), nullptr));
  return 0;
}

// Registers a handler that is not a Python one: it counts the events it
// receives, for quorvel_test_counted_events.
QUORVEL_SEAM int quorvel_test_count_events(PyObject* listener) {
  std::shared_ptr<Recorder> recorder = listener_recorder(listener);
  if (!recorder) return -1;
  recorder->on(make_handler([](const Event&) { g_counted_events.fetch_add(1); }));
  return 0;
}

QUORVEL_SEAM long long quorvel_test_counted_events() { return g_counted_events.load(); }

// Raises what a method raises for the RecorderError `variant` (in the order
// of RecorderError::Variant) built from `message` or the two numbers.
QUORVEL_SEAM PyObject* quorvel_test_raise_recorder_error(int variant, const char* message,
                                                         unsigned int major, unsigned int minor) {
  const std::string text = message != nullptr ? message : "";
  switch (variant) {
    case 0: return raise_recorder_error(error::AlreadyStarted{});
    case 1: return raise_recorder_error(error::PlatformInit{text});
    case 2: return raise_recorder_error(error::RecordingFailed{text});
    case 3: return raise_recorder_error(error::OsVersionTooOld{major, minor});
    case 4: return raise_recorder_error(error::PermissionDenied{});
    case 5: return raise_recorder_error(error::Unsupported{text});
  }
  PyErr_SetString(PyExc_ValueError, "no such error variant");
  return nullptr;
}

// Registers a handler that is not a Python one and fails with a C++
// exception: 0 std::runtime_error, 1 std::bad_alloc. Only for events raised
// inside a method: the failure propagates out of the recorder operation.
QUORVEL_SEAM int quorvel_test_add_failing_handler(PyObject* listener, int what) {
  std::shared_ptr<Recorder> recorder = listener_recorder(listener);
  if (!recorder) return -1;
  recorder->on(make_handler([what](const Event&) {
    if (what == 1) throw std::bad_alloc();
    throw std::runtime_error("handler failed inside the core");
  }));
  return 0;
}
