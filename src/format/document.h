#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha1.h"
#include "format/settings.h"
#include "format/xml_reader.h"

namespace jorv {

// The name of the first element of document as the lax reader sees it; empty when
// it holds none.
std::string RootElementName(std::string_view document);

// What the variables of a document stand for. The reader takes them from here only,
// so reading a document depends on no process state.
struct TExpansionContext {
  std::string CacheDir;  // "${cacheDir}", and the destination when none is given
  std::string AppDir;    // "${appDir}"
  std::string IconPath;  // "${iconPath}"
  // The user's home folder, which no destination may be or lie above; empty: not known.
  std::string Home;
};

// The destination as the reader stores it: "${cacheDir}" and "${appDir}" (any
// letter case) replaced by context's folders without their trailing "/", the cache
// folder when empty, "\\" read as "/", and an absolute result in the form
// LexicallyCanonical gives.
std::string ExpandDestination(std::string_view destination, const TExpansionContext& context);

// Leaves every variable as written: the context of a reader that is not the launcher
// itself (a publisher prepares documents for every user's folders).
TExpansionContext VariablesAsWritten();

// The icon inside the application bundle of the launcher executable at executable:
// its folder, "/", then "../Resources/AppIcon.icns". A relative executable is taken
// from the working folder, an empty one stands for the working folder itself.
std::string BundleIconPath(std::string_view executable);

// Takes the signed content piece by piece, in document order; nothing separates the pieces.
using TSignedContentFeed = std::function<void(std::string_view piece)>;

// Applies one start tag of a launch descriptor document to settings: the root tag
// overwrites all its settings (destination expanded, an absolute one then in the
// form LexicallyCanonical gives), "file" appends an entry
// and adds its size to TotalSize, "patch" adds a patch to the file before it, "mirror"
// appends its base to Mirrors, "launch" sets LaunchPath, "arg" appends an argument
// (variables expanded), "signature" sets Signature. Every tag but "signature" then
// goes to feed: its name, then each attribute's name and raw value in ascending
// order of names compared without regard to ASCII case.
// Throws EConvertError when a "file" size is not a decimal 64-bit integer, or when
// the sizes add up to more than 64 bits hold.
void OnStartElemnt(std::string_view name, const std::vector<TXmlAttribute>& attributes,
                   const TExpansionContext& context, TDescriptorSettings& settings,
                   const TSignedContentFeed& feed);

// Reads a whole document into settings, adding its signed content to signedContent.
// Throws as OnStartElemnt does; tags after the failing one are not read.
void ReadDescriptorDocument(std::string_view text, const TExpansionContext& context,
                            TDescriptorSettings& settings, TSha1& signedContent);
void ReadDescriptorDocument(std::string_view text, const TExpansionContext& context,
                            TDescriptorSettings& settings, const TSignedContentFeed& feed);

// The signed content of a document, as bytes; it holds the values unexpanded.
// Throws as OnStartElemnt does.
std::string SignedContentOf(std::string_view text);

// SHA-1 of the signed content as 40 lower-case hexadecimal digits: what a signature signs.
std::string SignedContentDigestHex(std::string_view text);

}  // namespace jorv
