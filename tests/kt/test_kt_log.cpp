/*
 * Drives the logger through its own calls and checks what reaches the log file and the callback:
 * layout, masks, flagged messages, cut records and system error text. The LoggerTest cases start
 * it with kt_log_init_ex, whose first three arguments are the event-log, file and callback masks,
 * and then read back the file or the shared received() list that collect fills. That list grows
 * within a case, so some steps clear it first. The LogTimestamp cases start no logger and call the
 * time functions directly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "kt_log.h"
#include "kt_log_internal.h"
#include "log_fixture.h"
#include "test_support.h"

using kt_test::collect;
using kt_test::hex_thread_id;
using kt_test::LoggerTest;
using kt_test::received;
using kt_test::TempDir;

namespace {

// Matches the bracketed stamp, with the milliseconds placed before the year, as in [Thu Dec 19
// 02:21:33.123 2024]. The day and month names are English.
const char *const kStamp = R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                           R"([0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3} [0-9]{4}\])";

// The Windows description of an error code, as the logger appends it.
std::string os_text(DWORD code)
{
    // Zeroed, so that a code without a description gives an empty string instead of stray bytes.
    char buf[4096] = {0};
    // 0x0409 asks for US English. Inserts are ignored because no arguments are passed for
    // placeholders such as %1.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x0409, buf,
                   sizeof buf, nullptr);
    return buf;
}

}  // namespace

TEST_F(LoggerTest, StoppedLoggerIgnoresEverything)
{
    kt_log_msg(KT_LOG_ERROR, 0, "f", "fn", 1, "before start");
    kt_log_last_error(KT_LOG_ERROR, "f", "fn", 1, "before start");
    EXPECT_EQ(kt_log_set_eventlog_mask(15), -1);
    EXPECT_EQ(kt_log_set_file_mask(4), -1);
    EXPECT_EQ(kt_log_set_callback_mask(4), -1);
    EXPECT_EQ(kt_log_set_file("C:\\x.log"), -1);
    EXPECT_EQ(kt_log_set_max_size(100), -1);
    EXPECT_EQ(kt_log_set_app_name("x"), -1);
    EXPECT_EQ(kt_log_set_callback(collect), -1);
    kt_log_free();  // stopping twice is harmless

    // A logger that was started and stopped must refuse calls just as one that was never started.
    ASSERT_EQ(kt_log_init(), 0);
    kt_log_free();
    kt_log_msg(KT_LOG_ERROR, 0, "f", "fn", 1, "after stop");
    EXPECT_EQ(kt_log_set_eventlog_mask(15), -1);
}

TEST_F(LoggerTest, StartTwiceAndRefusedSettings)
{
    EXPECT_EQ(kt_log_init(), 0);
    // 0 reports a fresh start, 1 a logger that was already running.
    EXPECT_EQ(kt_log_init(), 1);
    EXPECT_EQ(kt_log_set_max_size(0), -1);
    EXPECT_EQ(kt_log_set_app_name(nullptr), -1);
    EXPECT_EQ(kt_log_set_file(nullptr), -1);
    EXPECT_EQ(kt_log_set_file(""), -1);
    // The smallest limit accepted, next to the refused 0 above.
    EXPECT_EQ(kt_log_set_max_size(1), 0);

    // A start with a failing setting stops even a running logger.
    EXPECT_EQ(kt_log_init_ex(15, 0, 0, "", nullptr, "app"), -1);
    // The empty path is what made the start fail, as in kt_log_set_file above. The refused mask
    // shows that the logger no longer runs.
    EXPECT_EQ(kt_log_set_eventlog_mask(15), -1);

    EXPECT_EQ(kt_log_init_ex(15, 0, 4, nullptr, collect, "app"), 0);
    EXPECT_EQ(kt_log_init_ex(15, 0, 4, nullptr, collect, "app2"), 1);  // applied again
}

TEST_F(LoggerTest, FileRecordLayout)
{
    TempDir dir;
    // Locals are destroyed in reverse order, so this one goes before dir. Declared the other way
    // round, the directory would be removed first, while the logger could still have its file
    // open.
    kt_test::StopLoggerFirst stop_first;
    std::string path = dir.file("app.log");
    ASSERT_EQ(kt_log_init_ex(0, 31, 0, path.c_str(), nullptr, "tpeloraagent"), 0);
    kt_log_msg(KT_LOG_INFO, 0, "PeloraPostureServicePluginImplWin", "CPeloraPostureServicePlugin::StartService", 30,
               "Calling PeloraPosture Service Plugin %s", "StartService");
    // Read while the logger is still running, so a record must be readable in the file as soon as
    // kt_log_msg returns.
    std::vector<std::string> lines = kt_test::read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    std::regex expected(std::string("^") + kStamp +
                        R"(\[tpeloraagent\]Function: CPeloraPostureServicePlugin::StartService Thread Id: 0x)" +
                        hex_thread_id() +
                        R"( File: PeloraPostureServicePluginImplWin Line: 30 Level: info :)"
                        R"(Calling PeloraPosture Service Plugin StartService$)");
    EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
    // The opening bracket is at 0 and the stamp at 1 to 28, which puts the closing bracket at 29.
    EXPECT_EQ(lines[0].find(']', 1), 29u);  // a 28-character time stamp

    SYSTEMTIME now;
    GetLocalTime(&now);
    // The year follows the bracket and 24 characters of date and time, so it starts at 25.
    EXPECT_EQ(lines[0].substr(25, 4), std::to_string(now.wYear));
}

TEST_F(LoggerTest, LevelNamesAndMasks)
{
    // Single bits and 31 have names, while other mixtures such as 3 and 12 print an empty one. 33
    // is 32 + 1: the encrypt bit is left out of the naming and "error" remains.
    struct Case {
        int level;
        const char *name;
    } cases[] = {{1, "error"}, {2, "warn"}, {4, "info"}, {8, "debug"}, {16, "trace"},
                 {3, ""},      {31, "all"}, {33, "error"}, {12, ""}};
    TempDir dir;
    kt_test::StopLoggerFirst stop_first;
    std::string path = dir.file("levels.log");
    ASSERT_EQ(kt_log_init_ex(0, 31, 0, path.c_str(), nullptr, "app"), 0);
    // The level doubles as the line number, so that each record can be told apart in the file.
    for (const Case &c : cases)
        kt_log_msg(c.level, 0, "f", "fn", c.level, "m");
    kt_log_msg(0, 0, "f", "fn", 0, "level zero reaches nothing");
    kt_log_msg(32, 0, "f", "fn", 32, "neither does the encrypt bit alone");

    std::vector<std::string> lines = kt_test::read_lines(path);
    // Equal counts also prove that levels 0 and 32 wrote nothing, since neither shares a bit with
    // mask 31.
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string tail = std::string("Line: ") + std::to_string(cases[i].level) + " Level: " + cases[i].name + " :m";
        EXPECT_NE(lines[i].find(tail), std::string::npos) << lines[i];
        // The tail must end the line, so nothing may follow the message.
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }

    // A mask lets through only the levels it shares bits with.
    ASSERT_EQ(kt_log_set_file_mask(KT_LOG_ERROR | KT_LOG_WARN), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "filtered");
    kt_log_msg(KT_LOG_WARN, 0, "f", "fn", 1, "kept");
    kt_log_msg(3, 0, "f", "fn", 1, "several bits");
    lines = kt_test::read_lines(path);
    // Mask 3 stops info (4 & 3 is 0) and passes warn (2) and the mixed level 3, so two lines join
    // the nine from above.
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0] + 2);
    EXPECT_NE(lines[lines.size() - 2].find(":kept"), std::string::npos);
    // Two spaces stand before the colon because the level name between them is empty.
    EXPECT_NE(lines.back().find("Level:  :several bits"), std::string::npos);
}

TEST_F(LoggerTest, LineFeedsAndEmptyMessages)
{
    TempDir dir;
    kt_test::StopLoggerFirst stop_first;
    std::string path = dir.file("lf.log");
    ASSERT_EQ(kt_log_init_ex(0, 31, 31, path.c_str(), collect, "app"), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 7, "one\ntwo\n");
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 8, "%s", "");

    std::vector<std::string> lines = kt_test::read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    // Both line feeds became spaces, the final one too: 13 characters of level text plus the 8 of
    // "one two " make 21.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 21), "Level: info :one two ");
    // An empty message still gets its full header in the file.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 13), "Level: info :");

    ASSERT_EQ(received().size(), 1u);  // the empty message has nothing for the callback
    EXPECT_EQ(received()[0].text, "one two ");
    EXPECT_EQ(received()[0].level, KT_LOG_INFO);
}

TEST_F(LoggerTest, MissingArgumentsLogNothing)
{
    ASSERT_EQ(kt_log_init_ex(0, 0, 31, nullptr, collect, "app"), 0);
    kt_log_msg(KT_LOG_ERROR, 0, nullptr, "fn", 1, "x");
    kt_log_msg(KT_LOG_ERROR, 0, "f", nullptr, 1, "x");
    kt_log_msg(KT_LOG_ERROR, 0, "f", "fn", 1, nullptr);
    EXPECT_TRUE(received().empty());
    // A complete call still arrives, so the silence above came from the null arguments and not
    // from a stopped logger.
    kt_log_msg(KT_LOG_ERROR, 0, "f", "fn", 1, "x");
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(LoggerTest, FlaggedMessagesOnlyForEncryptingOutputs)
{
    // No path-tree name is recorded, so flagged messages are not exempt; and
    // with no key an encrypting output drops them.
    ASSERT_EQ(kt_log_init_ex(0, 0, 31, nullptr, collect, "app"), 0);
    // The second argument is the flag. Mask 31 lacks the encrypt bit, so the callback is a plain
    // output and a flagged message must not reach it.
    kt_log_msg(KT_LOG_INFO, 1, "f", "fn", 1, "flagged, plain output");
    EXPECT_TRUE(received().empty());

    // The added bit turns the callback into an encrypting output, which refuses unflagged messages
    // even when their level is in the mask.
    ASSERT_EQ(kt_log_set_callback_mask(31 | KT_LOG_ENCRYPT), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "unflagged, encrypting output");
    kt_log_msg(KT_LOG_INFO, 1, "f", "fn", 1, "flagged, encrypting output without a key");
    EXPECT_TRUE(received().empty());

    ASSERT_EQ(kt_log_set_callback_mask(31), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "plain");
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, "plain");
}

namespace {
int g_reentries = 0;
void logging_callback(int, const char *text)
{
    (void)text;
    // Counted before logging, so a nested call would show up as an extra count.
    ++g_reentries;
    kt_log_msg(KT_LOG_INFO, 0, "f", "cb", 1, "logged from the callback");
}
}  // namespace

TEST_F(LoggerTest, CallbackOnlyOnItsThreadAndNotReentered)
{
    ASSERT_EQ(kt_log_init_ex(0, 0, 31, nullptr, collect, "app"), 0);
    std::thread other([] { kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "from another thread"); });
    // Joining first makes sure the message has been handled before the list is checked.
    other.join();
    EXPECT_TRUE(received().empty());
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "from the registering thread");
    ASSERT_EQ(received().size(), 1u);

    // A callback that logs does not receive its own message, and is called
    // again afterwards.
    g_reentries = 0;
    ASSERT_EQ(kt_log_set_callback(logging_callback), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "first");
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "second");
    // Two messages give exactly two calls. The two nested messages would have raised the count had
    // they been delivered.
    EXPECT_EQ(g_reentries, 2);

    // The thread that registers last owns the callback.
    std::thread registrar([] { kt_log_set_callback(collect); });
    registrar.join();
    // The message from the registering thread is still in the list and would spoil the check
    // below.
    received().clear();
    // The callback is collect again, but it now belongs to the finished thread, so a message from
    // this one is not delivered.
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "registered elsewhere");
    EXPECT_TRUE(received().empty());
    ASSERT_EQ(kt_log_set_callback(nullptr), 0);
}

TEST_F(LoggerTest, LastErrorAppendsTheSystemText)
{
    ASSERT_EQ(kt_log_init_ex(0, 0, 31, nullptr, collect, "app"), 0);
    struct Case {
        DWORD code;
        const char *text;
    } cases[] = {{ERROR_FILE_NOT_FOUND, "Could not open"}, {ERROR_ACCESS_DENIED, nullptr}, {ERROR_SUCCESS, ""}};
    for (const Case &c : cases) {
        received().clear();
        // Set right before the call under test, because other system calls in between could
        // replace the error code.
        SetLastError(c.code);
        kt_log_last_error(KT_LOG_ERROR, "f", "fn", 2, c.text);
        ASSERT_EQ(received().size(), 1u);
        // A null text drops the prefix altogether, while an empty one still gives ": " before the
        // description.
        std::string expected = (c.text ? std::string(c.text) + ": " : std::string()) + os_text(c.code);
        // The callback receives one line, so line feeds in the system text turn into spaces.
        // Carriage returns are left as they are.
        for (char &ch : expected)
            if (ch == '\n')
                ch = ' ';
        EXPECT_EQ(received()[0].text, expected);
        EXPECT_EQ(received()[0].level, KT_LOG_ERROR);
    }

    // An error the system cannot describe: the failure is logged, then the
    // number stands in for the text.
    received().clear();
    // Bit 29 is set, which Windows reserves for application-defined codes, so the system has no
    // text for it. In decimal it is 536919791, the number expected below.
    SetLastError(0x2000BEEF);
    kt_log_last_error(KT_LOG_WARN, "f", "fn", 3, "odd");
    ASSERT_EQ(received().size(), 2u);
    // The failure record comes first because it is logged while the text is being looked up. It
    // has level error although the caller asked for warn.
    EXPECT_EQ(received()[0].level, KT_LOG_ERROR);
    // rfind with position 0 tests for a prefix. The number after it is left out of the comparison.
    EXPECT_EQ(received()[0].text.rfind("retrieving error string failed with errno=", 0), 0u) << received()[0].text;
    EXPECT_EQ(received()[1].text, "odd: OS returns error code 536919791");
    EXPECT_EQ(received()[1].level, KT_LOG_WARN);
}

TEST_F(LoggerTest, LastStrerrorResults)
{
    char buf[256];
    SetLastError(ERROR_FILE_NOT_FOUND);
    // No buffer or no room yields 0, the same result as success, so the return value does not tell
    // these cases apart.
    EXPECT_EQ(kt_last_strerror(nullptr, sizeof buf), 0);
    EXPECT_EQ(kt_last_strerror(buf, 0), 0);
    // Set again, since the calls above may have changed the last error.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kt_last_strerror(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), os_text(ERROR_FILE_NOT_FOUND));
    SetLastError(0x2000BEEF);
    // On failure the result is the error that was being described, not the one from the failed
    // lookup.
    EXPECT_EQ(kt_last_strerror(buf, sizeof buf), 0x2000BEEF);
    // Too small for the text: the error number comes back.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kt_last_strerror(buf, 3), ERROR_FILE_NOT_FOUND);
}

TEST_F(LoggerTest, CutRecordsStayTerminatedAndOnOneLine)
{
    TempDir dir;
    kt_test::StopLoggerFirst stop_first;
    std::string path = dir.file("cut.log");
    std::string longtext(5000, 'x');
    ASSERT_EQ(kt_log_init_ex(0, 31, 31, path.c_str(), collect, "app"), 0);
    // The line feed lies beyond the cut, so neither it nor "end" shows up in the record.
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "%s\nend", longtext.c_str());
    std::vector<std::string> lines = kt_test::read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    // 4095 characters and the terminator fill 4096 bytes.
    EXPECT_EQ(lines[0].size(), 4095u);
    EXPECT_EQ(lines[0].back(), 'x');
    ASSERT_EQ(received().size(), 1u);
    // The callback text is cut where the file record is. If the colon before the message were at
    // 150, 4095 - 150 - 1 = 3944 characters would remain.
    EXPECT_EQ(received()[0].text, longtext.substr(0, 4095 - lines[0].find(":xxx") - 1));

    // An application name that fills the record: the brackets and the colon
    // go only where room remains, and the record stays terminated.
    std::string longname(5000, 'n');
    ASSERT_EQ(kt_log_set_app_name(longname.c_str()), 0);
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "message");
    lines = kt_test::read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), 4095u);
    // Index 30, right after the stamp's closing bracket at 29, opens the application name.
    EXPECT_EQ(lines[1].substr(0, 31).back(), '[');
    // From 31 on the record holds nothing but the name, 4064 characters of it. The header and its
    // colons found no room.
    EXPECT_EQ(lines[1].find(':', 31), std::string::npos);
    EXPECT_EQ(lines[1].back(), 'n');
    EXPECT_EQ(received().size(), 1u);  // no room for the message: nothing for the callback
}

TEST(LogTimestamp, MillisecondsRoundToTheNearest)
{
    const unsigned long long epoch = 116444736000000000ULL;  // 1970-01-01 as a file time
    // File times count units of 100 ns, so 10000 make a millisecond and a remainder of 5000 rounds
    // up: 14999 past the epoch gives 1, 15000 gives 2. Times before the epoch give 0 instead of
    // wrapping around.
    struct Case {
        unsigned long long filetime;
        unsigned long long ms;
    } cases[] = {
        {0, 0},
        {epoch - 1, 0},
        {epoch, 0},
        {epoch + 4999, 0},
        {epoch + 5000, 1},
        {epoch + 14999, 1},
        {epoch + 15000, 2},
        {epoch + 1734567890123ULL * 10000 + 4999, 1734567890123ULL},
        {epoch + 1734567890123ULL * 10000 + 5000, 1734567890124ULL},
    };
    for (const Case &c : cases) {
        FILETIME ft;
        // FILETIME stores the 64-bit count as two 32-bit halves; the cast keeps the low one.
        ft.dwLowDateTime = static_cast<DWORD>(c.filetime);
        ft.dwHighDateTime = static_cast<DWORD>(c.filetime >> 32);
        EXPECT_EQ(filetime_to_unix_ms(&ft), c.ms) << c.filetime;
    }
}

TEST(LogTimestamp, LayoutAndRoom)
{
    // 2024-12-19 02:21:33.123 UTC; the text is local time, so the expected
    // date comes from the same local-time conversion.
    const unsigned long long ms = 1734574893123ULL;
    __time64_t secs = static_cast<__time64_t>(ms / 1000);
    char expected[64];
    // strftime has no milliseconds, so the 123 left over from ms / 1000 is written into the
    // format.
    std::strftime(expected, sizeof expected, "%a %b %d %H:%M:%S.123 %Y", _localtime64(&secs));

    char buf[64];
    // The filler makes it visible how far the formatter writes.
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(format_timestamp(ms, buf, sizeof buf), 28u);
    EXPECT_STREQ(buf, expected);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [0-3][0-9] )"
                                                              R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.123 2024)")))
        << buf;

    // Milliseconds always take three digits.
    ASSERT_EQ(format_timestamp(ms - 123 + 7, buf, sizeof buf), 28u);
    // Day, date and time take 19 characters, so the point is at index 19.
    EXPECT_EQ(std::string(buf).substr(19, 5), ".007 ");

    // Cut to the room given, terminated, with the count of what was copied.
    std::memset(buf, '#', sizeof buf);
    // Room for 10 means 9 characters and a terminator at index 9. The filler at index 10 must
    // survive.
    EXPECT_EQ(format_timestamp(ms, buf, 10), 9u);
    EXPECT_EQ(std::string(buf), std::string(expected).substr(0, 9));
    EXPECT_EQ(buf[10], '#');
}

namespace {
int g_first_calls = 0;
// Counts nothing, so if it stayed registered, the second message would be missing from
// g_first_calls.
void replaced_callback(int, const char *) {}
// Registers another callback while it runs: the logger puts this one back
// afterwards.
void replacing_callback(int, const char *)
{
    ++g_first_calls;
    kt_log_set_callback(replaced_callback);
}
}  // namespace

TEST_F(LoggerTest, CallbackRestoredAfterItRuns)
{
    ASSERT_EQ(kt_log_init_ex(0, 0, 31, nullptr, replacing_callback, "app"), 0);
    g_first_calls = 0;
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "first");
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "second");
    // The second message reached the first callback again, which shows that the replacement did
    // not outlast the call.
    EXPECT_EQ(g_first_calls, 2);
}
