#include <zip.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "qz_report/collect/collect.hpp"
#include "qz_report/files/files.hpp"

namespace qz_report::collect {

namespace fs = std::filesystem;
using velto_base::Result;
using velto_base::Status;

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the date is ((1980 - 1980) << 9) | (1 << 5) | 1, the time 0.
constexpr zip_uint16_t kDosDate = 0x21;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_int32_t kDeflateLevel = 6;

velto_base::Error archive_error(zip_t* za) {
  return velto_base::Error(zip_strerror(za));
}

}  // namespace

Result<ZipWriter> ZipWriter::create(const fs::path& path) {
  // libzip writes nothing before zip_close; make the file now, so an unwritable place fails here.
  if (auto made = files::write_bytes(path, {}); !made) return velto_base::fail(std::move(made.error()));
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    velto_base::Error error(zip_error_strerror(&e));
    zip_error_fini(&e);
    return velto_base::fail(std::move(error));
  }
  return ZipWriter(za);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), held_(std::move(other.held_)) {}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ZipWriter::set_entry_options(std::int64_t index) {
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(archive_, i, kDosTime, kDosDate, 0) != 0 ||
      // No operating system's permissions: MS-DOS attributes, none set.
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_DOS, 0) != 0)
    return velto_base::fail(archive_error(archive_));
  return {};
}

Status ZipWriter::add_bytes(std::string_view name, std::string bytes) {
  held_.push_back(std::make_unique<std::string>(std::move(bytes)));
  const std::string& data = *held_.back();
  zip_source_t* src = zip_source_buffer(archive_, data.data(), data.size(), 0);
  if (src == nullptr) return velto_base::fail(archive_error(archive_));
  const std::string entry(name);
  zip_int64_t index = zip_file_add(archive_, entry.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    return velto_base::fail(archive_error(archive_));
  }
  return set_entry_options(index);
}

Result<std::uint64_t> ZipWriter::add_file(std::string_view name, const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return velto_base::fail(files::io_error(errno));
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    int err = errno;
    std::fclose(file);
    return velto_base::fail(files::io_error(err));
  }
  // libzip owns the FILE from here and reads it at finish().
  zip_source_t* src = zip_source_filep(archive_, file, 0, -1);
  if (src == nullptr) {
    std::fclose(file);
    return velto_base::fail(archive_error(archive_));
  }
  const std::string entry(name);
  zip_int64_t index = zip_file_add(archive_, entry.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    return velto_base::fail(archive_error(archive_));
  }
  if (auto set = set_entry_options(index); !set) return velto_base::fail(std::move(set.error()));
  return static_cast<std::uint64_t>(size);
}

Status ZipWriter::finish() {
  if (zip_close(archive_) != 0) {
    velto_base::Error error = archive_error(archive_);
    zip_discard(archive_);
    archive_ = nullptr;
    held_.clear();
    return velto_base::fail(std::move(error));
  }
  archive_ = nullptr;
  held_.clear();
  return {};
}

}  // namespace qz_report::collect
