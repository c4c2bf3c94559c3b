// The reader's value rules, with the fuzzer's bytes as the whole file (read
// through the reader's file table, the one seam it has): what each lookup
// returns, with which code and which messages, against what the map makes of
// the same text. A parameter the file does not give is its default as it
// stands; a numeric one the file gives is its text when that is all digits,
// else (once warned, quoting the text with its control characters escaped)
// its default, for the object's life; a text one is its text less the
// blanks and tabs at its ends; unknown ids leave the out value alone; the
// number is the digits' value, saturated.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "XmlMap.h"
#include "native_stubs.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

const std::string *g_file;

int file_exists(const char *) { return 0; }
int file_size(const char *) { return static_cast<int>(g_file->size()); }
int file_open(const char *, int, int) { return 3; }
int file_read(int, void *buf, unsigned int count)
{
    const size_t n = std::min<size_t>(count, g_file->size());
    std::memcpy(buf, g_file->data(), n);
    return static_cast<int>(n);
}
void file_close(int) {}

const NativeLogRecord kNotParsed = {1, 168, "XML File Could not be Parsed"};
const NativeLogRecord kTrapped = {1, 208, "Trapped on reading a valid parameter in configuration XML"};

bool same(const std::vector<NativeLogRecord> &got, const std::vector<NativeLogRecord> &want)
{
    if (got.size() != want.size())
        return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].level != want[i].level || got[i].line != want[i].line || got[i].text != want[i].text)
            return false;
    return true;
}

bool all_digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    if (b == e)
        return s;
    while (blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

long decimal(const std::string &digits)
{
    long v = 0;
    for (char c : digits) {
        if (v > (LONG_MAX - (c - '0')) / 10)
            return LONG_MAX;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A value quoted into a message: line ends as \n and \r, every other control
// character (a zero byte a character reference made among them) as \xNN.
std::string escaped(const std::string &s)
{
    std::string out;
    char hex[5];
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const int kUnknownIds[] = {INT_MIN, -1, 4, 11, 12, 13, 20, 21, 24, 25, 32, 100, INT_MAX};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ConfigDataApi api = RealConfigDataApi();
    api.fileExists = file_exists;
    api.fileSize = file_size;
    api.fileOpen = file_open;
    api.fileRead = file_read;
    api.fileClose = file_close;
    SetConfigDataApi(&api);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(ConfigData::kMaxFileSize))
        return 0;
    const std::string file(reinterpret_cast<const char *>(data), size);
    g_file = &file;

    // What the map makes of the file: present or not, and the text or none.
    XmlMap reference;
    bool parsed = true;
    try {
        reference.Parse(file.c_str());
    } catch (const XmlMapException &) {
        parsed = false;
    }
    struct Expected {
        bool present = false;
        std::string text;  // empty when the element has no text value
    };
    std::vector<Expected> expected(ConfigData::kParameterCount);
    std::vector<NativeLogRecord> at_load;
    for (int i = 0; parsed && i < ConfigData::kParameterCount; ++i) {
        const char *name = ConfigData::s_defaultParameters[i].name;
        if (!reference.HasKey(name))
            continue;
        expected[i].present = true;
        try {
            expected[i].text = reference.GetValue(name);
        } catch (const XmlMapException &) {
            at_load.push_back(kTrapped);
        }
    }
    if (!parsed)
        at_load.push_back(kNotParsed);
    TakeNativeLog();

    ConfigData config;
    require(same(TakeNativeLog(), at_load));
    // Without a map every lookup loads again and says so; the plug-in asks
    // for 10 and 9, and the rest would only repeat the parse.
    const std::vector<NativeLogRecord> per_lookup = parsed ? std::vector<NativeLogRecord>() : at_load;

    for (int id : kUnknownIds) {
        std::string value = "untouched";
        long number = 12345;
        require(config.GetParameter(id, value) == -1 && value == "untouched");
        require(config.GetNumericParameter(id, number) == -1 && number == 12345);
        std::vector<NativeLogRecord> twice = per_lookup;
        twice.insert(twice.end(), per_lookup.begin(), per_lookup.end());
        require(same(TakeNativeLog(), twice));
        if (!parsed)
            break;
    }

    for (int i = 0; i < ConfigData::kParameterCount; ++i) {
        const ConfigParameter &p = ConfigData::s_defaultParameters[i];
        if (!parsed && p.id != ConfigParameter::LogTrace && p.id != ConfigParameter::LogFileSize)
            continue;
        const bool numeric = p.type == CFG_TYPE_NUMERIC;
        const Expected &e = expected[i];
        std::string want = p.defaultValue;
        std::vector<NativeLogRecord> log = per_lookup;
        if (e.present && numeric && all_digits(e.text)) {
            want = e.text;
        } else if (e.present && numeric) {
            log.push_back({2, 49,
                           std::string("The cfg parameter for numeric value ") + p.name +
                               " was invalid. Using default. (XML was " + escaped(e.text) + ")"});
        } else if (e.present) {
            want = trimmed(e.text);
        }
        const int code = e.present ? 2 : 1;

        for (int round = 0; round < 2; ++round) {
            std::string value = "stale";
            require(config.GetParameter(p.id, value) == code && value == want);
            require(same(TakeNativeLog(), round == 0 ? log : per_lookup));
            long number = -12345;
            require(config.GetNumericParameter(p.id, number) == code);
            require(same(TakeNativeLog(), per_lookup));
            if (numeric) {
                require(all_digits(value) && number == decimal(value));
            } else {
                require(number == std::strtol(value.c_str(), nullptr, 10));
            }
        }
    }
    return 0;
}
