// The button data's text form on the records layer, and the store behind
// the buttons whose actions carry paths or a plan.
#include <fmt/format.h>

#include "crypto/crypto.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "records/translation_records.h"

namespace vk {

namespace telegram_detail {

// A payload of one unnamed value, written and read as that value.
template <class T, class M, M T::*Member>
struct SingleCodec {
  // The member's own codec does all the work, so ToggleSelect with index 7 has the payload 7, with
  // no object or field name around it. Button data has little room, and this form keeps it short.
  static void read(JsonSource& s, T& out) { JsonCodec<M>::read(s, out.*Member); }
  static void write(JsonWriter& w, const T& v) { JsonCodec<M>::write(w, v.*Member); }
  static Json to_value(const T& v) { return JsonCodec<M>::to_value(v.*Member); }
};

// A payload of two unnamed values: an array of exactly two.
template <class T, class A, A T::*First, class B, B T::*Second>
struct PairCodec {
  using Tuple = std::tuple<A, B>;
  // Position alone tells the two values apart: First is element 0 and Second element 1. Swapping
  // the template arguments would change the meaning of buttons already sent.
  static void read(JsonSource& s, T& out) {
    Tuple t;
    JsonCodec<Tuple>::read(s, t);
    out.*First = std::move(std::get<0>(t));
    out.*Second = std::move(std::get<1>(t));
  }
  // A key "k" with a delta of -5 is written as ["k",-5], and to_value builds the same shape.
  static void write(JsonWriter& w, const T& v) { JsonCodec<Tuple>::write(w, Tuple{v.*First, v.*Second}); }
  static Json to_value(const T& v) { return JsonCodec<Tuple>::to_value(Tuple{v.*First, v.*Second}); }
};

}  // namespace telegram_detail

namespace cbn = telegram::cb;
using telegram_detail::PairCodec;
using telegram_detail::SingleCodec;

// These specializations have to stand before the first use of the variant's codec further down,
// since the language does not allow specializing a template after it has been instantiated.
template <>
struct JsonCodec<cbn::NavEnterDir>
    : SingleCodec<cbn::NavEnterDir, std::uint64_t, &cbn::NavEnterDir::index> {};
template <>
struct JsonCodec<cbn::SetPage> : SingleCodec<cbn::SetPage, std::uint64_t, &cbn::SetPage::page> {};
template <>
struct JsonCodec<cbn::ToggleSelect>
    : SingleCodec<cbn::ToggleSelect, std::uint64_t, &cbn::ToggleSelect::index> {};
template <>
struct JsonCodec<cbn::SelectRoot>
    : SingleCodec<cbn::SelectRoot, std::uint64_t, &cbn::SelectRoot::index> {};
template <>
struct JsonCodec<cbn::ToggleSetting>
    : SingleCodec<cbn::ToggleSetting, std::string, &cbn::ToggleSetting::key> {};
template <>
struct JsonCodec<cbn::ConfirmPendingAction>
    : SingleCodec<cbn::ConfirmPendingAction, std::string, &cbn::ConfirmPendingAction::id> {};
template <>
struct JsonCodec<cbn::CancelPendingAction>
    : SingleCodec<cbn::CancelPendingAction, std::string, &cbn::CancelPendingAction::id> {};
template <>
struct JsonCodec<cbn::AdjustSetting>
    : PairCodec<cbn::AdjustSetting, std::string, &cbn::AdjustSetting::key, std::int32_t,
                &cbn::AdjustSetting::delta> {};
template <>
struct JsonCodec<cbn::SetSetting>
    : PairCodec<cbn::SetSetting, std::string, &cbn::SetSetting::key, std::string,
                &cbn::SetSetting::value> {};

// The actions from here to OrganizeBatch are written as records with named fields. button_data
// puts them in the store instead of writing them out, but serializing and parsing work on the
// whole variant, so they need a form too.
template <>
struct RecordSpec<cbn::ClassifyFile> {
  static constexpr std::string_view name = "ClassifyFile";
  static constexpr auto fields = std::tuple{field("path", &cbn::ClassifyFile::path)};
};
template <>
struct RecordSpec<cbn::ConfirmClassify> {
  static constexpr std::string_view name = "ConfirmClassify";
  static constexpr auto fields = std::tuple{field("file_path", &cbn::ConfirmClassify::file_path),
                                            field("destination", &cbn::ConfirmClassify::destination)};
};
template <>
struct RecordSpec<cbn::CancelClassify> {
  static constexpr std::string_view name = "CancelClassify";
  static constexpr auto fields = std::tuple{field("file_path", &cbn::CancelClassify::file_path)};
};
template <>
struct RecordSpec<cbn::OpenInExplorer> {
  static constexpr std::string_view name = "OpenInExplorer";
  static constexpr auto fields = std::tuple{field("path", &cbn::OpenInExplorer::path)};
};
template <>
struct RecordSpec<cbn::OrganizeBatch> {
  static constexpr std::string_view name = "OrganizeBatch";
  static constexpr auto fields = std::tuple{field("plan", &cbn::OrganizeBatch::plan)};
};

template <>
struct VariantSpec<telegram::CallbackAction> {
  // The count is part of the array's type: adding an action means changing it together with
  // callback_action_names.
  static constexpr std::array<std::string_view, 22> names = callback_action_names;
};

}  // namespace vk

