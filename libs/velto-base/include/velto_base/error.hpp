#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto_base {

// What an error's code counts in.
enum class ErrorDomain : std::uint8_t {
  None,        // no code
  Errno,       // an errno value (or a std::error_code of the generic or system category)
  Sqlite,      // an extended SQLite result code
  Http,        // an HTTP status
  Kind,        // an enum of the module that made the error
  Curl,        // a libcurl CURLcode
  PulseAudio,  // a PulseAudio error (pa_strerror)
  Ffmpeg,      // an FFmpeg AVERROR value
  Hresult,     // a Windows HRESULT, kept where an interface takes its codes from the Windows API
  Other,       // a std::error_code of a category none of these names
};

// An error with a chain of context texts, outermost first. Its display is the outermost text
// ("open sqlite"); its long form joins every text with ": " ("open sqlite: unable to open").
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : texts_{std::move(message)} {}
  // A code always comes with what it counts in, so no caller reads an SQLite code as an errno.
  Error(std::string message, int code, ErrorDomain domain)
      : texts_{std::move(message)}, code_(code), domain_(domain) {}

  // Wraps this error in an outer step's text; the code of the innermost cause is kept.
  Error context(std::string outer) && {
    texts_.insert(texts_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost text.
  const std::string& message() const {
    static const std::string empty;
    return texts_.empty() ? empty : texts_.front();
  }
  // Every text, outermost first, joined with ": ".
  std::string chain() const;
  // The texts below the outermost one, joined with ": " (empty when there are none).
  std::string causes() const;
  const std::vector<std::string>& texts() const { return texts_; }
  // The innermost text, where the failure began.
  const std::string& root_cause() const {
    static const std::string empty;
    return texts_.empty() ? empty : texts_.back();
  }

  // A number the creator may attach for callers that classify failures, and what it counts in
  // (errno, an SQLite code, an HTTP status, a module's own kind). 0 when none was given.
  int code() const { return code_; }
  ErrorDomain domain() const { return domain_; }
  Error& with_code(int code, ErrorDomain domain) & {
    code_ = code;
    domain_ = domain;
    return *this;
  }
  Error with_code(int code, ErrorDomain domain) && {
    code_ = code;
    domain_ = domain;
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> texts_;
  int code_ = 0;
  ErrorDomain domain_ = ErrorDomain::None;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, int code, ErrorDomain domain) {
  return std::unexpected<Error>(Error(std::move(message), code, domain));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The system's text of an errno value. Thread-safe, unlike std::strerror.
std::string errno_text(int err);
// An error whose text is the system's text of `err` and whose code is `err` (domain Errno).
Error os_error(int err);
// The same from a std::error_code: its message and value; domain Errno for the generic and
// system categories, else Other.
Error os_error(const std::error_code& ec);
// An error from an errno value: "{what}: {text}", with the errno as its code.
Error errno_error(std::string_view what, int err);

}  // namespace velto_base

// Displays the outermost text; "{:#}" gives the whole chain.
template <>
struct fmt::formatter<velto_base::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const velto_base::Error& e, Ctx& ctx) const {
    return alternate ? fmt::format_to(ctx.out(), "{}", e.chain())
                     : fmt::format_to(ctx.out(), "{}", e.message());
  }
};

// Propagation helpers (GNU statement expressions, which g++ and clang both accept).
//   auto db = VELTO_TRY(open_connection(path));
//   VELTO_TRY(write_all(fd, bytes));                        // for Result<void> too
//   auto x = VELTO_TRY_CTX(parse(text), "parse settings");  // adds a context text on failure
// Use them as a whole statement or the whole right-hand side, never inside a braced initializer or
// beside other operands: g++ does not destroy what an enclosing expression had already built when
// the statement expression returns early.
#define VELTO_TRY(expr)                                                        \
  ({                                                                           \
    auto&& velto_try_result_ = (expr);                                         \
    if (!velto_try_result_) return std::unexpected(velto_try_result_.error()); \
    ::velto_base::detail::take(std::move(velto_try_result_));                  \
  })

#define VELTO_TRY_CTX(expr, ctx_text)                                                            \
  ({                                                                                             \
    auto&& velto_try_result_ = (expr);                                                           \
    if (!velto_try_result_) return std::unexpected(velto_try_result_.error().context(ctx_text)); \
    ::velto_base::detail::take(std::move(velto_try_result_));                                    \
  })

namespace velto_base::detail {
template <class T, class E>
T take(std::expected<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void take(std::expected<void, E>&&) {}
}  // namespace velto_base::detail
