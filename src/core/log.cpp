#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/text.hpp"
#include "core/time.hpp"

namespace vf::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim_ascii(text));
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::defaults() {
  Filter f;
  f.directives_.push_back({std::string(kDiscordClientTarget), Level::Warn});
  f.directives_.push_back({std::string(kTracingTarget), Level::Warn});
  f.finish();
  return f;
}

Filter Filter::parse(std::string_view spec) {
  Filter f;
  f.default_ = Level::Off;
  bool have_default = false;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view part = text::trim_ascii(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.default_ = *lvl;
        have_default = true;
      } else {
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    const std::string_view target = text::trim_ascii(part.substr(0, eq));
    const auto lvl = parse_level(part.substr(eq + 1));
    if (!lvl) continue;
    if (target.empty()) {
      f.default_ = *lvl;
      have_default = true;
    } else {
      f.directives_.push_back({std::string(target), *lvl});
    }
  }
  // With only target directives, other targets log errors (the usual reading of "foo=debug").
  if (!have_default) f.default_ = f.directives_.empty() ? Level::Info : Level::Error;
  f.finish();
  return f;
}

void Filter::finish() {
  // Longest target first so the first prefix match is the most specific; a later directive for
  // the same target replaces an earlier one.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; }))
      unique.push_back(*it);
  }
  std::reverse(unique.begin(), unique.end());
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  directives_ = std::move(unique);
  max_ = default_;
  for (const auto& d : directives_) max_ = std::max(max_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off || level > max_) return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return level <= default_;
}

namespace {

bool stderr_colour() {
  const char* style = std::getenv(kStyleVar);
  const std::string s = style ? text::ascii_lower(style) : "auto";
  if (s == "always") return true;
  if (s == "never") return false;
  return ::isatty(2) == 1;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

struct State {
  std::mutex mu;  // serialises installation
  std::atomic<std::shared_ptr<const Filter>> filter;
  std::atomic<std::shared_ptr<Sink>> sink;
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
  bool installed = false;
  std::atomic<bool> colour{false};

  State() {
    const char* spec = std::getenv(kFilterVar);
    auto f = std::make_shared<const Filter>(spec ? Filter::parse(spec) : Filter::defaults());
    max_level = static_cast<int>(f->max_level());
    filter.store(std::move(f));
    sink.store(std::make_shared<StderrSink>());
    colour = stderr_colour();
  }
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void StderrSink::write(const Record& record) {
  const std::string ts = time::now_rfc3339_millis();
  const bool colour = state().colour;
  std::string line;
  line.reserve(record.message.size() + record.target.size() + 48);
  line += ts;
  line += ' ';
  if (colour) line += level_colour(record.level);
  std::string_view name = level_name(record.level);
  line += name;
  if (colour) line += "\x1b[0m";
  line.append(6 - std::min<std::size_t>(name.size(), 5), ' ');
  line += record.target;
  line += ": ";
  line += record.message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrSink::flush() { std::fflush(stderr); }

bool install_from_env() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.installed) return false;
  s.installed = true;
  const char* spec = std::getenv(kFilterVar);
  auto f = std::make_shared<const Filter>(spec ? Filter::parse(spec) : Filter::defaults());
  s.max_level = static_cast<int>(f->max_level());
  s.filter.store(std::move(f));
  s.colour = stderr_colour();
  return true;
}

void set_filter(Filter filter) {
  State& s = state();
  auto f = std::make_shared<const Filter>(std::move(filter));
  std::lock_guard lock(s.mu);
  s.max_level = static_cast<int>(f->max_level());
  s.filter.store(std::move(f));
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  State& s = state();
  if (!sink) sink = std::make_shared<StderrSink>();
  return s.sink.exchange(std::move(sink));
}

std::shared_ptr<Sink> current_sink() { return state().sink.load(); }

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  return s.filter.load()->enabled(level, target);
}

void emit(Level level, std::string_view target, const char* file, std::uint32_t line, std::string_view message) {
  auto sink = current_sink();
  sink->write(Record{level, target, file, line, message});
}

void flush() { current_sink()->flush(); }

}  // namespace vf::log
