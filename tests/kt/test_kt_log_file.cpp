// The logger's file output under Wine, on real files in the prefix's
// temporary folder: line format, flushing, rotation through five
// generations, rotation and open failures, and closing.

#include "kt_log.h"

#include "eventlog_trace.h"
#include "log_fixture.h"
#include "path_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

using kt_test::file_exists;
using kt_test::read_file;
using kt_test::read_lines;
using kt_test::collect;
using kt_test::hex_thread_id;
using kt_test::LoggerTest;
using kt_test::Received;
using kt_test::received;
using kt_test::TempDir;

const char kApp[] = "ktfile";

size_t count_prefix(const std::string &prefix)
{
    size_t n = 0;
    for (const Received &r : received())
        if (r.text.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

std::string regex_escape(const std::string &s)
{
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// One whole file line of a record logged on this thread; message is a regex.
std::regex record_regex(const std::string &function, const std::string &file, int line, const std::string &level,
                        const std::string &message, const std::string &app = kApp)
{
    return std::regex("\\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                      "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} [0-9]{4}\\]"
                      "\\[" + regex_escape(app) + "\\]Function: " + regex_escape(function) +
                      " Thread Id: 0x" + hex_thread_id() + " File: " + regex_escape(file) +
                      " Line: " + std::to_string(line) + " Level: " + level + " :" + message);
}

bool is_record(const std::string &line, const std::string &message)
{
    return std::regex_match(line, record_regex("f", "src", 42, "info", regex_escape(message)));
}

// Every record of these tests: same function, file, line and level.
void log_info(const char *message) { kt_log_msg(KT_LOG_INFO, 0, "src", "f", 42, "%s", message); }

// Declared after a row's TempDir: stops the logger (closing its file) before
// the directory is removed, even when an assertion ends the row early.
struct StopLogger {
    StopLogger() = default;
    StopLogger(const StopLogger &) = delete;
    StopLogger &operator=(const StopLogger &) = delete;
    ~StopLogger() { kt_log_free(); }
};

// The logger's own reports carry their function and line only in the
// record header, which the file (closed while it opens or rotates) and the
// callback (message alone) do not show: read them back from the event log
// when the test runs with the trace captured. Returns how many events since
// mark are that report.
size_t count_events(size_t mark, const std::string &function, int line, const std::string &level,
                    const std::string &message_prefix)
{
    const std::regex header("Function: " + function + "\nThread Id: 0x[0-9A-F]+\nFile: kt_log\nLine: " +
                            std::to_string(line) + "\nLevel: " + level + "\n\n" +
                            regex_escape(message_prefix) + "[^]*");
    size_t n = 0;
    for (const kt_test::ReportedEvent &e : kt_test::EventTrace::since(mark))
        if (std::regex_match(e.text, header))
            n++;
    return n;
}

std::string gen(const std::string &path, int i) { return path + "." + std::to_string(i); }

size_t disk_size(const std::string &path) { return read_file(path).size(); }

class LogFile : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        path_ = dir_.file("app.log");
    }

    // Logger running with the file output alone, at mask 31, on path_.
    void start(unsigned int max_size, const char *path = nullptr)
    {
        ASSERT_EQ(kt_log_init(), 0);
        ASSERT_EQ(kt_log_set_app_name(kApp), 0);
        ASSERT_EQ(kt_log_set_max_size(max_size), 0);
        ASSERT_EQ(kt_log_set_file_mask(KT_LOG_ALL), 0);
        ASSERT_EQ(kt_log_set_file(path ? path : path_.c_str()), 0);
    }

    // Also a callback output on this thread, registered before the file
    // opens, so it sees what opening and rotating report.
    void start_with_callback(unsigned int max_size, const char *path = nullptr)
    {
        ASSERT_EQ(kt_log_init(), 0);
        ASSERT_EQ(kt_log_set_app_name(kApp), 0);
        ASSERT_EQ(kt_log_set_max_size(max_size), 0);
        ASSERT_EQ(kt_log_set_callback_mask(KT_LOG_ALL), 0);
        ASSERT_EQ(kt_log_set_callback(collect), 0);
        ASSERT_EQ(kt_log_set_eventlog_mask(KT_LOG_ERROR | KT_LOG_WARN), 0);
        ASSERT_EQ(kt_log_set_file_mask(KT_LOG_ALL), 0);
        ASSERT_EQ(kt_log_set_file(path ? path : path_.c_str()), 0);
    }

    // Bytes on disk of one record "m<digits>" of the given length, logged by
    // this thread (the time stamp always has 28 characters).
    size_t line_size(size_t message_length)
    {
        TempDir probe;
        StopLogger stop;
        std::string p = probe.file("probe.log");
        EXPECT_EQ(kt_log_init_ex(0, KT_LOG_INFO, 0, p.c_str(), nullptr, kApp), 0);
        log_info(std::string(message_length, 'x').c_str());
        kt_log_set_file_mask(0); // keeps the shutdown record out
        kt_log_free();
        return read_file(p).size();
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(LogFile, AppendsOneCrlfLinePerRecordInTheRecordFormat)
{
    ASSERT_TRUE(kt_test::write_file(path_, "earlier line\r\n"));
    start(1000000);
    kt_log_msg(KT_LOG_INFO, 0, "src", "f", 42, "message %d", 1);
    kt_log_msg(KT_LOG_WARN, 0, "ServiceUtil", "ServiceStart", 7, "two\nlines");
    kt_log_msg(KT_LOG_ERROR, 0, "kt_path", "create_path", 1234, "%s", "");
    kt_log_msg(KT_LOG_ERROR | KT_LOG_WARN, 0, "src", "f", 1, "multi-bit");

    std::string raw = read_file(path_);
    // Text mode: every line feed on disk is preceded by a carriage return.
    for (size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1))
        ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare line feed at " << i;
    ASSERT_EQ(raw.substr(raw.size() - 2), "\r\n");

    std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(std::regex_match(lines[1], record_regex("f", "src", 42, "info", "message 1"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], record_regex("ServiceStart", "ServiceUtil", 7, "warn", "two lines")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], record_regex("create_path", "kt_path", 1234, "error", ""))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], record_regex("f", "src", 1, "", "multi-bit"))) << lines[4];
    // The time stamp is exactly 28 characters between the first brackets.
    EXPECT_EQ(lines[1].find("]["), 29u);
}

