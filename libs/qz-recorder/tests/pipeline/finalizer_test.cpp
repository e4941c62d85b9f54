#include <gtest/gtest.h>

#include <latch>

#include "pipeline/pipeline_fakes.hpp"
#include "qz_recorder/index_writer.hpp"
#include "qz_recorder/pipeline/finalizer.hpp"
#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"

namespace pipeline = qz_recorder::pipeline;
using pipeline_fakes::FakeEncoders;
using velto_log::Level;

namespace {

struct Fixture {
  ~Fixture() { pipeline::wait_for_detached_work(std::chrono::seconds(10)); }

  velto_testing::TempDir dir;
  FakeEncoders encoders;
  std::shared_ptr<capture_layer::EncoderRun> run = [this] {
    capture_layer::VideoEncodingSettings v;
    v.width = 64, v.height = 36;
    return *capture_layer::EncoderRun::open(v, {}, {}, encoders);
  }();
  std::shared_ptr<pipeline::SharedIndex> index =
      std::make_shared<pipeline::SharedIndex>(*pipeline::open_index_writer(dir / "index.jsonl"));
  velto_time::Instant t0{1'741'183'629, 0};

  pipeline::FinalizeJob job(std::uint64_t seq, std::filesystem::path path = {}) {
    if (path.empty()) path = dir / pipeline::segment_file_name(seq, ".mp4");
    auto enc = capture_layer::SegmentEncoder::create(run, path);
    EXPECT_TRUE(enc);
    return pipeline::FinalizeJob{
        .encoder = std::move(*enc),
        .segment = qz_core::footage::Segment{seq, path, t0, t0.plus(std::chrono::seconds(4))}};
  }
  std::vector<std::uint64_t> indexed() const {
    std::vector<std::uint64_t> seqs;
    for (const auto& line : pipeline_fakes::read_index(dir / "index.jsonl"))
      seqs.push_back(line.seq);
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  }
};

}  // namespace

TEST(Finalizer, AFullQueueOverflowsToAOneOffThread) {
  Fixture f;
  std::latch started(1), release(1);
  f.encoders.on_finish = [&](std::size_t seg) {
    if (seg == 0) {
      started.count_down();
      release.wait();
    }
  };
  velto_log::testing::Capture cap;
  auto finalizer = pipeline::Finalizer::start(f.index);
  ASSERT_TRUE(finalizer);
  (*finalizer)->hand_off(f.job(0));
  started.wait();  // the worker is busy with segment 0
  (*finalizer)->hand_off(f.job(1));
  (*finalizer)->hand_off(f.job(2));
  EXPECT_TRUE(cap.messages(Level::Warn).empty());
  (*finalizer)->hand_off(f.job(3));  // two already wait
  EXPECT_EQ(cap.messages(Level::Warn),
            std::vector<std::string>{
                "qz-recorder: finalizer busy/gone; finalizing seg 3 on a worker (capture continues)"});
  ASSERT_TRUE(pipeline::wait_for_detached_work(std::chrono::seconds(10)));
  EXPECT_EQ(f.indexed(), (std::vector<std::uint64_t>{3}));  // the one-off did not wait for the worker
  release.count_down();
  (*finalizer)->close();
  EXPECT_EQ(f.indexed(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(Finalizer, FailuresAreLoggedAndLeaveLaterSegmentsAlone) {
  Fixture f;
  f.encoders.fail_finish = [](std::size_t seg) { return seg == 0; };
  velto_log::testing::Capture cap;
  {
    auto finalizer = pipeline::Finalizer::start(f.index);
    ASSERT_TRUE(finalizer);
    (*finalizer)->hand_off(f.job(0));                          // its encoder fails to finish
    (*finalizer)->hand_off(f.job(1, f.dir / "seg_\xff.mp4"));  // its line cannot be written
    (*finalizer)->final_hand_off(f.job(2));
  }  // dropping closes it, after every queued segment
  EXPECT_EQ(f.indexed(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(std::filesystem::exists(f.dir / "seg_000000.mp4"));  // kept, unindexed
  EXPECT_EQ(cap.messages(Level::Error, "qz_recorder::pipeline"),
            (std::vector<std::string>{
                "qz-recorder: segment 0 finalize failed: H.264 encoder error: injected finish failure",
                "qz-recorder: index append for seg 1 failed: serialize segment: path contains invalid UTF-8 "
                "characters"}));
}

TEST(Finalizer, FramelessSegmentsAreFinishedAndDeleted) {
  Fixture f;
  velto_log::testing::Capture cap;
  auto gone = f.job(6);
  pipeline::discard_frameless_segment(std::move(gone.encoder), gone.segment.path, 6);
  EXPECT_FALSE(std::filesystem::exists(gone.segment.path));
  EXPECT_TRUE(f.encoders.segments()[0].finished);

  // A file that cannot be removed stays, and the warning names it.
  auto stuck = f.job(7);
  std::filesystem::remove(stuck.segment.path);
  std::filesystem::create_directories(stuck.segment.path / "inside");
  pipeline::discard_frameless_segment(std::move(stuck.encoder), stuck.segment.path, 7);
  EXPECT_TRUE(std::filesystem::exists(stuck.segment.path));
  ASSERT_EQ(cap.messages(Level::Warn).size(), 1u);
  EXPECT_TRUE(cap.messages(Level::Warn)[0].starts_with(
      "qz-recorder: could not remove frameless segment 7 at " + stuck.segment.path.string() + ": "))
      << cap.messages(Level::Warn)[0];
  EXPECT_TRUE(f.indexed().empty());
}

TEST(Finalizer, WithTheWorkerGoneTheLastSegmentIsFinishedOnTheClosingThread) {
  Fixture f;
  auto hook = velto_base::take_panic_hook();
  velto_base::set_panic_hook([](const velto_base::PanicInfo&) {});
  f.encoders.on_finish = [](std::size_t seg) {
    if (seg == 0) velto_base::panic("encoder broke");
  };
  auto finalizer = pipeline::Finalizer::start(f.index);
  ASSERT_TRUE(finalizer);
  (*finalizer)->hand_off(f.job(0));  // kills the worker
  ASSERT_TRUE(f.encoders.wait_ended(1));
  (*finalizer)->final_hand_off(f.job(1));
  (*finalizer)->close();
  velto_base::set_panic_hook(hook);
  const auto segments = f.encoders.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].finished_on, std::this_thread::get_id());
  EXPECT_EQ(f.indexed(), (std::vector<std::uint64_t>{1}));
}
