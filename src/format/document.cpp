/*
 * Turns the start tags of a launch descriptor document into TDescriptorSettings and, in the same
 * pass, feeds the signed content that a signature covers. ParseLaxXml calls OnStartElemnt once per
 * start tag in document order. OnStartElemnt dispatches by tag name to helpers that overwrite root
 * settings or append files, patches, mirrors and arguments, then passes every tag except
 * "signature" to the feed as its name followed by its attributes sorted by name without regard to
 * case. Variables expand only from the TExpansionContext passed in, while the feed always receives
 * raw attribute values. A bad file size throws and stops reading partway through the document.
 */
#include "format/document.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "common/errors.h"
#include "common/strings.h"
#include "format/descriptor_schema.h"
#include "format/destination.h"

namespace jorv {

namespace {

// First occurrence by exact name; empty when absent.
std::string_view AttributeValue(const std::vector<TXmlAttribute>& attributes,
                                std::string_view name) {
  // Linear scan. A duplicated attribute yields its first value, and a missing attribute looks the
  // same as one set to the empty string.
  for (const TXmlAttribute& attribute : attributes) {
    if (attribute.Name == name) return attribute.Value;
  }
  return {};
}

// Removes at most one trailing "/", so a context folder can be joined as "${cacheDir}/x" without
// doubling the delimiter; "a//" becomes "a/".
std::string WithoutTrailingDelimiter(std::string_view folder) {
  if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

std::string ExpandArgument(std::string_view value, const TExpansionContext& context,
                           const TDescriptorSettings& settings) {
  // "${baseDir}" expands to the destination already stored in settings, so an arg sees only the
  // destination of a root tag read before it; with no earlier root it expands to empty text.
  std::string result = ReplaceEveryIgnoringCase(value, "${baseDir}", settings.Destination);
  // If no "${" remains after the first replacement, no other variable can match, so the second
  // scan is skipped.
  if (result.find("${") == std::string::npos) return result;
  return ReplaceEveryIgnoringCase(result, "${iconPath}", context.IconPath);
}

std::int64_t ParseFileSize(std::string_view text, std::string_view fileName) {
  std::int64_t size = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, size);
  // from_chars rejects a leading "+" or space and a "0x" prefix, out-of-range values set error,
  // and stop != end rejects trailing text. So "9223372036854775808" and "1 " both fail, and an
  // absent attribute (empty text) fails too.
  if (text.empty() || error != std::errc() || stop != end) {
    throw EConvertError("Invalid size \"" + std::string(text) + "\" of file \"" +
                        std::string(fileName) + "\": not a decimal 64-bit integer.");
  }
  // A negative size would let the sizes of the other files add up to any total.
  if (text.front() == '-') {
    // The test is on the first character, so "-0", which parses to zero, is refused as well.
    throw EConvertError("Invalid size \"" + std::string(text) + "\" of file \"" +
                        std::string(fileName) + "\": a size cannot be negative.");
  }
  return size;
}

// A size that is not a whole number of bytes states nothing: the unpacked size
// is then known only once the archive is in.
std::int64_t ParseUnpackedSize(std::string_view text) {
  std::int64_t size = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, size);
  // Every failure, including a negative value, returns 0 instead of throwing, so a bad unpacked
  // size never stops the read.
  if (text.empty() || error != std::errc() || stop != end || size < 0) return 0;
  return size;
}

void AddFile(const std::vector<TXmlAttribute>& attributes, TDescriptorSettings& settings) {
  const std::string_view name = AttributeValue(attributes, "name");
  const std::int64_t size = ParseFileSize(AttributeValue(attributes, "size"), name);
  // Checked addition. On overflow the throw comes before the entry is appended, so Files keeps
  // only the earlier files. For example, a size of 9223372036854775807 followed by a size of 1
  // overflows at the second file.
  if (__builtin_add_overflow(settings.TotalSize, size, &settings.TotalSize)) {
    throw EConvertError("The file sizes add up to more than a 64-bit integer holds, at file \"" +
                        std::string(name) + "\".");
  }
  // The name gets local delimiters. The digest, mode and condition attributes are kept as raw
  // text, empty when absent.
  settings.Files.emplace_back(PathDelimiterLocalOS(name), size,
                              std::string(AttributeValue(attributes, "sha1")),
                              std::string(AttributeValue(attributes, "chmod")),
                              std::string(AttributeValue(attributes, "unpackJreIf")),
                              std::string(AttributeValue(attributes, "sha256")));
  settings.Files.back().UnpackedSize =
      ParseUnpackedSize(AttributeValue(attributes, kUnpackedSizeAttribute));
}

bool IsSha256Hex(std::string_view text) {
  // Exactly 64 lower-case hex digits; a single upper-case letter fails the check.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A patch belongs to the file listed last before it. One that names no earlier
// version or no patch, or whose size is not a whole number, is left out: the file
// is then fetched whole, as a launcher that knows no patches would.
void AddPatch(const std::vector<TXmlAttribute>& attributes, TDescriptorSettings& settings) {
  // A patch that comes before any file has no owner and is dropped.
  if (settings.Files.empty()) return;
  const std::string_view from = AttributeValue(attributes, kPatchFromAttribute);
  const std::string_view name = AttributeValue(attributes, kPatchNameAttribute);
  const std::string_view sizeText = AttributeValue(attributes, kPatchSizeAttribute);
  const std::string_view sha256 = AttributeValue(attributes, kPatchSha256Attribute);
  std::int64_t size = 0;
  const char* end = sizeText.data() + sizeText.size();
  const auto [stop, error] = std::from_chars(sizeText.data(), end, size);
  // Unlike a file size, a patch size must be strictly positive, and a bad one drops the patch
  // silently instead of throwing.
  if (sizeText.empty() || error != std::errc() || stop != end || size <= 0) return;
  if (!IsSha256Hex(from) || !IsSha256Hex(sha256) || name.empty()) return;
  settings.Files.back().Patches.push_back(
      {std::string(from), PathDelimiterLocalOS(name), size, std::string(sha256)});
}

// At most about a century; anything else is no offline allowance at all.
int ParseOfflineDays(std::string_view text) {
  // 36500 is a hundred years of 365 days. Malformed, negative or larger values all become 0.
  constexpr int kMaxOfflineDays = 36500;
  int days = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, days);
  if (text.empty() || error != std::errc() || stop != end || days < 0 || days > kMaxOfflineDays) {
    return 0;
  }
  return days;
}

void SetRootSettings(const std::vector<TXmlAttribute>& attributes, const TExpansionContext& context,
                     TDescriptorSettings& settings) {
  // Every root text attribute is assigned, and an absent one is assigned as empty, so a second
  // root tag resets what the first one set. Optimistic and OfflineDays are reset the same way
  // below.
  for (const TRootTextAttribute& attribute : kRootTextAttributes) {
    settings.*attribute.Member = AttributeValue(attributes, attribute.Name);
  }
  // Expanded as soon as it is assigned, so a later arg's "${baseDir}" sees the expanded folder.
  settings.Destination = ExpandDestination(settings.Destination, context);
  // Only the exact text "true" counts; "True", "TRUE" and " true" give false.
  settings.Optimistic = AttributeValue(attributes, kOptimisticAttribute) == "true";
  settings.OfflineDays = ParseOfflineDays(AttributeValue(attributes, kOfflineDaysAttribute));
}

void FeedSignedContent(std::string_view name, const std::vector<TXmlAttribute>& attributes,
                       const TSignedContentFeed& feed) {
  feed(name);
  // Sorts pointers, so the attribute vector itself stays in document order. stable_sort keeps
  // names that are equal ignoring case in the order they were written.
  std::vector<const TXmlAttribute*> sorted;
  sorted.reserve(attributes.size());
  for (const TXmlAttribute& attribute : attributes) sorted.push_back(&attribute);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TXmlAttribute* left, const TXmlAttribute* right) {
                     // As the tests expect, this orders names as if they were upper-cased: digits
                     // come before letters, and "_" comes after "Z".
                     return CompareIgnoringCase(left->Name, right->Name) < 0;
                   });
  for (const TXmlAttribute* attribute : sorted) {
    feed(attribute->Name);
    feed(attribute->Value);
  }
}

}  // namespace

