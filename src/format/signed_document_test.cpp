/*
 * Tests SplitSignedDocument and CheckStrictXml. One accepted document is checked for its covered
 * bytes and parsed signatures. A table of refusals requires each to throw ESignedDocument with a
 * message fragment and a " at line " position. One document gathers well-formed constructs the
 * strict scan must accept. A second table tries XML declarations one by one. Document wraps a body
 * and a tail in a fixed declaration, a root start tag with an attribute and a line feed, and the
 * root's end tag with its line feed.
 */
#include "format/signed_document.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

// 52 characters before the trailing line feed, so std::string(kModern, 52) is the same element
// without it.
constexpr const char* kModern = "<signature algorithm='ed25519' key='k1' value='v1'/>\n";

// body and tail are simply joined; tail normally holds the signatures, so the end tag follows them
// directly.
std::string Document(const std::string& body, const std::string& tail) {
  return "<?xml version='1.0' encoding='UTF-8'?>\n<root a='1'>\n" + body + tail + "</root>\n";
}

// The indentation before the first signature belongs to the covered part. The second signature
// uses double quotes, another attribute order and a space before "/>". The legacy signature comes
// last and is refused once allowLegacy is false.
TEST(SplitSignedDocument, CoversEveryByteBeforeTheFirstSignature) {
  const std::string text = Document("  <file name='a' size='1'/>\n  ",
                                    std::string(kModern) +
                                        "<signature key=\"k2\" value='v2' "
                                        "algorithm='ed25519'  />\n<signature value='123'/>\n");
  const TSignedDocument split = SplitSignedDocument(text, "root", true);
  EXPECT_EQ(split.Covered, text.substr(0, text.find("<signature")));
  ASSERT_EQ(split.Signatures.size(), 2u);
  EXPECT_EQ(split.Signatures[0].KeyId, "k1");
  EXPECT_EQ(split.Signatures[1].Value, "v2");
  EXPECT_TRUE(split.HasLegacySignature);
  EXPECT_THROW(SplitSignedDocument(text, "root", false), ESignedDocument);
}

TEST(SplitSignedDocument, RefusesWhatIsNotStrictOrNotInPlace) {
  struct Case {
    const char* what;
    std::string text;
    const char* found;  // in the message
  };
  const std::string sig = kModern;
  // Some cases break the strict scan, and others break the layout after the first signature. The
  // NUL case passes an explicit length of 17, so the string keeps the embedded NUL. "&amp;" is
  // refused in an attribute because any "&" in a value is. The non-empty signature is refused by
  // the line-feed check, which runs first. "blank in the end tag" swaps the final ">\n" for "
  // >\n".
  const Case cases[] = {
      {"duplicate attribute", Document("<file name='a' name='b'/>", sig), "\"name\" twice"},
      {"NUL", Document(std::string("<file name='a\0'/>", 17), sig), "NUL"},
      {"control", Document("<file name='a\x01'/>", sig), "control character"},
      {"bad UTF-8", Document("<file name='\xC3('/>", sig), "not UTF-8"},
      {"overlong", Document("<file name='\xC0\xAF'/>", sig), "not UTF-8"},
      {"surrogate", Document("<file name='\xED\xA0\x80'/>", sig), "not UTF-8"},
      {"doctype", "<!DOCTYPE root>" + Document("", sig), "declaration"},
      {"two roots", Document("", sig) + "<root/>", "second root"},
      {"other root", "<other>" + sig + "</other>", "root element \"other\""},
      {"text after root", Document("", sig) + "x", "text outside"},
      {"unquoted", Document("<file name=a/>", sig), "quoted value"},
      {"space around =", Document("<file name ='a'/>", sig), "without \"=\""},
      {"> in value", Document("<file name='a>b'/>", sig), "\">\" in the value"},
      {"& in value", Document("<file name='a&amp;b'/>", sig), "\"&\" in the value"},
      {"bare & in text", Document("a & b", sig), "begins no reference"},
      {"unbalanced", Document("<files>", sig), "end tag"},
      {"bad name", Document("<1file/>", sig), "element name"},
      {"comment --", Document("<!-- a -- b -->", sig), "\"--\""},
      {"late xml decl", Document("<?xml version='1.0'?>", sig), "XML declaration"},
      {"no modern signature", Document("", "<signature value='1'/>\n"), "no signature element"},
      {"legacy first", Document("<signature value='1'/>\n", sig), "before the signatures"},
      {"element after", Document("", sig + "<arg value='x'/>\n"), "not a signature element"},
      {"text after", Document("", sig + "x"), "other than a single line feed"},
      {"blank after", Document("", sig + " "), "other than a single line feed"},
      {"no line feed", Document("", std::string(kModern, 52)), "no single line feed"},
      {"CR LF", Document("", std::string(kModern, 52) + "\r\n"), "no single line feed"},
      {"comment after", Document("", sig + "<!-- x -->\n"), "not a signature element"},
      {"after root end", Document("", sig) + "<!-- x -->", "after the root element's end"},
      {"root end without line feed", Document("", sig).substr(0, Document("", sig).size() - 1),
       "no single line feed"},
      {"modern after legacy", Document("", "<signature value='1'/>\n" + sig),
       "before the signatures"},
      {"modern after legacy", Document("", sig + "<signature value='1'/>\n" + sig),
       "after the old-scheme"},
      {"two legacy", Document("", sig + "<signature value='1'/>\n<signature value='2'/>\n"),
       "second"},
      {"extra attribute",
       Document("", "<signature algorithm='ed25519' key='k' value='v' x='1'/>\n"), "exactly"},
      {"not empty", Document("", "<signature algorithm='ed25519' key='k' value='v'></signature>\n"),
       "single line feed"},
      {"blank in the end tag", Document("", sig).substr(0, Document("", sig).size() - 2) + " >\n",
       "end tag"},
      {"nested", Document("<files>" + sig + "</files>\n", ""), "not a signature element"},
  };
  // Every case must throw, and its message must contain both the expected fragment and a position.
  for (const Case& c : cases) {
    try {
      SplitSignedDocument(c.text, "root", true);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ESignedDocument& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.found), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(" at line "), std::string::npos) << c.what << ": " << message;
    }
  }
}

