/*
 * LogText walks the text one character at a time. ASCII bytes are judged directly, other lead
 * bytes go through a strict UTF-8 decoder, and whatever may not be shown is written as upper-case
 * \xHH escapes, one per byte.
 */
#include "common/log_text.h"

#include <cstdint>

namespace jorv {

namespace {

// The length of the well-formed UTF-8 sequence at text's start, or 0.
std::size_t Utf8SequenceLength(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  // Called only on non-empty text. The lead ranges reject continuation bytes, the overlong C0/C1
  // leads and F5–FF, and minimum rejects overlong 3- and 4-byte forms. Example: E2 82 AC builds
  // 0x2, then 0x82, then 0x20AC.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  return codePoint < minimum || codePoint > 0x10FFFF || surrogate ? 0 : length;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F || lead == '\\') {
        AppendEscaped(out, lead);
      } else {
        out += static_cast<char>(lead);
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = Utf8SequenceLength(text, codePoint);
    // Code points below 0xA0 that reach here are the C1 controls.
    const bool shown =
        length > 0 && codePoint >= 0xA0 && codePoint != 0x2028 && codePoint != 0x2029;
    if (shown) {
      out.append(text.substr(0, length));
    } else {
      // A malformed start escapes only its lead byte and advances by one, so the bytes after it
      // are judged again. A trailing "\xe2\x82" therefore gives two separate escapes.
      for (std::size_t i = 0; i < (length > 0 ? length : 1); ++i) {
        AppendEscaped(out, static_cast<unsigned char>(text[i]));
      }
    }
    text.remove_prefix(length > 0 ? length : 1);
  }
  return out;
}

}  // namespace jorv
