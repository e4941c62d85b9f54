#include "velto_base/backtrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include <fmt/format.h>

namespace velto_base {

std::string capture_backtrace(int skip_frames) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  int shown = 0;
  for (int i = 1 + skip_frames; i < n; ++i) {
    Dl_info info{};
    std::string symbol = "<unknown>";
    std::string module = "?";
    std::uintptr_t offset = 0;
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_fname) module = info.dli_fname;
      offset = reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        symbol = (status == 0 && demangled) ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    out += fmt::format("{:4}: {}\n             at {}+{:#x}\n", shown++, symbol, module, offset);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velto_base
