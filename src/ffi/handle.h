// What a quorvel_t handle is. Internal to the library and its tests: hosts
// see only the incomplete type.
#pragma once

#include <memory>
#include <utility>

#include "quorvel.h"
#include "recorder/recorder.h"

// The handle cell: the C face's one shared reference to its recorder. Written
// once by quorvel_new, read by every other function, released by quorvel_free.
struct quorvel_t {
  explicit quorvel_t(std::shared_ptr<quorvel::Recorder> r) noexcept : recorder(std::move(r)) {}

  const std::shared_ptr<quorvel::Recorder> recorder;
};
