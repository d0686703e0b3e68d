// The recorders of this process that start() ran on, for Recorder::stop_all.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

class Recorder;

// Lock: mu_, a leaf, a plain std::mutex held only to add or copy (no
// BlockingHook runs for it at an interpreter's exit). The process's list is
// never destroyed, as threads may outlive static destruction at exit.
class StopList {
 public:
  static StopList& process();

  // Adds `recorder` unless present, dropping members that died.
  void add(const std::shared_ptr<Recorder>& recorder);
  std::vector<std::weak_ptr<Recorder>> members();

 private:
  StopList() = default;

  std::mutex mu_;
  std::vector<std::weak_ptr<Recorder>> recorders_;  // guarded by mu_
};

}  // namespace quorvel
