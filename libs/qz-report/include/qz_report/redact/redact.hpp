#pragma once

// Taking user names out of the texts that go into a diagnostic report.

#include <string>
#include <string_view>

namespace qz_report::redact {

// The Windows rule: after "users" (any ASCII case, no word boundary needed) and a separator ('/'
// or '\'), the segment up to the next same separator (or the end) becomes "<redacted>"; an empty
// segment stays. One pass, left to right; nothing else changes.
std::string redact_user_paths(std::string_view text);

// Who runs Velto, as the texts may name them.
struct UserContext {
  std::string home;   // $HOME
  std::string login;  // the login name
};
// $HOME and the login name of this process (redact_posix.cpp).
UserContext current_user();

// The rules of this platform and of JSON-escaped text: the path component after "/home/" (and
// after "\/home\/"), the component after "users" and an escaped separator ("\\" or "\/"), the
// user's home folder wherever it stands as a path, and the login name as a whole word each
// become "<redacted>". A component ends at a separator, a quote, white space or punctuation
// that no folder name of a user holds.
std::string redact_user_names(std::string_view text, const UserContext& user);

// Every rule for a report's text entries: the connector's rules for accounts and people (values
// of JSON keys naming an account or a person, e-mail addresses), redact_user_paths,
// redact_user_names, then the token rule of the connector's logs (three dot-joined runs become
// "<redacted-token>"). Logs written before frames were logged without names come out clean too.
std::string redact_report_text(std::string_view text, const UserContext& user);

}  // namespace qz_report::redact
