/*
 * Checks a launch descriptor's text and reports, by line, what the launcher would refuse, ignore
 * or read differently. Run passes every tag that is not an end tag to CheckTag in document order;
 * the per-element checks report findings and record state such as the last root, listed names,
 * usable patches, mirrors and archives. Checks needing the whole document then run on that state.
 * With a files folder given, listed files and patches are compared on disk, and unpacked archives
 * are opened. Findings come back sorted by line, those without a line last.
 */
#include "publishing/descriptor_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include "common/confined_path.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/owned_fd.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/zip_reader.h"
#include "format/descriptor_schema.h"
#include "format/destination.h"
#include "format/document.h"
#include "format/keys.h"
#include "format/reserved_names.h"
#include "format/signed_document.h"
#include "format/trust.h"
#include "format/xml_reader.h"
#include "product/location.h"

namespace jorv {

namespace {

constexpr std::string_view kRootName = kRootTag;
constexpr std::string_view kJavaExe = "${javaExe}";
// The package's own path for its descriptor; a packaged descriptor may not list a file under it.
constexpr std::string_view kPackagedDescriptor = "META-INF/jorv-launch-descriptor.xml";
// The words unpackJreIf is compared with, to catch a right word written in the wrong letter case.
constexpr std::string_view kPlatformWords[] = {"macOS", "Linux"};

// The folders the launcher expands a destination with, for one user of each platform.
const std::pair<std::string_view, TExpansionContext> kSampleUsers[] = {
    {"Linux",
     {"/home/user/.cache/jorv-launcher/", "/home/user/.local/share/jorv-launcher/", "",
      "/home/user/"}},
    {"macOS",
     {"/Users/user/Library/Caches/com.jorv.cc.Jorv-Launcher/",
      "/Users/user/Library/Application Support/", "", "/Users/user/"}},
};
// Characters that a web server must see percent-encoded in a file's address.
constexpr std::string_view kBreaksAnAddress = " #?%\"<>\t\r\n";

// Edits (insert, delete, replace, swap of neighbours) between the two names, letter
// case ignored.
std::size_t NameDistance(std::string_view left, std::string_view right) {
  // d[i][j] is the distance between the first i letters of a and the first j letters of b; row and
  // column 0 hold the cost of inserting or deleting everything.
  const std::string a = AsciiLowerCase(left);
  const std::string b = AsciiLowerCase(right);
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap counts as one edit only when two neighbouring letters are exactly reversed, so
      // "fiel" against "file" costs 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known name that name is most likely a typing error of, if any is near enough.
std::optional<std::string_view> NearestName(std::string_view name,
                                            const std::vector<std::string_view>& known) {
  std::optional<std::string_view> nearest;
  // best starts at 3, so a suggestion needs at most 2 edits and, by the second test, fewer than
  // half the longer name's letters. "nme" for "name" qualifies (1 edit, 2 < 4), but "ab" for
  // "abcd" does not (2 edits, 4 < 4 fails). On a tie the earlier known name stays.
  std::size_t best = 3;
  for (std::string_view candidate : known) {
    const std::size_t distance = NameDistance(name, candidate);
    if (distance < best && 2 * distance < std::max(name.size(), candidate.size())) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

bool IsDottedNumber(std::string_view text) {
  // Rejecting a leading or trailing dot here also guarantees that text[i - 1] exists whenever a
  // "." is met below. "1.1.18" passes; "1..2" fails on the doubled dot.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' ? text[i - 1] == '.' : (c < '0' || c > '9')) return false;
  }
  return true;
}

bool IsHexText(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           // Only lower-case hexadecimal digits count, and the length must match exactly: 40 for
           // SHA-1, 64 for SHA-256.
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::int64_t> DecimalSize(std::string_view text) {
  std::int64_t value = 0;
  // from_chars reports an error for a non-numeric start and for a value beyond int64, and the end
  // check rejects trailing text such as "12kb". A leading "-" is refused separately, so "-0" fails
  // too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || error != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t UnpackedSizeOf(const std::vector<TZipEntry>& entries) {
  std::uint64_t size = 0;
  for (const TZipEntry& entry : entries) {
    // Only entries that IsUnpackedEntry accepts add their size; this total is what a stated
    // unpacked size is compared with.
    if (IsUnpackedEntry(entry.Name, entry.IsDirectory)) size += entry.Size;
  }
  return size;
}

// Safe in a URL path without escaping and on every file system.
bool IsPlainNameCharacter(char c) {
  // "/" is allowed because these names are paths below the destination; any other character
  // besides letters, digits, ".", "-" and "_" is reported as needing care.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '/';
}

// The "${name}" variables of text that are not among known.
std::vector<std::string> UnknownVariables(std::string_view text,
                                          const std::vector<std::string_view>& known) {
  std::vector<std::string> unknown;
  // Each "${" starts a variable that runs to the next "}", or to the end of the text if none
  // follows. Names compare ignoring letter case, so "${CACHEDIR}" is known, and
  // "${cacheDir}/${home}" yields just "${home}".
  for (std::size_t at = text.find("${"); at != std::string_view::npos;
       at = text.find("${", at + 2)) {
    const std::size_t end = text.find('}', at);
    const std::string variable(text.substr(at, end == std::string_view::npos ? end : end + 1 - at));
    const bool isKnown = std::any_of(known.begin(), known.end(), [&](std::string_view name) {
      return AsciiLowerCase(variable) == AsciiLowerCase("${" + std::string(name) + "}");
    });
    if (!isKnown) unknown.push_back(variable);
  }
  return unknown;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

class TDescriptorChecker {
 public:
  TDescriptorChecker(std::string_view text, TDescriptorUse use, std::string filesFolder)
      : text_(text), use_(use), folder_(std::move(filesFolder)) {
    // Records the offset of every line feed in ascending order, which is what LineOf searches.
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
      lineEnds_.push_back(at);
    }
  }

  std::vector<TDescriptorFinding> Run() {
    // The checks rely on document order: a patch belongs to the file before it, and a mirror is
    // compared with the mirrors and the root seen so far.
    ScanLaxXmlTags(text_, [this](const TXmlTag& tag) {
      if (!tag.IsEndTag) CheckTag(tag);
    });
    // These run after the scan because they need every listed file, patch and archive; an archive
    // entry may, for example, collide with a file listed after it.
    CheckArchives();
    CheckPatchNames();
    CheckWhole();
    std::stable_sort(findings_.begin(), findings_.end(), [](const auto& a, const auto& b) {
      return (a.Line == 0 ? INT32_MAX : a.Line) < (b.Line == 0 ? INT32_MAX : b.Line);
    });
    return std::move(findings_);
  }

 private:
  int LineOf(std::size_t offset) const {
    return static_cast<int>(std::lower_bound(lineEnds_.begin(), lineEnds_.end(), offset) -
                            lineEnds_.begin()) +
           1;
  }
  void Add(std::optional<std::size_t> offset, bool isError, std::string message) {
    findings_.push_back({offset ? LineOf(*offset) : 0, isError, std::move(message)});
  }
  void Error(std::optional<std::size_t> offset, std::string message) {
    Add(offset, true, std::move(message));
  }
  void Warning(std::optional<std::size_t> offset, std::string message) {
    Add(offset, false, std::move(message));
  }

  // The first attribute of that name, as the launcher reads it.
  static const TXmlAttributeSpan* Find(const TXmlTag& tag, std::string_view name) {
    // Names compare exactly, letter case included, and the first match wins; CheckAttributeNames
    // warns about any later one.
    for (const TXmlAttributeSpan& span : tag.Attributes) {
      if (span.Name == name) return &span;
    }
    return nullptr;
  }
  static std::string Value(const TXmlTag& tag, std::string_view name) {
    const TXmlAttributeSpan* span = Find(tag, name);
    // The value is decoded as the launcher delivers it. An absent attribute reads as empty, so
    // checks that must tell absent from empty call Find first, as the offlineDays, unpacked-size
    // and digest checks do.
    return span ? DeliveredXmlValue(span->RawValue) : std::string();
  }
  static std::size_t Where(const TXmlTag& tag, std::string_view name) {
    const TXmlAttributeSpan* span = Find(tag, name);
    // A finding about an absent attribute points at the tag itself.
    return span ? span->Begin : tag.Begin;
  }

  void CheckTag(const TXmlTag& tag) {
    const auto known =
        std::find_if(std::begin(kDescriptorElements), std::end(kDescriptorElements),
                     [&](const TDescriptorElement& e) { return e.Name == tag.Name; });
    // An unknown element close to a known name is probably a typing error, so it is an error; one
    // far from every known name is only a warning. Either way its attributes go unchecked.
    if (known == std::end(kDescriptorElements)) {
      std::vector<std::string_view> names;
      for (const TDescriptorElement& element : kDescriptorElements) names.push_back(element.Name);
      if (const auto nearest = NearestName(tag.Name, names)) {
        Error(tag.Begin, "unknown element <" + std::string(tag.Name) + ">, did you mean <" +
                             std::string(*nearest) + ">? The launcher ignores it.");
      } else {
        Warning(tag.Begin, "unknown element <" + std::string(tag.Name) +
                               ">: the launcher ignores it (it is still signed).");
      }
      return;
    }
    // Only elements listed in kDescriptorElements get this far; after their attribute names are
    // checked, the element-specific checks below run for those that have one.
    CheckAttributeNames(tag, {known->Attributes.begin(), known->Attributes.end()});
    if (tag.Name == kRootName) CheckRoot(tag);
    if (tag.Name == "file") CheckFile(tag);
    if (tag.Name == kPatchTag) CheckPatch(tag);
    if (tag.Name == kMirrorTag) CheckMirror(tag);
    if (tag.Name == "launch") CheckLaunch(tag);
    if (tag.Name == "arg") CheckArgument(tag);
    if (tag.Name == "signature") CheckSignature(tag);
  }

  void CheckAttributeNames(const TXmlTag& tag, const std::vector<std::string_view>& known) {
    const std::string element = "<" + std::string(tag.Name) + ">";
    for (const TXmlAttributeSpan& span : tag.Attributes) {
      const std::string name(span.Name);
      // Find returns the first attribute of this name, so a span that is not that one is a repeat,
      // and it is warned about before any name check.
      if (Find(tag, span.Name) != &span) {
        Warning(span.Begin,
                "a second " + name + " on " + element + ": the launcher reads only the first.");
      } else if (std::find(known.begin(), known.end(), span.Name) != known.end()) {
        continue;
      } else if (const auto nearest = NearestName(span.Name, known)) {
        Error(span.Begin, "unknown attribute " + name + " on " + element + ", did you mean " +
                              std::string(*nearest) + "? The launcher ignores it.");
      } else {
        Warning(span.Begin, "unknown attribute " + name + " on " + element +
                                ": the launcher ignores it (it is still signed).");
      }
    }
  }

  void CheckRoot(const TXmlTag& tag) {
    // A later root replaces root_, so every check after this point, and the whole-document checks,
    // read the last root's attributes.
    if (root_) {
      Warning(tag.Begin, "a second <" + std::string(kRootName) + "> replaces every setting of " +
                             "the one on line " + std::to_string(LineOf(root_->Begin)) + ".");
    }
    root_ = tag;
    const std::string version = Value(tag, "version");
    if (!version.empty() && !IsDottedNumber(version)) {
      Error(Where(tag, "version"), "version " + Quoted(version) +
                                       " is not a dotted number such as 1.1.18 (the oldest "
                                       "launcher version that may run the application).");
    }
    const std::string app = Value(tag, "app");
    if (app.empty()) {
      // An empty or absent app still names a script, ".sh", so it gets only a warning.
      Warning(tag.Begin, "no app: the launch script is named \".sh\".");
    } else if (app.find_first_of("/\\") != std::string::npos || app == "." || app == "..") {
      Error(Where(tag, "app"), "app " + Quoted(app) + " names the launch script <destination>/" +
                                   app + ".sh, which must not hold a folder delimiter.");
    } else if (!std::all_of(app.begin(), app.end(), IsPlainNameCharacter)) {
      Warning(Where(tag, "app"), "app " + Quoted(app) +
                                     " names a file: letters, digits, \".\", \"-\" and \"_\" are "
                                     "safe on every file system.");
    }
    CheckBase(tag);
    const std::string origin = Value(tag, "origin");
    if (!origin.empty()) {
      // A value that is not one of the four link schemes is an error; a valid origin in a served
      // descriptor gets a warning instead.
      if (!IsLinkAddress(origin)) {
        Error(Where(tag, "origin"),
              "origin " + Quoted(origin) +
                  " is not a jorv-launcher://, jorv-launcher-s://, http:// or https:// address.");
      } else if (use_ == TDescriptorUse::duServed) {
        Warning(Where(tag, "origin"),
                "origin is followed only from a package descriptor, never from a served one.");
      }
    }
    CheckDestination(tag);
    const std::string optimistic = Value(tag, "optimistic");
    if (!optimistic.empty() && optimistic != "true") {
      Warning(Where(tag, "optimistic"), "optimistic " + Quoted(optimistic) +
                                            " means no: only \"true\", in lower case, means yes.");
    }
    // Checked only when the attribute is present, so an absent offlineDays passes while an empty
    // one fails, because DecimalSize("") has no value. front() is reached only for a value that
    // parsed, hence non-empty. "0" and "36500" pass; "36501" and "-1" are errors.
    if (Find(tag, kOfflineDaysAttribute) != nullptr) {
      const std::string days = Value(tag, kOfflineDaysAttribute);
      const auto number = DecimalSize(days);
      if (!number || *number > 36500 || days.front() == '+') {
        Error(Where(tag, kOfflineDaysAttribute),
              "offlineDays " + Quoted(days) +
                  " is not a whole number of days from 0 to 36500: the launcher reads it as 0, "
                  "no start without the server.");
      }
    }
    try {
      // Runs even when trust is absent, with the empty value. Only its ETrust is used, as the
      // error; the returned version is not needed.
      NamedTrustVersion(Value(tag, kTrustAttribute));
    } catch (const ETrust&) {
      Error(Where(tag, kTrustAttribute),
            "trust " + Quoted(Value(tag, kTrustAttribute)) +
                " is not a trust version (a whole number from 1, written by sign --trust): the "
                "launcher refuses the descriptor.");
    }
    const std::string nonce = Value(tag, "nonce");
    // A packaged descriptor may not carry a nonce. For duAny, a root without base is taken as a
    // package descriptor, with base read from this same tag.
    if (!nonce.empty() && use_ == TDescriptorUse::duPackaged) {
      Error(Where(tag, "nonce"),
            "the descriptor carries a nonce, which a packaged descriptor can never match; sign "
            "it without one.");
    } else if (!nonce.empty() && use_ == TDescriptorUse::duAny && Value(tag, "base").empty()) {
      Error(Where(tag, "nonce"),
            "a descriptor without base is a package descriptor, and it carries a nonce, which "
            "can never match a launcher's.");
    }
  }

  void CheckBase(const TXmlTag& tag) {
    const std::string base = Value(tag, "base");
    if (base.empty()) return;
    CheckBaseAddress(Where(tag, "base"), "base " + Quoted(base), base);
  }

  // what names the address in a finding ("base \"…\"", "mirror \"…\"").
  void CheckBaseAddress(std::size_t at, const std::string& what, const std::string& address) {
    // Checks only the scheme and the last character; both callers return on an empty address
    // first, so back() always has a character.
    if (!StartsStr("http://", address) && !StartsStr("https://", address)) {
      Error(at, what + " is not an http:// or https:// address.");
    } else if (address.back() == '/') {
      Error(at, what +
                    " ends in \"/\": files are fetched from base + \"/\" + name, "
                    "so every address would hold \"//\".");
    }
  }

  // A mirror is asked for each file and patch that base fails, in document order, so it
  // must hold them under the same names.
  void CheckMirror(const TXmlTag& tag) {
    const std::string mirror = Value(tag, kMirrorBaseAttribute);
    const std::size_t at = Where(tag, kMirrorBaseAttribute);
    if (mirror.empty()) {
      Warning(tag.Begin, "a <mirror> without base: the launcher ignores it.");
      return;
    }
    const std::string what = "mirror " + Quoted(mirror);
    CheckBaseAddress(at, what, mirror);
    // Compared as written with the earlier mirrors and with the base of the root seen so far; a
    // mirror before any root is not compared with base. A repeated mirror is still recorded below.
    if (std::find(mirrors_.begin(), mirrors_.end(), mirror) != mirrors_.end() ||
        (root_ && Value(*root_, "base") == mirror)) {
      Warning(at, what + " is named before: the launcher asks each address once.");
    }
    if (use_ == TDescriptorUse::duPackaged) {
      Warning(at,
              "a packaged descriptor's files come from the package: " + what + " is never asked.");
    }
    mirrors_.push_back(mirror);
  }

  void CheckDestination(const TXmlTag& tag) {
    const std::string destination = Value(tag, "destination");
    if (destination.empty()) {
      Warning(tag.Begin,
              "no destination: the files go straight into the cache folder, shared with every "
              "other application; use ${cacheDir}/NAME.");
      return;
    }
    // Each unknown variable gets its own error at the destination attribute.
    const std::vector<std::string> unknown = UnknownVariables(destination, {"cacheDir", "appDir"});
    for (const std::string& variable : unknown) {
      Error(Where(tag, "destination"), "destination " + Quoted(destination) + ": " + variable +
                                           " is not a variable the launcher knows (${cacheDir}, "
                                           "${appDir}) and stays as written.");
    }
    // The launcher expands the variables whatever their letter case and reads "\" as "/".
    const std::string folded = AsciiLowerCase(destination);
    // Runs only when no variable was unknown, so one mistake is not reported twice. The
    // lower-cased text is tested because the launcher expands the variables in any letter case,
    // and a leading "\" counts as absolute because it is read as "/".
    if (unknown.empty() && !StartsStr("${cachedir}", folded) && !StartsStr("${appdir}", folded) &&
        destination.front() != '/' && destination.front() != '\\') {
      Error(Where(tag, "destination"),
            "destination " + Quoted(destination) +
                " is a relative path, which the launcher refuses; use ${cacheDir}/NAME.");
      return;
    }
    // Where it lands for a user of each platform's folders.
    for (const auto& [platform, context] : kSampleUsers) {
      // Each sample user's folders expand the destination, and an expansion that does not start
      // with "/" is skipped. Only the first refusal is reported, with Linux tried before macOS.
      const std::string expanded = ExpandDestination(destination, context);
      if (!expanded.starts_with('/')) continue;
      const TDestination folder(expanded);
      // DestinationRefusal gives its reason as text, empty when the folder is accepted; it also
      // receives the sample user's home.
      if (const std::string why = DestinationRefusal(folder, context.Home); !why.empty()) {
        Error(Where(tag, "destination"),
              "destination " + Quoted(destination) + " is refused by the launcher: for a user of " +
                  std::string(platform) + " whose home folder is " + Quoted(context.Home) +
                  " it is " + Quoted(folder.Path()) + ", which " + why + ".");
        return;
      }
    }
  }

  void CheckFile(const TXmlTag& tag) {
    ++fileCount_;
    const std::string name = Value(tag, "name");
    const std::size_t at = Where(tag, "name");
    const std::optional<std::string> relative = CheckFileName(tag, name, at);
    const std::string sizeText = Value(tag, "size");
    const std::optional<std::int64_t> size = DecimalSize(sizeText);
    // Recorded even when the name or size is bad, so a following <patch> still belongs to this
    // file; a size that did not parse only skips the patch's size comparison.
    lastFile_ = TListedFile{name, size};
    if (!size) {
      Error(Where(tag, "size"), "size " + Quoted(sizeText) + " of " + Quoted(name) +
                                    " is not a decimal number of bytes; the launcher refuses "
                                    "the whole document.");
    }
    const std::string sha1 = Value(tag, "sha1");
    const std::string sha256 = Value(tag, "sha256");
    // Both digests are validated before the emptiness test, so a malformed one is reported even
    // when the other is fine. The results decide which digests CheckAgainstFolder compares.
    const bool sha1Usable = CheckDigest(tag, name, "sha1", 40);
    const bool sha256Usable = CheckDigest(tag, name, "sha256", 64);
    if (sha1.empty() && sha256.empty()) {
      Error(tag.Begin, "the file " + Quoted(name) +
                           " lists neither sha1 nor sha256: the launcher refuses it, as it "
                           "could never be verified.");
    }
    const std::string chmod = Value(tag, "chmod");
    if (!chmod.empty() && chmod != "+x") {
      Warning(Where(tag, "chmod"), "chmod " + Quoted(chmod) + " of " + Quoted(name) +
                                       " does nothing: only \"+x\" does.");
    }
    const std::string unpack = Value(tag, "unpackJreIf");
    std::optional<std::int64_t> unpackedSize;
    if (Find(tag, kUnpackedSizeAttribute)) {
      const std::string text = Value(tag, kUnpackedSizeAttribute);
      unpackedSize = DecimalSize(text);
      if (!unpackedSize) {
        Error(Where(tag, kUnpackedSizeAttribute),
              std::string(kUnpackedSizeAttribute) + " " + Quoted(text) + " of " + Quoted(name) +
                  " is not a decimal number of bytes; the launcher ignores it.");
      } else if (unpack.empty()) {
        Warning(Where(tag, kUnpackedSizeAttribute),
                std::string(kUnpackedSizeAttribute) + " of " + Quoted(name) +
                    " counts only for an archive the launcher unpacks (unpackJreIf).");
      }
    }
    // Only a value that differs from a platform word in letter case alone is an error; any other
    // value is not reported here.
    for (std::string_view word : kPlatformWords) {
      if (unpack != word && AsciiLowerCase(unpack) == AsciiLowerCase(word)) {
        Error(Where(tag, "unpackJreIf"), "unpackJreIf " + Quoted(unpack) +
                                             " never matches: the platform word is " +
                                             Quoted(word) + ", letter case included.");
      }
    }
    // The disk checks need a usable name and a files folder; only then is an archive with
    // unpackJreIf queued for CheckArchives.
    if (relative && !folder_.empty()) {
      CheckAgainstFolder(tag, name, *relative, size, sha1Usable, sha256Usable);
      if (!unpack.empty()) {
        archives_.push_back(
            {at, Where(tag, kUnpackedSizeAttribute), name, *relative, unpack, unpackedSize});
      }
    }
  }

  // A patch belongs to the file before it. One the launcher cannot use only costs
  // its users the whole file (a warning); a usable one must be in the folder as
  // listed, since serve and the launcher fetch it (an error).
  void CheckPatch(const TXmlTag& tag) {
    // Each check below stops at the first problem and gives a warning, since the launcher then
    // drops only the patch. The order is name, confined path, size above 0, the from and sha256
    // digests, then size smaller than the file's.
    const std::string name = Value(tag, kPatchNameAttribute);
    if (!lastFile_) {
      Warning(tag.Begin, "the patch " + Quoted(name) +
                             " stands before any <file>: it belongs to none and is ignored.");
      return;
    }
    const std::string ignored =
        ": the launcher ignores the patch and fetches " + Quoted(lastFile_->Name) + " whole.";
    const std::string sizeText = Value(tag, kPatchSizeAttribute);
    const std::optional<std::int64_t> size = DecimalSize(sizeText);
    const std::string sha256 = Value(tag, kPatchSha256Attribute);
    if (name.empty()) {
      Warning(tag.Begin, "a <patch> without name" + ignored);
      return;
    }
    const TConfinedPath confined = ConfineToFolder(PathDelimiterWeb(name));
    if (!confined.Refusal.empty()) {
      Warning(Where(tag, kPatchNameAttribute), "the patch name " + Quoted(name) + " is refused (" +
                                                   confined.Refusal + ")" + ignored);
      return;
    }
    // DecimalSize fails first on empty text, so front() is reached only for a value that parsed;
    // "0" is refused like a non-number.
    if (!size || *size <= 0 || sizeText.front() == '+') {
      Warning(Where(tag, kPatchSizeAttribute),
              "the size " + Quoted(sizeText) + " of the patch " + Quoted(name) +
                  " is not a decimal number of bytes above 0" + ignored);
      return;
    }
    for (std::string_view attribute : {kPatchFromAttribute, kPatchSha256Attribute}) {
      const std::string value = Value(tag, attribute);
      if (!IsHexText(value, 64)) {
        Warning(Where(tag, attribute), std::string(attribute) + " " + Quoted(value) +
                                           " of the patch " + Quoted(name) +
                                           " is not 64 lower-case hexadecimal digits" + ignored);
        return;
      }
    }
    // Skipped when the file's own size did not parse. A 1000-byte patch for a 1000-byte file is
    // refused.
    if (lastFile_->Size && *size >= *lastFile_->Size) {
      Warning(Where(tag, kPatchSizeAttribute),
              "the patch " + Quoted(name) + " is not smaller than its file" + ignored);
      return;
    }
    // Keyed by the confined path, and the first listing's offset and sha256 stay. A repeat with
    // the same sha256 passes silently and is not checked on disk again.
    const auto [same, isNew] = patches_.emplace(confined.Relative, TListedPatch{tag.Begin, sha256});
    if (!isNew && same->second.Sha256 != sha256) {
      Error(tag.Begin, "the patch name " + Quoted(name) + " is listed on line " +
                           std::to_string(LineOf(same->second.At)) +
                           " with another sha256: one of them is served wrong.");
    }
    if (isNew && !folder_.empty()) CheckPatchAgainstFolder(tag, name, confined.Relative, *size);
  }

  void CheckPatchAgainstFolder(const TXmlTag& tag, const std::string& name,
                               const std::string& relative, std::int64_t size) {
    const std::string path = IncludeTrailingPathDelimiter(folder_) + relative;
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file passes; anything that is not a
    // regular file counts as missing.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      Error(Where(tag, kPatchNameAttribute), "the listed patch " + Quoted(name) +
                                                 " is missing from " + Quoted(folder_) +
                                                 " (no file " + Quoted(path) + ").");
      return;
    }
    // The size is compared before hashing, so a patch of the wrong size is never read.
    if (status.st_size != size) {
      Error(Where(tag, kPatchSizeAttribute),
            "the patch " + Quoted(path) + " has " + std::to_string(status.st_size) +
                " bytes, but the descriptor lists " + std::to_string(size) + ".");
      return;
    }
    TSha256 digest;
    const TOwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // An unopenable file throws EInOutError out of Run instead of becoming a finding.
    if (in.Get() < 0) throw EInOutError("Unable to open file \"" + path + "\".");
    DigestsUpdateFromFile({&digest}, in.Get(), path);
    if (digest.FinishHex() != Value(tag, kPatchSha256Attribute)) {
      Error(Where(tag, kPatchSha256Attribute),
            "the SHA-256 of the patch " + Quoted(path) + " differs from the listed one.");
    }
  }

  // A patch is served under its name below base, as the files are: no name may be both.
  void CheckPatchNames() {
    // Runs after the scan, so a file listed after a patch of the same name is caught too; both
    // maps are keyed by the confined relative path.
    for (const auto& [relative, patch] : patches_) {
      if (const auto file = names_.find(relative); file != names_.end()) {
        Error(patch.At, "the patch name " + Quoted(relative) + " is also the listed file of line " +
                            std::to_string(LineOf(file->second)) +
                            ": one of them is served wrong.");
      }
    }
  }

  // Whether the digest attribute is absent or usable; an unusable one is an error.
  bool CheckDigest(const TXmlTag& tag, const std::string& name, std::string_view attribute,
                   std::size_t digits) {
    // An absent digest blocks nothing, so it returns true; only a present but malformed one
    // returns false, and CheckAgainstFolder then skips comparing it.
    if (!Find(tag, attribute)) return true;
    const std::string value = Value(tag, attribute);
    if (IsHexText(value, digits)) return true;
    Error(Where(tag, attribute),
          std::string(attribute) + " " + Quoted(value) + " of " + Quoted(name) +
              (IsHexText(AsciiLowerCase(value), digits)
                   ? " has upper-case digits, which never match; write it in lower case."
                   : " is not " + std::to_string(digits) +
                         " lower-case hexadecimal digits, so the file never matches."));
    return false;
  }

  // The name as a path inside the destination, when the launcher can use it.
  std::optional<std::string> CheckFileName(const TXmlTag& tag, const std::string& name,
                                           std::size_t at) {
    if (name.empty()) {
      Error(tag.Begin, "a <file> without name.");
      return std::nullopt;
    }
    const TConfinedPath confined = ConfineToFolder(PathDelimiterWeb(name));
    if (!confined.Refusal.empty()) {
      Error(at, "the file name " + Quoted(name) +
                    " is refused by the launcher: " + confined.Refusal + ".");
      return std::nullopt;
    }
    // fetched means the files come from a web address; for duAny that depends on whether the root
    // seen before this file has a base.
    const bool fetched = use_ == TDescriptorUse::duServed ||
                         (use_ == TDescriptorUse::duAny && root_ && !Value(*root_, "base").empty());
    // At most one of these three naming warnings is given, in this order of priority.
    if (name.find('\\') != std::string::npos) {
      Warning(at, "the file name " + Quoted(name) +
                      " holds \"\\\", which the launcher reads as \"/\"; write \"/\".");
    } else if (fetched && name.find_first_of(kBreaksAnAddress) != std::string::npos) {
      Warning(at, "the file name " + Quoted(name) +
                      " needs care: the launcher percent-encodes it in the file's address, so the "
                      "web server must serve it under that encoded name; rename the file if not.");
    } else if (!std::all_of(name.begin(), name.end(), IsPlainNameCharacter)) {
      Warning(at, "the file name " + Quoted(name) +
                      " needs care: it is percent-encoded in URLs and lands on every user's file "
                      "system; letters, digits, \".\", \"-\", \"_\" and \"/\" are safe.");
    }
    // A reserved or repeated name is still returned at the end, so the disk checks run for it as
    // well.
    if (const std::string reserved = ReservedNameOf(confined.Relative); !reserved.empty()) {
      Error(at, "the file name " + Quoted(name) + " is refused by the launcher: it keeps " +
                    Quoted(reserved) + " in the destination for itself.");
    }
    if (use_ == TDescriptorUse::duPackaged && confined.Relative == kPackagedDescriptor) {
      Error(at, "the file name " + Quoted(name) +
                    " is the name the package keeps for the descriptor itself.");
    }
    // emplace keeps the first listing's offset, so later repeats point back to it. The folded map
    // catches names that differ only in letter case, such as "App.jar" after "app.jar"; an exact
    // repeat gets only the first warning.
    const auto [same, isNew] = names_.emplace(confined.Relative, at);
    const auto [sameCase, isNewCase] = foldedNames_.emplace(AsciiLowerCase(confined.Relative), at);
    if (!isNew) {
      Warning(at, "the file " + Quoted(name) + " is listed again (first on line " +
                      std::to_string(LineOf(same->second)) + ").");
    } else if (!isNewCase) {
      Warning(at, "the file name " + Quoted(name) + " differs from the one on line " +
                      std::to_string(LineOf(sameCase->second)) +
                      " only in letter case: one file where names ignore case (macOS).");
    }
    return confined.Relative;
  }

  void CheckAgainstFolder(const TXmlTag& tag, const std::string& name, const std::string& relative,
                          std::optional<std::int64_t> size, bool sha1Usable, bool sha256Usable) {
    const std::string path = IncludeTrailingPathDelimiter(folder_) + relative;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      Error(Where(tag, "name"), "the listed file " + Quoted(name) + " is missing from " +
                                    Quoted(folder_) + " (no file " + Quoted(path) + ").");
      return;
    }
    // A size mismatch is reported alone and the file is not hashed; when the listed size did not
    // parse, the file is hashed anyway.
    if (size && status.st_size != *size) {
      Error(Where(tag, "size"),
            "the file " + Quoted(path) + " has " + std::to_string(status.st_size) +
                " bytes, but the descriptor lists " + std::to_string(*size) + ".");
    } else {
      const std::string sha1 = Value(tag, "sha1");
      const std::string sha256 = Value(tag, "sha256");
      TSha1 fileSha1;
      TSha256 fileSha256;
      const TOwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.Get() < 0) throw EInOutError("Unable to open file \"" + path + "\".");
      // One pass over the file feeds both digests.
      DigestsUpdateFromFile({&fileSha1, &fileSha256}, in.Get(), path);
      // A digest is compared only when present and well formed, so a malformed one, already an
      // error, is not reported again as a mismatch.
      if (sha1Usable && !sha1.empty() && fileSha1.FinishHex() != sha1) {
        Error(Where(tag, "sha1"), "the SHA-1 of " + Quoted(path) + " differs from the listed one.");
      }
      if (sha256Usable && !sha256.empty() && fileSha256.FinishHex() != sha256) {
        Error(Where(tag, "sha256"),
              "the SHA-256 of " + Quoted(path) + " differs from the listed one.");
      }
    }
  }

