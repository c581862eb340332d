/*
 * Keeps a channel's whole session state in memory and mirrors it to SQLite as one encrypted blob
 * per channel. Opening a backend prepares the tables, then loads, decrypts and decodes the
 * channel's row; from then on reads copy values out of memory under mu_. A change edits the state
 * under the same lock and takes a numbered copy, which is encoded, sealed and upserted after the
 * lock is released. The number stops a slow, older copy from replacing a newer row. Database
 * writes also wait for the shared write guard, and once a session is forgotten further changes are
 * dropped.
 */
#include "channels/whatsapp/internal/store.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"
#include "secrets/secure_storage.hpp"
#include "secrets/storage_lock.hpp"

namespace vf::channels::whatsapp {

// The primary key on channel_id allows one row per channel, and the upsert's ON
// CONFLICT(channel_id) clause needs that constraint to exist.
const std::string_view kCreateSnapshotsSql =
    "\nCREATE TABLE IF NOT EXISTS whatsapp_session_snapshots (\n"
    "    channel_id TEXT PRIMARY KEY,\n"
    "    snapshot_blob BLOB NOT NULL,\n"
    "    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
    ")\n";

// Unlike the main table this one has its own row id, so a channel can collect many named copies.
// extra_content may be NULL.
const std::string_view kCreateDebugSnapshotsSql =
    "\nCREATE TABLE IF NOT EXISTS whatsapp_session_debug_snapshots (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    channel_id TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    snapshot_blob BLOB NOT NULL,\n"
    "    extra_content BLOB,\n"
    "    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
    ")\n";

namespace {

// The update branch sets updated_at itself, because a column default applies only when a row is
// inserted.
constexpr std::string_view kUpsertSql =
    "\n        INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob, updated_at)\n"
    "        VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
    "        ON CONFLICT(channel_id) DO UPDATE SET\n"
    "            snapshot_blob = excluded.snapshot_blob,\n"
    "            updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')\n"
    "        ";

constexpr std::string_view kSelectSql = "SELECT snapshot_blob FROM whatsapp_session_snapshots WHERE channel_id = ?";

constexpr std::string_view kDebugInsertSql =
    "\n        INSERT INTO whatsapp_session_debug_snapshots (\n"
    "            channel_id,\n"
    "            name,\n"
    "            snapshot_blob,\n"
    "            extra_content,\n"
    "            created_at\n"
    "        )\n"
    "        VALUES (?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
    "        ";

// Tells a sealed blob from a plain one: a plain blob starts with the identity count, which can
// never be this large.
constexpr std::string_view kMagic = "VFWAGCM1";
// The nonce and tag sizes are part of the stored layout, since open() finds the parts of a blob by
// these offsets. Changing either one makes rows already sealed unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// AES-256 takes a 32-byte key. The length is checked on a key read from the store, because OpenSSL
// is handed only a pointer and would read past the end of a shorter one.
constexpr std::size_t kKeyBytes = 32;

db::PoolOptions pool_options() { return db::PoolOptions{true, std::chrono::milliseconds(5000)}; }

// Only a view is made, so the string behind it must outlive the span.
std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Connections used here come through this helper, so they share the same pool options and their
// failures carry the database prefix.
Result<db::PooledConnection> connect(const std::filesystem::path& path) {
  auto conn = db::pooled_connection(path, pool_options());
  if (!conn) return fail(database_error(conn.error()));
  return conn;
}

// Frees the OpenSSL context on every return path. Allocation can fail and leave ctx null, so users
// test it before the first EVP call; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Adapts a credential backend to the key store interface that SnapshotCipher uses. The service
// name is a function, not a string, so it can be worked out at the time of the call and can fail
// with its own error.
class CredentialKeyStore final : public SnapshotKeyStore {
 public:
  CredentialKeyStore(std::shared_ptr<secrets::CredentialBackend> backend, std::function<Result<std::string>()> service,
                     std::string account)
      : backend_(std::move(backend)), service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> read_key() override {
    VF_TRY(const auto service, service_());
    // The lock object lives until the function returns, so the backend call below runs while it is
    // held. The service name is resolved first, and a failure there never takes the lock.
    VF_TRY(auto lock, secrets::process_storage_lock().lock());
    return backend_->read_bytes(service, account_);
  }
  Status write_key(std::string_view key) override {
    VF_TRY(const auto service, service_());
    VF_TRY(auto lock, secrets::process_storage_lock().lock());
    return backend_->write_bytes(service, account_, key);
  }

