// The process's one SSH server configuration: identification, host key, password check
// and authentication banner.
#pragma once

#include <span>
#include <string>

#include "common/result.h"
#include "ssh/server.h"

namespace cmd {

// Builds the configuration with a new host key. When the key cannot be made or wrapped,
// logs the failure and ends the process with exit code 1.
ssh::ServerConfig buildServerConfig();

// The password check against options user and pass (read at every call). Both are compared
// in constant time and every rejection gives the same error, "password rejected for %q".
wl::Status checkPassword(const ssh::ConnMetadata& meta, std::span<const uint8_t> password);

}  // namespace cmd
