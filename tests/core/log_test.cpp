/*
 * Checks the log filter as a table of cases, then follows records from the logging macros through
 * the filter into a sink that keeps them as text. The first test works on Filter values alone. The
 * second changes the shared sink and filter, so it keeps the sink that set_sink hands back and
 * installs it again before comparing the lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"

using vf::log::Filter;
using vf::log::Level;

TEST(LogFilter, DirectivesDecidePerTarget) {
  struct Case {
    const char* spec;  // nullptr: the default filter
    Level level;
    const char* target;
    bool pass;
  };
  // The most specific target wins over a shorter one: with "warn,vf=debug,vf::db=off", vf::db is
  // silent even for errors, while vf::sync falls back to vf=debug.
  const Case cases[] = {
      {nullptr, Level::Info, "vf::paths", true},
      {nullptr, Level::Debug, "vf::paths", false},
      {nullptr, Level::Info, "discord_client::gateway", false},
      {nullptr, Level::Warn, "discord_client", true},
      {nullptr, Level::Info, "tracing", false},
      // With the variable set, its value alone decides.
      {"debug", Level::Debug, "discord_client", true},
      {"debug", Level::Trace, "vf::db", false},
      {"warn,vf::db=trace", Level::Trace, "vf::db::sql", true},
      {"warn,vf::db=trace", Level::Info, "vf::paths", false},
      {"warn,vf=debug,vf::db=off", Level::Error, "vf::db", false},
      {"warn,vf=debug,vf::db=off", Level::Debug, "vf::sync", true},
      {"vf::sync", Level::Trace, "vf::sync", true},  // bare target: everything
      {"vf::sync=debug", Level::Warn, "other", false},
      {"vf::sync=debug", Level::Error, "other", true},
      {"info,bogus=loud,,", Level::Info, "bogus", true},  // unknown level ignored
      {"off", Level::Error, "vf", false},
  };
  for (const auto& c : cases) {
    const Filter f = c.spec ? Filter::parse(c.spec) : Filter::defaults();
    EXPECT_EQ(f.enabled(c.level, c.target), c.pass)
        << (c.spec ? c.spec : "<default>") << " " << vf::log::level_name(c.level) << " " << c.target;
  }
  EXPECT_EQ(Filter::defaults().max_level(), Level::Info);
  // The maximum is taken over all directives, so one target at trace lifts it to Trace although
  // the general level is warn.
  EXPECT_EQ(Filter::parse("warn,a=trace").max_level(), Level::Trace);
}

namespace {
struct Capture : vf::log::Sink {
  std::vector<std::string> lines;
  void write(const vf::log::Record& r) override {
    // The line number is reduced to 1 or 0, so the expected text does not change when code moves
    // within the file.
    lines.push_back(std::string(vf::log::level_name(r.level)) + "|" + std::string(r.target) + "|" +
                    std::string(r.message) + "|" + (r.file ? "file" : "nofile") + "|" + std::to_string(r.line > 0));
  }
};
int side_effects = 0;
int touch() { return ++side_effects; }
}  // namespace

TEST(LogFacade, FilteredRecordsAreNeverFormattedAndSinkIsReplaceable) {
  auto cap = std::make_shared<Capture>();
  auto old = vf::log::set_sink(cap);
  vf::log::set_filter(Filter::defaults());
  side_effects = 0;
  VF_LOG_DEBUG("vf::test", "hidden {}", touch());
  EXPECT_EQ(side_effects, 0) << "arguments of a filtered record must not be evaluated";
  VF_LOG_INFO("vf::test", "shown {} {}", 1, "two");
  VF_LOG_INFO("discord_client", "noise");
  VF_LOG_ERROR("discord_client", "bad {}", 3);
  vf::log::set_sink(old);
  EXPECT_EQ(cap->lines,
            (std::vector<std::string>{"INFO|vf::test|shown 1 two|file|1", "ERROR|discord_client|bad 3|file|1"}));
}
