// What the page reads back: reals, the empty notes record and the marker as answers write them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qz_core/store/markers.hpp"
#include "velto_json/writer.hpp"

namespace {

std::string real(double x) {
  std::string out;
  velto_json::Writer(out).number(x);
  return out;
}

}  // namespace

TEST(AnswerRecords, RealsAreShortestWithTheirPointAndNonFiniteIsNull) {
  const std::pair<double, const char*> cases[] = {
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e-5, "0.00001"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [x, text] : cases)
    EXPECT_EQ(real(x), text) << x;
}

TEST(AnswerRecords, RecordsWriteEveryKeyInOrder) {
  std::string notes;
  velto_json::Writer w(notes);
  qz_core::store::write_json(w, qz_core::store::TradeNotes{});
  EXPECT_EQ(notes,
            R"({"general_assessment":null,"entry_exit":null,"emotions":null,"process_vs_outcome":null,)"
            R"("learning":null,"mood_rating":null})");

  std::string marker;
  velto_json::Writer m(marker);
  qz_core::store::write_json(m, qz_core::store::Marker{.id = "m1",
                                                       .ts = "2026-01-02T03:04:05Z",
                                                       .note = std::nullopt,
                                                       .clipped = false,
                                                       .created_at = "2026-01-02T03:04:05.5Z"});
  EXPECT_EQ(marker, R"({"id":"m1","ts":"2026-01-02T03:04:05Z","note":null,"clipped":false,)"
                    R"("created_at":"2026-01-02T03:04:05.5Z"})");
}
