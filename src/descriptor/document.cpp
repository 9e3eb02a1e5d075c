/*
 * Turns the start tags of a launch descriptor into TDescriptorSettings while feeding, in the same
 * pass, the signed content to a caller-given sink. ParseLaxXml calls OnStartElemnt once per start
 * tag: the root tag fills the root settings, "file" tags accumulate entries and TotalSize,
 * "launch" and "arg" set the launch path and the arguments, and "signature" is captured but kept
 * out of the feed. Settings are shared across tags, so "arg" expands ${baseDir} with whatever
 * Destination holds at that moment, normally the root tag's. The overloads differ only in the
 * sink: a SHA-1 hasher or any function.
 */
#include "descriptor/document.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "common/command_line.h"
#include "common/errors.h"
#include "common/locations.h"
#include "common/strings.h"

namespace jorv {

namespace {

// First occurrence by exact name; empty when absent.
std::string_view AttributeValue(const std::vector<TXmlAttribute>& attributes,
                                std::string_view name) {
  // The first match wins for settings; duplicates are still fed in full to the signed content.
  for (const TXmlAttribute& attribute : attributes) {
    if (attribute.Name == name) return attribute.Value;
  }
  // An absent attribute and an empty one give the same empty value.
  return {};
}

std::string WithoutTrailingDelimiter(std::string_view folder) {
  // Only one slash is removed, so a CacheDir of "/c/" makes "${cacheDir}/x" become "/c/x" rather
  // than "/c//x".
  if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

std::string ExpandDestination(std::string_view destination) {
  std::string result =
      ReplaceEveryIgnoringCase(destination, "${cacheDir}", WithoutTrailingDelimiter(CacheDir()));
  result = ReplaceEveryIgnoringCase(result, "${appDir}", WithoutTrailingDelimiter(AppDir()));
  // This also covers expansion to nothing: with CacheDir "/", "${cacheDir}" becomes "" and then
  // "/".
  if (result.empty()) result = CacheDir();
  return PathDelimiterLocalOS(result);
}

// The icon inside the application bundle, found from the launcher's own executable.
std::string IconPath() {
  namespace fs = std::filesystem;
  const fs::path executable = LauncherExecutablePath();
  // Without a known executable, the current folder stands in as the base.
  const fs::path folder = executable.empty()
                              ? fs::current_path()
                              : fs::absolute(executable).lexically_normal().parent_path();
  // For example, an executable at /A.app/Contents/MacOS/jorv gives
  // /A.app/Contents/MacOS/../Resources/AppIcon.icns.
  return IncludeTrailingPathDelimiter(folder.string()) + "../Resources/AppIcon.icns";
}

std::string ExpandArgument(std::string_view value, const TDescriptorSettings& settings) {
  std::string result = ReplaceEveryIgnoringCase(value, "${baseDir}", settings.Destination);
  // Computing IconPath is skipped when no other variable is left.
  if (result.find("${") == std::string::npos) return result;
  return ReplaceEveryIgnoringCase(result, "${iconPath}", IconPath());
}

std::int64_t ParseFileSize(std::string_view text, std::string_view fileName) {
  std::int64_t size = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, size);
  // Leading spaces, '+', trailing text and out-of-range values all fail, e.g. "12kb" stops at 'k'.
  if (text.empty() || error != std::errc() || stop != end) {
    throw EConvertError("Invalid size \"" + std::string(text) + "\" of file \"" +
                        std::string(fileName) + "\": not a decimal 64-bit integer.");
  }
  return size;
}

void AddFile(const std::vector<TXmlAttribute>& attributes, TDescriptorSettings& settings) {
  const std::string_view name = AttributeValue(attributes, "name");
  const std::int64_t size = ParseFileSize(AttributeValue(attributes, "size"), name);
  // This is a checked addition: a TotalSize of INT64_MAX plus a size of 1 throws instead of
  // wrapping.
  if (__builtin_add_overflow(settings.TotalSize, size, &settings.TotalSize)) {
    throw EConvertError("The file sizes add up to more than a 64-bit integer holds, at file \"" +
                        std::string(name) + "\".");
  }
  // Only the name gets local delimiters; the other attributes stay raw, and missing ones are
  // empty.
  settings.Files.emplace_back(PathDelimiterLocalOS(name), size,
                              std::string(AttributeValue(attributes, "sha1")),
                              std::string(AttributeValue(attributes, "chmod")),
                              std::string(AttributeValue(attributes, "unpackJreIf")));
}

// At most about a century; anything else is no offline allowance at all.
int ParseOfflineDays(std::string_view text) {
  // 36500 days = 100 × 365.
  constexpr int kMaxOfflineDays = 36500;
  int days = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, days);
  // Unlike sizes, a bad value here is not an error; it silently means 0.
  if (text.empty() || error != std::errc() || stop != end || days < 0 || days > kMaxOfflineDays) {
    return 0;
  }
  return days;
}

void SetRootSettings(const std::vector<TXmlAttribute>& attributes, TDescriptorSettings& settings) {
  // Every root setting is assigned, so a second root tag resets settings left absent from it to
  // empty, false or 0, with destination falling back to CacheDir.
  settings.Version = AttributeValue(attributes, "version");
  settings.App = AttributeValue(attributes, "app");
  settings.Platform = AttributeValue(attributes, "platform");
  settings.Base = AttributeValue(attributes, "base");
  settings.Origin = AttributeValue(attributes, "origin");
  settings.Destination = ExpandDestination(AttributeValue(attributes, "destination"));
  // Only the exact lowercase "true" counts.
  settings.Optimistic = AttributeValue(attributes, "optimistic") == "true";
  settings.Nonce = AttributeValue(attributes, "nonce");
  settings.OfflineDays = ParseOfflineDays(AttributeValue(attributes, "offlineDays"));
}

void FeedSignedContent(std::string_view name, const std::vector<TXmlAttribute>& attributes,
                       const TSignedContentFeed& feed) {
  feed(name);
  std::vector<const TXmlAttribute*> sorted;
  sorted.reserve(attributes.size());
  for (const TXmlAttribute& attribute : attributes) sorted.push_back(&attribute);
  // Stable sorting keeps the document order of names equal apart from case, so the digest stays
  // deterministic. For name, sha1 and size the feed is "file", "name", v, "sha1", v, "size", v.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TXmlAttribute* left, const TXmlAttribute* right) {
                     return CompareIgnoringCase(left->Name, right->Name) < 0;
                   });
  for (const TXmlAttribute* attribute : sorted) {
    feed(attribute->Name);
    feed(attribute->Value);
  }
}

}  // namespace

