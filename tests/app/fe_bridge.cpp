// fe_bridge: the application's own headless start-up, serving its commands and events to node
// tests over loopback. Test program only; never installed.
//
// Start: prints one line {"port":N,"token":"..."} on stdout, then serves 127.0.0.1:N. A client
// sends JSON lines: first {"token":"..."}, then calls {"id":n,"cmd":"...","args":{...}}; it gets
// {"id":n,"ok":true,"value":...} or {"id":n,"ok":false,"error":"..."}, and the events it listens
// to as {"event":"...","payload":...}. `plugin:` calls pass the window's access check; the event
// module behaves as the window's does (an emit reaches the page's own listeners), the http
// module is the window's own code, each connection one page, and the notification module is the
// window's own code too, talking to the notification server of the session bus. The program ends
// when stdin closes, so it never outlives the test that started it.
#include <glib.h>
#include <boost/asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/internal/launch.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "data_protection/bundle.hpp"
#include "desktop/internal/access.hpp"
#include "desktop/internal/http_module.hpp"
#include "desktop/internal/notifications.hpp"
#include "ipc/args.hpp"
#include "ipc/events.hpp"
#include "local_ai/internal/runtime_config.hpp"
#include "semantic/assets.hpp"

namespace {

using boost::asio::ip::tcp;
using Json = nlohmann::json;

// One client connection: its socket (writes serialised) and the events it listens to.
struct Client {
  explicit Client(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::mutex write_mu;
  std::mutex listen_mu;
  std::map<std::string, std::set<std::uint64_t>> listened;
  std::atomic<bool> open{true};
  std::uint64_t page = 0;  // the http module's page: one per connection

  void send(const std::string& line) {
    std::lock_guard lock(write_mu);
    if (!open) return;
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(line + "\n"), ec);
    if (ec) open = false;
  }
  bool listens(const std::string& event) {
    std::lock_guard lock(listen_mu);
    auto it = listened.find(event);
    return it != listened.end() && !it->second.empty();
  }
};

// Delivers back-end events to the connections listening to them, in emission order.
class Clients final : public vf::ipc::EventSink {
 public:
  void add(std::shared_ptr<Client> c) {
    std::lock_guard lock(mu_);
    clients_.push_back(std::move(c));
  }
  void emit_json(std::string_view event, std::string payload_json) override {
    std::lock_guard order(emit_mu_);
    std::vector<std::shared_ptr<Client>> targets;
    {
      std::lock_guard lock(mu_);
      std::erase_if(clients_, [](const auto& c) { return !c->open; });
      targets = clients_;
    }
    const std::string ev(event);
    const std::string line = "{\"event\":" + Json(ev).dump() + ",\"payload\":" + payload_json + "}";
    for (auto& c : targets)
      if (c->listens(ev)) c->send(line);
  }

