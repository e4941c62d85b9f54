#include "shell/updater/update_check.hpp"

#include "velto_json/writer.hpp"

namespace shell::updater {

std::string offer_json(const std::optional<UpdateOffer>& offer) {
  if (!offer) return "null";
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("version")
      .string(offer->version)
      .key("currentVersion")
      .string(offer->current_version)
      .key("date")
      .string_or_null(offer->date)
      .key("body")
      .string(offer->body)
      .end_object();
  return out;
}

}  // namespace shell::updater
