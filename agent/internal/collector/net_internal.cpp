/*
 * Turns system and resolver failures into the error texts of the network probes, and wraps a
 * resolved address list so that it frees itself.
 */
#include "agent/internal/collector/net_internal.h"

#include <cerrno>

#include "agent/internal/base/sys.h"

namespace agent::collector {

base::Error sysError(const std::string& op, int err) {
  return base::Error::New(op + ": " + base::ErrnoText(err));
}

base::Error timeoutError() { return base::Error::New("i/o timeout", base::ErrorKind::kTimeout); }

base::Result<AddressList> lookup(const std::string& host, const char* service,
                                 const addrinfo& hints) {
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service, &hints, &list);
  if (rc != 0) {
    // errno carries the reason only for EAI_SYSTEM, and is read at once, before another call can
    // change it.
    const std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc);
    return base::Error::New("lookup " + host + ": " + why);
  }
  return AddressList(list, &::freeaddrinfo);
}

}  // namespace agent::collector
