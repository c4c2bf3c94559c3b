// What XmlMap::Parse lets TinyXML build, and a measure of a text taken
// before TinyXML sees it.
//
// TinyXML 2.6.2 parses element content by recursion, about 150 bytes of
// stack a level (14,000 levels overflow a 2 MiB stack), in time that grows
// with the square of the depth; checks each new attribute against all the
// earlier ones of its element (30,000 attributes on one element take over
// a second, a million most of an hour); and spends about 150 bytes of heap
// on each node. A text beyond one of the limits below is refused whole.
//
// The measure follows TinyXML's own reading of the text (white space, the
// UTF-8 byte-order marks it skips, names, quoted and unquoted attribute
// values, entities, UTF-8 sequences, comments, CDATA, declarations with the
// encoding they switch to, unknown tags, end tags) without building
// anything, with the same character classes of the C runtime, and stops
// where TinyXML stops with an error. Where it cannot tell the two apart it
// counts more, never less, than TinyXML builds.
#pragma once

#include <cstddef>

struct XmlMapLimits {
    // Elements open at once: the root is level 1.
    static constexpr unsigned long kMaxDepth = 256;
    // Elements, texts, comments, declarations, unknown tags and attributes.
    static constexpr unsigned long kMaxNodes = 500000;
    // Attribute comparisons: k(k-1)/2 for an element of k attributes,
    // summed over the elements.
    static constexpr unsigned long kMaxAttributePairs = 10000000;
};

struct XmlTextShape {
    unsigned long depth = 0;
    unsigned long nodes = 0;
    unsigned long attributePairs = 0;
    // True when measuring stopped at the first limit passed; the counts are
    // then where it stopped.
    bool overLimit = false;
};

// Measures text, whose terminator must be followed by at least three more
// zero bytes when any of its last three bytes is 0x80 or above (TinyXML
// steps over the terminator after a UTF-8 lead byte; see XmlMap::Parse).
// The character classes are the C runtime's in its current character-type
// locale, as TinyXML's are.
XmlTextShape MeasureXmlText(const char *text);
