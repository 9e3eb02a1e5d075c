#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/confined_path.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/strings.h"
#include "format/document.h"
#include "format/trust.h"
#include "publishing/document_signing.h"
#include "tools/publish/check.h"
#include "tools/publish/command.h"
#include "tools/publish/signing_keys.h"
#include "tools/publish/text_file.h"
#include "tools/publish/trust_folder.h"

namespace jorv::publish {

namespace {

constexpr const char* kDescriptorEntry = "META-INF/jorv-launch-descriptor.xml";
constexpr zip_int64_t kToTheEnd = -1;  // a file source's length: all of it
constexpr const char* kTrustEntryFolder = "META-INF/jorv-trust/";
constexpr const char* kUsage =
    "--descriptor D.xml --files FOLDER --output APP.jorv-package [OPTIONS]";

struct TPackageArguments {
  std::string Descriptor;
  std::string Files;
  std::string Output;
  std::string Trust;
  std::vector<std::string> Keys;
};

// A listed file and the entry it becomes.
struct TPackagedFile {
  std::string EntryName;
  std::string Path;
  bool AlreadyCompressed;  // a ZIP archive (.zip, .jar): stored as it is
};

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

bool ParseArguments(const std::vector<std::string>& arguments, TPackageArguments& parsed) {
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (option == "--key") {
      parsed.Keys.push_back(arguments[i + 1]);
      continue;
    }
    std::string* target = option == "--descriptor" ? &parsed.Descriptor
                          : option == "--files"    ? &parsed.Files
                          : option == "--output"   ? &parsed.Output
                          : option == "--trust"    ? &parsed.Trust
                                                   : nullptr;
    if (!target || !target->empty()) return false;
    *target = arguments[i + 1];
  }
  return arguments.size() % 2 == 0 && !parsed.Descriptor.empty() && !parsed.Files.empty() &&
         !parsed.Output.empty();
}

// The descriptor's files as they go into the package, once the check has found each
// usable and in the folder; a name listed twice gives one entry.
std::vector<TPackagedFile> ListedFiles(const TDescriptorSettings& settings,
                                       const std::string& folder) {
  std::vector<TPackagedFile> files;
  std::set<std::string> names;
  for (const TFileEntry& entry : settings.Files) {
    const std::string relative = ConfineToFolder(PathDelimiterWeb(entry.Name)).Relative;
    if (!names.insert(relative).second) continue;
    const std::string path = IncludeTrailingPathDelimiter(folder) + relative;
    files.push_back({relative, path, EndsStr(path, ".zip") || EndsStr(path, ".jar")});
  }
  return files;
}

void AddEntry(zip_t* archive, const std::string& name, zip_source_t* source, bool stored,
              const std::string& output) {
  const auto fail = [&] {
    throw EZipError("Unable to add \"" + name + "\" to \"" + output +
                    "\": " + zip_strerror(archive));
  };
  if (!source) fail();
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    fail();
  }
  if (stored &&
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    fail();
  }
}

// libzip writes the archive under a temporary name and renames it on close, so an
// interrupted run leaves no half package behind.
void WritePackage(const std::string& output, const std::string& document,
                  const std::map<std::uint64_t, std::string>& trust,
                  const std::vector<TPackagedFile>& files) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveDiscarder> archive(
      zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_error_t text;
    zip_error_init_with_code(&text, error);
    const std::string reason = zip_error_strerror(&text);
    zip_error_fini(&text);
    throw EZipError("Unable to create \"" + output + "\": " + reason);
  }
  AddEntry(archive.get(), kDescriptorEntry,
           zip_source_buffer(archive.get(), document.data(), document.size(), 0), false, output);
  for (const auto& [version, text] : trust) {
    AddEntry(archive.get(), kTrustEntryFolder + TrustFileName(version),
             zip_source_buffer(archive.get(), text.data(), text.size(), 0), false, output);
  }
  for (const TPackagedFile& file : files) {
    AddEntry(archive.get(), file.EntryName,
             zip_source_file(archive.get(), file.Path.c_str(), 0, kToTheEnd),
             file.AlreadyCompressed, output);
  }
  if (zip_close(archive.get()) != 0) {
    throw EZipError("Unable to write \"" + output + "\": " + zip_strerror(archive.get()));
  }
  archive.release();  // closed
}