  // What the folder's archives unpack: no entry under a name the launcher keeps,
  // none over a listed file, none over another archive's entry for the same platform.
  void CheckArchives() {
    // Entries are tracked per unpackJreIf word, so archives for different platform words may share
    // entry names without a finding.
    std::map<std::string, std::map<std::string, std::string>> unpackedByPlatform;
    for (const TArchive& archive : archives_) {
      const std::string path = IncludeTrailingPathDelimiter(folder_) + archive.Relative;
      std::vector<TZipEntry> entries;
      try {
        // An archive that cannot be read becomes a single error, and its entries are skipped.
        entries = TZipReader(path).Entries();
      } catch (const EZipError& error) {
        Error(archive.At,
              "the archive " + Quoted(archive.Name) + " cannot be unpacked: " + error.what());
        continue;
      }
      std::map<std::string, std::string>& unpacked = unpackedByPlatform[archive.Platform];
      // The stated size is compared with the sum over the unpacked entries; entries of 100 and 250
      // bytes need an unpacked size of 350.
      if (archive.UnpackedSize &&
          static_cast<std::uint64_t>(*archive.UnpackedSize) != UnpackedSizeOf(entries)) {
        Error(archive.UnpackedSizeAt, std::string(kUnpackedSizeAttribute) + " " +
                                          std::to_string(*archive.UnpackedSize) + " of " +
                                          Quoted(archive.Name) + " differs from what it unpacks: " +
                                          std::to_string(UnpackedSizeOf(entries)) + " bytes.");
      }
      for (const TZipEntry& entry : entries) {
        if (!IsUnpackedEntry(entry.Name, entry.IsDirectory)) continue;
        const std::string described =
            "the entry " + Quoted(entry.Name) + " of archive " + Quoted(archive.Name);
        const TConfinedPath confined = ConfineToFolder(entry.Name);
        // A symbolic-link entry, or one that ConfineToFolder refuses, is an error, and nothing
        // more is checked for it.
        if (!confined.Refusal.empty() || entry.IsSymlink) {
          Error(archive.At, described + " is refused by the launcher: " +
                                (entry.IsSymlink ? "it is a symbolic link" : confined.Refusal) +
                                ".");
          continue;
        }
        // At most one collision is reported per entry, in this order. The first archive to unpack
        // a name claims it, so a later archive's entry, or a repeat within the same archive, is
        // the one reported.
        if (const std::string reserved = ReservedNameOf(confined.Relative); !reserved.empty()) {
          Error(archive.At, described + " is refused by the launcher: it keeps " +
                                Quoted(reserved) + " in the destination for itself.");
        } else if (names_.count(confined.Relative)) {
          Error(archive.At, described + " would overwrite the listed file " +
                                Quoted(confined.Relative) + " (line " +
                                std::to_string(LineOf(names_.at(confined.Relative))) + ").");
        } else if (const auto [other, isNew] = unpacked.emplace(confined.Relative, archive.Name);
                   !isNew) {
          Error(archive.At, described + " would overwrite the entry " + Quoted(confined.Relative) +
                                " of archive " + Quoted(other->second) + ".");
        }
      }
    }
  }

