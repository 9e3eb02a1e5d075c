/*
 * Checks that a signed document is strict XML and splits it at its first modern signature.
 * TStrictScanner first validates every byte as UTF-8. It then walks the prolog, the one root
 * element and what follows it, and records each piece of markup inside the root with its byte
 * range and depth. Text between pieces is checked but not recorded. SplitSignedDocument runs the
 * scanner and takes every byte before the first signature start tag with an algorithm attribute as
 * the covered part. It then requires each later piece to be an empty signature element directly in
 * the root, or the root's end tag, each followed by one line feed. Every refusal throws
 * ESignedDocument with a line and column.
 */
#include "format/signed_document.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "common/strings.h"
#include "format/xml_reader.h"

namespace jorv {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Only the four XML white-space characters count; any other space character is text, or breaks a
// name.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Names are limited to ASCII: non-ASCII name characters that XML itself allows are refused here.
bool IsStrictNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}
bool IsStrictNameChar(char c) {
  return IsStrictNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Name and value are views into the scanned text, and the value is kept raw; nothing is unescaped,
// because StartTag refuses any "&" in a value.
struct TStrictAttribute {
  std::string_view Name;
  std::string_view Value;
};

// One piece of markup after the root's start, as the strict scan met it.
struct TMarkup {
  // mkOther holds comments, CDATA sections and processing instructions inside the root; text never
  // becomes a TMarkup.
  enum TKind { mkStartTag, mkEndTag, mkOther } Kind = mkOther;
  // Begin is the offset of the piece's "<", and End is one past its last byte, so End - Begin is
  // its length.
  std::size_t Begin = 0;
  std::size_t End = 0;
  // An end tag takes the depth after its element closes, so the root's end tag also gets 0, and a
  // direct child's tags get 1.
  std::size_t Depth = 0;  // open elements around it; 0 for the root's own tags
  // Set only on start tags closed by "/>"; such an element pushes nothing onto the open stack.
  bool IsEmptyElement = false;
  std::string_view Name;
  std::vector<TStrictAttribute> Attributes;
};

// Reads a document as well-formed XML under the restrictions of a signed document,
// keeping every piece of markup from the root on. Throws ESignedDocument.
class TStrictScanner {
 public:
  // Only views are kept: text must outlive the scanner and the markup it returns, whose names and
  // values point into it.
  TStrictScanner(std::string_view text, std::string_view rootName)
      : text_(text), rootName_(rootName) {}

  // The character check covers the whole text before any parsing, so later steps never meet a NUL
  // byte, a broken UTF-8 sequence or a control character other than tab, LF and CR.
  std::vector<TMarkup> Run() {
    CheckCharacters();
    // A leading UTF-8 byte order mark is skipped; start marks the first byte after it, the only
    // place an XML declaration may stand.
    std::size_t at = StartsAt(0, "\xEF\xBB\xBF") ? 3 : 0;
    const std::size_t start = at;
    bool rootSeen = false;
    while (at < text_.size()) {
      const char c = text_[at];
      if (IsXmlSpace(c)) {
        ++at;
        continue;
      }
      // Outside the root, only white space and markup may appear, so any other byte, such as a
      // trailing "x", is refused here.
      if (c != '<') Fail(at, "text outside the root element");
      if (StartsAt(at, "<!--")) {
        at = Comment(at);
      } else if (StartsAt(at, "<?")) {
        // at == start holds only when nothing, not even white space, comes before the instruction
        // apart from the skipped mark.
        at = Instruction(at, at == start);
      } else if (StartsAt(at, "<!")) {
        Fail(at, "a declaration \"<!\" (only comments are allowed outside the root element)");
      } else if (rootSeen) {
        Fail(at, "a second root element");
      } else {
        at = Root(at);
        rootSeen = true;
      }
    }
    // Reached for empty text, or text holding only white space, comments and instructions.
    if (!rootSeen) Fail(text_.size(), "no root element");
    return std::move(markup_);
  }

  [[noreturn]] void Fail(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    throw ESignedDocument("The signed document is not strict XML: " + what + " at line " +
                          std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) +
                          ".");
  }

 private:
  // Compares at most sequence.size() bytes, so a shorter tail near the end simply does not match.
  // at must not pass the end, because string_view::compare throws std::out_of_range there.
  bool StartsAt(std::size_t at, std::string_view sequence) const {
    return text_.compare(at, sequence.size(), sequence) == 0;
  }

  // UTF-8 only, no overlong forms or surrogates, no control character but tab, LF, CR,
  // and neither U+FFFE nor U+FFFF.
  void CheckCharacters() const {
    // Read as unsigned bytes so the comparisons against 0x80 and above hold whatever the
    // signedness of char.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    for (std::size_t at = 0; at < size;) {
      const unsigned char lead = bytes[at];
      if (lead < 0x80) {
        if (lead == 0) Fail(at, "a NUL byte");
        if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') {
          Fail(at, "the control character " + std::to_string(lead));
        }
        ++at;
        continue;
      }
      std::size_t length = 0;
      std::uint32_t point = 0;
      std::uint32_t minimum = 0;
      // 0xC0 and 0xC1 are not accepted as lead bytes, since they can only begin overlong two-byte
      // forms. Continuation bytes 0x80 to 0xBF, and leads above 0xF4, fall to the refusal. For
      // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so is accepted.
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, minimum = 0x80;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, minimum = 0x800;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, minimum = 0x10000;
      } else {
        Fail(at, "a byte that is not UTF-8");
      }
      // The length is checked before any continuation byte is read, so a sequence cut off at the
      // end never reads past the text.
      if (at + length > size) Fail(at, "a UTF-8 sequence cut short");
      for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[at + i] & 0xC0) != 0x80) Fail(at, "a byte that is not UTF-8");
        point = (point << 6) | (bytes[at + i] & 0x3F);
      }
      // minimum catches overlong three- and four-byte forms: E0 80 AF decodes to 0x2F, below
      // 0x800. ED A0 80 decodes to the surrogate 0xD800, and F4 90 80 80 decodes to 0x110000,
      // beyond the range; both are refused.
      if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) ||
          point == 0xFFFE || point == 0xFFFF) {
        Fail(at, "a byte that is not UTF-8");
      }
      at += length;
    }
  }

  // Searches from just past "<!--". The first "--" found must open "-->", which gives XML's ban on
  // "--" inside a comment. Returns the offset after "-->".
  std::size_t Comment(std::size_t at) const {
    const std::size_t close = text_.find("--", at + 4);
    if (close == npos) Fail(at, "a comment left open");
    if (!StartsAt(close, "-->")) Fail(close, "\"--\" inside a comment");
    return close + 3;
  }

  // The target "xml" in any letter case is reserved: only the exact lowercase form at the very
  // start is parsed, as a declaration. A late one is refused before its case is looked at. Any
  // other instruction is skipped up to its first "?>" without further checks.
  std::size_t Instruction(std::size_t at, bool atStart) const {
    std::size_t nameEnd = at + 2;
    while (nameEnd < text_.size() && IsStrictNameChar(text_[nameEnd])) ++nameEnd;
    const std::string_view target = text_.substr(at + 2, nameEnd - at - 2);
    if (target.empty() || !IsStrictNameStart(target.front())) {
      Fail(at, "a processing instruction without a name");
    }
    std::string lower(target);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (lower == "xml" && !atStart) Fail(at, "an XML declaration that is not at the very start");
    if (lower == "xml" && target != "xml") {
      Fail(at, "a processing instruction named \"" + std::string(target) +
                   "\" (an XML declaration is written \"<?xml\")");
    }
    // The target must be followed by white space or "?>", so "<?xmlfoo" reads as the target
    // "xmlfoo" and "<?pi!" is refused.
    if (!StartsAt(nameEnd, "?>") && (nameEnd >= text_.size() || !IsXmlSpace(text_[nameEnd]))) {
      Fail(nameEnd, "a processing instruction name followed by no white space");
    }
    if (lower == "xml") return Declaration(at);
    const std::size_t close = text_.find("?>", nameEnd);
    if (close == npos) Fail(at, "a processing instruction left open");
    return close + 2;
  }

  // The XML declaration at at, as XML 1.0 writes it: version, then encoding and standalone
  // when given, in that order, each after white space, with white space allowed around
  // "=" and the value in quotes. The bytes are read as UTF-8 whatever the document says,
  // so no other encoding may be declared.
  std::size_t Declaration(std::size_t at) const {
    // next is one past the index of the last accepted name, so a repeat or a backward step fails
    // index < next. For example, "version standalone encoding" sets next to 3 after standalone,
    // and encoding's index 1 is below it.
    static constexpr std::string_view kNames[] = {"version", "encoding", "standalone"};
    std::size_t next = 0;  // the first of kNames still allowed
    // at + 5 is the first byte after "<?xml".
    std::size_t pos = at + 5;
    for (;;) {
      // spaced keeps the position before the white-space skip; if nothing was skipped, a name is
      // glued to what precedes it, as in "'1.0'encoding".
      const std::size_t spaced = pos;
      while (pos < text_.size() && IsXmlSpace(text_[pos])) ++pos;
      // Testing "?>" before a name lets "<?xml?>" and "<?xml ?>" leave the loop with next still 0,
      // so they are refused after it.
      if (StartsAt(pos, "?>")) break;
      if (pos >= text_.size()) Fail(at, "an XML declaration left open");
      std::size_t nameEnd = pos;
      while (nameEnd < text_.size() && IsStrictNameChar(text_[nameEnd])) ++nameEnd;
      const std::string_view name = text_.substr(pos, nameEnd - pos);
      // Any byte that is neither white space, a name character nor the start of "?>" lands here,
      // such as a lone "?" before a line feed.
      if (name.empty()) Fail(pos, "an XML declaration not ended by \"?>\"");
      if (pos == spaced) Fail(pos, "no white space before a part of the XML declaration");
      const std::size_t index = static_cast<std::size_t>(
          std::find(std::begin(kNames), std::end(kNames), name) - std::begin(kNames));
      if (index == std::size(kNames) || index < next) {
        Fail(pos, "\"" + std::string(name) +
                      "\" in the XML declaration (it takes version, encoding and standalone, "
                      "in that order)");
      }
      if (next == 0 && index != 0) Fail(pos, "an XML declaration that does not begin with version");
      pos = nameEnd;
      while (pos < text_.size() && IsXmlSpace(text_[pos])) ++pos;
      if (pos >= text_.size() || text_[pos] != '=') {
        Fail(pos, "\"" + std::string(name) + "\" without \"=\" in the XML declaration");
      }
      ++pos;
      while (pos < text_.size() && IsXmlSpace(text_[pos])) ++pos;
      if (pos >= text_.size() || (text_[pos] != '\'' && text_[pos] != '"')) {
        Fail(pos, "\"" + std::string(name) + "\" without a quoted value in the XML declaration");
      }
      // The value ends at the next quote of the same kind, so the other kind of quote may appear
      // inside it; IsDeclarationValue then limits its content.
      const std::size_t close = text_.find(text_[pos], pos + 1);
      if (close == npos) Fail(pos, "a value left open in the XML declaration");
      const std::string_view value = text_.substr(pos + 1, close - pos - 1);
      if (!IsDeclarationValue(index, value)) {
        Fail(pos + 1, "the " + std::string(name) + " \"" + std::string(value) +
                          "\" in the XML declaration (" + kAllowed[index] + ")");
      }
      next = index + 1;
      pos = close + 1;
    }
    if (next == 0) Fail(at, "an XML declaration that does not begin with version");
    // pos sits on "?>", and the 2 skips it.
    return pos + 2;
  }

  // What each part of the XML declaration may say, for the refusal.
  static constexpr const char* kAllowed[] = {"\"1.\" and digits", "the document is read as UTF-8",
                                             "yes or no"};

  // index follows kNames. A version needs "1." and at least one digit, so "1." and "1.0 " fail.
  // The encoding must be UTF-8 in any letter case. standalone must be exactly yes or no.
  static bool IsDeclarationValue(std::size_t index, std::string_view value) {
    switch (index) {
      case 0:
        return value.size() > 2 && value.substr(0, 2) == "1." &&
               value.find_first_not_of("0123456789", 2) == npos;
      case 1:
        return CompareIgnoringCase(value, "UTF-8") == 0;
      default:
        return value == "yes" || value == "no";
    }
  }

  // Returns the offset one past the name; what names the expected kind of name in the refusal.
  std::size_t Name(std::size_t at, const char* what) const {
    if (at >= text_.size() || !IsStrictNameStart(text_[at]))
      Fail(at, std::string("no valid ") + what);
    std::size_t end = at + 1;
    while (end < text_.size() && IsStrictNameChar(text_[end])) ++end;
    return end;
  }

  // The start tag at at; returns the position after it.
  std::size_t StartTag(std::size_t at, TMarkup& tag) const {
    // Stricter than XML: no white space may stand around "=". A value may not contain "<", ">" or
    // "&" at all, so attributes carry no references and their values stay raw. Attributes must be
    // separated by white space, and a repeat of the same exact name is refused.
    const std::size_t nameEnd = Name(at + 1, "element name");
    tag.Kind = TMarkup::mkStartTag;
    tag.Begin = at;
    tag.Name = text_.substr(at + 1, nameEnd - at - 1);
    std::size_t pos = nameEnd;
    for (;;) {
      const std::size_t spaced = pos;
      while (pos < text_.size() && IsXmlSpace(text_[pos])) ++pos;
      if (pos >= text_.size()) Fail(at, "a tag left open");
      // A tag ends at ">" or "/>" only; "/ >" reaches Name and fails as a bad attribute name.
      if (text_[pos] == '>' || StartsAt(pos, "/>")) {
        tag.IsEmptyElement = text_[pos] == '/';
        tag.End = pos + (tag.IsEmptyElement ? 2 : 1);
        return tag.End;
      }
      if (pos == spaced) Fail(pos, "no white space before an attribute");
      const std::size_t attributeEnd = Name(pos, "attribute name");
      const std::string_view name = text_.substr(pos, attributeEnd - pos);
      if (attributeEnd >= text_.size() || text_[attributeEnd] != '=') {
        Fail(attributeEnd,
             "the attribute \"" + std::string(name) + "\" without \"=\" right after its name");
      }
      const std::size_t open = attributeEnd + 1;
      if (open >= text_.size() || (text_[open] != '\'' && text_[open] != '"')) {
        Fail(open, "the attribute \"" + std::string(name) + "\" without a quoted value");
      }
      const std::size_t close = text_.find(text_[open], open + 1);
      if (close == npos) Fail(open, "a value left open");
      const std::string_view value = text_.substr(open + 1, close - open - 1);
      if (const std::size_t bad = value.find_first_of("<>&"); bad != npos) {
        Fail(open + 1 + bad,
             std::string("\"") + value[bad] + "\" in the value of \"" + std::string(name) + "\"");
      }
      for (const TStrictAttribute& earlier : tag.Attributes) {
        if (earlier.Name == name) Fail(pos, "the attribute \"" + std::string(name) + "\" twice");
      }
      tag.Attributes.push_back({name, value});
      pos = close + 1;
    }
  }

  // Text inside the root up to the next "<".
  std::size_t Text(std::size_t at) const {
    // end is the next "<", or the end of the text; only this run of text is checked.
    const std::size_t end = std::min(text_.find('<', at), text_.size());
    for (std::size_t i = at; i < end; ++i) {
      if (text_[i] == '&') {
        const std::size_t semicolon = text_.find(';', i);
        // The ";" must lie within this run, and the name between "&" and ";" must be a known
        // reference; semicolon cannot equal end, since that byte is "<" or past the text.
        if (semicolon == npos || semicolon > end ||
            !IsReference(text_.substr(i + 1, semicolon - i - 1))) {
          Fail(i, "a \"&\" that begins no reference");
        }
      } else if (text_[i] == ']' && StartsAt(i, "]]>")) {
        Fail(i, "\"]]>\" in text");
      }
    }
    return end;
  }

  // Accepts the five predefined entity names or a character reference. Only a lowercase "x" marks
  // hex, and at most six digits are read, so point cannot overflow 32 bits. For example, "#233"
  // and "#xE9" both give 0xE9 and are accepted, while "#0" and "#xD800" fall outside the allowed
  // ranges.
  static bool IsReference(std::string_view name) {
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot")
      return true;
    if (name.size() < 2 || name.front() != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 6) return false;
    std::uint32_t point = 0;
    for (const char c : digits) {
      int value = -1;
      if (c >= '0' && c <= '9') value = c - '0';
      if (hex && c >= 'a' && c <= 'f') value = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') value = c - 'A' + 10;
      if (value < 0) return false;
      point = point * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
    }
    const bool allowed =
        point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF) ||
        (point >= 0xE000 && point <= 0xFFFD) || (point >= 0x10000 && point <= 0x10FFFF);
    return allowed;
  }

  // open is a stack of element names; the loop ends when the root's own end tag pops the last one,
  // and returns the offset after it. Every piece inside is stored with its depth, so
  // SplitSignedDocument can tell direct children of the root from deeper markup.
  std::size_t Root(std::size_t at) {
    TMarkup root;
    std::size_t pos = StartTag(at, root);
    if (root.Name != rootName_) {
      Fail(at, "the root element \"" + std::string(root.Name) + "\" (expected \"" +
                   std::string(rootName_) + "\")");
    }
    markup_.push_back(root);
    // A root written as "<root/>" yields a single piece and no end tag.
    if (root.IsEmptyElement) return pos;
    std::vector<std::string_view> open{root.Name};
    while (!open.empty()) {
      if (pos >= text_.size())
        Fail(pos, "the element \"" + std::string(open.back()) + "\" left open");
      if (text_[pos] != '<') {
        pos = Text(pos);
        continue;
      }
      TMarkup item;
      item.Begin = pos;
      // Depth is the number of open elements before this piece, so the root's direct children get
      // 1; end tags overwrite it after the pop.
      item.Depth = open.size();
      if (StartsAt(pos, "<!--")) {
        item.End = pos = Comment(pos);
      } else if (StartsAt(pos, "<![CDATA[")) {
        const std::size_t close = text_.find("]]>", pos + 9);
        if (close == npos) Fail(pos, "a CDATA section left open");
        item.End = pos = close + 3;
      } else if (StartsAt(pos, "<!")) {
        Fail(pos, "a declaration \"<!\" inside the root element");
      } else if (StartsAt(pos, "<?")) {
        // Inside the root, an "<?xml" instruction is always refused as a late declaration.
        item.End = pos = Instruction(pos, false);
      } else if (StartsAt(pos, "</")) {
        const std::size_t nameEnd = Name(pos + 2, "element name");
        item.Kind = TMarkup::mkEndTag;
        item.Name = text_.substr(pos + 2, nameEnd - pos - 2);
        std::size_t close = nameEnd;
        while (close < text_.size() && IsXmlSpace(text_[close])) ++close;
        // White space before ">" is allowed here as XML allows it; SplitSignedDocument refuses it
        // separately for the root's end tag.
        if (close >= text_.size() || text_[close] != '>') Fail(close, "an end tag without \">\"");
        if (item.Name != open.back()) {
          Fail(pos, "the end tag \"" + std::string(item.Name) + "\" where \"" +
                        std::string(open.back()) + "\" ends");
        }
        open.pop_back();
        item.Depth = open.size();
        item.End = pos = close + 1;
      } else {
        pos = StartTag(pos, item);
        if (!item.IsEmptyElement) open.push_back(item.Name);
      }
      markup_.push_back(std::move(item));
    }
    return pos;
  }

  std::string_view text_;
  std::string_view rootName_;
  std::vector<TMarkup> markup_;
};

