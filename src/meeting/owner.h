// Whose stream is this, from what its client claims: the one judgement that
// the monitor's backends, its debug log and `quorvel doctor` all share, so
// that doctor's verdict on an app is the one the monitor acts on.
//
// A backend reads the claims from its platform's properties (OwnerClaims);
// the client's pid, the app folder behind a shared electron and a snap
// found from the executable come from /proc (proc::identify), as
// docs/identity.md describes. Which app that makes, and whether a capture
// is a meeting, is then identify_app() and Detector::judge() (detector.h).
//
// Reads a few small files under /proc per call and keeps no state: callable
// on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "meeting/detector.h"

namespace quorvel::meeting {

// What a stream's client says of itself, each empty or 0 when not said.
struct OwnerClaims {
  std::uint32_t client = kNoIndex;
  std::string process_binary;  // the executable's name
  std::string app_name;
  // The sandbox's app id as the platform vouches for it (PipeWire's portal
  // id for a Flatpak client), and as the client claims it.
  std::string portal_id;
  std::string app_id;
  std::uint32_t claimed_pid = 0;  // the pid the client claims
  std::uint32_t platform_pid = 0;  // the pid the platform names for it
  std::string snap;               // the snap the platform names for it
};

// The owner the claims make, checked against /proc.
StreamOwner resolve_owner(const OwnerClaims& claims);

// The owner as the log shows it: binary="zoom" name="ZOOM VoiceEngine"
// pid=4242, then what else identified it (flatpak, snap, the electron app
// folder) and a claimed pid that /proc did not bear out.
std::string describe_owner(const StreamOwner& owner);

}  // namespace quorvel::meeting
