// The logger's two outputs against loops that do the same work by hand, in
// one run:
//  - the file output, flush per record, against (a) a plain loop that
//    formats a line of the same shape with snprintf and writes it with the
//    same stream calls (fopen "a", fprintf, fflush, ftell); (b) the same
//    loop also taking and releasing an unnamed Windows mutex as often per
//    record as the logger does (counted, not assumed); (c) spdlog's rotating
//    file logger, flush on every record, when the build found its headers;
//  - the event-log output (the logger with only its event-log mask) against
//    (a) a loop making the same three event-log calls per record with a text
//    of the same shape; (b) the same loop also taking and releasing the
//    mutex as often per record as the logger does.
//   bench_log [RECORDS] [ROUNDS]
// Exit 0 whether or not a target is met; 1 when a run went wrong.

#include "kt_log.h"
#include "kt_log_internal.h"

#include <windows.h>

#include "bench_clock.h"
#include "bench_report.h"
#include "tpeloractrl_messages.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#ifdef KT_BENCH_SPDLOG
double run_spdlog(const std::string &path, int records, const char *app, const char *pad);
#endif

namespace {

constexpr double kTarget = 0.95;
const char kApp[] = "benchapp";
const wchar_t kAppW[] = L"benchapp";
const char kPad[] = "with some text to give it the length of a usual message";

long count_lines(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    long n = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        n += c == '\n';
    std::fclose(f);
    return n;
}

bool lines_are(const std::string &path, int records, const char *who)
{
    long n = count_lines(path);
    if (n == records)
        return true;
    std::fprintf(stderr, "bench_log: %s file has %ld lines, want %d\n", who, n, records);
    return false;
}

void log_records(int records)
{
    for (int i = 0; i < records; i++)
        kt_log_msg(KT_LOG_INFO, 0, "bench_log", "run_logger", 59, "record %d of the benchmark %s", i, kPad);
}

// Records per second, or a negative value when the run failed.
double run_logger(const std::string &path, int records)
{
    DeleteFileA(path.c_str());
    // File output only, and a maximum no run reaches: no rotation.
    if (kt_log_init_ex(0, KT_LOG_INFO, 0, path.c_str(), nullptr, kApp) != 0)
        return -1;
    kt_log_set_max_size(0x7FFFFFFFu);
    double t0 = seconds_now();
    log_records(records);
    double t1 = seconds_now();
    kt_log_set_file_mask(0); // no shutdown record
    kt_log_free();
    return lines_are(path, records, "logger") ? records / (t1 - t0) : -1;
}

void take_and_release(HANDLE m, int times)
{
    for (int k = 0; k < times; k++) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
}

// The same shape by hand: a time stamp from the clock per record, the
// header fields, the message; one formatted write, flush and position each;
// with `takings` > 0 also that many takings and releases of a mutex where
// the logger takes its lock: the first after the time stamp, the last held
// over the write, any others between. Each taking is a wineserver round
// trip under Wine, whose cost depends on what comes between them.
double run_baseline(const std::string &path, int records, int takings)
{
    DeleteFileA(path.c_str());
    FILE *f = std::fopen(path.c_str(), "a");
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    if (!f || !m) {
        if (f)
            std::fclose(f);
        return -1;
    }
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char line[4096];
    unsigned long long positions = 0;
    double t0 = seconds_now();
    for (int i = 0; i < records; i++) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        take_and_release(m, std::min(takings, 1));
        std::snprintf(line, sizeof line,
                      "[%s %s %02u %02u:%02u:%02u.%03u %04u][%s]Function: %s Thread Id: 0x%lX File: %s Line: %d "
                      "Level: %s :record %d of the benchmark %s",
                      days[st.wDayOfWeek % 7], months[(st.wMonth + 11) % 12], st.wDay, st.wHour, st.wMinute,
                      st.wSecond, st.wMilliseconds, st.wYear, kApp, "run_logger", GetCurrentThreadId(), "bench_log",
                      59, "info", i, kPad);
        take_and_release(m, takings - 2);
        if (takings > 1)
            WaitForSingleObject(m, INFINITE);
        std::fprintf(f, "%s\n", line);
        std::fflush(f);
        positions += static_cast<unsigned long>(std::ftell(f));
        if (takings > 1)
            ReleaseMutex(m);
    }
    double t1 = seconds_now();
    std::fclose(f);
    CloseHandle(m);
    if (positions == 0 || !lines_are(path, records, "baseline"))
        return -1;
    return records / (t1 - t0);
}

