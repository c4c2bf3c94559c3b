// The measure against TinyXML: for every text the measure lets through, the
// tree TinyXML builds from it (whole, or as far as it got before an error)
// is never deeper, never has more nodes and never costs more attribute
// comparisons than the measure counted; and where TinyXML takes the text
// without error the depth and the comparisons are exact. Anything else
// aborts, with the numbers on stderr.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "XmlMapLimits.h"
#include "tree_shape.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    TiXmlBase::SetCondenseWhiteSpace(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As XmlMap::Parse gives it: up to the first zero byte, three more after.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    text.append(3, '\0');
    const XmlTextShape m = MeasureXmlText(text.c_str());
    if (m.overLimit)
        return 0;

    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TreeShape t = tree_shape(doc);
    bool ok = t.depth <= m.depth && t.nodes <= m.nodes && t.attributePairs <= m.attributePairs;
    if (!doc.Error())
        ok = ok && t.depth == m.depth && t.attributePairs == m.attributePairs;
    if (!ok) {
        std::fprintf(stderr,
                     "measure: depth %lu nodes %lu pairs %lu; TinyXML (error %d \"%s\"): depth %lu nodes %lu pairs %lu\n",
                     m.depth, m.nodes, m.attributePairs, doc.Error() ? 1 : 0, doc.ErrorDesc(), t.depth, t.nodes,
                     t.attributePairs);
        std::abort();
    }
    return 0;
}
