/*
 * Wraps the dynamic loader: Open ties a dlopen handle to an object whose destructor closes it, and
 * failures become errors that name the library. A resolved function must not be called after the
 * library is unloaded.
 */
#include "agent/internal/base/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace agent::base {

namespace {

// The loader's reason for the last failure on this thread.
std::string loaderError(std::string fallback) {
  const char* reason = dlerror();
  return reason != nullptr ? std::string(reason) : std::move(fallback);
}

Error loadingError(const std::string& name, std::string why) {
  return Error::Wrap("loading " + name, Error::New(std::move(why)));
}

}  // namespace

Result<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return loadingError(name, loaderError("cannot open the library"));
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(name, handle));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

Error SharedLibrary::resolve(const char* symbol, void** address) const {
  // Clears any older loader error, so that the reason read below belongs to this lookup; a null
  // address without a reason gets the fallback text.
  dlerror();
  *address = dlsym(handle_, symbol);
  if (*address == nullptr) {
    return loadingError(name_, loaderError(std::string("undefined symbol: ") + symbol));
  }
  return {};
}

}  // namespace agent::base
