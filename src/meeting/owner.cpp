#include "meeting/owner.h"

#include "base/log.h"
#include "monitor/proc/process.h"

namespace quorvel::meeting {

StreamOwner resolve_owner(const OwnerClaims& claims) {
  StreamOwner owner;
  owner.client = claims.client;
  owner.process_binary = claims.process_binary;
  owner.app_name = claims.app_name;
  owner.flatpak_id = claims.portal_id.empty() ? claims.app_id : claims.portal_id;
  owner.claimed_pid = claims.claimed_pid;
  // The platform's pid and the client's are both claims, checked against
  // /proc. A Flatpak app's own pid is its pid inside the sandbox, which
  // names another process on the host, if any.
  const proc::Identity identity = proc::identify(
      owner.process_binary,
      {claims.platform_pid, claims.portal_id.empty() ? owner.claimed_pid : 0u});
  owner.pid = identity.pid;
  owner.electron_app = identity.electron_app;
  owner.snap = claims.snap.empty() ? identity.snap : claims.snap;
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

}  // namespace quorvel::meeting
