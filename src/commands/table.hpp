#pragma once

// The commands of the page: every name with the context its body takes, its arguments in the
// order they are decoded, and whether it runs on the command thread or as a task.

#include <cstddef>
#include <span>
#include <string_view>

namespace app::commands {

// What a body takes before its arguments.
enum class Context { None, State, App, AppState };

enum class Runs { Sync, Async };

// How an argument is read from its key.
enum class ArgKind {
  Text,
  OptionalText,
  Real,
  Bool,
  OptionalBool,
  OptionalJson,
  Texts,
  SourceOrderEntries,
  TradeNotes,
  AccountAlias,
  SourceAlias,
  ClipFilter,
  Settings,
  RetroClipRequest,
  TradovateSettings,
  SortKey,
  SortDir,
  AccountMaskMode,
  Environment,
};

// "text", "optional text", ..., "ClipFilter", ... as the table names the kinds.
std::string_view arg_kind_text(ArgKind kind);
// An optional kind: absent when the key is missing or null.
bool arg_kind_optional(ArgKind kind);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandRow {
  std::string_view name;
  Context context;
  std::span<const ArgSpec> args;
  Runs runs;
};

// The 92 rows, sorted by name.
std::span<const CommandRow> command_table();

// The row of exactly this name (bytes compared, nothing trimmed), or null.
const CommandRow* find_command(std::string_view name);

}  // namespace app::commands