  void CheckLaunch(const TXmlTag& tag) {
    if (launch_) {
      Warning(tag.Begin, "a second <launch> replaces the launch path of line " +
                             std::to_string(LineOf(*launch_)) + ".");
    }
    // launch_ holds the latest <launch>'s offset, so a third <launch> names the second in its
    // warning.
    launch_ = tag.Begin;
    const std::string path = Value(tag, "path");
    const std::size_t at = Where(tag, "path");
    if (path.empty()) {
      Error(at, "the launch path is empty: nothing can be started.");
    } else if (path == kJavaExe) {
      return;
    } else if (path.find("${") != std::string::npos) {
      Error(at, "the launch path " + Quoted(path) +
                    " is not ${javaExe}: only that exact text, spelled so, is looked up.");
    } else if (path.front() != '/') {
      Error(at, "the launch path " + Quoted(path) +
                    " does not begin with \"/\" or ${javaExe}: it is appended to the destination "
                    "as written, which names <destination>" +
                    path + ".");
    }
  }

  void CheckArgument(const TXmlTag& tag) {
    const std::string value = Value(tag, "value");
    // Unknown variables are only warnings in an argument, unlike in destination, where they are
    // errors.
    for (const std::string& variable : UnknownVariables(value, {"baseDir", "iconPath"})) {
      Warning(Where(tag, "value"), "argument " + Quoted(value) + ": " + variable +
                                       " is not a variable the launcher knows (${baseDir}, "
                                       "${iconPath}) and stays as written.");
    }
  }