TEST_F(LogFile, EachRecordIsOnDiskBeforeTheNextCall)
{
    start(1000000);
    for (int i = 0; i < 5; i++) {
        std::string m = "flushed " + std::to_string(i);
        log_info(m.c_str());
        std::vector<std::string> lines = read_lines(path_);
        ASSERT_EQ(lines.size(), size_t(i + 1));
        EXPECT_TRUE(is_record(lines.back(), m)) << lines.back();
    }
}

// Records of equal size s; the file is rotated once its size reaches the
// maximum, and the next record starts a new file.
TEST_F(LogFile, RotatesWhenTheSizeReachesTheMaximum)
{
    const size_t s = line_size(4);
    ASSERT_GT(s, 100u);
    struct Row {
        const char *name;
        size_t max;
        size_t records;
        std::vector<size_t> gen1;    // records in P.1 (1-based)
        std::vector<size_t> current; // records in P
    } rows[] = {
        {"exactly the maximum rotates", 2 * s, 3, {1, 2}, {3}},
        {"one byte short of the maximum waits a record", 2 * s + 1, 3, {1, 2, 3}, {}},
        {"one byte past the maximum rotates", 2 * s - 1, 3, {1, 2}, {3}},
        {"smaller than one record rotates every record", 10, 1, {1}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        StopLogger stop;
        std::string p = d.file("rot.log");
        start(static_cast<unsigned int>(r.max), p.c_str());
        for (size_t i = 1; i <= r.records; i++)
            log_info(("m" + std::to_string(1000 + i).substr(1)).c_str());

        std::vector<std::string> g1 = read_lines(gen(p, 1));
        std::vector<std::string> cur = read_lines(p);
        ASSERT_EQ(g1.size(), r.gen1.size());
        for (size_t i = 0; i < g1.size(); i++)
            EXPECT_TRUE(is_record(g1[i], "m" + std::to_string(1000 + r.gen1[i]).substr(1))) << g1[i];
        ASSERT_EQ(cur.size(), r.current.size());
        for (size_t i = 0; i < cur.size(); i++)
            EXPECT_TRUE(is_record(cur[i], "m" + std::to_string(1000 + r.current[i]).substr(1))) << cur[i];
        // After a rotation the new file exists at once, empty until written.
        EXPECT_TRUE(file_exists(p));
        EXPECT_FALSE(file_exists(gen(p, 2)));
        kt_log_free();
    }
}

TEST_F(LogFile, MaximumSmallerThanARecordKeepsTheLastFiveRecords)
{
    start_with_callback(10);
    for (int i = 1; i <= 8; i++)
        log_info(("tiny " + std::to_string(i)).c_str());
    // P.1 newest .. P.5 oldest, one record each; the current file is new.
    for (int g = 1; g <= 5; g++) {
        std::vector<std::string> lines = read_lines(gen(path_, g));
        ASSERT_EQ(lines.size(), 1u) << "generation " << g;
        EXPECT_TRUE(is_record(lines[0], "tiny " + std::to_string(9 - g))) << lines[0];
    }
    EXPECT_FALSE(file_exists(gen(path_, 6)));
    EXPECT_TRUE(file_exists(path_));
    EXPECT_EQ(read_file(path_), "");
    // Rotation itself reported nothing.
    for (const Received &r : received())
        EXPECT_EQ(r.text.rfind("tiny ", 0), 0u) << r.text;
}

TEST_F(LogFile, ExistingFileAtTheMaximumIsRotatedBeforeOpening)
{
    struct Row {
        const char *name;
        size_t existing; // bytes already in P
        bool rotated;
    } rows[] = {
        {"at the maximum", 100000, true},
        {"above the maximum", 150000, true},
        {"below the maximum", 99999, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        StopLogger stop;
        std::string p = d.file("old.log");
        std::string old(r.existing, 'o');
        ASSERT_TRUE(kt_test::write_file(p, old));
        start(100000, p.c_str());
        if (r.rotated) {
            EXPECT_EQ(read_file(gen(p, 1)), old);
            EXPECT_EQ(read_file(p), ""); // opened before the first record
        } else {
            EXPECT_FALSE(file_exists(gen(p, 1)));
            EXPECT_EQ(read_file(p), old);
        }
        log_info("first");
        if (r.rotated) {
            std::vector<std::string> lines = read_lines(p);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(is_record(lines[0], "first")) << lines[0];
        } else {
            // The old text had no line end of its own: the record starts a
            // line below it, never glued on. That brought the file past the
            // maximum, so it moved on.
            std::vector<std::string> lines = read_lines(gen(p, 1));
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], old);
            EXPECT_TRUE(is_record(lines[1], "first")) << lines[1];
            EXPECT_EQ(read_file(p), "");
        }
        kt_log_free();
    }
}

