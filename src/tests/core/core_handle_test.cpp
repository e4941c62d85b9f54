#include "core/core_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/live_sources.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/orchestrator/mixdown.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/store/settings.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = app::core;

// A journal whose settings carry the three storage texts.
void seed_roots(const fs::path& journal, const std::string& storage, const std::string& raw,
                const std::string& clips) {
  auto store = qz_core::store::open(journal);
  ASSERT_TRUE(store) << store.error().chain();
  auto settings = qz_core::store::load_settings(*store);
  ASSERT_TRUE(settings);
  settings->storage_root = storage;
  settings->raw_footage_root = raw;
  settings->final_clips_root = clips;
  settings->lead_in_secs = 12;
  ASSERT_TRUE(qz_core::store::save_settings(*store, *settings));
}

TEST(CoreHandle, AFreshJournalUsesTheDataFolderForBothRoots) {
  velto_testing::TempDir dir;
  auto handle = core::core_handle_new(dir / "app.db", dir.path(), "token");
  ASSERT_TRUE(handle) << handle.error().chain();
  EXPECT_EQ(handle->sessions_dir, dir / "sessions");
  EXPECT_EQ(handle->clips_dir, dir / "clips");
  EXPECT_FALSE(fs::exists(dir / "sessions"));
  EXPECT_FALSE(fs::exists(dir / "clips"));
  EXPECT_EQ(handle->api_token, "token");
  EXPECT_EQ(handle->clip_timing->get(), qz_core::clip::ClipTiming{});
  EXPECT_EQ(qz_core::recovery::inflight_count(*handle->inflight), 0u);
  {
    std::lock_guard lock(handle->recorder->mutex);
    EXPECT_EQ(handle->recorder->recorder.config.root, dir.path());
    EXPECT_TRUE(handle->recorder->recorder.statuses.empty());
  }
  std::lock_guard lock(handle->engine->mutex);
  EXPECT_NE(qz_core::orchestrator::registered_mixdown(), nullptr);
}

TEST(CoreHandle, StorageRootsFallBackIndependently) {
  velto_testing::TempDir dir;
  const auto raw = dir / "raw";
  // A root below a plain file cannot be made.
  velto_testing::write_file(dir / "file", "x");
  seed_roots(dir / "app.db", "  " + (dir / "shared").string() + " ", " \t ",
             (dir / "file" / "clips").string());
  auto handle = core::core_handle_new(dir / "app.db", dir.path(), "t");
  ASSERT_TRUE(handle) << handle.error().chain();
  EXPECT_EQ(handle->sessions_dir, dir / "shared" / "sessions");  // blank raw root: the shared one
  EXPECT_TRUE(fs::is_directory(dir / "shared"));
  EXPECT_EQ(handle->clips_dir, dir / "clips");  // unusable: the data folder
  EXPECT_EQ(handle->clip_timing->get().lead_in_secs, 12);
  EXPECT_EQ(handle->clip_timing->get().segment_secs, 4);

  EXPECT_EQ(core::ensure_storage_root(dir.path(), dir.path(), "raw footage"), dir.path());
  EXPECT_EQ(core::ensure_storage_root(raw, dir.path(), "raw footage"), raw);
}

TEST(CoreHandle, AJournalThatWillNotOpenFailsConstruction) {
  velto_testing::TempDir dir;
  fs::create_directories(dir / "app.db");  // a folder where the journal should be
  auto handle = core::core_handle_new(dir / "app.db", dir.path(), "t");
  EXPECT_FALSE(handle);
}

TEST(CoreHandle, RetentionSeesTheRecordersSession) {
  velto_testing::TempDir dir;
  auto handle = core::core_handle_new(dir / "app.db", dir.path(), "t");
  ASSERT_TRUE(handle);
  EXPECT_EQ(core::recorder_sessions(*handle), qz_core::retention::RecorderSessions{});
  std::string session;
  {
    std::lock_guard lock(handle->recorder->mutex);
    handle->recorder->recorder.statuses["monitor-1"] = app::recorder::SourceStatus::Stopped;
    session = handle->recorder->recorder.config.session_id;
  }
  EXPECT_EQ(core::recorder_sessions(*handle), (qz_core::retention::RecorderSessions{std::nullopt, session}));
  {
    std::lock_guard lock(handle->recorder->mutex);
    handle->recorder->recorder.statuses["audio-mic"] = app::recorder::SourceStatus::Starting;
  }
  EXPECT_EQ(core::recorder_sessions(*handle), (qz_core::retention::RecorderSessions{session, session}));
}

// The re-cut reads the handle's own timing: a save after its inputs were taken still reaches it.
// A lead-in no window can hold shows which timing the job used.
TEST(CoreHandle, TheRecoverySweepReadsTheHandlesClipTiming) {
  velto_testing::TempDir dir;
  auto handle = core::core_handle_new(dir / "app.db", dir.path(), "t");
  ASSERT_TRUE(handle) << handle.error().chain();
  qz_core::Trade trade;
  trade.id = "t1";
  trade.instrument = "NQ";
  trade.account = "A";
  trade.entry_ts = velto_time::Instant{1746108000, 0};
  trade.exit_ts = velto_time::Instant{1746108060, 0};
  ASSERT_TRUE(qz_core::orchestrator::store_pending(*handle->store, trade));

  auto inputs = core::recovery_inputs(*handle);
  handle->clip_timing->set(qz_core::clip::ClipTiming{std::numeric_limits<std::int64_t>::max(), 15, 600, 4});
  auto statuses = qz_core::notify::subscribe_clip_status();
  qz_core::api::recovery_sweep_task(std::move(inputs));
  auto event = statuses.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->trade_id, "t1");
  EXPECT_EQ(event->status, "failed");
}

TEST(LiveSources, AnEmptyListMovesTheCurrentOneAside) {
  core::LiveSources live;
  const std::vector<qz_core::footage::SessionSource> a = {{"monitor-1", "/s/a/monitor-1/index.jsonl"}};
  const std::vector<qz_core::footage::SessionSource> b = {{"audio-mic", "/s/b/audio-mic/index.jsonl"}};
  live.replace({});
  EXPECT_TRUE(live.sources().empty());
  EXPECT_TRUE(live.last_sources().empty());
  live.replace(a);
  live.replace(b);
  EXPECT_EQ(live.sources(), b);
  EXPECT_TRUE(live.last_sources().empty());
  live.replace({});
  EXPECT_TRUE(live.sources().empty());
  EXPECT_EQ(live.last_sources(), b);
  live.replace({});
  EXPECT_EQ(live.last_sources(), b);
  EXPECT_TRUE(live.segments().empty());
}

}  // namespace
