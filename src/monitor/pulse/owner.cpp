#include "monitor/pulse/owner.h"

#include "base/utf8.h"

namespace quorvel::pulse {

std::string property(const Api& api, const pa_proplist* props, const char* key) {
  const char* value = props ? api.proplist_gets(props, key) : nullptr;
  // Any client may set any bytes.
  return value ? valid_utf8(value) : std::string();
}

StreamOwner owner_of(const Api& api, std::uint32_t client, const pa_proplist* props) {
  OwnerClaims claims;
  claims.client = client;
  claims.process_binary = property(api, props, PA_PROP_APPLICATION_PROCESS_BINARY);
  claims.app_name = property(api, props, PA_PROP_APPLICATION_NAME);
  // PipeWire sets the portal's id for the clients of a Flatpak sandbox.
  claims.portal_id = property(api, props, "pipewire.access.portal.app_id");
  claims.app_id = property(api, props, PA_PROP_APPLICATION_ID);
  claims.claimed_pid = parse_pid(property(api, props, PA_PROP_APPLICATION_PROCESS_ID));
  // Neither PulseAudio 16 nor PipeWire 0.3.65's pulse server vouches for a
  // client's pid: a stream's pipewire.sec.pid is whatever the client set,
  // and the client object's is the pulse server's own. Both are claims; a
  // newer PipeWire's, from socket credentials, passes the same check.
  claims.platform_pid = parse_pid(property(api, props, "pipewire.sec.pid"));
  claims.snap = property(api, props, "pipewire.snap.id");
  return resolve_owner(claims);
}

}  // namespace quorvel::pulse
