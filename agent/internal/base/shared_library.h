// Shared libraries opened at run time, for the optional or short-lived parts
// of the agent: a library opened this way costs nothing until it is needed
// and, once let go, nothing after.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"

namespace agent::base {

// An open library; closed when destroyed. The loader counts the opens of one
// file, so the library stays mapped until the last SharedLibrary on it goes.
class SharedLibrary {
 public:
  // Opens `name` (a file name looked up the way the dynamic loader does, or a
  // path) with every symbol bound at once.
  // Error: "loading <name>: <the loader's reason>".
  static Result<std::unique_ptr<SharedLibrary>> Open(const std::string& name);

  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Resolves the function `symbol` into `out`.
  // Error: "loading <name>: <the loader's reason>".
  template <class Fn>
  Error Resolve(const char* symbol, Fn& out) const {
    void* address = nullptr;
    if (Error err = resolve(symbol, &address); !err.ok()) return err;
    out = reinterpret_cast<Fn>(address);
    return {};
  }

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  Error resolve(const char* symbol, void** address) const;

  std::string name_;
  void* handle_;
};

}  // namespace agent::base

// A table of functions resolved from one SharedLibrary, each function named
// once in an X-macro list of X(prefix, name) entries for the function
// <prefix><name>, so that a member and the symbol it is resolved from
// cannot differ:
//   #define FOO_FUNCTIONS(X) X(foo_, open) X(foo_, close)
//   struct Libfoo { VANDREL_SHARED_LIBRARY_TABLE(FOO_FUNCTIONS) };
// declares the members `open` and `close`, typed as &::foo_open and
// &::foo_close and null at first, and
//   base::Error ResolveFrom(const base::SharedLibrary& library);
// which resolves them in list order and stops at the first that fails.
#define VANDREL_SHARED_LIBRARY_TABLE(LIST)                                                 \
  LIST(VANDREL_SHARED_LIBRARY_MEMBER_)                                                     \
  ::agent::base::Error ResolveFrom(const ::agent::base::SharedLibrary& vandrel_library_) { \
    ::agent::base::Error vandrel_err_;                                                     \
    LIST(VANDREL_SHARED_LIBRARY_RESOLVE_)                                                  \
    return vandrel_err_;                                                                   \
  }
#define VANDREL_SHARED_LIBRARY_MEMBER_(prefix, name) decltype(&::prefix##name) name = nullptr;
#define VANDREL_SHARED_LIBRARY_RESOLVE_(prefix, name) \
  if (vandrel_err_.ok()) vandrel_err_ = vandrel_library_.Resolve(#prefix #name, name);
