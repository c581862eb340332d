// The page's attention for the direct host's connection events, shared per peer address.
//
// The host hands the page at most `budget` counted events ("connected", "closed" and unpaired peers'
// texts) that it has not yet taken. Past that, an event waits with its connection, and as the page
// takes events the waiting ones go in turn by address: the next from the address with the fewest
// events on their way to the page, addresses level with it taking turns, and within an address its
// connections taking turns. So an address that holds nothing else has its events handed over next,
// however many other addresses wait. A paired peer's texts are not counted (its pipe paces them)
// and wait only behind its own connection's earlier events.
//
// A connection that ends before the page has heard of it leaves no trace: its events are dropped
// (the page never learns of a connection that had come and gone while it was behind). One that ends
// after its "connected" went hands over what it still holds at once (or drops it, when asked to: an
// unpaired peer that left while the page was behind on it), its "closed" last, so the host
// never holds anything for a connection that has ended and the page never waits for a "closed".
// What the host holds is at most its live connections' first event and the texts their pipes' windows
// let them read while those are on their way (8 short ones of an unpaired peer, 256 KiB of a paired
// one's); the page's backlog at most the budget and those.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/events.hpp"

namespace vf::remote::detail {

class PageAttention : public std::enable_shared_from_this<PageAttention> {
 public:
  using EventsProvider = std::function<std::shared_ptr<ipc::EventSink>()>;
  struct Source;

  // Events go to whatever sink `events` gives at the moment of handing them over (none: dropped).
  PageAttention(EventsProvider events, std::size_t budget);

  // A connection's events, from the peer `address`.
  std::shared_ptr<Source> open(std::string address);
  // Hands an event to the page, or holds it until the page has room for it (see above), in the order
  // the connection emitted them; `taken` once the page has it (at once when no one listens).
  void emit(const std::shared_ptr<Source>& source, std::string_view name, std::string payload, bool counted,
            std::function<void()> taken = {});
  // The connection has ended; `closed` (its "closed" event's name and payload) goes after what it
  // holds, if the page has heard of it. With `drop_held`, what it holds is dropped instead (a stranger
  // that left while the page was behind on it), its "closed" still going.
  void end(const std::shared_ptr<Source>& source, std::string_view closed, std::string payload, bool drop_held = false);

  // The most events held at once for the page's room.
  std::size_t held_peak() const;

 private:
  struct Event {
    std::string_view name;
    std::string payload;
    bool counted = false;
    std::function<void()> taken;
  };
  struct Address {
    std::size_t in_flight = 0;                    // counted events handed over, not yet taken
    std::deque<std::shared_ptr<Source>> waiting;  // connections holding events, in turn
    bool turning = false;                         // in turns_
  };
  struct Ready {
    Event event;
    std::string address;  // counted: whose event is on its way
  };

  // Lock held for all of these.
  void hand_over(Source& source, Address& address, Event event);
  void hand_over_head(Source& source, Address& address);
  void hold(const std::shared_ptr<Source>& source, Address& address, Event event);
  void fill();
  void forget_if_idle(const std::string& address);

  void taken(const std::string& address);
  // Delivers what is ready, on one thread at a time, in the order it became ready.
  void deliver();

  const EventsProvider events_;
  const std::size_t budget_;
  mutable std::mutex mutex_;
  // Addresses with a connection event in flight or waiting; those waiting take turns in turns_.
  std::unordered_map<std::string, Address> addresses_;
  std::vector<std::string> turns_;
  std::size_t next_turn_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t held_ = 0;
  std::size_t held_peak_ = 0;
  std::deque<Ready> ready_;
  bool delivering_ = false;
};

struct PageAttention::Source {
  std::string address;
  std::deque<PageAttention::Event> held;
  bool told = false;  // its first event went to the page
  bool ended = false;
  bool waiting = false;  // in its address's turns
};

}  // namespace vf::remote::detail
