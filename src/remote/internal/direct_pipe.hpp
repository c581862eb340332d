// One direct connection as a pipe between a WebSocket stream and the front-end: an outbound queue
// drained by a writer task, and a reader task that turns text messages into events. Shared by the
// host and the client side; internal to the area.
//
// The reader keeps pace with the page: it reads the next message only while few of the texts it
// handed over are still on their way. An unpaired peer may have 8 texts (kTextsInFlight) of at most
// DirectHostLimits::unpaired_message_max on their way; a paired peer, and every client connection,
// 256 KiB (kBytesInFlight) of texts up to the full message limit. Once either bound is reached it
// reads on as soon as the page has taken a text that brings it back under both. A peer that writes
// faster than the page takes its texts is held by TCP, and the application holds a bounded amount
// for it.
//
// While an unpaired peer's reader waits for the page it still looks, every kPeerEndCheck, for the
// peer's end of the stream (its FIN or a reset): such a connection ends then, whatever the page has
// still to take from it, and hands nothing more over (ended_unheard()), so a stranger that writes
// and leaves while the page is behind frees its socket within a second. A paired peer's reader
// reads every text its peer sent before its end.
//
// An unpaired peer's message is read in parts, at most unpaired_message_max of it. One that is
// longer waits, unread past that, while a text the peer sent before it is still unanswered (handed
// to the page, and the page has sent nothing since): its pairing request may be about to be
// accepted. It is then judged by the limit the connection has: paired, it is read whole; else the
// connection is ended with 1009, as at once when nothing was unanswered.
//
// The writer is bounded as well: a text that would take the bytes queued toward the peer past
// DirectHostLimits::max_queued_bytes, or no text written for write_timeout (after the page's close,
// for close_timeout), ends the connection, so a peer that stops reading holds neither memory nor
// its socket for long. It counts the texts it has written (handed whole to the socket); run()
// returns only once it has stopped, so the count is final then, and a text queued later is never
// written.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/assert.hpp"
#include "core/async/runtime.hpp"
#include "remote/internal/direct_host.hpp"

namespace vf::remote::detail {

// A connection's texts handed to the page and not yet taken by it: the reader waits while either
// bound is reached (a text of up to the message limit is read when nothing else is on its way).
inline constexpr std::size_t kTextsInFlight = 8;           // an unpaired peer's
inline constexpr std::size_t kPairedTextsInFlight = 4096;  // a paired peer's: its bytes bound it
inline constexpr std::size_t kBytesInFlight = std::size_t{256} * 1024;
// How often an unpaired peer's reader that waits for the page looks for the peer's end.
inline constexpr std::chrono::milliseconds kPeerEndCheck{250};

struct DirectOutbound {
  bool close = false;
  std::string text;
};

class DirectPipe {
 public:
  virtual ~DirectPipe() = default;
  // Queues an item; never waits for the network. Dropped once the reader has ended. False when the
  // text would take the bytes queued past the bound: the connection is ended instead.
  virtual bool queue(DirectOutbound item) = 0;
  // Ends the connection now, without a closing handshake (from any thread).
  virtual void abort() = 0;
  bool writer_stopped() const { return writer_stopped_.load(); }
  // Whether the writer has nothing more to write: it has stopped, or written everything queued
  // before a close and now waits for the peer's close frame.
  bool writer_done() const { return writer_stopped_.load() || close_sent_.load(); }

  // The texts written to the peer so far (final once run() has returned).
  std::uint64_t written() const { return written_.load(); }

  // Whether a text has been queued to the peer (the page has answered it).
  bool sent_any() const { return sent_any_.load(); }
  void mark_sent() { sent_any_ = true; }
  // Whether the page has let the connection go (taken it out of its table; the host's lock held).
  bool detached() const { return detached_.load(); }
  void mark_detached() { detached_ = true; }

  // Whether the page has paired the peer (set before the text that tells the peer so is queued).
  // A client connection is paired from the start: the desktop chose that computer.
  bool paired() const { return paired_.load(); }
  void mark_paired() { paired_ = true; }

