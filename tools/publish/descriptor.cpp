// jorv-publish descriptor: writes an unsigned launch descriptor for a folder.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/strings.h"
#include "format/descriptor_schema.h"
#include "jorv/build_config.h"
#include "publishing/descriptor_check.h"
#include "publishing/xml_writer.h"
#include "tools/publish/command.h"
#include "tools/publish/folder_files.h"
#include "tools/publish/text_file.h"

namespace jorv::publish {

namespace {

// A value given to the files whose names match a pattern ("WORD=PATTERN").
struct TFileRule {
  // The option that gave the rule, kept for error messages.
  std::string Option;
  // The part before the first '='.
  std::string Value;
  // The part after the first '=', matched against listed file names.
  std::string Pattern;
};

// The document's own values are held as the launcher reads them; the files come
// from the folder.
struct TDescriptorOptions {
  // The one positional argument.
  std::string Folder;
  // Empty means standard output.
  std::string Output;
  // Filled directly by the option parser; root text options are written through pointers to
  // members.
  TDescriptorSettings Settings;
  std::vector<std::string> Excludes;
  std::vector<TFileRule> UnpackRules;
  std::vector<TFileRule> ChmodRules;
};

// The root attribute of a published text option "--NAME", or none.
const TRootTextAttribute* RootTextOption(std::string_view option) {
  if (!option.starts_with("--")) return nullptr;
  option.remove_prefix(2);
  for (const TRootTextAttribute& attribute : kRootTextAttributes) {
    if (attribute.Published && attribute.Name == option) return &attribute;
  }
  return nullptr;
}

TFileRule ParseRule(const std::string& option, const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) {
    throw EUsageError(option + " expects VALUE=NAME, got \"" + text + "\"");
  }
  return {option, text.substr(0, equals), text.substr(equals + 1)};
}

// A whole number of days from 1 to 36500, as the launcher reads it.
int ParseOfflineDays(const std::string& text) {
  // Five digits at most with no leading zero, so stoi cannot overflow and "0" is refused here. The
  // range test then refuses values like "99999".
  const bool digits = !text.empty() && text.size() <= 5 && text[0] != '0' &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > 36500) {
    throw EUsageError("--offline-days expects a whole number of days from 1 to 36500, got \"" +
                      text + "\"");
  }
  return std::stoi(text);
}

TDescriptorOptions ParseOptions(const std::vector<std::string>& arguments) {
  TDescriptorOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      return arguments[++i];
    };
    // Published root attributes are checked before the fixed options; repeating such an option
    // keeps its last value.
    if (const TRootTextAttribute* attribute = RootTextOption(argument)) {
      options.Settings.*attribute->Member = value();
    } else if (argument == "--output") {
      options.Output = value();
    } else if (argument == "--launch") {
      options.Settings.LaunchPath = value();
    } else if (argument == "--optimistic") {
      options.Settings.Optimistic = true;
    } else if (argument == "--offline-days") {
      options.Settings.OfflineDays = ParseOfflineDays(value());
    } else if (argument == "--mirror") {
      options.Settings.Mirrors.push_back(value());
    } else if (argument == "--arg") {
      options.Settings.Arguments.push_back(value());
    } else if (argument == "--exclude") {
      options.Excludes.push_back(value());
    } else if (argument == "--unpack-jre-if") {
      options.UnpackRules.push_back(ParseRule(argument, value()));
    } else if (argument == "--chmod") {
      options.ChmodRules.push_back(ParseRule(argument, value()));
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else if (options.Folder.empty()) {
      options.Folder = argument;
    } else {
      throw EUsageError("more than one folder given: \"" + options.Folder + "\" and \"" + argument +
                        "\"");
    }
  }
  if (options.Folder.empty()) throw EUsageError("no folder given");
  const std::string& base = options.Settings.Base;
  // An empty base is allowed; only a given base must be an http or https address.
  if (!base.empty() && !StartsStr("http://", base) && !StartsStr("https://", base)) {
    throw EUsageError("--base must be an http:// or https:// address, got \"" + base + "\"");
  }
  for (const std::string& mirror : options.Settings.Mirrors) {
    if (!StartsStr("http://", mirror) && !StartsStr("https://", mirror)) {
      throw EUsageError("--mirror must be an http:// or https:// address, got \"" + mirror + "\"");
    }
  }
  // Mirrors are refused without a base.
  if (!options.Settings.Mirrors.empty() && base.empty()) {
    throw EUsageError("--mirror needs --base: the launcher asks base first, then each mirror");
  }
  return options;
}

