// jorv-publish check: what the launcher would trip over in a descriptor, found before
// any user meets it. serve, package and sign run the same check first.

#include "tools/publish/check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "tools/publish/command.h"

namespace jorv::publish {

namespace {

std::string Counted(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "2 errors, 1 warning".
std::string Counts(const std::vector<TDescriptorFinding>& findings) {
  const int errors = ErrorCount(findings);
  return Counted(errors, "error") + ", " +
         Counted(static_cast<int>(findings.size()) - errors, "warning");
}

int RunCheck(const std::vector<std::string>& arguments) {
  std::string descriptor;
  std::string folder;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--files") {
      if (i + 1 >= arguments.size()) throw EUsageError("option --files needs a value");
      folder = arguments[++i];
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else if (descriptor.empty()) {
      descriptor = argument;
    } else {
      throw EUsageError("more than one descriptor given: \"" + descriptor + "\" and \"" + argument +
                  "\"");
    }
  }
  if (descriptor.empty()) throw EUsageError("no descriptor given");
  const std::vector<TDescriptorFinding> findings =
      CheckDescriptorText(ReadWholeFile(descriptor), TDescriptorUse::duAny, folder);
  for (const TDescriptorFinding& finding : findings) {
    std::printf("%s\n", FindingText(descriptor, finding).c_str());
  }
  std::printf("%s: %s\n", descriptor.c_str(), Counts(findings).c_str());
  return ErrorCount(findings) == 0 ? 0 : 1;
}

const TCommandRegistration kRegistration({
    "check",
    "DESCRIPTOR [--files FOLDER]",
    "reports, with line numbers, what the launcher would refuse or misread in a descriptor "
    "(errors) and what is likely not meant (warnings); with --files, also compares every listed "
    "file with FOLDER; exit status 1 when there are errors",
    RunCheck,
    "Each finding is printed as FILE:LINE: error|warning: TEXT, then a line of counts.\n"
    "sign, package and serve run the same check first and refuse a descriptor with errors.\n"
    "\n"
    "options:\n"
    "  --files FOLDER   also compare every listed file with FOLDER (present, size, SHA-1)\n"
    "\n"
    "example:\n"
    "  jorv-publish check --files app hello.xml\n",
});

}  // namespace

void RefuseDescriptorWithErrors(const std::string& file, std::string_view text, TDescriptorUse use,
                                const std::string& filesFolder) {
  const std::vector<TDescriptorFinding> findings = CheckDescriptorText(text, use, filesFolder);
  for (const TDescriptorFinding& finding : findings) {
    std::fprintf(stderr, "%s\n", FindingText(file, finding).c_str());
  }
  if (ErrorCount(findings) > 0) {
    throw Error("refused the descriptor \"" + file + "\": " + Counts(findings) +
                " (see above; jorv-publish check tells the same)");
  }
}

}  // namespace jorv::publish