  // Whether the reader ended at the peer's end while it waited for the page, unpaired: what it had
  // handed over and the page had not heard yet is not for the page any more.
  bool ended_unheard() const { return ended_unheard_.load(); }
  // Whether an unpaired peer's text longer than it may send waits, unread past its first part, for
  // the page's answer to the text before it.
  bool long_text_waiting() const { return long_text_waiting_.load(); }

  std::uint64_t id = 0;
  std::shared_ptr<void> keep_alive;  // what the stream needs to outlive it (a TLS context)
  // Counts the socket toward its owner's descriptors; released the moment the socket is closed.
  std::shared_ptr<void> descriptor;

 protected:
  std::atomic<bool> writer_stopped_{false};
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> sent_any_{false};
  std::atomic<bool> paired_{false};
  std::atomic<bool> detached_{false};
  std::atomic<bool> ended_unheard_{false};
  std::atomic<bool> long_text_waiting_{false};
  // Bytes of texts queued toward the peer and not yet written (the one being written included).
  std::atomic<std::size_t> queued_bytes_{0};
  // Texts queued (the send accepted them) and texts written.
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> written_{0};
  // Texts handed to the page, and how many of them had been handed when the page last queued a text:
  // those past it are unanswered.
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> answered_through_{0};
};

template <class Stream>
class StreamPipe final : public DirectPipe, public std::enable_shared_from_this<StreamPipe<Stream>> {
 public:
  // `queued_peak`: where the most bytes this pipe held queued is recorded (shared by the
  // connections of one state; may be null).
  template <class... A>
  explicit StreamPipe(const DirectHostLimits& limits, std::shared_ptr<std::atomic<std::size_t>> queued_peak,
                      A&&... stream_args)
      : ws(std::forward<A>(stream_args)...),
        wake_(ws.get_executor()),
        write_timeout_(limits.write_timeout),
        close_grace_(limits.close_timeout),
        max_queued_bytes_(limits.max_queued_bytes),
        unpaired_message_max_(limits.unpaired_message_max),
        queued_peak_(std::move(queued_peak)) {}

  boost::beast::websocket::stream<Stream> ws;