// The value of the first rule whose pattern matches the file's name; empty when none does.
std::string RuleValue(const std::vector<TFileRule>& rules, const std::string& name) {
  for (const TFileRule& rule : rules) {
    if (MatchesPattern(rule.Pattern, name)) return rule.Value;
  }
  return {};
}

// Refuses, before any hashing, a name the launcher would read differently and a rule
// that names no listed file (a typing error, most likely).
void CheckFilesAndRules(const std::vector<TFolderFile>& files, const TDescriptorOptions& options) {
  for (const TFolderFile& file : files) {
    if (file.Name.find('\\') != std::string::npos) {
      throw Error("the file name \"" + file.Name +
                  "\" contains \"\\\", which the launcher reads as a folder delimiter");
    }
    // Called only for its check; its result is discarded.
    XmlAttributeText("name", file.Name);  // throws for what a descriptor cannot carry
  }
  // Every unpack and chmod rule must match at least one listed file.
  for (const auto* rules : {&options.UnpackRules, &options.ChmodRules}) {
    for (const TFileRule& rule : *rules) {
      const bool used = std::any_of(files.begin(), files.end(), [&](const TFolderFile& file) {
        return MatchesPattern(rule.Pattern, file.Name);
      });
      if (!used) {
        throw Error(rule.Option + " " + rule.Value + "=" + rule.Pattern +
                    " matches no listed file");
      }
    }
  }
}

// Only the name passes through XmlAttributeText; size and hashes are written as they are.
std::string FileElement(const TFolderFile& file, const TDescriptorOptions& options) {
  std::string element = "    <file " + XmlAttributeText("name", file.Name) + " size='" +
                        std::to_string(file.Size) + "' sha1='" + file.Sha1 + "' sha256='" +
                        file.Sha256 + "'";
  const std::string unpack = RuleValue(options.UnpackRules, file.Name);
  if (!unpack.empty()) {
    element += " " + XmlAttributeText("unpackJreIf", unpack);
    // The launcher counts it against the free space before the archive is fetched.
    std::uint64_t unpackedSize = 0;
    try {
      // Opens the archive to add its unpacked size. A zip error is rethrown naming the rule that
      // chose the file.
      unpackedSize = UnpackedSizeOfArchive(file.Path.string());
    } catch (const EZipError& error) {
      throw Error("--unpack-jre-if " + unpack + "=" + file.Name +
                  ": the file cannot be unpacked: " + error.what());
    }
    element += " " + XmlAttributeText(kUnpackedSizeAttribute, std::to_string(unpackedSize));
  }
  const std::string chmod = RuleValue(options.ChmodRules, file.Name);
  if (!chmod.empty()) element += " " + XmlAttributeText("chmod", chmod);
  return element + "/>\n";
}

