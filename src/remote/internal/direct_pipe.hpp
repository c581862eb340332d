// One direct connection as a pipe between a WebSocket stream and the front-end: an unbounded
// outbound queue drained by a writer task, and a reader task that turns text messages into events.
// Shared by the host and the client side; internal to the area.
//
// The reader keeps pace with the page: it reads the next message only while few of the texts it
// handed over are still on their way (kTextsInFlight, kBytesInFlight). A peer that writes faster
// than the page takes its texts is held by TCP, and the application holds a bounded amount for it.
#pragma once

#include <atomic>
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

namespace vf::remote::detail {

// A connection's texts handed to the page and not yet taken by it: the reader waits while either
// bound is reached (a text of up to the message limit is read when nothing else is on its way).
inline constexpr std::size_t kTextsInFlight = 8;
inline constexpr std::size_t kBytesInFlight = std::size_t{256} * 1024;

struct DirectOutbound {
  bool close = false;
  std::string text;
};

class DirectPipe {
 public:
  virtual ~DirectPipe() = default;
  // Queues an item; never waits for the network. Dropped once the reader has ended.
  virtual void queue(DirectOutbound item) = 0;
  // Ends the connection now, without a closing handshake (from any thread).
  virtual void abort() = 0;
  bool writer_stopped() const { return writer_stopped_.load(); }
  // Whether the writer has nothing more to write: it has stopped, or written everything queued
  // before a close and now waits for the peer's close frame.
  bool writer_done() const { return writer_stopped_.load() || close_sent_.load(); }

  // Whether a text has been queued to the peer: the host makes room at its cap only by ending a
  // connection that has been sent nothing.
  bool sent_any() const { return sent_any_.load(); }
  void mark_sent() { sent_any_ = true; }
  // Whether the page has paired this connection (host side; told with the text that accepts it).
  bool paired() const { return paired_.load(); }
  void mark_paired() { paired_ = true; }

  std::uint64_t id = 0;
  std::shared_ptr<void> keep_alive;  // what the stream needs to outlive it (a TLS context)

 protected:
  std::atomic<bool> writer_stopped_{false};
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> sent_any_{false};
  std::atomic<bool> paired_{false};
};

template <class Stream>
class StreamPipe final : public DirectPipe, public std::enable_shared_from_this<StreamPipe<Stream>> {
 public:
  template <class... A>
  explicit StreamPipe(A&&... stream_args) : ws(std::forward<A>(stream_args)...), wake_(ws.get_executor()) {}

  boost::beast::websocket::stream<Stream> ws;

  void queue(DirectOutbound item) override {
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this(), item = std::move(item)]() mutable {
      if (self->reader_done_) return;
      self->queue_.push_back(std::move(item));
      self->wake_.cancel();
    });
  }

  void abort() override {
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      self->aborted_ = true;
      self->taken_.cancel();
      boost::beast::get_lowest_layer(self->ws).close();
    });
  }

  // What the reader hands over: a text, and what to call once the page has taken it (any thread).
  using OnText = std::function<void(std::string text, std::function<void()> taken)>;

  // Runs the writer and reads until the connection ends; `on_text` for each text message. Runs on
  // the stream's strand.
  async::Task<void> run(OnText on_text) {
    namespace net = boost::asio;
    boost::asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), boost::asio::detached);
    boost::system::error_code ec;
    for (;;) {
      while (!aborted_ && (texts_in_flight_ >= kTextsInFlight || bytes_in_flight_ >= kBytesInFlight)) {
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
    boost::beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  static async::Task<void> write_loop(std::shared_ptr<StreamPipe> self) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    for (;;) {
      while (self->queue_.empty() && !self->reader_done_) {
        self->wake_.expires_at(net::steady_timer::time_point::max());
        co_await self->wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      if (self->reader_done_) break;
      DirectOutbound item = std::move(self->queue_.front());
      self->queue_.pop_front();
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
    }
    self->writer_stopped_ = true;
    self->queue_.clear();
  }

  boost::asio::steady_timer wake_;    // on the stream's strand
  std::deque<DirectOutbound> queue_;  // strand only
  bool reader_done_ = false;          // strand only
  // The reader's pace (strand only): texts handed over and not yet taken, and their bytes.
  boost::asio::steady_timer taken_{ws.get_executor()};
  std::size_t texts_in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
  bool aborted_ = false;
};

}  // namespace vf::remote::detail