// The document mixes many constructs: a byte order mark and a declaration without encoding, a
// comment before the root and mixed quote kinds, and a comment, an instruction and a CDATA section
// holding "<" and "&" inside the root. It also carries references, two-byte and four-byte UTF-8, a
// prefixed name with '.', '-' and digits, and white space in a non-root end tag. allowLegacy is
// false, which holds because no legacy element is present.
TEST(SplitSignedDocument, AcceptsWhatWellFormedXmlAllows) {
  const std::string body =
      "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- before -->\n<root a=\"it's\" b='say \"hi\"'>"
      "<!-- c --><?pi x?><![CDATA[ <not a tag> & ]]>text &amp; &#233; &#xE9; caf\xC3\xA9 "
      "\xF0\x9F\x99\x82"
      "<x:y z.w-1='2'></x:y >" +
      std::string(kModern) + "</root>\n";
  EXPECT_NO_THROW(SplitSignedDocument(body, "root", false));
  EXPECT_TRUE(HasModernSignature(body));
  EXPECT_FALSE(HasModernSignature("<root><signature value='1'/></root>"));
}

// The XML declaration as XML 1.0 writes it: version, then encoding (UTF-8, the only one
// read) and standalone when given, in that order, each after white space, values quoted.
TEST(CheckStrictXml, TakesOnlyAWellFormedXmlDeclaration) {
  const struct {
    std::string declaration;
    // An empty fragment means the declaration must be accepted.
    std::string found;  // in the message; empty: accepted
  } cases[] = {
      {"<?xml version='1.0'?>", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", ""},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes' ?>", ""},
      {"<?xml\tversion = '1.1'\r\n standalone=\"no\"?>", ""},
      {"<?xml version='1.0' efcoding='UTF-8'?>", "\"efcoding\" in the XML declaration"},
      {"<?xml version='1.0' Encoding='UTF-8'?>", "\"Encoding\" in the XML declaration"},
      {"<?xml encoding='UTF-8' version='1.0'?>", "does not begin with version"},
      {"<?xml standalone='yes'?>", "does not begin with version"},
      {"<?xml ?>", "does not begin with version"},
      {"<?xml?>", "does not begin with version"},
      {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?>", "\"encoding\" in the XML"},
      {"<?xml version='1.0' version='1.0'?>", "\"version\" in the XML declaration"},
      {"<?xml version='1.0'encoding='UTF-8'?>", "no white space"},
      {"<?xml version=1.0?>", "without a quoted value"},
      {"<?xml version '1.0'?>", "without \"=\""},
      {"<?xml version='1.0\"?>", "the version"},
      {"<?xml version='2.0'?>", "the version \"2.0\""},
      {"<?xml version='1.'?>", "the version \"1.\""},
      {"<?xml version='1.0 '?>", "the version \"1.0 \""},
      {"<?xml version='1.0' encoding='ISO-8859-1'?>", "read as UTF-8"},
      {"<?xml version='1.0' encoding=''?>", "the encoding \"\""},
      {"<?xml version='1.0' standalone='maybe'?>", "yes or no"},
      {"<?xml version='1.0' standalone='yes'", "not ended by"},
      {"<?xml version='1.0' standalone='yes'?", "not ended by"},
      {"<?XML version='1.0'?>", "named \"XML\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    // Each declaration is followed by a minimal valid document, so any refusal can only come from
    // the declaration; CheckStrictXml does not look at the signature layout.
    const std::string text = c.declaration + "\n<root a='1'>\n" + kModern + "</root>\n";
    if (c.found.empty()) {
      EXPECT_NO_THROW(CheckStrictXml(text, "root"));
      continue;
    }
    try {
      CheckStrictXml(text, "root");
      ADD_FAILURE() << "accepted";
    } catch (const ESignedDocument& error) {
      EXPECT_NE(std::string(error.what()).find(c.found), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace jorv
