#include "monitor/pulse/pulse_api.h"

#include <dlfcn.h>

#include <memory>

namespace quorvel::pulse {

namespace {

std::unique_ptr<const Api> load() noexcept {
  // RTLD_LOCAL keeps libpulse's symbols out of the host's global namespace.
  // The handle is never closed: the loop's callbacks point into the library
  // for as long as any monitor thread may run, up to process exit.
  void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto table = std::unique_ptr<Api>(new (std::nothrow) Api);
  if (!table) return nullptr;
  bool complete = true;
#define QV_PULSE_RESOLVE(name)                                                   \
  table->name = reinterpret_cast<decltype(&pa_##name)>(dlsym(library, "pa_" #name)); \
  complete = complete && table->name != nullptr;
  QV_PULSE_FUNCTIONS(QV_PULSE_RESOLVE)
#undef QV_PULSE_RESOLVE
  if (!complete) return nullptr;  // the library stays loaded; it is merely unused
  return table;
}

}  // namespace

const Api* api() noexcept {
  // Initialised once, thread-safely. The table is never freed, so a detached
  // monitor thread still running during static destruction can use it.
  static const Api* const table = load().release();
  return table;
}

pa_context* new_context(const Api& api, pa_mainloop_api* loop, const char* name) noexcept {
  pa_proplist* props = api.proplist_new();
  if (props == nullptr) return nullptr;
  api.proplist_sets(props, PA_PROP_APPLICATION_NAME, name);
  api.proplist_sets(props, PA_PROP_APPLICATION_ID, "quorvel");
  pa_context* context = api.context_new_with_proplist(loop, name, props);
  api.proplist_free(props);
  return context;
}

}  // namespace quorvel::pulse
