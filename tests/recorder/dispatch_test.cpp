// Handler registration and delivery, including registration and nested
// delivery from inside handlers and from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/harness.h"

namespace quorvel {
namespace {

using testing::describe;
using testing::EventLog;
using testing::kDeadline;
using testing::within;
using Lines = std::vector<std::string>;

TEST(Dispatch, EveryHandlerInRegistrationOrderWithTheSameEvent) {
  auto recorder = Recorder::create();
  std::vector<std::pair<char, const Event*>> seen;
  for (char label : {'A', 'B', 'C'}) {
    recorder->on(make_handler([&seen, label](const Event& e) { seen.emplace_back(label, &e); }));
  }
  Event event(payload::MeetingEnded{"zoom"});
  recorder->emit(event);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, "ABC"[i]);
    EXPECT_EQ(seen[i].second, &event);
  }
}

TEST(Dispatch, TheSameCallableTwiceRunsTwiceInItsPositions) {
  auto recorder = Recorder::create();
  EventLog log;
  recorder->on(log.handler("f")).on(log.handler("g")).on(log.handler("f"));
  recorder->request_permissions();
  EXPECT_EQ(log.lines(), (Lines{"f: PermissionsGranted", "g: PermissionsGranted",
                                "f: PermissionsGranted"}));
}

TEST(Dispatch, AnEventWithoutHandlersIsDroppedNotKept) {
  auto recorder = Recorder::create();
  recorder->emit(Event(payload::Error{"lost"}));
  EventLog log;
  recorder->on(log.handler("late"));
  recorder->emit(Event(payload::Error{"seen"}));
  EXPECT_EQ(log.lines(), (Lines{"late: Error message=seen"}));
}

// A handler registering on its own recorder must not wait for the dispatch it
// runs in; the registration lands when that thread's outermost dispatch on
// the recorder ends, in call order, and misses the events it was made in.
TEST(Dispatch, RegistrationFromAHandlerIsDeferredToTheOutermostDispatch) {
  auto recorder = Recorder::create();
  EventLog log;
  bool registered = false;
  recorder->on(make_handler([&](const Event& e) {
    log.add("A: " + describe(e));
    if (registered) return;
    registered = true;
    recorder->on(log.handler("X"));
    recorder->on(log.handler("Y"));
    recorder->record();               // no meeting: nothing
    recorder->request_permissions();  // nested dispatch on this thread
    log.add("A returns with " + std::to_string(recorder->handler_count()) + " handlers");
  }));
  recorder->on(log.handler("B"));

  within(kDeadline, [&] { recorder->emit(Event(payload::Error{"outer"})); });
  EXPECT_EQ(recorder->handler_count(), 4u);
  recorder->emit(Event(payload::Error{"next"}));
  EXPECT_EQ(log.lines(), (Lines{
                             "A: Error message=outer",
                             "A: PermissionsGranted",
                             "B: PermissionsGranted",
                             "A returns with 2 handlers",
                             "B: Error message=outer",
                             "A: Error message=next",
                             "B: Error message=next",
                             "X: Error message=next",
                             "Y: Error message=next",
                         }));
}

// While one thread is inside a dispatch, another registers: the registration
// returns without waiting, the new handler misses the event in progress, and
// a nested dispatch on the first thread still goes through.
TEST(Dispatch, RegistrationElsewhereNeitherWaitsNorJoinsTheEventInProgress) {
  auto recorder = Recorder::create();
  EventLog log;
  std::latch in_dispatch(1), registered(1);
  bool first = true;
  recorder->on(make_handler([&](const Event& e) {
    log.add("A: " + describe(e));
    if (!first) return;
    first = false;
    in_dispatch.count_down();
    registered.wait();
    recorder->request_permissions();
  }));

  within(kDeadline, [&] {
    std::thread dispatcher([&] { recorder->emit(Event(payload::Error{"outer"})); });
    in_dispatch.wait();
    recorder->on(log.handler("X"));  // must return while the dispatch is blocked
    registered.count_down();
    dispatcher.join();
  });
  EXPECT_EQ(log.lines(), (Lines{"A: Error message=outer", "A: PermissionsGranted",
                                "X: PermissionsGranted"}));
}

