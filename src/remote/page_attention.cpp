/*
 * Passes the events of several connections to the page and holds back counted ones once budget_ of
 * them are on their way, sharing the room among addresses. An emitted event goes straight to
 * ready_ or waits in its source's held queue; each report that one was taken frees a place,
 * refills ready_ from the queues and delivers again. State changes under mutex_, while sink calls
 * and taken callbacks run after its release, so they may call back in. A waiting source's queue
 * starts with a counted event, and turns_ lists the addresses that have waiting sources.
 */
#include "remote/internal/page_attention.hpp"

#include <algorithm>

#include "core/assert.hpp"

namespace vf::remote::detail {

// A budget of 0 becomes 1; with 0, fill() would never have room and counted events would wait
// until their connection ends.
PageAttention::PageAttention(EventsProvider events, std::size_t budget)
    : events_(std::move(events)), budget_(std::max<std::size_t>(budget, 1)) {}

std::shared_ptr<PageAttention::Source> PageAttention::open(std::string address) {
  auto source = std::make_shared<Source>();
  source->address = std::move(address);
  return source;
}

void PageAttention::emit(const std::shared_ptr<Source>& source, std::string_view name, std::string payload,
                         bool counted, std::function<void()> taken) {
  {
    std::lock_guard lock(mutex_);
    VF_ASSERT(!source->ended, "a connection emits nothing after its end");
    Event event{name, std::move(payload), counted, std::move(taken)};
    // An uncounted event behind nothing of its own goes at once; so does a counted one while the page
    // has room and no other connection waits for it.
    if (source->held.empty() && (!counted || (in_flight_ < budget_ && turns_.empty()))) {
      hand_over(*source, addresses_[source->address], std::move(event));
    } else {
      hold(source, addresses_[source->address], std::move(event));
      fill();
    }
  }
  deliver();
}

void PageAttention::end(const std::shared_ptr<Source>& source, std::string_view closed, std::string payload,
                        bool drop_held) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    source->ended = true;
    Address& address = addresses_[source->address];
    if (source->waiting) {
      std::erase(address.waiting, source);
      source->waiting = false;
    }
    held_ -= source->held.size();
    // A connection the page has heard nothing of leaves no trace: its held events are dropped and
    // no closing event follows. Otherwise the held ones go first, unless drop_held is set, and the
    // closing event last. None of these wait for room, so in_flight_ may exceed the budget for a
    // while.
    if (!source->told || drop_held) {
      for (auto& event : source->held)
        if (event.taken) dropped.push_back(std::move(event.taken));
      source->held.clear();
    }
    if (source->told) {
      source->held.push_back({closed, std::move(payload), true, {}});
      while (!source->held.empty()) {
        Event event = std::move(source->held.front());
        source->held.pop_front();
        hand_over(*source, address, std::move(event));
      }
    }
    if (address.waiting.empty() && address.turning) {
      std::erase(turns_, source->address);
      address.turning = false;
    }
    forget_if_idle(source->address);
  }
  for (auto& taken : dropped) taken();
  deliver();
}

std::size_t PageAttention::held_peak() const {
  std::lock_guard lock(mutex_);
  return held_peak_;
}

void PageAttention::hand_over(Source& source, Address& address, Event event) {
  source.told = true;
  std::string whose;
  if (event.counted) {
    ++in_flight_;
    ++address.in_flight;
    whose = source.address;
  }
  ready_.push_back({std::move(event), std::move(whose)});
}

// The source's next event, and the uncounted ones right behind it.
void PageAttention::hand_over_head(Source& source, Address& address) {
  // The queue must not be empty here. With counted A, uncounted B and counted C held, A and B go
  // and C stays at the front, so one place of the budget is used.
  do {
    Event event = std::move(source.held.front());
    source.held.pop_front();
    --held_;
    hand_over(source, address, std::move(event));
  } while (!source.held.empty() && !source.held.front().counted);
}

void PageAttention::hold(const std::shared_ptr<Source>& source, Address& address, Event event) {
  source->held.push_back(std::move(event));
  held_peak_ = std::max(held_peak_, ++held_);
  if (!source->waiting) {
    source->waiting = true;
    address.waiting.push_back(source);
  }
  if (!address.turning) {
    address.turning = true;
    turns_.push_back(source->address);
  }
}

// Hands over waiting events while the page has room: the next from the address with the fewest
// events on their way, turns going round among addresses level with it.
void PageAttention::fill() {
  while (in_flight_ < budget_ && !turns_.empty()) {
    const std::size_t n = turns_.size();
    std::size_t pick = next_turn_ % n;
    Address* best = &addresses_.at(turns_[pick]);
    // Only a strictly lower count wins, so a tie goes to the address met first from next_turn_ on.
    // With counts 2, 1, 1 and next_turn_ at 1, the second address is picked and the next search
    // starts at the third. A count of 0 ends the search, as nothing is lower.
    for (std::size_t k = 1; k < n && best->in_flight > 0; ++k) {
      const std::size_t at = (next_turn_ + k) % n;
      Address& candidate = addresses_.at(turns_[at]);
      if (candidate.in_flight < best->in_flight) {
        best = &candidate;
        pick = at;
      }
    }
    Address& address = *best;
    auto source = address.waiting.front();
    VF_ASSERT(source->held.front().counted, "what waits starts with a counted event");
    address.waiting.pop_front();
    hand_over_head(*source, address);
    if (!source->held.empty()) {
      address.waiting.push_back(source);
    } else {
      source->waiting = false;
    }
    if (address.waiting.empty()) {
      address.turning = false;
      turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(pick));
      // The following address slides into the erased place, so adding one here would skip its
      // turn.
      next_turn_ = pick;
    } else {
      next_turn_ = pick + 1;
    }
  }
}

void PageAttention::forget_if_idle(const std::string& address) {
  auto it = addresses_.find(address);
  // An entry stays while events of its address are on their way, because fill() compares that
  // count and taken() lowers it.
  if (it != addresses_.end() && it->second.in_flight == 0 && it->second.waiting.empty()) addresses_.erase(it);
}

void PageAttention::taken(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (auto it = addresses_.find(address); it != addresses_.end()) --it->second.in_flight;
    fill();
    forget_if_idle(address);
  }
  deliver();
}

void PageAttention::deliver() {
  {
    std::lock_guard lock(mutex_);
    if (delivering_) return;  // the thread delivering takes what became ready meanwhile
    delivering_ = true;
  }
  for (;;) {
    std::deque<Ready> batch;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) {
        delivering_ = false;
        return;
      }
      batch.swap(ready_);
    }
    auto sink = events_ ? events_() : nullptr;
    for (auto& [event, address] : batch) {
      std::function<void()> done = std::move(event.taken);
      if (event.counted) {
        // Held weakly, since the page may report after this object is gone; then only the caller's
        // own callback runs.
        done = [weak = weak_from_this(), address = std::move(address), then = std::move(done)] {
          if (auto self = weak.lock()) self->taken(address);
          if (then) then();
        };
      }
      if (!sink) {
        // Without a sink the event counts as taken at once, so its place is not lost. The nested
        // deliver() returns early because delivering_ is set, and this loop picks up whatever
        // became ready.
        if (done) done();
        continue;
      }
      if (done) {
        sink->emit_json_taken(event.name, std::move(event.payload), std::move(done));
      } else {
        sink->emit_json(event.name, std::move(event.payload));
      }
    }
  }
}

}  // namespace vf::remote::detail
