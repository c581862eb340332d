// JSON values and typed records.
//
// A record is a plain struct declared once with VF_JSON_RECORD next to it (same namespace):
//
//   struct Attachment {
//     std::string path;                        // required: key must be present
//     std::optional<std::string> name;         // optional: null or missing = absent
//     std::vector<std::string> tags;           // defaulted: missing = value of the initializer
//     int retries = 3;                         // defaulted with a named default
//   };
//   VF_JSON_RECORD(Attachment,
//                  VF_FIELD(path),
//                  VF_OPTIONAL(name).skip_if_absent(),     // key left out when writing an absent value
//                  VF_DEFAULT(tags),
//                  VF_DEFAULT(retries).key("retryCount")); // JSON key differs from the member
//
//   enum class Mode { off, direct };
//   VF_JSON_ENUM(Mode, {Mode::off, "off"}, {Mode::direct, "direct"});
//
//   auto a = vf::json::from_text<Attachment>(R"({"path":"x"})");   // Result<Attachment>
//   std::string s = vf::json::to_text(*a);                          // {"path":"x","tags":[],...}
//
// Reading takes the object form (keys in any order, unknown keys ignored) or the array form (values
// in field order; trailing defaulted fields may be left out). Texts are read with duplicate-key
// detection and every message ends with " at line L column C"; already parsed values are read
// without either. Writing is in declared field order; doubles in shortest round-trip form (1.0),
// non-finite as null. `Json` objects are written with keys in ascending byte order.
//
// A type may take over its own reading and writing by declaring, in its namespace:
//   vf::Result<T> vf_json_decode(std::type_identity<T>, const vf::json::View&);
//   void vf_json_encode(const T&, vf::json::Writer&);
// A custom reader of a declared record may start from the declared form, vf::json::Codec<T>::decode(v),
// and check further; View builds the positioned messages (invalid_type, error_here, ...).
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vf::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text (no white space), keys in the value's own order (ascending for Json).
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two-space indented text.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Whether arrays and objects nest more than `limit` levels deep (a scalar is level 0, `[1]` level
// 1). Walks without recursion, so it is safe on any parsed value; copying, comparing and writing a
// Json recurse once per level, so outside input is checked with this before it is handled.
bool nests_deeper_than(const Json& value, std::size_t limit);

// Shortest round-trip text of a finite double ("1.0", "0.1", "1e16"); "null" when not finite.
std::string format_double(double value);
// The same text appended to `out`.
void append_double(std::string& out, double value);
// How append_quoted escapes. All styles write '"' and '\\' as \" and \\, line feed, carriage
// return and tab as \n, \r and \t, and copy valid UTF-8 as it is.
enum class QuoteStyle {
  Json,     // JSON text: \b and \f, other controls as \u00XX, DEL unescaped
  Jq,       // as Json, with DEL as \u007f too (the form `jq -c` prints)
  Message,  // error messages: NUL as \0, other controls and DEL as \u{x} (lower-case hex)
};

// Appends `s` in double quotes. A byte that does not start a valid UTF-8 sequence is written as
// U+FFFD, one for each such byte.
void append_quoted(std::string& out, std::string_view s, QuoteStyle style = QuoteStyle::Json);

namespace detail {
struct TextDoc;
}

enum class Type : std::uint8_t { Null, Boolean, Negative, UnsignedInt, Floating, String, Array, Object };

// A read-only view of one JSON value: either part of a parsed Json, or part of a JSON text read
// with positions. Errors built through a view carry the position when it comes from text.
class View {
 public:
  explicit View(const Json& value) : json_(&value) {}
  View(const detail::TextDoc* doc, std::uint32_t node) : doc_(doc), node_(node) {}

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool boolean() const;
  std::int64_t int64() const;    // Type::Negative
  std::uint64_t uint64() const;  // Type::UnsignedInt
  double number() const;         // any number type
  std::string_view string() const;

  std::size_t size() const;  // elements of an array or members of an object
  View element(std::size_t i) const;

  // Calls f(key, value, index) for each member in source order (document order for text, ascending
  // key order for Json); stops at the first error.
  template <class F>
  Status each_member(F&& f) const;

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map"
  std::string found() const;
  Json to_json() const;

  // Error texts, positioned when the value comes from text.
  Error invalid_type(std::string_view expected) const;   // "invalid type: {found}, expected {e}"
  Error invalid_value(std::string_view expected) const;  // "invalid value: {found}, expected {e}"
  Error error_here(std::string message) const;           // at the value
  Error error_after(std::string message) const;          // after the closing bracket of an array/object
  Error error_at_key(std::size_t member, std::string message) const;
  Error error_after_element(std::size_t i, std::string message) const;
  bool from_text() const { return doc_ != nullptr; }

 private:
  Error positioned(std::string message, std::size_t offset) const;

  const Json* json_ = nullptr;
  const detail::TextDoc* doc_ = nullptr;
  std::uint32_t node_ = 0;
};

// Output of encoders: compact or pretty text, or an ordered DOM.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void int64(std::int64_t v) = 0;
  virtual void uint64(std::uint64_t v) = 0;
  virtual void number(double v) = 0;  // non-finite -> null
  virtual void string(std::string_view v) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void json(const Json& v) = 0;
  virtual void json(const OrderedJson& v) = 0;
};

