// Reading records from a generic value (IPC arguments, members of a larger
// document). A value holds each key once, so duplicates cannot arise, and
// errors carry no position.
#include "records/json_conventions.h"
#include "records/json_internal.h"

namespace vk::json_detail {
namespace {

// Walks a Json tree held in memory and serves it through the JsonSource reading calls. `cur_`
// points at the value the next read takes; reading a scalar leaves it in place, while
// next_element, next_key and begin_variant move it to a child. `frames_` holds one entry per open
// array or object with the position reached in it, so each begin call on a container needs its
// matching end call. The tree is borrowed, not copied, and must outlive the source. Failures leave
// as a thrown ReadFailure.
class ValueSource final : public JsonSource {
 public:
  explicit ValueSource(const Json& value) : cur_(&value) {}

  bool is_text() const override { return false; }

  JsonKind peek() override {
    switch (cur_->type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: return JsonKind::Null;
      case Json::value_t::boolean: return JsonKind::Bool;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: return JsonKind::Number;
      case Json::value_t::string: return JsonKind::String;
      case Json::value_t::array: return JsonKind::Array;
      case Json::value_t::object: return JsonKind::Object;
      // Bytes have no JsonKind, so this case leaves the switch for the failure below.
      case Json::value_t::binary: break;
    }
    fail("invalid type: byte array, expected a JSON value");
  }

  void read_null() override {
    if (peek() != JsonKind::Null) invalid_type("null");
  }

  bool read_bool() override {
    if (peek() != JsonKind::Bool) invalid_type("a boolean");
    return cur_->get<bool>();
  }

  JsonNumber read_number() override {
    JsonNumber n;
    switch (cur_->type()) {
      case Json::value_t::number_unsigned: n.u = cur_->get<std::uint64_t>(); break;
      case Json::value_t::number_integer:
        n.i = cur_->get<std::int64_t>();
        // A non-negative signed integer is stored like an unsigned one, with `type` left at its
        // default: 5 gives u = 5, while -3 keeps i = -3 and becomes Signed.
        if (n.i >= 0) {
          n.u = static_cast<std::uint64_t>(n.i);
        } else {
          n.type = JsonNumber::Type::Signed;
        }
        break;
      case Json::value_t::number_float:
        n.type = JsonNumber::Type::Float;
        n.f = cur_->get<double>();
        break;
      default: invalid_type("a number");
    }
    return n;
  }

  std::string read_string() override {
    if (peek() != JsonKind::String) invalid_type("a string");
    return cur_->get<std::string>();
  }

  // Copying a value goes down the stack as deep as the value goes.
  Json read_any() override {
    // Open frames use up part of the depth allowance: with 3 open, the value may nest kMaxDepth -
    // 3 levels. enter() keeps the frame count within kMaxDepth, so the subtraction cannot wrap.
    if (json_deeper_than(*cur_, kMaxDepth - frames_.size())) fail("recursion limit exceeded");
    return *cur_;
  }
  // Nothing to consume: the next next_element or next_key call overwrites `cur_`.
  void skip() override {}

  void begin_array() override {
    if (peek() != JsonKind::Array) invalid_type("a sequence");
    enter();
    frames_.push_back({cur_, 0, {}});
  }

  bool next_element() override {
    Frame& f = frames_.back();
    if (f.index >= f.node->size()) return false;
    cur_ = &(*f.node)[f.index++];
    return true;
  }

  void end_array() override {
    // Copied, because a reference would dangle after the pop. Elements left unread are an error:
    // taking 2 of 3 fails with length 3.
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.index < f.node->size()) invalid_length(f.node->size(), "fewer elements in array");
  }

  void begin_object() override {
    if (peek() != JsonKind::Object) invalid_type("a map");
    enter();
    frames_.push_back({cur_, 0, cur_->cbegin()});
  }

  bool next_key(std::string& key) override {
    Frame& f = frames_.back();
    if (f.it == f.node->cend()) return false;
    key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return true;
  }

  // Unlike end_array, this accepts members that were not read.
  void end_object() override { frames_.pop_back(); }

  // "A" gives {"A", false}; {"A": 5} gives {"A", true} with `cur_` on the 5. No frame is pushed,
  // which is why end_variant has nothing to undo.
  std::pair<std::string, bool> begin_variant() override {
    if (cur_->is_string()) return {cur_->get<std::string>(), false};
    if (!cur_->is_object()) invalid_type("string or map");
    if (cur_->size() != 1) invalid_value("map", "map with a single key");
    auto it = cur_->cbegin();
    std::string name = it.key();
    cur_ = &it.value();
    return {std::move(name), true};
  }

  void end_variant() override {}

 protected:
  void raise(std::string message) override { throw ReadFailure{std::move(message)}; }

  std::string describe_next() override {
    switch (peek()) {
      case JsonKind::Null: return "null";
      case JsonKind::Bool: return cur_->get<bool>() ? "boolean `true`" : "boolean `false`";
      case JsonKind::Number: return describe_number(read_number());
      case JsonKind::String: return describe_string(cur_->get_ref<const std::string&>());
      case JsonKind::Array: return "sequence";
      case JsonKind::Object: return "map";
    }
    return "value";
  }

 private:
  // Must run before the push, so that `frames_` never grows past kMaxDepth.
  void enter() {
    if (frames_.size() >= kMaxDepth) fail("recursion limit exceeded");
  }

  struct Frame {
    const Json* node;
    std::size_t index;  // arrays: the next element
    Json::const_iterator it;  // objects: the next member
  };
  const Json* cur_;  // the value the next read takes
  std::vector<Frame> frames_;
};

}  // namespace

Result<void> read_value(const Json& value, ReadFn fn, void* out) {
  return guarded([&] {
    ValueSource source(value);
    fn(source, out);
  });
}

}  // namespace vk::json_detail

namespace vk {

// Uses its own stack instead of recursion, so a very deep value cannot exhaust the call stack
// while being measured.
bool json_deeper_than(const Json& value, std::size_t levels) {
  // Each entry: a container and the level it sits at.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (!node->is_array() && !node->is_object()) continue;
    // A scalar has no levels and [[1]] has two: with `levels` 1 the inner array gives 1 + 1 > 1
    // and the answer is true; with 2 it is false.
    if (level + 1 > levels) return true;
    for (const Json& child : *node) {
      if (child.is_array() || child.is_object()) pending.emplace_back(&child, level + 1);
    }
  }
  return false;
}

}  // namespace vk
