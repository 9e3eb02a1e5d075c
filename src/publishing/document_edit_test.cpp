/*
 * Checks the two document edits against exact expected texts and then reads each edited text back
 * with the launcher's descriptor reader, so the value written is also the value the launcher sees.
 * SetRootAttribute cases cover insertion after the tag name, rewriting a spaced or double-quoted
 * value, a duplicated attribute, an unquoted neighbour, a root tag hidden in a comment, several
 * root tags and a value holding an apostrophe. SetSignatureElement cases cover line handling, CRLF
 * text, a nested root, a comment after the root and an empty-element root, and check that the
 * old-scheme signed content stays the same. Inputs that cannot be written must throw Error.
 */
#include "publishing/document_edit.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "format/document.h"

namespace jorv {
namespace {

// The document is read with variables left as written, and the lambda drops whatever the reader
// reports through its callback, so only the resulting settings are compared.
TDescriptorSettings Read(std::string_view text) {
  TDescriptorSettings settings;
  ReadDescriptorDocument(text, VariablesAsWritten(), settings, [](std::string_view) {});
  return settings;
}

// In these cases the new attribute lands right after the tag name; a tab before an existing
// attribute stays, but ` = "old"` becomes `='N'`. Only the first of two duplicates changes. The
// root tag inside the comment is skipped, both real root tags are edited, and <x/> is left alone.
// A value containing an apostrophe is written in double quotes.
TEST(SetRootAttribute, EditsEveryRootTagAndKeepsTheRest) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"<?xml version='1.0'?>\n<jorv-launch-descriptor app='A'>\n</jorv-launch-descriptor>\n",
       "nonce", "00AB",
       "<?xml version='1.0'?>\n<jorv-launch-descriptor nonce='00AB' app='A'>\n"
       "</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor/>", "nonce", "1", "<jorv-launch-descriptor nonce='1'/>"},
      {"<jorv-launch-descriptor\tnonce = \"old\" app='A'/>", "nonce", "N",
       "<jorv-launch-descriptor\tnonce='N' app='A'/>"},
      {"<jorv-launch-descriptor nonce='a' nonce='b'>", "nonce", "N",
       "<jorv-launch-descriptor nonce='N' nonce='b'>"},
      {"<jorv-launch-descriptor app=x>", "nonce", "N", "<jorv-launch-descriptor nonce='N' app=x>"},
      {"<!-- <jorv-launch-descriptor> --><jorv-launch-descriptor/><x/><jorv-launch-descriptor>",
       "nonce", "N",
       "<!-- <jorv-launch-descriptor> --><jorv-launch-descriptor nonce='N'/><x/>"
       "<jorv-launch-descriptor nonce='N'>"},
      {"<jorv-launch-descriptor>", "app", "it's", "<jorv-launch-descriptor app=\"it's\">"},
  };
  for (const Case& c : cases) {
    const std::string edited = SetRootAttribute(c.text, c.name, c.value);
    EXPECT_EQ(edited, c.expected) << c.text;
    const TDescriptorSettings settings = Read(edited);
    // Only "nonce" and "app" occur as names here, so the field compared follows from the name.
    EXPECT_EQ(std::string(c.name) == "nonce" ? settings.Nonce : settings.App, c.value) << c.text;
  }
}

// These cases hold no root outside a comment, a value with '>', a value with both quote kinds, and
// a name with a space in it.
TEST(SetRootAttribute, RefusesWhatCannotBeWritten) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"<other/><!-- <jorv-launch-descriptor> -->", "nonce", "1"},
      {"<jorv-launch-descriptor>", "nonce", "a>b"},
      {"<jorv-launch-descriptor>", "nonce", "both ' and \""},
      {"<jorv-launch-descriptor>", "no nce", "1"},
  };
  for (const Case& c : cases)
    EXPECT_THROW(SetRootAttribute(c.text, c.name, c.value), Error) << c.text;
}