// A launcher that holds an older trust version than the descriptor names takes the
// versions up to it from the package: they must all be in it.
void RefuseUnreachableTrust(const TPackageArguments& parsed, const TDescriptorSettings& settings,
                            const std::map<std::uint64_t, std::string>& trust) {
  const std::optional<std::uint64_t> named = NamedTrustVersion(settings.Trust);
  const std::uint64_t packed = trust.empty() ? 1 : trust.rbegin()->first;
  if (named && *named > packed) {
    throw Error("The descriptor \"" + parsed.Descriptor + "\" is signed under trust version " +
                std::to_string(*named) + ", but the package would carry trust versions up to " +
                std::to_string(packed) + " only" +
                (parsed.Trust.empty() ? std::string(" (no --trust)")
                                      : " (--trust \"" + parsed.Trust + "\")") +
                ": launchers holding an older version could not reach it.");
  }
}

int RunPackage(const std::vector<std::string>& arguments) {
  TPackageArguments parsed;
  if (!ParseArguments(arguments, parsed)) {
    throw EUsageError(
        "expects --descriptor, --files and --output, each once with a value, --trust at most "
        "once and --key as often as needed");
  }
  if (!EndsStr(parsed.Output, ".jorv-package")) {
    throw Error("The package name \"" + parsed.Output +
                "\" must end in \".jorv-package\", or the launcher does not take it for one.");
  }
  RequireFolderOf(parsed.Output, "--output");
  std::string document = ReadWholeFile(parsed.Descriptor);
  const std::map<std::uint64_t, std::string> trust =
      parsed.Trust.empty() ? std::map<std::uint64_t, std::string>() : ReadTrustFolder(parsed.Trust);
  if (!parsed.Keys.empty()) {
    RefuseDescriptorWithErrors(parsed.Descriptor, document, TDescriptorUse::duAny);
    const std::vector<TSigningKey> keys = ReadSigningKeys(parsed.Keys, "--key");
    if (!parsed.Trust.empty()) {
      document = NameSigningTrust(document, SigningTrustOf(parsed.Trust, trust), keys);
    }
    document = SignDescriptorText(document, keys);
  }
  RefuseDescriptorWithErrors(parsed.Descriptor, document, TDescriptorUse::duPackaged, parsed.Files);
  TDescriptorSettings settings;
  ReadDescriptorDocument(document, VariablesAsWritten(), settings, [](std::string_view) {});
  RefuseUnreachableTrust(parsed, settings, trust);
  const std::vector<TPackagedFile> files = ListedFiles(settings, parsed.Files);
  WritePackage(parsed.Output, document, trust, files);
  std::printf(
      "Wrote the package \"%s\": the descriptor, %zu trust document(s) and %zu listed "
      "file(s).\n",
      parsed.Output.c_str(), trust.size(), files.size());
  return 0;
}

const TCommandRegistration registration({
    "package",
    kUsage,
    "writes a package file: a signed, checked descriptor, its trust documents and its files",
    RunPackage,
    "options:\n"
    "  --descriptor FILE.xml     a descriptor without a nonce, signed unless --key is given\n"
    "  --key KEY.pem             sign it first, as sign does (repeatable)\n"
    "  --trust FOLDER            add FOLDER/N.xml (N from 2) as META-INF/jorv-trust/N.xml;\n"
    "                            with --key, name the newest in the root attribute trust\n"
    "  --files FOLDER            where the listed files are; each is checked against its\n"
    "                            listed size and SHA-1\n"
    "  --output APP.jorv-package the package file to write\n"
    "\n"
    "example:\n"
    "  jorv-publish package --descriptor hello.xml --key publisher.pem --trust trust \\\n"
    "    --files app --output hello.jorv-package\n",
});

}  // namespace

}  // namespace jorv::publish
