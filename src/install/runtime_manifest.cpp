/*
 * Writes and reads the text manifest of a runtime tree. The manifest is tied to one archive digest
 * and closed by a SHA-1 check line. RuntimeManifestText writes a header, the digest, a file count,
 * and for each file a line of digest, size and name length, followed by the name on its own line.
 * ParseRuntimeManifest first compares the check line against the text before it, then reads the
 * same fields back in the same order. It refuses any text the writer would not produce byte for
 * byte. The check catches damage only, since anyone can compute it anew.
 */
#include "install/runtime_manifest.h"

#include <charconv>

#include "common/sha1.h"
#include "install/install_record.h"

namespace jorv {

namespace {

constexpr std::string_view kManifestHeader = "jorv-runtime-tree 1\n";
constexpr std::string_view kCheck = "check ";

// A number ended by terminator, read off the front of text, written as the writer
// writes it: no sign, no leading zero.
template <typename TNumber>
bool TakeNumber(std::string_view& text, char terminator, TNumber& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Refuses a missing number, a number at the very end of text with no terminator, a wrong
  // terminator, and a leading zero on a multi-digit number: "012 " stops three digits in and is
  // refused, while "0 " passes.
  if (error != std::errc() || stop == text.data() || stop == end || *stop != terminator ||
      (text[0] == '0' && stop - text.data() > 1)) {
    return false;
  }
  // Drops the digits and the terminator, so "12 rest" leaves "rest".
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()) + 1);
  return true;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::string RuntimeManifestText(std::string_view archiveDigest, const TManifestFiles& files) {
  std::string text(kManifestHeader);
  text += std::string(archiveDigest) + "\nfiles " + std::to_string(files.size()) + "\n";
  for (const auto& [name, file] : files) {
    // The name's length comes before the name, so names may hold spaces and newlines.
    text += file.Digest + " " + std::to_string(file.Size) + " " + std::to_string(name.size()) +
            "\n" + name + "\n";
  }
  return text + std::string(kCheck) + Sha1Hex(text) + "\n";
}

std::optional<TManifestFiles> ParseRuntimeManifest(std::string_view text,
                                                   std::string_view archiveDigest) {
  // The last "check " is the writer's final line, even when a name holds those bytes.
  const std::size_t check = text.rfind(kCheck);
  if (check == std::string_view::npos ||
      text.substr(check) != std::string(kCheck) + Sha1Hex(text.substr(0, check)) + "\n") {
    return std::nullopt;
  }
  text = text.substr(0, check);
  std::size_t count = 0;
  // The header and archiveDigest must match exactly, so a manifest written for another archive is
  // refused.
  if (!TakeLiteral(text, kManifestHeader) || !TakeLiteral(text, archiveDigest) ||
      !TakeLiteral(text, "\nfiles ") || !TakeNumber(text, '\n', count)) {
    return std::nullopt;
  }
  TManifestFiles files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    TManifestFile file{std::string(text.substr(0, space)), 0};
    text.remove_prefix(space + 1);
    std::size_t length = 0;
    if (!IsDigestText(file.Digest) || !TakeNumber(text, ' ', file.Size) ||
        !TakeNumber(text, '\n', length) || length == 0 || length >= text.size() ||
        text[length] != '\n') {
      return std::nullopt;
    }
    std::string name(text.substr(0, length));
    text.remove_prefix(length + 1);
    // In the writer's order, each name once.
    if (!files.empty() && !(files.rbegin()->first < name)) return std::nullopt;
    files.emplace_hint(files.end(), std::move(name), std::move(file));
  }
  // A count below the entries present leaves bytes here and is refused.
  if (!text.empty()) return std::nullopt;
  return files;
}

}  // namespace jorv
