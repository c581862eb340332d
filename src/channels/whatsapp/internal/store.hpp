// The WhatsApp session store: one channel's whole client store (device, Signal-protocol, app-state
// sync and protocol faces) held in memory and written after every change as one snapshot row of
// `whatsapp_session_snapshots`, encrypted at rest with a key kept in the credential store.
//
//   auto backend = co_await SnapshotBackend::open(db_path, "wa-1", sync_state, options);
//   co_await (*backend)->write_session_record("addr", record);   // memory at once, then the row
//
// The state mutex is held only for in-memory work and the copy; the write (encode, encrypt,
// write guard, upsert) runs after it. Writes carry a sequence number taken under the mutex and an
// older copy never replaces a newer one in the row. Errors are the store's texts: "I/O error: ",
// "Serialization/deserialization error: " or "Database operation error: " and the cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/whatsapp/internal/blob.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "secrets/backend.hpp"
#include "sync/gates.hpp"

namespace vf::channels::whatsapp {

std::string io_error(std::string_view cause);
std::string serialization_error(std::string_view cause);
std::string database_error(std::string_view cause);

inline constexpr std::string_view kSnapshotsTable = "whatsapp_session_snapshots";
inline constexpr std::string_view kDebugSnapshotsTable = "whatsapp_session_debug_snapshots";
extern const std::string_view kCreateSnapshotsSql;
extern const std::string_view kCreateDebugSnapshotsSql;

// Where the 32-byte snapshot key lives. Reads report a missing key as nullopt.
class SnapshotKeyStore {
 public:
  virtual ~SnapshotKeyStore() = default;
  virtual Result<std::optional<std::string>> read_key() = 0;
  virtual Status write_key(std::string_view key) = 0;
};

// A credential-store entry (service, account) holding the key as bytes.
std::shared_ptr<SnapshotKeyStore> credential_key_store(std::shared_ptr<secrets::CredentialBackend> backend,
                                                       std::string service,
                                                       std::string account = "session-snapshot-key");

// AES-256-GCM over the encoded snapshot: magic prefix, 12-byte random nonce, ciphertext, 16-byte
// tag. The key is read once and cached; the first write creates it when the store has none.
class SnapshotCipher {
 public:
  explicit SnapshotCipher(std::shared_ptr<SnapshotKeyStore> keys) : keys_(std::move(keys)) {}
  Result<Bytes> seal(std::string_view plain);
  // Plain blobs (no magic prefix) come back unchanged.
  Result<Bytes> open(std::string_view stored);
  static bool is_sealed(std::string_view stored);

 private:
  Result<std::string> key(bool create);
  std::shared_ptr<SnapshotKeyStore> keys_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

// The process's cipher over the operating system's credential store, service
// "<profile identifier>.whatsapp" of the storage profile in force.
std::shared_ptr<SnapshotCipher> default_snapshot_cipher();

// Blocking (blocking pool). Creates the database folder and connects once.
Status open_snapshot_pool(const std::filesystem::path& db_path);
// Blocking. A table without `snapshot_blob` (an older layout) is renamed aside, never dropped;
// then both tables are created when missing.
Status prepare_snapshot_tables(db::Connection& conn);
// Blocking. The channel's stored snapshot (decrypted and decoded), or nullopt without a row.
Result<std::optional<PersistedBackendSnapshot>> load_session_snapshot(db::Connection& conn, std::string_view channel_id,
                                                                      SnapshotCipher& cipher);

// Opens the pool, takes the database write guard across the table preparation and the load,
// and gives the stored snapshot back (nullopt without a row).
async::Task<Result<std::optional<PersistedBackendSnapshot>>> load_stored_snapshot(
    std::filesystem::path db_path, std::string channel_id, std::shared_ptr<sync::SyncRuntimeState> sync_state,
    std::shared_ptr<SnapshotCipher> cipher);

struct StoreOptions {
  std::shared_ptr<SnapshotCipher> cipher;    // default_snapshot_cipher() when null
  std::function<PairedDevice()> new_device;  // the client library's device constructor
  std::function<std::int64_t()> clock_ms;    // the library's clock; the system clock when null
};

class SnapshotBackend : public std::enable_shared_from_this<SnapshotBackend> {
 public:
  static async::Task<Result<std::shared_ptr<SnapshotBackend>>> open(std::filesystem::path db_path,
                                                                    std::string channel_id,
                                                                    std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                                    StoreOptions options);

  const std::string& channel_id() const { return channel_id_; }
  std::int32_t next_device_id() const { return next_device_id_.load(); }
  // Snapshot writes attempted so far (each change writes once).
  std::uint64_t write_count() const { return writes_.load(); }
  // A copy of the state as it is in memory now.
  async::Task<PersistedBackendSnapshot> snapshot();
  // The account logged this device out: the stored session is replaced by an empty one (no
  // device), so that the next connection pairs anew, and nothing this backend is asked to write
  // afterwards reaches the row (a helper still running would write the dead session back).
  async::Task<Status> forget_session();

  // Device face.
  async::Task<Status> write_device(PairedDevice device);
  async::Task<std::optional<PairedDevice>> read_device();
  async::Task<bool> device_exists();
  async::Task<Result<std::int32_t>> create_device();
  async::Task<Status> save_debug_snapshot(std::string name, std::optional<Bytes> extra_content);