 private:
  std::mutex mu_;
  std::mutex emit_mu_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// The notification module with a main loop of its own, where its bus replies and signals arrive;
// every call runs on that loop's thread.
class NotificationLoop {
 public:
  explicit NotificationLoop(std::unique_ptr<vf::desktop::NotificationModule> module) : module_(std::move(module)) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();  // runs until the process ends
  }
  void call(std::string command, Json args, vf::ipc::Resolver resolver) {
    auto* job = new Job{this, std::move(command), std::move(args), std::move(resolver)};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if (!j->loop->module_->call(j->command, j->args, j->resolver))
            j->resolver.reject("Command " + j->command + " not found");
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

 private:
  struct Job {
    NotificationLoop* loop;
    std::string command;
    Json args;
    vf::ipc::Resolver resolver;
  };
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::unique_ptr<vf::desktop::NotificationModule> module_;
};

struct Server {
  vf::app::Assembly* assembly = nullptr;
  std::shared_ptr<Clients> clients;
  std::string token;
  std::atomic<std::uint64_t> next_listener{1};
  std::atomic<std::uint64_t> next_page{1};
  std::unique_ptr<vf::desktop::HttpModule> http;
  std::unique_ptr<NotificationLoop> notifications;
};

void answer(Client& c, const Json& id, const vf::ipc::Reply& reply, const std::string& cmd) {
  std::string line = "{\"id\":" + id.dump();
  if (reply.kind == vf::ipc::Reply::Kind::Value) {
    line += ",\"ok\":true,\"value\":" + reply.text + "}";
  } else {
    std::string error = reply.kind == vf::ipc::Reply::Kind::Error ? reply.text
                                                                  : "Command " + cmd + " ended without an answer";
    line += ",\"ok\":false,\"error\":" + Json(error).dump() + "}";
  }
  c.send(line);
}

void fail_call(Client& c, const Json& id, const std::string& error) {
  c.send("{\"id\":" + id.dump() + ",\"ok\":false,\"error\":" + Json(error).dump() + "}");
}

// The event module, as the window runs it.
void event_plugin(Server& server, Client& c, const Json& id, const std::string& command, const Json& args) {
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (args.is_object() && args.contains(k) && args[k].is_string()) return args[k].get<std::string>();
    return std::nullopt;
  };
  auto event = text("event");
  if (!event) return fail_call(c, id, "invalid args `event` for command `" + command + "`");
  if (command == "listen") {
    const std::uint64_t n = server.next_listener++;
    {
      std::lock_guard lock(c.listen_mu);
      c.listened[*event].insert(n);
    }
    return c.send("{\"id\":" + id.dump() + ",\"ok\":true,\"value\":" + std::to_string(n) + "}");
  }
  if (command == "unlisten") {
    {
      std::lock_guard lock(c.listen_mu);
      auto it = c.listened.find(*event);
      if (it != c.listened.end() && args.contains("eventId") && args["eventId"].is_number_unsigned())
        it->second.erase(args["eventId"].get<std::uint64_t>());
    }
    return c.send("{\"id\":" + id.dump() + ",\"ok\":true,\"value\":null}");
  }
  if (command == "emit" || command == "emit_to") {
    server.clients->emit(*event, args.contains("payload") ? args["payload"] : Json());
    return c.send("{\"id\":" + id.dump() + ",\"ok\":true,\"value\":null}");
  }
  fail_call(c, id, "Command " + command + " not found");
}

vf::ipc::Resolver resolver_for(const std::shared_ptr<Client>& client, const Json& id, const std::string& cmd) {
  auto weak = std::weak_ptr<Client>(client);
  return vf::ipc::Resolver([weak, id, cmd](vf::ipc::Reply reply) {
    if (auto c = weak.lock()) answer(*c, id, reply, cmd);
  });
}

void handle_call(Server& server, const std::shared_ptr<Client>& client, Json msg) {
  Json id = msg.contains("id") ? msg["id"] : Json();
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) return fail_call(*client, id, "a call needs `cmd`");
  std::string cmd = msg["cmd"].get<std::string>();
  // Moved, never copied, as the window host does: a copy recurses once per nesting level, and the
  // arguments are checked for depth only when they are dispatched.
  Json args = Json::object();
  if (auto it = msg.find("args"); it != msg.end()) args = std::move(*it);
  if (!args.is_object() && !args.is_array()) args = Json::object();

  if (cmd.starts_with("plugin:")) {
    if (auto depth = vf::ipc::check_args_depth(cmd, args); !depth) return fail_call(*client, id, depth.error());
    const auto* ctx = server.assembly->context.desktop.get();
    auto route = vf::desktop::route_plugin_call(*ctx->access_rules, cmd, "main",
                                                vf::desktop::CallOrigin{true, "vfapp://localhost/"});
    if (!route) return fail_call(*client, id, route.error());
    if (route->module == "event") return event_plugin(server, *client, id, route->command, args);
    if (route->module == "http") {
      auto resolver = resolver_for(client, id, cmd);
      if (!server.http->call(client->page, route->command, args, route->grants, resolver))
        fail_call(*client, id, "Command " + route->command + " not found");
      return;
    }
    if (route->module == "notification") {
      server.notifications->call(route->command, std::move(args), resolver_for(client, id, cmd));
      return;
    }
    return fail_call(*client, id, "plugin " + route->module + " not found");
  }
  auto resolver = resolver_for(client, id, cmd);
  vf::ipc::CommandCall call{cmd, std::move(args), std::move(resolver), server.assembly->app};
  if (!server.assembly->dispatcher->invoke(std::move(call))) fail_call(*client, id, "Command " + cmd + " not found");
}

void serve_client(Server& server, std::shared_ptr<Client> client) {
  boost::asio::streambuf buf;
  boost::system::error_code ec;
  bool admitted = false;
  while (client->open) {
    std::size_t n = boost::asio::read_until(client->socket, buf, '\n', ec);
    if (ec) break;
    std::string line(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    Json msg = Json::parse(line, nullptr, false);
    if (!msg.is_object()) break;
    if (!admitted) {
      if (!msg.contains("token") || !msg["token"].is_string() ||
          !vf::crypto::constant_time_equals(msg["token"].get<std::string>(), server.token))
        break;
      admitted = true;
      client->page = server.next_page++;
      server.clients->add(client);
      client->send("{\"ready\":true}");
      continue;
    }
    handle_call(server, client, std::move(msg));
  }
  client->open = false;
  if (admitted) server.http->drop_page(client->page);
  client->socket.close(ec);
}

}  // namespace

