// The SNMPv3 authentication and privacy protocols: the words of the
// configuration become these, and the poller speaks them. Header only, so
// that the configuration names them without linking the poller.
#pragma once

#include <cstdint>

namespace agent::collector {

enum class SNMPAuthProtocol : std::uint8_t { kNone, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };
// AES-192 and AES-256 extend a short localised key as the Blumenthal draft
// does (what Debian's snmpd means by AES-192 and AES-256).
enum class SNMPPrivProtocol : std::uint8_t { kNone, kAES128, kAES192, kAES256 };

}  // namespace agent::collector
