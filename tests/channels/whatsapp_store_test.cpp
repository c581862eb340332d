// The session store on a real database file, read back with the sqlite3 CLI: tables, loading
// plain and encrypted rows, ordered writes, write pauses, failures, and the four store faces.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/whatsapp/internal/store.hpp"
#include "channels/whatsapp_testkit.hpp"
#include "core/ids.hpp"
#include "db/sqlite.hpp"
#include "secrets/backend.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::channels::whatsapp {
namespace {

using testkit::memory_cipher;
using testkit::python_fixtures;

// Checks SnapshotBackend from three sides: through its own methods, through stored(), which
// decrypts and decodes the row, and through the sqlite3 command line, which shows the raw tables.
// The fixture's open() builds a backend over one scratch database with a shared cipher and sync
// state, so a second open() acts as a restart from the row. A change is made in memory first and
// then written as a snapshot of the whole state, and many tests therefore end by comparing the row
// with snapshot(). The last test leaves the fixture aside and keeps the cipher's key in the real
// Secret Service.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Gives each test its own folder, sync state and key store. The database file does not exist at
// first: open(), put_plain() or a test's own commands create it.
class WhatsAppStore : public ::testing::Test {
 protected:
  // Puts the sync state into normal running, with no write held back. A test that needs a pause
  // begins it itself.
  void SetUp() override {
    sync_->set_database_ready(true);
    sync_->set_background_work_enabled(true);
  }

  // The statement stands in double quotes for the shell, so single quotes in the SQL pass through
  // while a double quote has to be escaped. The output ends in a line break, which is why expected
  // values carry "\n".
  std::string cli(const std::string& sql) { return shell("sqlite3 '" + db_.string() + "' \"" + sql + "\""); }

  // The clock reads clock_ms_ through the fixture, so the backend may not be used after the
  // fixture is gone. new_device gives a recognizable "fresh" device in place of generated keys.
  // After a failed open the failure is recorded and the result is null.
  std::shared_ptr<SnapshotBackend> open(const std::string& channel = "wa-1") {
    StoreOptions o;
    o.cipher = cipher_;
    o.clock_ms = [this] { return clock_ms_; };
    o.new_device = [] {
      PairedDevice d;
      d.push_name = "fresh";
      return d;
    };
    auto b = async::block_on(SnapshotBackend::open(db_, channel, sync_, o));
    EXPECT_TRUE(b) << b.error();
    return b ? *b : nullptr;
  }

  // For opens that are expected to fail: hands the error to the test and records no failure. It
  // sets neither clock nor device constructor, so a backend from here is meant for loading.
  Result<std::shared_ptr<SnapshotBackend>> try_open(const std::string& channel = "wa-1") {
    StoreOptions o;
    o.cipher = cipher_;
    return async::block_on(SnapshotBackend::open(db_, channel, sync_, o));
  }

