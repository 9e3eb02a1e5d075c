#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace jorv {

// A signed document that is not in the strict form a modern signature requires.
// The message names what was found and where ("line 3, column 7").
class ESignedDocument : public Error {
 public:
  explicit ESignedDocument(std::string_view message) : Error("ESignedDocument", message) {}
};

// One <signature algorithm='…' key='…' value='…'/> element.
struct TModernSignature {
  std::string Algorithm;
  std::string KeyId;
  std::string Value;  // base64, as written
};

// A document split at its first modern signature element.
struct TSignedDocument {
  std::string_view Covered;  // the bytes every modern signature signs: all before the first one
  std::vector<TModernSignature> Signatures;
  bool HasLegacySignature = false;  // an old-scheme <signature value='…'/> follows them
};

// Whether text carries a signature element with an "algorithm" attribute (read as the
// lax reader reads it): such a document is read strictly and checked by its modern
// signatures; any other by the old scheme.
bool HasModernSignature(std::string_view text);

// Checks that text is strict, well-formed XML with one root element named rootName and
// that its signature elements stand as a modern-signed document requires, and splits
// it. allowLegacy: whether an old-scheme element may follow the modern ones.
// Throws ESignedDocument naming the first fault.
TSignedDocument SplitSignedDocument(std::string_view text, std::string_view rootName,
                                    bool allowLegacy);

// Only the strictness checks (UTF-8, no NUL or control characters, no DOCTYPE, one root
// named rootName, names, no duplicate attributes, quoted values without < > &, balanced
// tags). Throws ESignedDocument.
void CheckStrictXml(std::string_view text, std::string_view rootName);

}  // namespace jorv
