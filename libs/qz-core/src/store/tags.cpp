#include <algorithm>
#include <array>

#include "qz_core/store/tags.hpp"
#include "store/db.hpp"
#include "velto_base/uuid.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

constexpr std::array<std::string_view, 8> kPalette = {"rose", "amber",  "lime",  "emerald",
                                                      "sky",  "violet", "slate", "pink"};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<std::int64_t> count(Connection& conn, std::string_view sql, std::initializer_list<Value> params) {
  auto n = VELTO_TRY(query_optional(conn, sql, params, [](const Statement& row) { return row.integer(0); }));
  return n.value_or(0);
}

Result<std::string> trimmed_name(std::string_view name) {
  std::string_view trimmed = velto_unicode::trim(name);
  if (trimmed.empty()) return velto_base::fail("tag name cannot be empty");
  return std::string(trimmed);
}

Status check_color(std::string_view color) {
  if (!valid_tag_color(color)) return velto_base::fail("invalid tag color: " + std::string(color));
  return {};
}

}  // namespace

void write_json(velto_json::Writer& w, const Tag& t) {
  w.begin_object()
      .key("id")
      .string(t.id)
      .key("name")
      .string(t.name)
      .key("color")
      .string(t.color)
      .end_object();
}

Result<Tag> read_tag(const Statement& row, int first_col) {
  Tag t;
  t.id = VELTO_TRY(row.text(first_col));
  t.name = VELTO_TRY(row.text(first_col + 1));
  t.color = VELTO_TRY(row.text(first_col + 2));
  return t;
}

bool valid_tag_color(std::string_view color) {
  if (std::find(kPalette.begin(), kPalette.end(), color) != kPalette.end()) return true;
  if (color.size() != 4 && color.size() != 7) return false;
  return color[0] == '#' && std::all_of(color.begin() + 1, color.end(), is_hex_digit);
}

Result<Tag> create_tag(Store& store, std::string_view name, std::string_view color) {
  // Each check in a statement of its own: an early return from inside a braced initializer
  // leaks the members already built.
  std::string trimmed = VELTO_TRY(trimmed_name(name));
  VELTO_TRY(check_color(color));
  Tag tag{velto_base::uuid_v4(), std::move(trimmed), std::string(color)};
  std::string created_at = to_rfc3339(store.now());
  return store.with_lock([&](Connection& conn) -> Result<Tag> {
    auto same =
        VELTO_TRY(count(conn, "SELECT COUNT(*) FROM tags WHERE name = ?1 COLLATE NOCASE", {tag.name}));
    if (same > 0) return velto_base::fail("tag already exists: " + tag.name);
    auto position = VELTO_TRY(count(conn, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tags", {}));
    VELTO_TRY(execute(conn,
                      "INSERT INTO tags (id, name, color, sort_order, created_at)\n"
                      "  VALUES (?1, ?2, ?3, ?4, ?5)",
                      {tag.id, tag.name, tag.color, position, created_at}));
    return tag;
  });
}

Status update_tag(Store& store, std::string_view id, const std::optional<std::string>& name,
                  const std::optional<std::string>& color) {
  return store.with_lock([&](Connection& conn) -> Status {
    if (color) {
      VELTO_TRY(check_color(*color));
      VELTO_TRY(execute(conn, "UPDATE tags SET color = ?2 WHERE id = ?1", {id, *color}));
    }
    if (name) {
      std::string trimmed = VELTO_TRY(trimmed_name(*name));
      auto same = VELTO_TRY(count(
          conn, "SELECT COUNT(*) FROM tags WHERE name = ?1 COLLATE NOCASE AND id <> ?2", {trimmed, id}));
      if (same > 0) return velto_base::fail("tag already exists: " + trimmed);
      VELTO_TRY(execute(conn, "UPDATE tags SET name = ?2 WHERE id = ?1", {id, trimmed}));
    }
    return {};
  });
}

Status delete_tag(Store& store, std::string_view id) {
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    VELTO_TRY(execute(conn, "DELETE FROM trade_tags WHERE tag_id = ?1", {id}));
    VELTO_TRY(execute(conn, "DELETE FROM tags WHERE id = ?1", {id}));
    return txn.commit();
  });
}

Result<std::vector<Tag>> list_tags(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_rows(conn,
                      "SELECT id, name, color FROM tags ORDER BY sort_order ASC, name COLLATE NOCASE ASC", {},
                      [](const Statement& row) -> Result<Tag> { return read_tag(row, 0); });
  });
}

Result<std::int64_t> tag_usage(Store& store, std::string_view id) {
  return store.with_lock([&](Connection& conn) {
    return count(conn, "SELECT COUNT(*) FROM trade_tags WHERE tag_id = ?1", {id});
  });
}

Status set_trade_tags(Store& store, std::string_view trade_id, const std::vector<std::string>& tag_ids) {
  std::vector<std::string_view> ids;
  for (const auto& id : tag_ids) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    VELTO_TRY(execute(conn, "DELETE FROM trade_tags WHERE trade_id = ?1", {trade_id}));
    for (std::string_view id : ids) {
      VELTO_TRY(execute(conn,
                        "INSERT OR IGNORE INTO trade_tags (trade_id, tag_id)\n"
                        "  SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM tags WHERE id = ?2)",
                        {trade_id, id}));
    }
    return txn.commit();
  });
}

}  // namespace qz_core::store
