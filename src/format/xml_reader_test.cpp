/*
 * Tests the lax XML reader through its public functions. Calls flattens every ParseLaxXml call
 * into one string, so each table case compares a whole run with one expected text. ScanLaxXmlTags
 * is checked for the positions it reports, and IsXmlName for its name rules. One test cuts a
 * document at every length and checks that each cut gives a prefix of the whole document's calls.
 */
#include "format/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace jorv {
namespace {

// Every call as "name{attribute=value|...}", calls separated by blanks.
std::string Calls(std::string_view text) {
  std::string calls;
  ParseLaxXml(text, [&](std::string_view name, const std::vector<TXmlAttribute>& attributes) {
    // The blank goes only between calls, so a text with no start tag gives "" and one call has no
    // leading blank.
    if (!calls.empty()) calls += ' ';
    calls += name;
    calls += '{';
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i > 0) calls += '|';
      calls += attributes[i].Name + "=" + attributes[i].Value;
    }
    calls += '}';
  });
  return calls;
}

TEST(ParseLaxXml, DeliversStartTagsWithRawAttributeText) {
  struct Case {
    const char* text;
    const char* calls;
  };
  // A ">" in a quoted value is dropped from the delivered text, so "x='1>2<3'" gives "x=12<3" and
  // "v='>>'" gives an empty value. In "<a v ='1' w= '2' x = 3 y='4'>", each attribute with white
  // space around "=" is still read up to the end of its value, so "'1'" is not taken as a name,
  // and only y keeps its value.
  const Case cases[] = {
      {"<a x='1' y=\"2\"/>", "a{x=1|y=2}"},
      {"<a><b/>text</a><c></c>", "a{} b{} c{}"},
      {"<a\n\tb='1'\r\n/>", "a{b=1}"},
      {"<ns:a ns:b='1' xml:lang=\"en\">", "ns:a{ns:b=1|xml:lang=en}"},
      // nothing is decoded or normalised
      {"<a v='&amp;&#38;&lt;' w=' two  words\n'/>", "a{v=&amp;&#38;&lt;|w= two  words\n}"},
      // either quote, each may hold the other; "<" stays, ">" is dropped and ends nothing
      {"<a v='say \"hi\"' w=\"it's\" x='1>2<3'/><b/>", "a{v=say \"hi\"|w=it's|x=12<3} b{}"},
      {"<a v='>>'/>", "a{v=}"},
      // unquoted values run to white space or ">"
      {"<a v=1 w=http://h/x?y=z>", "a{v=1|w=http://h/x?y=z}"},
      {"<a v=x/>", "a{v=x/}"},
      // white space around "=" gives an empty value and swallows the value as written
      {"<a v ='1' w= '2' x = 3 y='4'>", "a{v=|w=|x=|y=4}"},
      {"<a v=>", "a{v=}"},
      // a name without "=" comes with an empty value
      {"<a checked b='1'>", "a{checked=|b=1}"},
      // names that are not XML names are not delivered, nor is their value
      {"<a 1x='1' -y='2' ok='3' ='4' .z=5 b/c='6'>", "a{ok=3}"},
      // a quoted text where a name should be is skipped whole
      {"<a 'x>y' b='1'>", "a{b=1}"},
      // duplicates stay, in the order written
      {"<a x='1' x='2'>", "a{x=1|x=2}"},
      {"<\xC3\xA9 \xC3\xBC='\xC3\xB6'>", "\xC3\xA9{\xC3\xBC=\xC3\xB6}"},
  };
  // The input is printed beside a failure, so the case that failed can be told apart.
  for (const Case& c : cases) EXPECT_EQ(Calls(c.text), c.calls) << c.text;
}