// A file of size bytes (sparse: it costs no disk), its last byte a line end.
bool make_large_file(const std::string &path, unsigned long long size)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size - 1);
    DWORD n = 0;
    bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && WriteFile(h, "\n", 1, &n, nullptr) && n == 1;
    CloseHandle(h);
    return ok;
}

// Sizes past 2 and 4 GiB: the size at opening and the position after a
// write are compared whole, neither wrapped nor unread.
TEST_F(LogFile, FilesPastTwoAndFourGibibytesRotateAtTheirMaximum)
{
    const unsigned long long gib = 1ull << 30;
    struct Row {
        const char *name;
        unsigned long long existing;
        unsigned int max;
        bool rotated_at_opening;
    } rows[] = {
        {"4 GiB + 100 bytes under the default maximum", 4 * gib + 100, 5000000, true},
        {"2.2 GB just below a larger maximum", 2200000000ull, 2200000100u, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        StopLogger stop;
        std::string p = d.file("large.log");
        ASSERT_TRUE(make_large_file(p, r.existing));
        start(r.max, p.c_str());
        EXPECT_EQ(file_exists(gen(p, 1)), r.rotated_at_opening);
        log_info("a record longer than the hundred bytes left below the maximum");
        // Either way the large file is P.1 now: rotated away before the
        // record, or with the record that passed its maximum.
        std::vector<std::string> lines = read_lines(p);
        if (r.rotated_at_opening) {
            EXPECT_EQ(kt_test::file_size(gen(p, 1)), r.existing);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(is_record(lines[0], "a record longer than the hundred bytes left below the maximum"));
        } else {
            EXPECT_GT(kt_test::file_size(gen(p, 1)), r.existing + 100) << "not rotated after the write past the maximum";
            EXPECT_EQ(lines.size(), 0u);
        }
        kt_log_free();
        DeleteFileA(gen(p, 1).c_str());
        DeleteFileA(p.c_str());
    }
}

// Pre-existing generations with distinct contents; a rotation at opening
// shows where each content went.
TEST_F(LogFile, RotationShiftsGenerationsAndClosesGapsByOneStep)
{
    struct Row {
        const char *name;
        std::vector<int> present;   // 0 is P itself
        std::vector<int> after_src; // content of P.1..P.5 after: source generation, -1 none
    } rows[] = {
        {"gap at P.2", {0, 1, 3}, {0, 1, -1, 3, -1}},
        {"all five: oldest deleted", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}},
        {"only P", {0}, {0, -1, -1, -1, -1}},
        {"gaps at P.1 and P.4", {0, 2, 3, 5}, {0, -1, 2, 3, -1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        StopLogger stop;
        std::string p = d.file("g.log");
        auto content = [](int g) { return "content of generation " + std::to_string(g) + "\r\n"; };
        for (int g : r.present)
            ASSERT_TRUE(kt_test::write_file(g == 0 ? p : gen(p, g), content(g)));
        start(10, p.c_str()); // P is above the maximum: rotated at opening
        for (int g = 1; g <= 5; g++) {
            SCOPED_TRACE("P." + std::to_string(g));
            int src = r.after_src[g - 1];
            if (src < 0) {
                EXPECT_FALSE(file_exists(gen(p, g)));
            } else {
                EXPECT_EQ(read_file(gen(p, g)), content(src));
            }
        }
        EXPECT_EQ(read_file(p), "");
        kt_log_free();
    }
}

// A file held open by another process (read access, sharing read and write
// but not delete, as a viewer or backup tool holds it): it cannot be moved or
// deleted until the process lets go.
class HeldFile {
public:
    explicit HeldFile(const std::string &path)
    {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &to_child_, &sa, 0) || !CreatePipe(&from_child_, &child_out, &sa, 0))
            return;
        SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in;
        si.hStdOutput = child_out;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string cmd = "\"" + kt_test::windows_path(HOLD_FILE_EXE) + "\" \"" + path + "\"";
        PROCESS_INFORMATION pi = {};
        if (CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
        }
        CloseHandle(child_in);
        CloseHandle(child_out);
        char buf[8] = {};
        DWORD n = 0;
        held_ = process_ && ReadFile(from_child_, buf, 5, &n, nullptr) && n == 5 && std::string(buf, 5) == "held\n";
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile() { release(); }
    bool held() const { return held_; }
    // Ends the holding process (its input closes) and waits for it.
    void release()
    {
        if (to_child_) {
            CloseHandle(to_child_);
            to_child_ = nullptr;
        }
        if (process_) {
            WaitForSingleObject(process_, 30000);
            CloseHandle(process_);
            process_ = nullptr;
        }
        if (from_child_) {
            CloseHandle(from_child_);
            from_child_ = nullptr;
        }
        held_ = false;
    }

private:
    HANDLE to_child_ = nullptr, from_child_ = nullptr, process_ = nullptr;
    bool held_ = false;
};

// A file that cannot be moved (P itself, or a generation in the middle of
// the shift) fails the rotation without destroying any generation: nothing
// moves, P stays in use with the warning, and a stuck file is not tried
// again at every record but only after another maximum's worth was written.
// Once the holder lets go, the next try rotates normally.
TEST_F(LogFile, StuckFileDestroysNoGenerationAndIsNotRetriedAtEveryRecord)
{
    const size_t s = line_size(4);
    const size_t max = 8 * s;
    struct Row {
        const char *name;
        int held;                 // the generation held open; 0 is P
        std::vector<int> present; // generations present besides P
    } rows[] = {
        {"P held, two generations", 0, {1, 2}},
        {"P held, all five generations", 0, {1, 2, 3, 4, 5}},
        // The moves made before the held generation refused are undone;
        // the oldest, set aside first, comes back too.
        {"P.2 held, four generations", 2, {1, 2, 3, 4}},
        {"P.3 held, all five generations", 3, {1, 2, 3, 4, 5}},
        {"P.5 held, all five generations", 5, {1, 2, 3, 4, 5}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        StopLogger stop;
        received().clear();
        std::string p = d.file("stuck.log");
        auto content = [](int g) { return "content of generation " + std::to_string(g) + "\r\n"; };
        const std::string old(max, 'o');
        ASSERT_TRUE(kt_test::write_file(p, old + "\r\n"));
        for (int g : r.present)
            ASSERT_TRUE(kt_test::write_file(gen(p, g), content(g)));
        auto generations_unchanged = [&] {
            for (int g = 1; g <= 5; g++) {
                SCOPED_TRACE("P." + std::to_string(g));
                bool present = std::find(r.present.begin(), r.present.end(), g) != r.present.end();
                if (present) {
                    EXPECT_EQ(read_file(gen(p, g)), content(g));
                } else {
                    EXPECT_FALSE(file_exists(gen(p, g)));
                }
            }
            EXPECT_FALSE(file_exists(p + ".rotating"));
            EXPECT_FALSE(file_exists(p + ".dropping"));
        };
        const std::string warning = "Log Rotating failed, keep using the original file " + p + ".";

        HeldFile holder(r.held == 0 ? p : gen(p, r.held));
        ASSERT_TRUE(holder.held());
        ASSERT_FALSE(DeleteFileA((r.held == 0 ? p : gen(p, r.held)).c_str())) << "not held against deletion";
        start_with_callback(static_cast<unsigned int>(max), p.c_str());
        generations_unchanged();
        std::vector<std::string> lines = read_lines(p);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], old);
        EXPECT_TRUE(std::regex_match(lines[1], record_regex("open_logfile", "kt_log", 1071, "warn",
                                                            regex_escape(warning))))
            << lines[1];
        EXPECT_EQ(count_prefix(warning), 1u);

        // Records up to another maximum's worth: no retry, nothing moves.
        int n = 0;
        while (disk_size(p) + s < 2 * max && n < 50)
            log_info(("m" + std::to_string(1000 + ++n).substr(1)).c_str());
        ASSERT_GT(n, 1);
        EXPECT_EQ(count_prefix(warning), 1u) << "retried before another maximum's worth was written";
        generations_unchanged();

        // Past it: tried once more, still held, still nothing moves.
        while (count_prefix(warning) == 1 && n < 60)
            log_info(("m" + std::to_string(1000 + ++n).substr(1)).c_str());
        EXPECT_EQ(count_prefix(warning), 2u);
        generations_unchanged();
        EXPECT_EQ(read_lines(p)[0], old);

        // Let go: the next try rotates, shifting every generation by one.
        holder.release();
        const int before = n;
        while (read_file(gen(p, 1)).empty() || read_file(gen(p, 1)) == content(1)) {
            if (n - before > 20)
                break;
            log_info(("m" + std::to_string(1000 + ++n).substr(1)).c_str());
        }
        EXPECT_EQ(count_prefix(warning), 2u);
        EXPECT_EQ(read_lines(gen(p, 1))[0], old);
        for (int g : r.present) {
            if (g < 5) {
                EXPECT_EQ(read_file(gen(p, g + 1)), content(g)) << "generation " << g;
            }
        }
        EXPECT_FALSE(file_exists(p + ".rotating"));
        EXPECT_FALSE(file_exists(p + ".dropping"));
        kt_log_free();
    }
}

