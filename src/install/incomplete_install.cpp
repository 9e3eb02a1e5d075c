/*
 * Keeps the note of an unfinished install as a text file inside its destination. The file holds a
 * fixed header line, three length-prefixed blobs and a check line with the SHA-1 of everything
 * before it, followed by any number of name blobs. BeginIncompleteInstall writes the head and all
 * names at once, merging names from a note already there. NoteIncomingNames appends further name
 * blobs without touching the head, ReadIncompleteInstall parses the file back, and
 * EndIncompleteInstall removes it. Because the check covers only the head, appended names need no
 * rewrite.
 */
#include "install/incomplete_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/errors.h"
#include "common/files.h"
#include "common/sha1.h"
#include "common/write_all.h"
#include "format/destination.h"
#include "format/reserved_names.h"

namespace jorv {

namespace {

constexpr std::string_view kHeader = "jorv-incomplete-install 1\n";
constexpr std::string_view kCheck = "check ";
constexpr std::string_view kName = "name ";
// Far above what a document and its archives' names take.
constexpr std::size_t kMaxSize = 160 * 1024 * 1024;

// Frames bytes by their length rather than a delimiter, so values holding newlines survive:
// keyword "name " and "ab\ncd" give "name 5\nab\ncd\n".
std::string Blob(std::string_view keyword, std::string_view bytes) {
  return std::string(keyword) + std::to_string(bytes.size()) + "\n" + std::string(bytes) + "\n";
}

// "<keyword><length>\n<bytes>\n" off the front of text; none when it is not that.
std::optional<std::string> TakeBlob(std::string_view& text, std::string_view keyword) {
  if (!text.starts_with(keyword)) return std::nullopt;
  std::string_view rest = text.substr(keyword.size());
  std::size_t size = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
  if (error != std::errc() || stop == rest.data() || stop == rest.data() + rest.size() ||
      *stop != '\n') {
    return std::nullopt;
  }
  rest.remove_prefix(static_cast<std::size_t>(stop - rest.data()) + 1);
  // The byte just past size bytes must be the closing newline, so a blob cut short by a full disk
  // fails here; text is only advanced on success.
  if (size >= rest.size() || rest[size] != '\n') return std::nullopt;
  std::string value(rest.substr(0, size));
  text = rest.substr(size + 1);
  return value;
}

}  // namespace

std::string IncompleteInstallText(const TIncompleteInstall& install) {
  std::string text(kHeader);
  text += Blob("destination ", install.Destination);
  text += Blob("location ", install.Location);
  text += Blob("document ", install.Document);
  // The check hashes the header and the three blobs only, which is why names can be appended later
  // without recomputing it.
  text += std::string(kCheck) + Sha1Hex(text) + "\n";
  for (const std::string& name : install.Names) text += Blob(kName, name);
  return text;
}

std::optional<TIncompleteInstall> ParseIncompleteInstall(std::string_view text) {
  // The head is checked whole; the names after it are appended one write at a time.
  std::string_view rest = text;
  if (!rest.starts_with(kHeader)) return std::nullopt;
  rest.remove_prefix(kHeader.size());
  auto destination = TakeBlob(rest, "destination ");
  auto location = TakeBlob(rest, "location ");
  auto document = TakeBlob(rest, "document ");
  if (!destination || !location || !document) return std::nullopt;
  // head is every byte consumed so far, the same span IncompleteInstallText hashed, so any change
  // in it makes the check line differ.
  const std::string_view head = text.substr(0, text.size() - rest.size());
  const std::string checkLine = std::string(kCheck) + Sha1Hex(head) + "\n";
  if (!rest.starts_with(checkLine)) return std::nullopt;
  rest.remove_prefix(checkLine.size());
  TIncompleteInstall install{
      std::move(*destination), std::move(*location), std::move(*document), {}};
  // Names are taken until the first blob that does not parse, and anything after it is ignored;
  // the set drops duplicates, and empty names are skipped.
  while (auto name = TakeBlob(rest, kName)) {
    if (!name->empty()) install.Names.insert(std::move(*name));
  }
  return install;
}

void BeginIncompleteInstall(TConfinedDir& destination, TIncompleteInstall install) {
  // Merging keeps names an earlier run recorded, whose files may already be on disk even where
  // this run never gets that far.
  if (const auto earlier = ReadIncompleteInstall(destination)) {
    install.Names.insert(earlier->Names.begin(), earlier->Names.end());
  }
  destination.CreateDirs(kInstallFolder);
  destination.WriteFileAtomically(kIncompleteInstallName, IncompleteInstallText(install), 0644,
                                  false);
}

void NoteIncomingNames(TConfinedDir& destination, const std::vector<std::string>& names) {
  // Appending only to a regular file already there means no note without a head is ever created;
  // the blobs are built first so they go out in a single WriteAll.
  if (names.empty() || !destination.IsRegularFile(kIncompleteInstallName)) return;
  std::string text;
  for (const std::string& name : names) text += Blob(kName, name);
  const TOwnedFd file = destination.OpenForAppend(kIncompleteInstallName, 0644);
  if (!WriteAll(file.Get(), text.data(), text.size())) {
    throw EInOutError("Unable to write \"" + destination.PathOf(kIncompleteInstallName) +
                      "\": " + std::strerror(errno));
  }
}

std::optional<TIncompleteInstall> ReadIncompleteInstall(const TConfinedDir& destination) {
  std::string text;
  try {
    const TOwnedFd file = destination.OpenForRead(kIncompleteInstallName);
    if (file.Get() < 0) return std::nullopt;
    text = ReadWholeFd(file.Get(), destination.PathOf(kIncompleteInstallName), kMaxSize);
  } catch (const EInOutError&) {
    return std::nullopt;
  }
  auto install = ParseIncompleteInstall(text);
  // The stored destination is canonicalized before being compared with the root, so a note copied
  // along with its folder is not used in the new place.
  if (!install || LexicallyCanonical(install->Destination) != destination.Root()) {
    return std::nullopt;
  }
  return install;
}

void EndIncompleteInstall(TConfinedDir& destination) { destination.Remove(kIncompleteInstallName); }

}  // namespace jorv
