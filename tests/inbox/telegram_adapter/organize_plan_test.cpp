/*
 * Pins down what the user sees of an organize plan and how the plan survives being stored. A plan
 * maps a destination folder to its entries of source path, file name and confidence; the tests
 * build plans by hand and pass them to the text builder, the counter and the JSON writer and
 * reader. Whole strings are compared, so a change of wording, order or escaping fails here. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inbox/telegram_adapter/organize.h"

namespace vk::telegram {
namespace {

TEST(OrganizePlanText, MarkersAndPercentages) {
  struct Case {
    double confidence;
    std::string_view marker;
    std::int32_t percent;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The marker turns at 0.8 and at 0.5, both inclusive. The percentage is cut towards zero, not
  // rounded: 0.999 gives 99 and -0.015 gives -1. NaN gives 0, and values beyond the integer's
  // range stop at its ends.
  const std::vector<Case> cases = {
      {0.8, "✅", 80},   {0.79, "⚠️", 79}, {0.5, "⚠️", 50},
      {0.3, "❓", 30},   {0.999, "✅", 99}, {0.57, "⚠️", 56},  // 56.99999999999999 truncated
      {0.29, "❓", 28},  {nan, "❓", 0},    {0.0, "❓", 0},
      {-0.015, "❓", -1}, {1e12, "✅", std::numeric_limits<std::int32_t>::max()},
      {-inf, "❓", std::numeric_limits<std::int32_t>::min()},
      {static_cast<double>(0.7f), "⚠️", 69},  // a 32-bit 0.7 widened
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confidence_marker(c.confidence), c.marker) << c.confidence;
    EXPECT_EQ(confidence_percent(c.confidence), c.percent) << c.confidence;
  }
}

TEST(OrganizePlanText, ThreeLinesAFolder) {
  OrganizePlan plan;
  // Five entries in one folder: three get a line, and the other two are summed up as "y 2 más".
  for (int i = 0; i < 5; ++i)
    plan["/home/u/Fotos"].push_back({"/in/f" + std::to_string(i) + ".jpg", "f" + std::to_string(i) + ".jpg", 0.8});
  plan["/home/u/Docs_(1)"].push_back({"/in/a-b.pdf", "a-b.pdf", 0.57});
  // Docs_(1) was added last but comes first, so folders follow the order of their paths. Its path
  // stands in a code span and keeps "_" and "(" bare, while file names are escaped in full.
  EXPECT_EQ(organize_plan_text(7, plan),
            "📋 *Plan de organización*\n\n📥 Archivos en Inbox: 7\n📤 A organizar: 6\n\n"
            "📁 `/home/u/Docs_(1)`\n   ⚠️ a\\-b\\.pdf \\(56%\\)\n\n"
            "📁 `/home/u/Fotos`\n   ✅ f0\\.jpg \\(80%\\)\n   ✅ f1\\.jpg \\(80%\\)\n   ✅ f2\\.jpg \\(80%\\)\n"
            "   \\.\\.\\. y 2 más\n\n");
  EXPECT_EQ(plan_file_count(plan), 6u);
  EXPECT_EQ(organize_plan_text(2, {}),
            "📋 *Plan de organización*\n\n📥 Archivos en Inbox: 2\n📤 A organizar: 0\n\n"
            "❌ No se pudieron clasificar archivos\\. Verifica que hayas creado reglas de sync\\.");
}

TEST(OrganizePlanText, TheButtonsPlanReadsBack) {
  OrganizePlan plan;
  // Quotes and backslashes in both paths and names must come back unchanged, and the whole number
  // 1 is written as 1.0.
  plan[R"(C:\Fotos)"] = {{R"(C:\in\"a".jpg)", "\"a\".jpg", 0.75}, {"/in/b.jpg", "b.jpg", 1}};
  auto text = serialize_organize_plan(plan);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"C:\\Fotos":[["C:\\in\\\"a\".jpg","\"a\".jpg",0.75],["/in/b.jpg","b.jpg",1.0]]})");
  auto back = parse_organize_plan(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->at(R"(C:\Fotos)").size(), 2u);
  EXPECT_EQ(back->at(R"(C:\Fotos)")[0].path, R"(C:\in\"a".jpg)");

  // JSON has no NaN, so such a confidence is written as null and the plan is still serialized.
  OrganizePlan odd{{"/d", {{"/in/x", "x", std::numeric_limits<double>::quiet_NaN()}}}};
  EXPECT_EQ(*serialize_organize_plan(odd), R"({"/d":[["/in/x","x",null]]})");
}

}  // namespace
}  // namespace vk::telegram
