#pragma once

#include <string>
#include <string_view>

namespace tradovate_connector::session {

// A copy of a received frame's text fit for the log: string and number values of JSON keys that
// name an account or a person (any ASCII case of "account", "name" or "mail" in the key) and
// e-mail addresses become <redacted>, tokens of three dot-joined runs of at least 8 token
// characters become <redacted-token>, and identifiers of letters, hyphen and digit groups keep
// only their letters ("ABCD-123456-01" is "ABCD-<redacted>"). One pass, left to right;
// everything outside the replaced parts keeps its bytes. Linear in the text's length.
std::string redact(std::string_view text);

// The token rule alone: a response body on its way to a log keeps everything but its tokens.
std::string redact_tokens(std::string_view text);

// The rules for accounts and people alone (keyed values and e-mail addresses): what a report
// takes out of logs that may hold frames.
std::string redact_people(std::string_view text);

}  // namespace tradovate_connector::session
