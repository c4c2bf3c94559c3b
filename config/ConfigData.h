// The posture module's configuration reader: a fixed table of 24 named
// parameters with built-in defaults, overridden by the values of the XML file
// "PeloraPostureCFG.xml" in the posture data directory (StoragePath).
//
// The file's root element (any name) holds one element per parameter, named
// exactly as the parameter, whose text is the value (XmlMap decides what
// counts as text). Lookups are by id and return a code: -1 for an unknown id,
// 1 for the built-in default, 2 for the file's value (which a numeric check
// may have replaced by the default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "XmlMap.h"

enum ConfigParameterType : std::uint32_t {
    CFG_TYPE_NUMERIC = 0, // decimal digits only
    CFG_TYPE_STRING = 1,  // free text
};

// One record of the built-in table. The value read from the file is kept by
// each ConfigData beside the shared table.
struct ConfigParameter {
    // The parameters' ids, named as their elements; the lookups take them.
    enum Id : std::int32_t {
        VlanDetectInterval = 0,
        RetryDetection = 1,
        PingArp = 2,
        PingMaxTimeout = 3,
        SignatureCheck = 5,
        DiscoveryHost = 6,
        PostureReportFilter = 7,
        BypassSummaryScreen = 8,
        LogFileSize = 9,
        LogTrace = 10,
        HttpDiscoveryTimeout = 14,
        HttpTimeout = 15,
        ExceptionMACList = 16,
        GeneratedMAC = 17,
        pra_short_polling_interval = 18,
        pra_long_polling_interval = 19,
        ServerNameRules = 22,
        PRARetransmissionTime = 23,
        OperateOnNonDot1XWireless = 26,
        StealthMode = 27,
        CallHomeList = 28,
        BackOffTimerLimit = 29,
        PeriodicProbing = 30,
        PublicKey = 31,
    };

    std::int32_t id;
    std::uint32_t type;
    char name[128];         // the element name, matched case-sensitively
    char defaultValue[512]; // as text
    char description[128];  // read by no operation
};

class ConfigData {
public:
    static constexpr int kParameterCount = 24;
    // The built-in table, in its order; ids are not in table order and some
    // ids are unused, so every lookup searches by id.
    static const ConfigParameter s_defaultParameters[kParameterCount];
    // Larger files are treated as unreadable (defaults, no message): a
    // parse holds several copies of a file's text, more than a 32-bit host
    // can be sure to have for a file of many megabytes.
    static constexpr int kMaxFileSize = 16 * 1024 * 1024;

    // Runs Load.
    ConfigData();
    virtual ~ConfigData();
    ConfigData(const ConfigData &) = delete;
    ConfigData &operator=(const ConfigData &) = delete;

    // value := the parameter's text, trimmed of blanks and tabs when it came
    // from the file. -1 (value untouched), 1 or 2. Loads the file first
    // while none has been parsed, so a missing file is looked for (and its
    // warning logged) again at each lookup.
    int GetParameter(int id, std::string &value);
    // number := GetParameter's text converted as atol does (white space, a
    // sign, digits; 0 when no number begins it; 2147483647 for a larger
    // one). The code of GetParameter; number untouched on -1.
    int GetNumericParameter(int id, long &number);

    // Reads the whole file with one read and parses it; each parameter whose
    // element is present gets a file value. A missing file is warned about,
    // a text that does not parse and an element with element content are
    // logged as errors; a file that cannot be opened, is cut short, is too
    // large or finds no memory to be read into leaves no map, silently.
    void Load();

    // Index in the table of the first record with the id, or -1.
    static int FindParameter(int id);
    // A file value that is empty or has anything but the digits 0 to 9 is
    // logged as a warning and replaced by defaultValue.
    static void ValidateNumeric(const char *name, std::string &fileValue, const char *defaultValue);
    // StoragePath::GetPostureFilePath("PeloraPostureCFG.xml")
    static std::string GetConfigFilePath();

private:
    std::unique_ptr<XmlMap> m_xmlMap; // null while no file has been parsed
    std::optional<std::string> m_fileValues[kParameterCount];
};

// The file operations and the buffer of Load. Tests swap entries to give
// what real files cannot be made to give on demand (a short read, a failed
// allocation) and to count the reads; the defaults are the kt_ file
// operations and the C heap.
struct ConfigDataApi {
    int (*fileExists)(const char *path);
    int (*fileSize)(const char *path);
    int (*fileOpen)(const char *path, int flags, int mode);
    int (*fileRead)(int fd, void *buf, unsigned int count);
    void (*fileClose)(int fd);
    void *(*allocate)(size_t size); // null when there is no memory
    void (*release)(void *block);
};

// Copies api; nullptr restores the real table.
void SetConfigDataApi(const ConfigDataApi *api);
const ConfigDataApi &RealConfigDataApi();

// Removes leading and trailing blanks (0x20) and tabs (0x09), nothing else;
// a text made only of them is left as it is.
void TrimBlanks(std::string &text);
