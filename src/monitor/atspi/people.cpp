#include "monitor/atspi/people.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "monitor/atspi/bus.h"
#include "monitor/proc/process.h"
#include "base/log.h"
#include "base/worker.h"

namespace quorvel::atspi {

namespace {

// AT-SPI roles (AtspiRole); the rest is read from attributes, which name the
// page's own role whatever a browser maps it to.
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRoleLandmark = 110;
constexpr std::uint32_t kRoleLog = 111;
// The character that stands for a child object inside a parent's text.
constexpr std::string_view kEmbedded = "\xEF\xBF\xBC";
// Only the last blocks of an area are read: older captions no longer grow.
constexpr std::size_t kMostBlocks = 8;
constexpr int kDeepestBlock = 8;
// The most candidates for a captions area one search looks at.
constexpr std::int32_t kMostCandidates = 64;

std::string_view trimmed(std::string_view text) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether the page made `object` a region, a log or a live region.
bool is_area(std::uint32_t role, const std::map<std::string, std::string>& attributes) {
  if (role == kRoleLandmark || role == kRoleLog) return true;
  for (const char* key : {"xml-roles", "container-live", "live"}) {
    auto it = attributes.find(key);
    if (it == attributes.end()) continue;
    const std::string& value = it->second;
    if (value.find("region") != std::string::npos || value.find("log") != std::string::npos ||
        value == "polite" || value == "assertive")
      return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// People

// Shared by the owner (the sound thread's platform) and the people thread,
// which may outlive it. Lock: mu, a leaf, held only to copy the target.
struct People::Shared : DetachedWorker {
  Shared(Speakers s, Title t) : speakers(std::move(s)), title(std::move(t)) {}
  const Speakers speakers;  // called on the people thread only
  const Title title;
  std::uint64_t meeting = 0;  // guarded by mu
  std::uint32_t main_pid = 0;  // guarded by mu
};

namespace {

// What the people thread knows of one meeting.
class Looker {
 public:
  Looker(Bus& bus, std::uint32_t pid) : bus_(bus), main_(main_of(pid)) {}

  static std::uint32_t main_of(std::uint32_t pid) {
    const std::uint32_t main = proc::main_process(pid);
    return main != 0 ? main : pid;
  }

  // One round; the speakers when they changed, a title when one is new.
  void round(Clock::time_point now, const People::Speakers& speakers, const People::Title& title,
             std::uint64_t meeting) {
    if (now < hung_until_) return;
    if (apps_.empty() && now >= next_search_) find_apps(now);
    if (!apps_.empty() && now >= next_frames_) read_frames(now, title, meeting);
    if (!apps_.empty() && !area_ && now >= next_search_) search(now);
    if (area_) {
      std::optional<std::vector<SpeakerList::Caption>> captions = read_area();
      if (!captions) {
        area_.reset();
      } else if (list_.update(*captions, now)) {
        speakers(meeting, list_.current());
      }
    } else if (list_.expire(now)) {
      speakers(meeting, list_.current());
    }
    if (hung_) {
      QV_LOG(Info, "accessibility bus: the meeting app does not answer; left alone for a while");
      hung_ = false;
      hung_until_ = now + People::kHungPause;
      area_.reset();
      // What changed meanwhile cannot be placed in time.
      list_.lost_sight();
    }
  }

  bool speaking() const { return !list_.current().empty(); }

 private:
  template <class T>
  std::optional<T> answered(std::optional<T> value) {
    if (!value) hung_ = true;
    return value;
  }

  bool belongs(std::uint32_t pid) const {
    return pid != 0 && (pid == main_ || proc::main_process(pid) == main_);
  }

  void find_apps(Clock::time_point now) {
    next_search_ = now + People::kSearchInterval;
    auto apps = bus_.apps();
    if (!apps) return;
    for (const Ref& app : *apps) {
      const std::uint32_t pid = bus_.pid_of(app.bus);
      if (!belongs(pid)) continue;
      QV_LOG(Debug, "accessibility bus: the meeting app is on it as " + app.bus + " (pid " +
                        std::to_string(pid) + ")");
      apps_.push_back(app);
    }
  }

  void read_frames(Clock::time_point now, const People::Title& title, std::uint64_t meeting) {
    next_frames_ = now + std::chrono::seconds(1);
    for (const Ref& app : apps_) {
      auto frames = answered(bus_.children(app));
      if (!frames) return;
      for (const Ref& frame : *frames) {
        auto role = answered(bus_.role(frame));
        if (!role) return;
        if (*role != kRoleFrame) continue;
        auto name = answered(bus_.name(frame));
        if (!name) return;
        std::optional<std::string> candidate = frame_title(*name);
        if (!candidate || candidate->empty()) continue;
        if (*candidate == last_title_) return;
        if (title(meeting, *candidate)) {
          last_title_ = *candidate;
          return;
        }
      }
    }
  }

  // The first object named for captions that is a region, a log or a live
  // region. The app finds the candidates itself where it can (one call
  // each, whatever the size of its tree); otherwise its tree is walked.
  void search(Clock::time_point now) {
    next_search_ = now + People::kSearchInterval;
    struct Logged {
      Clock::time_point start = Clock::now();
      std::size_t objects = 0;
      const char* how = "walked";
      ~Logged() {
        QV_LOG(Debug, std::string("accessibility bus: ") + how + " " + std::to_string(objects) +
                          " objects in " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::now() - start)
                                             .count()) +
                          " ms");
      }
    } logged;
    if (collection_) {
      logged.how = "matched";
      if (match(logged.objects)) return;
      logged.how = "walked";
      logged.objects = 0;
    }
    walk(logged.objects);
  }

  // The search through the apps' own Collection; false where an app has
  // none (the tree is walked from then on).
  bool match(std::size_t& looked_at) {
    for (const Ref& app : apps_) {
      // Chromium builds the objects under a window once a client asks for
      // their attributes: first its windows', after which the page's tree
      // follows as the page gives it.
      auto frames = answered(bus_.children(app));
      if (!frames) return true;
      for (const Ref& frame : *frames) {
        if (!answered(bus_.attributes(frame))) return true;
      }
      // A role the page's region or log may have, or an attribute that
      // names it: each object named for captions among them is a candidate.
      Bus::MatchRule by_role{{kRoleLandmark, kRoleLog}, {}, kMostCandidates};
      Bus::MatchRule by_attribute{{},
                                  {{"xml-roles", "region:log"},
                                   {"container-live", "polite:assertive"},
                                   {"live", "polite:assertive"}},
                                  kMostCandidates};
      for (const Bus::MatchRule* rule : {&by_role, &by_attribute}) {
        auto found = answered(bus_.matches(app, *rule));
        if (!found) return true;
        if (!found->supported) {
          QV_LOG(Debug, "accessibility bus: the app cannot search its own tree; it is walked");
          collection_ = false;
          return false;
        }
        for (const Ref& object : found->found) {
          ++looked_at;
          std::optional<bool> area = is_captions_area(object);
          if (!area) return true;
          if (*area) return true;
        }
      }
    }
    return true;
  }

  // Whether `object` is a captions area (then it is taken); nullopt on no
  // answer.
  std::optional<bool> is_captions_area(const Ref& object) {
    auto name = answered(bus_.name(object));
    if (!name) return std::nullopt;
    if (!names_captions(*name)) return false;
    auto attributes = answered(bus_.attributes(object));
    if (!attributes) return std::nullopt;
    auto role = answered(bus_.role(object));
    if (!role) return std::nullopt;
    if (!is_area(*role, *attributes)) return false;
    QV_LOG(Debug, "accessibility bus: captions in \"" + *name + "\" (" + object.path + ")");
    area_ = object;
    return true;
  }

  // Breadth first, bounded, one object at a time.
  void walk(std::size_t& looked_at) {
    std::vector<std::pair<Ref, int>> queue;
    for (const Ref& app : apps_) queue.emplace_back(app, 0);
    for (std::size_t at = 0; at < queue.size() && at < People::kMostObjects; ++at) {
      const Ref object = queue[at].first;
      const int depth = queue[at].second;
      looked_at = at + 1;
      auto name = answered(bus_.name(object));
      if (!name) return;
      // Asking for its attributes is also what makes Chromium build an
      // object's children (its window's views, then the page's nodes).
      auto attributes = answered(bus_.attributes(object));
      if (!attributes) return;
      // Chromium's views that are not shown hold no page.
      if (auto hidden = attributes->find("hidden");
          hidden != attributes->end() && hidden->second == "true")
        continue;
      if (names_captions(*name)) {
        auto role = answered(bus_.role(object));
        if (!role) return;
        if (is_area(*role, *attributes)) {
          QV_LOG(Debug, "accessibility bus: captions in \"" + *name + "\" (" + object.path + ")");
          area_ = object;
          return;
        }
      }
      if (depth >= People::kDeepest) continue;
      auto children = answered(bus_.children(object));
      if (!children) return;
      for (Ref& child : *children) queue.emplace_back(std::move(child), depth + 1);
    }
  }

  // The texts and names inside `object`, in reading order: a parent's text
  // holds one embedding character where each child sits. A text without
  // one is the object's whole content (its text leaves are in it): the
  // children are read only where something is embedded.
  bool pieces(const Ref& object, int depth, std::vector<std::string>& out) {
    // A new block's children exist once its attributes were asked for (see
    // search()); once is enough.
    if (depth == 0 && built_.insert(object.path).second &&
        !answered(bus_.attributes(object)))
      return false;
    auto text = answered(bus_.text(object));
    if (!text) return false;
    auto add = [&out](std::string_view piece) {
      piece = trimmed(piece);
      if (!piece.empty()) out.emplace_back(piece);
    };
    const bool embeds = text->find(kEmbedded) != std::string::npos;
    if (!embeds && !trimmed(*text).empty()) {
      add(*text);
      return true;
    }
    if (!embeds) {
      // An image, or an element named by its label: its name.
      auto name = answered(bus_.name(object));
      if (!name) return false;
      if (!trimmed(*name).empty() || depth >= kDeepestBlock) {
        add(*name);
        return true;
      }
    }
    if (depth >= kDeepestBlock) return true;
    auto children = answered(bus_.children(object));
    if (!children) return false;
    std::vector<std::string_view> segments;
    std::string_view rest = *text;
    for (std::size_t at = rest.find(kEmbedded); at != std::string_view::npos;
         at = rest.find(kEmbedded)) {
      segments.push_back(rest.substr(0, at));
      rest.remove_prefix(at + kEmbedded.size());
    }
    segments.push_back(rest);
    if (segments.size() == children->size() + 1) {
      for (std::size_t i = 0; i < children->size(); ++i) {
        add(segments[i]);
        if (!pieces((*children)[i], depth + 1, out)) return false;
      }
      add(segments.back());
    } else {
      // No embedding marks to place the children by: the children in order.
      for (const Ref& child : *children) {
        if (!pieces(child, depth + 1, out)) return false;
      }
    }
    return true;
  }

  std::optional<std::vector<SpeakerList::Caption>> read_area() {
    auto name = answered(bus_.name(*area_));
    if (!name || !names_captions(*name)) return std::nullopt;
    auto blocks = answered(bus_.children(*area_));
    if (!blocks) return std::nullopt;
    std::vector<SpeakerList::Caption> captions;
    const std::size_t first = blocks->size() > kMostBlocks ? blocks->size() - kMostBlocks : 0;
    for (std::size_t i = first; i < blocks->size(); ++i) {
      std::vector<std::string> parts;
      if (!pieces((*blocks)[i], 0, parts)) return std::nullopt;
      if (parts.empty()) continue;
      SpeakerList::Caption caption;
      caption.block = (*blocks)[i].path;
      caption.speaker = std::move(parts.front());
      for (std::size_t p = 1; p < parts.size(); ++p) {
        if (!caption.text.empty()) caption.text.push_back(' ');
        caption.text += parts[p];
      }
      captions.push_back(std::move(caption));
    }
    return captions;
  }

  Bus& bus_;
  const std::uint32_t main_;
  std::vector<Ref> apps_;
  std::optional<Ref> area_;
  std::set<std::string> built_;  // blocks whose attributes were asked for
  SpeakerList list_;
  std::string last_title_;
  Clock::time_point next_search_{};
  Clock::time_point next_frames_{};
  Clock::time_point hung_until_{};
  bool hung_ = false;
  bool collection_ = true;  // the apps find matching objects themselves
};

void run(const std::shared_ptr<People::Shared>& shared);

}  // namespace

People::People(Speakers speakers, Title title)
    : shared_(std::make_shared<Shared>(std::move(speakers), std::move(title))) {}

People::~People() { stop(Clock::duration::zero()); }

void People::stop(Clock::duration bound) { shared_->stop(started_, bound); }

void People::watch(std::uint64_t meeting, std::uint32_t main_pid) {
  if (main_pid == 0) meeting = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->meeting == meeting && shared_->main_pid == main_pid) return;
    shared_->meeting = meeting;
    shared_->main_pid = main_pid;
  }
  shared_->changed.notify_all();
  if (!started_ && meeting != 0) {
    // A thread that cannot be made costs speakers only.
    try {
      std::thread([shared = shared_] {
        run(shared);
        shared->finished();
      }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }
}

namespace {

void run(const std::shared_ptr<People::Shared>& shared) {
  // Loaded here, not on the thread that started this one.
  if (!library_present()) return;
  std::unique_ptr<Bus> bus;  // this thread's alone
  Clock::time_point next_bus{};
  std::uint64_t looked_for = 0;
  std::optional<Looker> looker;
  std::unique_lock<std::mutex> lock(shared->mu);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->quit || shared->meeting != 0; });
    if (shared->quit) return;
    const std::uint64_t meeting = shared->meeting;
    const std::uint32_t main_pid = shared->main_pid;
    lock.unlock();
    const Clock::time_point now = Clock::now();
    if (!bus && now >= next_bus) {
      bus = Bus::open(People::kCallTimeoutMs);
      next_bus = now + People::kBusRetry;
      QV_LOG(Debug, bus ? "accessibility bus: connected" : "accessibility bus: none (off)");
    }
    if (bus) {
      if (meeting != looked_for || !looker) {
        looker.emplace(*bus, main_pid);
        looked_for = meeting;
      }
      looker->round(now, shared->speakers, shared->title, meeting);
    }
    lock.lock();
    // Reads follow each other at kReadInterval; a new meeting starts at once.
    // Without a bus, nothing to do until the next attempt.
    const Clock::time_point next = bus ? Clock::now() + People::kReadInterval : next_bus;
    shared->changed.wait_until(lock, next, [&] {
      return shared->quit || shared->meeting != meeting;
    });
    if (shared->meeting != meeting) looker.reset();
  }
}

}  // namespace

}  // namespace quorvel::atspi
