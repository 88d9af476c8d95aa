// libcurl, loaded when the first alert is sent rather than at start: the
// agent links no HTTP library, and one that never alerts never maps it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "agent/internal/base/result.h"
#include "agent/internal/base/shared_library.h"

namespace agent::alert {

// The libcurl functions the notifier calls, each named once (see
// VANDREL_SHARED_LIBRARY_TABLE). Looked up in this order.
#define VANDREL_CURL_FUNCTIONS(X) \
  X(curl_, url)                   \
  X(curl_, url_cleanup)           \
  X(curl_, url_set)               \
  X(curl_, url_strerror)          \
  X(curl_, slist_append)          \
  X(curl_, slist_free_all)        \
  X(curl_, easy_init)             \
  X(curl_, easy_cleanup)          \
  X(curl_, easy_setopt)           \
  X(curl_, easy_getinfo)          \
  X(curl_, easy_strerror)         \
  X(curl_, multi_init)            \
  X(curl_, multi_cleanup)         \
  X(curl_, multi_add_handle)      \
  X(curl_, multi_remove_handle)   \
  X(curl_, multi_perform)         \
  X(curl_, multi_poll)            \
  X(curl_, multi_wakeup)          \
  X(curl_, multi_info_read)       \
  X(curl_, multi_strerror)

// The functions resolved from the loaded library. The library stays loaded
// for the life of the process (a resolver thread that a finished transfer
// left behind may still run its code).
struct CurlLibrary {
  VANDREL_SHARED_LIBRARY_TABLE(VANDREL_CURL_FUNCTIONS)
};

// Loads `library` (a file name looked up the way the dynamic loader does, or
// a path), resolves every function above and runs curl_global_init, once per
// name for the life of the process; later calls return the same table.
// Thread-safe. A failure is not remembered: the next call tries again.
// Error: "loading <library>: <the loader's reason>".
base::Result<const CurlLibrary*> LoadCurlLibrary(const std::string& library);

}  // namespace agent::alert