std::unique_ptr<Writer> make_text_writer(std::string& out, bool pretty);
std::unique_ptr<Writer> make_ordered_writer(OrderedJson& out);

namespace detail {

// Parses JSON text with positions. On failure returns the positioned syntax message.
Result<std::shared_ptr<const TextDoc>> parse_text(std::string_view text);
View root_view(const std::shared_ptr<const TextDoc>& doc);

std::string describe_json(const Json& v);
std::string debug_quote(std::string_view s);  // append_quoted in the message style
std::string choices_text(const std::string_view* texts, std::size_t n);

enum class Kind : std::uint8_t { Required, Optional, Defaulted };

struct NoDefault {};

template <class S, class M, class D = NoDefault>
struct Field {
  std::string_view name;
  M S::*member;
  Kind kind;
  bool skip_absent = false;
  D fallback{};

  constexpr Field key(std::string_view k) const {
    Field f = *this;
    f.name = k;
    return f;
  }
  constexpr Field skip_if_absent() const {
    Field f = *this;
    f.skip_absent = true;
    return f;
  }
  template <class V>
  constexpr Field<S, M, V> or_default(V v) const {
    return Field<S, M, V>{name, member, Kind::Defaulted, skip_absent, std::move(v)};
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member, Kind kind) {
  return Field<S, M>{name, member, kind};
}

template <class S, class M>
constexpr Field<S, M> required_field(std::string_view name, M S::*member) {
  static_assert(!is_optional<M>::value, "an optional member is declared with VF_OPTIONAL");
  return Field<S, M>{name, member, Kind::Required};
}

template <class S, class... F>
struct RecordInfo {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class S, class... F>
constexpr RecordInfo<S, F...> make_record(std::string_view name, F... fields) {
  return RecordInfo<S, F...>{name, std::tuple<F...>{fields...}};
}

}  // namespace detail

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

namespace detail {
template <class E, std::size_t N>
constexpr std::array<EnumText<E>, N> enum_table(const EnumText<E> (&a)[N]) {
  std::array<EnumText<E>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  return out;
}
}  // namespace detail

template <class T>
concept JsonRecord = requires(const T* p) {
  vf_json_record(p);
};
template <class T>
concept JsonEnum = requires(const T* p) {
  vf_json_enum(p);
};
template <class T>
concept CustomDecode = requires(const View& v) {
  { vf_json_decode(std::type_identity<T>{}, v) } -> std::same_as<Result<T>>;
};
template <class T>
concept CustomEncode = requires(const T& t, Writer& w) {
  vf_json_encode(t, w);
};

template <class T>
struct Codec;  // specialised below for every supported type

template <class T>
Result<T> decode(const View& v) {
  if constexpr (CustomDecode<T>) return vf_json_decode(std::type_identity<T>{}, v);
  else return Codec<T>::decode(v);
}

template <class T>
void encode(const T& value, Writer& w) {
  if constexpr (CustomEncode<T>) vf_json_encode(value, w);
  else Codec<T>::encode(value, w);
}

// ---- public entry points ----

// Nothing when `text` is one well-formed JSON value; else the reader's description of the first
// fault with its place ("EOF while parsing an object at line 1 column 1").
Status check_text(std::string_view text);

template <class T>
Result<T> from_value(const Json& value) {
  return decode<T>(View(value));
}

template <class T>
Result<T> from_text(std::string_view text) {
  VF_TRY(auto doc, detail::parse_text(text));
  return decode<T>(detail::root_view(doc));
}

template <class T>
std::string to_text(const T& value) {
  std::string out;
  auto w = make_text_writer(out, false);
  encode(value, *w);
  return out;
}

template <class T>
std::string to_text_pretty(const T& value) {
  std::string out;
  auto w = make_text_writer(out, true);
  encode(value, *w);
  return out;
}

template <class T>
OrderedJson to_ordered(const T& value) {
  OrderedJson out;
  auto w = make_ordered_writer(out);
  encode(value, *w);
  return out;
}

template <class T>
Json to_json(const T& value) {
  return Json(to_ordered(value));
}

// Texts of enumerations.
template <JsonEnum E>
std::string_view enum_text(E value) {
  for (const auto& e : vf_json_enum(static_cast<const E*>(nullptr)))
    if (e.value == value) return e.text;
  return {};
}

template <JsonEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& e : vf_json_enum(static_cast<const E*>(nullptr)))
    if (e.text == text) return e.value;
  return std::nullopt;
}

