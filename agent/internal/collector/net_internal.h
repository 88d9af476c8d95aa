// Pieces that both probes build their errors and lookups from.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"

namespace agent::collector {

// The clock of the probes' deadlines: steady, so that a change of the wall
// clock neither ends a wait early nor stretches it.
using Clock = std::chrono::steady_clock;

// "<op>: <base::ErrnoText(err)>", as in "connect: connection refused".
base::Error sysError(const std::string& op, int err);

// "i/o timeout", of kind kTimeout: a wait for an answer ran out.
base::Error timeoutError();

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The resolver's addresses for `host` and `service` (nullptr for none) under
// `hints`, in its order; never empty.
// Error: "lookup <host>: <the resolver's reason>", the reason in the
// resolver's words ("Name or service not known"), or errno's text when the
// resolver failed in a system call.
base::Result<AddressList> lookup(const std::string& host, const char* service,
                                 const addrinfo& hints);

}  // namespace agent::collector
