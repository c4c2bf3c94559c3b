// The XML tree map: an XML text parsed by TinyXML into a tree of ordered
// multimaps keyed by element name, so that a caller can ask whether an
// element is present and what its text is without walking a document.
// Failures are thrown as XmlMapException; nothing here logs.
#pragma once

#include <map>
#include <string>

class TiXmlElement;

enum XmlMapErrorCode {
    XMLMAP_ERR_BUILD = 0,    // the text gave no tree
    XMLMAP_ERR_NO_VALUE = 1, // the name has element content, no text
};

// Thrown by value, caught by reference.
class XmlMapException {
public:
    XmlMapException(int code, const std::string &message) : code(code), message(message) {}

    int code;
    std::string message;
};

// One level of the tree: the child elements of one element, by name. Equal
// names keep document order, and every lookup takes the first of them.
// Names compare byte by byte, so case matters.
class XmlMapNode {
public:
    typedef std::multimap<std::string, std::string> Attributes;

    // The node for element's child elements; text, comments and other
    // nodes directly under element are skipped. For each child element,
    // its first child node decides:
    //   none                              -> values gets the empty text
    //   a text (or CDATA) without children -> values gets that text,
    //                                        attributes the child's own
    //   another leaf (empty element, comment, ...) -> the child is skipped
    //   a node with children (an element) -> children gets the child's node
    explicit XmlMapNode(const TiXmlElement *element);

    // True when children or values has the name.
    bool HasKey(const char *name) const;
    // The text of the first values entry of the name; throws
    // XMLMAP_ERR_NO_VALUE with the name as message when there is none.
    const std::string &GetValue(const char *name) const;

    std::multimap<std::string, std::string> values;
    std::multimap<std::string, XmlMapNode> children;
    std::multimap<std::string, Attributes> attributes;
};

class XmlMap {
public:
    XmlMap();
    ~XmlMap();
    XmlMap(const XmlMap &) = delete;
    XmlMap &operator=(const XmlMap &) = delete;

    // Replaces the tree with the one of text (NUL-terminated), parsed from
    // memory with TinyXML's white-space condensing switched off (a process-
    // wide setting, left off). Throws XMLMAP_ERR_BUILD with TinyXML's error
    // description, with "Null element" when the document has no root
    // element, or with the text of the limit a text goes beyond (see
    // XmlMapLimits.h); after a throw the map holds no tree.
    void Parse(const char *text);

    // True when the root element has a child element of the name with a
    // text value or with element content. False while no tree is held.
    bool HasKey(const char *name) const;

    // The text of the root element's first child element of the name; the
    // empty text when HasKey is false (or no tree is held). Throws
    // XMLMAP_ERR_NO_VALUE, the name as message, when the name has element
    // content only. Valid until the next Parse or the map's end.
    const std::string &GetValue(const char *name) const;

private:
    XmlMapNode *m_root;
    std::string m_empty;
};
