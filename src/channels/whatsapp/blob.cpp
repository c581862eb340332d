#include "channels/whatsapp/internal/blob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "core/text.hpp"

namespace vf::channels::whatsapp {
namespace {

static_assert(std::endian::native == std::endian::little, "the blob codec writes host integers as little-endian");

// ---- encoding: one walk counts, the second writes ----

struct Sizer {
  std::size_t n = 0;
  void raw(const void*, std::size_t len) { n += len; }
};

struct Writer {
  std::string out;
  void raw(const void* p, std::size_t len) { out.append(static_cast<const char*>(p), len); }
};

template <class W, class T>
requires std::is_integral_v<T>
void put(W& w, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t b = v ? 1 : 0;
    w.raw(&b, 1);
  } else {
    w.raw(&v, sizeof v);
  }
}

template <class W>
void put_len(W& w, std::size_t n) {
  put(w, static_cast<std::uint64_t>(n));
}

template <class W>
void put(W& w, const std::string& s) {
  put_len(w, s.size());
  w.raw(s.data(), s.size());
}

template <class W, std::size_t N>
void put(W& w, const std::array<std::uint8_t, N>& a) {
  w.raw(a.data(), N);
}

template <class W, class T>
void put(W& w, const std::optional<T>& o) {
  put(w, static_cast<std::uint8_t>(o ? 1 : 0));
  if (o) put(w, *o);
}

template <class W, class T>
void put(W& w, const std::vector<T>& v) {
  put_len(w, v.size());
  for (const auto& e : v) put(w, e);
}

template <class W, class A, class B>
void put(W& w, const std::pair<A, B>& p) {
  put(w, p.first);
  put(w, p.second);
}

template <class W, class K, class V>
void put(W& w, const std::map<K, V>& m) {
  put_len(w, m.size());
  for (const auto& [k, v] : m) {
    put(w, k);
    put(w, v);
  }
}

template <class W>
void put(W& w, const Jid& j) {
  put(w, j.user);
  put(w, j.server);
  put(w, j.agent);
  put(w, j.device);
  put(w, j.integrator);
}
template <class W>
void put(W& w, const PreKeyEntry& e) {
  put(w, e.record);
  put(w, e.uploaded);
}
template <class W>
void put(W& w, const SentMessageEntry& e) {
  put(w, e.payload);
  put(w, e.stored_at);
}
template <class W>
void put(W& w, const SyncKeyRecord& r) {
  put(w, r.key_data);
  put(w, r.fingerprint);
  put(w, r.timestamp);
}
template <class W>
void put(W& w, const AppStateVersion& v) {
  put(w, v.version);
  put(w, v.hash);
  put(w, v.index);
}
template <class W>
void put(W& w, const LidMappingRecord& r) {
  put(w, r.lid);
  put(w, r.phone_number);
  put(w, r.created_at);
  put(w, r.updated_at);
  put(w, r.source);
}
template <class W>
void put(W& w, const ListedDevice& d) {
  put(w, d.device_id);
  put(w, d.key_index);
}
template <class W>
void put(W& w, const UserDeviceList& l) {
  put(w, l.user);
  put(w, l.devices);
  put(w, l.timestamp);
  put(w, l.hash);
}
template <class W>
void put(W& w, const TcTokenRecord& r) {
  put(w, r.token);
  put(w, r.token_timestamp);
  put(w, r.sender_timestamp);
}
template <class W>
void put(W& w, const KeyPair& k) {
  put_len(w, 64);
  put(w, k.private_key);
  put(w, k.public_key);
}
template <class W>
void put(W& w, const PairedDevice& d) {
  put(w, d.phone_jid);
  put(w, d.lid);
  put(w, d.registration_id);
  put(w, d.noise_key);
  put(w, d.identity_key);
  put(w, d.signed_pre_key);
  put(w, d.signed_pre_key_id);
  put(w, d.signed_pre_key_signature);
  put(w, d.adv_secret_key);
  put(w, d.account);
  put(w, d.push_name);
  put(w, d.value_12);
  put(w, d.value_13);
  put(w, d.value_14);
  put(w, d.value_15);
  put(w, d.value_16);
  put(w, d.value_17);
  put(w, d.value_18);
}
template <class W>
void put(W& w, const PersistedBackendState& s) {
  put(w, s.identities);
  put(w, s.sessions);
  put(w, s.prekeys);
  put(w, s.signed_prekeys);
  put(w, s.sender_keys);
  put(w, s.app_state_sync_keys);
  put(w, s.latest_sync_key_id);
  put(w, s.app_state_versions);
  put(w, s.app_state_mutation_macs);
  put(w, s.skdm_recipients);
  put(w, s.lid_pn_mappings);
  put(w, s.pn_to_lid);
  put(w, s.base_keys);
  put(w, s.device_lists);
  put(w, s.sender_key_forget_marks);
  put(w, s.tc_tokens);
  put(w, s.sent_messages);
  put(w, s.device);
}
template <class W>
void put(W& w, const PersistedBackendSnapshot& s) {
  put(w, s.state);
  put(w, s.next_device_id);
}

template <class T>
Bytes encode_value(const T& value) {
  Sizer sizer;
  put(sizer, value);
  Writer w;
  w.out.reserve(sizer.n);
  put(w, value);
  return std::move(w.out);
}

// ---- decoding ----

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// At most this much is reserved ahead of the elements themselves, whatever a count says.
constexpr std::size_t kReserveLimit = 1 << 20;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::size_t left() const { return in_.size() - pos_; }

