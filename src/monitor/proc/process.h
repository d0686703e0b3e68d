// What /proc says about a process: its executable, parent and arguments, and
// the identity that a sound-server client's claims resolve to.
//
// Every read is a few small files under /proc/<pid>; a process that is gone,
// hidden (hidepid) or another user's answers as "not visible": an empty
// path, parent 0, no arguments. Nothing here waits or keeps state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proc {

using Pid = std::uint32_t;

// The path of the process's executable as the kernel knows it (readlink of
// /proc/<pid>/exe, without the " (deleted)" of a binary replaced by an
// update), or empty when not visible.
std::string executable(Pid pid);

// The parent's pid from /proc/<pid>/stat, or 0.
Pid parent(Pid pid);

// The process's arguments from /proc/<pid>/cmdline, or none.
std::vector<std::string> arguments(Pid pid);

// The process's main process: walks up the parents while a parent runs the
// same executable. Chromium plays and records in its audio-service helper
// (--type=utility), a child of the browser; Electron apps likewise. Stops at
// the first parent with another executable (a shell, a launcher, the desktop
// session) or one that is not visible. `pid` itself when it cannot be read.
Pid main_process(Pid pid);

// The last path component.
std::string_view base_name(std::string_view path) noexcept;

// Behind a shared electron binary, the app is the path it was given:
// `electron [flags] /usr/lib/discord/app.asar` runs "discord". The folder
// holding app.asar (or "resources/app.asar"), or the app folder itself;
// empty when the arguments name no app path.
std::string electron_app(const std::vector<std::string>& arguments);

// The snap an executable belongs to, from its path /snap/<name>/<rev>/...,
// or empty.
std::string snap_of(std::string_view executable_path);

// What a client's claims resolve to on this host.
struct Identity {
  Pid pid = 0;               // the app's main process, verified; 0 if none is
  std::string executable;    // its executable's path, or empty
  std::string electron_app;  // electron_app() of its arguments; means something only
                             // behind a shared electron binary
  std::string snap;          // see snap_of()
};

// Checks each claimed pid in turn (0s are skipped): a pid counts when its
// executable's name is the claimed binary, as libpulse and PipeWire derive
// application.process.binary from the executable. A pid that is not
// visible, or runs something else, is not the client's: pid 1 claimed by
// `parec --property=application.process.id=1`, a Flatpak app's pid inside
// its sandbox. The first pid that counts gives the main process and what it
// runs.
Identity identify(std::string_view claimed_binary, std::initializer_list<Pid> claimed_pids);

}  // namespace quorvel::proc
