// One logger record as an event carries it: the header lines ("Function: ",
// "File: ", "Line: ", "Level: "), a blank line, then the message.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

namespace kt_test {

struct LogRecord {
    std::string function;
    std::string file;
    int line = -1;
    std::string level;
    int type = -1; // the event type the level became
    std::string message;
};

inline bool operator==(const LogRecord &a, const LogRecord &b)
{
    return a.function == b.function && a.file == b.file && a.line == b.line && a.level == b.level &&
           a.type == b.type && a.message == b.message;
}

inline std::ostream &operator<<(std::ostream &os, const LogRecord &r)
{
    return os << r.file << ":" << r.line << " " << r.function << " [" << r.level << ", type " << r.type << "] \""
              << r.message << "\"";
}

// The fields of an event's text; what the header does not name stays unset.
inline LogRecord parse_record(int type, const std::string &text)
{
    LogRecord r;
    r.type = type;
    size_t blank = text.find("\n\n");
    std::istringstream header(text.substr(0, blank));
    if (blank != std::string::npos)
        r.message = text.substr(blank + 2);
    std::string l;
    while (std::getline(header, l)) {
        auto value = [&](const char *key) -> const char * {
            size_t n = std::strlen(key);
            return l.compare(0, n, key) == 0 ? l.c_str() + n : nullptr;
        };
        if (const char *v = value("Function: "))
            r.function = v;
        else if (const char *v = value("File: "))
            r.file = v;
        else if (const char *v = value("Line: "))
            r.line = std::atoi(v);
        else if (const char *v = value("Level: "))
            r.level = v;
    }
    return r;
}

}  // namespace kt_test
