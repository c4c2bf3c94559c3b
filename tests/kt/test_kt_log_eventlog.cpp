/*
 * Checks what the logger hands to the Windows event log, in two ways. The EventLogSeamTest cases
 * replace the register, report and deregister calls with fakes that store their arguments in one
 * global recorder, which SetUp resets. The other cases go through the system's own calls and read
 * the events back from a trace, where a mark taken before logging separates new events from older
 * ones.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "eventlog_trace.h"
#include "kt_log.h"
#include "kt_log_internal.h"
#include "log_fixture.h"
#include "test_support.h"

using kt_test::EventTrace;
using kt_test::collect;
using kt_test::hex_thread_id;
using kt_test::LoggerTest;
using kt_test::received;
using kt_test::ReportedEvent;

namespace {

// Records every call the event-log output makes.
struct Recorder {
    // Holds the arguments of one report call. The text is a copy of the first string, so it stays
    // valid after the call has returned.
    struct Report {
        HANDLE handle;
        WORD type, category;
        DWORD id;
        PSID user;
        WORD count;
        DWORD size;
        std::string text;
        LPVOID data;
    };
    std::vector<std::string> registered;
    // Whether a server name was passed; a null one means the local computer.
    std::vector<bool> server_given;
    std::vector<Report> reports;
    std::vector<HANDLE> deregistered;
    bool refuse = false;
    // Grows with each accepted registration, so every handle differs and a release can be matched
    // to its report.
    int next = 0x100;
};
// Global because the fakes are plain functions with no context argument to carry it.
Recorder g_rec;

HANDLE WINAPI fake_register(LPCWSTR server, LPCWSTR source)
{
    // Stored before the refusal is decided, so failed attempts are counted too.
    g_rec.registered.push_back(kt_test::ansi(source));
    g_rec.server_given.push_back(server != nullptr);
    return g_rec.refuse ? nullptr : reinterpret_cast<HANDLE>(static_cast<INT_PTR>(g_rec.next++));
}

BOOL WINAPI fake_report(HANDLE h, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                        LPCWSTR *strings, LPVOID data)
{
    // strings is read only when count is not zero.
    g_rec.reports.push_back({h, type, category, id, user, count, size, count ? kt_test::ansi(strings[0]) : "", data});
    return FALSE;  // a failed report changes nothing
}

BOOL WINAPI fake_deregister(HANDLE h)
{
    g_rec.deregistered.push_back(h);
    return TRUE;
}

class EventLogSeamTest : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        g_rec = Recorder();
        // Static, so that the table outlives SetUp for as long as the logger may use its address.
        static const kt_log_eventlog_api api = {fake_register, fake_report, fake_deregister};
        kt_log_eventlog_set_api(&api);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, before the base class tears down.
        kt_log_eventlog_set_api(nullptr);
        LoggerTest::TearDown();
    }
};

const char *const kStartFunction = "CPeloraPostureServicePlugin::StartService";
const char *const kStartFile = "PeloraPostureServicePluginImplWin";
const char *const kStartText = "Calling PeloraPosture Service Plugin StartService";

// Builds the header that the event text starts with: one field per line and an empty line before
// the message. It uses the calling thread's id, so call it on the thread that logs.
std::string start_header()
{
    return std::string("Function: ") + kStartFunction + "\nThread Id: 0x" + hex_thread_id() + "\nFile: " + kStartFile +
           "\nLine: 30\nLevel: info\n\n";
}

}  // namespace

TEST_F(EventLogSeamTest, OneRegisteredReportPerMessage)
{
    ASSERT_EQ(kt_log_init_ex(15, 0, 0, nullptr, nullptr, "tpeloraagent"), 0);
    kt_log_msg(KT_LOG_INFO, 0, kStartFile, kStartFunction, 30, "%s", kStartText);
    kt_log_msg(KT_LOG_INFO, 0, kStartFile, kStartFunction, 30, "%s", kStartText);

    ASSERT_EQ(g_rec.reports.size(), 2u);
    // The source is registered and released anew for each message; no handle is kept between the
    // two.
    ASSERT_EQ(g_rec.registered.size(), 2u);
    ASSERT_EQ(g_rec.deregistered.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Recorder::Report &r = g_rec.reports[i];
        EXPECT_EQ(g_rec.registered[i], "tpeloraagent");
        EXPECT_FALSE(g_rec.server_given[i]);
        EXPECT_EQ(r.type, EVENTLOG_SUCCESS);
        EXPECT_EQ(r.category, 1);
        EXPECT_EQ(r.id, 0x40000103UL);
        EXPECT_EQ(r.user, nullptr);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(r.text, start_header() + kStartText);
        EXPECT_EQ(g_rec.deregistered[i], r.handle);  // its own handle, released
    }
    EXPECT_NE(g_rec.reports[0].handle, g_rec.reports[1].handle);
}

TEST_F(EventLogSeamTest, EventTypeByLevelAndMask)
{
    // A message is reported when its level shares a bit with the mask: trace is 16, which 15 lacks
    // and 31 has, and debug is 8, which 7 lacks. The mixed level 3 gets the success type even
    // though it contains the error bit. The type in unreported rows is not compared.
    struct Case {
        int level;
        int mask;
        bool reported;
        WORD type;
    } cases[] = {
        {KT_LOG_ERROR, 15, true, EVENTLOG_ERROR_TYPE}, {KT_LOG_WARN, 15, true, EVENTLOG_WARNING_TYPE},
        {KT_LOG_INFO, 15, true, EVENTLOG_SUCCESS},     {KT_LOG_DEBUG, 15, true, EVENTLOG_SUCCESS},
        {KT_LOG_TRACE, 15, false, 0},                  {KT_LOG_TRACE, 31, true, EVENTLOG_SUCCESS},
        {3, 31, true, EVENTLOG_SUCCESS},               {KT_LOG_DEBUG, 7, false, 0},
    };
    ASSERT_EQ(kt_log_init_ex(15, 0, 0, nullptr, nullptr, "tpeloraagent"), 0);
    for (const Case &c : cases) {
        g_rec.reports.clear();
        ASSERT_EQ(kt_log_set_eventlog_mask(c.mask), 0);
        kt_log_msg(c.level, 0, "f", "fn", 1, "level %d", c.level);
        ASSERT_EQ(g_rec.reports.size(), c.reported ? 1u : 0u) << "level " << c.level << " mask " << c.mask;
        if (c.reported) {
            EXPECT_EQ(g_rec.reports[0].type, c.type) << "level " << c.level;
        }
    }
}

TEST_F(EventLogSeamTest, LineFeedsStayAndRegistrationFailureLosesOneEvent)
{
    ASSERT_EQ(kt_log_init_ex(15, 0, 0, nullptr, nullptr, "app"), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "one\ntwo");
    ASSERT_EQ(g_rec.reports.size(), 1u);
    // The last 9 characters are the two line feeds that end the header and the message with its
    // own line feed intact, unlike in the file record.
    EXPECT_EQ(g_rec.reports[0].text.substr(g_rec.reports[0].text.size() - 9), "\n\none\ntwo");

    // Registration now returns null, so there is no handle to report through and this message is
    // dropped.
    g_rec.refuse = true;
    kt_log_msg(KT_LOG_ERROR, 0, "f", "fn", 1, "lost");
    EXPECT_EQ(g_rec.reports.size(), 1u);
    EXPECT_EQ(g_rec.deregistered.size(), 1u);  // nothing to release
    g_rec.refuse = false;
    kt_log_msg(KT_LOG_ERROR, 0, "f", "fn", 1, "tried again");
    ASSERT_EQ(g_rec.reports.size(), 2u);
    // The first message, the refused attempt and the new one: a failure does not keep the logger
    // from registering again.
    EXPECT_EQ(g_rec.registered.size(), 3u);
}

TEST_F(EventLogSeamTest, SourceIsTheApplicationNameInTheAnsiCodePage)
{
    ASSERT_EQ(kt_log_init(), 0);
    ASSERT_EQ(kt_log_set_eventlog_mask(15), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "default name");
    ASSERT_EQ(kt_log_set_app_name("caf\xe9"), 0);  // é in code page 1252
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "accented name");
    ASSERT_EQ(g_rec.registered.size(), 2u);
    // The source name used as long as no application name has been set.
    EXPECT_EQ(g_rec.registered[0], "-=unknown=-");
    // The registration call takes a wide string, so the byte was converted on the way and has to
    // come back unchanged here.
    EXPECT_EQ(g_rec.registered[1], "caf\xe9");
}

TEST_F(EventLogSeamTest, EachOutputReceivesItsPart)
{
    kt_test::TempDir dir;
    // Declared after dir so that it is destroyed before the directory is.
    kt_test::StopLoggerFirst stop_first;
    std::string path = dir.file("all.log");
    ASSERT_EQ(kt_log_init_ex(31, 31, 31, path.c_str(), collect, "tpeloraagent"), 0);
    kt_log_msg(KT_LOG_INFO, 0, kStartFile, kStartFunction, 30, "%s", kStartText);

    ASSERT_EQ(g_rec.reports.size(), 1u);
    EXPECT_EQ(g_rec.reports[0].text, start_header() + kStartText);
    std::vector<std::string> lines = kt_test::read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    // Skips the 28-character stamp and its two brackets.
    EXPECT_EQ(lines[0].substr(30), std::string("[tpeloraagent]Function: ") + kStartFunction + " Thread Id: 0x" +
                                       hex_thread_id() + " File: " + kStartFile + " Line: 30 Level: info :" +
                                       kStartText);
    ASSERT_EQ(received().size(), 1u);
    // The callback gets the bare message, without the header that the other two outputs carry.
    EXPECT_EQ(received()[0].text, kStartText);
}

// Through Wine's own ReportEventW, read back from its trace.
TEST_F(LoggerTest, ReportedThroughTheSystemEventLog)
{
    ASSERT_TRUE(EventTrace::available()) << "run under wine-run --eventlog";
    ASSERT_EQ(kt_log_init_ex(15, 0, 0, nullptr, nullptr, "tpeloraagent"), 0);
    size_t mark = EventTrace::mark();
    kt_log_msg(KT_LOG_INFO, 0, kStartFile, kStartFunction, 30, "%s", kStartText);
    kt_log_msg(KT_LOG_ERROR, 0, "ServiceUtil", "getServiceHandle", 19, "an error");
    kt_log_msg(KT_LOG_WARN, 0, "kt_log", "open_logfile", 1071, "a warning");
    kt_log_msg(KT_LOG_TRACE, 0, "f", "fn", 1, "not at mask 15");

    std::vector<ReportedEvent> events = EventTrace::since(mark);
    // Three of the four messages arrive, since trace (16) shares no bit with mask 15.
    ASSERT_EQ(events.size(), 3u);
    // The trace channel follows the event type: success goes to "trace", errors to "err" and
    // warnings to "warn".
    struct Expect {
        int type;
        const char *channel;
        std::string text;
    } expected[] = {
        {EVENTLOG_SUCCESS, "trace", start_header() + kStartText},
        {EVENTLOG_ERROR_TYPE, "err",
         "Function: getServiceHandle\nThread Id: 0x" + hex_thread_id() +
             "\nFile: ServiceUtil\nLine: 19\nLevel: error\n\nan error"},
        {EVENTLOG_WARNING_TYPE, "warn",
         "Function: open_logfile\nThread Id: 0x" + hex_thread_id() + "\nFile: kt_log\nLine: 1071\nLevel: warn\n\na warning"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].source, "tpeloraagent");
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].category, 1);
        EXPECT_EQ(events[i].id, 0x40000103UL);
        EXPECT_EQ(events[i].strings, 1);
        EXPECT_EQ(events[i].data_size, 0u);
        EXPECT_EQ(events[i].channel, expected[i].channel);
        EXPECT_EQ(events[i].text, expected[i].text);
        EXPECT_TRUE(events[i].deregistered);
    }
}

// An error the system cannot describe: kt_last_strerror reports its own
// failure with its source, function, line and the error FormatMessageA left.
TEST_F(LoggerTest, LastStrerrorFailureRecord)
{
    ASSERT_TRUE(EventTrace::available()) << "run under wine-run --eventlog";
    ASSERT_EQ(kt_log_init_ex(KT_LOG_ERROR, 0, 0, nullptr, nullptr, "tpeloraagent"), 0);
    char probe[64];
    // Makes the lookup fail here first, with the same code and language, to learn which error
    // FormatMessageA leaves behind.
    ASSERT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0x2000BEEF, 0x0409,
                             probe, sizeof probe, nullptr),
              0u);
    // Read at once, before another call can overwrite it.
    const DWORD failure = GetLastError();
    ASSERT_NE(failure, 0u);
    size_t mark = EventTrace::mark();
    char buf[256];
    // Set after the mark is taken, so that nothing in between can replace the code.
    SetLastError(0x2000BEEF);
    EXPECT_EQ(kt_last_strerror(buf, sizeof buf), 0x2000BEEF);
    std::vector<ReportedEvent> events = EventTrace::since(mark);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    // The number at the end is the lookup's own error, while the function returns the code it was
    // asked about. The source line is part of the text, so moving that log call means changing
    // 1344 here.
    EXPECT_EQ(events[0].text, "Function: kt_last_strerror\nThread Id: 0x" + hex_thread_id() +
                                  "\nFile: kt_log\nLine: 1344\nLevel: error\n\nretrieving error string failed with "
                                  "errno=" +
                                  std::to_string(failure));
}

// An event-log output with the encrypt bit in its mask is an encrypting
// output: unflagged messages never reach it, whatever their level.
TEST_F(LoggerTest, EncryptingEventLogGetsNoUnflaggedMessage)
{
    ASSERT_TRUE(EventTrace::available()) << "run under wine-run --eventlog";
    ASSERT_EQ(kt_log_init_ex(KT_LOG_ALL | KT_LOG_ENCRYPT, 0, KT_LOG_ALL, nullptr, collect, "tpeloraagent"), 0);
    size_t mark = EventTrace::mark();
    // All five levels share a bit with the mask, so it is the encrypt bit that holds them back.
    for (int level : {KT_LOG_ERROR, KT_LOG_WARN, KT_LOG_INFO, KT_LOG_DEBUG, KT_LOG_TRACE})
        kt_log_msg(level, 0, "f", "fn", 1, "plain at %d", level);
    EXPECT_TRUE(EventTrace::since(mark).empty());
    // The plain callback output still has every one.
    EXPECT_EQ(received().size(), 5u);
    // Without the bit, the same messages are reported.
    ASSERT_EQ(kt_log_set_eventlog_mask(KT_LOG_ALL), 0);
    // A new mark, so that the count below covers just the next message.
    mark = EventTrace::mark();
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "plain again");
    EXPECT_EQ(EventTrace::since(mark).size(), 1u);
}