// Every name rotation makes from the path (P.1 to P.5 and the names it sets
// P and the oldest aside under) must fit the 4096-byte buffer uncut: a path
// cut to fit would give names that collide, and rotation would move one onto
// another. A path too long is refused and the file in use stays in use.
TEST_F(LogFile, PathWhoseRotationNamesDoNotFitIsRefused)
{
    const size_t kLongestSuffix = std::string(".rotating").size();
    const size_t kLongestPath = 4095 - kLongestSuffix;
    auto path_of = [&](size_t length) {
        std::string p = dir_.file("");
        return p + std::string(length - p.size(), 'x');
    };
    start(1000000);
    log_info("before");
    struct Row {
        size_t length;
        int result;
    } rows[] = {{4095, -1}, {4094, -1}, {4093, -1}, {kLongestPath + 1, -1}, {kLongestPath, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.length);
        std::string p = path_of(r.length);
        ASSERT_EQ(p.size(), r.length);
        EXPECT_EQ(kt_log_set_file(p.c_str()), r.result);
        if (r.result == 0) {
            // Taken: back to the file of this test for the next rows.
            ASSERT_EQ(kt_log_set_file(path_.c_str()), 0);
        }
        log_info(("after " + std::to_string(r.length)).c_str());
    }
    std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(is_record(lines[0], "before")) << lines[0];
    EXPECT_TRUE(is_record(lines[1], "after 4095")) << lines[1];
    EXPECT_TRUE(is_record(lines[5], "after " + std::to_string(kLongestPath))) << lines[5];
    // Nothing was made under the long names.
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(dir_.file("*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "app.log"}));
    kt_log_free();
    EXPECT_EQ(kt_log_init_ex(0, KT_LOG_INFO, 0, path_of(4095).c_str(), nullptr, kApp), -1);
}

// A first move that fails (onto a directory) leaves every file in place.
TEST_F(LogFile, FailedFirstMoveLeavesAllGenerations)
{
    ASSERT_TRUE(kt_test::write_file(path_, "current\r\n"));
    ASSERT_TRUE(kt_test::write_file(gen(path_, 4), "four\r\n"));
    ASSERT_TRUE(CreateDirectoryA(gen(path_, 5).c_str(), nullptr));
    start_with_callback(5);
    EXPECT_EQ(read_file(gen(path_, 4)), "four\r\n");
    EXPECT_EQ(GetFileAttributesA(gen(path_, 5).c_str()) & FILE_ATTRIBUTE_DIRECTORY, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "current");
    EXPECT_TRUE(std::regex_match(
        lines[1], record_regex("open_logfile", "kt_log", 1071, "warn",
                               regex_escape("Log Rotating failed, keep using the original file " + path_ + "."))))
        << lines[1];
    EXPECT_EQ(count_prefix("Could not delete log file: "), 1u);
}

// The oldest generation cannot be deleted: reported, and the rest shifts.
TEST_F(LogFile, FailedDeleteOfTheOldestDoesNotStopTheRotation)
{
    struct Row {
        const char *name;
        bool directory; // else a read-only file
    } rows[] = {{"P.5 is a directory", true}, {"P.5 is read-only", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        StopLogger stop;
        std::string p = d.file("del.log");
        received().clear();
        ASSERT_TRUE(kt_test::write_file(p, "zero\r\n"));
        ASSERT_TRUE(kt_test::write_file(gen(p, 1), "one\r\n"));
        ASSERT_TRUE(kt_test::write_file(gen(p, 2), "two\r\n"));
        if (r.directory) {
            ASSERT_TRUE(CreateDirectoryA(gen(p, 5).c_str(), nullptr));
        } else {
            ASSERT_TRUE(kt_test::write_file(gen(p, 5), "five\r\n"));
            ASSERT_TRUE(SetFileAttributesA(gen(p, 5).c_str(), FILE_ATTRIBUTE_READONLY));
        }
        size_t mark = kt_test::EventTrace::mark();
        start_with_callback(5, p.c_str());
        ASSERT_TRUE(kt_test::EventTrace::available()) << "run through kt_add_test(... EVENTLOG)";
        EXPECT_EQ(count_events(mark, "rotate_logfile", 976, "error", "Could not delete log file: "), 1u);
        EXPECT_EQ(read_file(gen(p, 1)), "zero\r\n");
        EXPECT_EQ(read_file(gen(p, 2)), "one\r\n");
        EXPECT_EQ(read_file(gen(p, 3)), "two\r\n");
        EXPECT_FALSE(file_exists(gen(p, 4)));
        EXPECT_TRUE(file_exists(gen(p, 5)));
        if (!r.directory) {
            EXPECT_EQ(read_file(gen(p, 5)), "five\r\n");
        }
        EXPECT_EQ(read_file(p), "");

        ASSERT_EQ(count_prefix("Could not delete log file: "), 1u);
        for (const Received &m : received()) {
            if (m.text.rfind("Could not delete log file: ", 0) == 0) {
                EXPECT_EQ(m.level, KT_LOG_ERROR);
                // ": " and the operating system's own words follow.
                EXPECT_GT(m.text.size(), std::string("Could not delete log file: ").size() + 2) << m.text;
            }
        }
        EXPECT_EQ(count_prefix("Log Rotating failed"), 0u);
        kt_log_free();
    }
}

// A file that cannot be opened: each record tries once, reports once
// through the other outputs, and nothing reopens in a loop.
TEST_F(LogFile, UnopenableFileReportsOncePerRecord)
{
    std::string bad = dir_.path() + "\\missing\\app.log";
    size_t mark = kt_test::EventTrace::mark();
    start_with_callback(1000000, bad.c_str());
    const std::string prefix = "Could not open the log file: ";
    EXPECT_EQ(count_prefix(prefix), 1u); // the opening at kt_log_set_file
    const int records = 4;
    for (int i = 0; i < records; i++)
        log_info("lost");
    EXPECT_EQ(count_prefix(prefix), size_t(1 + records));
    ASSERT_TRUE(kt_test::EventTrace::available()) << "run through kt_add_test(... EVENTLOG)";
    EXPECT_EQ(count_events(mark, "open_logfile", 1047, "error", prefix), size_t(1 + records));
    EXPECT_EQ(count_prefix("lost"), size_t(records));
    for (const Received &m : received()) {
        if (m.text.rfind(prefix, 0) == 0) {
            EXPECT_EQ(m.level, KT_LOG_ERROR);
            EXPECT_GT(m.text.size(), prefix.size() + 2) << m.text;
            // The description's line feed became a blank; nothing is split.
            EXPECT_EQ(m.text.find('\n'), std::string::npos);
        }
    }
    EXPECT_FALSE(file_exists(dir_.path() + "\\missing"));
    // Once the directory exists, the next record opens the file.
    ASSERT_TRUE(CreateDirectoryA((dir_.path() + "\\missing").c_str(), nullptr));
    log_info("found");
    std::vector<std::string> lines = read_lines(bad);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_record(lines[0], "found")) << lines[0];
}

TEST_F(LogFile, NoPathCreatesNoFileAndReportsNothing)
{
    char old_cwd[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(sizeof old_cwd, old_cwd), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.path().c_str()));
    ASSERT_EQ(kt_log_init_ex(0, KT_LOG_ALL, KT_LOG_ALL, nullptr, collect, kApp), 0);
    log_info("nowhere");
    kt_log_set_file_mask(KT_LOG_INFO);
    log_info("still nowhere");
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].text, "nowhere");
    EXPECT_EQ(received()[1].text, "still nowhere");
    kt_log_free();
    SetCurrentDirectoryA(old_cwd);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir_.path() + "\\*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        std::string n = fd.cFileName;
        EXPECT_TRUE(n == "." || n == "..") << "unexpected file " << n;
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

