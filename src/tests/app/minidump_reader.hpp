#pragma once

// Reads back the parts of an MDMP minidump that a debugger needs from it, by the published
// layout of the format: the stream directory, the thread list with each thread's context and
// stack, the module list, the exception and the system information. Throws on a file that does
// not hold together.
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace app_test {

struct MdThread {
  std::uint32_t tid = 0;
  std::uint64_t stack_start = 0;
  std::string stack;
  std::uint64_t rip = 0, rsp = 0;
};

struct MdModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string name;
  std::string cv_signature;  // the first four bytes of the CodeView record, or empty
};

struct Minidump {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams;  // type -> size, rva
  std::vector<MdThread> threads;
  std::vector<MdModule> modules;
  std::uint32_t exception_tid = 0, exception_code = 0;
  std::uint64_t exception_address = 0, exception_rip = 0, exception_rsp = 0;
  std::uint16_t architecture = 0;
  std::uint32_t platform = 0;
  std::uint32_t memory_ranges = 0;
};

class MdBytes {
 public:
  explicit MdBytes(std::string bytes) : b_(std::move(bytes)) {}
  template <class T>
  T at(std::uint64_t offset) const {
    if (offset + sizeof(T) > b_.size()) throw std::runtime_error("minidump: read past the end");
    T v;
    std::memcpy(&v, b_.data() + offset, sizeof v);
    return v;
  }
  std::string range(std::uint64_t offset, std::uint64_t size) const {
    if (offset + size > b_.size()) throw std::runtime_error("minidump: range past the end");
    return b_.substr(offset, size);
  }
  // A MINIDUMP_STRING, narrowed to ASCII.
  std::string name(std::uint32_t rva) const {
    const auto length = at<std::uint32_t>(rva);
    std::string out;
    for (std::uint32_t i = 0; i < length / 2; ++i)
      out.push_back(static_cast<char>(at<std::uint16_t>(rva + 4 + 2 * i) & 0x7f));
    return out;
  }

 private:
  std::string b_;
};

inline Minidump read_minidump(const std::string& file) {
  const MdBytes b(file);
  if (b.at<std::uint32_t>(0) != 0x504d444d) throw std::runtime_error("minidump: no MDMP signature");
  if ((b.at<std::uint32_t>(4) & 0xffff) != 0xa793) throw std::runtime_error("minidump: unknown version");
  Minidump d;
  const auto count = b.at<std::uint32_t>(8);
  const auto directory = b.at<std::uint32_t>(12);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t e = directory + 12 * i;
    d.streams[b.at<std::uint32_t>(e)] = {b.at<std::uint32_t>(e + 4), b.at<std::uint32_t>(e + 8)};
    (void)b.range(b.at<std::uint32_t>(e + 8), b.at<std::uint32_t>(e + 4));
  }
  // The AMD64 CONTEXT: Rsp at 0x98, Rip at 0xF8.
  const auto context = [&](std::uint32_t size, std::uint32_t rva) {
    if (size != 1232) throw std::runtime_error("minidump: not an AMD64 context");
    return std::pair{b.at<std::uint64_t>(rva + 0xF8), b.at<std::uint64_t>(rva + 0x98)};
  };
  if (auto it = d.streams.find(3); it != d.streams.end()) {
    const auto rva = it->second.second;
    const auto n = b.at<std::uint32_t>(rva);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t t = rva + 4 + 48 * i;
      MdThread thread;
      thread.tid = b.at<std::uint32_t>(t);
      thread.stack_start = b.at<std::uint64_t>(t + 24);
      thread.stack = b.range(b.at<std::uint32_t>(t + 36), b.at<std::uint32_t>(t + 32));
      std::tie(thread.rip, thread.rsp) = context(b.at<std::uint32_t>(t + 40), b.at<std::uint32_t>(t + 44));
      d.threads.push_back(std::move(thread));
    }
  }
  if (auto it = d.streams.find(4); it != d.streams.end()) {
    const auto rva = it->second.second;
    const auto n = b.at<std::uint32_t>(rva);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t m = rva + 4 + 108 * i;
      MdModule module;
      module.base = b.at<std::uint64_t>(m);
      module.size = b.at<std::uint32_t>(m + 8);
      module.name = b.name(b.at<std::uint32_t>(m + 20));
      if (const auto cv_size = b.at<std::uint32_t>(m + 76); cv_size >= 4)
        module.cv_signature = b.range(b.at<std::uint32_t>(m + 80), 4);
      d.modules.push_back(std::move(module));
    }
  }
  if (auto it = d.streams.find(5); it != d.streams.end())
    d.memory_ranges = b.at<std::uint32_t>(it->second.second);
  if (auto it = d.streams.find(6); it != d.streams.end()) {
    const auto rva = it->second.second;
    d.exception_tid = b.at<std::uint32_t>(rva);
    d.exception_code = b.at<std::uint32_t>(rva + 8);
    d.exception_address = b.at<std::uint64_t>(rva + 24);
    std::tie(d.exception_rip, d.exception_rsp) =
        context(b.at<std::uint32_t>(rva + 160), b.at<std::uint32_t>(rva + 164));
  }
  if (auto it = d.streams.find(7); it != d.streams.end()) {
    d.architecture = b.at<std::uint16_t>(it->second.second);
    d.platform = b.at<std::uint32_t>(it->second.second + 20);
  }
  return d;
}

}  // namespace app_test
