#pragma once

#include <filesystem>
#include <string>

#include "qz_core/footage/segment.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_base/error.hpp"

// The source's index.jsonl: one line per finished segment, appended durably.
namespace qz_recorder::pipeline {

// One open index file. Has no lock of its own: appends take the process-wide lock of its path, so
// appends through any writers of one file never interleave.
class IndexWriter {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  friend velto_base::Result<IndexWriter> open_index_writer(const std::filesystem::path& index_path);
  friend velto_base::Status append_index_line(IndexWriter& writer, const qz_core::footage::Segment& segment);
  IndexWriter(std::filesystem::path path, FileHandle file) : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  FileHandle file_;
};

// Creates the parent folder and every missing ancestor ("mkdir {}"), then opens the file for
// appending, creating it when missing ("open {}").
velto_base::Result<IndexWriter> open_index_writer(const std::filesystem::path& index_path);

// Appends the segment's line and its "\n" (qz_core::footage::append_line: one write, cut back when
// it fails part-way), then syncs the file to disk before returning; the line is
// qz_core::footage::index_line's. When the file at the writer's path was replaced or
// removed since it was opened (an index rewrite), the writer first reopens the path, so no line goes into a
// file nobody reads.
velto_base::Status append_index_line(IndexWriter& writer, const qz_core::footage::Segment& segment);

}  // namespace qz_recorder::pipeline
