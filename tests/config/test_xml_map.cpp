// The XML tree map: a table of texts and what the map makes of them, the
// tree's three multimaps, and the limits of what TinyXML is given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "XmlMap.h"
#include "XmlMapLimits.h"

namespace {

// A TinyXML document parsed as the map parses, for building nodes directly.
struct Document {
    explicit Document(const char *text)
    {
        TiXmlBase::SetCondenseWhiteSpace(false);
        doc.Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    }
    const TiXmlElement *root() const { return doc.RootElement(); }
    TiXmlDocument doc;
};

// What a parse should give: a failure (code 0 with its message), or a tree
// in which each listed name is absent, has a value, or has element content
// only (GetValue throws code 1 with the name).
struct Lookup {
    enum Kind { kAbsent, kValue, kNoValue } kind;
    const char *name;
    std::string value;
};

Lookup absent(const char *name) { return {Lookup::kAbsent, name, ""}; }
Lookup value(const char *name, std::string v) { return {Lookup::kValue, name, std::move(v)}; }
Lookup no_value(const char *name) { return {Lookup::kNoValue, name, ""}; }

struct Case {
    const char *what;
    std::string text;
    const char *error; // null: a tree is expected
    std::vector<Lookup> lookups;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        {"empty text", "", "Error document empty.", {}},
        {"white space only", " \r\n\t ", "Error document empty.", {}},
        {"text without elements", "LogTrace", "Error document empty.", {}},
        {"declaration and comment only", "<?xml version=\"1.0\"?>\n<!-- nothing here -->\n", "Null element", {}},
        {"empty root", "<cfg/>", nullptr, {absent("cfg"), absent("LogTrace"), absent("")}},
        {"root without children", "<cfg>\n  text only\n</cfg>", nullptr, {absent("cfg"), absent("LogTrace")}},
        {"one value", "<cfg><LogTrace>1</LogTrace></cfg>", nullptr, {value("LogTrace", "1"), absent("LogFileSize")}},
        {"root of any name", "<Anything x='1'><LogTrace>1</LogTrace></Anything>", nullptr, {value("LogTrace", "1")}},
        {"duplicates: the first counts", "<cfg><a>1</a><a>2</a></cfg>", nullptr, {value("a", "1")}},
        {"blanks kept around a value", "<cfg><a> 7 </a></cfg>", nullptr, {value("a", " 7 ")}},
        {"line breaks kept as they are", "<cfg><a>\r\n x\r\ny\n</a></cfg>", nullptr, {value("a", "\r\n x\r\ny\n")}},
        {"only white space: the empty value", "<cfg><a> \r\n\t </a></cfg>", nullptr, {value("a", "")}},
        {"no content: the empty value", "<cfg><a></a><b/></cfg>", nullptr, {value("a", ""), value("b", "")}},
        {"attributes only", "<cfg><a x=\"1\" y='2'/></cfg>", nullptr, {value("a", "")}},
        {"attributes ignored for the value", "<cfg><a x=\"1\">5</a></cfg>", nullptr, {value("a", "5")}},
        {"nested element: code 1 with the name", "<cfg><a><b>1</b></a></cfg>", nullptr, {no_value("a"), absent("b")}},
        {"nested element after text: the text alone", "<cfg><a>t <b>1</b> u</a></cfg>", nullptr, {value("a", "t ")}},
        {"text after a nested element is ignored", "<cfg><a><b>1</b>t</a></cfg>", nullptr, {no_value("a")}},
        {"empty element first: absent", "<cfg><a><b/>1</a></cfg>", nullptr, {absent("a")}},
        {"empty element pair first: absent", "<cfg><a><b></b>1</a></cfg>", nullptr, {absent("a")}},
        {"comment first: absent", "<cfg><a><!-- c -->1</a></cfg>", nullptr, {absent("a")}},
        {"comment after the text", "<cfg><a>1<!-- c --></a></cfg>", nullptr, {value("a", "1")}},
        {"CDATA is text", "<cfg><a><![CDATA[<x> &amp; ]]></a></cfg>", nullptr, {value("a", "<x> &amp; ")}},
        {"entities and character references",
         "<cfg><a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x63;</a></cfg>",
         nullptr,
         {value("a", "<>&\"'ABc")}},
        {"character references without a declaration: one byte", "<cfg><a>&#233;</a></cfg>", nullptr,
         {value("a", "\xe9")}},
        {"character references in UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cfg><a>&#233;</a></cfg>", nullptr,
         {value("a", "\xc3\xa9")}},
        // TinyXML drops the ampersand of an entity it does not know.
        {"an unknown entity", "<cfg><a>&lol;</a></cfg>", nullptr, {value("a", "lol;")}},
        {"names differing only in case", "<cfg><LogTrace>1</LogTrace><logtrace>2</logtrace></cfg>", nullptr,
         {value("LogTrace", "1"), value("logtrace", "2"), absent("LOGTRACE"), absent("Logtrace")}},
        {"deeper levels are not reachable by name", "<cfg><x><LogTrace>1</LogTrace></x></cfg>", nullptr,
         {absent("LogTrace"), no_value("x")}},
        {"a name present as value and as element content",
         "<cfg><a><b>1</b></a><a>2</a></cfg>",
         nullptr,
         {value("a", "2")}},
        {"the XML declaration and a byte-order mark", "\xef\xbb\xbf<?xml version=\"1.0\"?><cfg><a>1</a></cfg>", nullptr,
         {value("a", "1")}},
        {"an end tag that does not match", "<cfg><a>1</b></cfg>", "Error reading end tag.", {}},
        {"no end tag", "<cfg><a>1</a>", "Error reading Element value.", {}},
        {"a lone '<' is an unknown tag", "<", "Null element", {}},
        {"an attribute without a value", "<cfg a></cfg>", "Error reading Attributes.", {}},
        {"a duplicate attribute", "<cfg a='1' a='2'/>", "Error parsing Element.", {}},
    };
    return c;
}