  // The stored row, decrypted and decoded.
  std::optional<PersistedBackendSnapshot> stored(const std::string& channel = "wa-1") {
    // A connection of its own, so it sees what the backend has committed and nothing that is still
    // in memory.
    auto conn = db::Connection::open(db_, db::default_open_options(5, true));
    EXPECT_TRUE(conn) << conn.error();
    auto loaded = load_session_snapshot(*conn, channel, *cipher_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  // Writes an unencrypted row behind the backend's back. It creates the folder and both tables
  // first, since it may run before any open(), and an existing row of the channel is replaced. The
  // bytes go in as a hex literal because they cannot stand in a shell command as they are.
  void put_plain(const std::string& channel, const Bytes& blob) {
    std::filesystem::create_directories(db_.parent_path());
    const std::string sql = "INSERT OR REPLACE INTO whatsapp_session_snapshots (channel_id, snapshot_blob) VALUES ('" +
                            channel + "', X'" + crypto_hex(blob) + "')";
    cli(std::string(kCreateSnapshotsSql) + ";" + std::string(kCreateDebugSnapshotsSql) + ";" + sql);
  }
  static std::string crypto_hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // The unsigned type matters: a byte of 0x80 or more could be negative as a plain char, and the
    // shifted value would index before the digits. 0xA7 gives "a7".
    for (unsigned char c : b) {
      s += digits[c >> 4];
      s += digits[c & 15];
    }
    return s;
  }

  // Has to stand before db_, whose initial value uses it; members are initialized in the order of
  // their declaration. cipher_ depends on keys_ in the same way.
  testkit::ScratchDir dir_;
  std::filesystem::path db_ = dir_.path() / "data" / "app.db";
  std::shared_ptr<sync::SyncRuntimeState> sync_ = sync::SyncRuntimeState::create();
  // Kept apart from the cipher so that a test can see whether a key has been made.
  std::shared_ptr<secrets::MemoryBackend> keys_ = std::make_shared<secrets::MemoryBackend>();
  std::shared_ptr<SnapshotCipher> cipher_ = memory_cipher(keys_);
  // One millisecond short of the next second, so rounding and truncating to seconds give different
  // results.
  std::int64_t clock_ms_ = 1'700'000'000'999;
};

TEST_F(WhatsAppStore, SchemaIsExactlyTheTwoTables) {
  auto b = open();
  ASSERT_TRUE(b);
  auto without_if = [](std::string_view sql) {
    std::string s(sql.substr(1, sql.size() - 2));  // no leading and trailing line break
    // SQLite keeps the text of CREATE TABLE without the words IF NOT EXISTS; they are 14
    // characters with their last space.
    s.replace(s.find("IF NOT EXISTS "), 14, "");
    return s + ";\n";
  };
  // sqlite_sequence is SQLite's own table, which it adds for an AUTOINCREMENT column.
  EXPECT_EQ(cli(".schema"), without_if(kCreateSnapshotsSql) + without_if(kCreateDebugSnapshotsSql) +
                                "CREATE TABLE sqlite_sequence(name,seq);\n");
  EXPECT_EQ(cli("SELECT count(*) FROM whatsapp_session_snapshots"), "0\n");  // opening writes nothing
}

// Follows a plain row through its change of form: loading leaves it as it is, and the next write
// replaces it with an encrypted copy of the whole state.
TEST_F(WhatsAppStore, PlainRowLoadsAndIsStoredEncryptedAfterTheNextChange) {
  auto fixtures = python_fixtures();
  ASSERT_TRUE(fixtures.count("full"));
  put_plain("wa-1", fixtures.at("full"));
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(async::block_on(b->read_session_record("alice.1")), "session");
  EXPECT_EQ(b->next_device_id(), 7);
  EXPECT_TRUE(keys_->entries().empty());  // loading a plain row needs no key
  // Adds one session, but what gets written is the complete snapshot, including the loaded
  // sessions.
  ASSERT_TRUE(async::block_on(b->write_session_record("bob.1", "s2")));
  // The 16 hex digits are the first eight bytes of the row, the mark of an encrypted snapshot.
  EXPECT_EQ(cli("SELECT hex(substr(snapshot_blob, 1, 8)) FROM whatsapp_session_snapshots"), "5646574147434D31\n");
  // instr answers 0 when the text is not found: the address was readable in the plain row and no
  // longer is.
  EXPECT_EQ(cli("SELECT instr(snapshot_blob, CAST('alice.1' AS BLOB)) FROM whatsapp_session_snapshots"), "0\n");
  // The first encrypted write made the key, one entry of 32 bytes.
  ASSERT_EQ(keys_->entries().size(), 1u);
  EXPECT_EQ(keys_->entries().begin()->second.value.size(), 32u);
  // Decrypts and decodes the new row, which has to give the same state as the backend that wrote
  // it.
  auto again = open();
  EXPECT_EQ(async::block_on(again->snapshot()), async::block_on(b->snapshot()));
  // Another key cannot read it; the error names no secret.
  cipher_ = std::make_shared<SnapshotCipher>(credential_key_store(std::make_shared<secrets::MemoryBackend>(), "other"));
  // try_open() reads the cipher_ just replaced. Its key store is empty, and for an encrypted row
  // that has to be an error, since a newly made key could not open it.
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Serialization/deserialization error: the snapshot key is missing from the credential store");
}

TEST_F(WhatsAppStore, StoredCountersAndDamagedRows) {
  const auto fixtures = python_fixtures();
  // Each name is a fixture and, at the same time, the channel it is stored under. Counters below 1
  // load as 1, so 0 and a negative number both give 1, while 7 stays 7.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, int>>{
           {"next_id_zero", 1}, {"next_id_negative", 1}, {"next_id_seven", 7}, {"empty", 1}}) {
    put_plain(name, fixtures.at(name));
    auto b = open(name);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->next_device_id(), expected) << name;
  }
  // Without a row the counter starts at 1 too.
  EXPECT_EQ(open("never-stored")->next_device_id(), 1);

  const Bytes full = fixtures.at("full");
  // One missing byte at the end is enough for the load to fail.
  put_plain("cut", full.substr(0, full.size() - 1));
  auto cut = try_open("cut");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Serialization/deserialization error: unexpected end of input")) << cut.error();
  std::string hex = crypto_hex(full.substr(0, full.size() - 1));
  // hex() in SQLite prints capitals, crypto_hex() small letters. The comparison shows that the
  // failed open left the damaged row byte for byte as it was.
  for (auto& ch : hex) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(cli("SELECT hex(snapshot_blob) FROM whatsapp_session_snapshots WHERE channel_id = 'cut'"), hex + "\n");
  // Bytes after the end of a complete snapshot do not stop it from loading.
  put_plain("long", full + "extra");
  EXPECT_TRUE(open("long"));
}

