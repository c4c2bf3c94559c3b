// The measure of an XML text as TinyXML 2.6.2 will read it (tinyxmlparser.cpp
// with Debian's patches): each helper below follows the TinyXML function
// named beside it, step for step, with TinyXML's encodings, character
// classes and error exits, but builds nothing. The recursion of element
// content becomes a stack of open elements, which never grows past the
// depth limit, so the measure itself runs in constant stack and in time
// linear in the text.
#include "XmlMapLimits.h"

#include <cctype>
#include <clocale>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// TIXML_ENCODING_UNKNOWN, _UTF8, _LEGACY
enum Encoding { kUnknown, kUtf8, kLegacy };

// TiXmlBase::utf8ByteTable: bytes a character takes from its lead byte.
int utf8_length(unsigned char lead)
{
    if (lead < 0xC2)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF5)
        return 4;
    return 1;
}

enum Kind { kDeclaration, kComment, kCdata, kUnknownTag, kElement };

class Measure {
public:
    XmlTextShape shape;

    bool node()
    {
        if (++shape.nodes > XmlMapLimits::kMaxNodes)
            shape.overLimit = true;
        return !shape.overLimit;
    }
    bool level(unsigned long depth)
    {
        if (depth > shape.depth)
            shape.depth = depth;
        if (depth > XmlMapLimits::kMaxDepth)
            shape.overLimit = true;
        return !shape.overLimit;
    }
    // The earlier attributes of its element that a new one is checked
    // against.
    bool pairs(unsigned long earlier)
    {
        if (earlier > XmlMapLimits::kMaxAttributePairs - shape.attributePairs) {
            shape.attributePairs = XmlMapLimits::kMaxAttributePairs + 1;
            shape.overLimit = true;
        } else {
            shape.attributePairs += earlier;
        }
        return !shape.overLimit;
    }
};

struct OpenElement {
    const char *name;
    size_t length;
};

// Does p begin with the element's name? As strncmp, inline: the name holds
// no zero byte, so the text's terminator ends the comparison.
inline bool begins_with_name(const char *p, const OpenElement &e)
{
    for (size_t i = 0; i < e.length; ++i)
        if (p[i] != e.name[i])
            return false;
    return true;
}

// The elements whose content is being read, innermost last, on the stack:
// the measure checks the depth limit before each push.
class OpenElements {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    const OpenElement &back() const { return items_[count_ - 1]; }
    void pop_back() { --count_; }
    void push_back(const OpenElement &e) { items_[count_++] = e; }

private:
    OpenElement items_[XmlMapLimits::kMaxDepth];
    size_t count_ = 0;
};

// The C runtime's answers for every byte to what TinyXML asks of a
// character (TiXmlBase::IsWhiteSpace, IsAlpha, IsAlphaNum, ToLower), so that
// the measure asks the runtime once per byte value rather than once per byte
// of the text.
struct CharClasses {
    enum : unsigned char { kWhite = 1, kAlpha = 2, kAlnum = 4 };
    unsigned char bits[256];
    int lower[256];
};

// The classes in the runtime's current character-type locale. TinyXML's own
// calls follow that locale, so the table is filled again whenever the
// locale's name is not the one it was filled under.
CharClasses current_classes()
{
    static std::mutex lock;
    static CharClasses classes;
    static std::string filled_under;
    static bool filled = false;
    std::lock_guard<std::mutex> hold(lock);
    const char *locale = std::setlocale(LC_CTYPE, nullptr);
    if (!filled || !locale || filled_under != locale) {
        for (int b = 0; b < 256; ++b) {
            unsigned char bits = 0;
            if (isspace(b) || b == '\n' || b == '\r')
                bits |= CharClasses::kWhite;
            // every byte from 127 up counts as a letter
            if (b >= 127 || isalpha(b))
                bits |= CharClasses::kAlpha;
            if (b >= 127 || isalnum(b))
                bits |= CharClasses::kAlnum;
            classes.bits[b] = bits;
            classes.lower[b] = tolower(b);
        }
        // A runtime that names no locale gets a new table at every measure.
        filled = locale != nullptr;
        filled_under = locale ? locale : "";
    }
    return classes;
}

// TiXmlBase::StringEqual, case kept, for a p that is not at the end.
inline bool begins_with(const char *p, const char *tag)
{
    while (*p && *tag && *p == *tag) {
        ++p;
        ++tag;
    }
    return *tag == 0;
}

// The readers of TinyXML's functions that depend on character classes.
class Reader {
public:
    Reader() : classes_(current_classes()) {}

