#include "XmlMap.h"

#include <tinyxml.h>

#include <cstring>

#include "XmlMapLimits.h"

namespace {

// The first entry of the key: a multimap keeps equal keys in the order they
// were inserted, and find() may return any of them.
template <typename Map>
typename Map::const_iterator first_of(const Map &map, const char *name)
{
    if (!name)
        return map.end();
    typename Map::const_iterator it = map.lower_bound(name);
    return it != map.end() && it->first == name ? it : map.end();
}

}  // namespace

XmlMapNode::XmlMapNode(const TiXmlElement *element)
{
    if (!element)
        return;
    for (const TiXmlElement *child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
        const std::string name = child->Value();
        const TiXmlNode *first = child->FirstChild();
        if (!first) {
            values.insert(std::make_pair(name, std::string()));
        } else if (!first->FirstChild()) {
            if (!first->ToText())
                continue;  // an empty element, a comment or another leaf
            values.insert(std::make_pair(name, std::string(first->Value())));
            Attributes attrs;
            for (const TiXmlAttribute *a = child->FirstAttribute(); a; a = a->Next())
                attrs.insert(std::make_pair(std::string(a->Name()), std::string(a->Value())));
            attributes.insert(std::make_pair(name, attrs));
        } else {
            children.insert(std::make_pair(name, XmlMapNode(child)));
        }
    }
}

bool XmlMapNode::HasKey(const char *name) const
{
    return first_of(children, name) != children.end() || first_of(values, name) != values.end();
}

const std::string &XmlMapNode::GetValue(const char *name) const
{
    auto it = first_of(values, name);
    if (it == values.end())
        throw XmlMapException(XMLMAP_ERR_NO_VALUE, name ? name : "");
    return it->second;
}

XmlMap::XmlMap() : m_root(nullptr) {}

XmlMap::~XmlMap() { delete m_root; }

void XmlMap::Parse(const char *text)
{
    delete m_root;
    m_root = nullptr;

    TiXmlBase::SetCondenseWhiteSpace(false);

    // After a UTF-8 lead byte TinyXML takes the whole sequence, even when
    // the terminator comes first: in a text that ends with a cut sequence it
    // would read past the end. Only a byte from 0x80 up among the last three
    // can begin one; such a text is parsed from a copy with zero bytes after
    // its terminator, which stop it. Any other is parsed where it lies.
    const char *source = text ? text : "";
    const size_t length = std::strlen(source);
    std::string padded;
    for (size_t i = length > 3 ? length - 3 : 0; i < length; ++i) {
        if (static_cast<unsigned char>(source[i]) >= 0x80) {
            padded.assign(source, length);
            padded.append(3, '\0');
            source = padded.c_str();
            break;
        }
    }

    XmlTextShape shape = MeasureXmlText(source);
    if (shape.depth > XmlMapLimits::kMaxDepth)
        throw XmlMapException(XMLMAP_ERR_BUILD, "Error document nested too deeply.");
    if (shape.nodes > XmlMapLimits::kMaxNodes)
        throw XmlMapException(XMLMAP_ERR_BUILD, "Error document has too many nodes.");
    if (shape.attributePairs > XmlMapLimits::kMaxAttributePairs)
        throw XmlMapException(XMLMAP_ERR_BUILD, "Error document has too many attributes.");

    TiXmlDocument document;
    document.Parse(source, nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error())
        throw XmlMapException(XMLMAP_ERR_BUILD, document.ErrorDesc());
    const TiXmlElement *root = document.RootElement();
    if (!root)
        throw XmlMapException(XMLMAP_ERR_BUILD, "Null element");
    m_root = new XmlMapNode(root);
}

bool XmlMap::HasKey(const char *name) const { return m_root && m_root->HasKey(name); }

const std::string &XmlMap::GetValue(const char *name) const
{
    if (!HasKey(name))
        return m_empty;
    return m_root->GetValue(name);
}
