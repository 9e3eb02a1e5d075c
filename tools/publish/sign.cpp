// jorv-publish sign: writes the signature element of a launch descriptor.

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "publishing/document_signing.h"
#include "tools/publish/check.h"
#include "tools/publish/command.h"
#include "tools/publish/text_file.h"

namespace jorv::publish {

namespace {

int RunSign(const std::vector<std::string>& arguments) {
  std::string key;
  std::string output;
  std::string input;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--key" || argument == "--output") {
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      (argument == "--key" ? key : output) = arguments[++i];
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else if (input.empty()) {
      input = argument;
    } else {
      throw EUsageError("more than one descriptor given: \"" + input + "\" and \"" + argument +
                        "\"");
    }
  }
  if (key.empty()) throw EUsageError("no private key given (--key KEY.pem)");
  if (input.empty()) throw EUsageError("no descriptor given");
  const TSigningKey signingKey(key);
  const std::string text = ReadWholeFile(input);
  RefuseDescriptorWithErrors(input, text, TDescriptorUse::duAny);
  const std::string signedText = SignDescriptorText(text, signingKey);
  WriteFileAtomically(output.empty() ? input : output, signedText);
  return 0;
}

const TCommandRegistration kRegistration({
    "sign",
    "--key KEY.pem [--output FILE] DESCRIPTOR",
    "checks a descriptor, then signs it: sets its signature element, the rest kept byte for byte",
    RunSign,
    "options:\n"
    "  --key KEY.pem   the private key of \"jorv-publish keygen\"\n"
    "  --output FILE   write FILE instead of replacing DESCRIPTOR\n"
    "\n"
    "example:\n"
    "  jorv-publish sign --key private.pem hello.xml\n",
});

}  // namespace

}  // namespace jorv::publish