    XmlTextShape measure(const char *text) const;

private:
    bool is_white(char c) const { return classes_.bits[static_cast<unsigned char>(c)] & CharClasses::kWhite; }
    bool is_alpha(unsigned char b) const { return classes_.bits[b] & CharClasses::kAlpha; }
    bool is_alnum(unsigned char b) const { return classes_.bits[b] & CharClasses::kAlnum; }
    int to_lower(int v, Encoding enc) const;
    const char *skip_white(const char *p, Encoding enc) const;
    // TiXmlBase::StringEqual: does p begin with tag? Inline, for the
    // comparisons made at every tag.
    bool string_equal(const char *p, const char *tag, bool ignore_case, Encoding enc) const
    {
        if (!p || !*p)
            return false;
        return ignore_case ? begins_ignoring_case(p, tag, enc) : begins_with(p, tag);
    }
    bool begins_ignoring_case(const char *p, const char *tag, Encoding enc) const;
    const char *read_name(const char *p) const;
    const char *read_text(const char *p, const char *end_tag, Encoding enc, std::string *value) const;
    const char *parse_attribute(const char *p, Encoding enc, std::string *value) const;
    const char *parse_declaration(const char *p, Encoding enc, std::string *encoding) const;
    const char *parse_comment(const char *p, Encoding enc) const;
    const char *parse_cdata(const char *p, Encoding enc) const;
    const char *parse_unknown(const char *p, Encoding enc) const;
    const char *parse_text(const char *p, Encoding enc) const;
    Kind identify(const char *p, Encoding enc) const;
    const char *parse_start_tag(const char *p, Encoding enc, Measure &m, OpenElement *name, bool *open) const;

    const CharClasses classes_;
};

// TiXmlBase::ToLower
int Reader::to_lower(int v, Encoding enc) const
{
    if (enc == kUtf8 && v >= 128)
        return v;
    return v >= 0 && v < 256 ? classes_.lower[v] : tolower(v);
}

// TiXmlBase::SkipWhiteSpace: null at the end of the text.
const char *Reader::skip_white(const char *p, Encoding enc) const
{
    if (!p || !*p)
        return nullptr;
    if (enc == kUtf8) {
        while (*p) {
            const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
            // the UTF-8 byte-order mark and the two non-characters after it
            if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
                p += 3;
                continue;
            }
            if (u[0] == 0xEF && u[1] == 0xBF && u[2] == 0xBE) {
                p += 3;
                continue;
            }
            if (u[0] == 0xEF && u[1] == 0xBF && u[2] == 0xBF) {
                p += 3;
                continue;
            }
            if (!is_white(*p))
                break;
            ++p;
        }
    } else {
        while (*p && is_white(*p))
            ++p;
    }
    return p;
}

// TiXmlBase::StringEqual with case ignored, for a p not at the end.
bool Reader::begins_ignoring_case(const char *p, const char *tag, Encoding enc) const
{
    const char *q = p;
    while (*q && *tag && to_lower(*q, enc) == to_lower(*tag, enc)) {
        ++q;
        ++tag;
    }
    return *tag == 0;
}