// Handlers of two recorders registering on each other at the same time.
TEST(Dispatch, CrossRecorderRegistrationDoesNotDeadlock) {
  auto r1 = Recorder::create();
  auto r2 = Recorder::create();
  EventLog log;
  std::latch both_dispatching(2);
  // Raw pointers: the recorders outlive the dispatches, and shared ones would
  // make a reference cycle.
  auto cross = [&](Recorder* other, std::string label) {
    return make_handler([&, other, label](const Event&) {
      both_dispatching.arrive_and_wait();
      other->on(log.handler(label));
    });
  };
  r1->on(cross(r2.get(), "on r2"));
  r2->on(cross(r1.get(), "on r1"));
  within(kDeadline, [&] {
    std::thread t1([&] { r1->emit(Event(payload::Error{"1"})); });
    std::thread t2([&] { r2->emit(Event(payload::Error{"2"})); });
    t1.join();
    t2.join();
  });
  EXPECT_EQ(r1->handler_count(), 2u);
  EXPECT_EQ(r2->handler_count(), 2u);
}

TEST(Dispatch, AFailureEscapingAHandlerPropagatesAndReleasesEverything) {
  auto recorder = Recorder::create();
  EventLog log;
  bool fail = true;
  recorder->on(make_handler([&](const Event& e) {
    log.add("A: " + describe(e));
    if (fail) {
      fail = false;
      recorder->on(log.handler("deferred"));
      throw std::runtime_error("handler failed");
    }
  }));
  recorder->on(log.handler("B"));

  EXPECT_THROW(recorder->emit(Event(payload::Error{"boom"})), std::runtime_error);
  within(kDeadline, [&] {
    recorder->on(log.handler("C"));
    recorder->request_permissions();
  });
  EXPECT_EQ(log.lines(), (Lines{"A: Error message=boom", "A: PermissionsGranted",
                                "B: PermissionsGranted", "deferred: PermissionsGranted",
                                "C: PermissionsGranted"}));
}

TEST(Dispatch, ConcurrentDispatchesEachCallEveryHandlerInOrder) {
  auto recorder = Recorder::create();
  constexpr int kHandlers = 16, kThreads = 4, kEvents = 500;
  struct PerThread {
    std::vector<int> order;
  };
  std::vector<PerThread> seen(kThreads);
  thread_local int my_index = -1;
  for (int h = 0; h < kHandlers; ++h) {
    recorder->on(make_handler([&seen, h](const Event&) { seen[my_index].order.push_back(h); }));
  }
  within(kDeadline, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        my_index = t;
        for (int i = 0; i < kEvents; ++i) recorder->request_permissions();
      });
    }
    for (auto& t : threads) t.join();
  });
  for (const auto& per : seen) {
    ASSERT_EQ(per.order.size(), static_cast<std::size_t>(kHandlers * kEvents));
    for (std::size_t i = 0; i < per.order.size(); ++i) {
      ASSERT_EQ(per.order[i], static_cast<int>(i % kHandlers));
    }
  }
}

// Each dispatch sees a prefix of the registrations, in order, with no gap,
// however registrations and dispatches interleave.
TEST(Dispatch, RegistrationsRacingDispatchesSeeAnOrderedPrefix) {
  auto recorder = Recorder::create();
  constexpr int kRegistrations = 300;
  std::vector<int> seen;  // only the dispatcher thread emits, so only it writes
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  within(kDeadline, [&] {
    std::thread dispatcher([&] {
      std::size_t longest = 0;
      while (!done.load() || longest < static_cast<std::size_t>(kRegistrations)) {
        seen.clear();
        recorder->request_permissions();
        for (std::size_t i = 0; i < seen.size(); ++i) {
          if (seen[i] != static_cast<int>(i)) {
            faults.push_back("position " + std::to_string(i) + " got " + std::to_string(seen[i]));
            return;
          }
        }
        if (seen.size() < longest) {
          faults.push_back("a later dispatch saw fewer handlers");
          return;
        }
        longest = seen.size();
      }
    });
    for (int h = 0; h < kRegistrations; ++h) {
      recorder->on(make_handler([&seen, h](const Event&) { seen.push_back(h); }));
    }
    done = true;
    dispatcher.join();
  });
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(recorder->handler_count(), static_cast<std::size_t>(kRegistrations));
}