// Records per second through the logger with only the event-log mask set.
double run_logger_eventlog(int records)
{
    if (kt_log_init_ex(KT_LOG_INFO, 0, 0, nullptr, nullptr, kApp) != 0)
        return -1;
    double t0 = seconds_now();
    log_records(records);
    double t1 = seconds_now();
    kt_log_set_eventlog_mask(0); // no shutdown event
    kt_log_free();
    return records / (t1 - t0);
}

// The event the logger reports for a record, by hand: the whole record
// composed, since the logger makes it whichever outputs take it, with the
// runtime calls the logger is required to make for it (the system time as
// a file time, the local time, strftime, the runtime's own formatter); its
// header and message widened and reported under the same source, type,
// category and id. The takings come where the logger's do: the first after
// the time stamp, the others after the widening.
double run_eventlog_loop(int records, int takings)
{
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    if (!m)
        return -1;
    char text[4096];
    static wchar_t wtext[4096];
    int failed = 0;
    double t0 = seconds_now();
    for (int i = 0; i < records; i++) {
        SYSTEMTIME st;
        FILETIME ft;
        GetSystemTime(&st);
        SystemTimeToFileTime(&st, &ft);
        const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        const __time64_t secs = static_cast<__time64_t>((ticks - 116444736000000000ULL) / 10000000ULL);
        const struct tm *local = _localtime64(&secs);
        char when[29], year[5];
        if (!local || !std::strftime(when, sizeof when, "%a %b %d %H:%M:%S", local) ||
            !std::strftime(year, sizeof year, "%Y", local))
            return -1;
        take_and_release(m, std::min(takings, 1));
        int stamp = _snprintf(text, sizeof text, "[%s.%03u %s][%s]", when, unsigned(ticks / 10000 % 1000), year, kApp);
        int n = _snprintf(text + stamp, sizeof text - stamp,
                          "Function: %s\nThread Id: 0x%lX\nFile: %s\nLine: %d\nLevel: %s\n\nrecord %d of the benchmark %s",
                          "run_logger", GetCurrentThreadId(), "bench_log", 59, "info", i, kPad);
        MultiByteToWideChar(CP_ACP, 0, text + stamp, n + 1, wtext, 4096);
        take_and_release(m, takings - 1);
        HANDLE log = RegisterEventSourceW(nullptr, kAppW);
        LPCWSTR strings[1] = {wtext};
        failed += !log || !ReportEventW(log, EVENTLOG_SUCCESS, TPELORA_CATEGORY_PLUGIN, TPELORA_MSG_RECORD, nullptr, 1,
                                        0, strings, nullptr);
        DeregisterEventSource(log);
    }
    double t1 = seconds_now();
    CloseHandle(m);
    return failed ? -1 : records / (t1 - t0);
}

// Events counted through the import table while one output logs.
volatile LONG g_reports;

BOOL WINAPI counting_report(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCWSTR *, LPVOID);
void *g_report_next; // the real function

BOOL WINAPI counting_report(HANDLE log, WORD type, WORD category, DWORD id, PSID sid, WORD count, DWORD size,
                            LPCWSTR *strings, LPVOID data)
{
    InterlockedIncrement(&g_reports);
    return reinterpret_cast<decltype(&ReportEventW)>(g_report_next)(log, type, category, id, sid, count,
                                                                                 size, strings, data);
}

struct Counted {
    double waits = -1, reports = -1;
};

// Mutex waits (and events) per record of an output started by `start`.
Counted count_per_record(bool (*start)(const std::string &), const std::string &path, int records)
{
    Counted c;
    if (!start(path))
        return c;
    bench::WaitCount waits;
    bench::ImportCount reports("advapi32.dll", "ReportEventW", reinterpret_cast<void *>(counting_report));
    g_report_next = reports.original();
    g_reports = 0;
    log_records(records);
    if (waits.ok())
        c.waits = double(waits.calls()) / records;
    if (reports.ok())
        c.reports = double(g_reports) / records;
    return c;
}

bool start_file(const std::string &path)
{
    DeleteFileA(path.c_str());
    return kt_log_init_ex(0, KT_LOG_INFO, 0, path.c_str(), nullptr, kApp) == 0;
}

bool start_eventlog(const std::string &)
{
    return kt_log_init_ex(KT_LOG_INFO, 0, 0, nullptr, nullptr, kApp) == 0;
}

