// The JSON conventions every record of the system is read and written by.
//
// A record is a plain struct plus one descriptor that lists its fields in
// declaration order:
//
//   struct SyncTarget { std::string id; ...; std::optional<std::string> jbod_id; };
//   template <> struct RecordSpec<SyncTarget> {
//     static constexpr std::string_view name = "SyncTarget";
//     static constexpr auto fields = std::tuple{
//         field("id", &SyncTarget::id), ..., defaulted("jbod_id", &SyncTarget::jbod_id)};
//   };
//
// `field` is required unless its member is a std::optional (then a missing key
// reads as absent, but the array form must still hold the element). `defaulted`
// may be missing in both forms and keeps the value of `T{}`, so the default is
// the member's initializer. `static constexpr bool all_defaulted = true;` in the
// descriptor gives every field that treatment (a whole-record default).
//
// Value sets are enums numbered from 0 with `ValueSet<E>::texts` in member
// order; tagged unions are std::variant with `VariantSpec<V>::names` (plus
// `tag` and `content` for the {"state":…,"data":…} form). Any other type
// gets its own codec, each function optional:
//
//   template <> struct JsonCodec<Money> {
//     static void read(JsonSource& s, Money& out);  // s.peek(), then one read
//     static void write(JsonWriter& w, const Money& v);
//     static Json to_value(const Money& v);
//   };
//
// Readers never throw: they return the error text, with " at line L column C"
// when the input was JSON text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace vk {

using Json = nlohmann::json;

// ---- descriptors -----------------------------------------------------------

template <class T>
struct RecordSpec;  // specialise with `name` and `fields`
template <class E>
struct ValueSet;  // specialise with `texts`
template <class V>
struct VariantSpec;  // specialise with `names` (and `tag`, `content`)
template <class T>
struct JsonCodec;  // read / write / to_value of one C++ type

template <class T, class M>
struct FieldDesc {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  bool has_default;
};

template <class T, class M>
constexpr FieldDesc<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false};
}

template <class T, class M>
constexpr FieldDesc<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  RecordSpec<T>::name;
  RecordSpec<T>::fields;
};

template <class E>
concept ValueSetEnum = std::is_enum_v<E> && requires { ValueSet<E>::texts; };

