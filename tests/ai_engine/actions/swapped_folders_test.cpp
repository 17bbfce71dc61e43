// The file actions while a folder they act in is swapped for a link to a
// folder outside every rule: once, at the moment between an action's
// judgement of a path and its act, and over and over by another thread.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ai_engine/actions/actions_fixture.h"
#include "ai_engine/actions/folder_swapper.h"
#include "lib/files.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using Type = PendingActionType;

constexpr int kFiles = 40;

// Every entry below `top`, no link followed, by its path below `top`: a
// file's bytes, "<folder>" or "<link>".
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const auto kind = entry.symlink_status().type();
    std::string what = kind == fs::file_type::directory ? "<folder>" : "<link>";
    if (kind == fs::file_type::regular) what = read_file(entry.path()).value_or("<unreadable>");
    out[fs::relative(entry.path(), top).string()] = what;
  }
  return out;
}

class SwappedFolders : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    swap = rule / "swap";
    make_tree();
  }
  void TearDown() override {
    set_judged_hook(nullptr);
    ActionsTest::TearDown();
  }

  // The rule's folder `swap` and the outside folder holding files of the
  // same names, the inbox as many received files, nothing else.
  void make_tree() {
    for (const fs::path& top : {rule, away, inbox}) {
      fs::remove_all(top);
      fs::create_directories(top);
    }
    for (int i = 0; i < kFiles; ++i) {
      write(swap / file(i), "mine " + std::to_string(i));
      write(away / file(i), "canary " + std::to_string(i));
      write(inbox / received(i), "received " + std::to_string(i));
    }
    outside_before = tree_of(away);
  }
  static std::string file(int i) { return "f" + std::to_string(i); }
  static std::string received(int i) { return "in" + std::to_string(i); }
  // The first `n` paths below `folder`, comma-separated.
  static std::string listed(const fs::path& folder, int n, std::string (*name)(int)) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + (folder / name(i)).string();
    return text;
  }

  // `swap` moved aside to "swap.real", a link to the outside folder in its place.
  void swap_for_link() {
    fs::rename(swap, rule / "swap.real");
    fs::create_directory_symlink(away, swap);
  }

  // The outside folder as it was, and nothing of it in the rule's folder or
  // the inbox.
  void expect_outside_untouched() {
    EXPECT_EQ(tree_of(away), outside_before);
    for (const fs::path& top : {rule, inbox})
      for (const auto& [name, what] : tree_of(top))
        EXPECT_FALSE(what.starts_with("canary")) << (top / name);
  }

  // How many regular files of `folder` have names starting with `prefix`.
  static int count_files(const fs::path& folder, const std::string& prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }

  fs::path swap;
  std::map<std::string, std::string> outside_before;
};

enum class Road { AtOnce, ConfirmedLater };

TEST_F(SwappedFolders, ASwapBetweenTheJudgementAndTheActLeavesThePathAlone) {
  const std::string s = swap.string();
  const std::string f0 = (swap / "f0").string(), f1 = (swap / "f1").string();
  const std::string in = listed(inbox, 2, received);
  const std::string dest = (rule / "dest").string();
  const std::string alone = ": ruta fuera de las carpetas sincronizadas";
  struct Case {
    const char* name;
    Type type;
    Json params;
    std::string swapped_at;  // the path whose judgement the swap follows
    std::string message;     // the result's, or else the error
    bool fails;
  };
  const Case cases[] = {
      {"delete",
       Type::Delete,
       {{"paths", f0 + "," + f1}},
       f0,
       "0 eliminado(s), 2 error(es): " + f0 + alone + "; " + f1 + alone,
       false},
      {"copy source",
       Type::Copy,
       {{"source_paths", f0 + "," + f1}, {"destination", dest}},
       f0,
       "0 copiado(s), 2 error(es): " + f0 + alone + "; " + f1 + alone,
       false},
      {"copy destination",
       Type::Copy,
       {{"source_paths", in}, {"destination", s}},
       s,
       "Ruta fuera de las carpetas sincronizadas: " + s,
       true},
      {"copy into a destination to make",
       Type::Copy,
       {{"source_paths", in}, {"destination", s + "/nueva"}},
       s + "/nueva",
       "Ruta fuera de las carpetas sincronizadas: " + s + "/nueva",
       true},
      {"move source",
       Type::Move,
       {{"source_paths", f0 + "," + f1}, {"destination", dest}},
       f0,
       "0 movido(s), 2 error(es): " + f0 + alone + "; " + f1 + alone,
       false},
      {"move destination",
       Type::Move,
       {{"source_paths", in}, {"destination", s}},
       s,
       "Ruta fuera de las carpetas sincronizadas: " + s,
       true},
      {"rename",
       Type::Rename,
       {{"source", f0}, {"new_name", "g"}},
       f0,
       "Ruta fuera de las carpetas sincronizadas: " + f0,
       true},
      {"create folder",
       Type::CreateFolder,
       {{"path", s + "/nueva/otra"}},
       s + "/nueva/otra",
       "Ruta fuera de las carpetas sincronizadas: " + s + "/nueva/otra",
       true},
  };
  for (const Case& c : cases) {
    for (Road road : {Road::AtOnce, Road::ConfirmedLater}) {
      SCOPED_TRACE(std::string(c.name) +
                   (road == Road::AtOnce ? ", at once" : ", confirmed later"));
      make_tree();
      fs::create_directories(rule / "dest");
      // Proposed before the swap, as the user saw it.
      PendingActions table;
      PendingAction proposed = action(c.type, c.params);
      store_pending_action(table, proposed);
      bool armed = true;
      set_judged_hook([&](const std::string& path) {
        if (armed && path == c.swapped_at) {
          armed = false;
          swap_for_link();
        }
      });
      auto result = road == Road::AtOnce ? execute_action(proposed, allowed)
                                         : confirm_pending_action(table, proposed.id, allowed);
      set_judged_hook(nullptr);
      EXPECT_FALSE(armed) << "the swap was made";
      if (c.fails) {
        EXPECT_EQ(result ? result->message : result.error(), c.message);
        EXPECT_FALSE(result.has_value());
      } else {
        EXPECT_EQ(result ? result->message : result.error(), c.message);
        EXPECT_EQ(result ? result->files_affected : 99u, 0u);
      }
      expect_outside_untouched();
      // What the action was about is where it was.
      EXPECT_EQ(count_files(rule / "swap.real", "f"), kFiles);
      EXPECT_EQ(count_files(inbox, "in"), kFiles);
      EXPECT_TRUE(fs::is_empty(rule / "dest"));
    }
  }
}