namespace vk::telegram {

std::string serialize_callback_action(const CallbackAction& action) {
  return write_compact(action);
}

// Decodes stored kinds as well and fails on text that does not fit. Whether such an action is
// acceptable from a button is decided by the caller with is_stored_action.
Result<CallbackAction> parse_callback_action(std::string_view data) {
  return read_record_text<CallbackAction>(data);
}

// button_data uses this to choose the store, and the press handler uses it to turn down the same
// actions when they arrive as JSON. A new action that carries a path or a plan has to be listed
// here for both.
bool is_stored_action(const CallbackAction& action) {
  return std::holds_alternative<cb::ClassifyFile>(action) ||
         std::holds_alternative<cb::ConfirmClassify>(action) ||
         std::holds_alternative<cb::CancelClassify>(action) ||
         std::holds_alternative<cb::OpenInExplorer>(action) ||
         std::holds_alternative<cb::OrganizeBatch>(action);
}

namespace {

// 16 random bytes as 22 characters of the URL-safe alphabet, no padding.
std::string random_token() {
  const std::vector<std::uint8_t> bytes = random_bytes(16);
  // 16 bytes encode to 24 characters ending in "==", which leaves 22. With the prefix in front,
  // the handler can tell a token from JSON data.
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std::string(kStoredPrefix) + text;
}

}  // namespace

// Keeps the action and returns the token that stands for it in the button, or an empty string if
// no token could be made. Putting an equal action twice gives two tokens.
std::string ButtonStore::put(CallbackAction action) {
  std::lock_guard lock(mutex_);
  std::string token;
  // Up to four tries, each ending in a clear if the token is the wrong length, as when the random
  // source returns nothing, or already in use.
  for (int attempt = 0; attempt < 4 && token.empty(); ++attempt) {
    token = random_token();
    if (token.size() != kStoredPrefix.size() + 22 || actions_.contains(token)) token.clear();
  }
  // A failing random source gives no button rather than a guessable one.
  if (token.empty()) return token;
  // The oldest button makes room before the new one goes in, so the store never exceeds
  // kButtonStoreSize. The map and the queue hold the same tokens and must change together, under
  // the lock.
  if (order_.size() >= kButtonStoreSize) {
    actions_.erase(order_.front());
    order_.pop_front();
  }
  actions_.emplace(token, std::move(action));
  order_.push_back(token);
  return token;
}

std::optional<CallbackAction> ButtonStore::find(std::string_view data) const {
  std::lock_guard lock(mutex_);
  auto it = actions_.find(data);
  if (it == actions_.end()) return std::nullopt;
  // Returns a copy, which stays valid if another thread evicts the entry once the lock is
  // released. The entry itself remains, so a button can be pressed again.
  return it->second;
}

std::size_t ButtonStore::size() const {
  std::lock_guard lock(mutex_);
  return actions_.size();
}

// The result may be empty if the store gave no token, and callers have to expect that. Telegram
// allows 64 bytes of button data: a token has a fixed short length, whereas the length of
// serialized text depends on the action and is not checked here.
std::string button_data(ButtonStore& store, const CallbackAction& action) {
  if (is_stored_action(action)) return store.put(action);
  return serialize_callback_action(action);
}

}  // namespace vk::telegram
