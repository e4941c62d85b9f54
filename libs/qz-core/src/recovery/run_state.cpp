#include "qz_core/recovery/run_state.hpp"

#include "record_text.hpp"

namespace qz_core::recovery {

namespace vj = velto_json;
using vj::Absent;
using vj::field;

velto_base::Result<RunState> run_state_from_json(std::string_view text) {
  using R = RunState;
  return qz_core::detail::read_fields_text<R>(
      text, "struct RunState", field("clean", &R::clean, vj::as_bool, Absent::Required),
      field("pid", &R::pid, vj::as_u32, Absent::Required),
      field("started_at", &R::started_at, vj::as_string, Absent::Required),
      field("version", &R::version, vj::as_string, Absent::Required));
}

}  // namespace qz_core::recovery