// Writes the XML declaration, then the root tag with its published non-empty text attributes in
// kRootTextAttributes order, plus optimistic and offlineDays. Mirrors, the files list, launch and
// the arguments follow.
std::string DescriptorText(const TDescriptorOptions& options,
                           const std::vector<TFolderFile>& files) {
  const TDescriptorSettings& settings = options.Settings;
  std::string text = "<?xml version='1.0' encoding='UTF-8'?>\n<" + std::string(kRootTag);
  for (const TRootTextAttribute& attribute : kRootTextAttributes) {
    const std::string& value = settings.*attribute.Member;
    if (attribute.Published && !value.empty()) {
      text += " " + XmlAttributeText(attribute.Name, value);
    }
  }
  if (settings.Optimistic) text += " " + XmlAttributeText(kOptimisticAttribute, "true");
  // Zero leaves the attribute out; parsed values are always at least 1.
  if (settings.OfflineDays > 0) {
    text += " " + XmlAttributeText(kOfflineDaysAttribute, std::to_string(settings.OfflineDays));
  }
  text += ">\n";
  for (const std::string& mirror : settings.Mirrors) {
    text += "  <" + std::string(kMirrorTag) + " " + XmlAttributeText(kMirrorBaseAttribute, mirror) +
            "/>\n";
  }
  text += "  <files>\n";
  for (const TFolderFile& file : files) text += FileElement(file, options);
  text += "  </files>\n";
  if (!settings.LaunchPath.empty()) {
    text += "  <launch " + XmlAttributeText("path", settings.LaunchPath) + "/>\n";
  }
  for (const std::string& argument : settings.Arguments) {
    text += "  <arg " + XmlAttributeText("value", argument) + "/>\n";
  }
  return text + "</" + std::string(kRootTag) + ">\n";
}

// Lists the folder, checks names and rules, hashes, and only then writes. A refused rule therefore
// leaves no output at all.
int RunDescriptor(const std::vector<std::string>& arguments) {
  const TDescriptorOptions options = ParseOptions(arguments);
  std::vector<TFolderFile> files =
      ListFolderFiles(options.Folder, options.Excludes, options.Output);
  CheckFilesAndRules(files, options);
  HashFolderFiles(files);
  const std::string text = DescriptorText(options, files);
  if (!options.Output.empty()) {
    WriteFileAtomically(options.Output, text);
  } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
             std::fflush(stdout) != 0) {
    throw EInOutError("Unable to write the descriptor to standard output.");
  }
  return 0;
}

// Passes TCommandRegistration the command's name, usage line, summary, RunDescriptor as handler,
// and the help text.
const TCommandRegistration kRegistration({
    "descriptor",
    "[OPTIONS] FOLDER",
    "writes an unsigned launch descriptor listing the files below FOLDER (size and SHA-1)",
    RunDescriptor,
    "options:\n"
    "  --output FILE              write FILE (replaced atomically), not standard output\n"
    "  --version V                the oldest launcher version that may run the application\n"
    "  --app NAME                 the application's name; the launch script is NAME.sh\n"
    "  --platform WORD            the descriptor's platform attribute (informational)\n"
    "  --base URL                 the http(s) address the files are fetched below\n"
    "  --mirror URL               another address holding the same files, asked for each\n"
    "                             file base fails (repeatable, in order of preference)\n"
    "  --origin URL               where a packaged descriptor's current version is served\n"
    "  --destination DIR          the installation folder, e.g. '${cacheDir}/NAME'\n"
    "  --optimistic               start at once when every file is there with its size\n"
    "  --offline-days N           when the server cannot be reached, start the installed\n"
    "                             version for up to N days after its last verified run\n"
    "  --shortcut menu            ask for a menu entry that starts the application\n"
    "  --icon NAME                the listed PNG or SVG file that entry shows\n"
    "  --launch PATH              the program to start: '${javaExe}' or /PATH below DIR\n"
    "  --arg VALUE                one argument for it (repeatable, kept in order)\n"
    "  --unpack-jre-if WORD=NAME  unpack the matching archives where the platform is WORD\n"
    "                             (each one's unpacked size is written as unpackedSize)\n"
    "  --chmod +x=NAME            make the matching files executable\n"
    "  --exclude PATTERN          leave out matching files and folders (repeatable)\n"
    "NAME and PATTERN take shell wildcards; a PATTERN without \"/\" matches file and folder\n"
    "names.\n"
    "\n"
    "example:\n"
    "  jorv-publish descriptor --output hello.xml --app HelloJorv \\\n"
    "    --base https://apps.example.com/hello/files --destination '${cacheDir}/hello' \\\n"
    "    --launch '${javaExe}' --arg -jar --arg '${baseDir}/lib/hello.jar' \\\n"
    "    --unpack-jre-if " JORV_PLATFORM "=runtime/jre.zip app\n",
});

}  // namespace

}  // namespace jorv::publish
