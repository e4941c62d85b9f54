#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_base/error.hpp"

namespace shell::asset_protocol {

using velto_base::Result;
using velto_base::Status;

// The page plays recorded media through the asset protocol: {base}{path}, the absolute path
// percent-encoded after a base address of the server that answers (the loopback media server,
// or a test build's bridge). Only ".mp4" and ".m4a" files that lie, after resolving every link,
// inside one of the scope's folders are served; never the journal, settings, logs or anything
// else of the data folder.
class Scope {
 public:
  // Allows every media file below `folder` (recursively). The folder must exist; it is kept in
  // its canonical form.
  Status allow_folder(const std::filesystem::path& folder);
  std::vector<std::filesystem::path> folders() const;

  // The canonical path of `requested` when it may be served, else the refusal.
  Result<std::filesystem::path> admit(const std::filesystem::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

// The media extensions the protocol serves, compared exactly.
bool is_media_file(const std::filesystem::path& path);

// `base` followed by the percent-encoded path (every byte but letters, digits and "-_.~").
std::string url_for_path(std::string_view base, const std::filesystem::path& path);
// The absolute path that the part of an address after its base names (query and fragment
// ignored; the leading "/" may be encoded or left out), or the reason it names none.
Result<std::filesystem::path> decode_path(std::string_view encoded);

// An inclusive byte range of a file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The answer to a Range header for a file of `size` bytes: none (serve the whole file, also for
// a header this protocol does not understand, as RFC 9110 allows), the ranges to send (in the
// order asked, those that overlap or touch joined into one), or unsatisfiable.
struct RangeAnswer {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

// More ranges than this in one header are not worth a multipart answer: the whole file goes.
inline constexpr std::size_t kMaxRanges = 16;

// A file opened for one answer, closed with it.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What follows the head of an answer: for each part a text (a multipart answer's part header)
// and then bytes of the file, and a text after the last part.
struct BodyPart {
  std::string before;
  ByteRange bytes;
};

// One response of the protocol, built without any web-view type so it can be tested alone. The
// file it serves is opened while it is planned, so the bytes sent are those of the file whose
// size the head gives, even when the clip is replaced meanwhile.
struct Response {
  int status = 200;
  std::string reason;
  std::string media_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t file_size = 0;
  std::vector<BodyPart> body;  // empty for an error and an empty file
  std::string body_end;
  OpenFile file;
  std::filesystem::path path;
  std::string error_text;  // for a refusal

  // Bytes of the body: what Content-Length says.
  std::uint64_t body_length() const;
};

// Plans the answer to a request for the encoded path (as decode_path() reads it) with the given
// Range header.
Response plan_response(const Scope& scope, std::string_view encoded_path,
                       std::optional<std::string_view> range_header);

}  // namespace shell::asset_protocol
