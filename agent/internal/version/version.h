// The agent's version text, fixed at build time from the project version in
// the top-level CMakeLists.txt, which also versions the package and the man
// page, and the name of the processor architecture the agent is built for
// ("amd64", "arm64", "386", else "unknown"), which the top-level
// CMakeLists.txt reads from the compiler's target. Link agent::version to
// get them.
#pragma once

#include <string_view>

namespace agent::version {

#if !defined(VANDREL_VERSION) || !defined(VANDREL_ARCH)
#error "VANDREL_VERSION or VANDREL_ARCH is not set: link the agent::version target"
#endif

inline constexpr const char* Version = VANDREL_VERSION;
inline constexpr const char* Arch = VANDREL_ARCH;

// The same name from the target this file is compiled for: a build whose
// flags give some files another target than the one CMake read fails here.
#if defined(__x86_64__)
static_assert(std::string_view(Arch) == "amd64", "VANDREL_ARCH is not the compiler's target");
#elif defined(__aarch64__)
static_assert(std::string_view(Arch) == "arm64", "VANDREL_ARCH is not the compiler's target");
#elif defined(__i386__)
static_assert(std::string_view(Arch) == "386", "VANDREL_ARCH is not the compiler's target");
#else
static_assert(std::string_view(Arch) == "unknown", "VANDREL_ARCH is not the compiler's target");
#endif

}  // namespace agent::version