  const char* take(std::size_t n) {
    if (n > left())
      throw DecodeError(fmt::format("unexpected end of input: needed {} bytes at offset {}, {} left", n, pos_, left()));
    const char* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  template <class T>
  T integer() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }

  bool boolean() {
    const auto b = integer<std::uint8_t>();
    if (b > 1) throw DecodeError(fmt::format("invalid boolean {} at offset {}", b, pos_ - 1));
    return b == 1;
  }

  bool tag() {
    const auto b = integer<std::uint8_t>();
    if (b > 1) throw DecodeError(fmt::format("invalid option tag {} at offset {}", b, pos_ - 1));
    return b == 1;
  }

  // A length or element count; every element takes at least `min_each` bytes, so a count that
  // the input cannot hold fails here, before any loop or allocation.
  std::size_t count(std::size_t min_each) {
    const auto at = pos_;
    const auto n = integer<std::uint64_t>();
    if (min_each > 0 && n > left() / min_each)
      throw DecodeError(
          fmt::format("unexpected end of input: count {} at offset {} exceeds the {} bytes left", n, at, left()));
    return static_cast<std::size_t>(n);
  }

  Bytes bytes() {
    const auto n = count(1);
    return Bytes(take(n), n);
  }

  std::string text() {
    const auto at = pos_;
    auto s = bytes();
    if (!vf::text::is_valid_utf8(s)) throw DecodeError(fmt::format("invalid UTF-8 in text at offset {}", at));
    return s;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

template <class T>
struct Tag {};

template <class T>
requires std::is_integral_v<T> T get(Reader& r, Tag<T>) {
  if constexpr (std::is_same_v<T, bool>) return r.boolean();
  else return r.integer<T>();
}
inline std::string get(Reader& r, Tag<std::string>) { return r.text(); }
template <std::size_t N>
std::array<std::uint8_t, N> get(Reader& r, Tag<std::array<std::uint8_t, N>>) {
  std::array<std::uint8_t, N> a;
  std::memcpy(a.data(), r.take(N), N);
  return a;
}

// Bytes travel as std::string too; the field decides whether UTF-8 is checked.
struct RawBytes {};
inline Bytes get(Reader& r, Tag<RawBytes>) { return r.bytes(); }

template <class T>
struct Decoded {
  using type = T;
};
template <>
struct Decoded<RawBytes> {
  using type = Bytes;
};
template <class T>
using decoded_t = typename Decoded<T>::type;

template <class T>
std::optional<decoded_t<T>> get_opt(Reader& r) {
  if (!r.tag()) return std::nullopt;
  return get(r, Tag<T>{});
}

template <class T>
std::vector<decoded_t<T>> get_list(Reader& r) {
  const auto n = r.count(1);
  std::vector<decoded_t<T>> v;
  v.reserve(std::min(n, kReserveLimit / sizeof(decoded_t<T>)));
  for (std::size_t i = 0; i < n; ++i) v.push_back(get(r, Tag<T>{}));
  return v;
}

// Later entries with the same key win.
template <class K, class V, class Key = decoded_t<K>, class Value = decoded_t<V>>
std::map<Key, Value> get_map(Reader& r) {
  const auto n = r.count(2);
  std::map<Key, Value> m;
  for (std::size_t i = 0; i < n; ++i) {
    Key k = get(r, Tag<K>{});
    Value v = get(r, Tag<V>{});
    m.insert_or_assign(std::move(k), std::move(v));
  }
  return m;
}

template <class A, class B>
struct PairOf {};
template <class A, class B>
struct Decoded<PairOf<A, B>> {
  using type = std::pair<decoded_t<A>, decoded_t<B>>;
};
template <class A, class B>
std::pair<decoded_t<A>, decoded_t<B>> get(Reader& r, Tag<PairOf<A, B>>) {
  auto a = get(r, Tag<A>{});
  auto b = get(r, Tag<B>{});
  return {std::move(a), std::move(b)};
}

template <class T>
struct ListOf {};
template <class T>
struct Decoded<ListOf<T>> {
  using type = std::vector<decoded_t<T>>;
};
template <class T>
std::vector<decoded_t<T>> get(Reader& r, Tag<ListOf<T>>) {
  return get_list<T>(r);
}

template <class K, class V>
struct MapOf {};
template <class K, class V>
struct Decoded<MapOf<K, V>> {
  using type = std::map<decoded_t<K>, decoded_t<V>>;
};
template <class K, class V>
std::map<decoded_t<K>, decoded_t<V>> get(Reader& r, Tag<MapOf<K, V>>) {
  return get_map<K, V>(r);
}

Jid get(Reader& r, Tag<Jid>) {
  Jid j;
  j.user = r.text();
  j.server = r.text();
  j.agent = r.integer<std::uint8_t>();
  j.device = r.integer<std::uint16_t>();
  j.integrator = r.integer<std::uint16_t>();
  return j;
}
PreKeyEntry get(Reader& r, Tag<PreKeyEntry>) {
  PreKeyEntry e;
  e.record = r.bytes();
  e.uploaded = r.boolean();
  return e;
}
SentMessageEntry get(Reader& r, Tag<SentMessageEntry>) {
  SentMessageEntry e;
  e.payload = r.bytes();
  e.stored_at = r.integer<std::int64_t>();
  return e;
}
SyncKeyRecord get(Reader& r, Tag<SyncKeyRecord>) {
  SyncKeyRecord k;
  k.key_data = r.bytes();
  k.fingerprint = r.bytes();
  k.timestamp = r.integer<std::int64_t>();
  return k;
}
AppStateVersion get(Reader& r, Tag<AppStateVersion>) {
  AppStateVersion v;
  v.version = r.integer<std::uint64_t>();
  v.hash = get(r, Tag<std::array<std::uint8_t, 128>>{});
  v.index = get_map<std::string, RawBytes>(r);
  return v;
}
LidMappingRecord get(Reader& r, Tag<LidMappingRecord>) {
  LidMappingRecord m;
  m.lid = r.text();
  m.phone_number = r.text();
  m.created_at = r.integer<std::int64_t>();
  m.updated_at = r.integer<std::int64_t>();
  m.source = r.text();
  return m;
}
ListedDevice get(Reader& r, Tag<ListedDevice>) {
  ListedDevice d;
  d.device_id = r.integer<std::uint32_t>();
  d.key_index = get_opt<std::uint32_t>(r);
  return d;
}
UserDeviceList get(Reader& r, Tag<UserDeviceList>) {
  UserDeviceList l;
  l.user = r.text();
  l.devices = get_list<ListedDevice>(r);
  l.timestamp = r.integer<std::int64_t>();
  l.hash = get_opt<std::string>(r);
  return l;
}
TcTokenRecord get(Reader& r, Tag<TcTokenRecord>) {
  TcTokenRecord t;
  t.token = r.bytes();
  t.token_timestamp = r.integer<std::int64_t>();
  t.sender_timestamp = get_opt<std::int64_t>(r);
  return t;
}
KeyPair get(Reader& r, Tag<KeyPair>) {
  const auto n = r.count(1);
  if (n != 64) throw DecodeError(fmt::format("key pair must be 64 bytes, got {}", n));
  KeyPair k;
  std::memcpy(k.private_key.data(), r.take(32), 32);
  std::memcpy(k.public_key.data(), r.take(32), 32);
  return k;
}
PairedDevice get(Reader& r, Tag<PairedDevice>) {
  PairedDevice d;
  d.phone_jid = get_opt<Jid>(r);
  d.lid = get_opt<Jid>(r);
  d.registration_id = r.integer<std::uint32_t>();
  d.noise_key = get(r, Tag<KeyPair>{});
  d.identity_key = get(r, Tag<KeyPair>{});
  d.signed_pre_key = get(r, Tag<KeyPair>{});
  d.signed_pre_key_id = r.integer<std::uint32_t>();
  d.signed_pre_key_signature = get(r, Tag<std::array<std::uint8_t, 64>>{});
  d.adv_secret_key = get(r, Tag<std::array<std::uint8_t, 32>>{});
  d.account = get_opt<RawBytes>(r);
  if (d.account) {
    if (auto parsed = parse_signed_device_identity(*d.account); !parsed)
      throw DecodeError("invalid signed device identity: " + parsed.error());
  }
  d.push_name = r.text();
  d.value_12 = r.integer<std::uint32_t>();
  d.value_13 = r.integer<std::uint32_t>();
  d.value_14 = r.integer<std::uint32_t>();
  d.value_15 = r.integer<std::uint64_t>();
  d.value_16 = get_opt<RawBytes>(r);
  d.value_17 = get_opt<std::string>(r);
  d.value_18 = r.integer<std::uint32_t>();
  return d;
}

PersistedBackendSnapshot read_snapshot(Reader& r) {
  PersistedBackendSnapshot snap;
  auto& s = snap.state;
  s.identities = get_map<std::string, std::array<std::uint8_t, 32>>(r);
  s.sessions = get_map<std::string, RawBytes>(r);
  s.prekeys = get_map<std::uint32_t, PreKeyEntry>(r);
  s.signed_prekeys = get_map<std::uint32_t, RawBytes>(r);
  s.sender_keys = get_map<std::string, RawBytes>(r);
  s.app_state_sync_keys = get_map<RawBytes, SyncKeyRecord>(r);
  s.latest_sync_key_id = get_opt<RawBytes>(r);
  s.app_state_versions = get_map<std::string, AppStateVersion>(r);
  s.app_state_mutation_macs = get_map<PairOf<std::string, RawBytes>, RawBytes>(r);
  s.skdm_recipients = get_map<std::string, ListOf<Jid>>(r);
  s.lid_pn_mappings = get_map<std::string, LidMappingRecord>(r);
  s.pn_to_lid = get_map<std::string, std::string>(r);
  s.base_keys = get_map<PairOf<std::string, std::string>, RawBytes>(r);
  s.device_lists = get_map<std::string, UserDeviceList>(r);
  s.sender_key_forget_marks = get_map<std::string, ListOf<std::string>>(r);
  s.tc_tokens = get_map<std::string, TcTokenRecord>(r);
  s.sent_messages = get_map<PairOf<std::string, std::string>, SentMessageEntry>(r);
  s.device = get_opt<PairedDevice>(r);
  snap.next_device_id = r.integer<std::int32_t>();
  return snap;
}

// ---- protocol-buffer wire form of the signed device identity ----

Result<std::uint64_t> read_varint(std::string_view in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return fail("truncated varint");
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return fail("varint too long");
}

}  // namespace

Result<SignedDeviceIdentity> parse_signed_device_identity(std::string_view wire) {
  SignedDeviceIdentity id;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    VF_TRY(const auto key, read_varint(wire, pos));
    const auto field = key >> 3;
    const auto type = key & 7;
    if (field == 0) return fail("field number 0");
    switch (type) {
      case 0: {
        VF_TRY_VOID(read_varint(wire, pos));
        if (field >= 1 && field <= 4) return fail(fmt::format("field {} is not length-delimited", field));
        break;
      }
      case 1:
      case 5: {
        const std::size_t n = type == 1 ? 8 : 4;
        if (wire.size() - pos < n) return fail("truncated fixed-width field");
        if (field >= 1 && field <= 4) return fail(fmt::format("field {} is not length-delimited", field));
        pos += n;
        break;
      }
      case 2: {
        VF_TRY(const auto n, read_varint(wire, pos));
        if (n > wire.size() - pos) return fail("truncated length-delimited field");
        Bytes value(wire.substr(pos, static_cast<std::size_t>(n)));
        pos += static_cast<std::size_t>(n);
        if (field == 1) id.details = std::move(value);
        else if (field == 2) id.account_signature_key = std::move(value);
        else if (field == 3) id.account_signature = std::move(value);
        else if (field == 4) id.device_signature = std::move(value);
        break;
      }
      default: return fail(fmt::format("unsupported wire type {}", type));
    }
  }
  return id;
}

std::size_t encoded_size(const PersistedBackendSnapshot& snapshot) {
  Sizer sizer;
  put(sizer, snapshot);
  return sizer.n;
}

Bytes encode_snapshot(const PersistedBackendSnapshot& snapshot) { return encode_value(snapshot); }

Result<PersistedBackendSnapshot> decode_snapshot(std::string_view bytes) {
  try {
    Reader r(bytes);
    return read_snapshot(r);
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
}

Bytes encode_listed_device(const ListedDevice& device) { return encode_value(device); }
Bytes encode_text(std::string_view text) { return encode_value(std::string(text)); }

bool has_paired_device(const PersistedBackendState& state) {
  return state.device && (state.device->phone_jid || state.device->lid || state.device->account);
}

}  // namespace vf::channels::whatsapp