 private:
  std::shared_ptr<secrets::CredentialBackend> backend_;
  std::function<Result<std::string>()> service_;
  std::string account_;
};

}  // namespace

// Errors travel as plain text, and these three helpers put the category in front. Sealing and
// unsealing failures are reported under the serialization prefix, together with decoding failures.
std::string io_error(std::string_view cause) { return "I/O error: " + std::string(cause); }
std::string serialization_error(std::string_view cause) {
  return "Serialization/deserialization error: " + std::string(cause);
}
std::string database_error(std::string_view cause) { return "Database operation error: " + std::string(cause); }

// Wraps a fixed service name in a function that cannot fail, to fit the form CredentialKeyStore
// expects.
std::shared_ptr<SnapshotKeyStore> credential_key_store(std::shared_ptr<secrets::CredentialBackend> backend,
                                                       std::string service, std::string account) {
  return std::make_shared<CredentialKeyStore>(
      std::move(backend), [service = std::move(service)]() -> Result<std::string> { return service; },
      std::move(account));
}

// The static is built once, so backends that use the default share one cipher, one cached key and
// one mutex. That keeps two of them in the same process from each creating a key. The profile is
// looked up when the key store is called, not when the cipher is built, so a profile may be set
// after this first runs.
std::shared_ptr<SnapshotCipher> default_snapshot_cipher() {
  static const auto cipher = std::make_shared<SnapshotCipher>(std::make_shared<CredentialKeyStore>(
      secrets::make_libsecret_backend(),
      []() -> Result<std::string> {
        const auto profile = secrets::current_storage_profile();
        if (!profile) return fail("no storage profile is set for the snapshot key");
        return profile->identifier + ".whatsapp";
      },
      "session-snapshot-key"));
  return cipher;
}

bool SnapshotCipher::is_sealed(std::string_view stored) { return stored.starts_with(kMagic); }

// Returns the cached key, or reads it from the store, or makes a new one if create is true. The
// mutex is held throughout, so two threads that find no key cannot generate different ones.
Result<std::string> SnapshotCipher::key(bool create) {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto stored = keys_->read_key();
  // A failed read is kept apart from a key that is absent. Treating it as absent would let a new
  // key overwrite the existing one, and blobs sealed with the old key could no longer be opened.
  if (!stored) return fail("cannot read the snapshot key: " + stored.error());
  if (*stored) {
    if ((*stored)->size() != kKeyBytes) return fail("the stored snapshot key has the wrong length");
    key_ = std::move(**stored);
    return *key_;
  }
  // open() passes false here: a freshly made key could not decrypt a blob that already exists, so
  // a missing key has to be reported.
  if (!create) return fail("the snapshot key is missing from the credential store");
  std::string fresh(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
    return fail("cannot make a snapshot key");
  // The key is cached only after it has been stored. In the other order, a failed store would
  // leave blobs sealed with a key that is lost when the process ends.
  if (auto saved = keys_->write_key(fresh); !saved) return fail("cannot store the snapshot key: " + saved.error());
  key_ = std::move(fresh);
  return *key_;
}

// Encrypts with AES-256-GCM into the layout magic, nonce, ciphertext, tag. A 100-byte plaintext
// gives 8 + 12 + 100 + 16 = 136 bytes, with the ciphertext at offset 20 and the tag at offset 120.
Result<Bytes> SnapshotCipher::seal(std::string_view plain) {
  VF_TRY(const auto k, key(true));
  Bytes out(kMagic.size() + kNonceBytes + plain.size() + kTagBytes, '\0');
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  // GCM must not see the same nonce twice under one key, so a new random one is drawn for each
  // call and stored in the blob for open() to use.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return fail("cannot make a nonce");
  CipherCtx c;
  int len = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kMagic.size() + kNonceBytes);
  // The order of these calls matters. The cipher is chosen first without a key, so that the nonce
  // length is set before the nonce is read. The update with a null output feeds the magic in as
  // authenticated data that is not encrypted. The tag can be fetched only after the final call,
  // and it goes straight after the ciphertext.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return fail("snapshot encryption failed");
  return out;
}

// Reverses seal(). A blob without the magic is returned unchanged, so a row stored as plain bytes
// still loads, and the next persist replaces it with a sealed one.
Result<Bytes> SnapshotCipher::open(std::string_view stored) {
  if (!is_sealed(stored)) return Bytes(stored);
  // 8 + 12 + 16 = 36 bytes is the smallest sealed blob, one with an empty body. The check also
  // keeps the body length computed below from wrapping round to a huge value.
  if (stored.size() < kMagic.size() + kNonceBytes + kTagBytes) return fail("the encrypted snapshot is truncated");
  VF_TRY(const auto k, key(false));
  const auto* nonce = reinterpret_cast<const unsigned char*>(stored.data() + kMagic.size());
  const auto body = stored.substr(kMagic.size() + kNonceBytes, stored.size() - kMagic.size() - kNonceBytes - kTagBytes);
  // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while stored is a
  // read-only view.
  Bytes tag(stored.substr(stored.size() - kTagBytes));
  Bytes out(body.size(), '\0');
  CipherCtx c;
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Mirrors the calls in seal(), including the magic as authenticated data; leaving it out would
  // make the tag check fail. The expected tag must be set before the final call, which does the
  // comparison. Bytes in out are unverified until that call succeeds, so they are returned only
  // after it.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + len, &len) != 1)
    return fail("the encrypted snapshot does not authenticate with the stored key");
  return out;
}

// Creates the parent directory if the path names one, then opens a connection so that a bad path
// or database is reported early. Tables are not touched here; that waits until
// load_stored_snapshot holds the write guard.
Status open_snapshot_pool(const std::filesystem::path& db_path) {
  if (db_path.has_parent_path()) {
    if (auto made = fs::create_dirs(db_path.parent_path()); !made) return fail(io_error(made.error()));
  }
  VF_TRY(auto conn, connect(db_path));
  return {};
}

namespace {

// A table of an older layout (no snapshot_blob column) is kept under another name.
Status set_aside_without_column(db::Connection& conn, std::string_view table, std::string_view column) {
  // table_info gives one row per column and no rows for a table that does not exist. So the loop
  // can end in three ways: the column was found, the table is there without it, or there is no
  // table.
  auto probe = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!probe) return fail(database_error(probe.error()));
  bool any = false;
  for (;;) {
    auto row = probe->step();
    if (!row) return fail(database_error(row.error()));
    if (!*row) break;
    any = true;
    const auto idx = probe->column_index("name");
    if (!idx || probe->column_type(*idx) != db::ValueType::Text) continue;
    if (probe->column_text(*idx) == column) return {};
  }
  // With no table there is nothing to rename, and the caller goes on to create it.
  if (!any) return {};
  // The time and the random suffix keep the new name from clashing with a table set aside earlier,
  // even within the same second.
  const std::string aside = fmt::format("{}_legacy_{}_{}", table, vf::time::compact_utc_seconds(vf::time::Clock::now()),
                                        ids::random_hex(6));
  if (auto renamed = conn.exec("ALTER TABLE " + db::quote_identifier(table) + " RENAME TO " +
                               db::quote_identifier(aside));
      !renamed)
    return fail(database_error(renamed.error()));
  return {};
}

}  // namespace

