#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "qz_recorder/footage_layout.hpp"
#include "velto_testing/temp_dir.hpp"

namespace pipeline = qz_recorder::pipeline;

TEST(FootageLayout, SourceFolderNames) {
  struct Case {
    std::string id, folder;
  } cases[] = {
      {"window:1312", "window-1312"},
      {"window:-5", "window--5"},
      {"monitor-0", "monitor-0"},
      {"audio-desktop", "audio-desktop"},
      {"audio_mic", "audio_mic"},
      {"a b/c.d", "a-b-c-d"},
      {"caf\xC3\xA9", "caf-"},      // one '-' for a two-byte character
      {"\xF0\x9F\x8E\xA5x", "-x"},  // and for a four-byte one
      {"..", "--"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipeline::source_folder_name(c.id), c.folder) << c.id;
}

TEST(FootageLayout, Paths) {
  const auto layout = pipeline::session_layout("/data/raw", "0b8f3c1e-6f0a-4b59-9d5e-4b1f3c2d1a00");
  const std::filesystem::path dir = "/data/raw/sessions/0b8f3c1e-6f0a-4b59-9d5e-4b1f3c2d1a00/window-1312";
  EXPECT_EQ(pipeline::source_dir(layout, "window:1312"), dir);
  EXPECT_EQ(pipeline::index_path(layout, "window:1312"), dir / "index.jsonl");
  EXPECT_EQ(pipeline::segment_path(layout, "window:1312", 7), dir / "seg_000007.mp4");
}

TEST(FootageLayout, SegmentNamesPadToAtLeastSixDigits) {
  struct Case {
    std::uint64_t seq;
    std::string name;
  } cases[] = {
      {0, "seg_000000.mp4"},        {7, "seg_000007.mp4"},
      {999999, "seg_999999.mp4"},   {1000000, "seg_1000000.mp4"},
      {1234567, "seg_1234567.mp4"}, {UINT64_MAX, "seg_18446744073709551615.mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipeline::segment_file_name(c.seq, ".mp4"), c.name);
  EXPECT_EQ(pipeline::segment_file_name(3, ".m4a"), "seg_000003.m4a");
}

TEST(FootageLayout, CreateFileTruncatesAndLeavesOthersFreeToRead) {
  velto_testing::TempDir dir;
  const auto path = dir / "seg_000000.mp4";
  velto_testing::write_file(path, "old contents");
  auto file = pipeline::create_file(path);
  ASSERT_TRUE(file) << file.error().chain();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_EQ(::write(file->fd(), "new", 3), 3);
  // Readers, renames and deletes are not blocked while it is open.
  EXPECT_EQ(velto_testing::read_file(path), "new");
  std::filesystem::rename(path, dir / "moved.mp4");
  std::filesystem::remove(dir / "moved.mp4");
}

TEST(FootageLayout, CreateFileInMissingFolderFails) {
  velto_testing::TempDir dir;
  const auto path = dir / "missing" / "seg_000000.mp4";
  auto file = pipeline::create_file(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "create " + path.string());
  EXPECT_EQ(file.error().root_cause(), "No such file or directory");
}
