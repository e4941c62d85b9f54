#include "app/page_commands.hpp"

#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace app {

velto_base::Result<qz_core::store::Marker> drop_marker(AppHandle& handle, AppState& state) {
  if (!state.recording_active() || !state.core.store) {
    std::string payload = "{\"kind\":\"source-lost\",\"detail\":";
    velto_json::write_string(payload, kNothingToMark);
    payload += '}';
    (void)handle.emit(kWarningEvent, payload);
    return velto_base::fail(std::string(kNothingToMark));
  }
  auto marker =
      VELTO_TRY(qz_core::store::insert_marker(*state.core.store, velto_time::Instant::now(), std::nullopt));
  (void)handle.emit("marker-added", marker_json(marker));
  return marker;
}

std::string marker_json(const qz_core::store::Marker& marker) {
  std::string out;
  velto_json::Writer w(out);
  qz_core::store::write_json(w, marker);
  return out;
}

}  // namespace app
