// libcurl, loaded when the first alert is sent rather than at start: the
// agent links no HTTP library, and one that never alerts never maps it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "agent/internal/base/result.h"

namespace agent::alert {

// The libcurl functions the notifier calls, each named once, as X(name)
// for the function curl_<name>: the table below and the lookups that fill
// it are both made from this list, so that a member and the symbol it is
// resolved from cannot differ. Looked up in this order.
#define VANDREL_CURL_FUNCTIONS(X) \
  X(url)                          \
  X(url_cleanup)                  \
  X(url_set)                      \
  X(url_strerror)                 \
  X(slist_append)                 \
  X(slist_free_all)               \
  X(easy_init)                    \
  X(easy_cleanup)                 \
  X(easy_setopt)                  \
  X(easy_getinfo)                 \
  X(easy_strerror)                \
  X(multi_init)                   \
  X(multi_cleanup)                \
  X(multi_add_handle)             \
  X(multi_remove_handle)          \
  X(multi_perform)                \
  X(multi_poll)                   \
  X(multi_wakeup)                 \
  X(multi_info_read)              \
  X(multi_strerror)

// The functions resolved from the loaded library. The library stays loaded
// for the life of the process (a resolver thread that a finished transfer
// left behind may still run its code).
struct CurlLibrary {
#define VANDREL_CURL_MEMBER(name) decltype(&::curl_##name) name;
  VANDREL_CURL_FUNCTIONS(VANDREL_CURL_MEMBER)
#undef VANDREL_CURL_MEMBER
};

// Loads `library` (a file name looked up the way the dynamic loader does, or
// a path), resolves every function above and runs curl_global_init, once per
// name for the life of the process; later calls return the same table.
// Thread-safe. A failure is not remembered: the next call tries again.
// Error: "loading <library>: <the loader's reason>".
base::Result<const CurlLibrary*> LoadCurlLibrary(const std::string& library);

}  // namespace agent::alert