  void CheckSignature(const TXmlTag& tag) {
    const std::string value = Value(tag, "value");
    // Any signature with a non-empty value marks the document as signed, whatever its form;
    // CheckWhole reads this flag for packaged descriptors.
    signed_ = signed_ || !value.empty();
    // An algorithm attribute marks the modern form. Without one, the value must hold decimal
    // digits only, and an empty value passes.
    if (Find(tag, "algorithm")) {
      CheckModernSignature(tag, value);
    } else if (!value.empty() && value.find_first_not_of("0123456789") != std::string::npos) {
      Error(Where(tag, "value"),
            "the signature is not a decimal number; the launcher refuses the document.");
    }
  }

  void CheckModernSignature(const TXmlTag& tag, const std::string& value) {
    const std::string algorithm = Value(tag, "algorithm");
    // A signature with another algorithm is warned about and skipped; key and value are checked
    // only for Ed25519 signatures.
    if (algorithm != AlgorithmWord(TKeyAlgorithm::kaEd25519)) {
      Warning(Where(tag, "algorithm"), "a signature with the algorithm " + Quoted(algorithm) +
                                           ", which launchers do not know and skip.");
      return;
    }
    const std::string key = Value(tag, "key");
    if (key.size() != 32 || key.find_first_not_of("0123456789abcdef") != std::string::npos) {
      Error(Where(tag, "key"), "the signature's key " + Quoted(key) +
                                   " is not a key id of 32 lower-case hexadecimal digits.");
    }
    std::string bytes;
    // 64 bytes encode to 88 base64 characters: 22 groups of four, the last one padded.
    if (!Base64Decode(value, bytes) || bytes.size() != 64) {
      Error(Where(tag, "value"),
            "the signature's value is not 64 bytes in base64 (88 characters).");
    }
  }

