// The logging start-up of every plug-in object: the real configuration file
// in the prefix's all-users data folder decides the event-log mask and the
// log-file size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeloraPostureServicePluginImplWin.h"
#include "PluginLogging.h"
#include "config_file.h"
#include "eventlog_trace.h"
#include "kt_log.h"
#include "kt_log_internal.h"

namespace {

using kt_test::ConfigFile;
using kt_test::EventTrace;
using kt_test::ReportedEvent;

struct Settings {
    unsigned eventlog = 0, file = 0, callback = 0, max_size = 0;
    bool encrypting = true, path = true, has_callback = true;
    std::string app;
};

// The logger's settings as the start-up left them; running is required.
Settings current()
{
    Settings s;
    kt_log_state *st = kt_log_acquire();
    if (!st) {
        ADD_FAILURE() << "logger not running";
        return s;
    }
    s.eventlog = st->outputs[KT_LOG_OUTPUT_EVENTLOG].mask;
    s.file = st->outputs[KT_LOG_OUTPUT_FILE].mask;
    s.callback = st->outputs[KT_LOG_OUTPUT_CALLBACK].mask;
    s.max_size = st->max_file_size;
    s.encrypting = st->outputs[KT_LOG_OUTPUT_EVENTLOG].encrypt || st->outputs[KT_LOG_OUTPUT_FILE].encrypt ||
                   st->outputs[KT_LOG_OUTPUT_CALLBACK].encrypt;
    s.path = st->file_path[0] != '\0';
    s.has_callback = st->callback != nullptr;
    s.app = st->app_name;
    kt_log_release();
    return s;
}

std::string element(const char *name, const char *text)
{
    return std::string("<") + name + ">" + text + "</" + name + ">";
}

std::string config(const std::string &children) { return "<PeloraPosture>" + children + "</PeloraPosture>"; }

class PluginLoggingTest : public ::testing::Test {
protected:
    // Each case starts the logger itself, from stopped, unless it says so.
    void SetUp() override { kt_log_free(); }
    void TearDown() override { kt_log_free(); }

    ConfigFile file_;
};

TEST_F(PluginLoggingTest, MaskAndSizeComeFromTheFile)
{
    const unsigned kDefaultLimit = 5000000;  // the logger's own, kept when the size is refused
    struct Case {
        const char *what;
        const char *trace;  // LogTrace text, null: no element
        const char *size;   // LogFileSize text, null: no element
        bool no_file;
        unsigned mask;
        unsigned max_size;
    } cases[] = {
        {"no file", nullptr, nullptr, true, 15, 5242880},
        {"file without either", nullptr, nullptr, false, 15, 5242880},
        {"trace on", "1", nullptr, false, 31, 5242880},
        {"any non-zero trace", "42", nullptr, false, 31, 5242880},
        {"trace off", "0", nullptr, false, 15, 5242880},
        {"trace not a number", "yes", nullptr, false, 15, 5242880},
        {"size 10", nullptr, "10", false, 15, 10485760},
        {"size 0 refused", nullptr, "0", false, 15, kDefaultLimit},
        {"size 4096 wraps to 0, refused", nullptr, "4096", false, 15, kDefaultLimit},
        {"size 4097 keeps the low 32 bits", nullptr, "4097", false, 15, 1048576},
        {"size not a number", nullptr, "10MB", false, 15, 5242880},
        {"both", "1", "1", false, 31, 1048576},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt_log_free();
        if (c.no_file) {
            file_.remove();
        } else {
            std::string children;
            if (c.trace)
                children += element("LogTrace", c.trace);
            if (c.size)
                children += element("LogFileSize", c.size);
            ASSERT_TRUE(file_.write(config(children)));
        }
        EXPECT_EQ(InitPluginLogging("tpeloraagent"), 0);
        Settings s = current();
        EXPECT_EQ(s.eventlog, c.mask);
        EXPECT_EQ(s.max_size, c.max_size);
        EXPECT_EQ(s.file, 0u);
        EXPECT_EQ(s.callback, 0u);
        EXPECT_FALSE(s.encrypting);
        EXPECT_FALSE(s.path);
        EXPECT_FALSE(s.has_callback);
        EXPECT_EQ(s.app, "tpeloraagent");
    }
}

// What each start-up reported, and whether a trace message then got through.
std::vector<ReportedEvent> start_and_trace(const char *app)
{
    size_t mark = EventTrace::mark();
    InitPluginLogging(app);
    kt_log_msg(KT_LOG_TRACE, 0, "PluginLoggingTest", "trace", 1, "a trace message");
    return EventTrace::since(mark);
}

bool has_text(const std::vector<ReportedEvent> &events, const std::string &text)
{
    for (const ReportedEvent &e : events)
        if (e.text.find(text) != std::string::npos)
            return true;
    return false;
}

TEST_F(PluginLoggingTest, TraceSwitchDecidesWhatReachesTheEventLog)
{
    ASSERT_TRUE(EventTrace::available()) << "run under wine-run --eventlog";

    ASSERT_TRUE(file_.write(config(element("LogTrace", "0"))));
    EXPECT_FALSE(has_text(start_and_trace("tpeloraagent"), "a trace message"));

    ASSERT_TRUE(file_.write(config(element("LogTrace", "1"))));
    std::vector<ReportedEvent> on = start_and_trace("tpeloraagent");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].source, "tpeloraagent");
    EXPECT_NE(on[0].text.find("Level: trace\n\na trace message"), std::string::npos) << on[0].text;
}

