// The configuration reader with real files in the all-users data folder of
// the Wine prefix: its table, a table of file contents with the codes,
// values and messages of each lookup, and the reads that fail without a
// message (through the seam over its file operations).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "config_file.h"
#include "log_capture.h"

using kt_test::ConfigFile;
using kt_test::invalid_numeric;
using kt_test::LogCapture;
using kt_test::LogRecord;
using kt_test::not_found;
using kt_test::not_parsed;
using kt_test::trapped;

namespace {

const int kLogTrace = ConfigParameter::LogTrace;
const int kLogFileSize = ConfigParameter::LogFileSize;
const int kDiscoveryHost = ConfigParameter::DiscoveryHost;
const int kBypassSummaryScreen = ConfigParameter::BypassSummaryScreen;

class ConfigDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        // Null here and in TearDown drops any file operations a FileSeam test has put in place, so
        // forced failures and counters cannot reach the next test, even when a test stops early at
        // an ASSERT.
        SetConfigDataApi(nullptr);
    }
    void TearDown() override { SetConfigDataApi(nullptr); }

    // Tests compare what take() returns after each action. It hands over only the records logged
    // since the last call, so records left untaken would be counted against a later lookup.
    LogCapture log_;
    ConfigFile file_;
};

// One lookup and what it should give: GetParameter's text or
// GetNumericParameter's number, the code, and the messages it logs.
struct Step {
    int id;
    bool numeric;
    // 2 when the file has the element, 1 when the default is given because it does not or no file
    // could be used, -1 for an unknown id. An invalid numeric text still gives 2, although the
    // value is then the default.
    int code;
    std::string text;
    long number;
    std::vector<LogRecord> messages;
};

Step text(int id, int code, std::string value, std::vector<LogRecord> messages = {})
{
    // The number stays 0 and is not compared, since run_steps looks only at the field that matches
    // the kind of lookup.
    return {id, false, code, std::move(value), 0, std::move(messages)};
}
Step number(int id, int code, long value, std::vector<LogRecord> messages = {})
{
    return {id, true, code, "", value, std::move(messages)};
}

// One file and the lookups made on it. The steps share one ConfigData, so a later step can show
// what an earlier one left behind, such as a warning that does not come twice.
struct FileCase {
    std::string what;
    std::string content;
    std::vector<LogRecord> at_load; // what the constructor logs
    std::vector<Step> steps;        // on one object, in order
};

// The value goes in as it is, without escaping. The cases rely on this to place comments, CDATA,
// nested elements and entities inside an element.
std::string element(const std::string &name, const std::string &value)
{
    return "<" + name + ">" + value + "</" + name + ">";
}
std::string cfg(const std::string &inner) { return "<cfg>" + inner + "</cfg>"; }

