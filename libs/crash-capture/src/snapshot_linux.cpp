#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "crash_capture/snapshot.hpp"

namespace crash_capture {
namespace {

// Below the stack pointer: the red zone the code may still be using.
constexpr std::uint64_t kRedZone = 128;
constexpr std::uint64_t kMaxStack = 256 * 1024;

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  std::string path;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Mapping m;
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset, dev,
                    &inode, &consumed) < 6)
      continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.inode = inode;
    if (consumed > 0 && static_cast<std::size_t>(consumed) <= line.size()) m.path = line.substr(consumed);
    out.push_back(std::move(m));
  }
  return out;
}

bool is_elf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[SELFMAG] = {};
  const bool elf = ::pread(fd, magic, sizeof magic, 0) == SELFMAG && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
  ::close(fd);
  return elf;
}

// The NT_GNU_BUILD_ID note of an ELF file, or empty.
std::string build_id_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string id;
  Elf64_Ehdr eh{};
  if (::pread(fd, &eh, sizeof eh, 0) == sizeof eh && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum < 256) {
    for (unsigned i = 0; i < eh.e_phnum && id.empty(); ++i) {
      Elf64_Phdr ph{};
      if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != sizeof ph) break;
      if (ph.p_type != PT_NOTE || ph.p_filesz > 64 * 1024) continue;
      std::string notes(ph.p_filesz, '\0');
      if (::pread(fd, notes.data(), notes.size(), static_cast<off_t>(ph.p_offset)) !=
          static_cast<ssize_t>(notes.size()))
        continue;
      for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
        Elf64_Nhdr nh{};
        std::memcpy(&nh, notes.data() + at, sizeof nh);
        const std::size_t name_at = at + sizeof nh;
        const std::size_t desc_at = name_at + ((nh.n_namesz + 3) & ~3u);
        const std::size_t next = desc_at + ((nh.n_descsz + 3) & ~3u);
        if (next > notes.size()) break;
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
            notes.compare(name_at, 4, std::string("GNU\0", 4)) == 0) {
          id = notes.substr(desc_at, nh.n_descsz);
          break;
        }
        at = next;
      }
    }
  }
  ::close(fd);
  return id;
}

// One module per mapped file: from its first mapping to the end of its last.
std::vector<DumpModule> modules_of(const std::vector<Mapping>& maps) {
  std::vector<DumpModule> out;
  for (const Mapping& m : maps) {
    if (m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
    if (!out.empty() && out.back().path == m.path && m.start >= out.back().base) {
      out.back().size = m.end - out.back().base;
      continue;
    }
    if (m.offset != 0) continue;  // a later part of a file whose start is not mapped here
    out.push_back(DumpModule{m.start, m.end - m.start, m.path, ""});
  }
  // Fonts, caches and shared memory are mapped files too, but no code.
  std::erase_if(out, [](const DumpModule& m) { return !is_elf(m.path); });
  for (DumpModule& m : out)
    m.build_id = build_id_of(m.path);
  return out;
}

Amd64Registers from_user_regs(const user_regs_struct& r, const user_fpregs_struct* fp) {
  Amd64Registers out;
  out.rax = r.rax, out.rcx = r.rcx, out.rdx = r.rdx, out.rbx = r.rbx, out.rsp = r.rsp, out.rbp = r.rbp;
  out.rsi = r.rsi, out.rdi = r.rdi, out.r8 = r.r8, out.r9 = r.r9, out.r10 = r.r10, out.r11 = r.r11;
  out.r12 = r.r12, out.r13 = r.r13, out.r14 = r.r14, out.r15 = r.r15, out.rip = r.rip;
  out.eflags = static_cast<std::uint32_t>(r.eflags);
  out.cs = static_cast<std::uint16_t>(r.cs), out.ds = static_cast<std::uint16_t>(r.ds);
  out.es = static_cast<std::uint16_t>(r.es), out.fs = static_cast<std::uint16_t>(r.fs);
  out.gs = static_cast<std::uint16_t>(r.gs), out.ss = static_cast<std::uint16_t>(r.ss);
  if (fp != nullptr) std::memcpy(out.fxsave.data(), fp, std::min(sizeof *fp, out.fxsave.size()));
  return out;
}

// The registers the kernel saved at the fault (mcontext order: r8-r15, rdi, rsi, rbp, rbx, rdx,
// rax, rcx, rsp, rip, eflags, cs|gs|fs); the segments it does not save come from `base`.
Amd64Registers from_fault(const FaultContext& f, const Amd64Registers& base) {
  Amd64Registers out = base;
  const std::uint64_t* g = f.gregs;
  out.r8 = g[0], out.r9 = g[1], out.r10 = g[2], out.r11 = g[3], out.r12 = g[4], out.r13 = g[5];
  out.r14 = g[6], out.r15 = g[7], out.rdi = g[8], out.rsi = g[9], out.rbp = g[10], out.rbx = g[11];
  out.rdx = g[12], out.rax = g[13], out.rcx = g[14], out.rsp = g[15], out.rip = g[16];
  out.eflags = static_cast<std::uint32_t>(g[17]);
  out.cs = static_cast<std::uint16_t>(g[18] & 0xffff);
  if (f.has_fxsave != 0) std::memcpy(out.fxsave.data(), f.fxsave, out.fxsave.size());
  return out;
}

MemoryRange read_stack(int mem_fd, const std::vector<Mapping>& maps, std::uint64_t sp) {
  MemoryRange range;
  const auto it =
      std::find_if(maps.begin(), maps.end(), [&](const Mapping& m) { return sp >= m.start && sp < m.end; });
  if (it == maps.end()) return range;
  const std::uint64_t start = std::max(it->start, (sp - kRedZone) & ~std::uint64_t{15});
  const std::uint64_t end = std::min(it->end, start + kMaxStack);
  range.bytes.resize(end - start);
  const ssize_t n = ::pread(mem_fd, range.bytes.data(), range.bytes.size(), static_cast<off_t>(start));
  range.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  range.start = range.bytes.empty() ? 0 : start;
  return range;
}

DumpSystem system_facts() {
  DumpSystem s;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  s.processors = static_cast<std::uint8_t>(std::clamp(cpus, 1L, 255L));
  utsname u{};
  if (::uname(&u) == 0) {
    s.os_version = fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine);
    unsigned major = 0, minor = 0, build = 0;
    (void)std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    s.os_major = major, s.os_minor = minor, s.os_build = build;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) != 0) s.cpu_vendor = {b, d, c};
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    s.cpu_version = a;
    s.cpu_features = d;
  }
  return s;
}

