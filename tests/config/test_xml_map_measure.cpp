// The measure taken before TinyXML parses, against what TinyXML builds from
// the same text: on generated texts full of the constructs where the two
// could read differently (quotes, comments, CDATA, declarations and their
// encodings, entities, UTF-8 sequences and byte-order marks, cut input),
// the measure never counts less than TinyXML's tree holds, and on texts
// TinyXML takes without error it gives the tree's depth exactly.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "XmlMapLimits.h"
#include "tree_shape.h"

namespace {

// Pieces that start, end or hide markup, in every encoding TinyXML knows.
const std::vector<std::string> &pieces()
{
    static const std::vector<std::string> p = {
        "<a", "<b", "<_c", "<\xc3\xa9", "<\xef\xbb\xbf" "a", ">", "/>", "/", "</a>", "</b>", "</a", "</", "</a ",
        " ", "\t", "\r\n", "x", "yz", "=", "='", "=\"", "'", "\"", " q='1'", " r=\"2\"", " s=3", " t", "<!--", "-->",
        "--", "<![CDATA[", "]]>", "]]", "<?xml", "<?XML", "?>", " version='1.0'", " encoding='UTF-8'",
        " encoding=\"latin1\"", " encoding='UTF&#45;8'", " encoding=\"\"", " standalone='yes'", "<!", "<!DOCTYPE a [",
        "]>", "<?pi ?>", "<1", "< a", "&", "&#", "&#x", "&#65;", "&#x41;", "&#x;", "&amp;", "&lt;", "&lo", ";",
        "\xef\xbb\xbf", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xf0", "\xf0\x9f\x98", "\xe2", "\xe2\x82", "\xc3", "\xc2\xa0",
        "\x80", "\xff", "\xf5", "\x0b", "\x0c", "a", "b", "1",
    };
    return p;
}

// A text of n pieces; with nested, mostly well-formed elements around them
// so that the trees grow deep.
std::string generate(std::mt19937 &rng, bool structured)
{
    const std::vector<std::string> &p = pieces();
    std::uniform_int_distribution<size_t> pick(0, p.size() - 1);
    std::uniform_int_distribution<int> length(1, 60);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string t;
    if (rng() % 4 == 0)
        t += "\xef\xbb\xbf";
    if (rng() % 3 == 0)
        t += rng() % 2 ? "<?xml version='1.0' encoding='UTF-8'?>" : "<?xml version='1.0' encoding='latin1'?>";
    int n = length(rng);
    std::vector<char> open;
    for (int i = 0; i < n; ++i) {
        if (structured) {
            int r = percent(rng);
            if (r < 30) {
                char name = static_cast<char>('a' + rng() % 2);
                t += std::string("<") + name;
                if (rng() % 3 == 0)
                    t += " k='v'";
                t += ">";
                open.push_back(name);
                continue;
            }
            if (r < 45 && !open.empty()) {
                t += std::string("</") + open.back() + ">";
                open.pop_back();
                continue;
            }
        }
        t += p[pick(rng)];
    }
    if (structured)
        while (!open.empty() && rng() % 4) {
            t += std::string("</") + open.back() + ">";
            open.pop_back();
        }
    return t;
}

// The text with the zero bytes the measure (and XmlMap) put after it.
std::string padded(const std::string &t)
{
    std::string s = t.substr(0, t.find('\0'));
    s.append(3, '\0');
    return s;
}

std::string printable(const std::string &t)
{
    std::string out;
    for (unsigned char c : t) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

TEST(XmlMapMeasureTest, NeverCountsLessThanTinyXmlBuilds)
{
    TiXmlBase::SetCondenseWhiteSpace(false);
    std::mt19937 rng(20240601);
    int parsed_whole = 0, deep = 0, failures = 0;
    for (int i = 0; i < 60000 && failures < 10; ++i) {
        const std::string text = padded(generate(rng, i % 2 == 0));
        const XmlTextShape m = MeasureXmlText(text.c_str());
        if (m.overLimit)
            continue;
        TiXmlDocument doc;
        doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        const TreeShape t = tree_shape(doc);
        bool ok = m.depth >= t.depth && m.nodes >= t.nodes && m.attributePairs >= t.attributePairs;
        if (!doc.Error()) {
            ++parsed_whole;
            ok = ok && m.depth == t.depth && m.attributePairs == t.attributePairs;
        }
        if (t.depth >= 4)
            ++deep;
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "text \"" << printable(text.c_str()) << "\": measure depth " << m.depth << " nodes "
                          << m.nodes << " pairs " << m.attributePairs << "; TinyXML (error " << doc.Error() << " \""
                          << doc.ErrorDesc() << "\") depth " << t.depth << " nodes " << t.nodes << " pairs "
                          << t.attributePairs;
        }
    }
    // The generator reaches both whole documents and deep trees.
    EXPECT_GT(parsed_whole, 1000);
    EXPECT_GT(deep, 1000);
}

TEST(XmlMapMeasureTest, CountsWhatItSees)
{
    XmlTextShape s = MeasureXmlText(padded("<r a='1' b='2' c='3'><x>t</x><!-- c --><y/></r>").c_str());
    EXPECT_EQ(s.depth, 2u);
    // r, its three attributes, x, its text, the comment, y
    EXPECT_EQ(s.nodes, 8u);
    EXPECT_EQ(s.attributePairs, 3u);
    EXPECT_FALSE(s.overLimit);
    s = MeasureXmlText(padded("").c_str());
    EXPECT_EQ(s.nodes, 0u);
}

// TinyXML asks the C runtime about each character in its current locale;
// the measure must answer as the runtime does now, not as it did when it
// last measured. A no-break space is white space under Windows-1252 and not
// under "C", so it ends an unquoted attribute value under one only.
TEST(XmlMapMeasureTest, FollowsTheRuntimesCharacterTypeLocale)
{
    TiXmlBase::SetCondenseWhiteSpace(false);
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    const std::string text = padded("<a b=1\xa0" "c=2/>");
    const struct {
        const char *locale;
        unsigned long attributes;
    } steps[] = {{"C", 1}, {".1252", 2}, {".1252", 2}, {"C", 1}};
    for (const auto &step : steps) {
        ASSERT_NE(std::setlocale(LC_CTYPE, step.locale), nullptr) << step.locale;
        ASSERT_EQ(isspace(0xa0) != 0, step.attributes == 2) << step.locale;
        const XmlTextShape m = MeasureXmlText(text.c_str());
        TiXmlDocument doc;
        doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        const TreeShape t = tree_shape(doc);
        EXPECT_FALSE(doc.Error()) << step.locale;
        const unsigned long k = step.attributes;
        EXPECT_EQ(t.attributePairs, k * (k - 1) / 2) << step.locale;
        EXPECT_EQ(m.attributePairs, t.attributePairs) << step.locale;
        EXPECT_EQ(m.nodes, t.nodes) << step.locale;
    }
    std::setlocale(LC_CTYPE, before.c_str());
}