void check(const Case &c)
{
    SCOPED_TRACE(c.what);
    XmlMap map;
    if (c.error) {
        try {
            map.Parse(c.text.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const XmlMapException &e) {
            EXPECT_EQ(e.code, XMLMAP_ERR_BUILD);
            EXPECT_EQ(e.message, c.error);
        }
        EXPECT_FALSE(map.HasKey("cfg"));
        EXPECT_FALSE(map.HasKey("a"));
        EXPECT_EQ(map.GetValue("a"), "");
        return;
    }
    ASSERT_NO_THROW(map.Parse(c.text.c_str()));
    for (const Lookup &l : c.lookups) {
        SCOPED_TRACE(l.name);
        switch (l.kind) {
        case Lookup::kAbsent:
            EXPECT_FALSE(map.HasKey(l.name));
            EXPECT_EQ(map.GetValue(l.name), "");
            break;
        case Lookup::kValue:
            EXPECT_TRUE(map.HasKey(l.name));
            EXPECT_EQ(map.GetValue(l.name), l.value);
            break;
        case Lookup::kNoValue:
            EXPECT_TRUE(map.HasKey(l.name));
            try {
                map.GetValue(l.name);
                ADD_FAILURE() << "no exception";
            } catch (const XmlMapException &e) {
                EXPECT_EQ(e.code, XMLMAP_ERR_NO_VALUE);
                EXPECT_EQ(e.message, l.name);
            }
            break;
        }
    }
}

std::string nested(int levels, const std::string &inner = "1")
{
    std::string t;
    for (int i = 0; i < levels; ++i)
        t += "<a>";
    t += inner;
    for (int i = 0; i < levels; ++i)
        t += "</a>";
    return t;
}

std::string parse_error(const std::string &text)
{
    XmlMap map;
    try {
        map.Parse(text.c_str());
    } catch (const XmlMapException &e) {
        EXPECT_EQ(e.code, XMLMAP_ERR_BUILD);
        EXPECT_FALSE(map.HasKey("a"));
        return e.message;
    }
    return "";
}

}  // namespace

TEST(XmlMapTest, TextsAndOutcomes)
{
    for (const Case &c : cases())
        check(c);
}