// Returns an empty view when the attribute is absent; callers use it only after HasOnly has
// confirmed the names.
std::string_view AttributeOf(const TMarkup& tag, std::string_view name) {
  for (const TStrictAttribute& attribute : tag.Attributes) {
    if (attribute.Name == name) return attribute.Value;
  }
  return {};
}

// The scan refuses repeated attribute names, so an equal count with every name listed means
// exactly the listed set. For example, attributes value and x against {"value"} fail on count, 2
// against 1.
bool HasOnly(const TMarkup& tag, std::initializer_list<std::string_view> names) {
  return tag.Attributes.size() == names.size() &&
         std::all_of(tag.Attributes.begin(), tag.Attributes.end(), [&](const TStrictAttribute& a) {
           return std::find(names.begin(), names.end(), a.Name) != names.end();
         });
}

// Matches start tags at any depth, whatever their attributes.
bool IsSignatureTag(const TMarkup& item) {
  return item.Kind == TMarkup::mkStartTag && item.Name == "signature";
}
// Only the presence of an algorithm attribute counts, not its value.
bool IsModern(const TMarkup& item) {
  return IsSignatureTag(item) &&
         std::any_of(item.Attributes.begin(), item.Attributes.end(),
                     [](const TStrictAttribute& a) { return a.Name == "algorithm"; });
}

}  // namespace

