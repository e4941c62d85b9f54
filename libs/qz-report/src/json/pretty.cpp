#include "json/pretty.hpp"

#include "velto_json/writer.hpp"

namespace qz_report::json {

namespace {

void indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const velto_json::Value& v, int depth) {
  using Kind = velto_json::Value::Kind;
  if (v.kind() == Kind::Array) {
    const auto& elements = v.elements();
    if (elements.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      indent(out, depth + 1);
      write(out, elements[i], depth + 1);
      out += i + 1 < elements.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += "]";
    return;
  }
  if (v.kind() == Kind::Object) {
    const auto& members = v.members();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(out, depth + 1);
      velto_json::write_string(out, members[i].key);
      out += ": ";
      write(out, members[i].value, depth + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += "}";
    return;
  }
  velto_json::write_value(out, v);
}

}  // namespace

std::string to_pretty(const velto_json::Value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace qz_report::json
