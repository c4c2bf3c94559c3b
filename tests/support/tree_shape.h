// What TinyXML built, in the measure's terms (XmlMapLimits.h): the deepest
// element, the nodes with the attributes counted among them, and the
// duplicate checks the attributes cost. Shared by the measure's test and the
// native differential fuzzer.
//
// TinyXML links every node it makes into the tree, even the one whose parse
// failed, so the tree after an error still shows how deep it went.
#pragma once

#include <tinyxml.h>

struct TreeShape {
    unsigned long depth = 0;
    unsigned long nodes = 0;
    unsigned long attributePairs = 0;
};

// Recursive, so only for trees the depth limit has let through.
inline void walk_tree(const TiXmlNode *node, unsigned long level, TreeShape &s)
{
    for (const TiXmlNode *n = node->FirstChild(); n; n = n->NextSibling()) {
        ++s.nodes;
        if (const TiXmlElement *e = n->ToElement()) {
            if (level + 1 > s.depth)
                s.depth = level + 1;
            unsigned long k = 0;
            for (const TiXmlAttribute *a = e->FirstAttribute(); a; a = a->Next())
                ++k;
            s.nodes += k;
            s.attributePairs += k * (k ? k - 1 : 0) / 2;
            walk_tree(n, level + 1, s);
        }
    }
}

inline TreeShape tree_shape(const TiXmlDocument &doc)
{
    TreeShape s;
    walk_tree(&doc, 0, s);
    return s;
}
