// The libpulse side of whose stream this is: the claims read from a
// stream's properties, judged by the meeting model's rules
// (meeting/owner.h), so that the connection, its debug log and
// `quorvel doctor` share one reading.
//
// Callable on any thread that may use the libpulse table, from inside a
// libpulse callback too (the proplist is only read while the call lasts).
#pragma once

#include <cstdint>
#include <string>

#include "meeting/detector.h"
#include "meeting/owner.h"
#include "monitor/pulse/pulse_api.h"

namespace quorvel::pulse {

// The backend speaks the meeting model's terms: it feeds that model.
using namespace meeting;

// The text of property `key`, or empty when it is absent (or `props` null).
std::string property(const Api& api, const pa_proplist* props, const char* key);

// The owner of a stream of client `client` with properties `props`.
StreamOwner owner_of(const Api& api, std::uint32_t client, const pa_proplist* props);

}  // namespace quorvel::pulse