// Decides by elements named signature with an algorithm attribute at any depth, as ParseLaxXml
// reports them; strictness is not checked here. After the first hit the callback returns at once.
bool HasModernSignature(std::string_view text) {
  bool found = false;
  ParseLaxXml(text, [&](std::string_view name, const std::vector<TXmlAttribute>& attributes) {
    if (found || name != "signature") return;
    found = std::any_of(attributes.begin(), attributes.end(),
                        [](const TXmlAttribute& a) { return a.Name == "algorithm"; });
  });
  return found;
}

// The recorded markup is thrown away; only the exception matters.
void CheckStrictXml(std::string_view text, std::string_view rootName) {
  TStrictScanner(text, rootName).Run();
}

TSignedDocument SplitSignedDocument(std::string_view text, std::string_view rootName,
                                    bool allowLegacy) {
  TStrictScanner scanner(text, rootName);
  const std::vector<TMarkup> markup = scanner.Run();
  // The first signature start tag with an algorithm attribute, at any depth, ends the covered
  // part.
  const auto first = std::find_if(markup.begin(), markup.end(), IsModern);
  if (first == markup.end()) scanner.Fail(text.size(), "no signature element with an algorithm");
  // Any signature start tag before it, legacy or nested, is refused, since no modern one can come
  // earlier.
  for (auto item = markup.begin(); item != first; ++item) {
    if (IsSignatureTag(*item))
      scanner.Fail(item->Begin, "a signature element before the signatures");
  }

  TSignedDocument signedDocument;
  // A view into text from byte 0, so it includes any byte order mark, the declaration and the
  // root's start tag, and ends just before the first signature's "<". It lives only as long as
  // text does.
  signedDocument.Covered = text.substr(0, first->Begin);
  // After the first signature the signer's own layout, byte for byte: each signature
  // element and the root's end tag followed by exactly one line feed.
  std::size_t at = first->Begin;
  // at is where the next piece must begin. Text is not markup, so any white space or characters
  // between pieces show up as Begin != at. For example, after "/>\n", at points past the '\n', and
  // the next "<signature" must begin exactly there.
  for (auto item = first; item != markup.end(); ++item) {
    if (item->Begin != at) {
      scanner.Fail(at, "something other than a single line feed after a signature element");
    }
    at = item->End;
    // The line-feed check comes before any check on the element's kind, so a non-empty signature
    // is first refused here, because its start tag is followed by "<" rather than "\n". A CR
    // before the LF fails here too.
    if (text.compare(at, 1, "\n") != 0) {
      scanner.Fail(at, "no single line feed after a signature element or the root's end tag");
    }
    ++at;
    // The only end tag at depth 0 is the root's own.
    const bool rootEnd = item->Kind == TMarkup::mkEndTag && item->Depth == 0;
    if (rootEnd) {
      // "</root>" is the name plus three bytes, so "</root >" is longer and refused.
      if (item->End - item->Begin != rootName.size() + 3) {
        scanner.Fail(item->Begin, "white space in the root's end tag");
      }
      // Nothing may follow the root's closing line feed: no comment and no white space.
      if (at != text.size()) scanner.Fail(at, "something after the root element's end");
      return signedDocument;
    }
    // Refuses comments and other pieces after the first signature, other elements, nested
    // signatures at depth 2, and signatures that are not self-closing.
    if (!IsSignatureTag(*item) || item->Depth != 1 || !item->IsEmptyElement) {
      scanner.Fail(item->Begin, "markup after the signatures that is not a signature element");
    }
    // A legacy signature may come only last, and only once, after all modern ones.
    if (IsModern(*item)) {
      if (signedDocument.HasLegacySignature) {
        scanner.Fail(item->Begin, "a signature with an algorithm after the old-scheme signature");
      }
      if (!HasOnly(*item, {"algorithm", "key", "value"})) {
        scanner.Fail(item->Begin,
                     "a signature element with attributes other than exactly "
                     "algorithm, key and value");
      }
      // The key attribute fills KeyId; all three values are stored raw, as written.
      signedDocument.Signatures.push_back({std::string(AttributeOf(*item, "algorithm")),
                                           std::string(AttributeOf(*item, "key")),
                                           std::string(AttributeOf(*item, "value"))});
    } else {
      // A signature without an algorithm attribute is the old scheme.
      if (!allowLegacy) scanner.Fail(item->Begin, "an old-scheme signature element");
      if (signedDocument.HasLegacySignature)
        scanner.Fail(item->Begin, "a second old-scheme signature");
      if (!HasOnly(*item, {"value"})) {
        scanner.Fail(item->Begin,
                     "an old-scheme signature element with attributes other than value");
      }
      signedDocument.HasLegacySignature = true;
    }
  }
  scanner.Fail(text.size(),
               "no end of the root element");  // the scan saw it; kept for the compiler
}

}  // namespace jorv
