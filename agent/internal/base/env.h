// The process environment as a seam: code that reads a variable takes a
// Getenv, the process's own by default, so that a test gives its own values
// without changing the environment that other threads read.
#pragma once

#include <cstdlib>
#include <functional>

namespace agent::base {

// Reads an environment variable: nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;

// The process environment, the agent's Getenv.
inline const char* ProcessEnv(const char* name) { return std::getenv(name); }

}  // namespace agent::base