  // Signal-protocol face.
  async::Task<Status> write_identity_key(std::string address, std::array<std::uint8_t, 32> key);
  async::Task<std::optional<std::array<std::uint8_t, 32>>> read_identity_key(std::string address);
  async::Task<Status> erase_identity_key(std::string address);
  async::Task<std::optional<Bytes>> read_session_record(std::string address);
  async::Task<Status> write_session_record(std::string address, Bytes record);
  async::Task<Status> erase_session_record(std::string address);
  async::Task<bool> session_record_exists(std::string address);
  async::Task<Status> write_prekey_record(std::uint32_t id, Bytes record, bool uploaded);
  async::Task<Status> write_prekey_records(std::vector<std::pair<std::uint32_t, Bytes>> records, bool uploaded);
  async::Task<std::optional<Bytes>> read_prekey_record(std::uint32_t id);
  async::Task<Status> erase_prekey_record(std::uint32_t id);
  async::Task<std::uint32_t> highest_prekey_id();
  async::Task<Status> write_signed_prekey_record(std::uint32_t id, Bytes record);
  async::Task<std::optional<Bytes>> read_signed_prekey_record(std::uint32_t id);
  async::Task<std::vector<std::pair<std::uint32_t, Bytes>>> list_signed_prekey_records();
  async::Task<Status> erase_signed_prekey_record(std::uint32_t id);
  async::Task<Status> write_sender_key_record(std::string name, Bytes record);
  async::Task<std::optional<Bytes>> read_sender_key_record(std::string name);
  async::Task<Status> erase_sender_key_record(std::string name);

  // App-state sync face.
  async::Task<std::optional<SyncKeyRecord>> read_sync_key(Bytes id);
  async::Task<Status> write_sync_key(Bytes id, SyncKeyRecord record);
  async::Task<AppStateVersion> read_collection_version(std::string name);
  async::Task<Status> write_collection_version(std::string name, AppStateVersion version);
  async::Task<Status> write_mutation_macs(std::string name, std::uint64_t version,
                                          std::vector<std::pair<Bytes, Bytes>> macs);
  async::Task<std::optional<Bytes>> read_mutation_mac(std::string name, Bytes index_mac);
  async::Task<Status> erase_mutation_macs(std::string name, std::vector<Bytes> index_macs);
  async::Task<std::optional<Bytes>> read_latest_sync_key_id();

  // Protocol face.
  async::Task<std::vector<Jid>> read_sender_key_recipients(std::string group);
  async::Task<Status> add_sender_key_recipients(std::string group, std::vector<Jid> devices);
  async::Task<Status> clear_sender_key_recipients(std::string group);
  async::Task<std::optional<LidMappingRecord>> read_lid_mapping(std::string lid);
  async::Task<std::optional<LidMappingRecord>> read_lid_mapping_by_phone(std::string phone);
  async::Task<Status> write_lid_mapping(LidMappingRecord record);
  async::Task<std::vector<LidMappingRecord>> list_lid_mappings();
  async::Task<Status> write_base_key(std::string address, std::string message_id, Bytes key);
  async::Task<bool> base_key_matches(std::string address, std::string message_id, Bytes key);
  async::Task<Status> erase_base_key(std::string address, std::string message_id);
  async::Task<Status> write_device_list(UserDeviceList list);
  async::Task<std::optional<UserDeviceList>> read_device_list(std::string user);
  async::Task<Status> add_sender_key_forget_mark(std::string group, std::string participant);
  async::Task<Result<std::vector<std::string>>> take_sender_key_forget_marks(std::string group);
  async::Task<std::optional<TcTokenRecord>> read_tc_token(std::string jid);
  async::Task<Status> write_tc_token(std::string jid, TcTokenRecord record);
  async::Task<Status> erase_tc_token(std::string jid);
  async::Task<std::vector<std::string>> list_tc_token_jids();
  async::Task<Result<std::uint32_t>> purge_tc_tokens_before(std::int64_t cutoff);
  async::Task<Status> write_sent_message(std::string chat, std::string message_id, Bytes payload);
  async::Task<Result<std::optional<Bytes>>> pop_sent_message(std::string chat, std::string message_id);
  async::Task<Result<std::uint32_t>> purge_sent_messages_before(std::int64_t cutoff);

 private:
  SnapshotBackend() = default;
  using Change = std::function<void(PersistedBackendState&)>;
  // Applies the change under the mutex, copies the state with a sequence number, writes the copy.
  async::Task<Status> mutate_and_persist(Change change);
  // Encode, encrypt, write guard, upsert; a copy older than the row's is skipped.
  async::Task<Status> persist(PersistedBackendSnapshot snapshot, std::uint64_t seq);
  template <class F>
  async::Task<std::invoke_result_t<F&, PersistedBackendState&>> read(F fn);

  std::string channel_id_;
  std::filesystem::path db_path_;
  std::shared_ptr<sync::SyncRuntimeState> sync_;
  StoreOptions options_;
  async::AsyncMutex mu_;
  PersistedBackendState state_;
  std::uint64_t seq_ = 0;   // under mu_
  bool forgotten_ = false;  // under mu_: forget_session ran
  std::atomic<std::int32_t> next_device_id_{1};
  std::atomic<std::uint64_t> writes_{0};
  std::mutex write_mu_;            // orders the upserts of this backend
  std::uint64_t written_seq_ = 0;  // under write_mu_: the newest copy in the row
};

}  // namespace vf::channels::whatsapp
