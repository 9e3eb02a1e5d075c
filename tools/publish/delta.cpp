// jorv-publish delta: zstd patches from earlier versions, listed in a descriptor.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "format/descriptor_schema.h"
#include "format/document.h"
#include "format/xml_reader.h"
#include "publishing/document_edit.h"
#include "publishing/patch_maker.h"
#include "publishing/xml_writer.h"
#include "tools/publish/command.h"
#include "tools/publish/text_file.h"

namespace jorv::publish {

namespace {

namespace fs = std::filesystem;

// Command-line settings for the delta command. From keeps the earlier folders in the order given.
// After ParseOptions, Patches and Folder are absolute and weakly canonical. Level stays within 1
// to 22.
struct TDeltaOptions {
  std::vector<fs::path> From;
  fs::path Patches;
  fs::path Folder;  // the version the descriptor lists
  std::string Descriptor;
  int Level = 19;
};

// Reads the arguments in one pass, throwing EUsageError for any fault. It then resolves both
// folders and requires the patches folder to lie below the files' folder.
TDeltaOptions ParseOptions(const std::vector<std::string>& arguments) {
  TDeltaOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Increments i past the value it returns, so an option's value is never taken again as the
    // descriptor.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      return arguments[++i];
    };
    if (argument == "--from") {
      options.From.emplace_back(value());
    } else if (argument == "--patches") {
      options.Patches = value();
    } else if (argument == "--folder") {
      options.Folder = value();
    } else if (argument == "--level") {
      const std::string& text = value();
      // At most two digits are allowed before stoi is called, so stoi never sees a sign or an
      // overflowing number. "7" is accepted, "023" fails the length test and "0" fails the range
      // test.
      const bool digits = !text.empty() && text.size() <= 2 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(text) < 1 || std::stoi(text) > 22) {
        throw EUsageError("--level expects a zstd level from 1 to 22, got \"" + text + "\"");
      }
      options.Level = std::stoi(text);
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else if (options.Descriptor.empty()) {
      options.Descriptor = argument;
    } else {
      throw EUsageError("more than one descriptor given: \"" + options.Descriptor + "\" and \"" +
                        argument + "\"");
    }
  }
  if (options.Descriptor.empty()) throw EUsageError("no descriptor given");
  if (options.From.empty()) throw EUsageError("no --from folder given");
  if (options.Patches.empty()) throw EUsageError("no --patches folder given");
  // Resolving the absolute path first lets the comparison below work on real locations, even when
  // the patches folder does not exist yet.
  const fs::path patches = fs::weakly_canonical(fs::absolute(options.Patches));
  // By default the files' folder is the one holding the patches folder: --patches app/patches
  // gives app.
  options.Folder = options.Folder.empty() ? patches.parent_path()
                                          : fs::weakly_canonical(fs::absolute(options.Folder));
  // With folder /srv/app, patches /srv/app/patches gives "patches" and is accepted. /srv/other
  // gives "../other" and is refused. An empty result, when no relative path can be formed, is also
  // refused.
  const fs::path relative = patches.lexically_relative(options.Folder);
  if (relative.empty() || *relative.begin() == "..") {
    throw EUsageError("the --patches folder \"" + options.Patches.string() +
                      "\" must lie inside the files' folder \"" + options.Folder.string() +
                      "\": patches are served below base like files");
  }
  options.Patches = patches;
  return options;
}

// Reads the file in binary. Reaching end of file counts as success. A stream left failed without
// reaching end of file, as after a failed open, throws EInOutError.
std::string ReadWholeFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (!stream.good() && !stream.eof()) {
    throw EInOutError("Unable to read \"" + path.string() + "\".");
  }
  return bytes;
}

// Gives the hex SHA-256 of the bytes. It is used to check the listed file and also to name and
// describe the patches.
std::string Sha256Of(std::string_view bytes) {
  TSha256 digest;
  digest.Update(bytes);
  return digest.FinishHex();
}

