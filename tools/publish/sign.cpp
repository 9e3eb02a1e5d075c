// jorv-publish sign: writes the signature elements of a launch descriptor.

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "publishing/document_signing.h"
#include "tools/publish/check.h"
#include "tools/publish/command.h"
#include "tools/publish/signing_keys.h"
#include "tools/publish/text_file.h"
#include "tools/publish/trust_folder.h"

namespace jorv::publish {

namespace {

// Parses the command line first, so every option error is an EUsageError raised before the
// descriptor is read. Then it loads the keys, checks the descriptor, optionally names the trust
// version, signs and writes, in that order.
int RunSign(const std::vector<std::string>& arguments) {
  std::vector<std::string> keyFiles;
  std::string output;
  std::string trustFolder;
  std::string input;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--key" || argument == "--output" || argument == "--trust") {
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      // --key may repeat, and its paths are collected in the order given. --output and --trust may
      // each appear once, which the empty-target test below enforces.
      if (argument == "--key") {
        keyFiles.push_back(arguments[++i]);
      } else {
        std::string& target = argument == "--output" ? output : trustFolder;
        if (!target.empty()) throw EUsageError("option " + argument + " given twice");
        target = arguments[++i];
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else if (input.empty()) {
      input = argument;
    } else {
      throw EUsageError("more than one descriptor given: \"" + input + "\" and \"" + argument +
                        "\"");
    }
  }
  if (input.empty()) throw EUsageError("no descriptor given");
  // Key files are loaded before the descriptor, so an unusable key stops the run with nothing
  // written.
  const std::vector<TSigningKey> keys = ReadSigningKeys(keyFiles, "--key");
  std::string text = ReadWholeFile(input);
  // A descriptor with errors is refused here, before any signing, and no output file is created.
  RefuseDescriptorWithErrors(input, text, TDescriptorUse::duAny);
  // The trust attribute is written before signing so that the signature covers it. The keys are
  // passed along so that a key absent from the newest trust version can be refused.
  if (!trustFolder.empty()) text = NameSigningTrust(text, ReadSigningTrust(trustFolder), keys);
  const std::string signedText = SignDescriptorText(text, keys);
  // Without --output the descriptor itself is replaced, through a temporary file renamed over it.
  WriteFileAtomically(output.empty() ? input : output, signedText);
  return 0;
}

const TCommandRegistration kRegistration({
    "sign",
    "--key KEY.pem [--key ...] [--trust FOLDER] [--output FILE] DESCRIPTOR",
    "checks a descriptor, then signs it: its signature elements replaced, the rest kept byte for "
    "byte",
    RunSign,
    "Each Ed25519 key adds a signature over every byte before the signatures; a legacy RSA\n"
    "key adds the old-scheme signature after them, for launchers that know no other.\n"
    "\n"
    "options:\n"
    "  --key KEY.pem   a private key of \"jorv-publish keygen\" (repeatable; at most one legacy)\n"
    "  --trust FOLDER  name the newest trust version of FOLDER (N.xml) in the root\n"
    "                  attribute trust: launchers holding an older one take the versions\n"
    "                  up to it first; a key must belong to that version\n"
    "  --output FILE   write FILE instead of replacing DESCRIPTOR\n"
    "\n"
    "example:\n"
    "  jorv-publish sign --key publisher.pem --trust trust hello.xml\n",
});

}  // namespace

}  // namespace jorv::publish