  // A document with a modern signature is read strictly, and its signatures must end
  // the root as launchers require.
  void CheckSignedForm() {
    // Without a modern signature the strict parse is skipped.
    if (!HasModernSignature(text_)) return;
    try {
      // A refusal becomes a finding without a line, carrying the ESignedDocument message.
      SplitSignedDocument(text_, kRootName, true);
    } catch (const ESignedDocument& e) {
      Error(std::nullopt, std::string("the launcher refuses the signed document: ") + e.what());
    }
  }

  void CheckWhole() {
    CheckSignedForm();
    // Without a root the remaining checks have no attributes to read, so the document gets this
    // one error and the checks stop here.
    if (!root_) {
      Error(std::nullopt, "The document has no <" + std::string(kRootName) + "> element.");
      return;
    }
    if (fileCount_ == 0) {
      Warning(std::nullopt,
              "no <file> is listed: the launcher starts the application once every listed file "
              "is in place, so it never starts.");
    }
    if (!launch_) Warning(std::nullopt, "no <launch> element: the launcher has nothing to start.");
    CheckMenuEntry();
    // Both base checks read the base of the last root.
    if (!mirrors_.empty() && Value(*root_, "base").empty()) {
      Error(root_->Begin, "mirrors but no base: the launcher asks base first, then each mirror.");
    }
    if (use_ == TDescriptorUse::duServed && fileCount_ > 0 && Value(*root_, "base").empty()) {
      Error(root_->Begin,
            "no base: a served descriptor needs the address its files are fetched below.");
    }
    // signed_ counts any non-empty signature value, even a malformed one that was already
    // reported.
    if (use_ == TDescriptorUse::duPackaged && !signed_) {
      Error(std::nullopt, "the descriptor is not signed; the launcher refuses it unsigned.");
    }
  }