// One listed file as the descriptor has it, with where its tag stands.
struct TListedFile {
  std::string Name;
  std::int64_t Size = 0;
  std::string Sha1;
  std::string Sha256;
  // Index into RunDelta's tag vector of the file's start tag, used later to place its patch
  // elements.
  std::size_t TagIndex = 0;  // among the document's tags
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string IndentOf(std::string_view text, std::size_t begin) {
  std::size_t left = begin;
  while (left > 0 && IsBlank(text[left - 1])) --left;
  return std::string(text.substr(left, begin - left));
}

// Builds one self-closing patch element whose attribute values pass through XmlAttributeText. from
// is the SHA-256 of the earlier file.
std::string PatchElement(const std::string& from, const std::string& name, std::int64_t size,
                         const std::string& sha256) {
  return "<" + std::string(kPatchTag) + " " + XmlAttributeText(kPatchFromAttribute, from) + " " +
         XmlAttributeText(kPatchNameAttribute, name) + " " +
         XmlAttributeText(kPatchSizeAttribute, std::to_string(size)) + " " +
         XmlAttributeText(kPatchSha256Attribute, sha256) + "/>";
}

// Checks every listed file against the folder, writes the patches that are worth keeping, and
// collects text edits. Those edits remove old patch elements and add the new ones. It then
// rewrites the descriptor once. Every failure is thrown, so a return always gives 0.
int RunDelta(const std::vector<std::string>& arguments) {
  const TDeltaOptions options = ParseOptions(arguments);
  const std::string text = ReadWholeFile(options.Descriptor);

  // The files as the launcher reads them, and every tag with its place.
  TDescriptorSettings settings;
  // settings.Files receives the file entries as the launcher reads them; the empty callback
  // discards diagnostics.
  ReadDescriptorDocument(text, VariablesAsWritten(), settings, [](std::string_view) {});
  std::vector<TXmlTag> tags;
  // Keeps every tag with its offsets, so edits can be placed into the original text without
  // rewriting the rest.
  ScanLaxXmlTags(text, [&](const TXmlTag& tag) { tags.push_back(tag); });
  std::vector<TListedFile> files;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].IsEndTag || tags[i].Name != "file") continue;
    // Pairs the n-th "file" start tag with settings.Files[n], so both readers must list the
    // entries in the same order. at() throws if there are more tags than entries.
    const TFileEntry& entry = settings.Files.at(files.size());
    files.push_back({PathDelimiterWeb(entry.Name), entry.Size, entry.Sha1, entry.Sha256, i});
  }

  std::vector<TDocumentEdit> edits;
  for (const TXmlTag& tag : tags) {  // patches listed before are replaced
    // Removing every existing patch element makes a rerun replace the list rather than add to it.
    if (!tag.IsEndTag && tag.Name == kPatchTag) edits.push_back(RemoveTagEdit(text, tag));
  }
  fs::create_directories(options.Patches);
  // The patch folder relative to the files' folder, with forward slashes (for example "patches").
  // It prefixes each listed patch name.
  const std::string patchFolder =
      options.Patches.lexically_relative(options.Folder).generic_string();
  int written = 0;
  for (const TListedFile& file : files) {
    const fs::path newPath = options.Folder / file.Name;
    const std::string later = ReadWholeFile(newPath);
    const std::string laterSha256 = Sha256Of(later);
    TSha1 sha1;
    sha1.Update(later);
    // Size must match, and each hash the descriptor carries must match too; an empty hash is not
    // checked. Thanks to short-circuiting, the SHA-1 digest is finished only when a SHA-1 is
    // listed.
    if (static_cast<std::int64_t>(later.size()) != file.Size ||
        (!file.Sha256.empty() && laterSha256 != file.Sha256) ||
        (!file.Sha1.empty() && sha1.FinishHex() != file.Sha1)) {
      throw Error("\"" + newPath.string() + "\" is not the file the descriptor lists as \"" +
                  file.Name + "\": make the descriptor from the files' folder first");
    }
    std::vector<std::string> elements;
    // Seeding the set with the new file's hash skips an earlier copy identical to it. Two --from
    // folders holding the same earlier file also yield only one patch.
    std::set<std::string> seen{laterSha256};
    for (const fs::path& from : options.From) {
      const fs::path oldPath = from / file.Name;
      std::error_code error;
      // The error_code overload keeps a missing path or failed stat from throwing; such a folder
      // is simply skipped for this file.
      if (!fs::is_regular_file(oldPath, error)) continue;
      const std::string earlier = ReadWholeFile(oldPath);
      const std::string earlierSha256 = Sha256Of(earlier);
      if (!seen.insert(earlierSha256).second) continue;  // unchanged, or met already
      const std::string patch = MakePatch(earlier, later, {options.Level});
      const std::string shown = file.Name + " from " + oldPath.string() + ": " +
                                std::to_string(patch.size()) + " bytes for " +
                                std::to_string(later.size());
      // Keeps only patches of at most half the new file. With a 1,000-byte file, a 500-byte patch
      // is kept and a 501-byte one is left out.
      if (patch.size() * 2 > later.size()) {
        std::fprintf(stderr, "left out %s (above half of the file)\n", shown.c_str());
        continue;
      }
      // Named from both hashes, so the same pair of versions always gives the same file name, and
      // a rerun overwrites it.
      const std::string patchName = earlierSha256 + "-" + laterSha256 + ".zst";
      WriteFileAtomically((options.Patches / patchName).string(), patch);
      elements.push_back(PatchElement(earlierSha256, patchFolder + "/" + patchName,
                                      static_cast<std::int64_t>(patch.size()), Sha256Of(patch)));
      std::fprintf(stderr, "patch %s\n", shown.c_str());
      ++written;
    }
    // A file with no patch keeps its tag exactly as it was.
    if (elements.empty()) continue;
    const TXmlTag& tag = tags[file.TagIndex];
    const std::string indent = IndentOf(text, tag.Begin);
    std::string inner;
    // Each element goes on its own line, two spaces deeper than the file tag.
    for (const std::string& element : elements) inner += "\n" + indent + "  " + element;
    if (tag.IsEmptyElement) {
      edits.push_back({tag.CloseBegin, tag.End, ">" + inner + "\n" + indent + "</file>"});
    } else {
      // A zero-length edit at the end of the start tag puts the new elements before any existing
      // children.
      edits.push_back({tag.End, tag.End, inner});
    }
  }
  // An insertion at the place where a removal begins goes first.
  std::sort(edits.begin(), edits.end(), [](const TDocumentEdit& left, const TDocumentEdit& right) {
    // Ordering by Begin, then End, puts an insertion (120,120) ahead of a removal (120,180) that
    // starts at the same offset.
    return std::pair(left.Begin, left.End) < std::pair(right.Begin, right.End);
  });
  WriteFileAtomically(options.Descriptor, ApplyDocumentEdits(text, edits));
  std::fprintf(stderr, "%d patch(es) listed in %s; sign it again before publishing it\n", written,
               options.Descriptor.c_str());
  return 0;
}