TEST_F(PluginLoggingTest, InvalidTraceIsReportedOnceTheLoggerRuns)
{
    ASSERT_TRUE(EventTrace::available()) << "run under wine-run --eventlog";
    ASSERT_TRUE(file_.write(config(element("LogTrace", "yes"))));
    const std::string warning =
        "The cfg parameter for numeric value LogTrace was invalid. Using default. (XML was yes)";

    // Before the logger runs the reader's warning goes nowhere.
    size_t mark = EventTrace::mark();
    InitPluginLogging("tpeloraagent");
    EXPECT_FALSE(has_text(EventTrace::since(mark), warning));

    // A further start-up finds it running: the warning is an event, and the
    // default keeps trace messages out.
    std::vector<ReportedEvent> again = start_and_trace("tpeloraagent");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_NE(again[0].text.find("File: ConfigData\nLine: 49\nLevel: warn\n\n" + warning), std::string::npos)
        << again[0].text;
    EXPECT_EQ(current().eventlog, 15u);
}

// Objects made through the real constructor: a second one takes up what the
// file says at its own creation, and the first leaves the logger running.
TEST_F(PluginLoggingTest, EachNewObjectAppliesTheFileAgain)
{
    file_.remove();
    CPeloraPostureServicePlugin *first = new CPeloraPostureServicePlugin;
    Settings s = current();
    EXPECT_EQ(s.eventlog, 15u);
    EXPECT_EQ(s.max_size, 5242880u);
    EXPECT_EQ(s.app, "tpeloraagent");

    ASSERT_TRUE(file_.write(config(element("LogTrace", "1") + element("LogFileSize", "10"))));
    CPeloraPostureServicePlugin *second = new CPeloraPostureServicePlugin;
    s = current();
    EXPECT_EQ(s.eventlog, 31u);
    EXPECT_EQ(s.max_size, 10485760u);

    second->DeletingDestructor(1);
    first->DeletingDestructor(1);
    EXPECT_EQ(kt_log_is_running(), 1);
    EXPECT_EQ(current().eventlog, 31u);
}

// LogFileSize is read after the logger started, so even on a start from
// stopped its warning is an event; and a start-up that finds the logger
// running (kt_log_init_ex gives 1) still returns 0.
TEST_F(PluginLoggingTest, InvalidSizeIsAnEventFromStoppedAndRunningStartsReturnZero)
{
    ASSERT_TRUE(EventTrace::available()) << "run under wine-run --eventlog";
    ASSERT_TRUE(file_.write(config(element("LogFileSize", "ten"))));
    const std::string warning =
        "The cfg parameter for numeric value LogFileSize was invalid. Using default. (XML was ten)";
    for (const char *start : {"from stopped", "already running"}) {
        SCOPED_TRACE(start);
        size_t mark = EventTrace::mark();
        EXPECT_EQ(InitPluginLogging("tpeloraagent"), 0);
        std::vector<ReportedEvent> events = EventTrace::since(mark);
        size_t warnings = 0;
        for (const ReportedEvent &e : events)
            if (e.text.find("File: ConfigData\nLine: 49\nLevel: warn\n\n" + warning) != std::string::npos) {
                warnings++;
                EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
                EXPECT_EQ(e.source, "tpeloraagent");
            }
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(current().max_size, 5242880u); // the default, 5 MiB
    }
}

}  // namespace
