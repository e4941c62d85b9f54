#pragma once

// Which of the platform's deployments the connector talks to, and its name: in the stored link
// settings, in fill ids and in the log. A header of its own, free of the connector's other
// dependencies, so that the settings that store the choice can name it too.

#include <cstdint>
#include <string_view>

namespace tradovate_connector {

enum class Environment : std::uint8_t { Demo, Live, Staging };

// "demo", "live", "staging".
constexpr std::string_view environment_text(Environment env) {
  switch (env) {
    case Environment::Demo:
      return "demo";
    case Environment::Live:
      return "live";
    case Environment::Staging:
      return "staging";
  }
  return "demo";
}

}  // namespace tradovate_connector