// close() waits for a dispatch in flight on another thread, and a close()
// from inside a dispatch does not wait for itself, wherever the thread's
// dispatch is marked: as its outermost dispatch, or nested in a dispatch on
// another recorder further down its stack. No handler of the closed recorder
// runs afterwards, also not the rest of the dispatch in flight.
TEST(Dispatch, CloseWaitsForDispatchesInFlightElsewhereNotForItsOwn) {
  for (bool nested : {false, true}) {
    for (const std::pair<bool, bool>& modes :
         {std::pair{false, false}, {true, false}, {true, true}}) {
      const bool from_inside = modes.first;
      const bool held = modes.second;
      // A held dispatch (one that counts nothing on the fence, as its
      // caller never closes beside it) is closed from inside only.
      SCOPED_TRACE(std::string(nested ? "nested in another recorder's dispatch" : "outermost") +
                   (from_inside ? ", close inside the handler" : ", close beside it") +
                   (held ? ", held dispatch" : ""));
      auto outer = Recorder::create();
      auto closed = Recorder::create();
      EventLog log;
      std::atomic<bool> entered{false};
      std::atomic<bool> left{false};
      closed->on(make_handler([&](const Event&) {
        entered = true;
        if (from_inside) {
          closed->close();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // close comes meanwhile
        }
        left = true;
      }));
      closed->on(log.handler("after"));
      outer->on(make_handler([&](const Event& e) { closed->emit(e); }));
      within(kDeadline, [&] {
        std::thread dispatching([&] {
          Recorder& first = nested ? *outer : *closed;
          if (held) {
            first.request_permissions_held();
          } else {
            first.request_permissions();
          }
        });
        if (!from_inside) {
          EXPECT_TRUE(testing::eventually([&] { return entered.load(); }, std::chrono::seconds(3)));
          closed->close();
          EXPECT_TRUE(left.load()) << "close returned while a dispatch ran";
        }
        dispatching.join();
      });
      EXPECT_TRUE(left.load());
      closed->request_permissions();
      outer->request_permissions();
      EXPECT_EQ(log.lines(), Lines{}) << "a handler ran after close";
    }
  }
}


// Handlers on two threads close at once, their own recorder or each
// other's: a close() from inside a dispatch waits for the other dispatch,
// which waits in close() too. Neither may wait forever: on one recorder the
// two see each other waiting and return; across two recorders each waits at
// most its bound. No handler of a closed recorder runs afterwards.
TEST(Dispatch, HandlersClosingAtOnceOnTwoThreadsBothReturn) {
  for (bool each_others : {false, true}) {
    SCOPED_TRACE(each_others ? "each closes the other's recorder" : "both close their own");
    auto first = Recorder::create();
    auto second = each_others ? Recorder::create() : first;
    EventLog log;
    std::latch both_inside(2);
    std::atomic<int> returned{0};
    // A plain pointer: a handler holding its own recorder would keep it.
    const auto closing = [&](Recorder* target) {
      return make_handler([&, target](const Event&) {
        both_inside.arrive_and_wait();
        target->close();
        returned.fetch_add(1);
      });
    };
    first->on(closing(second.get()));
    if (each_others) second->on(closing(first.get()));
    first->on(log.handler("after"));
    if (each_others) second->on(log.handler("after"));
    // Past the bound of a close() inside another recorder's dispatch, with
    // room for a loaded machine.
    within(DispatchFence::kInsideWait * 4, [&] {
      std::thread a([&] { first->request_permissions(); });
      std::thread b([&] { second->request_permissions(); });
      a.join();
      b.join();
    });
    EXPECT_EQ(returned.load(), 2);
    first->request_permissions();
    second->request_permissions();
    EXPECT_EQ(log.lines(), Lines{}) << "a handler ran after close";
  }
}


// A handler may release the last reference to its recorder, with or without
// close() first: the dispatch under way holds the recorder until it ends,
// the rest of it (the later handlers, unless closed) runs on a live
// recorder, and the recorder goes once it ends.
TEST(Dispatch, ARecorderReleasedByItsOwnHandlerLivesUntilTheDispatchEnds) {
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "close, then release" : "release without close");
    auto owner = Recorder::create();
    const std::weak_ptr<Recorder> weak = owner;
    Recorder* const raw = owner.get();
    std::atomic<int> later_calls{0};
    bool alive_after_release = false;
    raw->on(make_handler([&](const Event&) {
      if (!owner) return;  // the nested event below
      if (close_first) owner->close();
      owner.reset();
      alive_after_release = !weak.expired();
      // A nested dispatch on the released recorder still finds it whole.
      raw->emit(Event(payload::Error{"nested"}));
    }));
    raw->on(make_handler([&](const Event&) { later_calls.fetch_add(1); }));
    raw->request_permissions();  // the caller holds no reference of its own
    EXPECT_TRUE(alive_after_release) << "released while its dispatch ran";
    EXPECT_TRUE(weak.expired()) << "kept after its dispatch ended";
    EXPECT_EQ(later_calls.load(), close_first ? 0 : 2) << "the later handler's calls";
  }
}

}  // namespace
}  // namespace quorvel
