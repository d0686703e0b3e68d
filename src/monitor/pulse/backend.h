// What the platform table (monitor/platform.cpp) knows of the sound-server
// backend: its factory, and nothing of its types.
#pragma once

#include <memory>

#include "monitor/platform.h"

namespace quorvel::pulse {

// The sound-server backend, or null when libpulse cannot be loaded.
std::shared_ptr<PlatformBackend> make_backend();

}  // namespace quorvel::pulse
