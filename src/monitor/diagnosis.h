// A one-off look at the platform, for `quorvel doctor`: what the library
// would see on connecting now, and what it would make of each current
// capture stream, judged by the monitor's own rules. Which backend looks is
// the platform table's affair (platform.cpp); a build without one answers
// with nothing found.
//
// Runs on the calling thread and is bounded by `limit`: a server that
// accepts the connection and then says nothing cannot hold the caller. It
// never starts a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct Diagnosis {
  bool libpulse = false;     // libpulse.so.0 loaded with every function used
  std::string address;       // where libpulse looked (server_address())
  bool connected = false;
  std::string error;         // libpulse's text when not connected
  std::string server_name;   // e.g. "pulseaudio", "PulseAudio (on PipeWire 1.0.5)"
  std::string server_version;
  std::string default_source;  // empty when the server names none
  // Whether the default source is a monitor (of a sink): nullopt when the
  // server did not list it.
  std::optional<bool> default_source_is_monitor;
  bool complete = false;  // every listing arrived within the limit

  // Each capture stream as the monitor reads and judges it (owner_of(),
  // Detector::judge()): doctor's verdict is the monitor's.
  struct Capture {
    std::uint32_t index = 0;
    std::string binary;    // application.process.binary
    std::string name;      // application.name
    std::uint32_t pid = 0;       // application.process.id as claimed, or 0
    std::uint32_t main_pid = 0;  // the verified main process MeetingDetected reports, or 0
    std::string flatpak_id;      // StreamOwner::flatpak_id, or empty
    std::string snap;            // StreamOwner::snap, or empty
    std::string electron_app;    // the app folder behind a shared electron, or empty
    std::string source;    // the source's name, or empty when unknown
    std::string verdict;   // describe(Verdict)
    bool meeting = false;
    std::string app;       // the known app's display name, or empty
  };
  std::vector<Capture> captures;
};

// The look of the first backend of this build that can take one.
Diagnosis diagnose_platform(std::chrono::milliseconds limit);

}  // namespace quorvel