  // A menu entry needs shortcut "menu"; its icon must be a listed PNG or SVG file, or the
  // entry shows none.
  void CheckMenuEntry() {
    const std::string shortcut = Value(*root_, "shortcut");
    if (!shortcut.empty() && shortcut != kMenuShortcut) {
      Warning(Where(*root_, "shortcut"), "shortcut " + Quoted(shortcut) +
                                             " asks for nothing: only \"menu\" adds a menu entry.");
    }
    const std::string icon = Value(*root_, "icon");
    if (icon.empty()) return;
    const std::size_t at = Where(*root_, "icon");
    // The icon checks stop at the first problem. The icon text is looked up as written among the
    // confined paths of the listed files.
    if (shortcut != kMenuShortcut) {
      Warning(at, "icon is shown only by a menu entry, and shortcut is not \"menu\".");
    } else if (!EndsStr(icon, ".png") && !EndsStr(icon, ".svg")) {
      Warning(at, "icon " + Quoted(icon) +
                      " is neither a .png nor a .svg file: the menu entry shows no icon.");
    } else if (!names_.count(icon)) {
      Warning(at, "icon " + Quoted(icon) + " is not a listed file: the menu entry shows no icon.");
    }
  }

  std::string_view text_;
  TDescriptorUse use_;
  std::string folder_;
  // Ascending offsets of every line feed in text_.
  std::vector<std::size_t> lineEnds_;
  std::vector<TDescriptorFinding> findings_;
  // The latest root tag seen; the whole-document checks read its attributes.
  std::optional<TXmlTag> root_;
  // Offset of the latest <launch> tag.
  std::optional<std::size_t> launch_;
  std::vector<std::string> mirrors_;  // in document order
  // Maps each listed file's confined relative path to the offset of its first name attribute;
  // foldedNames_ does the same with lower-cased keys.
  std::map<std::string, std::size_t> names_;
  std::map<std::string, std::size_t> foldedNames_;
  // The file the next patch belongs to.
  struct TListedFile {
    std::string Name;
    std::optional<std::int64_t> Size;
  };
  std::optional<TListedFile> lastFile_;
  struct TListedPatch {
    std::size_t At;
    std::string Sha256;
  };
  std::map<std::string, TListedPatch> patches_;  // the usable ones, by path below base
  int fileCount_ = 0;
  bool signed_ = false;
  // A listed file of the folder that the launcher unpacks on the platform named.
  struct TArchive {
    // At is the name attribute's offset; UnpackedSizeAt is the unpacked-size attribute's offset,
    // or the tag's when it is absent.
    std::size_t At;
    std::size_t UnpackedSizeAt;
    std::string Name;
    std::string Relative;
    std::string Platform;
    std::optional<std::int64_t> UnpackedSize;  // as stated
  };
  std::vector<TArchive> archives_;
};

}  // namespace

// Sums the unpacked entries of the archive at path; errors from TZipReader are not caught here.
std::uint64_t UnpackedSizeOfArchive(const std::string& path) {
  return UnpackedSizeOf(TZipReader(path).Entries());
}

std::vector<TDescriptorFinding> CheckDescriptorText(std::string_view text, TDescriptorUse use,
                                                    const std::string& filesFolder) {
  // A fresh checker per call, so no state carries over from one document to the next.
  return TDescriptorChecker(text, use, filesFolder).Run();
}

std::string FindingText(std::string_view file, const TDescriptorFinding& finding) {
  return std::string(file) + ":" + (finding.Line > 0 ? std::to_string(finding.Line) + ":" : "") +
         (finding.IsError ? " error: " : " warning: ") + finding.Message;
}

int ErrorCount(const std::vector<TDescriptorFinding>& findings) {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const TDescriptorFinding& f) { return f.IsError; }));
}

}  // namespace jorv
