#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha1.h"
#include "descriptor/settings.h"
#include "descriptor/xml_reader.h"

namespace jorv {

// Takes the signed content piece by piece, in document order; nothing separates the pieces.
using TSignedContentFeed = std::function<void(std::string_view piece)>;

// Applies one start tag of a launch descriptor document to settings: the root tag
// overwrites all its nine settings (destination expanded), "file" appends an entry
// and adds its size to TotalSize, "launch" sets LaunchPath, "arg" appends an argument
// (variables expanded), "signature" sets Signature. Every tag but "signature" then
// goes to feed: its name, then each attribute's name and raw value in ascending
// order of names compared without regard to ASCII case.
// Throws EConvertError when a "file" size is not a decimal 64-bit integer, or when
// the sizes add up to more than 64 bits hold.
void OnStartElemnt(std::string_view name, const std::vector<TXmlAttribute>& attributes,
                   TDescriptorSettings& settings, const TSignedContentFeed& feed);

// Reads a whole document into settings, adding its signed content to signedContent.
// Throws as OnStartElemnt does; tags after the failing one are not read.
void ReadDescriptorDocument(std::string_view text, TDescriptorSettings& settings,
                            TSha1& signedContent);
void ReadDescriptorDocument(std::string_view text, TDescriptorSettings& settings,
                            const TSignedContentFeed& feed);

// The signed content of a document, as bytes.
std::string SignedContentOf(std::string_view text);

// SHA-1 of the signed content as 40 lower-case hexadecimal digits: what a signature signs.
std::string SignedContentDigestHex(std::string_view text);

}  // namespace jorv
