// Configuration texts for the benchmarks: one as the client ships it (every
// parameter of the reader's table, each with its description as a comment)
// and the same grown to a given size by a list section of the kind a site
// fills (MAC exceptions with attributes), so that the large one has many
// nodes, not one long text.
#pragma once

#include <cstdio>
#include <string>

#include "ConfigData.h"

namespace bench {

inline std::string real_config()
{
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PeloraPosture>\n";
    for (const ConfigParameter &p : ConfigData::s_defaultParameters) {
        if (p.description[0])
            t += std::string("  <!-- ") + p.description + " -->\n";
        std::string value = p.defaultValue;
        if (std::string(p.name) == "LogTrace")
            value = "1";
        else if (std::string(p.name) == "LogFileSize")
            value = "10";
        else if (std::string(p.name) == "DiscoveryHost")
            value = "posture.example.com";
        t += std::string("  <") + p.name + ">" + value + "</" + p.name + ">\n";
    }
    return t + "</PeloraPosture>\n";
}

inline std::string grown_config(size_t bytes)
{
    std::string t = real_config();
    const std::string end = "</PeloraPosture>\n";
    t.resize(t.size() - end.size());
    t += "  <ExceptionRules>\n";
    char entry[160];
    for (unsigned i = 0; t.size() + 40 + end.size() < bytes; i++) {
        std::snprintf(entry, sizeof entry,
                      "    <Rule id=\"%u\" kind=\"mac\">00:1A:%02X:%02X:%02X:%02X</Rule>\n", i, (i >> 24) & 255,
                      (i >> 16) & 255, (i >> 8) & 255, i & 255);
        t += entry;
    }
    t += "  </ExceptionRules>\n";
    return t + end;
}

}  // namespace bench
