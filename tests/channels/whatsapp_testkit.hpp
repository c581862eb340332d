// Test support of the WhatsApp channel: the Python-built blob fixtures, an in-memory snapshot
// key, and a scripted fake of the client library.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "channels/whatsapp/internal/library.hpp"
#include "channels/whatsapp/internal/store.hpp"
#include "secrets/backend.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::channels::whatsapp::testkit {

using namespace vf::testkit;

// Takes two digits at a time, so "6162" becomes "ab". An odd last digit is dropped ("616" gives
// "a"), and an empty input gives an empty string because i + 1 is compared with the size, which
// never underflows. A pair that does not start with a hex digit makes std::stoi throw.
inline std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs whatsapp_fixtures.py; a missing python3 fails the caller's expectations (no fixtures).
inline std::map<std::string, std::string> python_fixtures() {
  std::map<std::string, std::string> out;
  const std::string cmd = std::string("/usr/bin/python3 ") + VF_WHATSAPP_FIXTURES;
  FILE* p = popen(cmd.c_str(), "r");
  // popen starts a shell, so it succeeds even when python3 is missing; the text then stays empty
  // and so does the map.
  if (!p) return out;
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  std::istringstream in(text);
  // The output is read as whitespace-separated pairs of name and hex. A repeated name keeps its
  // last value, and a fixture with no hex digits would shift every pair after it.
  std::string name, hex;
  while (in >> name >> hex) out[name] = unhex(hex);
  return out;
}

// A cipher whose key lives in a memory credential store.
inline std::shared_ptr<SnapshotCipher> memory_cipher(std::shared_ptr<secrets::MemoryBackend> backend = nullptr) {
  // Two calls given the same backend share one credential store, while the default gives each call
  // its own.
  if (!backend) backend = std::make_shared<secrets::MemoryBackend>();
  return std::make_shared<SnapshotCipher>(credential_key_store(backend, "test.whatsapp"));
}

// ---- the scripted client library ----

class FakeBody final : public MessageBody {
 public:
  explicit FakeBody(std::optional<std::string> t) : text(std::move(t)) {}
  // nullopt makes message_text report a body without text.
  std::optional<std::string> text;
};

// One journal is shared by the library, its clients and their runs, so a test can check the order
// of steps across all three.
struct FakeJournal {
  std::mutex mu;
  std::vector<std::string> steps;  // "flush", "abort", "send <jid> <text>", "build", ...
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it while other threads still add steps.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return steps;
  }
};

class FakeRun final : public RunHandle {
 public:
  explicit FakeRun(std::shared_ptr<FakeJournal> j) : journal_(std::move(j)) {}
  void abort() override {
    std::lock_guard lock(mu_);
    // Repeated aborts leave a single "abort" step. The journal's lock is taken inside this one and
    // the journal never calls back, so the two cannot deadlock.
    if (aborted_) return;
    aborted_ = true;
    journal_->add("abort");
  }

 private:
  std::shared_ptr<FakeJournal> journal_;
  std::mutex mu_;
  bool aborted_ = false;
};

inline std::string fake_format(const Jid& jid);

class FakeClient final : public WhatsAppClient {
 public:
  FakeClient(std::shared_ptr<FakeJournal> j, std::shared_ptr<SnapshotBackend> store)
      : journal(std::move(j)), store(std::move(store)) {}
  std::shared_ptr<RunHandle> start() override {
    journal->add("start");
    // Starting delivers no events by itself; they come through FakeLibrary::fire.
    return std::make_shared<FakeRun>(journal);
  }
  async::Task<Status> flush() override {
    journal->add("flush");
    // A scripted error returns before the store is touched, though the "flush" step is already
    // recorded.
    if (flush_error) co_return fail(*flush_error);
    auto device = co_await store->read_device();
    // Writes back the device just read, so a flush goes through the store's write path. When the
    // read yields nothing, the flush still succeeds.
    if (device) co_return co_await store->write_device(*device);
    co_return Status{};
  }
  std::optional<Jid> own_phone_jid() override { return phone; }
  std::optional<Jid> own_lid() override { return lid; }
  async::Task<std::expected<std::string, SendFailure>> send_text(Jid to, std::string text) override {
    journal->add("send " + fake_format(to) + " " + text);
    // The step is journalled before this check, so failed sends show up too, but they use up no
    // id: the first success after a failure is still "m1".
    if (send_error) co_return std::unexpected(SendFailure{FailureClass::Transient, *send_error});
    co_return "m" + std::to_string(++sent);
  }

