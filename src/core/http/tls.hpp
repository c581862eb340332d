// TLS trust shared by every client of the application (libcurl requests and Beast streams).
//
// The system's trust anchors are always used and peers are always verified. For tests, one extra
// PEM file of trust anchors can be added on top: `set_extra_ca_file`, or the environment variable
// VF_TEST_EXTRA_CA_FILE read on first use. Release builds leave it empty.
#pragma once

#include <string>

#include "core/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace vf::http {

inline constexpr const char* kExtraCaFileVar = "VF_TEST_EXTRA_CA_FILE";

// The extra trust anchor file, empty for none.
std::string extra_ca_file();
void set_extra_ca_file(std::string path);

// Loads the system's trust anchors and the extra file (when set) into `ctx` and turns on peer
// verification. Fails when the extra file cannot be read.
Status configure_client_trust(SSL_CTX* ctx);
// Adds only the extra file (when set) to the store of `ctx`; for contexts whose system anchors
// are already loaded (libcurl's).
Status add_extra_trust(SSL_CTX* ctx);

}  // namespace vf::http
