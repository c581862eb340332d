// WebSocket frames read off a raw socket, for peers that read by hand (a slow reader, one that reads
// only at the end): the numbered texts of the direct-connection tests ("<n>:" then filler).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

namespace vf::remote::testkit {

// What whole frames `bytes` begins with come to: the number of each text, and "close frame" in `end`
// once one came. The frames read are taken off `bytes`; a frame not yet whole stays. Frames may be
// masked (a client's) or not (a host's); each text is one frame.
inline void take_frames(std::string& bytes, std::vector<int>& texts, std::string& end) {
  for (;;) {
    if (bytes.size() < 2) return;
    const auto op = static_cast<unsigned char>(bytes[0]) & 0x0f;
    const bool masked = (static_cast<unsigned char>(bytes[1]) & 0x80) != 0;
    std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      head = length == 126 ? 4 : 10;
      if (bytes.size() < head) return;
      length = 0;
      for (std::size_t i = 2; i < head; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    }
    const std::size_t key = head;
    if (masked) head += 4;
    if (bytes.size() < head + length) return;
    std::string payload = bytes.substr(head, length);
    if (masked)
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ bytes[key + i % 4]);
    if (op == 1) texts.push_back(std::stoi(payload.substr(0, payload.find(':'))));
    if (op == 8) end = "close frame";
    bytes.erase(0, head + length);
    if (op == 8) return;
  }
}

// 0, 1, ... n - 1: the texts a peer should have when the first `n` were written to it.
inline std::vector<int> numbers_below(int n) {
  std::vector<int> out(static_cast<std::size_t>(std::max(n, 0)));
  std::iota(out.begin(), out.end(), 0);
  return out;
}

// Everything a socket yields until its end (or `quiet` without a byte), read at once: the numbers of
// the whole texts in it, in order.
inline std::vector<int> read_texts_to_the_end(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
  std::string bytes;
  std::vector<int> texts;
  std::string end;
  std::vector<char> piece(64 * 1024);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const auto n = ::recv(fd, piece.data(), piece.size(), 0);
    if (n <= 0) break;
    bytes.append(piece.data(), static_cast<std::size_t>(n));
    take_frames(bytes, texts, end);
  }
  return texts;
}

}  // namespace vf::remote::testkit
