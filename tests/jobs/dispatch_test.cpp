#include <gtest/gtest.h>

#include <regex>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "jobs/dispatch.hpp"
#include "jobs/folder_event.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;

namespace {

constexpr const char* kJobs = R"sql(
INSERT INTO scheduled_jobs (id, label, job_kind, resource_kind, resource_id, trigger_kind, payload_json, enabled)
  VALUES ('job-1', 'Daily', 'prompt', 'pulse', 'refresh', 'manual', '{"a": 1}', 0),
         ('job-2', 'Bare', 'playbook', NULL, NULL, 'folder.changed', '{}', 1);
)sql";

struct Db {
  testkit::ScratchDir dir;
  std::filesystem::path path = dir / "veldra-fenn.db";
  Db() {
    EXPECT_TRUE(db::app_db_prepare_in(dir.path(), false));
    auto c = db::connect_sqlite_file(path, db::default_open_options(5, false));
    EXPECT_TRUE(c && c->exec(kJobs));
  }
  std::string query(const std::string& sql) {
    return testkit::run_capture("sqlite3 -separator '|' '" + path.string() + "' \"" + sql + "\"");
  }
};

}  // namespace

TEST(ManualDispatch, QueuesOneRow) {
  Db d;
  auto id = jobs::queue_manual_dispatch(d.path, "  job-1 \t");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(std::regex_match(*id, std::regex("manual-dispatch-[0-9a-f]{32}")));
  const auto row = d.query(
      "SELECT job_id, label, job_kind, resource_kind, resource_id, payload_json, origin_kind, trigger_kind, summary, "
      "status, attempt_count FROM scheduled_job_dispatches WHERE id = '" +
      *id + "'");
  EXPECT_EQ(row, "job-1|Daily|prompt|pulse|refresh|{\"a\": 1}|manual|manual|Started manually.|pending|0\n");
  const auto times = d.query("SELECT trigger_event_json, scheduled_for FROM scheduled_job_dispatches");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      times, m, std::regex(R"re(\{"actor":"user","kind":"manual","triggeredAt":"([^"]+)"\}\|(\S+)\n)re")))
      << times;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  auto bare = jobs::queue_manual_dispatch(d.path, "job-2");
  ASSERT_TRUE(bare);
  EXPECT_EQ(
      d.query("SELECT resource_kind IS NULL, resource_id IS NULL FROM scheduled_job_dispatches WHERE job_id='job-2'"),
      "1|1\n");
}

TEST(ManualDispatch, Failures) {
  Db d;
  EXPECT_EQ(jobs::queue_manual_dispatch(d.path, "nope").error(), "Scheduled job not found.");
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "0\n");
  // A blank id never opens the database.
  EXPECT_EQ(jobs::queue_manual_dispatch(d.dir / "missing" / "x.db", "  ").error(), "Scheduled job not found.");
  EXPECT_FALSE(std::filesystem::exists(d.dir / "missing"));
  // A broken job row: the label is a blob, not text.
  d.query("INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind) VALUES ('job-3', x'41', 'prompt', 'manual')");
  EXPECT_EQ(jobs::queue_manual_dispatch(d.path, "job-3").error(),
            "Missing job label: Invalid column type Blob at index: 1, name: label");
  // A refused insert leaves nothing behind.
  d.query("CREATE TRIGGER refuse BEFORE INSERT ON scheduled_job_dispatches BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto bad = jobs::queue_manual_dispatch(d.path, "job-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to queue manual scheduled job dispatch: ")) << bad.error();
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "0\n");
}

TEST(DispatchRows, DecodeOptionalColumnsLeniently) {
  auto c = db::Connection::open_memory().value();
  auto st = c.prepare(
                 "SELECT 'i' AS id, 'l' AS label, 'prompt' AS job_kind, x'00' AS resource_kind, "
                 "NULL AS resource_id, 'manual' AS trigger_kind, '{}' AS payload_json, 5 AS next_run_at")
                .value();
  ASSERT_TRUE(st.step().value());
  auto manual = jobs::decode_manual_job_row(st).value();
  EXPECT_FALSE(manual.resource_kind);
  EXPECT_FALSE(manual.resource_id);
  EXPECT_EQ(jobs::decode_due_job_row(st).error(),
            "Missing job next_run_at: Invalid column type Integer at index: 7, name: next_run_at");
  EXPECT_EQ(
      jobs::scheduled_trigger_event_json("2026-03-01T09:00:00.000Z", "2026-03-01T09:00:00.412Z"),
      R"({"kind":"schedule","scheduledFor":"2026-03-01T09:00:00.000Z","triggeredAt":"2026-03-01T09:00:00.412Z"})");
}

TEST(DispatchRows, FolderTriggerEventForm) {
  jobs::FolderTriggerEvent e;
  e.kind = "folder.changed";
  e.root_name = "Inbox";
  e.root_path = "/data/inbox";
  e.triggered_at = "2026-03-01T09:00:00.412Z";
  e.changes.push_back(
      {"a.txt", std::nullopt, jobs::FolderChangeKind::created, std::nullopt, std::nullopt, std::nullopt});
  e.changes.push_back({"b.txt", "old.txt", jobs::FolderChangeKind::renamed, 12, "2026-03-01T08:59:00.000Z", "text"});
  e.summary.created = 1;
  e.summary.renamed = 1;
  e.summary.matched = 2;
  EXPECT_EQ(
      json::to_text(e),
      R"({"kind":"folder.changed","rootName":"Inbox","rootPath":"/data/inbox","triggeredAt":"2026-03-01T09:00:00.412Z",)"
      R"("changes":[{"path":"a.txt","kind":"created"},{"path":"b.txt","previousPath":"old.txt","kind":"renamed",)"
      R"("sizeBytes":12,"modifiedAt":"2026-03-01T08:59:00.000Z","fileType":"text"}],)"
      R"("summary":{"created":1,"modified":0,"deleted":0,"renamed":1,"matched":2,"ignored":0}})");
  auto kinds = json::from_text<std::vector<jobs::FolderChangeKind>>(R"(["deleted",{"renamed":null}])");
  ASSERT_TRUE(kinds) << kinds.error();
  EXPECT_EQ(*kinds, (std::vector{jobs::FolderChangeKind::deleted, jobs::FolderChangeKind::renamed}));
  EXPECT_FALSE(json::from_text<std::vector<jobs::FolderChangeKind>>(R"(["moved"])"));
}
