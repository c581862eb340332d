// A stand-in for the managed local AI servers, built twice: as the llama.cpp server
// (--host, --port, --models-preset, --version; GET /v1/models, /health) and as Ollama
// ("serve", OLLAMA_HOST; GET /api/tags, /api/version, /api/ps; POST /api/pull, /api/chat).
// The pull's reply is scripted by the model name:
//   "good"        status lines (two in one write, one split over two writes, a blank line, a line
//                 that is not JSON, a JSON line that is no object), ending with an unterminated
//                 "success" line
//   "slow"        a status line every 50 ms for 10 s, then "success"
//   "error-tail"  two status lines, then an unterminated {"error": ...} line
//   "no-success"  two status lines, then the reply ends
//   "missing"     404 with a body of white space around "model not found"
// /api/chat answers {"model", "message", "done", "request": the request body} (the model "missing"
// gets 404 with a body of white space; "broken" gets text that is not JSON). Tests copy it to the managed
// executable path, so the process query sees it as the managed server.
//
// Switches (environment):
//   VF_FAKE_WATCH_PID      exit as soon as this process is gone (the test program)
//   VF_FAKE_START_DELAY_MS wait this long before listening
//   VF_FAKE_LOADING_MS     listen at once, but answer every request for this long after the start
//                          with 503 "Loading model", as a server that is still loading its model
//   VF_FAKE_EXIT           exit at once with this code, never listening
//   VF_FAKE_IGNORE_TERM    ignore SIGTERM
//   VF_FAKE_FORK_CHILD     start a child process (a shell, not this program) that lives as long as
//                          the watched process
//   VF_FAKE_RECORD         folder: write <pid>.json with the arguments, the OLLAMA_* variables,
//                          the preset text and the child's pid
//   VF_FAKE_MODELS         Ollama: comma-separated model names of /api/tags
//   VF_FAKE_VERSION_OUT, VF_FAKE_VERSION_ERR, VF_FAKE_VERSION_EXIT, VF_FAKE_VERSION_DELAY_MS
//                          llama.cpp: what `--version` prints, its exit code and how long it takes
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void start_watchdog() {
  const long watched = env_number("VF_FAKE_WATCH_PID", 0);
  if (watched <= 0) return;
  std::thread([watched] {
    for (;;) {
      if (::kill(static_cast<pid_t>(watched), 0) != 0 && errno == ESRCH) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

pid_t fork_child() {
  const std::string script = "while kill -0 " + env_or("VF_FAKE_WATCH_PID", "1") + " 2>/dev/null; do sleep 0.2; done";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Section names of the preset file other than "[*]".
std::vector<std::string> preset_models(const std::string& preset_path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(preset_path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']' && line != "[*]") {
      out.push_back(line.substr(1, line.size() - 2));
    }
  }
  return out;
}

struct Server {
  bool ollama = false;
  std::string preset;
  std::chrono::steady_clock::time_point loading_until;
};

json answer(const Server& server, const std::string& target, unsigned& status) {
  status = 200;
  if (server.ollama) {
    if (target == "/api/tags") {
      json models = json::array();
      std::stringstream list(env_or("VF_FAKE_MODELS", "llama3:8b"));
      std::string name;
      while (std::getline(list, name, ',')) {
        if (!name.empty()) models.push_back({{"name", name}, {"model", name}});
      }
      return {{"models", models}};
    }
    if (target == "/api/version") return {{"version", "0.9.1"}};
    if (target == "/api/ps") {
      return {{"models", json::array({{{"name", "llama3:8b"},
                                       {"model", "llama3:8b"},
                                       {"size_vram", 5},
                                       {"context_length", 4096},
                                       {"expires_at", "x"}}})}};
    }
  } else {
    if (target == "/v1/models") {
      json data = json::array();
      for (const auto& id : preset_models(server.preset)) data.push_back({{"id", id}, {"object", "model"}});
      return {{"object", "list"}, {"data", data}};
    }
    if (target == "/health") return {{"status", "ok"}};
  }
  status = 404;
  return {{"error", "not found"}};
}

void write_raw(tcp::socket& socket, const std::string& bytes) {
  beast::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
}

// A reply without a length, ended by closing the connection; `parts` go out one write each.
void stream_reply(tcp::socket& socket, unsigned status, const std::vector<std::string>& parts,
                  std::chrono::milliseconds gap = std::chrono::milliseconds(20)) {
  write_raw(socket, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                        "\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n");
  for (const auto& part : parts) {
    write_raw(socket, part);
    std::this_thread::sleep_for(gap);
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void pull(tcp::socket& socket, const std::string& name) {
  if (name == "good") {
    stream_reply(
        socket, 200,
        {"{\"status\":\"pulling manifest\"}\n{\"status\":\"downloading\",\"completed\":50,\"total\":200}\n",
         "{\"status\":\"downloading\",\"comp", "leted\":50,\"total\":0}\n", "\n   \nnot json\n[1]\n",
         "{\"status\":\"verifying\",\"completed\":200,\"total\":200,\"error\":7}\n", "{\"status\":\"success\"}"});
  } else if (name == "slow") {
    std::vector<std::string> parts;
    for (int i = 0; i < 200; ++i)
      parts.push_back("{\"status\":\"downloading\",\"completed\":" + std::to_string(i) + ",\"total\":200}\n");
    parts.push_back("{\"status\":\"success\"}\n");
    stream_reply(socket, 200, parts, std::chrono::milliseconds(50));
  } else if (name == "error-tail") {
    stream_reply(socket, 200,
                 {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"downloading\"}\n",
                  "{\"error\":\"pull model manifest: file does not exist\"}"});
  } else if (name == "no-success") {
    stream_reply(socket, 200, {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"downloading\"}\n"});
  } else {
    stream_reply(socket, 404, {"  model not found \n"});
  }
}

void serve_connection(const Server& server, tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    if (server.ollama && req.method() == http::verb::post && req.target() == "/api/pull") {
      const auto body = json::parse(req.body(), nullptr, false);
      pull(socket, body.is_object() ? body.value("name", "") : "");
      return;
    }
    if (server.ollama && req.method() == http::verb::post && req.target() == "/api/chat") {
      const auto request = json::parse(req.body(), nullptr, false);
      const std::string model = request.is_object() && request.contains("model") && request["model"].is_string()
                                    ? request["model"].get<std::string>()
                                    : "";
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      if (model == "missing") {
        res.result(http::status::not_found);
        res.body() = "  \n ";
      } else if (model == "broken") {
        res.body() = "{\"model\":";
      } else {
        res.body() = json{{"model", model},
                          {"message", {{"role", "assistant"}, {"content", "hello"}}},
                          {"done", true},
                          {"request", request.is_discarded() ? json(req.body()) : request}}
                         .dump();
      }
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    unsigned status = 200;
    auto body = answer(server, std::string(req.target()), status);
    if (std::chrono::steady_clock::now() < server.loading_until) {
      status = 503;
      body = json{{"error", {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}};
    }
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = body.dump();
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

void record(const std::vector<std::string>& args, const Server& server, pid_t child) {
  const auto folder = env_or("VF_FAKE_RECORD");
  if (folder.empty()) return;
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string pair(*e);
    if (pair.rfind("OLLAMA_", 0) == 0) {
      const auto eq = pair.find('=');
      env[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  json out{{"args", args}, {"env", env}, {"child", child}};
  if (!server.preset.empty()) out["preset"] = read_file(server.preset);
  const auto file = folder + "/" + std::to_string(::getpid()) + ".json";
  std::ofstream(file + ".tmp") << out.dump();
  std::rename((file + ".tmp").c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  start_watchdog();
  std::vector<std::string> args(argv + 1, argv + argc);
  Server server;
#ifdef VF_FAKE_OLLAMA
  server.ollama = true;
  if (args.empty() || args[0] != "serve") {
    std::cerr << "usage: ollama serve\n";
    return 2;
  }
  std::string listen = env_or("OLLAMA_HOST", "127.0.0.1:11434");
  const auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
#else
  std::string host = "127.0.0.1";
  std::string port = "8080";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--version") {
      std::this_thread::sleep_for(std::chrono::milliseconds(env_number("VF_FAKE_VERSION_DELAY_MS", 0)));
      std::cout << env_or("VF_FAKE_VERSION_OUT", "");
      std::cerr << env_or("VF_FAKE_VERSION_ERR", "version: 4242 (1a2b3c4)\nbuilt with cc\n");
      return static_cast<int>(env_number("VF_FAKE_VERSION_EXIT", 0));
    }
    if (i + 1 < args.size()) {
      if (a == "--host") host = args[++i];
      else if (a == "--port") port = args[++i];
      else if (a == "--models-preset") server.preset = args[++i];
    }
  }
#endif
  server.loading_until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(env_number("VF_FAKE_LOADING_MS", 0));
  if (env_number("VF_FAKE_IGNORE_TERM", 0) != 0) ::signal(SIGTERM, SIG_IGN);
  if (const char* code = std::getenv("VF_FAKE_EXIT")) return std::atoi(code);
  const pid_t child = env_number("VF_FAKE_FORK_CHILD", 0) != 0 ? fork_child() : 0;
  record(args, server, child);
  std::this_thread::sleep_for(std::chrono::milliseconds(env_number("VF_FAKE_START_DELAY_MS", 0)));

  try {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))});
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread([&server, s = std::move(socket)]() mutable { serve_connection(server, std::move(s)); }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "fake server: " << e.what() << "\n";
    return 1;
  }
}
