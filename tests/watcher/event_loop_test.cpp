/*
 * Feeds hand-made deliveries to watcher_event_loop, in place of a live file watcher, and checks
 * the orchestrator events that come out: single or batched, filtered, or resent after an overflow.
 * run() queues the deliveries, closes their channel, calls the loop on the same thread and then
 * collects what it sent. The paths lie in a fresh temp folder, because the loop looks at the disk
 * to tell a change from a removal. The last two tests wire the channels themselves to try a stop
 * during a blocked send and a closed event channel.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "watcher/support.h"
#include "watcher/watcher.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("vk_loop_"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the loop over `deliveries` (then closed) and returns what it sent.
  std::vector<OrchestratorEvent> run(std::vector<WatchDelivery> deliveries,
                                     const WatchFilter& filter = {"none", {}}) {
    // The loop starts on this same thread after the last send, so the channel must have room for
    // the deliveries up front; a full one would leave send waiting with no reader.
    DeliveryChannel channel(1000);
    for (auto& d : deliveries) EXPECT_TRUE(channel.send(std::move(d)).has_value());
    // Closing first is what lets the loop return: it still gets the queued deliveries, then finds
    // the end.
    channel.close();
    auto events = std::make_shared<EventChannel>(kEventChannelSlots);
    watcher_event_loop(channel, filter, "rule-1", events);
    // The loop has returned, so the events are all in; a zero wait drains them and stops at the
    // first miss.
    std::vector<OrchestratorEvent> out;
    while (auto e = events->receive_for(std::chrono::milliseconds(0))) out.push_back(std::move(*e));
    return out;
  }

  std::vector<fs::path> files(int count) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(dir_ / ("f" + std::to_string(i) + ".txt"));
      test::write_file(paths.back(), "x");
    }
    return paths;
  }

  fs::path dir_;
};

// 50 is the largest delivery still sent path by path; the next test has one more.
TEST_F(EventLoopTest, FiftyPathsAreSentOneByOneInOrder) {
  const auto paths = files(50);
  const auto events = run({WatchDelivery{paths, {}, {}}});
  ASSERT_EQ(events.size(), 50u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(events[i].kind, OrchestratorEventKind::Changed);
    EXPECT_EQ(events[i].rule_id, "rule-1");
    EXPECT_EQ(events[i].paths, std::vector<fs::path>{paths[i]});
  }
}

TEST_F(EventLoopTest, FiftyOnePathsBecomeOneBatch) {
  test::LogLines log(dir_);
  auto paths = files(50);
  paths.push_back(dir_ / "gone.txt");  // even a removed one stays in the batch
  const auto events = run({WatchDelivery{paths, {}, {}}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OrchestratorEventKind::Batch);
  EXPECT_EQ(events[0].paths, paths);
  EXPECT_EQ(log.with("INFO zadurivud_ivo::watcher: Coalescing: 51 archivos agrupados en batch")
                .size(),
            1u);
}

TEST_F(EventLoopTest, KindFollowsWhetherThePathStillExists) {
  fs::create_directory(dir_ / "carpeta");
  test::write_file(dir_ / "vivo.txt", "x");
  // The delivery says nothing of what happened to a path, so the kind comes from the disk:
  // borrado.txt was never written and counts as removed.
  const std::vector<fs::path> paths = {dir_ / "vivo.txt", dir_ / "borrado.txt", dir_ / "carpeta"};
  const auto events = run({WatchDelivery{paths, {}, {}}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(events[1].kind, OrchestratorEventKind::Removed);
  EXPECT_EQ(events[2].kind, OrchestratorEventKind::Changed);
}

// A folder of the delivery is copied whole: what is there below it makes no
// event of its own, in either form of delivery; a removal below it keeps its
// road, and so does a path below a folder that is gone or a link.
TEST_F(EventLoopTest, PathsBelowAFolderOfTheSameDeliveryAreLeftToItsCopy) {
  fs::create_directories(dir_ / "nuevo/sub");
  fs::create_directories(dir_ / "real/dentro");
  // c.txt can be reached through the link too, so it is kept because enlace is a link and not
  // because the path is gone.
  fs::create_directory_symlink(dir_ / "real", dir_ / "enlace");
  std::vector<fs::path> carried = {dir_ / "nuevo/a.txt", dir_ / "nuevo/sub",
                                   dir_ / "nuevo/sub/b.txt"};
  for (const auto& path : carried)
    if (path.extension() == ".txt") test::write_file(path, "x");
  test::write_file(dir_ / "suelto.txt", "x");
  test::write_file(dir_ / "nuevo2.txt", "x");
  test::write_file(dir_ / "real/dentro/c.txt", "x");
  const std::vector<fs::path> kept = {dir_ / "nuevo",
                                      dir_ / "nuevo/borrado.txt",  // removed: its own road
                                      dir_ / "suelto.txt",
                                      dir_ / "nuevo2.txt",  // a sibling whose name starts alike
                                      dir_ / "enlace",
                                      dir_ / "enlace/dentro/c.txt",
                                      dir_ / "ido",
                                      dir_ / "ido/d.txt"};
  std::vector<fs::path> delivered = kept;
  // Puts the carried paths right after nuevo: 8 kept and 3 carried make 11, few enough to be sent
  // one by one.
  delivered.insert(delivered.begin() + 1, carried.begin(), carried.end());

  std::vector<fs::path> sent;
  for (const auto& e : run({WatchDelivery{delivered, {}, {}}})) sent.push_back(e.paths.front());
  EXPECT_EQ(sent, kept);

  // Coalesced: the same paths among many, one Batch without the carried ones.
  std::vector<fs::path> many = delivered;
  std::vector<fs::path> many_kept = kept;
  // 60 more files bring the delivery to 71 paths, past the limit of 50; the batch should hold the
  // 68 left without the 3 carried ones.
  for (const auto& file : files(60)) {
    many.push_back(file);
    many_kept.push_back(file);
  }
  const auto batch = run({WatchDelivery{many, {}, {}}});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].kind, OrchestratorEventKind::Batch);
  EXPECT_EQ(batch[0].paths, many_kept);
}

TEST_F(EventLoopTest, FilteredPathsAreDroppedAndLogged) {
  test::LogLines log(dir_);
  test::write_file(dir_ / "Thumbs.db", "x");
  test::write_file(dir_ / "foto.jpg", "x");
  test::write_file(dir_ / "plan.docx", "x");
  // The first delivery loses both its paths to the filter, and the loop must still go on to the
  // second.
  const auto events = run({WatchDelivery{{dir_ / "Thumbs.db", dir_ / "foto.jpg"}, {}, {}},
                           WatchDelivery{{dir_ / "plan.docx"}, {}, {}}},
                          {"office", {}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].paths, std::vector<fs::path>{dir_ / "plan.docx"});
  EXPECT_EQ(log.with("DEBUG zadurivud_ivo::watcher: Filtrado: " + (dir_ / "foto.jpg").string())
                .size(),
            1u);
}

TEST_F(EventLoopTest, ErrorsAreLoggedAndAnOverflowResendsTheWholeFolder) {
  test::LogLines log(dir_);
  // The whole-folder trigger passes even a filter that would drop the folder.
  const fs::path root = dir_ / "cache";
  fs::create_directory(root);
  // An error with no folder in its last field is just logged; with one, the loop also sends that
  // folder as Changed.
  const auto events = run({WatchDelivery{{}, "algo falló", {}},
                           WatchDelivery{{}, "cola desbordada", root}},
                          {"photography", {}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(events[0].paths, std::vector<fs::path>{root});
  EXPECT_EQ(log.with("WARN zadurivud_ivo::watcher: Error del watcher: algo falló").size(), 1u);
  EXPECT_EQ(log.with("WARN zadurivud_ivo::watcher: Error del watcher: cola desbordada").size(), 1u);
  EXPECT_EQ(log.with("INFO zadurivud_ivo::watcher: Canal del watcher cerrado, deteniendo").size(),
            1u);
}

// A watcher told to stop while its send waits for room in the full channel
// gives up the wait: that event and the later ones that find no room go to
// `unsent`, in order, and the loop ends once its deliveries do.
TEST_F(EventLoopTest, AStopEndsTheWaitForRoomAndHandsTheEventsToUnsent) {
  test::write_file(dir_ / "vivo.txt", "x");
  const std::vector<fs::path> paths = {dir_ / "borrado.txt", dir_ / "vivo.txt"};
  DeliveryChannel channel(10);
  ASSERT_TRUE(channel.send(WatchDelivery{paths, {}, {}}).has_value());
  // One slot, filled by the send below before the loop starts, so the loop's first send has to
  // wait.
  auto events = std::make_shared<EventChannel>(1);
  ASSERT_TRUE(events->send(OrchestratorEvent{"otra", OrchestratorEventKind::Changed, {"/x"}}));
  std::vector<OrchestratorEvent> unsent;
  std::stop_source stop;
  // Runs on its own thread because the send blocks; unsent is read after the join, so it needs no
  // lock.
  std::jthread loop([&] {
    watcher_event_loop(
        channel, {"none", {}}, "rule-1", events,
        [&](OrchestratorEvent event) { unsent.push_back(std::move(event)); }, stop.get_token());
  });
  // Gives the loop time to reach its blocked send, so that the stop interrupts a wait already
  // under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  // The stop frees the send but doesn't end the loop; closing the deliveries does.
  channel.close();
  const auto stopping = std::chrono::steady_clock::now();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  ASSERT_EQ(unsent.size(), 2u);
  EXPECT_EQ(unsent[0].kind, OrchestratorEventKind::Removed);
  EXPECT_EQ(unsent[0].paths, std::vector<fs::path>{paths[0]});
  EXPECT_EQ(unsent[1].kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(events->size(), 1u);
}

TEST_F(EventLoopTest, AGoneOrchestratorDropsEventsAndTheLoopGoesOn) {
  DeliveryChannel channel(10);
  ASSERT_TRUE(channel.send(WatchDelivery{files(2), {}, {}}).has_value());
  // 2 paths go out singly and 60 as a batch, so both ways of sending meet the closed channel.
  ASSERT_TRUE(channel.send(WatchDelivery{files(60), {}, {}}).has_value());
  channel.close();
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  events->close();
  watcher_event_loop(channel, {"none", {}}, "rule-1", events);  // returns at the close
  // Holds only if the loop kept taking deliveries after its sends had failed.
  EXPECT_EQ(channel.size(), 0u);
}

}  // namespace
}  // namespace vk