void stop_logger()
{
    kt_log_set_file_mask(0);
    kt_log_set_eventlog_mask(0);
    kt_log_free();
}

// Steps per second, a step on its own in a loop.
double rate_of(int n, const std::function<void()> &step)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++)
        step();
    return n / (seconds_now() - t0);
}

}  // namespace

int main(int argc, char **argv)
{
    int records = argc > 1 ? std::atoi(argv[1]) : 4000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    if (records <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_log [RECORDS] [ROUNDS]\n");
        return 2;
    }

    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    std::string dir = std::string(tmp) + "kt_bench_" + std::to_string(GetCurrentProcessId());
    if (!CreateDirectoryA(dir.c_str(), nullptr)) {
        std::fprintf(stderr, "bench_log: cannot make %s\n", dir.c_str());
        return 1;
    }
    const std::string logger_path = dir + "\\logger.log", baseline_path = dir + "\\baseline.log",
                      locked_path = dir + "\\locked.log", spdlog_path = dir + "\\spdlog.log";

    // How often the logger takes its lock per record, for (b) and the
    // event-log loop's second form.
    const int probe = std::min(records, 1000);
    Counted file_counts = count_per_record(start_file, logger_path, probe);
    stop_logger();
    Counted event_counts = count_per_record(start_eventlog, logger_path, probe);
    stop_logger();
    DeleteFileA(logger_path.c_str());
    if (file_counts.waits < 0 || event_counts.waits < 0) {
        std::fprintf(stderr, "bench_log: the logger's mutex waits could not be counted\n");
        RemoveDirectoryA(dir.c_str());
        return 1;
    }
    if (event_counts.reports >= 0 && event_counts.reports != 1.0) {
        std::fprintf(stderr, "bench_log: %.2f events per record, want 1\n", event_counts.reports);
        RemoveDirectoryA(dir.c_str());
        return 1;
    }
    const int file_takings = int(std::lround(file_counts.waits));
    const int event_takings = int(std::lround(event_counts.waits));

    bench::Rounds file;
    int logger = file.add([&] { return run_logger(logger_path, records); });
    int plain = file.add([&] { return run_baseline(baseline_path, records, 0); });
    int locked = file.add([&] { return run_baseline(locked_path, records, file_takings); });
#ifdef KT_BENCH_SPDLOG
    int peer = file.add([&] {
        DeleteFileA(spdlog_path.c_str());
        double r = run_spdlog(spdlog_path, records, kApp, kPad);
        return r > 0 && lines_are(spdlog_path, records, "spdlog") ? r : -1;
    });
#endif
    bench::Rounds events;
    int ev_logger = events.add([&] { return run_logger_eventlog(records); });
    int ev_loop = events.add([&] { return run_eventlog_loop(records, 0); });
    int ev_locked = events.add([&] { return run_eventlog_loop(records, event_takings); });

    // Where a record's time goes: the logger's steps each on its own, in
    // the same rounds.
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    int pairs = file.add([&] { return rate_of(records, [&] { take_and_release(m, 1); }); });
    char stamp[64];
    int logger_stamps = file.add([&] {
        return rate_of(records, [&] {
            SYSTEMTIME st;
            FILETIME ft;
            GetSystemTime(&st);
            SystemTimeToFileTime(&st, &ft);
            format_timestamp(filetime_to_unix_ms(&ft), stamp, sizeof stamp);
        });
    });
    int loop_stamps = file.add([&] {
        return rate_of(records, [&] {
            SYSTEMTIME st;
            GetLocalTime(&st);
            std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u %04u", st.wHour, st.wMinute, st.wSecond,
                          st.wMilliseconds, st.wYear);
        });
    });
    const std::string write_path = dir + "\\write.log";
    int writes = file.add([&] {
        DeleteFileA(write_path.c_str());
        FILE *f = std::fopen(write_path.c_str(), "a");
        if (!f)
            return -1.0;
        const std::string line(200, 'x'); // about a record's length
        double r = rate_of(records, [&] {
            std::fprintf(f, "%s\n", line.c_str());
            std::fflush(f);
            (void)std::ftell(f);
        });
        std::fclose(f);
        DeleteFileA(write_path.c_str());
        return r;
    });

    bool ok = file.run(rounds) && events.run(rounds);
    CloseHandle(m);
    long bytes[4] = {};
    const std::string *paths[4] = {&logger_path, &baseline_path, &locked_path, &spdlog_path};
    for (int i = 0; i < 4; i++) {
        WIN32_FILE_ATTRIBUTE_DATA d;
        bytes[i] = GetFileAttributesExA(paths[i]->c_str(), GetFileExInfoStandard, &d) ? long(d.nFileSizeLow) : 0;
        DeleteFileA(paths[i]->c_str());
    }
    RemoveDirectoryA(dir.c_str());
    if (!ok)
        return 1;
    const double pair = 1e6 / file.best(pairs), logger_stamp = 1e6 / file.best(logger_stamps),
                 loop_stamp = 1e6 / file.best(loop_stamps), write = 1e6 / file.best(writes);

    const double us_logger = 1e6 / file.best(logger), us_plain = 1e6 / file.best(plain);
    std::printf("records per run: %d, rounds: %d (best of each)\n", records, rounds);
    std::printf("line bytes: logger %.1f, loop %.1f", double(bytes[0]) / records, double(bytes[1]) / records);