// ---- reading ---------------------------------------------------------------

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonNumber {
  enum class Type { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A pull reader over JSON text or over a generic value. Codecs call `peek`
// first, then exactly one read for the value (or `skip`). Errors end the
// reading by `fail` and its helpers; never catch them in a codec.
class JsonSource {
 public:
  virtual ~JsonSource() = default;

  virtual bool is_text() const = 0;
  // The kind of the next value; in text a syntax error or the end fails here.
  virtual JsonKind peek() = 0;
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  virtual JsonNumber read_number() = 0;
  virtual std::string read_string() = 0;
  virtual Json read_any() = 0;
  virtual void skip() = 0;

  virtual void begin_array() = 0;
  // True when another element follows; the caller then reads it.
  virtual bool next_element() = 0;
  // Refuses elements the caller did not take.
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  // True with the next member's key; the caller then reads or skips its value.
  virtual bool next_key(std::string& key) = 0;
  virtual void end_object() = 0;

  // An enum member: a bare string (false) or an object with one key whose
  // value follows (true; read it, then call end_variant).
  virtual std::pair<std::string, bool> begin_variant() = 0;
  virtual void end_variant() = 0;

  // Ends the reading with `message` (the position is added for text).
  [[noreturn]] void fail(std::string message);

  // "invalid type: <the next value>, expected <expected>"
  [[noreturn]] void invalid_type(std::string_view expected);
  // Same with a value already read (`found` worded as in describe_number).
  [[noreturn]] void invalid_type(std::string_view found, std::string_view expected);
  [[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
  [[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
  // Index of `name` in `names`, else fails with the unknown-variant error.
  std::size_t variant_index(std::string_view name, std::span<const std::string_view> names);

 protected:
  // Words the next value for an error ("integer `5`", "map"); may consume it.
  virtual std::string describe_next() = 0;
  // Throws the failure that ends the reading; never returns.
  virtual void raise(std::string message) = 0;
};

// "integer `5`", "integer `-1`", "floating point `7.0`"
std::string describe_number(const JsonNumber& number);

// ---- writing ---------------------------------------------------------------

// Compact (no white space) or pretty (two-space indent) JSON text.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void float64(double value);  // shortest round-trip form; not finite: null
  void float32(float value);
  void string(std::string_view text);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view key);
  void end_object();
  void value(const Json& value);  // object keys in byte order

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

// A JSON string body with the escapes of our writers (no quotes around).
void append_escaped(std::string& out, std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// ---- codecs for the standard types -----------------------------------------

namespace json_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
concept StringMap = requires(M m, std::string k, typename M::mapped_type v) {
  requires std::same_as<typename M::key_type, std::string>;
  m.insert_or_assign(k, std::move(v));
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Checks the range and stores; fails with invalid value / invalid type.
template <class I>
void read_integer(JsonSource& s, I& out) {
  constexpr std::string_view name = integer_name<I>();
  if (s.peek() != JsonKind::Number) s.invalid_type(name);
  JsonNumber n = s.read_number();
  if (n.type == JsonNumber::Type::Float) s.invalid_type(describe_number(n), name);
  if (n.type == JsonNumber::Type::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      s.invalid_value(describe_number(n), name);
    out = static_cast<I>(n.u);
  } else {
    if constexpr (std::is_unsigned_v<I>) {
      if (n.i < 0) s.invalid_value(describe_number(n), name);
    } else {
      if (n.i < std::numeric_limits<I>::min() || n.i > std::numeric_limits<I>::max())
        s.invalid_value(describe_number(n), name);
    }
    out = static_cast<I>(n.i);
  }
}

double read_float(JsonSource& s, std::string_view name);
std::size_t read_unit_variant(JsonSource& s, std::span<const std::string_view> names);
void read_unit_content(JsonSource& s);
[[noreturn]] void content_expected(JsonSource& s);

}  // namespace json_detail

template <>
struct JsonCodec<bool> {
  static void read(JsonSource& s, bool& out) {
    if (s.peek() != JsonKind::Bool) s.invalid_type("a boolean");
    out = s.read_bool();
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static Json to_value(bool v) { return Json(v); }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct JsonCodec<I> {
  static void read(JsonSource& s, I& out) { json_detail::read_integer(s, out); }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.signed_integer(v);
    else
      w.unsigned_integer(v);
  }
  static Json to_value(I v) {
    if constexpr (std::is_signed_v<I>)
      return Json(static_cast<std::int64_t>(v));
    else
      return Json(static_cast<std::uint64_t>(v));
  }
};

template <>
struct JsonCodec<double> {
  static void read(JsonSource& s, double& out) { out = json_detail::read_float(s, "f64"); }
  static void write(JsonWriter& w, double v) { w.float64(v); }
  static Json to_value(double v);
};

template <>
struct JsonCodec<float> {
  static void read(JsonSource& s, float& out) {
    out = static_cast<float>(json_detail::read_float(s, "f32"));
  }
  static void write(JsonWriter& w, float v) { w.float32(v); }
  // Widened to 64 bits: 12.3f becomes 12.300000190734863.
  static Json to_value(float v) { return JsonCodec<double>::to_value(v); }
};

template <>
struct JsonCodec<std::string> {
  static void read(JsonSource& s, std::string& out) {
    if (s.peek() != JsonKind::String) s.invalid_type("a string");
    out = s.read_string();
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static Json to_value(const std::string& v) { return Json(sanitize_utf8(v)); }
};

// Any JSON value, null included, kept whole.
template <>
struct JsonCodec<Json> {
  static void read(JsonSource& s, Json& out) { out = s.read_any(); }
  static void write(JsonWriter& w, const Json& v) { w.value(v); }
  static Json to_value(const Json& v) { return v; }
};

template <class X>
struct JsonCodec<std::optional<X>> {
  static void read(JsonSource& s, std::optional<X>& out) {
    if (s.peek() == JsonKind::Null) {
      s.read_null();
      out.reset();
      return;
    }
    X value{};
    JsonCodec<X>::read(s, value);
    out = std::move(value);
  }
  static void write(JsonWriter& w, const std::optional<X>& v) {
    if (v)
      JsonCodec<X>::write(w, *v);
    else
      w.null();
  }
  static Json to_value(const std::optional<X>& v) {
    return v ? JsonCodec<X>::to_value(*v) : Json(nullptr);
  }
};

template <class X, class A>
struct JsonCodec<std::vector<X, A>> {
  static void read(JsonSource& s, std::vector<X, A>& out) {
    if (s.peek() != JsonKind::Array) s.invalid_type("a sequence");
    s.begin_array();
    out.clear();
    while (s.next_element()) {
      X value{};
      JsonCodec<X>::read(s, value);
      out.push_back(std::move(value));
    }
    s.end_array();
  }
  static void write(JsonWriter& w, const std::vector<X, A>& v) {
    w.begin_array();
    for (const auto& x : v) JsonCodec<X>::write(w, x);
    w.end_array();
  }
  static Json to_value(const std::vector<X, A>& v) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(JsonCodec<X>::to_value(x));
    return out;
  }
};

// Maps from text: an object; a repeated key replaces the earlier value.
template <json_detail::StringMap M>
struct JsonCodec<M> {
  using X = typename M::mapped_type;
  static void read(JsonSource& s, M& out) {
    if (s.peek() != JsonKind::Object) s.invalid_type("a map");
    s.begin_object();
    out.clear();
    std::string key;
    while (s.next_key(key)) {
      X value{};
      JsonCodec<X>::read(s, value);
      out.insert_or_assign(key, std::move(value));
    }
    s.end_object();
  }
  static void write(JsonWriter& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      JsonCodec<X>::write(w, v);
    }
    w.end_object();
  }
  static Json to_value(const M& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[sanitize_utf8(k)] = JsonCodec<X>::to_value(v);
    return out;
  }
};

// Pairs and triples: arrays of exactly that many elements.
template <class... X>
struct JsonTupleCodec {
  template <class Tup>
  static void read(JsonSource& s, Tup& out) {
    static constexpr std::string_view names[] = {"", "a tuple of size 1", "a tuple of size 2",
                                                 "a tuple of size 3", "a tuple of size 4"};
    static_assert(sizeof...(X) >= 1 && sizeof...(X) <= 4);
    constexpr std::string_view expected = names[sizeof...(X)];
    if (s.peek() != JsonKind::Array) s.invalid_type(expected);
    s.begin_array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((s.next_element() ? JsonCodec<X>::read(s, std::get<I>(out))
                         : s.invalid_length(I, expected)),
       ...);
    }(std::index_sequence_for<X...>{});
    s.end_array();
  }
  template <class Tup>
  static void write(JsonWriter& w, const Tup& v) {
    w.begin_array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (JsonCodec<X>::write(w, std::get<I>(v)), ...);
    }(std::index_sequence_for<X...>{});
    w.end_array();
  }
  template <class Tup>
  static Json to_value(const Tup& v) {
    Json out = Json::array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (out.push_back(JsonCodec<X>::to_value(std::get<I>(v))), ...);
    }(std::index_sequence_for<X...>{});
    return out;
  }
};

template <class A, class B>
struct JsonCodec<std::pair<A, B>> : JsonTupleCodec<A, B> {};
template <class... X>
struct JsonCodec<std::tuple<X...>> : JsonTupleCodec<X...> {};

template <ValueSetEnum E>
struct JsonCodec<E> {
  static constexpr std::span<const std::string_view> texts{ValueSet<E>::texts};
  static void read(JsonSource& s, E& out) {
    out = static_cast<E>(json_detail::read_unit_variant(s, texts));
  }
  static std::string_view text(E e) {
    auto i = static_cast<std::size_t>(e);
    return i < texts.size() ? texts[i] : std::string_view{};
  }
  static void write(JsonWriter& w, E e) { w.string(text(e)); }
  static Json to_value(E e) { return Json(std::string(text(e))); }
};

// The JSON text of a value-set member ("openai"); empty when out of range.
template <ValueSetEnum E>
std::string_view value_text(E e) {
  return JsonCodec<E>::text(e);
}

// ---- records ---------------------------------------------------------------

namespace json_detail {

enum class FieldRule : unsigned char { Required, Optional, Defaulted };

struct RecordLayout {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const FieldRule> rules;
  void (*read_field)(JsonSource&, void* record, std::size_t index);
  void (*clear_field)(void* record, std::size_t index);
};

// Reads the named (object) or positional (array) form of any record.
void read_record(JsonSource& s, const RecordLayout& layout, void* record);

template <class T>
struct RecordMeta {
  using Spec = RecordSpec<T>;
  using Fields = std::remove_cvref_t<decltype(Spec::fields)>;
  static constexpr std::size_t size = std::tuple_size_v<Fields>;
  template <std::size_t I>
  using Member = typename std::tuple_element_t<I, Fields>::member_type;

  static constexpr bool all_defaulted = [] {
    if constexpr (requires { Spec::all_defaulted; })
      return Spec::all_defaulted;
    else
      return false;
  }();

  static constexpr auto keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{std::get<I>(Spec::fields).key...};
  }(std::make_index_sequence<size>{});

  static constexpr auto rules = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldRule, size>{
        (all_defaulted || std::get<I>(Spec::fields).has_default ? FieldRule::Defaulted
         : is_optional<Member<I>>::value                        ? FieldRule::Optional
                                                                : FieldRule::Required)...};
  }(std::make_index_sequence<size>{});

  static constexpr bool well_formed = [] {
    bool ok = size > 0 && !Spec::name.empty();
    for (std::size_t i = 0; i < size; ++i) {
      if (keys[i].empty()) ok = false;
      for (std::size_t j = i + 1; j < size; ++j)
        if (keys[i] == keys[j]) ok = false;
    }
    return ok;
  }();
  static constexpr bool own_fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<typename std::tuple_element_t<I, Fields>::record_type, T> && ...);
  }(std::make_index_sequence<size>{});
  static_assert(own_fields, "a field of this record points into another struct");
  static_assert(well_formed, "record name, or a field key, is empty or repeated");

  static void read_field(JsonSource& s, void* record, std::size_t index) {
    T& r = *static_cast<T*>(record);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (JsonCodec<Member<I>>::read(s, r.*(std::get<I>(Spec::fields).member)), true)
                   : false) ||
       ...);
    }(std::make_index_sequence<size>{});
  }
  static void clear_field(void* record, std::size_t index) {
    T& r = *static_cast<T*>(record);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if constexpr (is_optional<Member<I>>::value)
              if (index == I) (r.*(std::get<I>(Spec::fields).member)).reset();
          }(),
          ...);
    }(std::make_index_sequence<size>{});
  }
  static constexpr RecordLayout layout{Spec::name, keys, rules, &read_field, &clear_field};
};

}  // namespace json_detail

