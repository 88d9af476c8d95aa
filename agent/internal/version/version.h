// The agent's version text, fixed at build time from the project version in
// the top-level CMakeLists.txt, which also versions the package and the man
// page, and the name of the processor architecture the agent is built for
// ("amd64", "arm64", "386", else "unknown"), worked out there as well. Link
// agent::version to get them.
#pragma once

namespace agent::version {

#if !defined(VANDREL_VERSION) || !defined(VANDREL_ARCH)
#error "VANDREL_VERSION or VANDREL_ARCH is not set: link the agent::version target"
#endif

inline constexpr const char* Version = VANDREL_VERSION;
inline constexpr const char* Arch = VANDREL_ARCH;

}  // namespace agent::version