// Sets up one table without the snapshot_blob column and one that has it. The first is renamed and
// a new one takes its place; the second stays under its name.
TEST_F(WhatsAppStore, OldLayoutTableIsSetAsideNotDropped) {
  std::filesystem::create_directories(db_.parent_path());
  cli("CREATE TABLE whatsapp_session_snapshots (channel_id TEXT PRIMARY KEY, data BLOB); "
      "INSERT INTO whatsapp_session_snapshots VALUES ('wa-1', X'01');"
      "CREATE TABLE whatsapp_session_debug_snapshots (id INTEGER PRIMARY KEY, snapshot_blob BLOB, more TEXT);");
  auto b = open();
  ASSERT_TRUE(b);
  // The row of the old table is not taken over, so the channel begins without a device.
  EXPECT_FALSE(async::block_on(b->device_exists()));
  const std::string tables = cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_NE(tables.find("whatsapp_session_snapshots_legacy_"), std::string::npos) << tables;
  EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE name LIKE 'whatsapp_session_debug_snapshots_legacy%'"),
            "0\n");
  EXPECT_EQ(cli("SELECT group_concat(name) FROM pragma_table_info('whatsapp_session_debug_snapshots')"),
            "id,snapshot_blob,more\n");  // has the column: left as it is
  const std::string legacy = cli("SELECT name FROM sqlite_master WHERE name LIKE 'whatsapp_session_snapshots_legacy%'");
  // The name comes with a line break from the command line, which substr cuts off. The escapes
  // leave double quotes around the name for SQLite, and the old row's content is still there.
  EXPECT_EQ(cli("SELECT hex(data) FROM \\\"" + legacy.substr(0, legacy.size() - 1) + "\\\""), "01\n");
}

