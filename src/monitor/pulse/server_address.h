// Where libpulse will look for the sound server, in words, for the debug log
// and for `quorvel doctor`: the connection itself leaves the choice to
// libpulse (PULSE_SERVER, client.conf, the runtime directory).
#pragma once

#include <string>

namespace quorvel::pulse {

// PULSE_SERVER when set, else the session socket under XDG_RUNTIME_DIR, else
// a note that XDG_RUNTIME_DIR is unset (libpulse then falls back to paths
// under the home directory and the system-wide socket).
std::string server_address();

// The session socket that libpulse tries without PULSE_SERVER or
// client.conf, or empty when XDG_RUNTIME_DIR is unset.
std::string session_socket();

}  // namespace quorvel::pulse
