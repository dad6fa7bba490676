#pragma once

#include <string_view>

namespace sonvale {

// The environment variable whose value, when it is an account code, replaces the receiver's own
// account code: in the Mi Connect record as it stands, in the control protocol's device
// information once white space is trimmed from both ends. Each reader applies its own rule.
inline constexpr char kDiagnosticAccountVariable[] = "QUARNET_SONVALE_DIAGNOSTIC_ACCOUNT_ID";

// An account code: exactly three bytes, each an ASCII letter or digit.
bool is_account_code(std::string_view text);

// The variable's value as the process environment holds it at this call, or nullptr when it is
// unset; not validated. Read afresh at every call, so that a value set between two packet builds
// is seen by the second. The text stays valid until the environment is next changed.
const char* read_diagnostic_account();

}  // namespace sonvale
