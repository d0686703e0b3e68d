// The sound server's side of `quorvel doctor` (monitor/diagnosis.h): a
// private pa_mainloop of its own, on the calling thread, bounded by `limit`.
#pragma once

#include <chrono>

#include "monitor/diagnosis.h"

namespace quorvel::pulse {

Diagnosis diagnose(std::chrono::milliseconds limit);

}  // namespace quorvel::pulse
