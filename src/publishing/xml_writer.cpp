/*
 * Writes one attribute, name and quoted value, for a launch descriptor; it checks the name with
 * IsXmlName and refuses values the reader cannot give back.
 */
#include "publishing/xml_writer.h"

#include "common/errors.h"
#include "format/xml_reader.h"

namespace jorv {

std::string XmlAttributeText(std::string_view name, std::string_view value) {
  if (!IsXmlName(name)) {
    throw Error("\"" + std::string(name) + "\" is not a valid XML attribute name.");
  }
  const auto refuse = [&](const char* reason) {
    throw Error("The value \"" + std::string(value) + "\" of attribute \"" + std::string(name) +
                "\" cannot be written to a launch descriptor: " + reason + ".");
  };
  if (value.find('>') != std::string_view::npos) refuse("it contains \">\"");
  const bool apostrophe = value.find('\'') != std::string_view::npos;
  if (apostrophe && value.find('"') != std::string_view::npos) {
    refuse("it contains both quote characters");
  }
  // For example, it's is written in double quotes, while a value with no apostrophe gets single
  // quotes even if it holds double quotes.
  const char quote = apostrophe ? '"' : '\'';
  std::string text(name);
  text += '=';
  text += quote;
  text += value;
  text += quote;
  return text;
}

}  // namespace jorv
