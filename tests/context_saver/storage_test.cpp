// The context saver folder: history names, totals.json, gain statistics and the rebuild, against
// the `rtk` stand-in.
#include <gtest/gtest.h>

#include "context_saver/context_saver_testkit.hpp"
#include "context_saver/internal/storage.hpp"
#include "core/crypto.hpp"

namespace vf::context_saver {
using namespace testkit;
namespace {

using async::block_on;

TEST(ContextSaverStorage, HistoryDatabaseNames) {
  SaverFixture f;
  const auto dir = context_saver_dir();
  EXPECT_EQ(dir, paths::app_data_dir() / "context-saver");
  EXPECT_EQ(context_saver_history_db_path(std::nullopt), dir / "adhoc.db");
  EXPECT_EQ(context_saver_history_db_path(""), dir / "adhoc.db");
  // U+3000 is the ideographic space, so blank means Unicode white space and not just ASCII.
  EXPECT_EQ(context_saver_history_db_path(" \t\u3000"), dir / "adhoc.db");
  // Hashing gives a file name of fixed length whatever characters the session id contains.
  EXPECT_EQ(context_saver_history_db_path("s1"), dir / "histories" / ("chat-" + crypto::sha256_hex("s1") + ".db"));
  // The digest covers the id as received, blanks included.
  EXPECT_NE(context_saver_history_db_path(" s1"), context_saver_history_db_path("s1"));
}

TEST(ContextSaverStorage, TotalsFileFormAndReading) {
  SaverFixture f;
  // A missing totals file is an error, not zeros, which lets a caller tell "never written" from
  // "nothing saved".
  auto missing = block_on(read_context_saver_totals());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read Context Saver totals: ")) << missing.error();

  ASSERT_TRUE(block_on(write_context_saver_totals({})));
  // The average is written as "0.0", a floating-point number even when zero, and the file ends
  // without a newline.
  EXPECT_EQ(testkit::read_text(context_saver_totals_path()),
            "{\n  \"total_commands\": 0,\n  \"total_input_tokens\": 0,\n  \"total_output_tokens\": 0,\n"
            "  \"total_saved_tokens\": 0,\n  \"avg_savings_pct\": 0.0\n}");

  // Surrounding white space and unknown keys such as "extra" are tolerated.
  testkit::write_text(
      context_saver_totals_path(),
      R"(  {"total_commands":2,"total_input_tokens":100,"total_output_tokens":75,"total_saved_tokens":25,
                           "avg_savings_pct":25.0,"extra":true} )");
  auto read = block_on(read_context_saver_totals());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->total_saved_tokens, 25u);

  // The first text lacks `avg_savings_pct`; the second has all fields but gives `total_commands`
  // twice. Both have to fail instead of falling back to a default or to one of the two values.
  for (const char* bad :
       {R"({"total_commands":2,"total_input_tokens":1,"total_output_tokens":1,"total_saved_tokens":1})",
        R"({"total_commands":2,"total_commands":2,"total_input_tokens":1,"total_output_tokens":1,
                              "total_saved_tokens":1,"avg_savings_pct":1})"}) {
    testkit::write_text(context_saver_totals_path(), bad);
    auto r = block_on(read_context_saver_totals());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse Context Saver totals: ")) << r.error();
  }
}

TEST(ContextSaverStorage, GainStatistics) {
  SaverFixture f;
  f.install_stub();
  const auto exe = context_saver_binary_path();
  const auto db = f.dir.path() / "h.db";

  // A database that does not exist is all zero without starting the tool.
  auto none = block_on(read_rtk_gain_stats(exe, db));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, GainExportSummary{});
  EXPECT_EQ(f.rtk_runs(), 0u);

  SaverFixture::history(db, 3, 100, 75, 25);
  auto got = block_on(read_rtk_gain_stats(exe, db));
  ASSERT_TRUE(got) << got.error();
  // The summary mirrors the database written above: 25 saved out of 100 input tokens is 25
  // percent.
  EXPECT_EQ(got->total_commands, 3u);
  EXPECT_EQ(got->total_saved, 25u);
  EXPECT_EQ(got->avg_savings_pct, 25.0);

  testkit::write_text(db, "corrupt");
  auto failed = block_on(read_rtk_gain_stats(exe, db));
  ASSERT_FALSE(failed);
  // When the tool fails with a message of its own, that message is the whole error, with no prefix
  // added.
  EXPECT_EQ(failed.error(), "history database is corrupt");

  // Non-zero exit with nothing on stderr, output that is not the export, a tool that cannot start.
  const auto quiet = f.dir.path() / "quiet";
  testkit::write_text(quiet, "#!/bin/sh\nexit 4\n");
  // A freshly written script needs the execute permission, or the test would end up in the
  // cannot-start case.
  stdfs::permissions(quiet, stdfs::perms::owner_all);
  EXPECT_EQ(block_on(read_rtk_gain_stats(quiet, db)).error(), "Context Saver stats command failed.");
  const auto chatty = f.dir.path() / "chatty";
  // Exits with success and prints valid JSON, but most of the summary fields are missing, so it
  // fails at parsing.
  testkit::write_text(chatty, "#!/bin/sh\necho '{\"summary\":{\"total_commands\":1}}'\n");
  stdfs::permissions(chatty, stdfs::perms::owner_all);
  EXPECT_TRUE(block_on(read_rtk_gain_stats(chatty, db)).error().starts_with("Failed to parse Context Saver stats: "));
  EXPECT_TRUE(block_on(read_rtk_gain_stats(f.dir.path() / "absent", db))
                  .error()
                  .starts_with("Failed to read Context Saver stats: "));
  // A tool that never answers is stopped at the time limit.
  const auto stuck = f.dir.path() / "stuck";
  // `exec` replaces the shell with `sleep`, so stopping the started process stops the sleep too
  // and leaves no child behind.
  testkit::write_text(stuck, "#!/bin/sh\nexec sleep 60\n");
  stdfs::permissions(stuck, stdfs::perms::owner_all);
  // The short limit replaces the default, so the test waits about 200 ms instead of the script's
  // 60 seconds.
  auto timed = block_on(read_rtk_gain_stats(stuck, db, std::chrono::milliseconds(200)));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().starts_with("Failed to read Context Saver stats: ")) << timed.error();
}

