// Mutual-TLS material for the control-plane connection, checked before gRPC
// sees it. Internal to package sync.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/internal/base/result.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/config/config.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace agent::sync {

// The PEM texts handed to gRPC, each rebuilt from what parsed.
struct TLSMaterial {
  std::string root_certs_pem;    // every CA certificate that parsed, in file order
  std::string cert_chain_pem;    // every CERTIFICATE block of client_cert, leaf first
  base::Secret private_key_pem;  // the client key, as PKCS #8
};

// The largest credential file read: Debian's whole CA bundle is about
// 200 KiB.
inline constexpr std::size_t kMaxTLSFileSize = std::size_t{16} << 20;  // 16 MiB

// Reads the three files named by `tls` (anew on every call) and checks them.
// Each must be a regular file of at most kMaxTLSFileSize bytes; a FIFO, a
// device or a directory is refused without blocking, as a file that cannot
// be read (base::ReadRegularFile gives the cause). The PEM scan takes time
// linear in the size of the file, whatever it holds.
//   "reading CA cert <quoted path>: <cause>"  the CA file cannot be read
//   "appending CA cert <quoted path> to pool" no certificate in the CA file parsed
//   "loading client cert/key: <cause>"        the client certificate or key
//                                             cannot be read or parsed, or
//                                             they do not match
// CA blocks that are not of type CERTIFICATE, carry PEM headers or do not
// parse are skipped. The key may be PKCS #1, PKCS #8 or SEC 1, unencrypted.
base::Result<TLSMaterial> readTLSMaterial(const config::TLS& tls);

// readTLSMaterial turned into gRPC channel credentials: only the CA
// certificates as trusted roots, the client certificate chain and key
// presented when the server asks for one.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> loadTLSCredentials(const config::TLS& tls);

}  // namespace agent::sync