std::string ExpandDestination(std::string_view destination, const TExpansionContext& context) {
  // Variables are replaced first. An empty result then falls back to the cache folder with its
  // trailing "/" kept, so an absent destination yields the folder with "/", while "${cacheDir}"
  // alone yields it without.
  std::string result = ReplaceEveryIgnoringCase(destination, "${cacheDir}",
                                                WithoutTrailingDelimiter(context.CacheDir));
  result = ReplaceEveryIgnoringCase(result, "${appDir}", WithoutTrailingDelimiter(context.AppDir));
  if (result.empty()) result = context.CacheDir;
  // Backslashes become "/" before the absolute check, so "\\opt\\d" counts as absolute while
  // "C:\\apps\\x" stays relative text.
  result = PathDelimiterLocalOS(result);
  // Resolved before anything touches the disk: "${cacheDir}/../.." is the folder it
  // names, never a way around a check of it.
  return result.starts_with('/') ? LexicallyCanonical(result) : result;
}

// The folders end in "/" so that, once ExpandDestination strips it, each variable becomes its own
// bare text again. Home is left empty.
TExpansionContext VariablesAsWritten() { return {"${cacheDir}/", "${appDir}/", "${iconPath}", {}}; }

std::string BundleIconPath(std::string_view executable) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The error_code overload does not throw; if it fails, folder is an empty path.
  fs::path folder = fs::current_path(error);
  if (!executable.empty()) {
    const fs::path path(executable);
    folder = path.is_absolute() ? path : folder / path;
    // lexically_normal resolves ".." as text and parent_path then drops the executable's name. The
    // "../" appended below stays unresolved, as in "/opt/b/MacOS/../Resources/AppIcon.icns".
    folder = folder.lexically_normal().parent_path();
  }
  return IncludeTrailingPathDelimiter(folder.string()) + "../Resources/AppIcon.icns";
}

