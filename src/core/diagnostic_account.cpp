#include "core/diagnostic_account.h"

#include <algorithm>
#include <cstdlib>

#include "core/text.h"

namespace sonvale {

bool is_account_code(std::string_view text) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), is_ascii_alnum);
}

const char* read_diagnostic_account() { return std::getenv(kDiagnosticAccountVariable); }

}  // namespace sonvale
