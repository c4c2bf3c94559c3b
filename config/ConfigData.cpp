#include "ConfigData.h"

#include <cstdlib>

#include "StoragePath.h"
#include "kt_log.h"
#include "kt_path.h"
#include "kt_util.h"

namespace {

const char kFile[] = "ConfigData";
const char kFunction[] = "CFGUTIL";
const char kConfigFileName[] = "PeloraPostureCFG.xml";
const int kOpenFlags = 0x8000; // binary, read-only
const int kOpenMode = 0x100;   // read permission

const ConfigDataApi kRealApi = {
    kt_file_exists, kt_file_size, kt_file_open, kt_file_read, kt_file_close, std::malloc, std::free,
};

ConfigDataApi g_api = kRealApi;

// Closes the descriptor when the read is over, however it ends.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile()
    {
        // The guard is built before the open is checked, so it may hold the -1 of a failed open.
        if (fd_ != -1)
            g_api.fileClose(fd_);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The read buffer, released however the read ends.
class Buffer {
public:
    explicit Buffer(size_t size) : block_(static_cast<char *>(g_api.allocate(size))) {}
    ~Buffer()
    {
        if (block_)
            g_api.release(block_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *get() const { return block_; }

private:
    char *block_;
};

// Text from the file as a message quotes it: line feeds, carriage returns
// and the other control characters written as \n, \r and \xNN, so that no
// value can start a line, or shape a record, of its own.
std::string Quoted(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == '\n') {
            out += "\\n";
        } else if (u == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

const ConfigParameter ConfigData::s_defaultParameters[ConfigData::kParameterCount] = {
    {ConfigParameter::VlanDetectInterval, CFG_TYPE_NUMERIC, "VlanDetectInterval", "0",
     "Timer setting for VLAN Change Documention"},
    {ConfigParameter::RetryDetection, CFG_TYPE_NUMERIC, "RetryDetection", "3", ""},
    {ConfigParameter::PingArp, CFG_TYPE_NUMERIC, "PingArp", "0", ""},
    {ConfigParameter::PingMaxTimeout, CFG_TYPE_NUMERIC, "PingMaxTimeout", "1", ""},
    {ConfigParameter::SignatureCheck, CFG_TYPE_NUMERIC, "SignatureCheck", "0", "Digital Signature Checking "},
    {ConfigParameter::PostureReportFilter, CFG_TYPE_STRING, "PostureReportFilter", "displayFailed",
     "Posture Summary Report Filter"},
    {ConfigParameter::BypassSummaryScreen, CFG_TYPE_STRING, "BypassSummaryScreen", "yes",
     "Bypass Summary Report screen Indicator"},
    {ConfigParameter::LogFileSize, CFG_TYPE_NUMERIC, "LogFileSize", "5", "Size in MB that the logs will use"},
    {ConfigParameter::LogTrace, CFG_TYPE_NUMERIC, "LogTrace", "0", ""},
    {ConfigParameter::DiscoveryHost, CFG_TYPE_STRING, "DiscoveryHost", "", ""},
    {ConfigParameter::HttpDiscoveryTimeout, CFG_TYPE_NUMERIC, "HttpDiscoveryTimeout", "30", ""},
    {ConfigParameter::HttpTimeout, CFG_TYPE_NUMERIC, "HttpTimeout", "120", ""},
    {ConfigParameter::ExceptionMACList, CFG_TYPE_STRING, "ExceptionMACList", "", ""},
    {ConfigParameter::GeneratedMAC, CFG_TYPE_STRING, "GeneratedMAC", "", ""},
    {ConfigParameter::pra_short_polling_interval, CFG_TYPE_NUMERIC, "pra_short_polling_interval", "10",
     "PRA short polling interval"},
    {ConfigParameter::pra_long_polling_interval, CFG_TYPE_NUMERIC, "pra_long_polling_interval", "60",
     "PRA long polling interval"},
    {ConfigParameter::ServerNameRules, CFG_TYPE_STRING, "ServerNameRules", "",
     "Comma separated list of accepted server names"},
    {ConfigParameter::PRARetransmissionTime, CFG_TYPE_NUMERIC, "PRARetransmissionTime", "120",
     "PRA Pkt Retrans timer upon http error"},
    {ConfigParameter::OperateOnNonDot1XWireless, CFG_TYPE_NUMERIC, "OperateOnNonDot1XWireless", "0",
     "Operate on non-dot1x wireless"},
    {ConfigParameter::StealthMode, CFG_TYPE_NUMERIC, "StealthMode", "0",
     "Operate Tidelink Pelora Posture in stealth mode"},
    {ConfigParameter::CallHomeList, CFG_TYPE_STRING, "CallHomeList", "", ""},
    {ConfigParameter::BackOffTimerLimit, CFG_TYPE_NUMERIC, "BackOffTimerLimit", "30",
     "Backoff timer limit for discovery"},
    {ConfigParameter::PeriodicProbing, CFG_TYPE_NUMERIC, "PeriodicProbing", "3",
     "Interval between periodic discovery probes. To stop periodic probing, set this value to 0"},
    {ConfigParameter::PublicKey, CFG_TYPE_STRING, "PublicKey", "", "Pelora Server Public Key"},
};

void SetConfigDataApi(const ConfigDataApi *api) { g_api = api ? *api : kRealApi; }

const ConfigDataApi &RealConfigDataApi() { return kRealApi; }

ConfigData::ConfigData() { Load(); }

ConfigData::~ConfigData() = default;

std::string ConfigData::GetConfigFilePath() { return StoragePath::GetPostureFilePath(kConfigFileName); }

void ConfigData::Load()
{
    // Dropped first, so that each early return below leaves the map null and the next GetParameter
    // tries the file again.
    m_xmlMap.reset();

    const std::string path = GetConfigFilePath();
    // Without the all-users folder the path has no root ("\Pelora
    // Posture\..."): it would name a folder on the current drive that any
    // local user can create. Such a path counts as no file.
    if (kt_path_root(path.c_str()) == KT_PATH_ROOT_NONE || g_api.fileExists(path.c_str()) != 0) {
        kt_log_msg(KT_LOG_WARN, 0, kFile, kFunction, 181, "PeloraPostureCFG.xml not found, using defaults");
        return;
    }
    int size = g_api.fileSize(path.c_str());
    OpenFile file(g_api.fileOpen(path.c_str(), kOpenFlags, kOpenMode));
    // The size is tested before the cast below, where a negative one would become a huge
    // allocation. The descriptor is already owned by file, so this return closes it too.
    if (file.fd() == -1 || size < 0 || size > kMaxFileSize)
        return;
    Buffer buffer(static_cast<size_t>(size) + 2);
    if (!buffer.get())
        return;
    // A short read or a read error parses nothing.
    if (g_api.fileRead(file.fd(), buffer.get(), static_cast<unsigned int>(size)) != size)
        return;
    // Parse takes no length and stops at the terminator, for which the buffer was made larger than
    // the file.
    buffer.get()[size] = '\0';
    m_xmlMap.reset(new XmlMap);
    try {
        m_xmlMap->Parse(buffer.get());
    } catch (const XmlMapException &) {
        kt_log_msg(KT_LOG_ERROR, 0, kFile, kFunction, 168, "XML File Could not be Parsed");
        m_xmlMap.reset();
        return;
    }

    for (int i = 0; i < kParameterCount; ++i) {
        const char *name = s_defaultParameters[i].name;
        if (!m_xmlMap->HasKey(name))
            continue;
        // The value exists before GetValue can throw, so an element with element content counts as
        // an empty file value. For LogFileSize, a lookup then replaces the empty text by "5" and
        // still returns 2.
        if (!m_fileValues[i])
            m_fileValues[i].emplace();
        try {
            *m_fileValues[i] = m_xmlMap->GetValue(name);
        } catch (const XmlMapException &) {
            kt_log_msg(KT_LOG_ERROR, 0, kFile, kFunction, 208,
                       "Trapped on reading a valid parameter in configuration XML");
        }
    }
}

int ConfigData::FindParameter(int id)
{
    // The index is not the id: id 6 is found at index 9, and the unused id 4 gives -1.
    for (int i = 0; i < kParameterCount; ++i)
        if (s_defaultParameters[i].id == id)
            return i;
    return -1;
}

void ConfigData::ValidateNumeric(const char *name, std::string &fileValue, const char *defaultValue)
{
    if (!fileValue.empty() && fileValue.find_first_not_of("0123456789") == std::string::npos)
        return;
    kt_log_msg(KT_LOG_WARN, 0, kFile, kFunction, 49,
               "The cfg parameter for numeric value %s was invalid. Using default. (XML was %s)", name,
               Quoted(fileValue).c_str());
    fileValue = defaultValue;
}

int ConfigData::GetParameter(int id, std::string &value)
{
    if (!m_xmlMap)
        Load();
    int i = FindParameter(id);
    if (i == -1)
        return -1;
    const ConfigParameter &record = s_defaultParameters[i];
    if (!m_fileValues[i]) {
        value = record.defaultValue;
        return 1;
    }
    // The check runs at lookup and before trimming, so blanks around a number make it invalid. It
    // corrects the stored value itself, so the next lookup finds digits and logs nothing.
    if (record.type == CFG_TYPE_NUMERIC)
        ValidateNumeric(record.name, *m_fileValues[i], record.defaultValue);
    value = *m_fileValues[i];
    TrimBlanks(value);
    return 2;
}

int ConfigData::GetNumericParameter(int id, long &number)
{
    std::string text;
    int code = GetParameter(id, text);
    // The record's type is not looked at: id 8 with its default "yes" gives 0 and code 1.
    if (code != -1)
        number = std::strtol(text.c_str(), nullptr, 10);
    return code;
}

void TrimBlanks(std::string &text)
{
    const char blanks[] = " \t";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return;
    text.erase(0, first);
    // A character other than a blank or tab is known to remain, so the search cannot fail here.
    // "\t a b " has become "a b " and ends as "a b".
    text.erase(text.find_last_not_of(blanks) + 1);
}