// "unknown variant `t`, expected ..." for the texts of E.
template <JsonEnum E>
std::string unknown_variant_message(std::string_view text) {
  constexpr auto table = vf_json_enum(static_cast<const E*>(nullptr));
  std::array<std::string_view, table.size()> texts{};
  for (std::size_t i = 0; i < table.size(); ++i) texts[i] = table[i].text;
  return "unknown variant `" + std::string(text) + "`, expected " + detail::choices_text(texts.data(), texts.size());
}

// ---- View inline parts ----

namespace detail {
struct TextNode {
  Type type;
  std::uint32_t begin;  // offset of the first byte
  std::uint32_t end;    // offset after the last byte
  std::uint32_t first;  // arrays: index into items; objects: index into members
  std::uint32_t count;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  } num;
  std::string_view str;
};
struct TextMember {
  std::string_view key;
  std::uint32_t key_end;  // after the closing quote and following white space
  std::uint32_t value;
};
struct TextDoc {
  std::string_view text;  // the caller's text; views point into it while a decode runs
  std::uint32_t root = 0;
  std::vector<TextNode> nodes;
  std::vector<std::uint32_t> items;
  std::vector<TextMember> members;
  std::vector<std::unique_ptr<std::string>> unescaped;
};
}  // namespace detail

template <class F>
Status View::each_member(F&& f) const {
  if (doc_) {
    const auto& n = doc_->nodes[node_];
    for (std::uint32_t i = 0; i < n.count; ++i) {
      const auto& m = doc_->members[n.first + i];
      VF_TRY_VOID(f(m.key, View(doc_, m.value), static_cast<std::size_t>(i)));
    }
    return {};
  }
  std::size_t i = 0;
  for (auto it = json_->begin(); it != json_->end(); ++it, ++i) {
    VF_TRY_VOID(f(std::string_view(it.key()), View(*it), i));
  }
  return {};
}

// ---- codecs of primitive and standard types ----

