#pragma once

// Test builds only: the opener and the file dialogs answer from files the tests name, so an
// end-to-end test sees what the page asked for without a browser or a dialog on the screen.
//   VELTO_TEST_OPENED_URLS=FILE     every opened address is appended to FILE, one a line
//   VELTO_TEST_DIALOG_ANSWERS=FILE  each dialog takes the first line of FILE as its answer and
//                                   removes it: a path, a JSON list of paths, or "cancel" (none;
//                                   also when FILE has no line left); the options it was given
//                                   are appended to FILE.log, one JSON text a line
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"

namespace shell::shell_commands::test_hooks {

std::optional<std::filesystem::path> opened_urls_file();
velto_base::Status record_opened_url(const std::filesystem::path& file, std::string_view url);

std::optional<std::filesystem::path> dialog_answers_file();
// The next answer (empty: cancelled), after the options are logged.
velto_base::Result<std::vector<std::string>> next_dialog_answer(const std::filesystem::path& file,
                                                                std::string_view options_json);

}  // namespace shell::shell_commands::test_hooks