#ifdef KT_BENCH_SPDLOG
    std::printf(", spdlog %.1f", double(bytes[3]) / records);
#endif
    std::printf("\nmutex takings per record (counted): file output %.2f, event-log output %.2f\n", file_counts.waits,
                event_counts.waits);
    const double us_locked = 1e6 / file.best(locked);
    std::printf("where a file record's time goes (us): logger %.2f = lock %d x %.2f + time stamp %.2f + write, flush "
                "and position %.2f + the rest %.2f\n",
                us_logger, file_takings, pair, logger_stamp, write,
                us_logger - file_takings * pair - logger_stamp - write);
    std::printf("  loop (a) %.2f = time stamp %.2f + write, flush and position %.2f + the rest %.2f\n", us_plain,
                loop_stamp, write, us_plain - loop_stamp - write);
    std::printf("  loop (b) %.2f: the logger's own work beyond it %.2f\n", us_locked, us_logger - us_locked);
    const double us_ev = 1e6 / events.best(ev_logger), us_ev_loop = 1e6 / events.best(ev_loop),
                 us_ev_locked = 1e6 / events.best(ev_locked);
    std::printf("where an event record's time goes (us): logger %.2f = lock %d x %.2f + time stamp %.2f + the rest "
                "%.2f\n",
                us_ev, event_takings, pair, logger_stamp, us_ev - event_takings * pair - logger_stamp);
    std::printf("  loop (a) %.2f, loop (b) %.2f: the logger's own work beyond it %.2f\n", us_ev_loop, us_ev_locked,
                us_ev - us_ev_locked);

    const char *kFile = "logger file output";
    bench::row(kFile, "(a) snprintf + fprintf + fflush loop", file.best(plain), "records/s");
    bench::row(kFile, "(b) loop + " + std::to_string(file_takings) + " mutex takings", file.best(locked),
               "records/s");
#ifdef KT_BENCH_SPDLOG
    bench::row(kFile, "(c) spdlog rotating file, flush each", file.best(peer), "records/s");
#endif
    bench::row_rate(kFile, "kt_log_msg, file mask", file.best(logger), "records/s", "(a)", file.ratio(logger, plain), 0);
    bench::row_rate(kFile, "kt_log_msg, file mask", file.best(logger), "records/s", "(b)", file.ratio(logger, locked),
                    kTarget);
#ifdef KT_BENCH_SPDLOG
    bench::row_rate(kFile, "kt_log_msg, file mask", file.best(logger), "records/s", "(c)", file.ratio(logger, peer), 0);
#endif
    const char *kEvent = "logger event-log output";
    bench::row(kEvent, "(a) loop of the 3 event-log calls", events.best(ev_loop), "records/s");
    bench::row(kEvent, "(b) loop + " + std::to_string(event_takings) + " mutex takings", events.best(ev_locked),
               "records/s");
    // Against (b), which takes the lock as often as the output's steps do:
    // under Wine the three event-log calls store nothing and cost less than
    // one taking, so (a) shows the lock's cost, not the output's.
    bench::row_rate(kEvent, "kt_log_msg, event-log mask", events.best(ev_logger), "records/s", "(a)",
                    events.ratio(ev_logger, ev_loop), 0);
    bench::row_rate(kEvent, "kt_log_msg, event-log mask", events.best(ev_logger), "records/s", "(b)",
                    events.ratio(ev_logger, ev_locked), kTarget);
    return 0;
}
