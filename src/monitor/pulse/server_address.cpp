#include "monitor/pulse/server_address.h"

#include <cstdlib>

namespace quorvel::pulse {

std::string session_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  return std::string(runtime) + "/pulse/native";
}

std::string server_address() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0')
    return std::string("PULSE_SERVER=") + server;
  std::string socket = session_socket();
  if (!socket.empty()) return socket;
  return "the fallbacks of libpulse (XDG_RUNTIME_DIR is unset)";
}

}  // namespace quorvel::pulse
