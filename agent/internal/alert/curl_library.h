// libcurl, loaded when the first alert is sent rather than at start: the
// agent links no HTTP library, and one that never alerts never maps it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "agent/internal/base/result.h"

namespace agent::alert {

// The libcurl functions the notifier calls, resolved from the loaded library.
// The library stays loaded for the life of the process (a resolver thread
// that a finished transfer left behind may still run its code).
struct CurlLibrary {
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// Loads `library` (a file name looked up the way the dynamic loader does, or
// a path), resolves every function above and runs curl_global_init, once per
// name for the life of the process; later calls return the same table.
// Thread-safe. A failure is not remembered: the next call tries again.
// Error: "loading <library>: <the loader's reason>".
base::Result<const CurlLibrary*> LoadCurlLibrary(const std::string& library);

}  // namespace agent::alert
