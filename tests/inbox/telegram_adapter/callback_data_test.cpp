#include <gtest/gtest.h>

#include <set>

#include "inbox/telegram_adapter/telegram_adapter.h"

namespace vk::telegram {
namespace {

// Texts that stress the escapes: quotes, backslashes, controls, non-ASCII.
const std::string kHard = "C:\\Users\\\"ana\"\t\n\x01\x1f/ñandú✓";

TEST(CallbackData, EveryVariantReadsBackAsItself) {
  const std::vector<CallbackAction> actions = {
      cb::Close{},
      cb::NavEnterDir{7},
      cb::NavUp{},
      cb::SetPage{18446744073709551615ull},
      cb::ToggleSelect{0},
      cb::ClearSelection{},
      cb::ShowActions{},
      cb::ActionSendToPhone{},
      cb::ActionDelete{},
      cb::ActionConfirmDelete{},
      cb::ToggleSetting{kHard},
      cb::AdjustSetting{kHard, -2147483647 - 1},
      cb::SetSetting{kHard, ""},
      cb::CycleBandwidth{},
      cb::ConfirmPendingAction{kHard},
      cb::CancelPendingAction{""},
      cb::ClassifyFile{kHard},
      cb::ConfirmClassify{kHard, "/dest"},
      cb::CancelClassify{kHard},
      cb::OpenInExplorer{kHard},
      cb::OrganizeBatch{R"({"/a":[["/i/x","x",0.5]]})"},
      cb::SelectRoot{3},
  };
  ASSERT_EQ(actions.size(), std::variant_size_v<CallbackAction>);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    ASSERT_EQ(actions[i].index(), i);
    const std::string text = serialize_callback_action(actions[i]);
    auto back = parse_callback_action(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(back->index(), i) << text;
    // Equal data after a second writing is equal payloads.
    EXPECT_EQ(serialize_callback_action(*back), text);
  }
}

TEST(CallbackData, WrittenForms) {
  const std::vector<std::pair<CallbackAction, std::string>> cases = {
      {cb::Close{}, R"("Close")"},
      {cb::ActionConfirmDelete{}, R"("ActionConfirmDelete")"},
      {cb::SetPage{2}, R"({"SetPage":2})"},
      {cb::ToggleSetting{"ai_enabled"}, R"({"ToggleSetting":"ai_enabled"})"},
      {cb::AdjustSetting{"max_workers", -1}, R"({"AdjustSetting":["max_workers",-1]})"},
      {cb::SetSetting{"language", "en"}, R"({"SetSetting":["language","en"]})"},
      {cb::ConfirmClassify{"a", "b"}, R"({"ConfirmClassify":{"file_path":"a","destination":"b"}})"},
      {cb::ToggleSetting{"a\"\\\b\t\n\f\r\x01/é"}, "{\"ToggleSetting\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001/é\"}"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(serialize_callback_action(action), text);

  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  EXPECT_EQ(serialize_callback_action(cb::ConfirmPendingAction{id}).size(), 63u);
  EXPECT_EQ(serialize_callback_action(cb::CancelPendingAction{id}).size(), 62u);
}

TEST(CallbackData, AcceptedReadings) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"("Close")", 0},
      {" \t\r\n\"Close\" \n", 0},
      {R"({"Close":null})", 0},
      {R"({ "Close" : null })", 0},
      {R"({"SetPage":18446744073709551615})", 3},
      {R"({"AdjustSetting":["max_workers",-2147483648]})", 11},
      {R"({"ConfirmClassify":{"destination":"b","file_path":"a"}})", 17},
      {R"({"ConfirmClassify":{"x":[1,{"y":[]}],"file_path":"a","z":{},"destination":"b"}})", 17},
      {R"({"ConfirmClassify":["a","b"]})", 17},
      {R"({"ClassifyFile":["/p"]})", 16},
      {R"({"ToggleSetting":"\u00e9\n"})", 10},
  };
  for (const auto& [text, index] : cases) {
    auto r = parse_callback_action(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(r->index(), index) << text;
  }
  auto record = parse_callback_action(R"({"ConfirmClassify":{"destination":"b","file_path":"a"}})");
  EXPECT_EQ(std::get<cb::ConfirmClassify>(*record).file_path, "a");
  EXPECT_EQ(std::get<cb::ConfirmClassify>(*record).destination, "b");
  EXPECT_EQ(std::get<cb::AdjustSetting>(*parse_callback_action(R"({"AdjustSetting":["k",-2147483648]})")).delta,
            -2147483647 - 1);
}

TEST(CallbackData, Refusals) {
  const std::vector<std::string> cases = {
      "",
      "cancel",
      "ignore",
      "{}",
      "null",
      "true",
      "5",
      R"(["Close"])",
      R"("close")",
      R"("SetPage")",
      R"({"Close":0})",
      R"({"Close":nul})",
      R"({"SetPage":-1})",
      R"({"SetPage":1.0})",
      R"({"SetPage":1e2})",
      R"({"SetPage":"1"})",
      R"({"SetPage":18446744073709551616})",
      R"({"AdjustSetting":["max_workers",2147483648]})",
      R"({"AdjustSetting":["max_workers"]})",
      R"({"AdjustSetting":["max_workers",1,2]})",
      R"({"SetSetting":["language",5]})",
      R"({"ConfirmClassify":{"file_path":"a"}})",
      R"({"ConfirmClassify":{"file_path":"a","destination":"b","file_path":"c"}})",
      R"({"ConfirmClassify":["a"]})",
      R"({"ClassifyFile":"/p"})",
      R"({"Close":null,"NavUp":null})",
      R"({"Close":null}x)",
      R"("Close"x)",
      R"({"Unknown":null})",
      R"({1:null})",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_callback_action(text).has_value()) << text;
}

TEST(ButtonStore, TokensAreShortRandomAndKept) {
  ButtonStore store;
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    const std::string token = store.put(cb::ClassifyFile{"/inbox/" + std::to_string(i)});
    ASSERT_EQ(token.size(), 24u);
    EXPECT_TRUE(token.starts_with("t:"));
    for (char c : token.substr(2)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 50u);
  const std::string first = *tokens.begin();
  // A press does not use its entry up.
  ASSERT_TRUE(store.find(first).has_value());
  ASSERT_TRUE(store.find(first).has_value());
  EXPECT_FALSE(store.find("t:AAAAAAAAAAAAAAAAAAAAAA").has_value());
}

TEST(ButtonStore, DropsTheOldestWhenFull) {
  ButtonStore store;
  const std::string oldest = store.put(cb::OpenInExplorer{"/first"});
  const std::string second = store.put(cb::OpenInExplorer{"/second"});
  for (std::size_t i = 2; i < kButtonStoreSize; ++i) store.put(cb::OpenInExplorer{"/x"});
  EXPECT_EQ(store.size(), kButtonStoreSize);
  EXPECT_TRUE(store.find(oldest).has_value());
  store.put(cb::OpenInExplorer{"/one more"});
  EXPECT_EQ(store.size(), kButtonStoreSize);
  EXPECT_FALSE(store.find(oldest).has_value());
  auto kept = store.find(second);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(std::get<cb::OpenInExplorer>(*kept).path, "/second");
}

TEST(ButtonStore, OnlyThePathCarryingVariantsAreStored) {
  ButtonStore store;
  const std::string long_path = "/home/ana/.config/Veltrimak/inbox/" + std::string(80, 'x') + ".pdf";
  for (const CallbackAction& action :
       {CallbackAction{cb::ClassifyFile{long_path}}, CallbackAction{cb::ConfirmClassify{long_path, long_path}},
        CallbackAction{cb::CancelClassify{long_path}}, CallbackAction{cb::OpenInExplorer{long_path}},
        CallbackAction{cb::OrganizeBatch{long_path}}}) {
    const std::string data = button_data(store, action);
    EXPECT_TRUE(data.starts_with("t:")) << data;
    EXPECT_LE(data.size(), 64u);
    auto back = store.find(data);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(serialize_callback_action(*back), serialize_callback_action(action));
  }
  EXPECT_EQ(button_data(store, cb::CancelPendingAction{"abc"}), R"({"CancelPendingAction":"abc"})");
  EXPECT_EQ(button_data(store, cb::Close{}), R"("Close")");
  EXPECT_EQ(store.size(), 5u);
}

}  // namespace
}  // namespace vk::telegram
