// One direct connection as a pipe between a WebSocket stream and the front-end: an outbound queue
// drained by a writer task, and a reader task that turns text messages into events. Shared by the
// host and the client side; internal to the area.
//
// The reader keeps pace with the page: it reads the next message only while few of the texts it
// handed over are still on their way. An unpaired peer may have 8 texts (kTextsInFlight) of at most
// DirectHostLimits::unpaired_message_max on their way; a paired peer, and every client connection,
// 256 KiB (kBytesInFlight) of texts up to the full message limit. A peer that writes faster than
// the page takes its texts is held by TCP, and the application holds a bounded amount for it.
//
// The writer is bounded as well: a text that would take the bytes queued toward the peer past
// DirectHostLimits::max_queued_bytes, or no text written for write_timeout (after the page's close,
// for close_timeout), ends the connection, so a peer that stops reading holds neither memory nor
// its socket for long.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/async/runtime.hpp"
#include "remote/internal/direct_host.hpp"

namespace vf::remote::detail {

// A connection's texts handed to the page and not yet taken by it: the reader waits while either
// bound is reached (a text of up to the message limit is read when nothing else is on its way).
inline constexpr std::size_t kTextsInFlight = 8;           // an unpaired peer's
inline constexpr std::size_t kPairedTextsInFlight = 4096;  // a paired peer's: its bytes bound it
inline constexpr std::size_t kBytesInFlight = std::size_t{256} * 1024;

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

  // Whether a text has been queued to the peer (the page has answered it).
  bool sent_any() const { return sent_any_.load(); }
  void mark_sent() { sent_any_ = true; }
  // Whether the page has paired the peer (set before the text that tells the peer so is queued).
  // A client connection is paired from the start: the desktop chose that computer.
  bool paired() const { return paired_.load(); }
  void mark_paired() { paired_ = true; }

  std::uint64_t id = 0;
  std::shared_ptr<void> keep_alive;  // what the stream needs to outlive it (a TLS context)

 protected:
  std::atomic<bool> writer_stopped_{false};
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> sent_any_{false};
  std::atomic<bool> paired_{false};
  // Bytes of texts queued toward the peer and not yet written (the one being written included).
  std::atomic<std::size_t> queued_bytes_{0};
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

  // Runs the writer and reads until the connection ends; `on_text` for each text message. Runs on
  // the stream's strand.
  async::Task<void> run(OnText on_text) {
    namespace net = boost::asio;
    net::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), net::detached);
    net::co_spawn(ws.get_executor(), watch_writer(this->shared_from_this()), net::detached);
    ws.read_message_max(unpaired_message_max_);
    keep_pace_with_pairing();
    boost::system::error_code ec;
    for (;;) {
      while (!aborted_ && (texts_in_flight_ >= (paired() ? kPairedTextsInFlight : kTextsInFlight) ||
                           bytes_in_flight_ >= kBytesInFlight)) {
        taken_.expires_at(net::steady_timer::time_point::max());
        co_await taken_.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      if (aborted_) break;
      boost::beast::flat_buffer message;
      co_await ws.async_read(message, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      if (!ws.got_text()) continue;
      const std::size_t size = message.size();
      ++texts_in_flight_;
      bytes_in_flight_ += size;
      on_text(boost::beast::buffers_to_string(message.data()), [self = this->shared_from_this(), size] {
        boost::asio::post(self->ws.get_executor(), [self, size] {
          --self->texts_in_flight_;
          self->bytes_in_flight_ -= size;
          self->taken_.cancel();
        });
      });
    }
    reader_done_ = true;
    wake_.cancel();
    stall_.cancel();
    boost::beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  using Clock = std::chrono::steady_clock;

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
        self->close_sent_ = true;
        // No code and no reason; the closing handshake is bounded by the stream's timeout option.
        co_await self->ws.async_close(boost::beast::websocket::close_reason{},
                                      net::redirect_error(net::use_awaitable, ec));
        break;
      }
      self->ws.text(true);
      co_await self->ws.async_write(net::buffer(item.text), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      self->queued_bytes_ -= item.text.size();
      self->queue_.pop_front();
      self->last_progress_ = Clock::now();
    }
    self->writer_stopped_ = true;
    for (const auto& left : self->queue_) self->queued_bytes_ -= left.text.size();
    self->queue_.clear();
    self->stall_.cancel();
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
    ws.read_message_max(kDirectMaxMessageBytes);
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
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws).socket().close(ec);
  }

  boost::asio::steady_timer wake_;    // on the stream's strand
  std::deque<DirectOutbound> queue_;  // strand only
  bool reader_done_ = false;          // strand only
  // The reader's pace (strand only): texts handed over and not yet taken, and their bytes.
  boost::asio::steady_timer taken_{ws.get_executor()};
  std::size_t texts_in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
  bool aborted_ = false;
  bool paced_as_paired_ = false;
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