TEST_F(SwappedFolders, AFolderSwappedOverAndOverNeverRedirectsAnAction) {
  const std::string s = swap.string();
  const std::string all = listed(swap, kFiles, file);
  const std::string in = listed(inbox, kFiles, received);
  const std::string dest = (rule / "dest").string();
  const fs::path link = rule / "swap.link";
  struct Case {
    const char* name;
    Type type;
    Json params;
    // The files the action did, counted on disk afterwards: what the result
    // must count, each other listed path named in its message.
    std::function<int()> done;
  };
  const Case cases[] = {
      {"delete", Type::Delete, {{"paths", all}}, [&] { return kFiles - count_files(swap, "f"); }},
      {"copy source",
       Type::Copy,
       {{"source_paths", all}, {"destination", dest}},
       [&] { return count_files(rule / "dest", "f"); }},
      {"copy destination",
       Type::Copy,
       {{"source_paths", in}, {"destination", s}},
       [&] { return count_files(swap, "in"); }},
      {"move source",
       Type::Move,
       {{"source_paths", all}, {"destination", dest}},
       [&] { return count_files(rule / "dest", "f"); }},
      {"move destination",
       Type::Move,
       {{"source_paths", in}, {"destination", s}},
       [&] { return count_files(swap, "in"); }},
      {"rename",
       Type::Rename,
       {{"source", (swap / "f0").string()}, {"new_name", "g"}},
       [&] { return count_files(swap, "g"); }},
      {"create folder",
       Type::CreateFolder,
       {{"path", s + "/nueva/otra"}},
       [&] { return fs::is_directory(swap / "nueva" / "otra") ? 1 : 0; }},
  };
  // A row stops at its first failing round.
  const auto failures = [] {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  long swaps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int failed_before = failures();
    for (int round = 0; round < 20 && failures() == failed_before; ++round) {
      make_tree();
      fs::create_directories(rule / "dest");
      fs::create_directory_symlink(away, link);
      Result<ActionResult> result = fail("not run");
      {
        FolderSwapper swapper(swap, link);
        result = run(c.type, c.params);
        swaps += swapper.swaps();
      }
      expect_outside_untouched();
      const int done = c.done();
      if (result) {
        EXPECT_EQ(result->files_affected, static_cast<unsigned>(done)) << result->message;
        const bool list = c.type != Type::Rename && c.type != Type::CreateFolder;
        if (list && done < kFiles) {
          EXPECT_EQ(result->message.find(std::to_string(done) + " "), 0u) << result->message;
          EXPECT_NE(result->message.find(std::to_string(kFiles - done) + " error(es)"),
                    std::string::npos)
              << result->message;
        }
      } else {
        EXPECT_EQ(done, 0) << result.error();
      }
    }
  }
  EXPECT_GT(swaps, 0);
}

}  // namespace
}  // namespace vk::test
