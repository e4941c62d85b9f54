#include <algorithm>

#include "qz_core/store/settings.hpp"
#include "store/settings_rmw.hpp"
#include "velto_base/uuid.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

// Trimmed, blanks dropped, one per lower-case form (the first spelling given stays).
std::vector<std::string> cleaned_tags(std::vector<std::string> tags) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (auto& tag : tags) {
    std::string_view trimmed = velto_unicode::trim(tag);
    if (trimmed.empty()) continue;
    std::string folded = velto_unicode::to_lower(trimmed);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(std::move(folded));
    out.emplace_back(trimmed);
  }
  return out;
}

std::string id_or_new(std::string id) {
  return detail::is_blank(id) ? velto_base::uuid_v4() : std::move(id);
}

// Takes the account's first alias out of the list, with every other alias of the account.
std::optional<settings::AccountAlias> take_account(std::vector<settings::AccountAlias>& aliases,
                                                   std::string_view account) {
  std::optional<settings::AccountAlias> found;
  auto it = std::find_if(aliases.begin(), aliases.end(),
                         [&](const settings::AccountAlias& a) { return a.account == account; });
  if (it != aliases.end()) found = *it;
  std::erase_if(aliases, [&](const settings::AccountAlias& a) { return a.account == account; });
  return found;
}

}  // namespace

Status set_account_mask(Store& store, bool mask, settings::AccountMaskMode mode) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    s.mask_accounts = mask;
    s.account_mask_mode = mode;
    return true;
  }));
}

Status set_account_tags(Store& store, std::string_view account, std::vector<std::string> tags) {
  std::vector<std::string> cleaned = cleaned_tags(std::move(tags));
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    std::optional<settings::AccountAlias> found = take_account(s.account_aliases, account);
    if (!found) {
      if (!cleaned.empty())
        s.account_aliases.push_back({velto_base::uuid_v4(), std::string(account), "", cleaned});
    } else if (!cleaned.empty() || !found->nickname.empty()) {
      s.account_aliases.push_back(
          {id_or_new(std::move(found->id)), std::string(account), std::move(found->nickname), cleaned});
    }
    return true;
  }));
}

Status set_account_alias(Store& store, settings::AccountAlias alias) {
  alias.nickname = std::string(velto_unicode::trim(alias.nickname));
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    std::optional<settings::AccountAlias> found = take_account(s.account_aliases, alias.account);
    std::vector<std::string> kept_tags = found ? found->tags : std::vector<std::string>{};
    if (alias.nickname.empty() && kept_tags.empty()) return true;
    s.account_aliases.push_back({id_or_new(alias.id), alias.account, alias.nickname, std::move(kept_tags)});
    return true;
  }));
}

Result<std::vector<settings::AccountAlias>> load_account_aliases(Store& store) {
  auto s = VELTO_TRY(load_settings(store));
  return std::move(s.account_aliases);
}

Status set_last_whats_new(Store& store, std::string_view version) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    s.last_whats_new_version = std::string(version);
    return true;
  }));
}

Status replace_refused_hotkey(Store& store, std::string_view refused, std::string_view kept) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    if (s.tag_hotkey != refused) return false;
    s.tag_hotkey = std::string(kept);
    return true;
  }));
}

Status add_setup_offered(Store& store, const std::vector<std::string>& platforms) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    auto& offered = s.setup_offered_platforms;
    for (const auto& p : platforms) {
      if (std::find(offered.begin(), offered.end(), p) == offered.end()) offered.push_back(p);
    }
    return true;
  }));
}

}  // namespace qz_core::store
