#include "agent/internal/alert/curl_library.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/internal/base/shared_library.h"

namespace agent::alert {

namespace {

using base::Error;

struct Loaded {
  CurlLibrary functions;
  std::unique_ptr<base::SharedLibrary> library;
};

// Opens `library`, fills the table and initialises libcurl.
base::Result<Loaded> open(const std::string& library) {
  auto opened = base::SharedLibrary::Open(library);
  if (!opened) return opened.error();
  const base::SharedLibrary& lib = **opened;
  CurlLibrary f{};
  decltype(&::curl_global_init) global_init = nullptr;
  Error err = lib.Resolve("curl_global_init", global_init);
  if (!err) err = lib.Resolve("curl_url", f.url);
  if (!err) err = lib.Resolve("curl_url_cleanup", f.url_cleanup);
  if (!err) err = lib.Resolve("curl_url_set", f.url_set);
  if (!err) err = lib.Resolve("curl_url_strerror", f.url_strerror);
  if (!err) err = lib.Resolve("curl_slist_append", f.slist_append);
  if (!err) err = lib.Resolve("curl_slist_free_all", f.slist_free_all);
  if (!err) err = lib.Resolve("curl_easy_init", f.easy_init);
  if (!err) err = lib.Resolve("curl_easy_cleanup", f.easy_cleanup);
  if (!err) err = lib.Resolve("curl_easy_setopt", f.easy_setopt);
  if (!err) err = lib.Resolve("curl_easy_getinfo", f.easy_getinfo);
  if (!err) err = lib.Resolve("curl_easy_strerror", f.easy_strerror);
  if (!err) err = lib.Resolve("curl_multi_init", f.multi_init);
  if (!err) err = lib.Resolve("curl_multi_cleanup", f.multi_cleanup);
  if (!err) err = lib.Resolve("curl_multi_add_handle", f.multi_add_handle);
  if (!err) err = lib.Resolve("curl_multi_remove_handle", f.multi_remove_handle);
  if (!err) err = lib.Resolve("curl_multi_perform", f.multi_perform);
  if (!err) err = lib.Resolve("curl_multi_poll", f.multi_poll);
  if (!err) err = lib.Resolve("curl_multi_wakeup", f.multi_wakeup);
  if (!err) err = lib.Resolve("curl_multi_info_read", f.multi_info_read);
  if (!err) err = lib.Resolve("curl_multi_strerror", f.multi_strerror);
  if (err) return err;
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::Wrap("loading " + library,
                       Error::New(std::string("curl_global_init: ") + f.easy_strerror(rc)));
  }
  return Loaded{f, std::move(*opened)};
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurlLibrary(const std::string& library) {
  static std::mutex mu;
  // Never destroyed, so never closed: not even at exit, when a resolver
  // thread that a finished transfer left behind may still run its code.
  static auto& loaded = *new std::map<std::string, Loaded>();  // nodes never move
  const std::lock_guard lock(mu);
  if (const auto it = loaded.find(library); it != loaded.end()) return &it->second.functions;
  auto opened = open(library);
  if (!opened) return opened.error();
  return &loaded.emplace(library, std::move(*opened)).first->second.functions;
}

}  // namespace agent::alert
