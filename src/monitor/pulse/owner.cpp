#include "monitor/pulse/owner.h"

#include "base/log.h"
#include "base/utf8.h"
#include "monitor/proc/process.h"

namespace quorvel::pulse {

std::string property(const Api& api, const pa_proplist* props, const char* key) {
  const char* value = props ? api.proplist_gets(props, key) : nullptr;
  // Any client may set any bytes.
  return value ? valid_utf8(value) : std::string();
}

StreamOwner owner_of(const Api& api, std::uint32_t client, const pa_proplist* props) {
  StreamOwner owner;
  owner.client = client;
  owner.process_binary = property(api, props, PA_PROP_APPLICATION_PROCESS_BINARY);
  owner.app_name = property(api, props, PA_PROP_APPLICATION_NAME);
  // PipeWire sets the portal's id for the clients of a Flatpak sandbox.
  const std::string portal_id = property(api, props, "pipewire.access.portal.app_id");
  owner.flatpak_id = portal_id.empty() ? property(api, props, PA_PROP_APPLICATION_ID) : portal_id;
  owner.claimed_pid = parse_pid(property(api, props, PA_PROP_APPLICATION_PROCESS_ID));
  // Neither PulseAudio 16 nor PipeWire 0.3.65's pulse server vouches for a
  // client's pid: a stream's pipewire.sec.pid is whatever the client set,
  // and the client object's is the pulse server's own. Both are claims,
  // checked against /proc; a newer PipeWire's, from socket credentials,
  // passes the same check. A Flatpak app's application.process.id is its pid
  // inside the sandbox, which names another process on the host, if any.
  const std::uint32_t sec_pid = parse_pid(property(api, props, "pipewire.sec.pid"));
  const proc::Identity identity = proc::identify(
      owner.process_binary, {sec_pid, portal_id.empty() ? owner.claimed_pid : 0u});
  owner.pid = identity.pid;
  owner.electron_app = identity.electron_app;
  owner.snap = property(api, props, "pipewire.snap.id");
  if (owner.snap.empty()) owner.snap = identity.snap;
  return owner;
}

std::string describe_owner(const StreamOwner& owner) {
  std::string text = "binary=" + log::in_quotes(owner.process_binary) +
                     " name=" + log::in_quotes(owner.app_name) + " pid=" + std::to_string(owner.pid);
  // A claim that /proc did not bear out is what a reader needs to see to
  // understand a pid of 0.
  if (owner.claimed_pid != owner.pid) text += " claimed_pid=" + std::to_string(owner.claimed_pid);
  // The names that outrank the binary (docs/identity.md), when present.
  if (!owner.flatpak_id.empty()) text += " flatpak=" + log::in_quotes(owner.flatpak_id);
  if (!owner.snap.empty()) text += " snap=" + log::in_quotes(owner.snap);
  if (!owner.electron_app.empty() && is_shared_electron(owner.process_binary))
    text += " electron_app=" + log::in_quotes(owner.electron_app);
  return text;
}

}  // namespace quorvel::pulse