std::vector<FileCase> file_cases()
{
    std::vector<FileCase> c = {
        {"trace and size from the file",
         cfg(element("LogTrace", "1") + element("LogFileSize", "10")),
         {},
         {number(kLogTrace, 2, 1), number(kLogFileSize, 2, 10), text(kLogTrace, 2, "1")}},
        {"an empty file",
         "",
         {not_parsed()},
         {number(kLogTrace, 1, 0, {not_parsed()}), number(kLogFileSize, 1, 5, {not_parsed()}),
          text(7, 1, "displayFailed", {not_parsed()})}},
        {"a file that is not XML", "LogTrace=1\n", {not_parsed()}, {number(kLogTrace, 1, 0, {not_parsed()})}},
        {"no root element",
         "<?xml version=\"1.0\"?><!-- LogTrace 1 -->",
         {not_parsed()},
         {number(kLogTrace, 1, 0, {not_parsed()})}},
        {"broken XML", cfg(element("LogTrace", "1") + "<LogFileSize>"), {not_parsed()},
         {number(kLogTrace, 1, 0, {not_parsed()})}},
        {"LogFileSize as an empty element",
         cfg("<LogFileSize/>"),
         {},
         {number(kLogFileSize, 2, 5, {invalid_numeric("LogFileSize", "")}), number(kLogFileSize, 2, 5)}},
        {"LogFileSize with white space only",
         cfg(element("LogFileSize", " \t ")),
         {},
         {number(kLogFileSize, 2, 5, {invalid_numeric("LogFileSize", "")})}},
        {"leading zeros", cfg(element("LogTrace", "007")), {}, {number(kLogTrace, 2, 7), text(kLogTrace, 2, "007")}},
        {"eleven nines: valid, clamped",
         cfg(element("LogFileSize", "99999999999")),
         {},
         {number(kLogFileSize, 2, 2147483647), text(kLogFileSize, 2, "99999999999")}},
        {"zero", cfg(element("LogFileSize", "0")), {}, {number(kLogFileSize, 2, 0)}},
        {"the first of two", cfg(element("LogTrace", "1") + element("LogTrace", "0")), {},
         {number(kLogTrace, 2, 1)}},
        {"another case is another name", cfg(element("logtrace", "1") + element("LOGTRACE", "1")), {},
         {number(kLogTrace, 1, 0)}},
        {"one level deeper is not found", cfg(element("x", element("LogTrace", "1"))), {},
         {number(kLogTrace, 1, 0)}},
        {"element content: trapped at load, invalid at lookup",
         cfg(element("LogTrace", element("v", "1"))),
         {trapped()},
         {number(kLogTrace, 2, 0, {invalid_numeric("LogTrace", "")}), number(kLogTrace, 2, 0)}},
        {"comment first: ignored", cfg(element("LogTrace", "<!-- on -->1")), {}, {number(kLogTrace, 1, 0)}},
        {"empty element first: ignored", cfg(element("LogTrace", "<x/>1")), {}, {number(kLogTrace, 1, 0)}},
        {"any root name, attributes ignored",
         "<posture version='2'>" + std::string("<LogTrace level='1'>0</LogTrace>") + "</posture>",
         {},
         {number(kLogTrace, 2, 0)}},
        {"CDATA", cfg(element("LogFileSize", "<![CDATA[12]]>")), {}, {number(kLogFileSize, 2, 12)}},
        {"byte-order mark and declaration",
         "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + cfg("\r\n  " + element("LogTrace", "1") + "\r\n"),
         {},
         {number(kLogTrace, 2, 1)}},
        {"checked only when asked for",
         cfg(element("RetryDetection", "x") + element("LogTrace", "1")),
         {},
         {number(kLogTrace, 2, 1), text(1, 2, "3", {invalid_numeric("RetryDetection", "x")}), number(1, 2, 3)}},
        {"text values are trimmed of blanks and tabs",
         cfg(element("DiscoveryHost", "  two words \t")),
         {},
         {text(kDiscoveryHost, 2, "two words")}},
        {"one character and blanks", cfg(element("DiscoveryHost", "x   ")), {}, {text(kDiscoveryHost, 2, "x")}},
        // White space alone is no text to the parser; in CDATA it is.
        {"blanks and tabs only: the empty value", cfg(element("DiscoveryHost", " \t \t")), {},
         {text(kDiscoveryHost, 2, "")}},
        {"blanks and tabs only stay", cfg(element("DiscoveryHost", "<![CDATA[ \t \t]]>")), {},
         {text(kDiscoveryHost, 2, " \t \t")}},
        {"line breaks are not blanks", cfg(element("DiscoveryHost", "\r\nhost\r\n")), {},
         {text(kDiscoveryHost, 2, "\r\nhost\r\n")}},
        {"entities decoded", cfg(element("DiscoveryHost", "a&amp;b&#x21;")), {}, {text(kDiscoveryHost, 2, "a&b!")}},
        {"a long value whole", cfg(element("PublicKey", std::string(600, 'k'))), {},
         {text(31, 2, std::string(600, 'k'))}},
        {"numbers from text values",
         cfg(element("DiscoveryHost", " 42abc ") + element("ServerNameRules", "-12") +
             element("CallHomeList", "\n+7") + element("GeneratedMAC", "abc") +
             element("ExceptionMACList", "99999999999")),
         {},
         {number(kDiscoveryHost, 2, 42), number(22, 2, -12), number(28, 2, 7), number(17, 2, 0),
          number(16, 2, 2147483647)}},
        {"text defaults, untrimmed", cfg(""), {},
         {text(7, 1, "displayFailed"), text(kDiscoveryHost, 1, ""), number(kBypassSummaryScreen, 1, 0),
          text(kBypassSummaryScreen, 1, "yes")}},
    };
    // Invalid numeric texts: the warning names the parameter and quotes the
    // text; the default stays for the object's life, without another warning.
    for (const char *bad : {" 1", "1 ", "\t1", "+1", "-1", "1.0", "0x1", "1MB", "one", "1\r\n",
                            "1\n\nFunction: forged\nLevel: error\n\nforged"}) {
        c.push_back({std::string("LogTrace ") + bad,
                     cfg(element("LogTrace", bad)),
                     {},
                     {number(kLogTrace, 2, 0, {invalid_numeric("LogTrace", bad)}), number(kLogTrace, 2, 0),
                      text(kLogTrace, 2, "0")}});
    }
    return c;
}