std::vector<std::uint32_t> threads_of(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long tid = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<std::uint32_t>(tid));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

bool attach(std::uint32_t tid) {
  if (::ptrace(PTRACE_ATTACH, static_cast<pid_t>(tid), nullptr, nullptr) != 0) return false;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(static_cast<pid_t>(tid), &status, __WALL);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<pid_t>(tid) && WIFSTOPPED(status);
  }
}

}  // namespace

Result<Dump> snapshot_process(std::uint32_t pid, const FaultContext& fault) {
  Dump dump;
  dump.time = static_cast<std::uint32_t>(std::time(nullptr));
  dump.pid = pid;
  dump.system = system_facts();
  std::vector<std::uint32_t> attached;
  int last_error = 0;
  for (const std::uint32_t tid : threads_of(pid)) {
    if (attach(tid)) {
      attached.push_back(tid);
    } else {
      last_error = errno;
    }
  }
  if (attached.empty())
    return velto_base::fail(fmt::format("attach to process {}: {}", pid, velto_base::errno_text(last_error)));

  dump.proc_maps = read_text(fmt::format("/proc/{}/maps", pid));
  dump.proc_status = read_text(fmt::format("/proc/{}/status", pid));
  const std::vector<Mapping> maps = parse_maps(dump.proc_maps);
  const int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  for (const std::uint32_t tid : attached) {
    user_regs_struct regs{};
    iovec iov{&regs, sizeof regs};
    if (::ptrace(PTRACE_GETREGSET, static_cast<pid_t>(tid), NT_PRSTATUS, &iov) != 0) continue;
    user_fpregs_struct fp{};
    iovec fiov{&fp, sizeof fp};
    const bool have_fp = ::ptrace(PTRACE_GETREGSET, static_cast<pid_t>(tid), NT_PRFPREG, &fiov) == 0;
    DumpThread thread;
    thread.tid = tid;
    thread.registers = from_user_regs(regs, have_fp ? &fp : nullptr);
    // The faulting thread sits in its signal handler now: what counts is where it faulted.
    if (tid == fault.tid) {
      thread.registers = from_fault(fault, thread.registers);
      dump.exception.registers = thread.registers;
    }
    if (mem >= 0) thread.stack = read_stack(mem, maps, thread.registers.rsp);
    dump.threads.push_back(std::move(thread));
  }
  if (mem >= 0) ::close(mem);
  for (const std::uint32_t tid : attached)
    (void)::ptrace(PTRACE_DETACH, static_cast<pid_t>(tid), nullptr, nullptr);

  const bool faulting_seen = std::any_of(dump.threads.begin(), dump.threads.end(),
                                         [&](const DumpThread& t) { return t.tid == fault.tid; });
  if (!faulting_seen) dump.exception.registers = from_fault(fault, Amd64Registers{});
  dump.modules = modules_of(maps);
  dump.exception.tid = fault.tid;
  dump.exception.signal = static_cast<std::uint32_t>(fault.signal);
  dump.exception.si_code = static_cast<std::uint32_t>(fault.si_code);
  dump.exception.address = fault.address;
  return dump;
}

}  // namespace crash_capture