TEST(ParseLaxXml, GivesNoCallForDeclarationsCommentsSectionsAndText) {
  struct Case {
    const char* text;
    const char* calls;
  };
  // "</ b >" is an end tag with an empty name, and end tags give no call. In "1 < 2 <3> <=", each
  // "<" is followed by a blank, a digit or "=", none of them a name start, so all of it is text.
  const Case cases[] = {
      {"<?xml version='1.0' encoding='UTF-8'?><a/>", "a{}"},
      {"<?pi <b/> ?><a/>", "a{}"},
      {"<!-- <b/> -- > --><a/>", "a{}"},
      {"<![CDATA[ <b/> ]]><a/>", "a{}"},
      {"<!DOCTYPE a [ <!ENTITY e \"<b/>\"> <!ELEMENT a ANY> ]><a/>", "a{}"},
      {"<!DOCTYPE a SYSTEM \"x>y.dtd\"><a/>", "a{}"},
      {"</a><a/></ b >", "a{}"},
      {"1 < 2 <3> <= <a/> <", "a{}"},
      {"", ""},
      {"<", ""},
      {"<<<<", ""},
      {">", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Calls(c.text), c.calls) << c.text;
}

TEST(ParseLaxXml, ATagLeftOpenAtTheEndGivesNoCall) {
  // Each text stops inside a tag, a comment, a CDATA section, a declaration, an instruction or an
  // end tag. For example, "<b x='1'/" has no ">" after its "/", so the "/" is read as an attribute
  // name that runs into the end of the text.
  const char* cases[] = {
      "<a/><b",        "<a/><b ",           "<a/><b x",      "<a/><b x=", "<a/><b x='1",
      "<a/><b x=1",    "<a/><b x='1'",      "<a/><b x='1'/", "<a/><b 'x", "<a/><!-- <b/>",
      "<a/><![CDATA[", "<a/><!DOCTYPE a [", "<a/><?x",       "<a/></a",
  };
  for (const char* text : cases) EXPECT_EQ(Calls(text), "a{}") << text;
}

TEST(ParseLaxXml, EveryPrefixOfADocumentGivesAPrefixOfItsCalls) {
  // The quoted "x>y" and the CDATA section's "<no/>" are the places where a cut could wrongly
  // produce a call. A cut just after "c=z" leaves the unquoted value open at the end of the text,
  // so r gives no call until its ">" arrives.
  const std::string document =
      "<?xml version='1.0'?>\n<!-- c -->\n<r a='1' b=\"x>y\" c=z>\n  <f n='a b'/>\n"
      "  <![CDATA[<no/>]]>\n  <g/></r>\n";
  const std::string all = Calls(document);
  // The length runs up to the document's size, so length 0 (giving "") and the whole document are
  // both checked.
  for (std::size_t length = 0; length <= document.size(); ++length) {
    const std::string calls = Calls(document.substr(0, length));
    // A compare result of 0 means calls is the start of all. An extra call, or a call with a
    // different attribute list, fails the test.
    EXPECT_EQ(all.compare(0, calls.size(), calls), 0) << "prefix of " << length << ": " << calls;
  }
}

TEST(ScanLaxXmlTags, GivesWhereTagsAndAttributesStand) {
  // b has white space around "=", so its RawValue is empty. c has no "=", and "</r >" has a blank
  // before its ">".
  const std::string text = "<r a='1' b = \"2\" c>x</r ><e/>";
  std::vector<TXmlTag> tags;
  // Each tag is copied, because the scanner reuses one TXmlTag object for every call it makes.
  ScanLaxXmlTags(text, [&](const TXmlTag& tag) { tags.push_back(tag); });
  ASSERT_EQ(tags.size(), 3u);

  const TXmlTag& start = tags[0];
  EXPECT_FALSE(start.IsEndTag);
  EXPECT_FALSE(start.IsEmptyElement);
  EXPECT_EQ(start.Name, "r");
  EXPECT_EQ(text.substr(start.Begin, start.End - start.Begin), "<r a='1' b = \"2\" c>");
  EXPECT_EQ(text[start.CloseBegin], '>');
  ASSERT_EQ(start.Attributes.size(), 3u);
  // A span covers the whole attribute as written, including the value of "b = \"2\"" that is not
  // delivered.
  const char* written[] = {"a='1'", "b = \"2\"", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const TXmlAttributeSpan& span = start.Attributes[i];
    EXPECT_EQ(text.substr(span.Begin, span.End - span.Begin), written[i]);
  }
  EXPECT_EQ(start.Attributes[0].RawValue, "1");
  EXPECT_EQ(start.Attributes[1].RawValue, "");

  EXPECT_TRUE(tags[1].IsEndTag);
  EXPECT_EQ(tags[1].Name, "r");
  EXPECT_EQ(text.substr(tags[1].Begin, tags[1].End - tags[1].Begin), "</r >");

  EXPECT_TRUE(tags[2].IsEmptyElement);
  // For an empty-element tag, CloseBegin is at the "/" of "/>".
  EXPECT_EQ(text.substr(tags[2].CloseBegin), "/>");
}

TEST(IsXmlName, FollowsTheNameRules) {
  // "\xC3\xA9" is accepted because every byte above 127 counts as a name start character.
  for (const char* name : {"a", "_a", ":a", "a-1.b", "ns:x", "\xC3\xA9"}) {
    EXPECT_TRUE(IsXmlName(name)) << name;
  }
  // "a'" fails on its quote, and "" fails because a name needs at least one start character.
  for (const char* name : {"", "1a", "-a", ".a", "a b", "a/b", "a=b", "a'"}) {
    EXPECT_FALSE(IsXmlName(name)) << name;
  }
}

}  // namespace
}  // namespace jorv
