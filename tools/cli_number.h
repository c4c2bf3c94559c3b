// Number arguments of the command-line tools: decimal digits only, no sign
// or blank, within [min, max]; anything else is a usage error.
#pragma once

#include <string>

inline bool parse_number(const std::string &text, unsigned long long min, unsigned long long max,
                         unsigned long long *out)
{
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (v < min)
        return false;
    *out = v;
    return true;
}