TEST_F(LogFile, SettingAPathWithANonZeroMaskOpensAtOnce)
{
    ASSERT_EQ(kt_log_init(), 0);
    ASSERT_EQ(kt_log_set_file(path_.c_str()), 0);
    EXPECT_FALSE(file_exists(path_)); // mask 0: not opened
    ASSERT_EQ(kt_log_set_file_mask(KT_LOG_ERROR), 0);
    EXPECT_TRUE(file_exists(path_));

    // A new path closes the old file and opens the new one at once.
    std::string other = dir_.file("other.log");
    ASSERT_EQ(kt_log_set_file(other.c_str()), 0);
    EXPECT_TRUE(file_exists(other));
    EXPECT_TRUE(MoveFileA(path_.c_str(), dir_.file("moved.log").c_str())) << "old file still open";
    kt_log_msg(KT_LOG_ERROR, 0, "src", "f", 42, "to other");
    EXPECT_EQ(read_file(dir_.file("moved.log")), "");
    EXPECT_EQ(read_lines(other).size(), 1u);

    // Through kt_log_init_ex as well, before any record.
    kt_log_free();
    std::string third = dir_.file("third.log");
    ASSERT_EQ(kt_log_init_ex(0, KT_LOG_INFO, 0, third.c_str(), nullptr, kApp), 0);
    EXPECT_TRUE(file_exists(third));
    EXPECT_EQ(read_file(third), "");
}

