// Helpers for the database tests: the sqlite3 CLI and python3 as outside checkers.
#pragma once

#include <filesystem>
#include <string>

#include "testkit/scratch_testkit.hpp"

namespace vf::db::testkit {

using namespace vf::testkit;

// Runs SQL through the sqlite3 CLI (list mode, "|" separators); answers its standard output.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const auto script = db.parent_path() / ".cli.sql";
  testkit::write_text(script, sql);
  return testkit::run_capture("sqlite3 -batch '" + db.string() + "' < '" + script.string() + "' 2>&1");
}

// Runs a python3 program with the database path as argv[1]; answers stdout and stderr.
inline std::string python(const std::filesystem::path& db, const std::string& program) {
  const auto script = db.parent_path() / ".check.py";
  testkit::write_text(script, program);
  return testkit::run_capture("python3 '" + script.string() + "' '" + db.string() + "' 2>&1");
}

}  // namespace vf::db::testkit