int main() {
  auto context = vf::app::build_app_context();
  const auto migration = vf::app::prepare_data_migration(context.identifier);
  if (!migration.error.empty() || !migration.go_on) {
    std::fprintf(stderr, "fe_bridge: start-up refused: %s\n", migration.error.c_str());
    return 2;
  }
  vf::log::install_from_env();
  // Tests may install a generated redaction model: VF_FE_BRIDGE_DP_ASSETS lists its files as
  // [{"relative_path","size","sha256"}] in place of the product's own bundle.
  if (const char* dp = std::getenv("VF_FE_BRIDGE_DP_ASSETS"); dp && *dp) {
    std::vector<vf::data_protection::BundleAsset> assets;
    for (const auto& a : nlohmann::json::parse(dp)) {
      assets.push_back({a.at("relative_path").get<std::string>(), a.at("size").get<std::uint64_t>(),
                        a.at("sha256").get<std::string>()});
    }
    vf::data_protection::set_privacy_filter_assets(std::move(assets));
  }
  // Tests may move the managed llama.cpp server off its fixed port: VF_FE_BRIDGE_LLAMACPP_PORT.
  if (const char* port = std::getenv("VF_FE_BRIDGE_LLAMACPP_PORT"); port && *port) {
    auto config = vf::local_ai::runtime_config();
    config.llamacpp_port = static_cast<std::uint16_t>(std::stoi(port));
    vf::local_ai::set_runtime_config(config);
  }
  auto assembly = vf::app::assemble(std::move(context));
  auto clients = std::make_shared<Clients>();
  assembly->app.set_events(clients);
  if (auto s = vf::app::setup_application(*assembly, nullptr); !s) {
    std::fprintf(stderr, "fe_bridge: setup failed: %s\n", s.error().c_str());
    return 3;
  }

  // Tests may install a generated embedding model: VF_FE_BRIDGE_SEMANTIC_MODEL names a folder with
  // config.json, tokenizer.json and onnx/model.onnx, copied where the search keeps its model and
  // taken as the expected bundle.
  if (const char* dir = std::getenv("VF_FE_BRIDGE_SEMANTIC_MODEL"); dir && *dir) {
    namespace stdfs = std::filesystem;
    const auto target = vf::semantic::embedding_model_dir();
    std::vector<vf::semantic::SemanticModelAsset> assets;
    for (const char* f : {"config.json", "tokenizer.json", "onnx/model.onnx"}) {
      stdfs::create_directories((target / f).parent_path());
      stdfs::copy_file(stdfs::path(dir) / f, target / f, stdfs::copy_options::overwrite_existing);
      std::ifstream in(target / f, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      assets.push_back({f, f, vf::crypto::sha256_hex(bytes), bytes.size()});
    }
    vf::semantic::set_semantic_model_assets(std::move(assets));
    if (auto written = vf::semantic::write_semantic_model_manifest(target); !written) {
      std::fprintf(stderr, "fe_bridge: semantic model not installed: %s\n", written.error().message.c_str());
      return 4;
    }
  }

  Server server;
  server.assembly = assembly.get();
  server.clients = clients;
  server.token = vf::ids::random_hex(32);
  server.http = std::make_unique<vf::desktop::HttpModule>(server.assembly->context.desktop->access_rules);
  const auto& config = server.assembly->context.desktop->config;
  server.notifications = std::make_unique<NotificationLoop>(std::make_unique<vf::desktop::NotificationModule>(
      config.product_name, config.identifier,
      [clients](std::string_view event, const Json& payload) { clients->emit(event, payload); }));

  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::printf("{\"port\":%u,\"token\":\"%s\"}\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
              server.token.c_str());
  std::fflush(stdout);

  std::thread accept_thread([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      auto client = std::make_shared<Client>(std::move(socket));
      std::thread([&server, client] { serve_client(server, client); }).detach();
    }
  });
  accept_thread.detach();

  // Ends with its parent: stdin closes when the test that started it is gone.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  vf::async::Runtime::shutdown_process_runtime(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(0);
}
