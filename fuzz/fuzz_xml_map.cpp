// The parse as the DLL runs it: the file's bytes up to the first zero byte
// (the reader parses its buffer as a C string), the limits, TinyXML, then
// the map. Beside the sanitizers, the map keeps its contract: a refused text
// throws code 0 with the limit's text or TinyXML's description and leaves no
// tree; a tree's every string reads whole, no level is deeper than the
// limit, a copy is the same tree, and the map answers each top-level name
// (and each parameter name) as the tree's first entry of it does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <tinyxml.h>

#include "ConfigData.h"
#include "XmlMap.h"
#include "XmlMapLimits.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// The tree as one text; depth gets the deepest level.
void digest(const XmlMapNode &node, unsigned long level, std::string &out, unsigned long &depth)
{
    if (level > depth)
        depth = level;
    for (const auto &v : node.values)
        out.append("v").append(v.first).append("=").append(v.second).push_back('\0');
    for (const auto &a : node.attributes) {
        out.append("a").append(a.first).push_back('\0');
        for (const auto &pair : a.second)
            out.append(pair.first).append("=").append(pair.second).push_back('\0');
    }
    for (const auto &c : node.children) {
        out.append("c").append(c.first).append("{");
        digest(c.second, level + 1, out, depth);
        out.append("}");
    }
}

std::string digest(const XmlMapNode &node, unsigned long &depth)
{
    std::string out;
    depth = 0;
    digest(node, 1, out, depth);
    return out;
}

// The answer to GetValue: the text, or the code-1 exception's message
// marked as such.
template <typename Lookup>
std::string answer(const Lookup &lookup, const std::string &name)
{
    try {
        return "value:" + lookup.GetValue(name.c_str());
    } catch (const XmlMapException &e) {
        require(e.code == XMLMAP_ERR_NO_VALUE && e.message == name);
        return "no value";
    }
}

bool is_limit_text(const std::string &m)
{
    return m == "Error document nested too deeply." || m == "Error document has too many nodes." ||
           m == "Error document has too many attributes.";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(ConfigData::kMaxFileSize))
        return 0;
    const std::string file(reinterpret_cast<const char *>(data), size);
    std::string padded = file.c_str();
    padded.append(3, '\0');
    const XmlTextShape shape = MeasureXmlText(padded.c_str());

    // Given a heap block that ends at the terminator, so that any read past
    // it is the sanitizer's to report.
    const size_t length = std::strlen(file.c_str());
    std::unique_ptr<char[]> exact(new char[length + 1]);
    std::memcpy(exact.get(), file.c_str(), length + 1);

    XmlMap map;
    std::string refused;
    try {
        map.Parse(exact.get());
    } catch (const XmlMapException &e) {
        require(e.code == XMLMAP_ERR_BUILD && !e.message.empty());
        refused = e.message;
    }

    // The document the map built its tree from, made again beside it.
    TiXmlDocument doc;
    const TiXmlElement *root = nullptr;
    if (!shape.overLimit) {
        doc.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        root = doc.Error() ? nullptr : doc.RootElement();
    }
    if (!refused.empty()) {
        require(shape.overLimit ? is_limit_text(refused)
                                : !root && refused == (doc.Error() ? doc.ErrorDesc() : "Null element"));
        for (const ConfigParameter &p : ConfigData::s_defaultParameters)
            require(!map.HasKey(p.name) && map.GetValue(p.name).empty());
        return 0;
    }
    require(root && !shape.overLimit);

    const XmlMapNode node(root);
    unsigned long depth = 0;
    const std::string tree = digest(node, depth);
    require(depth < XmlMapLimits::kMaxDepth);
    const XmlMapNode copy = node;
    unsigned long copy_depth = 0;
    require(digest(copy, copy_depth) == tree && copy_depth == depth);

    std::set<std::string> names;
    for (const auto &v : node.values)
        names.insert(v.first);
    for (const auto &c : node.children)
        names.insert(c.first);
    for (const ConfigParameter &p : ConfigData::s_defaultParameters)
        names.insert(p.name);
    for (const std::string &name : names) {
        const bool present = node.HasKey(name.c_str());
        require(map.HasKey(name.c_str()) == present);
        if (present) {
            const std::string a = answer(map, name);
            require(a == answer(node, name));
            // the first entry in document order
            auto first = node.values.lower_bound(name);
            require(a == (first != node.values.end() && first->first == name ? "value:" + first->second
                                                                               : std::string("no value")));
        } else {
            require(map.GetValue(name.c_str()).empty());
        }
    }
    return 0;
}
