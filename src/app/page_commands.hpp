#pragma once

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "qz_core/store/markers.hpp"
#include "velto_base/error.hpp"

namespace app {

// The body of the marker command and hotkey: a marker at the current time, announced with
// "marker-added". With nothing recording it emits the warning event (kind "source-lost") and
// fails with its detail.
velto_base::Result<qz_core::store::Marker> drop_marker(AppHandle& handle, AppState& state);
// The marker as the page reads it.
std::string marker_json(const qz_core::store::Marker& marker);

}  // namespace app