// Old layouts have to be renamed before the CREATE statements run. IF NOT EXISTS would otherwise
// accept the old table as it is, and later statements that use snapshot_blob would fail. Running
// this again on current tables changes nothing.
Status prepare_snapshot_tables(db::Connection& conn) {
  VF_TRY_VOID(set_aside_without_column(conn, kSnapshotsTable, "snapshot_blob"));
  VF_TRY_VOID(set_aside_without_column(conn, kDebugSnapshotsTable, "snapshot_blob"));
  if (auto made = conn.exec(kCreateSnapshotsSql); !made) return fail(database_error(made.error()));
  if (auto made = conn.exec(kCreateDebugSnapshotsSql); !made) return fail(database_error(made.error()));
  return {};
}

// A channel without a row gives success with an empty optional, which means a new session. A row
// that cannot be decrypted or decoded is an error, so it is not mistaken for a new session and
// overwritten.
Result<std::optional<PersistedBackendSnapshot>> load_session_snapshot(db::Connection& conn, std::string_view channel_id,
                                                                      SnapshotCipher& cipher) {
  auto st = conn.prepare(kSelectSql);
  if (!st) return fail(database_error(st.error()));
  st->bind(1, channel_id);
  auto row = st->step();
  if (!row) return fail(database_error(row.error()));
  if (!*row) return std::optional<PersistedBackendSnapshot>();
  const auto blob = st->column_blob(0);
  // stored only views the memory of blob, while cipher.open returns its own bytes, so the decoder
  // no longer depends on the statement.
  const std::string_view stored(reinterpret_cast<const char*>(blob.data()), blob.size());
  auto plain = cipher.open(stored);
  if (!plain) return fail(serialization_error(plain.error()));
  auto decoded = decode_snapshot(*plain);
  if (!decoded) return fail(serialization_error(decoded.error()));
  return std::optional<PersistedBackendSnapshot>(std::move(*decoded));
}

// Runs the file and database work through run_blocking, so the coroutine itself does not block on
// it. Opening the database comes first, outside the guard.
async::Task<Result<std::optional<PersistedBackendSnapshot>>> load_stored_snapshot(
    std::filesystem::path db_path, std::string channel_id, std::shared_ptr<sync::SyncRuntimeState> sync_state,
    std::shared_ptr<SnapshotCipher> cipher) {
  auto open = [db_path] { return open_snapshot_pool(db_path); };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) co_return fail(opened.error());
  // Loading needs the write guard because preparing the tables may rename or create some. The
  // guard is held until the blocking work has finished, whether that succeeded or not.
  auto guard = co_await sync_state->acquire_database_write_guard();
  auto load = [db_path, channel_id, cipher]() -> Result<std::optional<PersistedBackendSnapshot>> {
    VF_TRY(auto conn, connect(db_path));
    VF_TRY_VOID(prepare_snapshot_tables(*conn));
    return load_session_snapshot(*conn, channel_id, *cipher);
  };
  auto loaded = co_await async::run_blocking(std::move(load));
  guard.release();
  co_return loaded;
}

// ---- the backend ----

namespace {
// Encodes and encrypts in one step. It is called from blocking work, because sealing may have to
// read the key from the credential store, or create it there.
Result<Bytes> seal_snapshot(SnapshotCipher& cipher, const PersistedBackendSnapshot& snapshot) {
  auto blob = cipher.seal(encode_snapshot(snapshot));
  if (!blob) return fail(serialization_error(blob.error()));
  return blob;
}
}  // namespace

