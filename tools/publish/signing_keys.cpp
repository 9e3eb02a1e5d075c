/*
 * Turns the key paths of a repeated option into signing keys, one per path in order, and warns
 * when only the old scheme will be written.
 */
#include "tools/publish/signing_keys.h"

#include <algorithm>
#include <cstdio>

#include "tools/publish/command.h"

namespace jorv::publish {

std::vector<TSigningKey> ReadSigningKeys(const std::vector<std::string>& files,
                                         const char* option) {
  if (files.empty()) throw EUsageError(std::string("no signing key given (") + option + " KEY.pem)");
  std::vector<TSigningKey> keys;
  for (const std::string& file : files) keys.emplace_back(file);
  // Checked only after every key has loaded, so an unusable file fails before any warning. The
  // warning does not stop signing.
  if (std::none_of(keys.begin(), keys.end(), [](const TSigningKey& key) { return key.IsEd25519(); })) {
    std::fprintf(stderr,
                 "warning: only a legacy RSA key given, so only the old signature scheme is "
                 "written; it can be rewritten and forged (docs/publishing.md, \"The old scheme "
                 "and moving off it\"); add an Ed25519 key\n");
  }
  return keys;
}

}  // namespace jorv::publish