TEST_F(LogFile, MaskZeroClosesTheFileAndWritesNothingMore)
{
    start(1000000);
    log_info("before");
    ASSERT_EQ(kt_log_set_file_mask(0), 0);
    log_info("while off");
    kt_log_msg(KT_LOG_ERROR, 0, "src", "f", 42, "error while off");
    // Closed: the file can be renamed while the logger runs.
    std::string moved = dir_.file("moved.log");
    ASSERT_TRUE(MoveFileA(path_.c_str(), moved.c_str())) << "file still open, error " << GetLastError();
    std::vector<std::string> lines = read_lines(moved);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_record(lines[0], "before")) << lines[0];
    EXPECT_FALSE(file_exists(path_));

    // Back on: the file is opened again (anew, at the path).
    ASSERT_EQ(kt_log_set_file_mask(KT_LOG_INFO), 0);
    log_info("again");
    lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_record(lines[0], "again")) << lines[0];
}

TEST_F(LogFile, MaxSizeZeroIsRefusedAndTheLimitStays)
{
    EXPECT_EQ(kt_log_set_max_size(100), -1); // stopped
    const size_t s = line_size(4);
    start(static_cast<unsigned int>(2 * s));
    EXPECT_EQ(kt_log_set_max_size(0), -1);
    for (int i = 1; i <= 3; i++)
        log_info(("m" + std::to_string(1000 + i).substr(1)).c_str());
    EXPECT_EQ(read_lines(gen(path_, 1)).size(), 2u);
    EXPECT_EQ(read_lines(path_).size(), 1u);
}

