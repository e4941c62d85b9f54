#pragma once

// Reads a zip back with libzip: its entry names in order and their contents.

#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace report_testing {

struct ZipEntry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  time_t mtime = 0;
};

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed: " + std::to_string(err));
  std::vector<ZipEntry> out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) throw std::runtime_error("zip_fopen_index failed");
    if (st.size > 0 && zip_fread(f, e.data.data(), st.size) != static_cast<zip_int64_t>(st.size))
      throw std::runtime_error("zip_fread failed");
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

inline std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  return out;
}

}  // namespace report_testing
