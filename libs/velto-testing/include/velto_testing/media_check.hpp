#pragma once

// Test helpers: run ffprobe/ffmpeg as the oracle, and walk the boxes of an MP4 file.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto_testing::media_check {

inline bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output
};

inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
    r.output.append(buf, n);
  r.status = ::pclose(pipe);
  return r;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// ffprobe's view of the first video stream: key=value pairs of the stream section.
inline std::map<std::string, std::string> probe_video(const std::filesystem::path& file) {
  auto r =
      run("ffprobe -v error -select_streams v:0 -show_entries "
          "stream=codec_name,profile,pix_fmt,width,height,nb_frames,duration,r_frame_rate -of default=nw=1 " +
          quoted(file));
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < r.output.size()) {
    auto end = r.output.find('\n', pos);
    if (end == std::string::npos) end = r.output.size();
    auto line = r.output.substr(pos, end - pos);
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

// Decodes every frame; what ffmpeg says on its error stream (empty when all went well).
inline std::string decode_errors(const std::filesystem::path& file) {
  auto r = run("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null - 2>&1");
  if (r.status != 0 && r.output.empty()) return "ffmpeg exited with " + std::to_string(r.status);
  return r.output;
}

// The n-th decoded frame (from 0) as packed RGB24.
inline std::vector<std::uint8_t> decode_rgb(const std::filesystem::path& file, int n = 0) {
  auto r = run("ffmpeg -nostdin -v error -i " + quoted(file) + " -vf 'select=eq(n\\," + std::to_string(n) +
               ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  return {r.output.begin(), r.output.end()};
}

// A box found by its path from the top level, e.g. {"moov", "trak", "mdia", "minf", "stbl", "stss"}.
struct Box {
  std::uint64_t offset = 0;  // of the payload
  std::vector<std::uint8_t> payload;
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Boxes that hold only boxes, and the bytes before their children.
inline std::optional<std::size_t> container_skip(const std::string& type) {
  static const std::map<std::string, std::size_t> kContainers = {{"moov", 0}, {"trak", 0}, {"mdia", 0},
                                                                 {"minf", 0}, {"stbl", 0}, {"dinf", 0},
                                                                 {"edts", 0}, {"stsd", 8}, {"avc1", 78}};
  auto it = kContainers.find(type);
  if (it == kContainers.end()) return std::nullopt;
  return it->second;
}

inline void collect(const std::vector<std::uint8_t>& data, std::size_t begin, std::size_t end,
                    const std::string& prefix, std::multimap<std::string, Box>& out) {
  std::size_t pos = begin;
  while (pos + 8 <= end) {
    std::uint64_t size = be32(&data[pos]);
    const std::string type(reinterpret_cast<const char*>(&data[pos + 4]), 4);
    std::size_t header = 8;
    if (size == 1 && pos + 16 <= end) {
      size = (std::uint64_t{be32(&data[pos + 8])} << 32) | be32(&data[pos + 12]);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || pos + size > end) return;
    const std::string path = prefix.empty() ? type : prefix + "/" + type;
    out.emplace(path, Box{pos + header,
                          {data.begin() + static_cast<long>(pos + header),
                           data.begin() + static_cast<long>(pos + size)}});
    if (auto skip = container_skip(type)) collect(data, pos + header + *skip, pos + size, path, out);
    pos += size;
  }
}

// Every box of the file by its path ("moov/trak/mdia/minf/stbl/stss").
inline std::multimap<std::string, Box> boxes(const std::vector<std::uint8_t>& file) {
  std::multimap<std::string, Box> out;
  collect(file, 0, file.size(), "", out);
  return out;
}

}  // namespace velto_testing::media_check
