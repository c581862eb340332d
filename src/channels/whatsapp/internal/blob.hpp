// The WhatsApp session store's state and its compact blob encoding: fixed-width little-endian
// integers, 64-bit lengths and counts, one-byte option tags and booleans, records as their fields
// in declaration order. No header, version or checksum: the field order alone gives the meaning.
//
// Decoding checks every count against the bytes left before it loops, so a forged count fails as
// running out of input instead of allocating; bytes after the snapshot are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vf::channels::whatsapp {

using Bytes = std::string;  // raw bytes

// A WhatsApp address: two texts and three small integers.
struct Jid {
  std::string user;
  std::string server;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;
  bool operator==(const Jid&) const = default;
  // Same account: user and server equal, the further parts not compared.
  bool same_account(const Jid& other) const { return user == other.user && server == other.server; }
};

struct PreKeyEntry {
  Bytes record;
  bool uploaded = false;
  bool operator==(const PreKeyEntry&) const = default;
};

struct SentMessageEntry {
  Bytes payload;
  std::int64_t stored_at = 0;  // whole seconds since the Unix epoch
  bool operator==(const SentMessageEntry&) const = default;
};

struct SyncKeyRecord {
  Bytes key_data;
  Bytes fingerprint;
  std::int64_t timestamp = 0;
  bool operator==(const SyncKeyRecord&) const = default;
};

struct AppStateVersion {
  std::uint64_t version = 0;
  std::array<std::uint8_t, 128> hash{};
  std::map<std::string, Bytes> index;
  bool operator==(const AppStateVersion&) const = default;
};

struct LidMappingRecord {
  std::string lid;
  std::string phone_number;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string source;
  bool operator==(const LidMappingRecord&) const = default;
};

struct ListedDevice {
  std::uint32_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  bool operator==(const ListedDevice&) const = default;
};

struct UserDeviceList {
  std::string user;
  std::vector<ListedDevice> devices;
  std::int64_t timestamp = 0;
  std::optional<std::string> hash;
  bool operator==(const UserDeviceList&) const = default;
};

struct TcTokenRecord {
  Bytes token;
  std::int64_t token_timestamp = 0;
  std::optional<std::int64_t> sender_timestamp;
  bool operator==(const TcTokenRecord&) const = default;
};

// A Curve25519 key pair, stored as 64 bytes: private then public.
struct KeyPair {
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> public_key{};
  bool operator==(const KeyPair&) const = default;
};

// The account's signed device identity (a protocol-buffer message of four optional byte fields).
struct SignedDeviceIdentity {
  std::optional<Bytes> details;
  std::optional<Bytes> account_signature_key;
  std::optional<Bytes> account_signature;
  std::optional<Bytes> device_signature;
  bool operator==(const SignedDeviceIdentity&) const = default;
};

// Reads the protocol-buffer form; unknown fields are skipped, a malformed message fails.
Result<SignedDeviceIdentity> parse_signed_device_identity(std::string_view wire);

// The client library's record of the paired device. The store keeps it whole; the pairing check
// reads `phone_jid`, `lid` and `account` only.
struct PairedDevice {
  std::optional<Jid> phone_jid;                             // 1
  std::optional<Jid> lid;                                   // 2
  std::uint32_t registration_id = 0;                        // 3
  KeyPair noise_key;                                        // 4
  KeyPair identity_key;                                     // 5
  KeyPair signed_pre_key;                                   // 6
  std::uint32_t signed_pre_key_id = 0;                      // 7
  std::array<std::uint8_t, 64> signed_pre_key_signature{};  // 8
  std::array<std::uint8_t, 32> adv_secret_key{};            // 9
  std::optional<Bytes> account;                             // 10: SignedDeviceIdentity in protocol-buffer form
  std::string push_name;                                    // 11
  std::uint32_t value_12 = 0;                               // 12-18: the library's own values, kept as they come
  std::uint32_t value_13 = 0;
  std::uint32_t value_14 = 0;
  std::uint64_t value_15 = 0;
  std::optional<Bytes> value_16;
  std::optional<std::string> value_17;
  std::uint32_t value_18 = 0;
  bool operator==(const PairedDevice&) const = default;
};

using PairKey = std::pair<std::string, std::string>;

struct PersistedBackendState {
  std::map<std::string, std::array<std::uint8_t, 32>> identities;           // 0
  std::map<std::string, Bytes> sessions;                                    // 1
  std::map<std::uint32_t, PreKeyEntry> prekeys;                             // 2
  std::map<std::uint32_t, Bytes> signed_prekeys;                            // 3
  std::map<std::string, Bytes> sender_keys;                                 // 4
  std::map<Bytes, SyncKeyRecord> app_state_sync_keys;                       // 5
  std::optional<Bytes> latest_sync_key_id;                                  // 6
  std::map<std::string, AppStateVersion> app_state_versions;                // 7
  std::map<std::pair<std::string, Bytes>, Bytes> app_state_mutation_macs;   // 8
  std::map<std::string, std::vector<Jid>> skdm_recipients;                  // 9
  std::map<std::string, LidMappingRecord> lid_pn_mappings;                  // 10
  std::map<std::string, std::string> pn_to_lid;                             // 11
  std::map<PairKey, Bytes> base_keys;                                       // 12
  std::map<std::string, UserDeviceList> device_lists;                       // 13
  std::map<std::string, std::vector<std::string>> sender_key_forget_marks;  // 14
  std::map<std::string, TcTokenRecord> tc_tokens;                           // 15
  std::map<PairKey, SentMessageEntry> sent_messages;                        // 16
  std::optional<PairedDevice> device;                                       // 17
  bool operator==(const PersistedBackendState&) const = default;
};

struct PersistedBackendSnapshot {
  PersistedBackendState state;
  std::int32_t next_device_id = 1;
  bool operator==(const PersistedBackendSnapshot&) const = default;
};

// The exact encoded size, then the bytes in one allocation.
std::size_t encoded_size(const PersistedBackendSnapshot& snapshot);
Bytes encode_snapshot(const PersistedBackendSnapshot& snapshot);
// The decoder's message on failure (the store puts its error prefix in front).
Result<PersistedBackendSnapshot> decode_snapshot(std::string_view bytes);

// Encoders of single values, for tests of the record layouts.
Bytes encode_listed_device(const ListedDevice& device);
Bytes encode_text(std::string_view text);

// Paired: a device record with a phone-number JID, a LID or a signed device identity.
bool has_paired_device(const PersistedBackendState& state);

}  // namespace vf::channels::whatsapp
