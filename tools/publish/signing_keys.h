#pragma once

#include <string>
#include <vector>

#include "publishing/signer.h"

namespace jorv::publish {

// The private keys of a command's repeated key option, each read once. When none is
// an Ed25519 key, prints one warning line on standard error: the old scheme alone can
// be rewritten and forged. Throws EUsageError for none, Error for an unusable file.
std::vector<TSigningKey> ReadSigningKeys(const std::vector<std::string>& files,
                                         const char* option);

}  // namespace jorv::publish