  std::shared_ptr<FakeJournal> journal;
  std::shared_ptr<SnapshotBackend> store;
  std::optional<Jid> phone = Jid{"15550001", "s.whatsapp.net"};
  std::optional<Jid> lid = Jid{"9876", "lid"};
  std::optional<std::string> flush_error;
  std::optional<std::string> send_error;
  int sent = 0;
};

inline std::string fake_format(const Jid& jid) {
  std::string s = jid.user;
  // Device 0 gets no suffix: user "9876" on "lid" gives "9876@lid", and with device 3
  // "9876:3@lid". parse_jid reads both forms back.
  if (jid.device) s += ":" + std::to_string(jid.device);
  return s + "@" + jid.server;
}

class FakeLibrary final : public WhatsAppLibrary {
 public:
  async::Task<Result<std::shared_ptr<WhatsAppClient>>> build(std::shared_ptr<SnapshotBackend> store,
                                                             EventHandler on_event,
                                                             std::optional<std::string>) override {
    journal->add("build");
    // A device is created only when the store has none, so building again over the same store
    // keeps the existing one. A failure here returns before the handler or the last client is
    // replaced.
    if (!co_await store->device_exists()) {
      auto created = co_await store->create_device();
      if (!created) co_return fail("Failed to create persistence manager: " + created.error());
    }
    // Only the read itself matters; its result is dropped, so a failed read does not fail the
    // build.
    auto device = co_await store->read_device();
    (void)device;
    auto client = std::make_shared<FakeClient>(journal, store);
    {
      std::lock_guard lock(mu);
      handler = std::move(on_event);
      last = client;
    }
    co_return client;
  }
  Result<Jid> parse_jid(std::string_view text) override {
    const auto at = text.find('@');
    // An empty user is refused, but an empty server, as in "a@", is accepted.
    if (at == std::string_view::npos || at == 0) return fail("missing @ in JID");
    Jid j{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
    if (auto colon = j.user.find(':'); colon != std::string::npos) {
      // The number has to be read before resize cuts it off the user.
      j.device = static_cast<std::uint16_t>(std::stoi(j.user.substr(colon + 1)));
      j.user.resize(colon);
    }
    return j;
  }
  std::string format_jid(const Jid& jid) override { return fake_format(jid); }
  std::optional<std::string> message_text(const MessageBody& body) override {
    // The cast is unchecked, so the body must be a FakeBody, as message_event makes it.
    return static_cast<const FakeBody&>(body).text;
  }
  PairedDevice new_device(std::string_view) override {
    PairedDevice d;
    d.registration_id = 42;
    d.push_name = "fresh";
    return d;
  }
  std::int64_t now_ms() override { return clock_ms; }

  // Delivers one event as the library's run loop would.
  void fire(ClientEvent event) {
    EventHandler h;
    std::shared_ptr<FakeClient> c;
    {
      std::lock_guard lock(mu);
      h = handler;
      c = last.lock();
    }
    // The handler runs outside the lock, so it may call client() or build() without blocking on
    // mu. The strong pointer keeps the client alive during the call and is null if the client is
    // already gone. Events fired before the first build are dropped.
    if (h) async::block_on(h(std::move(event), c));
  }
  std::shared_ptr<FakeClient> client() {
    std::lock_guard lock(mu);
    return last.lock();
  }

  std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
  // Time stands still until a test changes this value.
  std::int64_t clock_ms = 1'700'000'000'000;
  std::mutex mu;
  EventHandler handler;
  // Weak, as a library holds its clients: the client's store holds this library.
  std::weak_ptr<FakeClient> last;
};

inline ClientEvent message_event(Jid chat, Jid sender, std::string text, bool from_me, std::string id,
                                 std::string push_name = "") {
  ClientEvent e;
  e.kind = ClientEvent::Kind::Message;
  e.info = MessageInfo{std::move(chat), std::move(sender), std::move(push_name), from_me, std::move(id)};
  e.body = std::make_shared<FakeBody>(std::move(text));
  return e;
}

}  // namespace vf::channels::whatsapp::testkit