TEST_F(LogFile, InitExWithAnEmptyPathStopsTheLogger)
{
    struct Row {
        const char *name;
        bool running_before;
    } rows[] = {{"from stopped", false}, {"from running", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.running_before) {
            ASSERT_EQ(kt_log_init(), 0);
        }
        EXPECT_EQ(kt_log_init_ex(0, KT_LOG_ALL, 0, "", nullptr, kApp), -1);
        EXPECT_EQ(kt_log_set_max_size(100), -1) << "logger still running";
        EXPECT_EQ(kt_log_init(), 0) << "logger still running";
        kt_log_free();
    }
}

// File mask 4|32 without a crypto library: the file opens but gets no key
// header; plain messages stay out of it and flagged ones cannot be written,
// which the file tells once.
TEST_F(LogFile, EncryptingFileWithoutCryptoGetsOnlyTheLossNotice)
{
    // Whatever another program left in the predeploy folder (the crypto
    // tests and the main job put the library there) is taken away.
    std::string program_files = kt_test::shell_folder(CSIDL_PROGRAM_FILES);
    ASSERT_FALSE(program_files.empty());
    std::string library = program_files + "\\Corvex\\Corvex Tidelink Wayfarer\\tcorvexcrypto.dll";
    DeleteFileA(library.c_str());
    ASSERT_FALSE(file_exists(library));
    ASSERT_EQ(kt_log_init(), 0);
    ASSERT_EQ(kt_log_set_app_name(kApp), 0);
    ASSERT_EQ(kt_log_set_callback_mask(KT_LOG_ALL), 0);
    ASSERT_EQ(kt_log_set_callback(collect), 0);
    ASSERT_EQ(kt_log_set_eventlog_mask(KT_LOG_ERROR), 0);
    ASSERT_EQ(kt_log_set_file(path_.c_str()), 0);
    size_t mark = kt_test::EventTrace::mark();
    ASSERT_EQ(kt_log_set_file_mask(KT_LOG_INFO | KT_LOG_ENCRYPT), 0);
    ASSERT_TRUE(kt_test::EventTrace::available()) << "run through kt_add_test(... EVENTLOG)";
    EXPECT_EQ(count_events(mark, "open_logfile", 1064, "error", "Failed to log key info"), 1u);

    EXPECT_TRUE(file_exists(path_));
    ASSERT_EQ(count_prefix("Failed to log key info"), 1u);
    for (const Received &m : received()) {
        if (m.text == "Failed to log key info") {
            EXPECT_EQ(m.level, KT_LOG_ERROR);
        }
    }

    log_info("plain");
    kt_log_msg(KT_LOG_INFO, 1, "src", "f", 42, "%s", "secret");
    kt_log_msg(KT_LOG_INFO, 1, "src", "f", 42, "%s", "another secret");
    // The loss is told in the file once, in plain text, without the text.
    std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], record_regex("kt_log_encrypt_text", "kt_log", 1830, "warn",
                                                        regex_escape(kt_test::lost_record_notice()))))
        << lines[0];
    EXPECT_EQ(count_prefix("plain"), 1u);  // the plain callback still has it
    EXPECT_EQ(count_prefix("secret"), 0u); // flagged: plain outputs never
    EXPECT_EQ(count_prefix("another secret"), 0u);
    EXPECT_EQ(count_prefix(kt_test::lost_record_notice()), 1u);
}

TEST_F(LogFile, FreeClosesTheFile)
{
    start(1000000);
    log_info("last");
    // Open by the logger: no delete sharing, so it cannot be removed yet.
    EXPECT_FALSE(DeleteFileA(path_.c_str()));
    kt_log_free();
    std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_record(lines[0], "last"));
    EXPECT_TRUE(std::regex_match(lines[1], record_regex("kt_log_free", "kt_log", 436, "info", "Logging system shutdown")))
        << lines[1];
    std::string moved = dir_.file("renamed.log");
    EXPECT_TRUE(MoveFileA(path_.c_str(), moved.c_str())) << GetLastError();
    EXPECT_TRUE(DeleteFileA(moved.c_str())) << GetLastError();
}

}  // namespace
