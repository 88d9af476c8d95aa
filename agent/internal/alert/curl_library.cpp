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
  if (!opened.ok()) return opened.error();
  const base::SharedLibrary& lib = **opened;
  CurlLibrary f{};
  decltype(&::curl_global_init) global_init = nullptr;
  Error err = lib.Resolve("curl_global_init", global_init);
  if (err.ok()) err = f.ResolveFrom(lib);
  if (!err.ok()) return err;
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
  if (!opened.ok()) return opened.error();
  return &loaded.emplace(library, std::move(*opened)).first->second.functions;
}

}  // namespace agent::alert