// Runs the steps in order on the caller's object. The caller must have taken the constructor's
// messages first, or they would be counted against step 0.
void run_steps(LogCapture &log, ConfigData &config, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("lookup " + std::to_string(i) + " of id " + std::to_string(s.id));
        if (s.numeric) {
            // No step expects -99, so a lookup that returns a code without setting the number is
            // noticed. The string "untouched" serves the same end for text lookups.
            long n = -99;
            EXPECT_EQ(config.GetNumericParameter(s.id, n), s.code);
            EXPECT_EQ(n, s.number);
        } else {
            std::string v = "untouched";
            EXPECT_EQ(config.GetParameter(s.id, v), s.code);
            EXPECT_EQ(v, s.text);
        }
        // Taken after each step, so a message is tied to the lookup that caused it, and a step
        // without listed messages must be silent.
        EXPECT_EQ(log.take(), s.messages);
    }
}

// The expected content of one table entry, written out here apart from the table it is compared
// with.
struct Row {
    int index, id;
    unsigned type;
    const char *name, *defaultValue, *description;
};

// The order is that of the real table, which is not sorted by id: id 6 stands at index 9, after id
// 10. The ids have gaps as well, so an index can never be worked out from an id. Strings are
// compared in full, including the blank at the end of the SignatureCheck description. A new
// parameter needs a row here and a higher count in TableAsListed.
const Row kTable[] = {
    {0, 0, CFG_TYPE_NUMERIC, "VlanDetectInterval", "0", "Timer setting for VLAN Change Documention"},
    {1, 1, CFG_TYPE_NUMERIC, "RetryDetection", "3", ""},
    {2, 2, CFG_TYPE_NUMERIC, "PingArp", "0", ""},
    {3, 3, CFG_TYPE_NUMERIC, "PingMaxTimeout", "1", ""},
    {4, 5, CFG_TYPE_NUMERIC, "SignatureCheck", "0", "Digital Signature Checking "},
    {5, 7, CFG_TYPE_STRING, "PostureReportFilter", "displayFailed", "Posture Summary Report Filter"},
    {6, 8, CFG_TYPE_STRING, "BypassSummaryScreen", "yes", "Bypass Summary Report screen Indicator"},
    {7, 9, CFG_TYPE_NUMERIC, "LogFileSize", "5", "Size in MB that the logs will use"},
    {8, 10, CFG_TYPE_NUMERIC, "LogTrace", "0", ""},
    {9, 6, CFG_TYPE_STRING, "DiscoveryHost", "", ""},
    {10, 14, CFG_TYPE_NUMERIC, "HttpDiscoveryTimeout", "30", ""},
    {11, 15, CFG_TYPE_NUMERIC, "HttpTimeout", "120", ""},
    {12, 16, CFG_TYPE_STRING, "ExceptionMACList", "", ""},
    {13, 17, CFG_TYPE_STRING, "GeneratedMAC", "", ""},
    {14, 18, CFG_TYPE_NUMERIC, "pra_short_polling_interval", "10", "PRA short polling interval"},
    {15, 19, CFG_TYPE_NUMERIC, "pra_long_polling_interval", "60", "PRA long polling interval"},
    {16, 22, CFG_TYPE_STRING, "ServerNameRules", "", "Comma separated list of accepted server names"},
    {17, 23, CFG_TYPE_NUMERIC, "PRARetransmissionTime", "120", "PRA Pkt Retrans timer upon http error"},
    {18, 26, CFG_TYPE_NUMERIC, "OperateOnNonDot1XWireless", "0", "Operate on non-dot1x wireless"},
    {19, 27, CFG_TYPE_NUMERIC, "StealthMode", "0", "Operate Tidelink Pelora Posture in stealth mode"},
    {20, 28, CFG_TYPE_STRING, "CallHomeList", "", ""},
    {21, 29, CFG_TYPE_NUMERIC, "BackOffTimerLimit", "30", "Backoff timer limit for discovery"},
    {22, 30, CFG_TYPE_NUMERIC, "PeriodicProbing", "3",
     "Interval between periodic discovery probes. To stop periodic probing, set this value to 0"},
    {23, 31, CFG_TYPE_STRING, "PublicKey", "", "Pelora Server Public Key"},
};

}  // namespace