TEST(XmlMapTest, NodeKeepsEachMultimapInDocumentOrder)
{
    XmlMap map;
    // What the map offers is the top level; the node itself shows the rest.
    const char *text =
        "<cfg>"
        "<b q='1' p='2' q2='3'>x</b>"
        "<a>1</a><a>2</a>"
        "<c><d>4</d><e/><d>5</d></c>"
        "<c><f>6</f></c>"
        "<g><!-- skipped --></g>"
        "<h r='9'/>"
        "</cfg>";
    Document doc(text);
    ASSERT_TRUE(doc.root());
    XmlMapNode node(doc.root());

    std::vector<std::pair<std::string, std::string>> values(node.values.begin(), node.values.end());
    std::vector<std::pair<std::string, std::string>> want_values = {
        {"a", "1"}, {"a", "2"}, {"b", "x"}, {"h", ""}};
    EXPECT_EQ(values, want_values);

    ASSERT_EQ(node.children.count("c"), 2u);
    auto c = node.children.equal_range("c");
    const XmlMapNode &first_c = c.first->second;
    std::vector<std::pair<std::string, std::string>> c_values(first_c.values.begin(), first_c.values.end());
    std::vector<std::pair<std::string, std::string>> want_c = {{"d", "4"}, {"d", "5"}, {"e", ""}};
    EXPECT_EQ(c_values, want_c);
    EXPECT_EQ(std::next(c.first)->second.values.begin()->second, "6");

    // Attributes of the elements with a text value only; keyed by name.
    ASSERT_EQ(node.attributes.size(), 3u);
    ASSERT_EQ(node.attributes.count("b"), 1u);
    const XmlMapNode::Attributes &b = node.attributes.find("b")->second;
    std::vector<std::pair<std::string, std::string>> attrs(b.begin(), b.end());
    std::vector<std::pair<std::string, std::string>> want_attrs = {{"p", "2"}, {"q", "1"}, {"q2", "3"}};
    EXPECT_EQ(attrs, want_attrs);
    EXPECT_EQ(node.attributes.count("a"), 2u);
    EXPECT_TRUE(node.attributes.find("a")->second.empty());
    EXPECT_EQ(node.attributes.count("h"), 0u);
    EXPECT_FALSE(node.HasKey("g"));

    // A copy is deep.
    XmlMapNode copy = node;
    EXPECT_EQ(copy.children.find("c")->second.values.size(), 3u);
    EXPECT_EQ(copy.GetValue("a"), "1");
    try {
        copy.GetValue("c");
        ADD_FAILURE() << "no exception";
    } catch (const XmlMapException &e) {
        EXPECT_EQ(e.code, XMLMAP_ERR_NO_VALUE);
        EXPECT_EQ(e.message, "c");
    }
}

TEST(XmlMapTest, SecondParseReplacesTheTree)
{
    XmlMap map;
    map.Parse("<cfg><a>1</a></cfg>");
    ASSERT_EQ(map.GetValue("a"), "1");
    map.Parse("<cfg><b>2</b></cfg>");
    EXPECT_FALSE(map.HasKey("a"));
    EXPECT_EQ(map.GetValue("b"), "2");
    // A broken text drops the tree it had.
    EXPECT_THROW(map.Parse("<cfg><b>2</cfg>"), XmlMapException);
    EXPECT_FALSE(map.HasKey("b"));
    EXPECT_EQ(map.GetValue("b"), "");
    EXPECT_THROW(map.Parse(""), XmlMapException);
    EXPECT_FALSE(map.HasKey("b"));
}

TEST(XmlMapTest, MapWithoutTreeAnswersNothing)
{
    XmlMap map;
    EXPECT_FALSE(map.HasKey("a"));
    EXPECT_EQ(map.GetValue("a"), "");
    EXPECT_FALSE(map.HasKey(nullptr));
    map.Parse("<cfg><a>1</a></cfg>");
    EXPECT_FALSE(map.HasKey(nullptr));
    EXPECT_EQ(map.GetValue(nullptr), "");
}

TEST(XmlMapTest, WhiteSpaceCondensingIsSwitchedOff)
{
    TiXmlBase::SetCondenseWhiteSpace(true);
    XmlMap map;
    map.Parse("<cfg><a>  x   y  </a></cfg>");
    EXPECT_EQ(map.GetValue("a"), "  x   y  ");
    EXPECT_FALSE(TiXmlBase::IsWhiteSpaceCondensed());
}

TEST(XmlMapLimitsTest, NestingDepth)
{
    XmlMap map;
    // The root is level 1: 256 levels in all are taken...
    ASSERT_NO_THROW(map.Parse(("<cfg>" + nested(254) + "<b>2</b></cfg>").c_str()));
    EXPECT_TRUE(map.HasKey("a"));
    EXPECT_EQ(map.GetValue("b"), "2");
    // ...257 are not, nor anything deeper, however the nesting is written.
    EXPECT_EQ(parse_error("<cfg>" + nested(256) + "</cfg>"), "Error document nested too deeply.");
    EXPECT_EQ(parse_error(nested(100000)), "Error document nested too deeply.");
    std::string self_closing = "<cfg>";
    for (int i = 0; i < 256; ++i)
        self_closing += "<a>";
    self_closing += "<b/>";
    EXPECT_EQ(parse_error(self_closing), "Error document nested too deeply.");
    // Markup inside attribute values, comments and CDATA does not hide
    // levels from the measure.
    std::string hidden = "<cfg>";
    for (int i = 0; i < 300; ++i)
        hidden += "<a x=\"</a><!--\" y='<![CDATA['><!-- </a> --><![CDATA[</a>]]>";
    EXPECT_EQ(parse_error(hidden), "Error document nested too deeply.");
    // Nor does a UTF-8 sequence whose length swallows the next '<'.
    std::string swallowed = "<?xml version='1.0' encoding='UTF-8'?><cfg>";
    for (int i = 0; i < 300; ++i)
        swallowed += "<a>\xf0</a>-";
    EXPECT_EQ(parse_error(swallowed), "Error document nested too deeply.");
}

