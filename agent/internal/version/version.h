// The agent's version text, fixed at build time.
#pragma once

namespace agent::version {

#ifndef VANDREL_VERSION
#define VANDREL_VERSION "0.1.0"
#endif

inline constexpr const char* Version = VANDREL_VERSION;

}  // namespace agent::version