TEST_F(ConfigDataTest, TableAsListed)
{
    // Fatal on purpose of order: the loop below indexes the real table with 0 to 23, which would
    // run past its end if the table were shorter.
    ASSERT_EQ(ConfigData::kParameterCount, 24);
    for (const Row &r : kTable) {
        SCOPED_TRACE(r.name);
        const ConfigParameter &p = ConfigData::s_defaultParameters[r.index];
        EXPECT_EQ(p.id, r.id);
        EXPECT_EQ(p.type, r.type);
        EXPECT_STREQ(p.name, r.name);
        EXPECT_STREQ(p.defaultValue, r.defaultValue);
        EXPECT_STREQ(p.description, r.description);
        // Goes back from the id to the index, so two entries sharing an id, or a search that stops
        // at the wrong entry, would show.
        EXPECT_EQ(ConfigData::FindParameter(r.id), r.index);
    }
    // The fields' sizes, and the record's layout in that order.
    EXPECT_EQ(sizeof ConfigParameter::name, 128u);
    EXPECT_EQ(sizeof ConfigParameter::defaultValue, 512u);
    EXPECT_EQ(sizeof ConfigParameter::description, 128u);
    // The gaps between the used ids, ids above the highest one (31), and the ends of the int
    // range. The answer must be -1 and not 0, because 0 is the valid index of VlanDetectInterval.
    for (int unused : {4, 11, 12, 13, 20, 21, 24, 25, 32, 100, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(ConfigData::FindParameter(unused), -1) << unused;
}

TEST_F(ConfigDataTest, FileIsLookedForInThePostureDataFolder)
{
    EXPECT_EQ(ConfigData::GetConfigFilePath(), ConfigFile::path());
    // Compared without regard to case, since Windows file names ignore it and the system may give
    // the folder in other letters. The comparison above is exact because both sides start from the
    // same folder.
    EXPECT_STRCASEEQ(ConfigFile::path().c_str(),
                     "C:\\ProgramData\\Corvex\\Corvex Tidelink Wayfarer\\Pelora Posture\\PeloraPostureCFG.xml");
}

TEST_F(ConfigDataTest, WithoutFileEveryLookupGivesTheDefaultAndWarnsAgain)
{
    {
        // The constructor already tries to load the file, which is why a record is there before
        // any lookup. The enclosing block ends the object's life before the final check.
        ConfigData config;
        EXPECT_EQ(log_.take(), std::vector<LogRecord>{not_found()});
        for (const Row &r : kTable) {
            SCOPED_TRACE(r.name);
            std::string v;
            // GetParameter serves numeric parameters too and gives their default as text, for
            // example "120" for HttpTimeout.
            EXPECT_EQ(config.GetParameter(r.id, v), 1);
            EXPECT_EQ(v, r.defaultValue);
            EXPECT_EQ(log_.take(), std::vector<LogRecord>{not_found()});
        }
        long n = -1;
        EXPECT_EQ(config.GetNumericParameter(kLogTrace, n), 1);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(config.GetNumericParameter(kLogFileSize, n), 1);
        EXPECT_EQ(n, 5);
        // One record for each of the two numeric lookups: with no map to use, each of them looks
        // for the file again.
        EXPECT_EQ(log_.take(), (std::vector<LogRecord>{not_found(), not_found()}));
        // An unknown id too: the file is looked for before the id.
        std::string v = "earlier";
        EXPECT_EQ(config.GetParameter(4, v), -1);
        EXPECT_EQ(v, "earlier");
        EXPECT_EQ(log_.take(), std::vector<LogRecord>{not_found()});
    }
    // Taken after the object is gone, so this covers its destruction: that must log nothing.
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(ConfigDataTest, FileContentsAndOutcomes)
{
    for (const FileCase &c : file_cases()) {
        SCOPED_TRACE(c.what);
        // Replaces the previous case's file. The ConfigData has to be a new one as well, because
        // an object that has parsed a file keeps that content for its lifetime.
        ASSERT_TRUE(file_.write(c.content));
        ConfigData config;
        // Empties the log before the steps run, so that load messages and lookup messages are
        // checked apart.
        EXPECT_EQ(log_.take(), c.at_load);
        run_steps(log_, config, c.steps);
    }
}

TEST_F(ConfigDataTest, EveryParameterByItsName)
{
    std::string inner;
    // Each value is 100 plus the index, so it is unique and differs from that parameter's own
    // default. LogTrace at index 8 gets "108"; a lookup that mixed up two entries would return
    // another number. Plain digits also pass the check on numeric parameters, so one file serves
    // both types.
    for (const Row &r : kTable)
        inner += element(r.name, std::to_string(100 + r.index));
    ASSERT_TRUE(file_.write(cfg(inner)));
    ConfigData config;
    for (const Row &r : kTable) {
        SCOPED_TRACE(r.name);
        std::string v;
        EXPECT_EQ(config.GetParameter(r.id, v), 2);
        EXPECT_EQ(v, std::to_string(100 + r.index));
        long n = 0;
        EXPECT_EQ(config.GetNumericParameter(r.id, n), 2);
        EXPECT_EQ(n, 100 + r.index);
    }
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(ConfigDataTest, UnknownIdsLeaveTheOutArgumentAlone)
{
    ASSERT_TRUE(file_.write(cfg(element("LogTrace", "1"))));
    ConfigData config;
    // With a file that parses, an unknown id is silent. The same lookup without a file logs that
    // the file was not found, because loading comes before the search for the id.
    for (int id : {4, 11, 12, 13, 20, 21, 24, 25, 100, -1}) {
        SCOPED_TRACE(id);
        // Callers may set their own fallback before the lookup and keep it when the code is -1. A
        // version that cleared the argument first would fail here.
        std::string v = "earlier";
        EXPECT_EQ(config.GetParameter(id, v), -1);
        EXPECT_EQ(v, "earlier");
        long n = 1234;
        EXPECT_EQ(config.GetNumericParameter(id, n), -1);
        EXPECT_EQ(n, 1234);
    }
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(ConfigDataTest, AFileThatAppearsLaterIsReadAtTheNextLookup)
{
    // Built while there is no file, so the object starts without a map and the first lookup has to
    // load one.
    ConfigData config;
    EXPECT_EQ(log_.take(), std::vector<LogRecord>{not_found()});
    ASSERT_TRUE(file_.write(cfg(element("LogTrace", "1"))));
    // The first lookup finds the new file and parses it. LogFileSize is not in it, so that one
    // gives its default 5 with code 1 and no message, as the file itself was fine.
    run_steps(log_, config, {number(kLogTrace, 2, 1), number(kLogFileSize, 1, 5)});
    // Once parsed, the file is not read again.
    ASSERT_TRUE(file_.write(cfg(element("LogTrace", "0") + element("LogFileSize", "9"))));
    // The file now says 0 and 9, yet the answers stay 1 and 5. Even a parameter missing from the
    // parsed file does not cause another read.
    run_steps(log_, config, {number(kLogTrace, 2, 1), number(kLogFileSize, 1, 5)});
}

TEST_F(ConfigDataTest, AFileThatParsesLaterIsReadAtTheNextLookup)
{
    // The root is never closed, so the text fails to parse and leaves no map, which has the same
    // effect on later lookups as a missing file.
    ASSERT_TRUE(file_.write("<cfg>"));
    ConfigData config;
    EXPECT_EQ(log_.take(), std::vector<LogRecord>{not_parsed()});
    run_steps(log_, config, {number(kLogTrace, 1, 0, {not_parsed()})});
    ASSERT_TRUE(file_.write(cfg(element("LogFileSize", "7"))));
    // The first lookup loads the repaired file; the second is answered from the same map, where
    // LogTrace is absent, so it gives the default 0 without a message.
    run_steps(log_, config, {number(kLogFileSize, 2, 7), number(kLogTrace, 1, 0)});
}

TEST_F(ConfigDataTest, DirectoryInPlaceOfTheFileGivesDefaultsSilently)
{
    // Something exists at the path, so nothing is reported as not found, and no text is obtained
    // that could fail to parse. That leaves the defaults with no record at all.
    ASSERT_TRUE(file_.make_directory());
    ConfigData config;
    EXPECT_TRUE(log_.take().empty());
    run_steps(log_, config, {number(kLogTrace, 1, 0), number(kLogFileSize, 1, 5), text(7, 1, "displayFailed")});
}

TEST_F(ConfigDataTest, FilesOverTheSizeLimitAreNotRead)
{
    const std::string body = cfg(element("LogTrace", "1"));
    // Blanks after the root element are allowed in XML, so the padding brings the file to exactly
    // kMaxFileSize bytes without changing what it says. The limit itself is still accepted.
    std::string at_limit = body + std::string(ConfigData::kMaxFileSize - body.size(), ' ');
    ASSERT_TRUE(file_.write(at_limit));
    {
        ConfigData config;
        EXPECT_TRUE(log_.take().empty());
        run_steps(log_, config, {number(kLogTrace, 2, 1)});
    }
    // One byte over the limit. The content would parse just as well, so the default 0 in place of
    // 1 can only come from the size.
    ASSERT_TRUE(file_.write(at_limit + " "));
    {
        ConfigData config;
        EXPECT_TRUE(log_.take().empty());
        run_steps(log_, config, {number(kLogTrace, 1, 0), number(kLogFileSize, 1, 5)});
    }
}

namespace {

// Counts what Load does with the file, and fails the step it is told to.
struct FileSeam {
    // Static because the lambdas in install() capture nothing and can reach only static members.
    // The values therefore outlive a test, and install() has to clear them.
    static inline std::vector<std::string> opened;
    static inline std::vector<int> flags, modes;
    static inline std::vector<unsigned> read_counts, allocations;
    static inline int closes, releases;
    static inline bool fail_open, fail_allocation;
    static inline int read_result; // replaces what the read returns when >= -1

    // Call this before building the ConfigData, whose constructor already reads the file, and set
    // the failure switches after it, since it resets them.
    static void install()
    {
        opened.clear();
        flags.clear();
        modes.clear();
        read_counts.clear();
        allocations.clear();
        closes = releases = 0;
        fail_open = fail_allocation = false;
        // Below -1, so the read passes on its real result. The values -1, 0 and up replace it,
        // which leaves -1 free to stand for a read error.
        read_result = -2;
        // Starts from the real operations, so whatever is not replaced below keeps working.
        ConfigDataApi api = RealConfigDataApi();
        api.fileOpen = [](const char *path, int f, int m) {
            // Recorded before the switch is looked at, so refused attempts are counted too.
            opened.push_back(path);
            flags.push_back(f);
            modes.push_back(m);
            return fail_open ? -1 : kt_file_open(path, f, m);
        };
        api.fileRead = [](int fd, void *buf, unsigned count) {
            read_counts.push_back(count);
            // The real read runs even when its result is replaced. The buffer then holds the whole
            // file, and only the returned count tells the reader that something went wrong.
            int n = kt_file_read(fd, buf, count);
            return read_result >= -1 ? read_result : n;
        };
        api.fileClose = [](int fd) {
            ++closes;
            kt_file_close(fd);
        };
        api.allocate = [](size_t size) -> void * {
            allocations.push_back(static_cast<unsigned>(size));
            // Blocks come from malloc and go back through free in release below; the two have to
            // stay a pair.
            return fail_allocation ? nullptr : std::malloc(size);
        };
        api.release = [](void *block) {
            ++releases;
            std::free(block);
        };
        SetConfigDataApi(&api);
    }
};

}  // namespace

TEST_F(ConfigDataTest, OneReadOfTheWholeFile)
{
    const std::string content = cfg(element("LogTrace", "1"));
    ASSERT_TRUE(file_.write(content));
    FileSeam::install();
    ConfigData config;
    EXPECT_EQ(FileSeam::opened, std::vector<std::string>{ConfigFile::path()});
    EXPECT_EQ(FileSeam::flags, std::vector<int>{0x8000});
    EXPECT_EQ(FileSeam::modes, std::vector<int>{0x100});
    // The block is two bytes larger than the file while the read asks for the file's size alone.
    // Here the content has 33 bytes, so 35 are allocated and 33 read.
    EXPECT_EQ(FileSeam::allocations, std::vector<unsigned>{static_cast<unsigned>(content.size() + 2)});
    EXPECT_EQ(FileSeam::read_counts, std::vector<unsigned>{static_cast<unsigned>(content.size())});
    // Checked before any lookup: the file is closed and the buffer given back by the time the
    // constructor returns, so the object holds neither while it lives.
    EXPECT_EQ(FileSeam::closes, 1);
    EXPECT_EQ(FileSeam::releases, 1);
    run_steps(log_, config, {number(kLogTrace, 2, 1)});
    // Still one read after the lookup, which was answered from the map.
    EXPECT_EQ(FileSeam::read_counts.size(), 1u);
}

TEST_F(ConfigDataTest, ReadsThatFailSayNothing)
{
    ASSERT_TRUE(file_.write(cfg(element("LogTrace", "1"))));
    // The switches for one failure and the number of reads expected from a single load: 0 when it
    // stops before reading, 1 when the read itself goes wrong.
    struct Failure {
        const char *what;
        bool open, allocation;
        int read;
        size_t reads;
    };
    // A read result of -2 leaves the real count alone. In the short read the 33-byte file is
    // reported as 5 bytes, and that must count as a failure even though the buffer is full.
    for (const Failure &f : {Failure{"the file cannot be opened", true, false, -2, 0},
                             Failure{"no memory for the buffer", false, true, -2, 0},
                             Failure{"a short read", false, false, 5, 1}, Failure{"a read error", false, false, -1, 1},
                             Failure{"nothing read", false, false, 0, 1}}) {
        SCOPED_TRACE(f.what);
        FileSeam::install();
        FileSeam::fail_open = f.open;
        FileSeam::fail_allocation = f.allocation;
        FileSeam::read_result = f.read;
        {
            ConfigData config;
            EXPECT_TRUE(log_.take().empty());
            EXPECT_EQ(FileSeam::read_counts.size(), f.reads);
            // What was obtained must be given back on each way out: a file that was opened is
            // closed even when no buffer could be had, and the buffer is released only if it was
            // allocated.
            EXPECT_EQ(FileSeam::closes, f.open ? 0 : 1);
            EXPECT_EQ(FileSeam::releases, (f.open || f.allocation) ? 0 : 1);
            // No map: each lookup tries again, as quietly.
            run_steps(log_, config, {number(kLogTrace, 1, 0), number(kLogFileSize, 1, 5)});
            // One attempt by the constructor and one by each of the two lookups.
            EXPECT_EQ(FileSeam::opened.size(), 3u);
        }
        SetConfigDataApi(nullptr);
    }
}

TEST_F(ConfigDataTest, ValidateNumericAndTrimBlanks)
{
    for (const char *good : {"0", "123", "0099999999999999999999"}) {
        std::string v = good;
        ConfigData::ValidateNumeric("Name", v, "5");
        EXPECT_EQ(v, good);
    }
    EXPECT_TRUE(log_.take().empty());
    for (const char *bad : {"", " ", "1 2", "-0", "\xd9\xa1", "12a"}) {
        std::string v = bad;
        ConfigData::ValidateNumeric("Name", v, "5");
        EXPECT_EQ(v, "5");
        EXPECT_EQ(log_.take(), std::vector<LogRecord>{invalid_numeric("Name", bad)});
    }

    // A value cannot shape the record that quotes it: its line feeds and
    // other control characters come out escaped, so a forged header and its
    // blank separator stay inside the message.
    struct Quote {
        const char *value, *shown;
    };
    for (const Quote &q : {Quote{"1\n\nFunction: f\nLevel: error\n\nforged", "1\\n\\nFunction: f\\nLevel: error\\n\\nforged"},
                           Quote{"1\r\n", "1\\r\\n"}, Quote{"\t1\x1b[2J\x7f", "\\x091\\x1B[2J\\x7F"},
                           Quote{"a\\nb", "a\\nb"}}) {
        std::string v = q.value;
        ConfigData::ValidateNumeric("Name", v, "5");
        std::vector<LogRecord> got = log_.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message, std::string("The cfg parameter for numeric value Name was invalid. Using default. "
                                              "(XML was ") + q.shown + ")");
        EXPECT_EQ(got[0].level, "warn");
    }

    struct Trim {
        const char *in, *out;
    };
    for (const Trim &t : {Trim{"", ""}, Trim{"a", "a"}, Trim{" a", "a"}, Trim{"a\t", "a"}, Trim{" \t a b \t ", "a b"},
                          Trim{"   ", "   "}, Trim{"\t", "\t"}, Trim{"\na\r", "\na\r"}, Trim{" \na\r ", "\na\r"},
                          Trim{"\va\f", "\va\f"}}) {
        std::string s = t.in;
        TrimBlanks(s);
        EXPECT_EQ(s, t.out) << '"' << t.in << '"';
    }
}