// TiXmlBase::ReadName: past the name, or null when none begins at p.
const char *Reader::read_name(const char *p) const
{
    if (!p || !*p || !(is_alpha(static_cast<unsigned char>(*p)) || *p == '_'))
        return nullptr;
    while (*p && (is_alnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.' || *p == ':'))
        ++p;
    return p;
}

// TiXmlBase::GetEntity, p at '&'. Appends the character to value (if
// given) as the declaration reader needs it: before any encoding is known a
// character reference is one byte.
const char *get_entity(const char *p, std::string *value)
{
    if (p[1] && p[1] == '#' && p[2]) {
        unsigned long ucs = 0;
        unsigned mult = 1;
        const char *q;
        if (p[2] == 'x') {
            if (!p[3])
                return nullptr;
            q = std::strchr(p + 3, ';');
            if (!q)
                return nullptr;
            const char *semicolon = q;
            for (--q; *q != 'x'; --q) {
                if (*q >= '0' && *q <= '9')
                    ucs += mult * static_cast<unsigned>(*q - '0');
                else if (*q >= 'a' && *q <= 'f')
                    ucs += mult * static_cast<unsigned>(*q - 'a' + 10);
                else if (*q >= 'A' && *q <= 'F')
                    ucs += mult * static_cast<unsigned>(*q - 'A' + 10);
                else
                    return nullptr;
                mult *= 16;
            }
            q = semicolon;
        } else {
            q = std::strchr(p + 2, ';');
            if (!q)
                return nullptr;
            const char *semicolon = q;
            for (--q; *q != '#'; --q) {
                if (*q >= '0' && *q <= '9')
                    ucs += mult * static_cast<unsigned>(*q - '0');
                else
                    return nullptr;
                mult *= 10;
            }
            q = semicolon;
        }
        if (value)
            value->push_back(static_cast<char>(ucs));
        return q + 1;
    }
    static const struct {
        const char *text;
        size_t length;
        char c;
    } entities[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
    for (const auto &e : entities) {
        if (std::strncmp(e.text, p, e.length) == 0) {
            if (value)
                value->push_back(e.c);
            return p + e.length;
        }
    }
    // An entity it does not know loses its ampersand.
    return p + 1;
}

// TiXmlBase::GetChar. A UTF-8 lead byte takes its whole length, even across
// the terminator (which is why the text carries zero bytes after it).
const char *get_char(const char *p, Encoding enc, std::string *value)
{
    int length = enc == kUtf8 ? utf8_length(static_cast<unsigned char>(*p)) : 1;
    if (length == 1) {
        if (*p == '&')
            return get_entity(p, value);
        if (value)
            value->push_back(*p);
        return p + 1;
    }
    if (value)
        for (int i = 0; p[i] && i < length; ++i)
            value->push_back(p[i]);
    return p + length;
}

// TiXmlBase::ReadText, white space kept (condensing is off, and attribute
// values keep it anyway): past end_tag, or null when the text ends first
// or right after it.
const char *Reader::read_text(const char *p, const char *end_tag, Encoding enc, std::string *value) const
{
    if (value)
        value->clear();
    if (!value && end_tag[0] && !end_tag[1]) {
        // The usual case (a text up to '<', a quoted value), the same steps
        // with the comparison reduced to its one character.
        const char end = end_tag[0];
        while (p && *p && *p != end)
            p = get_char(p, enc, nullptr);
    } else {
        while (p && *p && !string_equal(p, end_tag, false, enc))
            p = get_char(p, enc, value);
    }
    if (p && *p)
        p += end_tag[0] && !end_tag[1] ? 1 : std::strlen(end_tag);
    return (p && *p) ? p : nullptr;
}

// TiXmlAttribute::Parse
const char *Reader::parse_attribute(const char *p, Encoding enc, std::string *value) const
{
    p = skip_white(p, enc);
    if (!p || !*p)
        return nullptr;
    p = read_name(p);
    if (!p || !*p)
        return nullptr;
    p = skip_white(p, enc);
    if (!p || !*p || *p != '=')
        return nullptr;
    p = skip_white(p + 1, enc);
    if (!p || !*p)
        return nullptr;
    if (*p == '\'')
        return read_text(p + 1, "'", enc, value);
    if (*p == '"')
        return read_text(p + 1, "\"", enc, value);
    if (value)
        value->clear();
    while (*p && !is_white(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"')
            return nullptr;
        if (value)
            value->push_back(*p);
        ++p;
    }
    return p;
}

// TiXmlDeclaration::Parse; encoding gets the value of its encoding
// attribute ("" when it has none).
const char *Reader::parse_declaration(const char *p, Encoding enc, std::string *encoding) const
{
    encoding->clear();
    p = skip_white(p, enc);
    if (!p || !*p || !string_equal(p, "<?xml", true, enc))
        return nullptr;
    p += 5;
    while (p && *p) {
        if (*p == '>')
            return p + 1;
        p = skip_white(p, enc);
        if (!p || !*p)
            break;
        if (string_equal(p, "version", true, enc) || string_equal(p, "standalone", true, enc)) {
            p = parse_attribute(p, enc, nullptr);
        } else if (string_equal(p, "encoding", true, enc)) {
            p = parse_attribute(p, enc, encoding);
        } else {
            while (*p && *p != '>' && !is_white(*p))
                ++p;
        }
    }
    return nullptr;
}

// TiXmlComment::Parse
const char *Reader::parse_comment(const char *p, Encoding enc) const
{
    p = skip_white(p, enc);
    if (!string_equal(p, "<!--", false, enc))
        return nullptr;
    p += 4;
    while (*p && !(p[0] == '-' && p[1] == '-' && p[2] == '>'))
        ++p;
    if (*p)
        p += 3;
    return p;
}

// TiXmlText::Parse of a CDATA section
const char *Reader::parse_cdata(const char *p, Encoding enc) const
{
    if (!string_equal(p, "<![CDATA[", false, enc))
        return nullptr;
    p += 9;
    while (*p && !(p[0] == ']' && p[1] == ']' && p[2] == '>'))
        ++p;
    return read_text(p, "]]>", enc, nullptr);
}

// TiXmlUnknown::Parse
const char *Reader::parse_unknown(const char *p, Encoding enc) const
{
    p = skip_white(p, enc);
    if (!p || !*p || *p != '<')
        return nullptr;
    ++p;
    while (*p && *p != '>')
        ++p;
    return *p == '>' ? p + 1 : p;
}

// TiXmlText::Parse of a plain text, from the content's first character
// (white space included): at the '<' that ends it, or null.
const char *Reader::parse_text(const char *p, Encoding enc) const
{
    p = read_text(p, "<", enc, nullptr);
    return (p && *p) ? p - 1 : nullptr;
}

// TiXmlNode::Identify, p at '<'
Kind Reader::identify(const char *p, Encoding enc) const
{
    if (string_equal(p, "<?xml", true, enc))
        return kDeclaration;
    if (string_equal(p, "<!--", false, enc))
        return kComment;
    if (string_equal(p, "<![CDATA[", false, enc))
        return kCdata;
    if (string_equal(p, "<!", false, enc))
        return kUnknownTag;
    if (is_alpha(static_cast<unsigned char>(p[1])) || p[1] == '_')
        return kElement;
    return kUnknownTag;
}

// TiXmlElement::Parse up to its content: after "/>" (open false) or after
// ">" (open true, name set), or null.
const char *Reader::parse_start_tag(const char *p, Encoding enc, Measure &m, OpenElement *name, bool *open) const
{
    p = skip_white(p, enc);
    if (!p || !*p || *p != '<')
        return nullptr;
    p = skip_white(p + 1, enc);
    const char *start = p;
    p = read_name(p);
    if (!p || !*p)
        return nullptr;
    name->name = start;
    name->length = static_cast<size_t>(p - start);
    unsigned long attributes = 0;
    for (;;) {
        p = skip_white(p, enc);
        if (!p || !*p)
            return nullptr;
        if (*p == '/') {
            *open = false;
            return p[1] == '>' ? p + 2 : nullptr;
        }
        if (*p == '>') {
            *open = true;
            return p + 1;
        }
        if (!m.node())
            return nullptr;
        p = parse_attribute(p, enc, nullptr);
        if (!p || !*p)
            return nullptr;
        // the duplicate check against the earlier ones (a duplicate
        // stops TinyXML; counting on is only more)
        if (!m.pairs(attributes++))
            return nullptr;
    }
}

XmlTextShape Reader::measure(const char *text) const
{
    Measure m;
    // TiXmlDocument::Parse
    const char *p = text;
    if (!p || !*p)
        return m.shape;
    Encoding enc = kUnknown;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        enc = kUtf8;
    p = skip_white(p, enc);

    // Elements whose content is being read, innermost last; empty at the
    // document's top level. with_white: the content position before its
    // white space (TinyXML's pWithWhiteSpace), where a text begins.
    OpenElements open;
    const char *with_white = p;
    while (p && *p) {
        if (!open.empty() && *p != '<') {
            // TiXmlElement::ReadValue: a text
            if (!m.node())
                break;
            p = parse_text(with_white, enc);
        } else if (!open.empty() && string_equal(p, "</", false, enc)) {
            // the end tag of the innermost open element
            const OpenElement &e = open.back();
            if (!begins_with_name(p + 2, e))
                break;
            p = skip_white(p + 2 + e.length, enc);
            if (!p || *p != '>')
                break;
            ++p;
            open.pop_back();
        } else {
            // TiXmlNode::Identify gives a node only at '<'
            if (*p != '<')
                break;
            if (!m.node())
                break;
            switch (identify(p, enc)) {
            case kDeclaration: {
                std::string encoding;
                p = parse_declaration(p, enc, &encoding);
                if (open.empty() && enc == kUnknown) {
                    const char *e = encoding.c_str();
                    if (*e == 0 || string_equal(e, "UTF-8", true, kUnknown) || string_equal(e, "UTF8", true, kUnknown))
                        enc = kUtf8;
                    else
                        enc = kLegacy;
                }
                break;
            }
            case kComment: p = parse_comment(p, enc); break;
            case kCdata: p = parse_cdata(p, enc); break;
            case kUnknownTag: p = parse_unknown(p, enc); break;
            case kElement: {
                OpenElement e;
                bool is_open = false;
                if (!m.level(open.size() + 1))
                    break;
                p = parse_start_tag(p, enc, m, &e, &is_open);
                if (p && is_open)
                    open.push_back(e);
                break;
            }
            }
            if (m.shape.overLimit)
                break;
        }
        // Past a node: its caller skips white space (ReadValue keeps where
        // that began, for a text that may follow).
        with_white = p;
        p = skip_white(p, enc);
    }
    return m.shape;
}

}  // namespace

XmlTextShape MeasureXmlText(const char *text) { return Reader().measure(text); }