// Many writes run at once, each with a snapshot of the whole state. If an older copy were stored
// last, the sessions added after it would be missing from the row.
TEST_F(WhatsAppStore, OverlappingWritesLeaveTheNewestCopy) {
  auto b = open();
  ASSERT_TRUE(b);
  // Held by shared pointer in the test and in the tasks, so it lives until the last of them has
  // let go of it.
  struct Done {
    std::mutex mu;
    int count = 0;
    std::condition_variable cv;
  };
  auto done = std::make_shared<Done>();
  constexpr int kWrites = 40;
  for (int i = 0; i < kWrites; ++i) {
    async::spawn_detached(
        [](std::shared_ptr<SnapshotBackend> b, int i, std::shared_ptr<Done> d) -> async::Task<void> {
          // Lengths run from 1000 to 1039, so the records differ from one another in size as well
          // as in address.
          auto st = co_await b->write_session_record("addr" + std::to_string(i), std::string(1000 + i, 'x'));
          EXPECT_TRUE(st) << st.error();
          // Locked after the co_await, so the mutex is not held across a suspension.
          std::lock_guard lock(d->mu);
          ++d->count;
          d->cv.notify_all();
        }(b, i, done),
        "wa-write");
  }
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->count == kWrites; });
  auto row = stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state.sessions.size(), static_cast<std::size_t>(kWrites));
  // The row has to equal the memory in full, not just in the number of sessions.
  EXPECT_EQ(*row, async::block_on(b->snapshot()));
}

TEST_F(WhatsAppStore, UnderAWritePauseTheChangeIsInMemoryAndTheRowWaits) {
  auto b = open();
  ASSERT_TRUE(b);
  // From here until the release the row may not change, while changes in memory go on.
  async::block_on(sync_->begin_write_pause());
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Runs as a task of its own because the call does not return before the pause ends; blocking on
  // it here would stop the test before it reaches the release.
  async::spawn_detached(
      [](std::shared_ptr<SnapshotBackend> b, std::shared_ptr<std::atomic<bool>> f) -> async::Task<void> {
        auto st = co_await b->write_identity_key("a", std::array<std::uint8_t, 32>{1});
        EXPECT_TRUE(st);
        f->store(true);
      }(b, finished),
      "wa-paused");
  bool seen = false;
  // Polls the memory for about a second, as the task may not have run yet.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = async::block_on(b->read_identity_key("a")).has_value();
    if (!seen) usleep(2000);
  }
  EXPECT_TRUE(seen);
  // Gives the write time to finish wrongly; without this wait the next check could pass just
  // because it came early.
  usleep(100000);
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(cli("SELECT count(*) FROM whatsapp_session_snapshots"), "0\n");
  sync_->release_write_pause();
  // Waits up to five seconds for the held write to go through after the release.
  for (int i = 0; i < 500 && !finished->load(); ++i) usleep(10000);
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(cli("SELECT count(*) FROM whatsapp_session_snapshots"), "1\n");
}

