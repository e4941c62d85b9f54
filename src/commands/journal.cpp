#include "commands/journal.hpp"

#include <fmt/format.h>

#include "commands/day.hpp"
#include "commands/lists.hpp"

#include "qz_core/footage/scan.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/list.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/tags.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/local_time.hpp"
#include "velto_time/time.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::commands {

namespace {

namespace store = qz_core::store;
namespace settings = qz_core::settings;
using velto_json::Writer;

Answer done(const velto_base::Status& s) {
  return s ? Answer::null() : Answer::from(s.error());
}

// The value written by its own writer, or the error's outermost message.
template <class T, class Write>
Answer written(const velto_base::Result<T>& r, Write write) {
  if (!r) return Answer::from(r.error());
  std::string out;
  Writer w(out);
  write(w, *r);
  return Answer::json(std::move(out));
}

template <class T>
void write_list(Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items)
    write_json(w, item);
  w.end_array();
}

template <class T>
Answer list_answer(const velto_base::Result<std::vector<T>>& r) {
  return written(r, [](Writer& w, const std::vector<T>& v) { write_list(w, v); });
}

void write_optional_real(Writer& w, const std::optional<double>& x) {
  if (x)
    w.number(*x);
  else
    w.null();
}

void write_baselines(Writer& w, const store::TradeBaselines& b) {
  w.begin_object().key("trades").integer(b.trades);
  w.key("avg_size");
  write_optional_real(w, b.avg_size);
  w.key("avg_hold_secs");
  write_optional_real(w, b.avg_hold_secs);
  w.key("avg_pnl_points");
  write_optional_real(w, b.avg_pnl_points);
  w.key("win_rate");
  write_optional_real(w, b.win_rate);
  w.key("avg_mfe_points");
  write_optional_real(w, b.avg_mfe_points);
  w.key("avg_mae_points");
  write_optional_real(w, b.avg_mae_points);
  w.end_object();
}

// The UTC range of the argument's local day, or the rejection.
std::expected<std::pair<velto_time::Instant, velto_time::Instant>, std::string> day_range(const Call& c) {
  const std::string& text = c.args.get<std::string>("date");
  auto day = parse_day(text);
  if (!day) return std::unexpected(fmt::format("bad date {}: {}", text, day.error()));
  return qz_core::footage::local_day_range(*day);
}

void write_footage_day(Writer& w, const std::vector<qz_core::footage::FootageSource>& sources) {
  w.begin_object().key("sources").begin_array();
  for (const auto& s : sources) {
    w.begin_object().key("source_id").string(s.source_id).key("spans").begin_array();
    for (const auto& span : s.spans)
      w.begin_object()
          .key("session_id")
          .string(span.session_id)
          .key("start_ts")
          .string(velto_time::to_rfc3339_z(span.start_ts))
          .key("end_ts")
          .string(velto_time::to_rfc3339_z(span.end_ts))
          .end_object();
    w.end_array().key("label").string_or_null(s.label).end_object();
  }
  w.end_array().end_object();
}

// The display form: folder names are bytes, the page's JSON is UTF-8.
std::string display_text(const std::filesystem::path& p) {
  return velto_unicode::from_utf8_lossy(p.native());
}

// The folder that holds `p`; a path without one unchanged.
std::string parent_text(const std::filesystem::path& p) {
  const auto parent = p.parent_path();
  return display_text(parent.empty() ? p : parent);
}

}  // namespace