template <>
struct Codec<bool> {
  static Result<bool> decode(const View& v) {
    if (v.type() != Type::Boolean) return std::unexpected(v.invalid_type("a boolean"));
    return v.boolean();
  }
  static void encode(bool b, Writer& w) { w.boolean(b); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static std::string name() { return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8); }
  static Result<T> decode(const View& v) {
    switch (v.type()) {
      case Type::Negative: {
        std::int64_t x = v.int64();
        if (std::in_range<T>(x)) return static_cast<T>(x);
        return std::unexpected(v.invalid_value(name()));
      }
      case Type::UnsignedInt: {
        std::uint64_t x = v.uint64();
        if (std::in_range<T>(x)) return static_cast<T>(x);
        return std::unexpected(v.invalid_value(name()));
      }
      default: return std::unexpected(v.invalid_type(name()));
    }
  }
  static void encode(T x, Writer& w) {
    if constexpr (std::is_signed_v<T>) w.int64(static_cast<std::int64_t>(x));
    else w.uint64(static_cast<std::uint64_t>(x));
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
  static Result<T> decode(const View& v) {
    switch (v.type()) {
      case Type::Negative:
      case Type::UnsignedInt:
      case Type::Floating: return static_cast<T>(v.number());
      default: return std::unexpected(v.invalid_type(sizeof(T) == 4 ? "f32" : "f64"));
    }
  }
  static void encode(T x, Writer& w) { w.number(static_cast<double>(x)); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> decode(const View& v) {
    if (v.type() != Type::String) return std::unexpected(v.invalid_type("a string"));
    return std::string(v.string());
  }
  static void encode(const std::string& s, Writer& w) { w.string(s); }
};

template <>
struct Codec<Json> {
  static Result<Json> decode(const View& v) { return v.to_json(); }
  static void encode(const Json& j, Writer& w) { w.json(j); }
};

template <>
struct Codec<OrderedJson> {
  static Result<OrderedJson> decode(const View& v) { return OrderedJson(v.to_json()); }
  static void encode(const OrderedJson& j, Writer& w) { w.json(j); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> decode(const View& v) {
    if (v.is_null()) return std::optional<T>{};
    VF_TRY(T inner, json::decode<T>(v));
    return std::optional<T>(std::move(inner));
  }
  static void encode(const std::optional<T>& o, Writer& w) {
    if (o) json::encode(*o, w);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> decode(const View& v) {
    if (v.type() != Type::Array) return std::unexpected(v.invalid_type("a sequence"));
    std::vector<T> out;
    const std::size_t n = v.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      VF_TRY(T item, json::decode<T>(v.element(i)));
      out.push_back(std::move(item));
    }
    return out;
  }
  static void encode(const std::vector<T>& xs, Writer& w) {
    w.begin_array();
    for (const auto& x : xs) json::encode(x, w);
    w.end_array();
  }
};

template <class T, class C>
struct Codec<std::map<std::string, T, C>> {
  using M = std::map<std::string, T, C>;
  static Result<M> decode(const View& v) {
    if (v.type() != Type::Object) return std::unexpected(v.invalid_type("a map"));
    M out;
    VF_TRY_VOID(v.each_member([&](std::string_view k, const View& item, std::size_t) -> Status {
      VF_TRY(T value, json::decode<T>(item));
      out.insert_or_assign(std::string(k), std::move(value));
      return {};
    }));
    return out;
  }
  static void encode(const M& m, Writer& w) {
    w.begin_object();
    for (const auto& [k, x] : m) {
      w.key(k);
      json::encode(x, w);
    }
    w.end_object();
  }
};

// Enumerations: a string holding one of the texts, or an object whose one key is a text and whose
// value is null.
template <JsonEnum E>
struct Codec<E> {
  static Result<E> decode(const View& v) {
    if (v.type() == Type::String) {
      if (auto e = enum_from_text<E>(v.string())) return *e;
      return std::unexpected(v.error_here(unknown_variant_message<E>(v.string())));
    }
    if (v.type() == Type::Object) {
      if (v.size() != 1) return std::unexpected(v.error_after("invalid value: map, expected map with a single key"));
      std::optional<E> out;
      VF_TRY_VOID(v.each_member([&](std::string_view k, const View& item, std::size_t i) -> Status {
        auto e = enum_from_text<E>(k);
        if (!e) return std::unexpected(v.error_at_key(i, unknown_variant_message<E>(k)));
        if (!item.is_null()) return std::unexpected(item.invalid_type("unit"));
        out = *e;
        return {};
      }));
      return *out;
    }
    return std::unexpected(v.invalid_type("string or map"));
  }
  static void encode(E e, Writer& w) { w.string(enum_text(e)); }
};

// Records.
template <JsonRecord S>
struct Codec<S> {
  static constexpr auto info() { return vf_json_record(static_cast<const S*>(nullptr)); }
  using Info = decltype(info());
  static constexpr std::size_t N = Info::size;

  template <class F>
  static void set_default(S& out, const F& f) {
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.fallback)>, detail::NoDefault>) {
      out.*(f.member) = f.fallback;
    } else if (f.kind == detail::Kind::Optional) {
      out.*(f.member) = {};
    }
  }

  template <std::size_t I>
  static Status read_field(S& out, const Info& meta, const View& v) {
    const auto& f = std::get<I>(meta.fields);
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    VF_TRY(M value, json::decode<M>(v));
    out.*(f.member) = std::move(value);
    return {};
  }

  template <std::size_t... I>
  static Result<S> from_object(const View& v, const Info& meta, std::index_sequence<I...>) {
    S out{};
    std::array<bool, N> seen{};
    VF_TRY_VOID(v.each_member([&](std::string_view k, const View& item, std::size_t m) -> Status {
      Status st{};
      bool matched = false;
      (void)((k == std::get<I>(meta.fields).name
                  ? (matched = true,
                     st = seen[I] ? Status(std::unexpected(v.error_at_key(
                                        m, "duplicate field `" + std::string(std::get<I>(meta.fields).name) + "`")))
                                  : read_field<I>(out, meta, item),
                     seen[I] = true)
                  : false) ||
             ...);
      (void)matched;
      return st;
    }));
    Status st{};
    (void)((seen[I] ? true
                    : (std::get<I>(meta.fields).kind == detail::Kind::Required
                           ? (st = std::unexpected(
                                  v.error_after("missing field `" + std::string(std::get<I>(meta.fields).name) + "`")),
                              false)
                           : (set_default(out, std::get<I>(meta.fields)), true))) &&
           ...);
    if (!st) return std::unexpected(st.error());
    return out;
  }

  template <std::size_t... I>
  static Result<S> from_array(const View& v, const Info& meta, std::index_sequence<I...>) {
    S out{};
    const std::size_t n = v.size();
    Status st{};
    (void)((I < n ? (st = read_field<I>(out, meta, v.element(I)), bool(st))
                  : (std::get<I>(meta.fields).kind == detail::Kind::Defaulted
                         ? (set_default(out, std::get<I>(meta.fields)), true)
                         : (st = std::unexpected(v.error_after(
                                "invalid length " + std::to_string(I) + ", expected struct " + std::string(meta.name) +
                                " with " + std::to_string(N) + (N == 1 ? " element" : " elements"))),
                            false))) &&
           ...);
    if (!st) return std::unexpected(st.error());
    if (n > N)
      return std::unexpected(v.error_after_element(
          N == 0 ? 0 : N - 1, "invalid length " + std::to_string(n) + ", expected fewer elements in array"));
    return out;
  }

  static Result<S> decode(const View& v) {
    static const Info meta = info();
    switch (v.type()) {
      case Type::Object: return from_object(v, meta, std::make_index_sequence<N>{});
      case Type::Array: return from_array(v, meta, std::make_index_sequence<N>{});
      default: return std::unexpected(v.invalid_type("struct " + std::string(meta.name)));
    }
  }

  template <class F>
  static void write_field(const S& s, const F& f, Writer& w) {
    const auto& value = s.*(f.member);
    if constexpr (detail::is_optional<std::remove_cvref_t<decltype(value)>>::value) {
      if (f.skip_absent && !value) return;
    }
    w.key(f.name);
    json::encode(value, w);
  }

  static void encode(const S& s, Writer& w) {
    static const Info meta = info();
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(s, f, w), ...); }, meta.fields);
    w.end_object();
  }
};

}  // namespace vf::json