TEST(XmlMapLimitsTest, NodeCount)
{
    // 100,000 elements with their texts are taken.
    std::string many = "<cfg>";
    for (int i = 0; i < 100000; ++i)
        many += "<e" + std::to_string(i) + ">" + std::to_string(i) + "</e" + std::to_string(i) + ">";
    many += "<LogTrace>1</LogTrace></cfg>";
    XmlMap map;
    ASSERT_NO_THROW(map.Parse(many.c_str()));
    EXPECT_EQ(map.GetValue("e99999"), "99999");
    EXPECT_EQ(map.GetValue("LogTrace"), "1");

    // The root and 499,999 empty elements: 500,000 nodes, taken; one more
    // is refused.
    std::string empties = "<cfg>";
    for (int i = 0; i < 499999; ++i)
        empties += "<a/>";
    ASSERT_NO_THROW(map.Parse((empties + "</cfg>").c_str()));
    EXPECT_EQ(map.GetValue("a"), "");
    EXPECT_EQ(parse_error(empties + "<a/></cfg>"), "Error document has too many nodes.");
    // Comments, unknown tags and attributes are nodes too.
    std::string comments = "<cfg>";
    for (int i = 0; i < 500000; ++i)
        comments += "<!>";
    EXPECT_EQ(parse_error(comments + "</cfg>"), "Error document has too many nodes.");
}

TEST(XmlMapLimitsTest, AttributeComparisons)
{
    auto element = [](int attributes) {
        std::string t = "<cfg><a";
        for (int i = 0; i < attributes; ++i)
            t += " a" + std::to_string(i) + "='1'";
        return t + ">5</a></cfg>";
    };
    // 4,472 attributes: 9,997,156 comparisons, taken.
    XmlMap map;
    ASSERT_NO_THROW(map.Parse(element(4472).c_str()));
    EXPECT_EQ(map.GetValue("a"), "5");
    // 4,473: 10,001,628, refused; and far more, at once.
    EXPECT_EQ(parse_error(element(4473)), "Error document has too many attributes.");
    EXPECT_EQ(parse_error(element(100000)), "Error document has too many attributes.");
}

TEST(XmlMapLimitsTest, TextCutInAUtf8Sequence)
{
    // The lead byte asks for four bytes where the text ends: TinyXML would
    // step past the terminator; the map's copy ends in zero bytes.
    for (const char *tail : {"\xf0", "\xf0\x9f", "\xe2", "\xc3"}) {
        std::string text = std::string("\xef\xbb\xbf<cfg><a>") + tail;
        EXPECT_FALSE(parse_error(text).empty());
        text = std::string("\xef\xbb\xbf<cfg a='") + tail;
        EXPECT_FALSE(parse_error(text).empty());
    }
    // The caller's bytes after the terminator, which would close the
    // element and the document where TinyXML lands past it, are never read:
    // the text alone stays cut, whether it ends in the lead byte, in
    // continuation bytes or in plain ones.
    for (const char *tail : {"\xf0", "\xf0\x9f", "\xf0\x9f\x98", "\xf0" "ab", "\xf0" "a", "\xe2", "\xe2\x82",
                             "\xe2" "a", "\xc3"}) {
        const std::string text = std::string("<?xml version='1.0'?><cfg><a>") + tail;
        const size_t lead = text.size() - std::strlen(tail);
        const unsigned char b = static_cast<unsigned char>(text[lead]);
        const size_t landing = lead + (b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2);
        std::string buffer = text + '\0';
        buffer.append(landing - buffer.size(), 'x');
        buffer += "</a></cfg>";
        EXPECT_FALSE(parse_error(buffer).empty()) << "tail of " << std::strlen(tail) << " bytes from " << int(b);
    }
}
