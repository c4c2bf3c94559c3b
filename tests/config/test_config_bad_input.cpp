// Hostile and broken configuration files at the real place: cut, binary,
// deeply nested, entity tricks, a hundred thousand elements, huge values,
// too many attributes, a directory in the file's place. Each is read by a
// reader in this process, which must come back in bounded time with the
// defaults for whatever it could not read and with only the reader's own
// messages; the process is still here at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ConfigData.h"
#include "config_file.h"
#include "log_capture.h"

using kt_test::ConfigFile;
using kt_test::LogCapture;
using kt_test::LogRecord;

namespace {

const int kLogTrace = ConfigParameter::LogTrace;
const int kLogFileSize = ConfigParameter::LogFileSize;
const int kPublicKey = ConfigParameter::PublicKey;
const DWORD kTimeLimitMs = 30000;

// What a reader makes of the file: it could not parse it (an error at load
// and at each lookup), could not read it (nothing said), or read it and
// found LogTrace invalid (a warning at its lookup) or absent.
enum Outcome { kUnparsable, kUnreadable, kTraceInvalid, kTraceAbsent };

struct BadFile {
    BadFile(std::string w, std::string c, Outcome o, std::string t = "", bool d = false)
        : what(std::move(w)), content(std::move(c)), outcome(o), trace_text(std::move(t)), directory(d)
    {
    }
    std::string what;
    std::string content;
    Outcome outcome;
    std::string trace_text; // for kTraceInvalid: the value the warning quotes
    bool directory;
};

std::string cfg(const std::string &inner) { return "<cfg>" + inner + "</cfg>"; }

std::string nested(size_t levels)
{
    std::string t = cfg("<LogTrace>1</LogTrace>");
    t.resize(t.size() - 6); // reopen the root
    for (size_t i = 0; i < levels; ++i)
        t += "<a>";
    for (size_t i = 0; i < levels; ++i)
        t += "</a>";
    return t + "</cfg>";
}

std::string random_bytes(size_t n, unsigned seed, const char *sprinkle)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i)
        s += (rng() % 8 == 0 && *sprinkle) ? sprinkle[rng() % std::strlen(sprinkle)] : static_cast<char>(rng());
    return s;
}

std::vector<BadFile> bad_files()
{
    const std::string good = "<?xml version=\"1.0\"?>\r\n<cfg><LogTrace>1</LogTrace><LogFileSize>10</LogFileSize></cfg>";
    std::vector<BadFile> f;
    // Cut anywhere: no end tag for the root, so nothing parses.
    for (size_t n = 0; n < good.size(); ++n)
        f.push_back({"cut after " + std::to_string(n) + " bytes", good.substr(0, n), kUnparsable});
    f.push_back({"cut in a UTF-8 sequence", "\xef\xbb\xbf<cfg><LogTrace>1\xf0", kUnparsable});
    f.push_back({"cut in a UTF-8 attribute value", "\xef\xbb\xbf<cfg a='\xf0\x9f", kUnparsable});
    f.push_back({"a zero byte early", std::string("<cfg>\0<LogTrace>1</LogTrace></cfg>", 34), kUnparsable});
    f.push_back({"binary", random_bytes(65536, 1, ""), kUnparsable});
    f.push_back({"binary with markup characters", random_bytes(65536, 2, "<>/&;'\"=!-[]?x"), kUnparsable});
    f.push_back({"binary inside the root", "<cfg>" + random_bytes(4096, 3, "") + "</cfg>", kUnparsable});
    f.push_back({"UTF-16", std::string("\xff\xfe<\0c\0f\0g\0>\0<\0/\0c\0f\0g\0>\0", 22), kUnparsable});
    f.push_back({"257 levels", nested(256), kUnparsable});
    f.push_back({"100,000 levels", nested(100000), kUnparsable});
    f.push_back({"a million levels", nested(1000000), kUnparsable});
    std::string hidden = cfg("<LogTrace>1</LogTrace>");
    hidden.resize(hidden.size() - 6);
    for (int i = 0; i < 100000; ++i)
        hidden += "<a x='</a>'><!-- </a> -->";
    f.push_back({"100,000 levels behind quoted end tags", hidden, kUnparsable});
    f.push_back({"billion laughs",
                 "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                 "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
                 "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
                     cfg("<LogTrace>&lol3;</LogTrace>"),
                 kUnparsable});
    f.push_back({"entities after the root's DTD", cfg("<LogTrace>&lol3;</LogTrace>"), kTraceInvalid, "lol3;"});
    f.push_back({"an external entity",
                 "<!DOCTYPE cfg [<!ENTITY x SYSTEM \"file:///C:/windows/win.ini\">]>" + cfg("<LogTrace>&x;</LogTrace>"),
                 kUnparsable});
    // Without a declared encoding a character reference is one byte, its
    // number cut to 32 bits and then to 8: 4294967361 is 'A', 0x110000 and
    // an empty reference are a zero byte (which ends the quoted text).
    f.push_back({"a character reference past 32 bits", cfg("<LogTrace>&#4294967361;</LogTrace>"), kTraceInvalid,
                 "A"});
    f.push_back({"a character reference beyond Unicode", cfg("<LogTrace>&#x110000;</LogTrace>"), kTraceInvalid, ""});
    f.push_back({"an empty character reference", cfg("<LogTrace>&#;</LogTrace>"), kTraceInvalid, ""});
    f.push_back({"an unterminated character reference", cfg("<LogTrace>&#1234</LogTrace>"), kUnparsable});
    f.push_back({"a reference without digits", cfg("<LogTrace>&#x12g;</LogTrace>"), kUnparsable});
    f.push_back({"an unterminated comment", cfg("<!-- <LogTrace>1</LogTrace>"), kUnparsable});
    f.push_back({"an unterminated CDATA", cfg("<LogTrace><![CDATA[1</LogTrace>"), kUnparsable});
    f.push_back({"mismatched tags", "<cfg><LogTrace>1</LogFileSize></cfg>", kUnparsable});
    std::string many = "<cfg>";
    for (int i = 0; i < 100000; ++i)
        many += "<LogTrace>x" + std::to_string(i) + "</LogTrace>";
    f.push_back({"100,000 elements", many + "</cfg>", kTraceInvalid, "x0"});
    std::string others = "<cfg>";
    for (int i = 0; i < 100000; ++i)
        others += "<e" + std::to_string(i) + " a='" + std::to_string(i) + "'>" + std::to_string(i) + "</e" +
                  std::to_string(i) + ">";
    f.push_back({"100,000 other elements", others + "</cfg>", kTraceAbsent});
    std::string empties = "<cfg>";
    for (int i = 0; i < 1000000; ++i)
        empties += "<a/>";
    f.push_back({"a million elements", empties + "<LogTrace>1</LogTrace></cfg>", kUnparsable});
    std::string attributes = "<cfg><LogTrace";
    for (int i = 0; i < 100000; ++i)
        attributes += " a" + std::to_string(i) + "='1'";
    f.push_back({"100,000 attributes", attributes + ">1</LogTrace></cfg>", kUnparsable});
    const std::string big(10 * 1024 * 1024, 'x');
    f.push_back({"a 10 MB value", cfg("<LogTrace>" + big + "</LogTrace>"), kTraceInvalid, big});
    f.push_back({"a 50 MB value", cfg("<LogTrace>" + std::string(50 * 1024 * 1024, '1') + "</LogTrace>"),
                 kUnreadable});
    f.push_back({"17 MB of white space", std::string(17 * 1024 * 1024, ' ') + cfg("<LogTrace>1</LogTrace>"),
                 kUnreadable});
    f.push_back({"a directory in the file's place", "", kUnreadable, "", true});
    return f;
}

