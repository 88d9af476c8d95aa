// The agent's version text, fixed at build time from the project version in
// the top-level CMakeLists.txt, which also versions the package and the man
// page. Link agent::version to get it.
#pragma once

namespace agent::version {

#ifndef VANDREL_VERSION
#error "VANDREL_VERSION is not set: link the agent::version target"
#endif

inline constexpr const char* Version = VANDREL_VERSION;

}  // namespace agent::version
