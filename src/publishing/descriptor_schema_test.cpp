// The launcher's list of descriptor names and the publisher's check walked together:
// every listed attribute is read by the launcher and known to the check.

#include "format/descriptor_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "format/document.h"
#include "publishing/descriptor_check.h"

namespace jorv {
namespace {

using TAttributes = std::map<std::string, std::string, std::less<>>;

// Every field of the settings, so that two readings can be compared. A field added to
// the settings belongs here.
std::string SettingsText(const TDescriptorSettings& s) {
  // Fields are separated by "|" so that any changed field changes the text; Optimistic shows as a
  // word or nothing.
  std::string text = s.Signature + "|" + s.Version + "|" + s.App + "|" + s.Platform + "|" + s.Base +
                     "|" + s.Origin + "|" + s.Destination + "|" +
                     (s.Optimistic ? "optimistic" : "") + "|" + s.Nonce + "|" + s.Trust + "|" +
                     std::to_string(s.OfflineDays) + "|" + std::to_string(s.TotalSize) + "|" +
                     s.LaunchPath + "|" + s.Shortcut + "|" + s.Icon;
  // Each file's patches follow it in the text, so the text also shows which file a patch belongs
  // to.
  for (const TFileEntry& f : s.Files) {
    text += "|file " + f.Name + " " + std::to_string(f.Size) + " " + f.Sha1 + " " + f.Sha256 + " " +
            f.Chmod + " " + f.UnpackJreIf + " " + std::to_string(f.UnpackedSize);
    for (const TPatchEntry& p : f.Patches) {
      text += " patch " + p.From + " " + p.Name + " " + std::to_string(p.Size) + " " + p.Sha256;
    }
  }
  for (const std::string& argument : s.Arguments) text += "|arg " + argument;
  for (const std::string& mirror : s.Mirrors) text += "|mirror " + mirror;
  return text;
}

// Attributes come out in map order, sorted by name. `empty` chooses "/>" or ">", and only the root
// is written open.
std::string Element(std::string_view name, const TAttributes& attributes, bool empty = true) {
  std::string text = "<" + std::string(name);
  for (const auto& [attribute, value] : attributes) text += " " + attribute + "='" + value + "'";
  return text + (empty ? "/>\n" : ">\n");
}

// The smallest descriptor the reader takes, with attributes of one element replaced.
std::string Document(std::string_view element, const TAttributes& replaced) {
  // The root has no attributes, and the patch follows the file so it is read as that file's patch.
  // Every other element carries just enough for the reader to take it.
  std::map<std::string_view, TAttributes> attributes = {
      {kRootTag, {}},
      {"file", {{"name", "a.jar"}, {"size", "1"}}},
      {"launch", {{"path", "/bin/true"}}},
      {"arg", {{"value", "-v"}}},
      {kPatchTag,
       {{std::string(kPatchFromAttribute), std::string(64, 'a')},
        {std::string(kPatchNameAttribute), "a.jar.zst"},
        {std::string(kPatchSizeAttribute), "1"},
        {std::string(kPatchSha256Attribute), std::string(64, 'b')}}},
      {kMirrorTag, {{std::string(kMirrorBaseAttribute), "https://m.example/files"}}},
  };
  // The replacements override or add attributes of the named element only.
  for (const auto& [name, value] : replaced) attributes[element][name] = value;
  return "<?xml version='1.0' encoding='UTF-8'?>\n" +
         Element(kRootTag, attributes[kRootTag], false) + Element("file", attributes["file"]) +
         Element(kPatchTag, attributes[kPatchTag]) + Element(kMirrorTag, attributes[kMirrorTag]) +
         Element("launch", attributes["launch"]) + Element("arg", attributes["arg"]) + "</" +
         std::string(kRootTag) + ">\n";
}

std::string Read(const std::string& document) {
  TDescriptorSettings settings;
  // The callback drops whatever messages the reader reports; only the resulting settings are
  // compared.
  ReadDescriptorDocument(document, VariablesAsWritten(), settings, [](std::string_view) {});
  return SettingsText(settings);
}

// A value each attribute's reader takes and that differs from the smallest document's.
std::string ValueFor(std::string_view attribute) {
  // Numeric and boolean attributes get values their readers accept, each different from the
  // smallest document's (size 1 becomes 2). Any other attribute gets the text "x1".
  const std::map<std::string_view, std::string> values = {{"size", "2"},
                                                          {"optimistic", "true"},
                                                          {"offlineDays", "3"},
                                                          {"trust", "2"},
                                                          {"unpackedSize", "4"}};
  const auto value = values.find(attribute);
  return value == values.end() ? "x1" : value->second;
}

// For every listed attribute, setting it must change what the launcher reads, and the check must
// not call it unknown.
TEST(DescriptorSchema, TheLauncherReadsEveryListedAttributeAndTheCheckKnowsIt) {
  int walked = 0;
  for (const TDescriptorElement& element : kDescriptorElements) {
    // "files" has none; the signature's attributes are read by the strict signature
    // reader, which refuses any other (its own tests).
    if (element.Name == "files" || element.Name == "signature") continue;
    for (std::string_view attribute : element.Attributes) {
      const std::string name(attribute);
      const std::string document = Document(element.Name, {{name, ValueFor(attribute)}});
      // The baseline is the same element with nothing replaced.
      EXPECT_NE(Read(document), Read(Document(element.Name, {})))
          << "the launcher ignores " << name << " on <" << element.Name << ">";
      for (const TDescriptorFinding& finding :
           CheckDescriptorText(document, TDescriptorUse::duAny, "")) {
        EXPECT_EQ(finding.Message.find("unknown attribute " + name), std::string::npos)
            << finding.Message;
      }
      ++walked;
    }
  }
  // The floor of 15 makes an emptied or shrunken element list fail instead of passing with nothing
  // walked.
  EXPECT_GE(walked, 15);
}

TEST(DescriptorSchema, TheNamesTheReaderUsesAreListed) {
  // These two and every root text attribute are names the reader uses; each must appear in
  // kRootAttributeNames.
  std::vector<std::string_view> named = {kOptimisticAttribute, kOfflineDaysAttribute};
  for (const TRootTextAttribute& attribute : kRootTextAttributes) named.push_back(attribute.Name);
  for (std::string_view name : named) {
    EXPECT_NE(std::find(std::begin(kRootAttributeNames), std::end(kRootAttributeNames), name),
              std::end(kRootAttributeNames))
        << name;
  }
}

// A letter left out of any root attribute is an error naming the attribute meant.
TEST(DescriptorSchema, TheCheckSuggestsEveryRootAttributeForATypo) {
  for (std::string_view attribute : kRootAttributeNames) {
    std::string typo(attribute);
    // Dropping the second character turns "destination" into "dstination".
    typo.erase(1, 1);
    const std::string document = Document(kRootTag, {{typo, ValueFor(attribute)}});
    const auto findings = CheckDescriptorText(document, TDescriptorUse::duAny, "");
    const std::string expected = "unknown attribute " + typo + " on <" + std::string(kRootTag) +
                                 ">, did you mean " + std::string(attribute) + "?";
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(),
                            [&](const TDescriptorFinding& finding) {
                              // The suggestion must be an error, and its message must begin with
                              // the expected text.
                              return finding.IsError && finding.Message.find(expected) == 0;
                            }))
        << expected;
  }
}

}  // namespace
}  // namespace jorv