async::Task<Result<std::shared_ptr<SnapshotBackend>>> SnapshotBackend::open(
    std::filesystem::path db_path, std::string channel_id, std::shared_ptr<sync::SyncRuntimeState> sync_state,
    StoreOptions options) {
  // Filling in the default here means later persists can use options_.cipher without testing for
  // null.
  if (!options.cipher) options.cipher = default_snapshot_cipher();
  // The backend is created only once loading has succeeded, so a read or decryption failure never
  // yields an empty backend that could overwrite the stored row.
  auto loaded = co_await load_stored_snapshot(db_path, channel_id, sync_state, options.cipher);
  if (!loaded) co_return fail(loaded.error());
  std::shared_ptr<SnapshotBackend> backend(new SnapshotBackend());
  backend->channel_id_ = std::move(channel_id);
  backend->db_path_ = std::move(db_path);
  backend->sync_ = std::move(sync_state);
  backend->options_ = std::move(options);
  if (*loaded) {
    backend->state_ = std::move((*loaded)->state);
    // Device ids start at 1 or above: a stored counter of 0 becomes 1, while a stored 7 stays 7.
    backend->next_device_id_ = std::max<std::int32_t>((*loaded)->next_device_id, 1);
  }
  co_return backend;
}

// Copies the state under the lock, so the result never shows half of a change.
async::Task<PersistedBackendSnapshot> SnapshotBackend::snapshot() {
  auto guard = co_await mu_.lock();
  co_return PersistedBackendSnapshot{state_, next_device_id_.load()};
}

// Runs fn on the live state with mu_ held and hands back its result. fn should return copies,
// because a reference into state_ would outlive the lock. It must also not call anything that
// takes mu_ again.
template <class F>
async::Task<std::invoke_result_t<F&, PersistedBackendState&>> SnapshotBackend::read(F fn) {
  auto guard = co_await mu_.lock();
  co_return fn(state_);
}

// Clears the session and stores an empty snapshot over the row instead of deleting it. The device
// id counter is kept.
async::Task<Status> SnapshotBackend::forget_session() {
  PersistedBackendSnapshot copy;
  std::uint64_t seq = 0;
  {
    auto guard = co_await mu_.lock();
    state_ = PersistedBackendState{};
    // Set under the same lock that clears the state, so no later change can get in and bring
    // session data back. Changes already on their way are handled by sequence number: if one holds
    // 8 and this call takes 9, then 8 is either overwritten by 9 or skipped after it.
    forgotten_ = true;
    copy.state = state_;
    copy.next_device_id = next_device_id_.load();
    seq = ++seq_;
  }
  co_return co_await persist(std::move(copy), seq);
}

// The one path by which the setters below change state. After forget_session it returns success
// without running the change, so results that callers collect through captured variables keep
// their starting values.
async::Task<Status> SnapshotBackend::mutate_and_persist(Change change) {
  PersistedBackendSnapshot copy;
  std::uint64_t seq = 0;
  {
    auto guard = co_await mu_.lock();
    if (forgotten_) co_return Status{};  // a logged-out session is not written back
    change(state_);
    // The copy and its number are taken under one lock, so a higher number always means a newer
    // state. Sealing and writing then happen without the lock, and readers need not wait for them.
    // If the write fails, the change stays in memory, and the next successful persist stores it
    // along with the rest.
    copy.state = state_;
    copy.next_device_id = next_device_id_.load();
    seq = ++seq_;
  }
  co_return co_await persist(std::move(copy), seq);
}

// Seals one numbered copy and upserts it. Sealing comes before the write guard is taken, which
// keeps the time other database writers have to wait short.
async::Task<Status> SnapshotBackend::persist(PersistedBackendSnapshot snapshot, std::uint64_t seq) {
  // Counted on entry, so writes that fail or are skipped are included.
  ++writes_;
  auto cipher = options_.cipher;
  auto seal = [snapshot = std::move(snapshot), cipher] { return seal_snapshot(*cipher, snapshot); };
  auto sealed = co_await async::run_blocking(std::move(seal));
  if (!sealed) co_return fail(sealed.error());
  auto guard = co_await sync_->acquire_database_write_guard();
  // The shared pointer held by the closure keeps the backend alive while the blocking work uses
  // its members. It requires that the backend is owned by a shared_ptr, which open() sees to.
  auto self = shared_from_this();
  auto upsert = [self, blob = std::move(*sealed), seq]() -> Status {
    std::lock_guard lock(self->write_mu_);
    // Persists may arrive out of order. If copy 5 has been written and copy 4 comes late, 4 is
    // dropped and reported as success, since 5 already contains its change.
    if (seq <= self->written_seq_) return {};  // a newer copy is already in the row
    VF_TRY(auto conn, connect(self->db_path_));
    auto st = conn->prepare(kUpsertSql);
    if (!st) return fail(database_error(st.error()));
    st->bind(1, self->channel_id_);
    st->bind_blob(2, as_span(blob));
    if (auto ran = st->run(); !ran) return fail(database_error(ran.error()));
    // Moved forward only after the statement has run. A failed write leaves the number as it was,
    // so another copy can still be written.
    self->written_seq_ = seq;
    return {};
  };
  auto written = co_await async::run_blocking(std::move(upsert));
  guard.release();
  co_return written;
}

