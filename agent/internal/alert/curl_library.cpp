#include "agent/internal/alert/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

namespace agent::alert {

namespace {

using base::Error;

// The loader's reason for the last failure on this thread.
std::string loaderError(const char* fallback) {
  const char* reason = dlerror();
  return reason != nullptr ? reason : fallback;
}

// Resolves the function `name` into `out`; on failure leaves the reason in
// `why`.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& why) {
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    why = loaderError((std::string("undefined symbol: ") + name).c_str());
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

// Opens `library` and fills the table; the handle stays open on success.
Error open(const std::string& library, CurlLibrary& lib) {
  const auto failed = [&](std::string why) {
    return Error::Wrap("loading " + library, Error::New(std::move(why)));
  };
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failed(loaderError("cannot open the library"));

  decltype(&::curl_global_init) global_init = nullptr;
  std::string why;
  const bool resolved = resolve(handle, "curl_global_init", global_init, why) &&
                        resolve(handle, "curl_url", lib.url, why) &&
                        resolve(handle, "curl_url_cleanup", lib.url_cleanup, why) &&
                        resolve(handle, "curl_url_set", lib.url_set, why) &&
                        resolve(handle, "curl_url_strerror", lib.url_strerror, why) &&
                        resolve(handle, "curl_slist_append", lib.slist_append, why) &&
                        resolve(handle, "curl_slist_free_all", lib.slist_free_all, why) &&
                        resolve(handle, "curl_easy_init", lib.easy_init, why) &&
                        resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, why) &&
                        resolve(handle, "curl_easy_setopt", lib.easy_setopt, why) &&
                        resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, why) &&
                        resolve(handle, "curl_easy_strerror", lib.easy_strerror, why) &&
                        resolve(handle, "curl_multi_init", lib.multi_init, why) &&
                        resolve(handle, "curl_multi_cleanup", lib.multi_cleanup, why) &&
                        resolve(handle, "curl_multi_add_handle", lib.multi_add_handle, why) &&
                        resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle, why) &&
                        resolve(handle, "curl_multi_perform", lib.multi_perform, why) &&
                        resolve(handle, "curl_multi_poll", lib.multi_poll, why) &&
                        resolve(handle, "curl_multi_wakeup", lib.multi_wakeup, why) &&
                        resolve(handle, "curl_multi_info_read", lib.multi_info_read, why) &&
                        resolve(handle, "curl_multi_strerror", lib.multi_strerror, why);
  if (resolved) {
    if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return failed(std::string("curl_global_init: ") + lib.easy_strerror(rc));
    }
    return {};
  }
  dlclose(handle);
  return failed(std::move(why));
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurlLibrary(const std::string& library) {
  static std::mutex mu;
  static std::map<std::string, CurlLibrary> loaded;  // nodes never move
  const std::lock_guard lock(mu);
  if (const auto it = loaded.find(library); it != loaded.end()) return &it->second;
  CurlLibrary lib{};
  if (Error err = open(library, lib)) return err;
  return &loaded.emplace(library, lib).first->second;
}

}  // namespace agent::alert
