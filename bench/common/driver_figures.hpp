#pragma once

// What the benchmarks that drive the program through a script share: quoting for the shell, and
// the figures such a script prints as one line "FIGURES {...}", a flat object of numbers.

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the command (its stderr with its stdout) and reads its figures; what it printed last is
// in the error when it gave none.
inline std::map<std::string, double> driver_figures(const std::string& command, const std::string& what) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start the " + what);
  std::string out;
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
    out += buf.data();
  const auto at = out.find("FIGURES {");
  if (at == std::string::npos)
    throw std::runtime_error("the " + what + " gave no figures:\n" +
                             out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
  const std::string line = out.substr(at, out.find('\n', at) - at);
  std::map<std::string, double> figures;
  const std::regex pair(R"re("([a-zA-Z_]+)":(-?[0-9.eE+-]+))re");
  for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
    figures[(*it)[1]] = std::stod((*it)[2]);
  return figures;
}
