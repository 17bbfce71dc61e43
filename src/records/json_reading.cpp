// The reading rules shared by both sources: error wording, the named and
// positional forms of a record, value-set members and IPC arguments.
#include <cstdlib>

#include <fmt/format.h>

#include "records/json_conventions.h"
#include "records/json_internal.h"

namespace vk {

// Words mismatches between JSON input and the wanted shape, and fills records from a table of
// field rules, whichever JsonSource supplies the values. The invalid_ helpers and variant_index
// end in fail, which passes the message to the source's raise and never returns, so callers need
// no code after them. read_record walks an object by key or an array by position and calls back
// into the layout for each field. The argument helpers look up a key in an already built Json and
// word the errors about it.
std::string describe_number(const JsonNumber& n) {
  switch (n.type) {
    case JsonNumber::Type::Unsigned: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Type::Signed: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Type::Float: break;
  }
  return fmt::format("floating point `{}`", json_detail::plain_decimal(n.f));
}

void JsonSource::fail(std::string message) {
  raise(std::move(message));
  std::abort();  // a source that does not throw would leave a half-read record
}

void JsonSource::invalid_type(std::string_view expected) {
  // Runs before fail on purpose: the text source reads past a scalar to describe it, so the
  // reported place lies after that value.
  const std::string found = describe_next();
  invalid_type(found, expected);
}

void JsonSource::invalid_type(std::string_view found, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void JsonSource::invalid_value(std::string_view found, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

void JsonSource::invalid_length(std::size_t length, std::string_view expected) {
  fail(fmt::format("invalid length {}, expected {}", length, expected));
}

std::size_t JsonSource::variant_index(std::string_view name,
                                      std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  if (names.empty()) fail(fmt::format("unknown variant `{}`, there are no variants", name));
  std::string list;
  for (std::string_view n : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", n);
  }
  fail(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

namespace json_detail {

double read_float(JsonSource& s, std::string_view name) {
  if (s.peek() != JsonKind::Number) s.invalid_type(name);
  const JsonNumber n = s.read_number();
  switch (n.type) {
    // Integers are accepted where a float is wanted; one that a double cannot hold exactly is
    // rounded.
    case JsonNumber::Type::Unsigned: return static_cast<double>(n.u);
    case JsonNumber::Type::Signed: return static_cast<double>(n.i);
    case JsonNumber::Type::Float: break;
  }
  return n.f;
}

void read_unit_content(JsonSource& s) {
  // Checked here so that the error says "unit variant"; read_null would word it with its own
  // expectation.
  if (s.peek() != JsonKind::Null) s.invalid_type("unit variant");
  s.read_null();
}

void content_expected(JsonSource& s) { s.invalid_type("unit variant", "newtype variant"); }

std::size_t read_unit_variant(JsonSource& s, std::span<const std::string_view> names) {
  auto [name, has_content] = s.begin_variant();
  const std::size_t index = s.variant_index(name, names);
  if (has_content) {
    read_unit_content(s);
    s.end_variant();
  }
  return index;
}

void read_record(JsonSource& s, const RecordLayout& layout, void* record) {
  const std::size_t n = layout.keys.size();
  switch (s.peek()) {
    case JsonKind::Object: {
      s.begin_object();
      std::vector<bool> seen(n, false);
      std::string key;
      while (s.next_key(key)) {
        std::size_t i = 0;
        while (i < n && layout.keys[i] != key) ++i;
        if (i == n) {
          // An unknown key is ignored, but its value must be consumed before next_key can go on.
          s.skip();
          continue;
        }
        if (seen[i]) s.fail(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        layout.read_field(s, record, i);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (seen[i]) continue;
        switch (layout.rules[i]) {
          // fail does not return, so Required never runs on into the Optional case.
          case FieldRule::Required: s.fail(fmt::format("missing field `{}`", layout.keys[i]));
          case FieldRule::Optional: layout.clear_field(record, i); break;
          case FieldRule::Defaulted: break;
        }
      }
      s.end_object();
      return;
    }
    case JsonKind::Array: {
      s.begin_array();
      for (std::size_t i = 0; i < n; ++i) {
        if (s.next_element()) {
          layout.read_field(s, record, i);
        } else if (layout.rules[i] != FieldRule::Defaulted) {
          // Only Defaulted fields may be left off the end of an array; Optional ones may not. With
          // n = 3 and two elements, a Required third field gives "invalid length 2".
          s.invalid_length(i, fmt::format("struct {} with {} element{}", layout.name, n,
                                          n == 1 ? "" : "s"));
        }
      }
      s.end_array();
      return;
    }
    default: s.invalid_type(fmt::format("struct {}", layout.name));
  }
}

// Null means that args is no object or lacks the key; a key holding JSON null still yields a
// pointer. The result points into args and lasts no longer than it.
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing_arg(std::string_view key, std::string_view command) {
  return invalid_arg(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_arg(std::string_view key, std::string_view command, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

}  // namespace json_detail
}  // namespace vk
