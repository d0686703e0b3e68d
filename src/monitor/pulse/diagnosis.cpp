#include "monitor/pulse/diagnosis.h"

#include <map>
#include <memory>
#include <utility>

#include "meeting/detector.h"
#include "monitor/pulse/owner.h"
#include "monitor/pulse/pulse_api.h"
#include "monitor/pulse/server_address.h"

namespace quorvel::pulse {

namespace {

// The state of one look, shared with libpulse's callbacks.
struct Look {
  Look(const Api& api_in, Diagnosis& out_in) : api(api_in), out(out_in) {}

  const Api& api;
  Diagnosis& out;
  pa_context* context = nullptr;
  bool failed = false;
  int pending = 0;  // listings asked for and not finished
  Detector detector;
  std::map<std::uint32_t, Source> sources;
  std::map<std::uint32_t, CaptureStream> captures;

  void ask(pa_operation* operation) {
    if (operation == nullptr) {
      failed = true;
      return;
    }
    ++pending;
    api.operation_unref(operation);
  }

  static void on_state(pa_context* context, void* self_ptr) noexcept {
    auto* self = static_cast<Look*>(self_ptr);
    const Api& api = self->api;
    switch (api.context_get_state(context)) {
      case PA_CONTEXT_READY:
        self->out.connected = true;
        self->detector.set_own_client(api.context_get_index(context));
        self->ask(api.context_get_server_info(context, &on_server, self));
        self->ask(api.context_get_source_info_list(context, &on_source, self));
        self->ask(api.context_get_source_output_info_list(context, &on_capture, self));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->failed = true;
        self->out.error = api.strerror(api.context_errno(context));
        break;
      default:
        break;
    }
  }

  static void on_server(pa_context*, const pa_server_info* info, void* self_ptr) noexcept {
    auto* self = static_cast<Look*>(self_ptr);
    if (info != nullptr) {
      self->out.server_name = info->server_name ? info->server_name : "";
      self->out.server_version = info->server_version ? info->server_version : "";
      self->out.default_source = info->default_source_name ? info->default_source_name : "";
    }
    --self->pending;
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol,
                        void* self_ptr) noexcept {
    auto* self = static_cast<Look*>(self_ptr);
    if (eol != 0 || info == nullptr) {
      --self->pending;
      return;
    }
    Source source{info->name ? info->name : "", info->monitor_of_sink != kNoIndex};
    self->sources[info->index] = source;
    self->detector.put_source(info->index, std::move(source));
  }

  static void on_capture(pa_context*, const pa_source_output_info* info, int eol,
                         void* self_ptr) noexcept {
    auto* self = static_cast<Look*>(self_ptr);
    if (eol != 0 || info == nullptr) {
      --self->pending;
      return;
    }
    const Api& api = self->api;
    CaptureStream stream;
    // The monitor's own reading of the owner, so that the verdict below is
    // the one the monitor acts on.
    stream.owner = owner_of(api, info->client, info->proplist);
    stream.source = info->source;
    stream.media_name = property(api, info->proplist, PA_PROP_MEDIA_NAME);
    self->captures[info->index] = std::move(stream);
  }

  // Judged once every listing is in, so that no stream waits on a source
  // that simply came later in the reply.
  void conclude() {
    for (const auto& [index, source] : sources) {
      if (source.name == out.default_source) out.default_source_is_monitor = source.is_monitor;
    }
    for (const auto& [index, stream] : captures) {
      const CaptureVerdict verdict = detector.judge(stream);
      Diagnosis::Capture capture;
      capture.index = index;
      capture.binary = stream.owner.process_binary;
      capture.name = stream.owner.app_name;
      capture.pid = stream.owner.claimed_pid;
      capture.main_pid = stream.owner.pid;
      capture.flatpak_id = stream.owner.flatpak_id;
      capture.snap = stream.owner.snap;
      if (is_shared_electron(stream.owner.process_binary))
        capture.electron_app = stream.owner.electron_app;
      if (auto source = sources.find(stream.source); source != sources.end())
        capture.source = source->second.name;
      capture.verdict = describe(verdict.verdict);
      capture.meeting = verdict.verdict == Verdict::Meeting;
      if (verdict.app != nullptr) capture.app = std::string(verdict.app->display_name);
      out.captures.push_back(std::move(capture));
    }
  }
};

}  // namespace

Diagnosis diagnose(std::chrono::milliseconds limit) {
  Diagnosis out;
  out.address = server_address();
  const Api* api = pulse::api();
  if (api == nullptr) return out;
  out.libpulse = true;
  std::unique_ptr<pa_mainloop, MainloopFree> loop(api->mainloop_new(), MainloopFree{api});
  if (!loop) {
    out.error = "cannot create a libpulse main loop";
    return out;
  }
  Look look(*api, out);
  look.context = new_context(*api, api->mainloop_get_api(loop.get()), "quorvel doctor");
  if (look.context == nullptr) {
    out.error = "cannot create a libpulse context";
    return out;
  }
  api->context_set_state_callback(look.context, &Look::on_state, &look);
  if (api->context_connect(look.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    out.error = api->strerror(api->context_errno(look.context));
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!look.failed && !(out.connected && look.pending == 0)) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!out.connected) out.error = "no answer from the sound server in time";
        break;
      }
      if (api->mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
          api->mainloop_poll(loop.get()) < 0 || api->mainloop_dispatch(loop.get()) < 0) {
        if (out.error.empty()) out.error = "the libpulse main loop failed";
        break;
      }
    }
    out.complete = out.connected && look.pending == 0 && !look.failed;
    if (out.connected) look.conclude();
    if (look.failed && out.connected && out.error.empty()) out.error = "a listing failed";
  }
  // Callbacks off before the context goes: the look dies with this frame.
  api->context_set_state_callback(look.context, nullptr, nullptr);
  api->context_disconnect(look.context);
  api->context_unref(look.context);
  return out;
}

}  // namespace quorvel::pulse
