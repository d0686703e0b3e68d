// A fixed amount of C-face dispatch, for profilers: one kind of event
// emitted `events` times to `handlers` C callbacks. Under callgrind, with
// --toggle-collect='quorvel::Dispatcher::dispatch*', the instructions counted
// divided by `events` are the cost of one event. With `floor`, the same
// callbacks get the benchmark's floor instead (a prebuilt record and one
// malloc'ed copy per filled text field); collect with
// --toggle-collect='*floor_event*'.
//
// Usage: profile_emit KIND HANDLERS EVENTS [floor]
//   KIND: 0 PermissionsGranted, 1 MeetingDetected, 2 SpeakerChanged (8 names),
//         3 RecordingReady
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/handle.h"
#include "quorvel.h"

namespace {

using namespace quorvel;

std::uint64_t g_sink = 0;

// What the benchmark's callback does: read the kind and a field.
void consume(const quorvel_event_t* ev, void* user_data) {
  auto* sink = static_cast<std::uint64_t*>(user_data);
  *sink += static_cast<std::uint64_t>(ev->kind);
  if (ev->app != nullptr) *sink += static_cast<unsigned char>(ev->app[0]);
}

Event make_event(int kind) {
  switch (kind) {
    case 0:
      return Event(payload::PermissionsGranted{});
    case 1:
      return Event(payload::MeetingDetected{"us.zoom.xos", 4242});
    case 2:
      return Event(payload::SpeakerChanged{
          "us.zoom.xos",
          {"Ada Lovelace", "Grace Hopper", "Alan Turing", "Edsger Dijkstra", "Barbara Liskov",
           "Donald Knuth", "Frances Allen", "Ken Thompson"}});
    default:
      return Event(payload::RecordingReady{"us.zoom.xos", "/home/user/rec/mixed.wav",
                                           "/home/user/rec/others.wav",
                                           "/home/user/rec/self.wav"});
  }
}

// The texts the record of `kind` fills, in record order (the names joined).
std::vector<std::string> texts_of(int kind) {
  switch (kind) {
    case 0:
      return {};
    case 1:
      return {"us.zoom.xos"};
    case 2:
      return {"us.zoom.xos",
              "Ada Lovelace\tGrace Hopper\tAlan Turing\tEdsger Dijkstra\tBarbara Liskov\t"
              "Donald Knuth\tFrances Allen\tKen Thompson"};
    default:
      return {"us.zoom.xos", "/home/user/rec/mixed.wav", "/home/user/rec/others.wav",
              "/home/user/rec/self.wav"};
  }
}

// One event's floor, for every callback.
[[gnu::noinline]] void floor_event(const std::vector<std::string>& texts, int kind,
                                   const std::vector<quorvel_callback_t>& callbacks) {
  static const int kinds[] = {QUORVEL_EVENT_PERMISSIONS_GRANTED, QUORVEL_EVENT_MEETING_DETECTED,
                              QUORVEL_EVENT_SPEAKER_CHANGED, QUORVEL_EVENT_RECORDING_READY};
  for (quorvel_callback_t callback : callbacks) {
    quorvel_event_t record{};
    record.kind = kinds[kind];
    char* copies[4] = {};
    for (std::size_t f = 0; f < texts.size(); ++f) {
      copies[f] = static_cast<char*>(std::malloc(texts[f].size() + 1));
      std::memcpy(copies[f], texts[f].c_str(), texts[f].size() + 1);
    }
    record.app = copies[0];
    if (kind == 2) record.speakers = copies[1];
    if (kind == 3) {
      record.mixed_path = copies[1];
      record.others_path = copies[2];
      record.self_path = copies[3];
    }
    callback(&record, &g_sink);
    for (char* c : copies) std::free(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "floor")) {
    std::fprintf(stderr, "usage: profile_emit KIND HANDLERS EVENTS [floor]\n");
    return 2;
  }
  const int kind = std::atoi(argv[1]);
  const int handlers = std::atoi(argv[2]);
  const long events = std::atol(argv[3]);
  if (kind < 0 || kind > 3) {
    std::fprintf(stderr, "profile_emit: KIND is 0 to 3\n");
    return 2;
  }
  if (argc == 5) {
    const std::vector<std::string> texts = texts_of(kind);
    const std::vector<quorvel_callback_t> callbacks(static_cast<std::size_t>(handlers), consume);
    for (long i = 0; i < events; ++i) floor_event(texts, kind, callbacks);
    std::printf("%llu\n", static_cast<unsigned long long>(g_sink));
    return 0;
  }
  quorvel_t* q = quorvel_new();
  for (int i = 0; i < handlers; ++i) quorvel_on(q, consume, &g_sink);
  const Event event = make_event(kind);
  for (long i = 0; i < events; ++i) q->recorder->emit(event);
  quorvel_free(q);
  std::printf("%llu\n", static_cast<unsigned long long>(g_sink));
  return 0;
}
