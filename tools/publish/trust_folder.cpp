/*
 * Reads a folder of trust versions named N.xml, checks that they form an unbroken chain, and
 * settles which trust version a descriptor is signed under. ReadTrustFolder loads every file and
 * then checks versions 2, 3 and so on in order, verifying each against the one before when 1.xml
 * is present. SigningTrustOf takes the newest version as the signing trust, falling back to the
 * file of the default version when the folder serves none. NameSigningTrust checks the signing
 * keys' roles against that trust and writes its version number into the descriptor's root.
 */
#include "tools/publish/trust_folder.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/errors.h"
#include "common/files.h"
#include "format/descriptor_schema.h"
#include "format/trust.h"
#include "publishing/document_edit.h"
#include "publishing/trust_reference.h"

namespace jorv::publish {

namespace {

// N of "N.xml": decimal, no sign or leading zero.
std::optional<std::uint64_t> VersionOfName(const std::string& name) {
  // Requires at least one digit and at most 19, and any 19-digit number fits in uint64_t, so
  // stoull cannot overflow. For example, "12.xml" gives 12, while "012.xml", "+1.xml" and "1.XML"
  // give nothing.
  constexpr std::string_view kSuffix = ".xml";
  if (name.size() <= kSuffix.size() || name.size() > 19 + kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  const std::string digits = name.substr(0, name.size() - kSuffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.front() == '0') {
    return std::nullopt;
  }
  return std::stoull(digits);
}

}  // namespace

std::string TrustFileName(std::uint64_t version) { return std::to_string(version) + ".xml"; }

std::map<std::uint64_t, std::string> ReadTrustFolder(const std::string& folder) {
  std::map<std::uint64_t, std::string> found;
  std::error_code error;
  // The error_code form does not throw; a listing failure is reported after the loop. Any other
  // entry, such as a README or a folder, makes the whole folder refused.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::uint64_t> version = VersionOfName(name);
    if (!version || !entry.is_regular_file()) {
      throw Error("The trust folder \"" + folder + "\" holds \"" + name +
                  "\", which is no trust document N.xml.");
    }
    // Keyed by number, so the loop below visits 9.xml before 10.xml.
    found[*version] = ReadWholeFile(entry.path().string(), kMaxTrustDocumentSize);
  }
  if (error)
    throw EInOutError("Unable to list the trust folder \"" + folder + "\": " + error.message());

  // Holds versions 2 and up; version 1 is only used as the starting point for verification and is
  // never served.
  std::map<std::uint64_t, std::string> served;
  const auto first = found.find(1);
  std::optional<TTrustVersion> previous;
  // Without 1.xml, previous stays empty for the whole loop, so later versions are parsed but not
  // verified against each other. Their numbering is still enforced.
  if (first != found.end()) previous = ReadPublisherTrustDocument(first->second);
  // Versions must run 2, 3, 4 with no gap; 2.xml followed by 4.xml fails with "has no 3.xml".
  std::uint64_t expected = 2;
  for (const auto& [version, text] : found) {
    if (version == 1) continue;
    const std::string file = folder + "/" + TrustFileName(version);
    if (version != expected) {
      throw Error("The trust folder \"" + folder + "\" has no " + TrustFileName(expected) +
                  " before \"" + file + "\".");
    }
    try {
      const TTrustVersion read =
          previous ? VerifyNextTrustVersion(*previous, text) : ReadTrustDocument(text);
      // The version inside the document must match the number in its file name.
      if (read.Version != version) {
        throw Error("it is version " + std::to_string(read.Version));
      }
      if (previous) previous = read;
    } catch (const Error& e) {
      throw Error("The trust document \"" + file + "\" is refused: " + e.what());
    }
    served[version] = text;
    ++expected;
  }
  return served;
}

TSigningTrust ReadSigningTrust(const std::string& folder) {
  return SigningTrustOf(folder, ReadTrustFolder(folder));
}

TSigningTrust SigningTrustOf(const std::string& folder,
                             const std::map<std::uint64_t, std::string>& documents) {
  TSigningTrust trust;
  if (!documents.empty()) {
    // The map's last entry is the newest version.
    trust.Version = documents.rbegin()->first;
    trust.Keys = ReadTrustDocument(documents.rbegin()->second);
  }
  trust.File = folder + "/" + TrustFileName(trust.Version);
  if (documents.empty()) {
    std::error_code error;
    // With nothing served, the trust file is read only if it exists; otherwise Keys stays as the
    // default.
    if (std::filesystem::is_regular_file(trust.File, error)) {
      trust.Keys = ReadPublisherTrustDocument(ReadWholeFile(trust.File, kMaxTrustDocumentSize));
    }
  }
  return trust;
}

std::string NameSigningTrust(std::string_view descriptorText, const TSigningTrust& trust,
                             const std::vector<TSigningKey>& keys) {
  const auto role = [&](const TSigningKey& key) -> std::optional<TKeyRole> {
    // Gives nullopt when there are no trust keys or the key is not listed, so only listed keys
    // have a role.
    const TTrustedKey* listed = trust.Keys ? trust.Keys->Find(key.PublicKey().Id) : nullptr;
    return listed ? std::optional(listed->Role) : std::nullopt;
  };
  // A listed timestamp key is refused outright, even when descriptor keys sign alongside it.
  for (const TSigningKey& key : keys) {
    if (role(key) == TKeyRole::krTimestamp) {
      throw Error("The key \"" + key.File() + "\" is a timestamp key of trust version " +
                  std::to_string(trust.Version) +
                  ": it signs no descriptor, and launchers would refuse the descriptor.");
    }
  }
  // When trust keys are known, at least one signing key must be a descriptor key of that version;
  // other keys may be unlisted. Without trust keys, any key passes.
  if (trust.Keys && std::none_of(keys.begin(), keys.end(), [&](const TSigningKey& key) {
        return role(key) == TKeyRole::krDescriptor;
      })) {
    throw Error("None of the signing keys is a key of trust version " +
                std::to_string(trust.Version) + " (\"" + trust.File +
                "\"): launchers that hold it would refuse the descriptor.");
  }
  // Returns the descriptor text with the chosen version number set as its root's trust attribute.
  return SetRootAttribute(descriptorText, kTrustAttribute, std::to_string(trust.Version));
}

}  // namespace jorv::publish