void bind_journal_commands(Door& door, std::shared_ptr<const JournalContext> ctx) {
  const auto s = [ctx]() -> store::Store& { return *ctx->store; };
  using Texts = std::vector<std::string>;
  using OptText = std::optional<std::string>;

  door.bind("update_marker", [s](const Call& c) {
    return done(store::update_marker(s(), c.args.get<std::string>("id"), c.args.get<OptText>("note"),
                                     c.args.get<std::optional<bool>>("clipped")));
  });
  door.bind("add_moment_tag", [s](const Call& c) {
    return written(store::add_moment_tag(s(), c.args.get<std::string>("tradeId"), c.args.get<double>("tSecs"),
                                         c.args.get<std::string>("label")),
                   [](Writer& w, const store::MomentTag& m) { store::write_json(w, m); });
  });
  door.bind("list_moment_tags", [s](const Call& c) {
    return list_answer(store::list_moment_tags(s(), c.args.get<std::string>("tradeId")));
  });
  door.bind("delete_moment_tag", [s](const Call& c) {
    return done(store::delete_moment_tag(s(), c.args.get<std::string>("id")));
  });
  door.bind("set_trade_tags", [s](const Call& c) {
    return done(store::set_trade_tags(s(), c.args.get<std::string>("tradeId"), c.args.get<Texts>("tagIds")));
  });
  door.bind("list_tags", [s](const Call&) { return list_answer(store::list_tags(s())); });
  door.bind("create_tag", [s](const Call& c) {
    return written(store::create_tag(s(), c.args.get<std::string>("name"), c.args.get<std::string>("color")),
                   [](Writer& w, const store::Tag& t) { store::write_json(w, t); });
  });
  door.bind("update_tag", [s](const Call& c) {
    return done(store::update_tag(s(), c.args.get<std::string>("id"), c.args.get<OptText>("name"),
                                  c.args.get<OptText>("color")));
  });
  door.bind("delete_tag",
            [s](const Call& c) { return done(store::delete_tag(s(), c.args.get<std::string>("id"))); });
  door.bind("tag_usage", [s](const Call& c) {
    return written(store::tag_usage(s(), c.args.get<std::string>("id")),
                   [](Writer& w, std::int64_t n) { w.integer(n); });
  });
  door.bind("get_trade_notes", [s](const Call& c) {
    // A trade without notes answers the record with every key null, never null itself.
    return written(store::get_trade_notes(s(), c.args.get<std::string>("tradeId")),
                   [](Writer& w, const std::optional<store::TradeNotes>& n) {
                     store::write_json(w, n.value_or(store::TradeNotes{}));
                   });
  });
  door.bind("set_trade_notes", [s](const Call& c) {
    return done(store::set_trade_notes(s(), c.args.get<std::string>("tradeId"),
                                       c.args.get<store::TradeNotes>("notes")));
  });
  door.bind("mark_trade_watched", [s](const Call& c) {
    return done(store::mark_trade_watched(s(), c.args.get<std::string>("tradeId")));
  });
  door.bind("trade_baselines", [s](const Call& c) {
    return written(
        store::trade_baselines(s(), c.args.get<OptText>("instrumentRoot"), c.args.get<OptText>("account")),
        write_baselines);
  });
  door.bind("list_account_aliases",
            [s](const Call&) { return list_answer(store::load_account_aliases(s())); });
  door.bind("set_account_alias", [s](const Call& c) {
    return done(store::set_account_alias(s(), c.args.get<settings::AccountAlias>("alias")));
  });
  door.bind("set_account_tags", [s](const Call& c) {
    return done(store::set_account_tags(s(), c.args.get<std::string>("account"), c.args.get<Texts>("tags")));
  });
  door.bind("set_account_mask", [s](const Call& c) {
    return done(store::set_account_mask(s(), c.args.get<bool>("mask"),
                                        c.args.get<settings::AccountMaskMode>("mode")));
  });
  door.bind("list_source_aliases", [s](const Call&) { return list_answer(store::load_source_aliases(s())); });
  door.bind("set_source_alias", [s](const Call& c) {
    return done(store::set_source_alias(s(), c.args.get<settings::SourceAlias>("alias")));
  });
  door.bind("delete_source_alias", [s](const Call& c) {
    return done(store::delete_source_alias(s(), c.args.get<std::string>("id")));
  });
  door.bind("saved_source_order", [s](const Call&) { return list_answer(store::load_source_order(s())); });
  door.bind("set_source_order", [s](const Call& c) {
    return done(store::set_source_order(s(), c.args.get<std::vector<settings::SourceOrderEntry>>("entries")));
  });
  door.bind("clear_source_order", [s](const Call&) { return done(store::clear_source_order(s())); });
  door.bind("get_storage_paths", [ctx](const Call&) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .key("app_data")
        .string(display_text(ctx->data_root))
        .key("raw_footage")
        .string(parent_text(ctx->sessions_dir))
        .key("final_clips")
        .string(parent_text(ctx->clips_dir))
        .end_object();
    return Answer::json(std::move(out));
  });
  door.bind("list_footage_days", [ctx](const Call&) {
    return written(qz_core::footage::recorded_days(ctx->sessions_dir),
                   [](Writer& w, const std::vector<velto_time::CivilDate>& days) {
                     w.begin_array();
                     for (const auto& text : day_texts(days))
                       w.string(text);
                     w.end_array();
                   });
  });
  door.bind("list_markers", [s](const Call& c) {
    auto range = day_range(c);
    if (!range) return Answer::failure(std::move(range.error()));
    return list_answer(store::list_markers_between(s(), range->first, range->second));
  });
  door.bind("delete_marker",
            [s](const Call& c) { return done(store::delete_marker(s(), c.args.get<std::string>("id"))); });
  door.bind("list_footage", [ctx, s](const Call& c) {
    auto range = day_range(c);
    if (!range) return Answer::failure(std::move(range.error()));
    // Without readable aliases the labels fall back to what the footage says.
    const auto aliases = store::load_source_aliases(s()).value_or(std::vector<settings::SourceAlias>{});
    return written(qz_core::footage::scan_footage(ctx->sessions_dir, range->first, range->second, aliases),
                   write_footage_day);
  });
  door.bind("list_trades", [s](const Call& c) {
    // The page asks again every few seconds: an unchanged journal answers the kept text.
    auto kept =
        store::list_trades_kept(s(), c.args.get<store::ClipFilter>("filter"),
                                c.args.get<store::SortKey>("sortKey"), c.args.get<store::SortDir>("sortDir"));
    if (!kept) return Answer::from(kept.error());
    return Answer::kept(std::move(kept->text), std::move(kept->tag));
  });
  door.bind("list_accounts", [s](const Call&) {
    return written(store::list_accounts(s()), [](Writer& w, const std::vector<std::string>& accounts) {
      w.begin_array();
      for (const auto& a : accounts)
        w.string(a);
      w.end_array();
    });
  });
  door.bind("reveal_clip_folder", [ctx](const Call& c) {
    if (!ctx->reveal) return Answer::failure("revealing files is not available");
    return done(ctx->reveal(c.args.get<std::string>("path")));
  });
}

}  // namespace app::commands