// ---- device face ----

async::Task<Status> SnapshotBackend::write_device(PairedDevice device) {
  // The reference capture points at a parameter in this coroutine's frame, which stays alive until
  // the awaited call is done. The setters and getters below rely on the same thing.
  Change change = [&](PersistedBackendState& s) { s.device = device; };
  co_return co_await mutate_and_persist(std::move(change));
}

async::Task<std::optional<PairedDevice>> SnapshotBackend::read_device() {
  auto fn = [](PersistedBackendState& s) { return s.device; };
  co_return co_await read(std::move(fn));
}

async::Task<bool> SnapshotBackend::device_exists() {
  auto fn = [](PersistedBackendState& s) { return s.device.has_value(); };
  co_return co_await read(std::move(fn));
}

// Reserves the next id and makes sure a device exists, leaving one that is already there
// untouched.
async::Task<Result<std::int32_t>> SnapshotBackend::create_device() {
  // The atomic increment comes before the persist, so no two calls get the same id and the
  // snapshot records the raised counter. With the counter at 3, this call returns 3 and the
  // snapshot stores 4.
  const std::int32_t id = next_device_id_.fetch_add(1);
  Change change = [this](PersistedBackendState& s) {
    if (!s.device) s.device = options_.new_device ? options_.new_device() : PairedDevice{};
  };
  auto written = co_await mutate_and_persist(std::move(change));
  if (!written) co_return fail(written.error());
  co_return id;
}

// Brings the main row up to date first, then adds the same state to the debug table under a name.
// If the main write fails, no debug row is added; after forget_session the call succeeds and does
// nothing.
async::Task<Status> SnapshotBackend::save_debug_snapshot(std::string name, std::optional<Bytes> extra_content) {
  PersistedBackendSnapshot copy;
  std::uint64_t seq = 0;
  {
    auto guard = co_await mu_.lock();
    if (forgotten_) co_return Status{};
    copy.state = state_;
    copy.next_device_id = next_device_id_.load();
    seq = ++seq_;
  }
  // persist gets its own copy, because the same state is sealed a second time below for the debug
  // row.
  auto row = co_await persist(copy, seq);
  if (!row) co_return row;
  auto cipher = options_.cipher;
  auto seal = [copy = std::move(copy), cipher] { return seal_snapshot(*cipher, copy); };
  auto sealed = co_await async::run_blocking(std::move(seal));
  if (!sealed) co_return fail(sealed.error());
  if (name.empty()) name = "snapshot";
  auto guard = co_await sync_->acquire_database_write_guard();
  auto insert = [path = db_path_, channel = channel_id_, name, blob = std::move(*sealed),
                 extra = std::move(extra_content)]() -> Status {
    VF_TRY(auto conn, connect(path));
    auto st = conn->prepare(kDebugInsertSql);
    if (!st) return fail(database_error(st.error()));
    st->bind(1, channel).bind(2, name).bind_blob(3, as_span(blob));
    if (extra) st->bind_blob(4, as_span(*extra));
    else st->bind(4, std::nullopt);
    if (auto ran = st->run(); !ran) return fail(database_error(ran.error()));
    return {};
  };
  auto inserted = co_await async::run_blocking(std::move(insert));
  guard.release();
  co_return inserted;
}

// ---- Signal-protocol face ----