// Declares the JSON form of record Type; the fields are VF_FIELD / VF_OPTIONAL / VF_DEFAULT items in
// declared order. The record name in messages is the type name (VF_JSON_RECORD_NAMED to change it).
#define VF_JSON_RECORD_NAMED(Type, Name, ...)                                      \
  [[maybe_unused]] constexpr auto vf_json_record(const Type*) {                    \
    using Self = Type;                                                             \
    return ::vf::json::detail::make_record<Self>(Name __VA_OPT__(, ) __VA_ARGS__); \
  }
#define VF_JSON_RECORD(Type, ...) VF_JSON_RECORD_NAMED(Type, #Type __VA_OPT__(, ) __VA_ARGS__)

#define VF_FIELD(m) ::vf::json::detail::required_field(#m, &Self::m)
#define VF_OPTIONAL(m) ::vf::json::detail::field(#m, &Self::m, ::vf::json::detail::Kind::Optional)
#define VF_DEFAULT(m) ::vf::json::detail::field(#m, &Self::m, ::vf::json::detail::Kind::Defaulted)

// Declares the texts of enumeration Type: VF_JSON_ENUM(Mode, {Mode::off, "off"}, ...).
#define VF_JSON_ENUM(Type, ...)                                 \
  [[maybe_unused]] constexpr auto vf_json_enum(const Type*) {   \
    return ::vf::json::detail::enum_table<Type>({__VA_ARGS__}); \
  }