template <Record T>
struct JsonCodec<T> {
  using Meta = json_detail::RecordMeta<T>;
  static void read(JsonSource& s, T& out) { json_detail::read_record(s, Meta::layout, &out); }
  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key),
            JsonCodec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(w, v.*f.member)),
           ...);
        },
        RecordSpec<T>::fields);
    w.end_object();
  }
  static Json to_value(const T& v) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.key)] =
                JsonCodec<typename std::remove_cvref_t<decltype(f)>::member_type>::to_value(
                    v.*f.member)),
           ...);
        },
        RecordSpec<T>::fields);
    return out;
  }
};

// ---- tagged unions ---------------------------------------------------------
//
// A std::variant whose alternatives are empty structs (no data) or any codec
// type (the data). With `tag`/`content` in its VariantSpec it is written as
// {"<tag>":"Name","<content>":data} (write only); without them a variant
// without data is the bare string "Name" and one with data {"Name":data}.

template <class... A>
  requires requires { VariantSpec<std::variant<A...>>::names; }
struct JsonCodec<std::variant<A...>> {
  using V = std::variant<A...>;
  using Spec = VariantSpec<V>;
  static constexpr bool adjacent = requires { Spec::tag; };
  static constexpr std::span<const std::string_view> names{Spec::names};
  static_assert(std::size(Spec::names) == sizeof...(A), "one name per alternative");

