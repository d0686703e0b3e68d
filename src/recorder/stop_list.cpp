#include "recorder/stop_list.h"

namespace quorvel {

StopList& StopList::process() {
  static StopList* instance = new StopList;
  return *instance;
}

void StopList::add(const std::shared_ptr<Recorder>& recorder) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(recorders_, [](const std::weak_ptr<Recorder>& r) { return r.expired(); });
  for (const auto& r : recorders_) {
    if (!r.owner_before(recorder) && !recorder.owner_before(r)) return;
  }
  recorders_.push_back(recorder);
}

std::vector<std::weak_ptr<Recorder>> StopList::members() {
  std::lock_guard<std::mutex> lock(mu_);
  return recorders_;
}

}  // namespace quorvel