  bool queue(DirectOutbound item) override {
    // Counted here, on the caller's thread, so that nothing past the bound waits even on the strand.
    const std::size_t size = item.text.size();
    if (!item.close) {
      std::size_t held = queued_bytes_.load();
      do {
        if (held > 0 && held + size > max_queued_bytes_) {
          abort();
          return false;
        }
      } while (!queued_bytes_.compare_exchange_weak(held, held + size));
      record_peak(held + size);
      ++accepted_;
      for (std::uint64_t handed = handed_.load(), through = answered_through_.load(); through < handed;)
        if (answered_through_.compare_exchange_weak(through, handed)) break;
    }
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this(), item = std::move(item), size]() mutable {
      if (self->reader_done_ || self->writer_stopped()) {
        if (!item.close) self->queued_bytes_ -= size;
        return;
      }
      self->keep_pace_with_pairing();
      if (item.close) {
        self->closing_ = true;
        self->closed_at_ = Clock::now();
      } else {
        self->taken_.cancel();  // a reader waiting for the page's answer
      }
      const bool was_idle = self->queue_.empty();
      if (was_idle) self->last_progress_ = Clock::now();
      self->queue_.push_back(std::move(item));
      self->wake_.cancel();
      // The stall deadline starts, or comes nearer with the close.
      if (was_idle || self->closing_) self->stall_.cancel();
    });
    return true;
  }

  void abort() override {
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this()] { self->end_now(); });
  }

  // What the reader hands over: a text, and what to call once the page has taken it (any thread).
  using OnText = std::function<void(std::string text, std::function<void()> taken)>;

  // Runs the writer and reads until the connection ends; `on_text` for each text message. Returns
  // once the writer has stopped as well. Runs on the stream's strand.
  async::Task<void> run(OnText on_text) {
    namespace net = boost::asio;
    net::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), net::detached);
    net::co_spawn(ws.get_executor(), watch_writer(this->shared_from_this()), net::detached);
    ws.read_message_max(kDirectMaxMessageBytes);
    keep_pace_with_pairing();
    boost::system::error_code ec;
    for (;;) {
      if (window_full()) {
        refilling_ = true;
        while (!aborted_ && !write_loop_done_ && !peer_gone_ && window_full()) co_await wait_for_page(ec);
        refilling_ = false;
      }
      if (aborted_ || peer_gone_) break;
      boost::beast::flat_buffer message;
      if (!co_await read_message(message, ec)) break;
      if (!ws.got_text()) continue;
      const std::size_t size = message.size();
      ++texts_in_flight_;
      bytes_in_flight_ += size;
      ++handed_;
      on_text(boost::beast::buffers_to_string(message.data()), [self = this->shared_from_this(), size] {
        boost::asio::post(self->ws.get_executor(), [self, size] {
          --self->texts_in_flight_;
          self->bytes_in_flight_ -= size;
          if (self->refilling_ && !self->window_full()) self->taken_.cancel();
        });
      });
    }
    reader_done_ = true;
    if (peer_gone_) ended_unheard_ = true;
    wake_.cancel();
    stall_.cancel();
    close_socket();
    while (!write_loop_done_) {
      writer_end_.expires_at(net::steady_timer::time_point::max());
      co_await writer_end_.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::size_t text_window() const { return paired() ? kPairedTextsInFlight : kTextsInFlight; }
  bool window_full() const { return texts_in_flight_ >= text_window() || bytes_in_flight_ >= kBytesInFlight; }

  // Until the page takes a text, answers the peer or pairs it, or the connection ends; for an
  // unpaired peer at most kPeerEndCheck, after which peer_gone_ says whether the peer has ended its
  // side (strand only).
  async::Task<void> wait_for_page(boost::system::error_code& ec) {
    namespace net = boost::asio;
    if (paired()) {
      taken_.expires_at(net::steady_timer::time_point::max());
    } else {
      taken_.expires_after(kPeerEndCheck);
    }
    co_await taken_.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (!paired() && peer_ended()) peer_gone_ = true;
  }

  // Whether the peer has ended its side of the stream (its FIN, a reset), whatever it sent before
  // that is still unread.
  bool peer_ended() {
    pollfd watched{boost::beast::get_lowest_layer(ws).socket().native_handle(), POLLRDHUP, 0};
    if (watched.fd < 0) return true;
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Strand only: closes the socket (every operation on it ends) and gives its descriptor back.
  void close_socket() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws).socket().close(ec);
    descriptor.reset();
  }

  // Reads the next message into `message`; false when the connection is to end. An unpaired peer's is
  // read in parts (see the top of this file).
  async::Task<bool> read_message(boost::beast::flat_buffer& message, boost::system::error_code& ec) {
    namespace net = boost::asio;
    if (paired()) {
      co_await ws.async_read(message, net::redirect_error(net::use_awaitable, ec));
      co_return !ec;
    }
    while (message.size() < unpaired_message_max_) {
      co_await ws.async_read_some(message, unpaired_message_max_ - message.size(),
                                  net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;
      if (ws.is_message_done()) co_return true;
    }
    // Longer than an unpaired peer may send: the rest stays unread while an earlier text is unanswered.
    long_text_waiting_ = true;
    while (!aborted_ && !write_loop_done_ && !peer_gone_ && !paired() && handed_.load() > answered_through_.load())
      co_await wait_for_page(ec);
    long_text_waiting_ = false;
    if (aborted_ || close_started_ || peer_gone_) co_return false;
    if (!paired()) {
      close_started_ = true;
      co_await ws.async_close(boost::beast::websocket::close_code::too_big,
                              net::redirect_error(net::use_awaitable, ec));
      co_return false;
    }
    co_await ws.async_read(message, net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  static async::Task<void> write_loop(std::shared_ptr<StreamPipe> self) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    for (;;) {
      while (self->queue_.empty() && !self->reader_done_) {
        self->wake_.expires_at(net::steady_timer::time_point::max());
        co_await self->wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      if (self->reader_done_ || self->aborted_) break;
      // The item stays queued, and counted, until it is written (later items only join behind it).
      const DirectOutbound& item = self->queue_.front();
      if (item.close) {
        if (self->close_started_) break;  // the reader is ending the connection itself
        self->close_started_ = true;
        self->close_sent_ = true;
        // No code and no reason; the closing handshake is bounded by the stream's timeout option.
        co_await self->ws.async_close(boost::beast::websocket::close_reason{},
                                      net::redirect_error(net::use_awaitable, ec));
        break;
      }
      self->ws.text(true);
      co_await self->ws.async_write(net::buffer(item.text), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      ++self->written_;
      VF_ASSERT(self->written_.load() <= self->accepted_.load(), "only a text the send accepted is written");
      self->queued_bytes_ -= item.text.size();
      self->queue_.pop_front();
      self->last_progress_ = Clock::now();
    }
    self->writer_stopped_ = true;
    for (const auto& left : self->queue_) self->queued_bytes_ -= left.text.size();
    self->queue_.clear();
    self->stall_.cancel();
    self->write_loop_done_ = true;
    self->writer_end_.cancel();
    self->taken_.cancel();
  }

  // Ends the connection when the writer has something to write and has written no text for the
  // write timeout (after the page's close: for the close grace, counted from the close at the
  // earliest).
  static async::Task<void> watch_writer(std::shared_ptr<StreamPipe> self) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    while (!self->reader_done_ && !self->writer_stopped_) {
      auto deadline = Clock::time_point::max();
      if (!self->queue_.empty())
        deadline = self->closing_ ? std::max(self->last_progress_, self->closed_at_) + self->close_grace_
                                  : self->last_progress_ + self->write_timeout_;
      if (Clock::now() >= deadline) {
        self->end_now();
        co_return;
      }
      self->stall_.expires_at(deadline);
      co_await self->stall_.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }

  // Once the page has paired the peer, it reads at a paired peer's pace and length (strand only).
  void keep_pace_with_pairing() {
    if (!paired() || paced_as_paired_) return;
    paced_as_paired_ = true;
    taken_.cancel();
  }

  void record_peak(std::size_t held) {
    if (!queued_peak_) return;
    for (std::size_t seen = queued_peak_->load(); held > seen;)
      if (queued_peak_->compare_exchange_weak(seen, held)) break;
  }

  // Strand only: closes the socket, so every operation on it ends, and queues nothing more.
  void end_now() {
    aborted_ = true;
    writer_stopped_ = true;
    taken_.cancel();
    close_socket();
  }

  boost::asio::steady_timer wake_;    // on the stream's strand
  std::deque<DirectOutbound> queue_;  // strand only
  bool reader_done_ = false;          // strand only
  // The reader's pace (strand only): texts handed over and not yet taken, and their bytes; whether it
  // waits for room in its window. The timer wakes it when the page takes or sends a text.
  boost::asio::steady_timer taken_{ws.get_executor()};
  std::size_t texts_in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
  bool refilling_ = false;
  bool aborted_ = false;
  bool peer_gone_ = false;  // an unpaired peer ended its side while the reader waited for the page
  bool paced_as_paired_ = false;
  // The closing handshake has begun, by the page's close or the reader's 1009 (strand only).
  bool close_started_ = false;
  // The write loop has ended (strand only); the reader's end waits for it.
  bool write_loop_done_ = false;
  boost::asio::steady_timer writer_end_{ws.get_executor()};
  // The writer's bounds (strand only): its last progress, and the close.
  boost::asio::steady_timer stall_{ws.get_executor()};
  Clock::time_point last_progress_{};
  Clock::time_point closed_at_{};
  bool closing_ = false;
  const std::chrono::milliseconds write_timeout_;
  const std::chrono::milliseconds close_grace_;
  const std::size_t max_queued_bytes_;
  const std::size_t unpaired_message_max_;
  std::shared_ptr<std::atomic<std::size_t>> queued_peak_;
};

}  // namespace vf::remote::detail
