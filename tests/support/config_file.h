// The configuration file at its real place in the Wine prefix, in the
// folder Corvex\Corvex Tidelink Wayfarer\Pelora Posture of the all-users
// application data folder. The object makes the directories that are missing
// and removes the file and those directories again. Tests that use it hold
// the config.file lock.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "path_fixture.h"
#include "test_support.h"

namespace kt_test {

inline std::string common_appdata() { return shell_folder(CSIDL_COMMON_APPDATA); }

class ConfigFile {
public:
    ConfigFile()
    {
        std::string dir = common_appdata();
        for (const char *part : {"Corvex", "Corvex Tidelink Wayfarer", "Pelora Posture"}) {
            dir += std::string("\\") + part;
            if (CreateDirectoryA(dir.c_str(), nullptr))
                made_.push_back(dir);
        }
        remove();
    }
    ~ConfigFile()
    {
        remove();
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            RemoveDirectoryA(it->c_str());
    }
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;

    static std::string folder()
    {
        return common_appdata() + "\\Corvex\\Corvex Tidelink Wayfarer\\Pelora Posture";
    }
    static std::string path() { return folder() + "\\PeloraPostureCFG.xml"; }

    bool write(const std::string &content) const
    {
        remove();
        return write_file(path(), content);
    }
    // A directory where the file belongs.
    bool make_directory() const
    {
        remove();
        return CreateDirectoryA(path().c_str(), nullptr) != 0;
    }
    // The file, or whatever stands in its place.
    void remove() const { remove_tree(path()); }

private:
    std::vector<std::string> made_;
};

// The reader's messages.
inline LogRecord config_record(int line, const std::string &level, const std::string &message)
{
    return expected_record("ConfigData", "CFGUTIL", line, level, message);
}
inline LogRecord not_found() { return config_record(181, "warn", "PeloraPostureCFG.xml not found, using defaults"); }
inline LogRecord not_parsed() { return config_record(168, "error", "XML File Could not be Parsed"); }
inline LogRecord trapped()
{
    return config_record(208, "error", "Trapped on reading a valid parameter in configuration XML");
}
// A value from the file as the reader's messages quote it: \n, \r, and
// \xNN (upper-case hex) for the other control characters.
inline std::string quoted_value(const std::string &value)
{
    std::string out;
    for (unsigned char c : value) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}
// value: as it stands in the file.
inline LogRecord invalid_numeric(const std::string &name, const std::string &value)
{
    return config_record(49, "warn",
                         "The cfg parameter for numeric value " + name + " was invalid. Using default. (XML was " +
                             quoted_value(value) + ")");
}

}  // namespace kt_test
