#include "format/xml_reader.h"

namespace jorv {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStartChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) {
  return IsNameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// One pass over the text. Every position is checked against the text's size before it
// is read, so a document cut off anywhere is read as far as it is complete.
class TLaxScanner {
 public:
  TLaxScanner(std::string_view text, const std::function<void(const TXmlTag&)>& onTag)
      : text_(text), onTag_(onTag) {}

  void Run() {
    std::size_t at = 0;
    while (at < text_.size()) {
      const std::size_t open = text_.find('<', at);
      if (open == npos || open + 1 >= text_.size()) return;
      const char next = text_[open + 1];
      if (next == '!') {
        at = SkipDeclaration(open);
      } else if (next == '?') {
        at = PastSequence(open + 2, "?>");
      } else if (next == '/') {
        at = ScanEndTag(open);
      } else if (IsNameStartChar(next)) {
        at = ScanStartTag(open);
      } else {
        at = open + 1;  // a "<" that starts no tag is text
      }
    }
  }

 private:
  bool StartsAt(std::size_t at, std::string_view sequence) const {
    return text_.compare(at, sequence.size(), sequence) == 0;
  }

  bool IsTagClose(std::size_t at) const {
    return text_[at] == '>' || (text_[at] == '/' && at + 1 < text_.size() && text_[at + 1] == '>');
  }

  std::size_t SkipSpaces(std::size_t at) const {
    while (at < text_.size() && IsSpace(text_[at])) ++at;
    return at;
  }

  // Position just past the next occurrence of sequence at or after from; the end of
  // the text when there is none.
  std::size_t PastSequence(std::size_t from, std::string_view sequence) const {
    const std::size_t found = from <= text_.size() ? text_.find(sequence, from) : npos;
    return found == npos ? text_.size() : found + sequence.size();
  }

  // Comments, CDATA sections and declarations such as DOCTYPE (whose internal subset
  // in brackets, and quoted literals, may hold ">").
  std::size_t SkipDeclaration(std::size_t open) const {
    if (StartsAt(open, "<!--")) return PastSequence(open + 4, "-->");
    if (StartsAt(open, "<![CDATA[")) return PastSequence(open + 9, "]]>");
    int depth = 0;
    char quote = 0;
    for (std::size_t at = open + 2; at < text_.size(); ++at) {
      const char c = text_[at];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (IsQuote(c)) {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        return at + 1;
      }
    }
    return text_.size();
  }

  std::size_t ScanEndTag(std::size_t open) {
    const std::size_t close = text_.find('>', open + 2);
    if (close == npos) return text_.size();
    std::size_t nameEnd = open + 2;
    while (nameEnd < close && !IsSpace(text_[nameEnd])) ++nameEnd;
    tag_.IsEndTag = true;
    tag_.IsEmptyElement = false;
    tag_.Name = text_.substr(open + 2, nameEnd - (open + 2));
    tag_.Begin = open;
    tag_.CloseBegin = close;
    tag_.End = close + 1;
    tag_.Attributes.clear();
    onTag_(tag_);
    return close + 1;
  }

  // Returns the position after the tag, or the end of the text when the tag is left open.
  std::size_t ScanStartTag(std::size_t open) {
    const std::size_t size = text_.size();
    std::size_t at = open + 1;
    while (at < size && !IsSpace(text_[at]) && !IsTagClose(at)) ++at;
    tag_.IsEndTag = false;
    tag_.Name = text_.substr(open + 1, at - (open + 1));
    tag_.Begin = open;
    tag_.Attributes.clear();
    for (;;) {
      at = SkipSpaces(at);
      if (at >= size) return size;
      if (IsTagClose(at)) break;
      if (IsQuote(text_[at])) {  // a stray quoted text: skipped whole, brackets and all
        const std::size_t close = text_.find(text_[at], at + 1);
        if (close == npos) return size;
        at = close + 1;
        continue;
      }
      at = ScanAttribute(at);
      if (at >= size) return size;
    }
    tag_.CloseBegin = at;
    tag_.IsEmptyElement = text_[at] == '/';
    tag_.End = at + (tag_.IsEmptyElement ? 2 : 1);
    onTag_(tag_);
    return tag_.End;
  }

  // Reads name, name=value or a white-spaced "name = value"; returns the position after
  // it, the end of the text when the value is left open.
  std::size_t ScanAttribute(std::size_t begin) {
    const std::size_t size = text_.size();
    std::size_t at = begin;
    while (at < size && !IsSpace(text_[at]) && text_[at] != '=' && !IsQuote(text_[at]) &&
           !IsTagClose(at)) {
      ++at;
    }
    const std::string_view name = text_.substr(begin, at - begin);
    std::size_t end = at;
    std::string_view value;
    const std::size_t equals = SkipSpaces(at);
    if (equals < size && text_[equals] == '=') {
      const std::size_t valueBegin = SkipSpaces(equals + 1);
      if (valueBegin >= size) return size;
      std::string_view raw;
      if (IsQuote(text_[valueBegin])) {
        const std::size_t close = text_.find(text_[valueBegin], valueBegin + 1);
        if (close == npos) return size;
        raw = text_.substr(valueBegin + 1, close - valueBegin - 1);
        end = close + 1;
      } else {
        end = valueBegin;
        while (end < size && !IsSpace(text_[end]) && text_[end] != '>') ++end;
        if (end >= size) return size;
        raw = text_.substr(valueBegin, end - valueBegin);
      }
      const bool spaced = equals != at || valueBegin != equals + 1;
      if (!spaced) value = raw;
    }
    if (IsXmlName(name)) tag_.Attributes.push_back({begin, end, name, value});
    return end;
  }

  std::string_view text_;
  const std::function<void(const TXmlTag&)>& onTag_;
  TXmlTag tag_;  // reused for every tag
};

}  // namespace

bool IsXmlName(std::string_view text) {
  if (text.empty() || !IsNameStartChar(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

std::string DeliveredXmlValue(std::string_view rawValue) {
  std::string value;
  value.reserve(rawValue.size());
  for (char c : rawValue) {
    if (c != '>') value += c;
  }
  return value;
}

void ScanLaxXmlTags(std::string_view text, const std::function<void(const TXmlTag& tag)>& onTag) {
  TLaxScanner(text, onTag).Run();
}

void ParseLaxXml(
    std::string_view text,
    const std::function<void(std::string_view name, const std::vector<TXmlAttribute>& attributes)>&
        onStartElement) {
  std::vector<TXmlAttribute> attributes;  // reused, so its strings keep their capacity
  ScanLaxXmlTags(text, [&](const TXmlTag& tag) {
    if (tag.IsEndTag) return;
    attributes.resize(tag.Attributes.size());
    for (std::size_t i = 0; i < tag.Attributes.size(); ++i) {
      const TXmlAttributeSpan& span = tag.Attributes[i];
      attributes[i].Name.assign(span.Name);
      if (span.RawValue.find('>') == npos) {
        attributes[i].Value.assign(span.RawValue);
      } else {
        attributes[i].Value = DeliveredXmlValue(span.RawValue);
      }
    }
    onStartElement(tag.Name, attributes);
  });
}

}  // namespace jorv