// Passes TCommandRegistration the command's name, usage line, summary, RunDelta as handler, and
// the help text.
const TCommandRegistration kRegistration({
    "delta",
    "--from OLD_FOLDER [--from OLDER_FOLDER ...] --patches PATCH_FOLDER [--folder FOLDER] "
    "DESCRIPTOR",
    "writes zstd patches from earlier versions and lists them in DESCRIPTOR",
    RunDelta,
    "options:\n"
    "  --from FOLDER     an earlier version's files (repeatable): for each listed file that\n"
    "                    differs from its namesake there, a patch is made\n"
    "  --patches FOLDER  where the patches go; it must lie inside FOLDER, so that they are\n"
    "                    served below base like the files (exclude it from 'descriptor')\n"
    "  --folder FOLDER   the files DESCRIPTOR lists (default: the folder holding --patches)\n"
    "  --level N         zstd level, 1 to 22 (default 19)\n"
    "A patch above half of its file's size is left out. Patches listed before are replaced.\n"
    "DESCRIPTOR is rewritten in place: sign it again afterwards.\n"
    "\n"
    "example:\n"
    "  jorv-publish delta --from releases/1.0 --from releases/0.9 \\\n"
    "    --patches app/patches hello.xml\n",
});

}  // namespace

}  // namespace jorv::publish