void OnStartElemnt(std::string_view name, const std::vector<TXmlAttribute>& attributes,
                   TDescriptorSettings& settings, const TSignedContentFeed& feed) {
  // Tag names are compared exactly; an unknown tag changes no setting but is still fed.
  if (name == "jorv-launch-descriptor") {
    SetRootSettings(attributes, settings);
  } else if (name == "file") {
    AddFile(attributes, settings);
  } else if (name == "launch") {
    settings.LaunchPath = PathDelimiterLocalOS(AttributeValue(attributes, "path"));
  } else if (name == "arg") {
    settings.Arguments.push_back(ExpandArgument(AttributeValue(attributes, "value"), settings));
  }
  // The signature is kept out of the feed, so setting it does not change what it signs.
  if (name == "signature") {
    settings.Signature = AttributeValue(attributes, "value");
    return;
  }
  // Raw attribute values are fed, not expanded ones, so the digest does not depend on local
  // folders.
  FeedSignedContent(name, attributes, feed);
}

void ReadDescriptorDocument(std::string_view text, TDescriptorSettings& settings,
                            const TSignedContentFeed& feed) {
  ParseLaxXml(text, [&](std::string_view name, const std::vector<TXmlAttribute>& attributes) {
    OnStartElemnt(name, attributes, settings, feed);
  });
}

void ReadDescriptorDocument(std::string_view text, TDescriptorSettings& settings,
                            TSha1& signedContent) {
  ReadDescriptorDocument(text, settings,
                         [&signedContent](std::string_view piece) { signedContent.Update(piece); });
}

std::string SignedContentOf(std::string_view text) {
  // These settings are thrown away; only the fed bytes matter.
  TDescriptorSettings settings;
  std::string content;
  ReadDescriptorDocument(text, settings, [&content](std::string_view piece) { content += piece; });
  return content;
}

std::string SignedContentDigestHex(std::string_view text) {
  TDescriptorSettings settings;
  TSha1 signedContent;
  ReadDescriptorDocument(text, settings, signedContent);
  return signedContent.FinishHex();
}

}  // namespace jorv
