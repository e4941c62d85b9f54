#pragma once

// A minidump in the MDMP format that minidump readers (debuggers, stack walkers) open: system
// information, the thread list with every thread's registers and stack, the module list, the
// exception and the memory list, plus the Linux maps and status texts as extra streams.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace crash_capture {

// The x86-64 registers a minidump thread context holds.
struct Amd64Registers {
  std::uint64_t rax = 0, rcx = 0, rdx = 0, rbx = 0, rsp = 0, rbp = 0, rsi = 0, rdi = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  std::uint64_t rip = 0;
  std::uint32_t eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  // The FXSAVE area (x87, MXCSR, XMM0-15); all zero when unknown.
  std::array<std::uint8_t, 512> fxsave{};
};

struct MemoryRange {
  std::uint64_t start = 0;
  std::string bytes;
};

struct DumpThread {
  std::uint32_t tid = 0;
  Amd64Registers registers;
  MemoryRange stack;
};

struct DumpModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
  std::string build_id;  // the ELF build id bytes; empty when the file has none
};

struct DumpException {
  std::uint32_t tid = 0;
  std::uint32_t signal = 0;   // the exception code: the signal number
  std::uint32_t si_code = 0;  // the exception flags: the signal's si_code
  std::uint64_t address = 0;  // the faulting address (si_addr)
  Amd64Registers registers;   // the thread's registers at the fault
};

struct DumpSystem {
  std::uint8_t processors = 1;
  std::uint32_t os_major = 0, os_minor = 0, os_build = 0;
  std::string os_version;  // "Linux 6.1.0 #1 SMP ... x86_64"
  std::array<std::uint32_t, 3> cpu_vendor{};
  std::uint32_t cpu_version = 0, cpu_features = 0;
};

struct Dump {
  std::uint32_t time = 0;  // seconds since the epoch
  std::uint32_t pid = 0;
  DumpSystem system;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  DumpException exception;
  std::string proc_maps;    // /proc/PID/maps, as read
  std::string proc_status;  // /proc/PID/status, as read
};

// Stream types of the format (and of the Linux extension streams).
inline constexpr std::uint32_t kThreadListStream = 3;
inline constexpr std::uint32_t kModuleListStream = 4;
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kExceptionStream = 6;
inline constexpr std::uint32_t kSystemInfoStream = 7;
inline constexpr std::uint32_t kMiscInfoStream = 15;
inline constexpr std::uint32_t kLinuxProcStatusStream = 0x47670005;
inline constexpr std::uint32_t kLinuxMapsStream = 0x47670009;

// The file's bytes, little-endian.
std::string minidump_bytes(const Dump& dump);

}  // namespace crash_capture