  static void write(JsonWriter& w, const V& v) {
    std::visit(
        [&]<class X>(const X& x) {
          const std::string_view name = names[v.index()];
          constexpr bool unit = std::is_empty_v<X>;
          if constexpr (adjacent) {
            w.begin_object();
            w.key(Spec::tag);
            w.string(name);
            if constexpr (!unit) {
              w.key(Spec::content);
              JsonCodec<X>::write(w, x);
            }
            w.end_object();
          } else if constexpr (unit) {
            w.string(name);
          } else {
            w.begin_object();
            w.key(name);
            JsonCodec<X>::write(w, x);
            w.end_object();
          }
        },
        v);
  }

  static Json to_value(const V& v) {
    return std::visit(
        [&]<class X>(const X& x) {
          const std::string name(names[v.index()]);
          constexpr bool unit = std::is_empty_v<X>;
          if constexpr (adjacent) {
            Json out = Json::object();
            out[std::string(Spec::tag)] = name;
            if constexpr (!unit) out[std::string(Spec::content)] = JsonCodec<X>::to_value(x);
            return out;
          } else if constexpr (unit) {
            return Json(name);
          } else {
            Json out = Json::object();
            out[name] = JsonCodec<X>::to_value(x);
            return out;
          }
        },
        v);
  }