void OnStartElemnt(std::string_view name, const std::vector<TXmlAttribute>& attributes,
                   const TExpansionContext& context, TDescriptorSettings& settings,
                   const TSignedContentFeed& feed) {
  // Tags are matched by exact name and nesting is ignored, so a "file" inside any wrapper element
  // still counts.
  if (name == kRootTag) {
    SetRootSettings(attributes, context, settings);
  } else if (name == "file") {
    AddFile(attributes, settings);
  } else if (name == kPatchTag) {
    AddPatch(attributes, settings);
  } else if (name == kMirrorTag) {
    // An empty one names no place; the order is the publisher's preference.
    const std::string_view mirror = AttributeValue(attributes, kMirrorBaseAttribute);
    if (!mirror.empty()) settings.Mirrors.emplace_back(mirror);
  } else if (name == "launch") {
    settings.LaunchPath = PathDelimiterLocalOS(AttributeValue(attributes, "path"));
  } else if (name == "arg") {
    settings.Arguments.push_back(
        ExpandArgument(AttributeValue(attributes, "value"), context, settings));
  }
  // Kept apart from the chain above. A signature tag is never fed, so it may stand anywhere, or
  // twice, without changing the signed content. The last one read sets Signature.
  if (name == "signature") {
    settings.Signature = AttributeValue(attributes, "value");
    return;
  }
  FeedSignedContent(name, attributes, feed);
}

void ReadDescriptorDocument(std::string_view text, const TExpansionContext& context,
                            TDescriptorSettings& settings, const TSignedContentFeed& feed) {
  ParseLaxXml(text, [&](std::string_view name, const std::vector<TXmlAttribute>& attributes) {
    OnStartElemnt(name, attributes, context, settings, feed);
  });
}

void ReadDescriptorDocument(std::string_view text, const TExpansionContext& context,
                            TDescriptorSettings& settings, TSha1& signedContent) {
  // Adapts the TSha1 overload to the feed overload, so both read the document identically.
  ReadDescriptorDocument(text, context, settings,
                         [&signedContent](std::string_view piece) { signedContent.Update(piece); });
}

std::string SignedContentOf(std::string_view text) {
  TDescriptorSettings settings;
  std::string content;
  ReadDescriptorDocument(text, VariablesAsWritten(), settings,
                         [&content](std::string_view piece) { content += piece; });
  return content;
}

std::string SignedContentDigestHex(std::string_view text) {
  TDescriptorSettings settings;
  TSha1 signedContent;
  ReadDescriptorDocument(text, VariablesAsWritten(), settings, signedContent);
  return signedContent.FinishHex();
}

std::string RootElementName(std::string_view document) {
  std::string root;
  // Parses the whole document even though only the first start tag's name is kept.
  ParseLaxXml(document, [&](std::string_view name, const std::vector<TXmlAttribute>&) {
    if (root.empty()) root = name;
  });
  return root;
}

}  // namespace jorv
