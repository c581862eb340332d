// Logging facade: levelled records with a target, filtered by the VF_LOG environment variable
// before they are formatted, handed to one replaceable sink (plain text on stderr by default).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace vf::log {

// Ordered from least to most verbose; Off disables a target.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// Case-insensitive "off", "error", "warn", "info", "debug", "trace".
std::optional<Level> parse_level(std::string_view text);

// The name of the filter variable and of the colour-style variable ("never", "always", "auto").
inline constexpr const char* kFilterVar = "VF_LOG";
inline constexpr const char* kStyleVar = "VF_LOG_STYLE";

// Targets limited to WARN by the default filter: the chat-network client and the tracing bridge.
inline constexpr std::string_view kDiscordClientTarget = "discord_client";
inline constexpr std::string_view kTracingTarget = "tracing";

// A default level plus target-prefix directives; the longest matching prefix wins.
class Filter {
 public:
  // INFO for everything, WARN for the two noisy library targets.
  static Filter defaults();
  // Directives separated by commas: "level", "target=level" or "target" (meaning trace).
  // Unknown levels and empty directives are ignored.
  static Filter parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive names; records above it are dropped at once.
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_ = Level::Info;
  std::vector<Directive> directives_;  // longest target first
  Level max_ = Level::Info;
  void finish();
};

struct Record {
  Level level;
  std::string_view target;
  const char* file;    // may be null
  std::uint32_t line;  // 0 when unknown
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Writes "2025-03-01T09:15:27.042Z INFO  target: message" lines to stderr.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;
  void flush() override;
};

// Reads the filter variable (once; later calls keep the first filter) and returns true the first time.
bool install_from_env();
// Replaces the active filter (tests, or a front-end setting).
void set_filter(Filter filter);
// Replaces the sink; returns the previous one. A null sink restores the stderr sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// True when a record of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, const char* file, std::uint32_t line, std::string_view message);
void flush();

template <class... Args>
void logf(Level level, std::string_view target, const char* file, std::uint32_t line, fmt::format_string<Args...> f,
          Args&&... args) {
  emit(level, target, file, line, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vf::log

#define VF_LOG_AT(lvl, target, ...)                                                                             \
  do {                                                                                                          \
    if (::vf::log::enabled((lvl), (target))) ::vf::log::logf((lvl), (target), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define VF_LOG_ERROR(target, ...) VF_LOG_AT(::vf::log::Level::Error, target, __VA_ARGS__)
#define VF_LOG_WARN(target, ...) VF_LOG_AT(::vf::log::Level::Warn, target, __VA_ARGS__)
#define VF_LOG_INFO(target, ...) VF_LOG_AT(::vf::log::Level::Info, target, __VA_ARGS__)
#define VF_LOG_DEBUG(target, ...) VF_LOG_AT(::vf::log::Level::Debug, target, __VA_ARGS__)
#define VF_LOG_TRACE(target, ...) VF_LOG_AT(::vf::log::Level::Trace, target, __VA_ARGS__)
