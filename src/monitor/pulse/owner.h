// Whose stream is this: the one reading of a stream's properties that the
// monitor's connection, its debug log and `quorvel doctor` all share, so
// that doctor's verdict on an app is the one the monitor acts on.
//
// What a client claims comes from the stream's properties; its pid, the app
// folder behind a shared electron and a snap found from the executable come
// from /proc (proc::identify), as docs/identity.md describes. Which app that
// makes, and whether a capture is a meeting, is then identify_app() and
// Detector::judge() (detector.h).
//
// Reads a few small files under /proc per call and keeps no state: callable
// on any thread that may use the libpulse table, from inside a libpulse
// callback too (the proplist is only read while the call lasts).
#pragma once

#include <cstdint>
#include <string>

#include "meeting/detector.h"
#include "monitor/pulse/pulse_api.h"

namespace quorvel::pulse {

// The backend speaks the meeting model's terms: it feeds that model.
using namespace meeting;

// The text of property `key`, or empty when it is absent (or `props` null).
std::string property(const Api& api, const pa_proplist* props, const char* key);

// The owner of a stream of client `client` with properties `props`.
StreamOwner owner_of(const Api& api, std::uint32_t client, const pa_proplist* props);

// The owner as the log shows it: binary="zoom" name="ZOOM VoiceEngine"
// pid=4242, then what else identified it (flatpak, snap, the electron app
// folder) and a claimed pid that /proc did not bear out.
std::string describe_owner(const StreamOwner& owner);

}  // namespace quorvel::pulse
