#include "documents/legacy.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vf::documents {
namespace {

constexpr std::chrono::seconds kToolTimeLimit{60};
constexpr std::size_t kMaxToolOutput = 64u << 20;

struct ToolOutput {
  int status = -1;
  std::string out;
  std::string err;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Runs a program without a shell, collecting its output within a time limit.
Result<ToolOutput> run_tool(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failf("pipe failed: {}", std::strerror(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failf("pipe failed: {}", std::strerror(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failf("{} could not be started: {}", argv[0], std::strerror(rc));
  out_w.reset();
  err_w.reset();

  ToolOutput result;
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeLimit;
  std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  bool too_long = false, timed_out = false;
  char buffer[64 * 1024];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (sinks[i]->size() > kMaxToolOutput) too_long = true;
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    if (too_long) break;
  }
  if (timed_out || too_long) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return failf("{} did not finish within {} seconds", argv[0], kToolTimeLimit.count());
  if (too_long) return failf("{} wrote more than {} bytes", argv[0], kMaxToolOutput);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

const char* label(LegacyKind kind) {
  switch (kind) {
    case LegacyKind::Doc: return "DOC";
    case LegacyKind::Xls: return "XLS";
    case LegacyKind::Ppt: return "PPT";
  }
  return "Office";
}

// The last line of a tool's complaint, without the file path it names.
std::string complaint(std::string err, const std::string& path) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
  if (err.starts_with(path)) err = "the file" + err.substr(path.size());
  return err;
}

}  // namespace

bool has_ole_signature(std::string_view head) {
  static constexpr char kSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  return head.substr(0, 8) == std::string_view(kSignature, 8);
}

Result<ParsedDocument> parse_legacy(const std::filesystem::path& path, LegacyKind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("cannot open the file: {}", std::strerror(errno));
  char head[8] = {};
  in.read(head, sizeof head);
  if (!has_ole_signature(std::string_view(head, static_cast<std::size_t>(in.gcount()))))
    return failf("the file is not a valid {} document: it is not an OLE compound file", label(kind));

  const std::string file = path.string();
  std::vector<std::string> argv;
  switch (kind) {
    case LegacyKind::Doc: argv = {"catdoc", "-w", "-d", "utf-8", "--", file}; break;
    case LegacyKind::Xls: argv = {"xls2csv", "-d", "utf-8", "--", file}; break;
    case LegacyKind::Ppt: argv = {"catppt", "-d", "utf-8", "--", file}; break;
  }
  VF_TRY(auto output, run_tool(argv));
  if (output.status != 0 || (output.out.empty() && !output.err.empty()))
    return failf("the file is not a valid {} document: {}", label(kind),
                 output.err.empty() ? fmt::format("{} exited with status {}", argv[0], output.status)
                                    : complaint(output.err, file));
  // xls2csv ends every sheet with a form feed.
  std::string text = text::utf8_lossy(output.out);
  if (kind == LegacyKind::Xls) {
    if (text.ends_with('\f')) text.pop_back();
    std::replace(text.begin(), text.end(), '\f', '\n');
  }
  return ParsedDocument{{std::move(text)}};
}

}  // namespace vf::documents