TEST_F(WhatsAppStore, AFailedWriteAnswersTheDatabaseErrorAndKeepsTheChange) {
  auto b = open();
  ASSERT_TRUE(b);
  // Takes the table away under the open backend, so that the next write fails in the database.
  cli("DROP TABLE whatsapp_session_snapshots");
  auto st = async::block_on(b->write_session_record("a", "rec"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Database operation error: error returned from database:")) << st.error();
  EXPECT_NE(st.error().find("no such table"), std::string::npos) << st.error();
  // The failed write does not undo the change: the record can still be read from memory.
  EXPECT_EQ(async::block_on(b->read_session_record("a")), "rec");
  // Taken items are put back when their write fails, so the caller can take them again.
  cli(std::string(kCreateSnapshotsSql));
  // Both items are written while the table exists, so the failures below come from taking them and
  // not from storing them.
  ASSERT_TRUE(async::block_on(b->add_sender_key_forget_mark("g", "p1")));
  ASSERT_TRUE(async::block_on(b->write_sent_message("chat", "m1", "payload")));
  cli("DROP TABLE whatsapp_session_snapshots");
  EXPECT_FALSE(async::block_on(b->take_sender_key_forget_marks("g")));
  EXPECT_FALSE(async::block_on(b->pop_sent_message("chat", "m1")));
  // A debug copy is refused as well while the snapshot table is missing, although its own table is
  // still there, and it leaves no row behind.
  auto debug = async::block_on(b->save_debug_snapshot("x", std::nullopt));
  EXPECT_FALSE(debug);
  EXPECT_EQ(cli("SELECT count(*) FROM whatsapp_session_debug_snapshots"), "0\n");
  cli(std::string(kCreateSnapshotsSql));
  auto marks = async::block_on(b->take_sender_key_forget_marks("g"));
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, std::vector<std::string>{"p1"});
  auto popped = async::block_on(b->pop_sent_message("chat", "m1"));
  ASSERT_TRUE(popped);
  EXPECT_EQ(*popped, "payload");
  // Once a write succeeds again, the row catches up with what the failed writes had left in
  // memory, including the session from the first step.
  EXPECT_EQ(stored()->state, async::block_on(b->snapshot()).state);
}

// Fixes how many writes a call costs. A batch of prekeys costs one write per key, and the changing
// calls tried here cost one even when they find nothing to change.
TEST_F(WhatsAppStore, WriteCountsOfTheStoreFaces) {
  auto b = open();
  ASSERT_TRUE(b);
  struct Case {
    const char* what;
    std::function<void(SnapshotBackend&)> run;
    std::uint64_t writes;
  };
  const std::vector<Case> cases = {
      {"three prekeys",
       [](SnapshotBackend& s) {
         // Three keys give three writes, while the empty batch in the next case gives none.
         ASSERT_TRUE(async::block_on(s.write_prekey_records({{1, "a"}, {2, "b"}, {3, "c"}}, true)));
       },
       3},
      {"no prekeys", [](SnapshotBackend& s) { ASSERT_TRUE(async::block_on(s.write_prekey_records({}, true))); }, 0},
      {"erase absent session", [](SnapshotBackend& s) { ASSERT_TRUE(async::block_on(s.erase_session_record("none"))); },
       1},
      {"empty mac list", [](SnapshotBackend& s) { ASSERT_TRUE(async::block_on(s.write_mutation_macs("c", 1, {}))); },
       1},
      {"erase absent macs", [](SnapshotBackend& s) { ASSERT_TRUE(async::block_on(s.erase_mutation_macs("c", {"x"}))); },
       1},
      {"reads",
       [](SnapshotBackend& s) {
         (void)async::block_on(s.read_collection_version("c"));
         (void)async::block_on(s.session_record_exists("x"));
         (void)async::block_on(s.highest_prekey_id());
       },
       0},
      {"take of an absent group",
       [](SnapshotBackend& s) { EXPECT_TRUE(async::block_on(s.take_sender_key_forget_marks("none"))->empty()); }, 1},
      {"pop of an absent message",
       [](SnapshotBackend& s) { EXPECT_FALSE(*async::block_on(s.pop_sent_message("c", "none"))); }, 1},
      {"purge of nothing", [](SnapshotBackend& s) { EXPECT_EQ(*async::block_on(s.purge_tc_tokens_before(5)), 0u); }, 1},
  };
  // The cases share one backend and run in order, so the counter is compared with its value just
  // before. The three prekeys of the first case stay and are read after the loop.
  for (const auto& c : cases) {
    const auto before = b->write_count();
    c.run(*b);
    EXPECT_EQ(b->write_count() - before, c.writes) << c.what;
  }
  EXPECT_EQ(async::block_on(b->highest_prekey_id()), 3u);
  // 4294967295 is 2^32 - 1, the largest id the type can hold. It has to come back as the highest,
  // which an id treated as signed would not.
  ASSERT_TRUE(async::block_on(b->write_prekey_record(4294967295u, "top", false)));
  EXPECT_EQ(async::block_on(b->highest_prekey_id()), 4294967295u);
  EXPECT_EQ(async::block_on(b->read_prekey_record(1)), "a");
  // The flag passed with the write is kept for the record: true for the batch, false for the
  // single key.
  EXPECT_EQ(stored()->state.prekeys.at(1), (PreKeyEntry{"a", true}));
  EXPECT_EQ(stored()->state.prekeys.at(4294967295u), (PreKeyEntry{"top", false}));
}

// Covers replacing, erasing and reading absent entries for the Signal records and the app state.
TEST_F(WhatsAppStore, SignalAndAppStateFaces) {
  auto b = open();
  ASSERT_TRUE(b);
  std::array<std::uint8_t, 32> k1{1}, k2{2};
  ASSERT_TRUE(async::block_on(b->write_identity_key("a", k1)));
  ASSERT_TRUE(async::block_on(b->write_identity_key("a", k2)));
  EXPECT_EQ(async::block_on(b->read_identity_key("a")), k2);
  // An empty record still counts as present, so existence does not depend on its length.
  ASSERT_TRUE(async::block_on(b->write_session_record("s", "")));
  EXPECT_TRUE(async::block_on(b->session_record_exists("s")));
  ASSERT_TRUE(async::block_on(b->erase_session_record("s")));
  EXPECT_FALSE(async::block_on(b->session_record_exists("s")));
  EXPECT_TRUE(async::block_on(b->list_signed_prekey_records()).empty());
  ASSERT_TRUE(async::block_on(b->write_signed_prekey_record(9, "sp")));
  EXPECT_EQ(async::block_on(b->list_signed_prekey_records()),
            (std::vector<std::pair<std::uint32_t, Bytes>>{{9, "sp"}}));

  EXPECT_FALSE(async::block_on(b->read_latest_sync_key_id()));
  ASSERT_TRUE(async::block_on(b->write_sync_key("A", SyncKeyRecord{"ka", "fa", 100})));
  ASSERT_TRUE(async::block_on(b->write_sync_key("B", SyncKeyRecord{"kb", "fb", 50})));
  EXPECT_EQ(async::block_on(b->read_latest_sync_key_id()), "B");  // the last written, whatever its time
  // A collection that was not stored reads as a blank version and not as an error.
  const auto blank = async::block_on(b->read_collection_version("none"));
  EXPECT_EQ(blank, AppStateVersion{});
  // The same index stands twice in one list, and the later value "v2" wins.
  ASSERT_TRUE(async::block_on(b->write_mutation_macs("c1", 3, {{"i", "v1"}, {"i", "v2"}})));
  ASSERT_TRUE(async::block_on(b->write_mutation_macs("c2", 3, {{"i", "w"}})));
  EXPECT_EQ(async::block_on(b->read_mutation_mac("c1", "i")), "v2");
  // Entries belong to their collection: erasing "i" in c1 leaves "i" in c2 as it was.
  ASSERT_TRUE(async::block_on(b->erase_mutation_macs("c1", {"i"})));
  EXPECT_FALSE(async::block_on(b->read_mutation_mac("c1", "i")));
  EXPECT_EQ(async::block_on(b->read_mutation_mac("c2", "i")), "w");
}

TEST_F(WhatsAppStore, ProtocolFaceIndexesListsAndPurges) {
  auto b = open();
  ASSERT_TRUE(b);
  // The other fields are the same in all records, so two of them differ just in LID or number.
  auto rec = [](std::string lid, std::string pn) { return LidMappingRecord{lid, pn, 1, 2, "src"}; };
  // A LID that changes its number leaves the old number unindexed.
  ASSERT_TRUE(async::block_on(b->write_lid_mapping(rec("L", "P1"))));
  ASSERT_TRUE(async::block_on(b->write_lid_mapping(rec("L", "P2"))));
  EXPECT_FALSE(async::block_on(b->read_lid_mapping_by_phone("P1")));
  EXPECT_EQ(async::block_on(b->read_lid_mapping_by_phone("P2")), rec("L", "P2"));
  // A number that moves to another LID: the index follows, the old LID's record stays.
  ASSERT_TRUE(async::block_on(b->write_lid_mapping(rec("L1", "P"))));
  ASSERT_TRUE(async::block_on(b->write_lid_mapping(rec("L2", "P"))));
  EXPECT_EQ(async::block_on(b->read_lid_mapping_by_phone("P")), rec("L2", "P"));
  EXPECT_EQ(async::block_on(b->read_lid_mapping("L1")), rec("L1", "P"));
  // L, L1 and L2 are left: writing L a second time replaced its record.
  EXPECT_EQ(async::block_on(b->list_lid_mappings()).size(), 3u);

  const Jid a{"a", "s"}, a2{"a", "s", 0, 2, 0}, bj{"b", "s"}, c{"c", "s"};
  // An empty list still makes an entry for the group. Reading gives an empty list either way, so
  // the entry itself is checked in the snapshot.
  ASSERT_TRUE(async::block_on(b->add_sender_key_recipients("g", {})));
  EXPECT_TRUE(async::block_on(b->read_sender_key_recipients("g")).empty());
  EXPECT_EQ(async::block_on(b->snapshot()).state.skdm_recipients.count("g"), 1u);
  // Doubles are dropped and the order of first arrival is kept. a2 differs from a in the device
  // number and counts as another recipient, so the two calls together give a, bj, a2, c.
  ASSERT_TRUE(async::block_on(b->add_sender_key_recipients("g", {a, bj, a, a2})));
  ASSERT_TRUE(async::block_on(b->add_sender_key_recipients("g", {bj, c})));
  EXPECT_EQ(async::block_on(b->read_sender_key_recipients("g")), (std::vector<Jid>{a, bj, a2, c}));

  ASSERT_TRUE(async::block_on(b->write_base_key("addr", "m", "key")));
  EXPECT_TRUE(async::block_on(b->base_key_matches("addr", "m", "key")));
  // The key has to match in full; a beginning of it is not enough.
  EXPECT_FALSE(async::block_on(b->base_key_matches("addr", "m", "ke")));
  ASSERT_TRUE(async::block_on(b->erase_base_key("addr", "m")));
  EXPECT_FALSE(async::block_on(b->base_key_matches("addr", "m", "key")));

  for (auto [jid, stamp] : std::vector<std::pair<std::string, std::int64_t>>{{"t1", -11}, {"t2", -10}, {"t3", 5}})
    ASSERT_TRUE(async::block_on(b->write_tc_token(jid, TcTokenRecord{"tok", stamp, std::nullopt})));
  EXPECT_EQ(*async::block_on(b->purge_tc_tokens_before(-10)), 1u);  // only -11 < -10
  // The limit itself is kept: -10 is not before -10.
  EXPECT_EQ(async::block_on(b->list_tc_token_jids()), (std::vector<std::string>{"t2", "t3"}));

  ASSERT_TRUE(async::block_on(b->write_sent_message("chat", "m1", "p")));
  const std::int64_t stored_at = async::block_on(b->snapshot()).state.sent_messages.at({"chat", "m1"}).stored_at;
  EXPECT_EQ(stored_at, 1'700'000'000);  // milliseconds truncated to seconds
  // The same strict limit as for the tokens: nothing goes at the stored second, one message goes
  // at the second after it.
  EXPECT_EQ(*async::block_on(b->purge_sent_messages_before(stored_at)), 0u);
  EXPECT_EQ(*async::block_on(b->purge_sent_messages_before(stored_at + 1)), 1u);

  ASSERT_TRUE(async::block_on(b->add_sender_key_forget_mark("g", "p")));
  // Marking the same participant twice leaves one mark, and taking the marks empties the group, so
  // the second take finds none.
  ASSERT_TRUE(async::block_on(b->add_sender_key_forget_mark("g", "p")));
  EXPECT_EQ(*async::block_on(b->take_sender_key_forget_marks("g")), std::vector<std::string>{"p"});
  EXPECT_TRUE(async::block_on(b->take_sender_key_forget_marks("g"))->empty());
  EXPECT_EQ(stored()->state, async::block_on(b->snapshot()).state);
}

// Creating a device answers the counter's value and moves it on: 1 first, with 2 stored as the
// next, then 2 with 3 stored. The stored counter is what carries the numbering over a reopen.
TEST_F(WhatsAppStore, DeviceFaceIdsAndDebugCopies) {
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_FALSE(async::block_on(b->device_exists()));
  EXPECT_EQ(*async::block_on(b->create_device()), 1);
  EXPECT_EQ(async::block_on(b->read_device())->push_name, "fresh");
  EXPECT_EQ(stored()->next_device_id, 2);
  auto reopened = open();
  EXPECT_TRUE(async::block_on(reopened->device_exists()));
  auto device = *async::block_on(reopened->read_device());
  // Takes the next id, while the device read afterwards still equals the one from before.
  EXPECT_EQ(*async::block_on(reopened->create_device()), 2);
  EXPECT_EQ(*async::block_on(reopened->read_device()), device);
  EXPECT_EQ(stored()->next_device_id, 3);
  device.push_name = "renamed";
  ASSERT_TRUE(async::block_on(reopened->write_device(device)));
  EXPECT_EQ(async::block_on(open()->read_device())->push_name, "renamed");

  // An empty name is stored as "snapshot". No extra content becomes NULL and empty content an
  // empty blob, so the first row below shows 1 and a blank length, the second 0 and 0.
  ASSERT_TRUE(async::block_on(reopened->save_debug_snapshot("", std::nullopt)));
  ASSERT_TRUE(async::block_on(reopened->save_debug_snapshot("named", Bytes())));
  EXPECT_EQ(
      cli("SELECT id, channel_id, name, extra_content IS NULL, length(extra_content) FROM whatsapp_session_debug_snapshots ORDER BY id"),
      "1|wa-1|snapshot|1|\n2|wa-1|named|0|0\n");
  // The debug copy starts with the same mark as an encrypted snapshot row.
  EXPECT_EQ(cli("SELECT hex(substr(snapshot_blob, 1, 8)) FROM whatsapp_session_debug_snapshots WHERE id = 1"),
            "5646574147434D31\n");
}

// The key in the real Secret Service: made on the first write, found again by a new cipher.
TEST(WhatsAppSnapshotKey, KeptInTheSecretService) {
  // Without a session bus the test fails and is not skipped.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a session bus with a keyring";
  auto backend = secrets::make_libsecret_backend();
  // The random part keeps the entry apart from other runs and from real entries in the same
  // keyring.
  const std::string service = "test.t" + ids::random_hex(12) + ".whatsapp";
  SnapshotCipher first(credential_key_store(backend, service));
  auto sealed = first.seal("plain bytes");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(SnapshotCipher::is_sealed(*sealed));
  EXPECT_EQ(sealed->find("plain bytes"), std::string::npos);
  auto again = first.seal("plain bytes");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);  // a fresh nonce per write
  // Has nothing of the first cipher but the backend and the service name, so it has to fetch the
  // key from the keyring.
  SnapshotCipher second(credential_key_store(backend, service));
  EXPECT_EQ(second.open(*sealed), "plain bytes");
  Bytes tampered = *sealed;
  // One changed bit in the last byte has to make opening fail; it must not come back as altered
  // text.
  tampered.back() ^= 1;
  EXPECT_FALSE(second.open(tampered));
  auto key = backend->read_bytes(service, "session-snapshot-key");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  // Takes the key out again, so that the run leaves no entry in the keyring.
  EXPECT_TRUE(backend->remove(service, "session-snapshot-key"));
}

}  // namespace
}  // namespace vf::channels::whatsapp
