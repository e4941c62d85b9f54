#pragma once

// The trader's tags: a name and a colour each, attached to trades many to many. Names are
// unique without regard to ASCII letter case; a new tag goes after the last one in display order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/store/store.hpp"
#include "velto_json/writer.hpp"

namespace qz_core::store {

struct Tag {
  std::string id;     // version-4 UUID
  std::string name;   // trimmed, never empty
  std::string color;  // as the caller gave it, valid_tag_color
  friend bool operator==(const Tag&, const Tag&) = default;
};

// {"id","name","color"}.
void write_json(velto_json::Writer& w, const Tag& t);

// The tag in three text columns (id, name, color) starting at `first_col`.
Result<Tag> read_tag(const Statement& row, int first_col);

// One of "rose", "amber", "lime", "emerald", "sky", "violet", "slate", "pink", or "#" and exactly
// 3 or 6 hexadecimal digits.
bool valid_tag_color(std::string_view color);

// Fails with "tag name cannot be empty" (tested first), "invalid tag color: " + the colour as
// given, or "tag already exists: " + the trimmed name.
Result<Tag> create_tag(Store& store, std::string_view name, std::string_view color);
// The colour is checked and written first, then the name: a refused name leaves the new colour
// written. An unknown id changes nothing.
Status update_tag(Store& store, std::string_view id, const std::optional<std::string>& name,
                  const std::optional<std::string>& color);
// Removes the tag from every trade, then the tag, in one transaction.
Status delete_tag(Store& store, std::string_view id);
// In display order, then by name without regard to ASCII case.
Result<std::vector<Tag>> list_tags(Store& store);
// The number of trades carrying the tag.
Result<std::int64_t> tag_usage(Store& store, std::string_view id);
// The trade's tags become the given ones (repeats and ids of no tag dropped), all or nothing.
Status set_trade_tags(Store& store, std::string_view trade_id, const std::vector<std::string>& tag_ids);

}  // namespace qz_core::store