async::Task<Status> SnapshotBackend::write_identity_key(std::string address, std::array<std::uint8_t, 32> key) {
  Change change = [&](PersistedBackendState& s) { s.identities[address] = key; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<std::array<std::uint8_t, 32>>> SnapshotBackend::read_identity_key(std::string address) {
  auto fn = [&](PersistedBackendState& s) -> std::optional<std::array<std::uint8_t, 32>> {
    auto it = s.identities.find(address);
    if (it == s.identities.end()) return std::nullopt;
    return it->second;
  };
  co_return co_await read(std::move(fn));
}
// Erasing an address that is not there is not an error, but the snapshot is still written, as it
// is for the other erase methods.
async::Task<Status> SnapshotBackend::erase_identity_key(std::string address) {
  Change change = [&](PersistedBackendState& s) { s.identities.erase(address); };
  co_return co_await mutate_and_persist(std::move(change));
}

namespace {
// Looks up a key and returns a copy of the value, or nothing. Returning a copy lets the result be
// used after read() has released the lock.
template <class M, class K>
auto find_copy(const M& map, const K& key) -> std::optional<typename M::mapped_type> {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

async::Task<std::optional<Bytes>> SnapshotBackend::read_session_record(std::string address) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.sessions, address); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_session_record(std::string address, Bytes record) {
  Change change = [&](PersistedBackendState& s) { s.sessions[address] = record; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<Status> SnapshotBackend::erase_session_record(std::string address) {
  Change change = [&](PersistedBackendState& s) { s.sessions.erase(address); };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<bool> SnapshotBackend::session_record_exists(std::string address) {
  auto record = co_await read_session_record(std::move(address));
  co_return record.has_value();
}
// Replaces any entry with the same id, including its uploaded flag.
async::Task<Status> SnapshotBackend::write_prekey_record(std::uint32_t id, Bytes record, bool uploaded) {
  Change change = [&](PersistedBackendState& s) { s.prekeys[id] = PreKeyEntry{record, uploaded}; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<Status> SnapshotBackend::write_prekey_records(std::vector<std::pair<std::uint32_t, Bytes>> records,
                                                          bool uploaded) {
  // Each record causes its own snapshot write. The loop stops at the first failure, so with three
  // records and a failure on the second, the first is already stored and the third is never tried.
  // An empty list writes nothing.
  for (auto& [id, record] : records) {
    auto written = co_await write_prekey_record(id, std::move(record), uploaded);
    if (!written) co_return written;
  }
  co_return Status{};
}
async::Task<std::optional<Bytes>> SnapshotBackend::read_prekey_record(std::uint32_t id) {
  auto fn = [&](PersistedBackendState& s) -> std::optional<Bytes> {
    auto it = s.prekeys.find(id);
    if (it == s.prekeys.end()) return std::nullopt;
    // Only the record bytes are returned; the uploaded flag stays in the entry.
    return it->second.record;
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::erase_prekey_record(std::uint32_t id) {
  Change change = [&](PersistedBackendState& s) { s.prekeys.erase(id); };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::uint32_t> SnapshotBackend::highest_prekey_id() {
  auto fn = [](PersistedBackendState& s) -> std::uint32_t {
    // An empty map gives 0, the same answer as a map whose only id is 0.
    std::uint32_t best = 0;
    for (const auto& [id, entry] : s.prekeys) best = std::max(best, id);
    return best;
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_signed_prekey_record(std::uint32_t id, Bytes record) {
  Change change = [&](PersistedBackendState& s) { s.signed_prekeys[id] = record; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<Bytes>> SnapshotBackend::read_signed_prekey_record(std::uint32_t id) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.signed_prekeys, id); };
  co_return co_await read(std::move(fn));
}
// Copies the pairs into a vector, in the map's iteration order.
async::Task<std::vector<std::pair<std::uint32_t, Bytes>>> SnapshotBackend::list_signed_prekey_records() {
  auto fn = [](PersistedBackendState& s) {
    return std::vector<std::pair<std::uint32_t, Bytes>>(s.signed_prekeys.begin(), s.signed_prekeys.end());
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::erase_signed_prekey_record(std::uint32_t id) {
  Change change = [&](PersistedBackendState& s) { s.signed_prekeys.erase(id); };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<Status> SnapshotBackend::write_sender_key_record(std::string name, Bytes record) {
  Change change = [&](PersistedBackendState& s) { s.sender_keys[name] = record; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<Bytes>> SnapshotBackend::read_sender_key_record(std::string name) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.sender_keys, name); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::erase_sender_key_record(std::string name) {
  Change change = [&](PersistedBackendState& s) { s.sender_keys.erase(name); };
  co_return co_await mutate_and_persist(std::move(change));
}

// ---- app-state sync face ----

async::Task<std::optional<SyncKeyRecord>> SnapshotBackend::read_sync_key(Bytes id) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.app_state_sync_keys, id); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_sync_key(Bytes id, SyncKeyRecord record) {
  Change change = [&](PersistedBackendState& s) {
    s.app_state_sync_keys[id] = record;
    // The latest key is the one written last, not the one with the highest id, so writing an old
    // id again makes it the latest. Both fields change in one step, and no snapshot holds one
    // without the other.
    s.latest_sync_key_id = id;
  };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<AppStateVersion> SnapshotBackend::read_collection_version(std::string name) {
  // A name that was never written reads as a default AppStateVersion, so the caller cannot tell it
  // from a stored default.
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.app_state_versions, name).value_or(AppStateVersion{}); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_collection_version(std::string name, AppStateVersion version) {
  Change change = [&](PersistedBackendState& s) { s.app_state_versions[name] = version; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<Status> SnapshotBackend::write_mutation_macs(std::string name, std::uint64_t version,
                                                         std::vector<std::pair<Bytes, Bytes>> macs) {
  (void)version;  // the snapshot keeps the MACs, not their version
  // The whole batch is applied in one change and costs one snapshot write. Entries are keyed by
  // collection name and index MAC together, so the same index MAC under two names gives two
  // entries, while a repeated pair keeps the last value.
  Change change = [&](PersistedBackendState& s) {
    for (const auto& [index_mac, value_mac] : macs) s.app_state_mutation_macs[{name, index_mac}] = value_mac;
  };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<Bytes>> SnapshotBackend::read_mutation_mac(std::string name, Bytes index_mac) {
  auto fn = [&](PersistedBackendState& s) {
    return find_copy(s.app_state_mutation_macs, std::pair<std::string, Bytes>{name, index_mac});
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::erase_mutation_macs(std::string name, std::vector<Bytes> index_macs) {
  Change change = [&](PersistedBackendState& s) {
    for (const auto& mac : index_macs) s.app_state_mutation_macs.erase({name, mac});
  };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<Bytes>> SnapshotBackend::read_latest_sync_key_id() {
  auto fn = [](PersistedBackendState& s) { return s.latest_sync_key_id; };
  co_return co_await read(std::move(fn));
}

// ---- protocol face ----

namespace {
// Appends an item only if no equal one is present, which keeps the order of first insertion. The
// search is linear in the length of the list.
template <class T>
void add_unique(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Removes entries whose stamp is strictly below the cutoff and returns how many went. With cutoff
// 100 and stamps 99, 100 and 101, only 99 is removed and the result is 1. The cutoff has to be in
// the same unit as the stamp.
template <class M>
std::uint32_t purge_before(M& map, std::int64_t cutoff, std::int64_t (*stamp)(const typename M::mapped_type&)) {
  const auto before = map.size();
  std::erase_if(map, [&](const auto& entry) { return stamp(entry.second) < cutoff; });
  return static_cast<std::uint32_t>(before - map.size());
}
}  // namespace

async::Task<std::vector<Jid>> SnapshotBackend::read_sender_key_recipients(std::string group) {
  // A group with no entry reads as an empty list, so it looks the same as one whose recipients
  // were cleared.
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.skdm_recipients, group).value_or(std::vector<Jid>{}); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::add_sender_key_recipients(std::string group, std::vector<Jid> devices) {
  Change change = [&](PersistedBackendState& s) {
    auto& list = s.skdm_recipients[group];
    for (const auto& d : devices) add_unique(list, d);
  };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<Status> SnapshotBackend::clear_sender_key_recipients(std::string group) {
  Change change = [&](PersistedBackendState& s) { s.skdm_recipients.erase(group); };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<LidMappingRecord>> SnapshotBackend::read_lid_mapping(std::string lid) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.lid_pn_mappings, lid); };
  co_return co_await read(std::move(fn));
}
// Goes from phone to lid and then from lid to record, so both maps must contain a match for a
// result.
async::Task<std::optional<LidMappingRecord>> SnapshotBackend::read_lid_mapping_by_phone(std::string phone) {
  auto fn = [&](PersistedBackendState& s) -> std::optional<LidMappingRecord> {
    auto lid = s.pn_to_lid.find(phone);
    if (lid == s.pn_to_lid.end()) return std::nullopt;
    return find_copy(s.lid_pn_mappings, lid->second);
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_lid_mapping(LidMappingRecord record) {
  Change change = [&](PersistedBackendState& s) {
    // If this lid had another phone number, the entry for the old number is removed before the
    // record is replaced. For example, when a lid moves from 111 to 222, 111 is dropped and 222 is
    // added. Without this, a lookup by 111 would still find the record, which now carries 222.
    auto old = s.lid_pn_mappings.find(record.lid);
    if (old != s.lid_pn_mappings.end() && old->second.phone_number != record.phone_number)
      s.pn_to_lid.erase(old->second.phone_number);
    s.pn_to_lid[record.phone_number] = record.lid;
    s.lid_pn_mappings[record.lid] = record;
  };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::vector<LidMappingRecord>> SnapshotBackend::list_lid_mappings() {
  auto fn = [](PersistedBackendState& s) {
    std::vector<LidMappingRecord> out;
    out.reserve(s.lid_pn_mappings.size());
    for (const auto& [lid, record] : s.lid_pn_mappings) out.push_back(record);
    return out;
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_base_key(std::string address, std::string message_id, Bytes key) {
  Change change = [&](PersistedBackendState& s) { s.base_keys[{address, message_id}] = key; };
  co_return co_await mutate_and_persist(std::move(change));
}
// False means either that no key is stored for this address and message or that the stored one
// differs.
async::Task<bool> SnapshotBackend::base_key_matches(std::string address, std::string message_id, Bytes key) {
  auto fn = [&](PersistedBackendState& s) {
    auto it = s.base_keys.find({address, message_id});
    return it != s.base_keys.end() && it->second == key;
  };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::erase_base_key(std::string address, std::string message_id) {
  Change change = [&](PersistedBackendState& s) { s.base_keys.erase({address, message_id}); };
  co_return co_await mutate_and_persist(std::move(change));
}
// The list is stored under its own user field and replaces the earlier list as a whole; nothing is
// merged.
async::Task<Status> SnapshotBackend::write_device_list(UserDeviceList list) {
  Change change = [&](PersistedBackendState& s) { s.device_lists[list.user] = list; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::optional<UserDeviceList>> SnapshotBackend::read_device_list(std::string user) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.device_lists, user); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::add_sender_key_forget_mark(std::string group, std::string participant) {
  Change change = [&](PersistedBackendState& s) { add_unique(s.sender_key_forget_marks[group], participant); };
  co_return co_await mutate_and_persist(std::move(change));
}
// Hands over a group's marks and removes them in one locked step, so two concurrent callers cannot
// both receive the same marks. A group without marks gives an empty list.
async::Task<Result<std::vector<std::string>>> SnapshotBackend::take_sender_key_forget_marks(std::string group) {
  std::optional<std::vector<std::string>> taken;
  Change change = [&](PersistedBackendState& s) {
    auto it = s.sender_key_forget_marks.find(group);
    if (it == s.sender_key_forget_marks.end()) return;
    taken = std::move(it->second);
    s.sender_key_forget_marks.erase(it);
  };
  auto written = co_await mutate_and_persist(std::move(change));
  if (!written) {
    // The caller cannot retry a take whose marks are gone: put them back, ahead of any added since.
    if (taken) {
      auto guard = co_await mu_.lock();
      auto& list = state_.sender_key_forget_marks[group];
      std::vector<std::string> merged = std::move(*taken);
      // With [a, b] taken and [b, c] added in the meantime, the merged list is [a, b, c]. This
      // restores memory only; the marks reach the database again with the next persist.
      for (auto& mark : list) add_unique(merged, mark);
      list = std::move(merged);
    }
    co_return fail(written.error());
  }
  co_return taken.value_or(std::vector<std::string>{});
}
async::Task<std::optional<TcTokenRecord>> SnapshotBackend::read_tc_token(std::string jid) {
  auto fn = [&](PersistedBackendState& s) { return find_copy(s.tc_tokens, jid); };
  co_return co_await read(std::move(fn));
}
async::Task<Status> SnapshotBackend::write_tc_token(std::string jid, TcTokenRecord record) {
  Change change = [&](PersistedBackendState& s) { s.tc_tokens[jid] = record; };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<Status> SnapshotBackend::erase_tc_token(std::string jid) {
  Change change = [&](PersistedBackendState& s) { s.tc_tokens.erase(jid); };
  co_return co_await mutate_and_persist(std::move(change));
}
async::Task<std::vector<std::string>> SnapshotBackend::list_tc_token_jids() {
  auto fn = [](PersistedBackendState& s) {
    std::vector<std::string> out;
    out.reserve(s.tc_tokens.size());
    for (const auto& [jid, record] : s.tc_tokens) out.push_back(jid);
    return out;
  };
  co_return co_await read(std::move(fn));
}
// The count is set inside the change, so it is known only after the awaited call returns. A
// snapshot is written even when nothing was old enough to remove.
async::Task<Result<std::uint32_t>> SnapshotBackend::purge_tc_tokens_before(std::int64_t cutoff) {
  std::uint32_t removed = 0;
  Change change = [&](PersistedBackendState& s) {
    // The unary plus turns the captureless lambda into the plain function pointer that
    // purge_before takes.
    removed = purge_before(
        s.tc_tokens, cutoff, +[](const TcTokenRecord& r) { return r.token_timestamp; });
  };
  auto written = co_await mutate_and_persist(std::move(change));
  if (!written) co_return fail(written.error());
  co_return removed;
}
async::Task<Status> SnapshotBackend::write_sent_message(std::string chat, std::string message_id, Bytes payload) {
  // The clock gives milliseconds but entries are stamped in whole seconds, so 5999 ms is stored as
  // 5. An injected clock takes precedence over the system one.
  const std::int64_t now_ms = options_.clock_ms ? options_.clock_ms() : vf::time::now_unix_millis();
  Change change = [&](PersistedBackendState& s) {
    s.sent_messages[{chat, message_id}] = SentMessageEntry{payload, now_ms / 1000};
  };
  co_return co_await mutate_and_persist(std::move(change));
}
// Returns a sent message at most once per store: the entry is removed and the removal persisted
// before the payload is handed out. An unknown message gives success with an empty optional.
async::Task<Result<std::optional<Bytes>>> SnapshotBackend::pop_sent_message(std::string chat, std::string message_id) {
  std::optional<SentMessageEntry> taken;
  Change change = [&](PersistedBackendState& s) {
    auto it = s.sent_messages.find({chat, message_id});
    if (it == s.sent_messages.end()) return;
    taken = std::move(it->second);
    s.sent_messages.erase(it);
  };
  auto written = co_await mutate_and_persist(std::move(change));
  if (!written) {
    if (taken) {
      auto guard = co_await mu_.lock();
      // A failed write means the caller gets no payload, so the entry goes back into memory.
      // try_emplace leaves a message written under the same key since then in place instead of
      // replacing it with the older one.
      state_.sent_messages.try_emplace(PairKey{chat, message_id}, std::move(*taken));
    }
    co_return fail(written.error());
  }
  if (!taken) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(std::move(taken->payload));
}
// stored_at is in seconds, so the cutoff must be in seconds as well; a value in milliseconds would
// be larger than the stamps and remove everything.
async::Task<Result<std::uint32_t>> SnapshotBackend::purge_sent_messages_before(std::int64_t cutoff) {
  std::uint32_t removed = 0;
  Change change = [&](PersistedBackendState& s) {
    removed = purge_before(
        s.sent_messages, cutoff, +[](const SentMessageEntry& e) { return e.stored_at; });
  };
  auto written = co_await mutate_and_persist(std::move(change));
  if (!written) co_return fail(written.error());
  co_return removed;
}

}  // namespace vf::channels::whatsapp