TEST(SetSignatureElement, PutsOneSignatureAtTheEndOfTheRootAndLeavesTheSignedContentAlone) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"<jorv-launch-descriptor>\n  <a/>\n  <signature value='99'/>\n</jorv-launch-descriptor>\n",
       "<jorv-launch-descriptor>\n  <a/>\n<signature value='5'/>\n</jorv-launch-descriptor>\n"},
      {"<signature/><jorv-launch-descriptor><signature value=\"1\" "
       "x='y'/></jorv-launch-descriptor>",
       "<jorv-launch-descriptor>\n<signature value='5'/>\n</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor>\n  <a/>\n</jorv-launch-descriptor>",
       "<jorv-launch-descriptor>\n  <a/>\n<signature value='5'/>\n</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor>\r\n  <a/>\r\n  </jorv-launch-descriptor >  \r\n",
       "<jorv-launch-descriptor>\r\n  <a/>\r\n<signature value='5'/>\n</jorv-launch-descriptor>\n"},
      {"<x>\n  <jorv-launch-descriptor>\n    <a/>\n  </jorv-launch-descriptor>\n</x>",
       "<x>\n  <jorv-launch-descriptor>\n    <a/>\n<signature value='5'/>\n"
       "</jorv-launch-descriptor>\n</x>"},
      {"<jorv-launch-descriptor><a/></jorv-launch-descriptor><!-- </jorv-launch-descriptor> -->",
       "<jorv-launch-descriptor><a/>\n<signature value='5'/>\n</jorv-launch-descriptor>"
       "<!-- </jorv-launch-descriptor> -->"},
      {"<jorv-launch-descriptor app='A'/>",
       "<jorv-launch-descriptor app='A'>\n<signature value='5'/>\n</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor app='A' x//>",
       "<jorv-launch-descriptor app='A' x/ >\n<signature value='5'/>\n</jorv-launch-descriptor>\n"},
  };
  // Each case is checked three ways: the exact output, the reader's signature equal to "5", and an
  // unchanged SignedContentOf. In the CRLF case the earlier CRLF lines stay, but the new element
  // and the rewritten closing tag end in plain line feeds, and the spaces after the tag are
  // dropped. In the comment case the element goes before the real closing tag, and the commented
  // one after it stays.
  for (const Case& c : cases) {
    const std::string edited = SetSignatureElement(c.text, "5");
    EXPECT_EQ(edited, c.expected) << c.text;
    EXPECT_EQ(Read(edited).Signature, "5") << c.text;
    EXPECT_EQ(SignedContentOf(edited), SignedContentOf(c.text)) << c.text;
  }
}

// Before stops at the start of the old signature's line, so that whole line goes. Filling puts
// each element on its own line, and the closing tag follows with a line feed.
TEST(SignatureSlot, CoversTheDocumentUpToTheSignaturesLine) {
  const TSignatureSlot slot = SignatureSlot(
      "<jorv-trust version='2'>\n  <key/>\n<signature a='1'/>\n</jorv-trust>\n", "jorv-trust");
  EXPECT_EQ(slot.Before, "<jorv-trust version='2'>\n  <key/>\n");
  EXPECT_EQ(FillSignatureSlot(slot, {"<s1/>", "<s2/>"}),
            "<jorv-trust version='2'>\n  <key/>\n<s1/>\n<s2/>\n</jorv-trust>\n");
}

// Refused cases: no root of that name, a root opened but never closed (with or without content),
// and a root that appears only inside a comment.
TEST(SetSignatureElement, RefusesADocumentWithoutAClosedRoot) {
  for (const char* text : {"<a/>", "<jorv-launch-descriptor>", "<jorv-launch-descriptor><a/>",
                           "<!-- <jorv-launch-descriptor/> -->"}) {
    EXPECT_THROW(SetSignatureElement(text, "5"), Error) << text;
  }
}

}  // namespace
}  // namespace jorv