TEST(ContextSaverStorage, RebuildSumsSessionHistories) {
  SaverFixture f;
  // Without the tool: zeros, nothing written.
  auto bare = block_on(rebuild_context_saver_totals());
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, ContextSaverAggregateStats{});
  EXPECT_FALSE(stdfs::exists(context_saver_totals_path()));

  f.install_stub();
  // With the tool and no history: all-zero totals are written.
  ASSERT_TRUE(block_on(rebuild_context_saver_totals()));
  EXPECT_TRUE(stdfs::exists(context_saver_totals_path()));

  const auto histories = context_saver_histories_dir();
  // The legacy file counts along with the session histories; it is one of the three sources that
  // make up the sums below.
  SaverFixture::history(context_saver_legacy_history_path(), 1, 100, 80, 20);
  SaverFixture::history(histories / "chat-a.db", 2, 200, 150, 50);
  SaverFixture::history(histories / "chat-b.db", 1, 100, 70, 30);
  testkit::write_text(histories / "chat-c.db", "corrupt");                                // logged and skipped
  // The entries that must be ignored carry large numbers, so counting one by mistake would shift
  // the sums.
  SaverFixture::history(histories / "chat-d.DB", 9, 900, 0, 900);                         // wrong case
  SaverFixture::history(histories / "chat-e.db.bak", 9, 900, 0, 900);                     // further extension
  stdfs::create_directories(histories / "folder.db");                                     // a folder
  // Following the link would count chat-a twice.
  stdfs::create_symlink(histories / "chat-a.db", histories / "link.db");                  // a link
  SaverFixture::history(context_saver_history_db_path(std::nullopt), 50, 5000, 0, 5000);  // adhoc.db

  auto totals = block_on(rebuild_context_saver_totals());
  ASSERT_TRUE(totals) << totals.error();
  // Legacy, chat-a and chat-b give 1+2+1 commands, 100+200+100 input, 80+150+70 output and
  // 20+50+30 saved tokens. The average follows as 100 of 400, 25 percent.
  EXPECT_EQ(totals->total_commands, 4u);
  EXPECT_EQ(totals->total_input_tokens, 400u);
  EXPECT_EQ(totals->total_output_tokens, 300u);
  EXPECT_EQ(totals->total_saved_tokens, 100u);
  EXPECT_EQ(totals->avg_savings_pct, 25.0);
  // What the rebuild returns is also what it stored.
  EXPECT_EQ(*block_on(read_context_saver_totals()), *totals);

  // Sums stop at the largest count instead of wrapping.
  SaverFixture::history(histories / "chat-f.db", 1, UINT64_MAX, 0, 0);
  auto capped = block_on(rebuild_context_saver_totals());
  ASSERT_TRUE(capped);
  // The other histories already add 400 input tokens; a wrapping sum would end at 399.
  EXPECT_EQ(capped->total_input_tokens, UINT64_MAX);
}

TEST(ContextSaverStorage, InstalledState) {
  SaverFixture f;
  auto none = installed_context_saver_binary_sync();
  EXPECT_FALSE(none.metadata);
  EXPECT_FALSE(none.executable_present);
  stdfs::create_directories(context_saver_dir());
  // `installed_at` is missing, so the file is treated as no metadata at all, without an error
  // being raised.
  testkit::write_text(context_saver_metadata_path(), R"({"version":"0.9.1","asset_name":"a"})");  // incomplete
  EXPECT_FALSE(installed_context_saver_binary_sync().metadata);
  // All three fields are present; the unknown key "x" does no harm.
  testkit::write_text(context_saver_metadata_path(),
                      R"({"version":"0.9.1","asset_name":"a","installed_at":"2026-01-01T00:00:00+00:00","x":1})");
  f.install_stub();
  auto both = installed_context_saver_binary_sync();
  ASSERT_TRUE(both.metadata);
  EXPECT_EQ(both.metadata->version, "0.9.1");
  EXPECT_TRUE(both.executable_present);
}

}  // namespace
}  // namespace vf::context_saver
