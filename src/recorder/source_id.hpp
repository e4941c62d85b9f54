#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The source ids of a recording: "monitor-{N}", "window:{hwnd}", "audio-desktop", "audio-mic".
namespace app::recorder {

inline constexpr std::string_view kMonitorPrefix = "monitor-";
inline constexpr std::string_view kWindowPrefix = "window:";
inline constexpr std::string_view kAudioDesktop = "audio-desktop";
inline constexpr std::string_view kAudioMic = "audio-mic";

// Any id beginning with "audio-".
bool is_audio_source_id(std::string_view id);

// Decimal integers as the ids carry them: an optional sign ("+" only for the unsigned form), then
// one or more digits, within range; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits);
std::optional<std::int64_t> parse_signed(std::string_view digits);

// N of "monitor-{N}" and H of "window:{H}"; nullopt for another prefix or a rest that does not
// parse.
std::optional<std::uint64_t> monitor_index_of(std::string_view id);
std::optional<std::int64_t> window_handle_of(std::string_view id);

}  // namespace app::recorder
