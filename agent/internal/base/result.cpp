/*
 * Prints the error's message to stderr and aborts, so Result's checked() never dereferences an
 * empty optional.
 */
#include "agent/internal/base/result.h"

#include <cstdio>
#include <cstdlib>

namespace agent::base::result_internal {

void DieOnValueOfError(const Error& error) {
  std::fprintf(stderr, "Result::value() called on an error: %s\n", error.Message().c_str());
  std::abort();
}

}  // namespace agent::base::result_internal