  static void read(JsonSource& s, V& out)
    requires(!adjacent)
  {
    auto [name, has_content] = s.begin_variant();
    const std::size_t index = s.variant_index(name, names);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (read_alternative<I>(s, out, has_content), true) : false) || ...);
    }(std::index_sequence_for<A...>{});
    if (has_content) s.end_variant();
  }

 private:
  template <std::size_t I>
  static void read_alternative(JsonSource& s, V& out, bool has_content) {
    using X = std::variant_alternative_t<I, V>;
    if constexpr (std::is_empty_v<X>) {
      if (has_content) json_detail::read_unit_content(s);
      out.template emplace<I>();
    } else {
      if (!has_content) json_detail::content_expected(s);
      X x{};
      JsonCodec<X>::read(s, x);
      out.template emplace<I>(std::move(x));
    }
  }
};

// ---- entry points ----------------------------------------------------------

namespace json_detail {
using ReadFn = void (*)(JsonSource&, void*);
template <class T>
void read_into(JsonSource& s, void* out) {
  JsonCodec<T>::read(s, *static_cast<T*>(out));
}
Result<void> read_text(std::string_view text, ReadFn fn, void* out);
Result<void> read_value(const Json& value, ReadFn fn, void* out);
const Json* find_arg(const Json& args, std::string_view key);
std::string missing_arg(std::string_view key, std::string_view command);
std::string invalid_arg(std::string_view key, std::string_view command, std::string_view error);
}  // namespace json_detail

// Reads T from a generic value (an IPC argument, a member of a document).
template <class T>
Result<T> read_record(const Json& value) {
  T out{};
  if (auto r = json_detail::read_value(value, &json_detail::read_into<T>, &out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

// Reads T from a whole JSON text; only white space may follow the value.
template <class T>
Result<T> read_record_text(std::string_view text) {
  T out{};
  if (auto r = json_detail::read_text(text, &json_detail::read_into<T>, &out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

// Compact JSON text: fields in declaration order, absent optionals as null.
template <class T>
std::string write_compact(const T& value) {
  JsonWriter w;
  JsonCodec<T>::write(w, value);
  return w.take();
}

// The same members with line breaks and two spaces of indent per level.
template <class T>
std::string write_pretty(const T& value) {
  JsonWriter w(true);
  JsonCodec<T>::write(w, value);
  return w.take();
}

// A generic value; printed, its objects show their keys in byte order.
template <class T>
Json to_value(const T& value) {
  return JsonCodec<T>::to_value(value);
}

std::string write_compact_value(const Json& value);
std::string write_pretty_value(const Json& value);

// `value` holds arrays or objects nested more than `levels` deep (a scalar
// is at level 0, an empty array at level 1). Walks without recursion, so any
// depth can be asked about.
bool json_deeper_than(const Json& value, std::size_t levels);

// A text in double quotes with backslash escapes, as error texts show one:
// "say \"hi\"\n", other control characters as \u{1b}.
std::string debug_quoted(std::string_view text);

// One IPC argument by its key. A missing key fails with "command {cmd}
// missing required key {key}" unless T is a std::optional (then absent); every
// error is wrapped as "invalid args `{key}` for command `{cmd}`: {msg}".
template <class T>
Result<T> read_arg(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = json_detail::find_arg(args, key);
  if (value == nullptr) {
    if constexpr (json_detail::is_optional<T>::value)
      return T{};
    else
      return fail(json_detail::missing_arg(key, command));
  }
  auto r = read_record<T>(*value);
  if (!r) return fail(json_detail::invalid_arg(key, command, r.error()));
  return r;
}

}  // namespace vk
