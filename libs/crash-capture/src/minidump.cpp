#include "crash_capture/minidump.hpp"

#include "velto_unicode/unicode.hpp"

#include <cstring>

namespace crash_capture {
namespace {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
constexpr std::uint32_t kContextSize = 1232;  // CONTEXT for AMD64
// AMD64 context with the control, integer, segment and floating-point parts.
constexpr std::uint32_t kContextFlags = 0x0010000f;
constexpr std::uint16_t kArchAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kCvElfSignature = 0x4270454c;  // "BpEL": the record carries an ELF build id
constexpr std::size_t kThreadSize = 48;
constexpr std::size_t kModuleSize = 108;
constexpr std::size_t kMemoryDescriptorSize = 16;
constexpr std::size_t kExceptionStreamSize = 168;
constexpr std::size_t kSystemInfoSize = 56;

struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

class Out {
 public:
  std::uint32_t pos() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void align(std::size_t to) {
    while (bytes_.size() % to != 0)
      bytes_.push_back('\0');
  }
  std::uint32_t reserve(std::size_t n) {
    const auto at = pos();
    bytes_.append(n, '\0');
    return at;
  }
  template <class T>
  void put(std::uint32_t at, T value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  template <class T>
  void add(T value) {
    put(reserve(sizeof value), value);
  }
  Location add_blob(std::string_view data) {
    align(16);
    const auto at = pos();
    bytes_.append(data);
    return {static_cast<std::uint32_t>(data.size()), at};
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// A MINIDUMP_STRING: the byte length, the UTF-16 text and a terminating NUL.
std::uint32_t add_string(Out& out, std::string_view text) {
  const std::u16string u = velto_unicode::to_utf16(text);
  out.align(4);
  const auto at = out.pos();
  out.add(static_cast<std::uint32_t>(u.size() * 2));
  for (const char16_t c : u)
    out.add(static_cast<std::uint16_t>(c));
  out.add(std::uint16_t{0});
  return at;
}

Location add_context(Out& out, const Amd64Registers& r) {
  out.align(16);
  const auto at = out.reserve(kContextSize);
  out.put<std::uint32_t>(at + 0x30, kContextFlags);
  std::uint32_t mxcsr = 0;
  std::memcpy(&mxcsr, r.fxsave.data() + 24, sizeof mxcsr);
  out.put<std::uint32_t>(at + 0x34, mxcsr);
  const std::uint16_t segs[] = {r.cs, r.ds, r.es, r.fs, r.gs, r.ss};
  for (std::size_t i = 0; i < 6; ++i)
    out.put<std::uint16_t>(static_cast<std::uint32_t>(at + 0x38 + 2 * i), segs[i]);
  out.put<std::uint32_t>(at + 0x44, r.eflags);
  const std::uint64_t gprs[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                                r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  for (std::size_t i = 0; i < 17; ++i)
    out.put<std::uint64_t>(static_cast<std::uint32_t>(at + 0x78 + 8 * i), gprs[i]);
  for (std::size_t i = 0; i < r.fxsave.size(); ++i)
    out.put<std::uint8_t>(static_cast<std::uint32_t>(at + 0x100 + i), r.fxsave[i]);
  return {kContextSize, at};
}

void put_location(Out& out, std::uint32_t at, Location l) {
  out.put<std::uint32_t>(at, l.size);
  out.put<std::uint32_t>(at + 4, l.rva);
}

}  // namespace

std::string minidump_bytes(const Dump& dump) {
  Out out;
  constexpr std::uint32_t kStreams = 8;
  out.add(kSignature);
  out.add(kVersion);
  out.add(kStreams);
  out.add(std::uint32_t{32});  // the stream directory follows the header
  out.add(std::uint32_t{0});   // checksum
  out.add(dump.time);
  out.add(std::uint64_t{0});  // flags
  const auto directory = out.reserve(kStreams * 12);
  std::uint32_t next_entry = directory;
  const auto enter = [&](std::uint32_t type, Location l) {
    out.put<std::uint32_t>(next_entry, type);
    put_location(out, next_entry + 4, l);
    next_entry += 12;
  };

  std::vector<Location> contexts, stacks;
  for (const DumpThread& t : dump.threads) {
    contexts.push_back(add_context(out, t.registers));
    stacks.push_back(out.add_blob(t.stack.bytes));
  }
  const Location exception_context = add_context(out, dump.exception.registers);
  std::vector<std::uint32_t> names;
  std::vector<Location> cv_records;
  for (const DumpModule& m : dump.modules) {
    names.push_back(add_string(out, m.path));
    Location cv;
    if (!m.build_id.empty()) {
      std::string record(4, '\0');
      std::memcpy(record.data(), &kCvElfSignature, 4);
      record += m.build_id;
      cv = out.add_blob(record);
    }
    cv_records.push_back(cv);
  }
  const std::uint32_t csd = add_string(out, dump.system.os_version);

  // Thread list.
  out.align(16);
  const auto threads = out.reserve(4 + kThreadSize * dump.threads.size());
  out.put<std::uint32_t>(threads, static_cast<std::uint32_t>(dump.threads.size()));
  for (std::size_t i = 0; i < dump.threads.size(); ++i) {
    const auto at = static_cast<std::uint32_t>(threads + 4 + kThreadSize * i);
    out.put<std::uint32_t>(at, dump.threads[i].tid);
    out.put<std::uint64_t>(at + 24, dump.threads[i].stack.start);
    put_location(out, at + 32, stacks[i]);
    put_location(out, at + 40, contexts[i]);
  }
  enter(kThreadListStream, {out.pos() - threads, threads});

  // Module list.
  const auto modules = out.reserve(4 + kModuleSize * dump.modules.size());
  out.put<std::uint32_t>(modules, static_cast<std::uint32_t>(dump.modules.size()));
  for (std::size_t i = 0; i < dump.modules.size(); ++i) {
    const auto at = static_cast<std::uint32_t>(modules + 4 + kModuleSize * i);
    out.put<std::uint64_t>(at, dump.modules[i].base);
    out.put<std::uint32_t>(at + 8, static_cast<std::uint32_t>(dump.modules[i].size));
    out.put<std::uint32_t>(at + 20, names[i]);
    out.put<std::uint32_t>(at + 24, 0xfeef04bd);  // VS_FIXEDFILEINFO signature, the rest unknown
    put_location(out, at + 76, cv_records[i]);
  }
  enter(kModuleListStream, {out.pos() - modules, modules});

  // Memory list: the thread stacks.
  out.align(16);
  const auto memory = out.reserve(4 + kMemoryDescriptorSize * dump.threads.size());
  out.put<std::uint32_t>(memory, static_cast<std::uint32_t>(dump.threads.size()));
  for (std::size_t i = 0; i < dump.threads.size(); ++i) {
    const auto at = static_cast<std::uint32_t>(memory + 4 + kMemoryDescriptorSize * i);
    out.put<std::uint64_t>(at, dump.threads[i].stack.start);
    put_location(out, at + 8, stacks[i]);
  }
  enter(kMemoryListStream, {out.pos() - memory, memory});

  // Exception.
  out.align(16);
  const auto exception = out.reserve(kExceptionStreamSize);
  out.put<std::uint32_t>(exception, dump.exception.tid);
  out.put<std::uint32_t>(exception + 8, dump.exception.signal);
  out.put<std::uint32_t>(exception + 12, dump.exception.si_code);
  out.put<std::uint64_t>(exception + 24, dump.exception.address);
  put_location(out, exception + 160, exception_context);
  enter(kExceptionStream, {static_cast<std::uint32_t>(kExceptionStreamSize), exception});

  // System information.
  out.align(16);
  const auto system = out.reserve(kSystemInfoSize);
  const DumpSystem& s = dump.system;
  const std::uint32_t family = (s.cpu_version >> 8) & 0xf;
  const std::uint32_t ext_family = (s.cpu_version >> 20) & 0xff;
  std::uint32_t model = (s.cpu_version >> 4) & 0xf;
  if (family == 0x6 || family == 0xf) model |= ((s.cpu_version >> 16) & 0xf) << 4;
  out.put<std::uint16_t>(system, kArchAmd64);
  out.put<std::uint16_t>(system + 2,
                         static_cast<std::uint16_t>(family == 0xf ? family + ext_family : family));
  out.put<std::uint16_t>(system + 4, static_cast<std::uint16_t>((model << 8) | (s.cpu_version & 0xf)));
  out.put<std::uint8_t>(system + 6, s.processors);
  out.put<std::uint32_t>(system + 8, s.os_major);
  out.put<std::uint32_t>(system + 12, s.os_minor);
  out.put<std::uint32_t>(system + 16, s.os_build);
  out.put<std::uint32_t>(system + 20, kPlatformLinux);
  out.put<std::uint32_t>(system + 24, csd);
  for (std::size_t i = 0; i < 3; ++i)
    out.put<std::uint32_t>(static_cast<std::uint32_t>(system + 32 + 4 * i), s.cpu_vendor[i]);
  out.put<std::uint32_t>(system + 44, s.cpu_version);
  out.put<std::uint32_t>(system + 48, s.cpu_features);
  enter(kSystemInfoStream, {static_cast<std::uint32_t>(kSystemInfoSize), system});

  // Misc information: the process id.
  out.align(16);
  const auto misc = out.reserve(24);
  out.put<std::uint32_t>(misc, 24);
  out.put<std::uint32_t>(misc + 4, 1);  // the process id is set
  out.put<std::uint32_t>(misc + 8, dump.pid);
  enter(kMiscInfoStream, {24, misc});

  enter(kLinuxMapsStream, out.add_blob(dump.proc_maps));
  enter(kLinuxProcStatusStream, out.add_blob(dump.proc_status));
  return out.take();
}

}  // namespace crash_capture