// Records match when each has the fields expected and the message, or the
// part of it that the logger's record had room for.
void expect_records(const std::vector<LogRecord> &got, const std::vector<LogRecord> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        LogRecord g = got[i];
        if (want[i].message.size() > 3000 && g.message.size() >= 3000 &&
            want[i].message.compare(0, g.message.size(), g.message) == 0)
            g.message = want[i].message;
        EXPECT_TRUE(g == want[i]) << "record " << i << ": " << got[i].message.substr(0, 200);
    }
}

}  // namespace

TEST(ConfigBadInputTest, DefaultsForWhatCannotBeRead)
{
    LogCapture log;
    ASSERT_TRUE(log.ok());
    ConfigFile file;
    for (const BadFile &b : bad_files()) {
        SCOPED_TRACE(b.what);
        if (b.directory)
            ASSERT_TRUE(file.make_directory());
        else
            ASSERT_TRUE(file.write(b.content));
        const DWORD t0 = GetTickCount();
        {
            ConfigData config;
            std::vector<LogRecord> at_load, at_trace;
            switch (b.outcome) {
            case kUnparsable:
                at_load = at_trace = {kt_test::not_parsed()};
                break;
            case kTraceInvalid: at_trace = {kt_test::invalid_numeric("LogTrace", b.trace_text)}; break;
            default: break;
            }
            expect_records(log.take(), at_load);

            long trace = -1, size = -1;
            const int trace_code = b.outcome == kTraceInvalid ? 2 : 1;
            EXPECT_EQ(config.GetNumericParameter(kLogTrace, trace), trace_code);
            EXPECT_EQ(trace, 0);
            expect_records(log.take(), at_trace);
            EXPECT_EQ(config.GetNumericParameter(kLogFileSize, size), 1);
            EXPECT_EQ(size, 5);
            std::string key = "?";
            EXPECT_EQ(config.GetParameter(kPublicKey, key), 1);
            EXPECT_EQ(key, "");
            log.take();
        }
        EXPECT_LT(GetTickCount() - t0, kTimeLimitMs);
    }
    // Still here.
    SUCCEED();
}

TEST(ConfigBadInputTest, HugeTextValueIsReturnedWhole)
{
    LogCapture log;
    ConfigFile file;
    const std::string key(10 * 1024 * 1024, 'k');
    ASSERT_TRUE(file.write(cfg("<PublicKey>  " + key + "\t</PublicKey>")));
    ConfigData config;
    std::string value;
    EXPECT_EQ(config.GetParameter(kPublicKey, value), 2);
    EXPECT_TRUE(value == key) << value.size();
    EXPECT_TRUE(log.take().empty());
}
