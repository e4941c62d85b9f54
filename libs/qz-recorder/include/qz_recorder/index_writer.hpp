#pragma once

#include <filesystem>
#include <string>

#include "qz_core/segment.hpp"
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
  friend velto_base::Status append_index_line(IndexWriter& writer, const qz_core::Segment& segment);
  IndexWriter(std::filesystem::path path, FileHandle file) : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  FileHandle file_;
};

// Creates the parent folder and every missing ancestor ("mkdir {}"), then opens the file for
// appending, creating it when missing ("open {}").
velto_base::Result<IndexWriter> open_index_writer(const std::filesystem::path& index_path);

// Appends the segment's line and its "\n" (two writes), then syncs the file to disk before
// returning. When the file at the writer's path was replaced or removed since it was opened (an
// index rewrite), the writer first reopens the path, so no line goes into a file nobody reads.
velto_base::Status append_index_line(IndexWriter& writer, const qz_core::Segment& segment);

// The line without its newline: {"seq":N,"path":"...","start_ts":"...Z","end_ts":"...Z"}. Fails
// under "serialize segment" (a path that is not valid UTF-8: "path contains invalid UTF-8
// characters").
velto_base::Result<std::string> index_line(const qz_core::Segment& segment);

// An instant in the index's form: RFC 3339 in UTC with "Z" and a fraction of 3, 6 or 9 digits only
// when the sub-second part is not zero.
std::string index_timestamp(const velto_time::Instant& t);

}  // namespace qz_recorder::pipeline
