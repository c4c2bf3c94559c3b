// Records per second through kt_log_msg to the log file, against a plain
// loop that formats a line of the same shape with snprintf and writes it
// with the same stream calls (fopen "a", fprintf, fflush, ftell).
//   bench_log [RECORDS] [ROUNDS]
// Exit 0 whether or not the target is met; 1 when a run went wrong.

#include "kt_log.h"

#include <windows.h>

#include "bench_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr double kTarget = 0.8;
const char kApp[] = "benchapp";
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

// Records per second, or a negative value when the run failed.
double run_logger(const std::string &path, int records)
{
    DeleteFileA(path.c_str());
    // File output only, and a maximum no run reaches: no rotation.
    if (kt_log_init_ex(0, KT_LOG_INFO, 0, path.c_str(), nullptr, kApp) != 0)
        return -1;
    kt_log_set_max_size(0x7FFFFFFFu);
    double t0 = seconds_now();
    for (int i = 0; i < records; i++)
        kt_log_msg(KT_LOG_INFO, 0, "bench_log", "run_logger", 59, "record %d of the benchmark %s", i, kPad);
    double t1 = seconds_now();
    kt_log_set_file_mask(0); // no shutdown record
    kt_log_free();
    if (count_lines(path) != records) {
        std::fprintf(stderr, "bench_log: logger file has %ld lines, want %d\n", count_lines(path), records);
        return -1;
    }
    return records / (t1 - t0);
}

// The same shape by hand: a time stamp from the clock per record, the
// header fields, the message; one formatted write, flush and position each.
double run_baseline(const std::string &path, int records)
{
    DeleteFileA(path.c_str());
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f)
        return -1;
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char line[4096];
    unsigned long long positions = 0;
    double t0 = seconds_now();
    for (int i = 0; i < records; i++) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        std::snprintf(line, sizeof line,
                      "[%s %s %02u %02u:%02u:%02u.%03u %04u][%s]Function: %s Thread Id: 0x%lX File: %s Line: %d "
                      "Level: %s :record %d of the benchmark %s",
                      days[st.wDayOfWeek % 7], months[(st.wMonth + 11) % 12], st.wDay, st.wHour, st.wMinute,
                      st.wSecond, st.wMilliseconds, st.wYear, kApp, "run_logger", GetCurrentThreadId(), "bench_log",
                      59, "info", i, kPad);
        std::fprintf(f, "%s\n", line);
        std::fflush(f);
        positions += static_cast<unsigned long>(std::ftell(f));
    }
    double t1 = seconds_now();
    std::fclose(f);
    if (positions == 0 || count_lines(path) != records) {
        std::fprintf(stderr, "bench_log: baseline file has %ld lines, want %d\n", count_lines(path), records);
        return -1;
    }
    return records / (t1 - t0);
}

// Microseconds for one taking and release of an unnamed Windows mutex, the
// kind of lock the logger takes twice per file record (its fields, then the
// write): under Wine each is a round trip to the wineserver.
double mutex_pair_us(int pairs)
{
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    if (!m)
        return -1;
    double t0 = seconds_now();
    for (int i = 0; i < pairs; i++) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    double t1 = seconds_now();
    CloseHandle(m);
    return (t1 - t0) * 1e6 / pairs;
}

long file_size(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA d;
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d) ? long(d.nFileSizeLow) : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
    const std::string logger_path = dir + "\\logger.log", baseline_path = dir + "\\baseline.log";

    // Alternating rounds, best of each: background noise only slows a run.
    double best_logger = 0, best_baseline = 0;
    bool ok = true;
    for (int r = 0; r < rounds && ok; r++) {
        double b = run_baseline(baseline_path, records);
        double l = run_logger(logger_path, records);
        ok = b > 0 && l > 0;
        best_baseline = std::max(best_baseline, b);
        best_logger = std::max(best_logger, l);
    }
    long logger_bytes = file_size(logger_path), baseline_bytes = file_size(baseline_path);
    DeleteFileA(logger_path.c_str());
    DeleteFileA(baseline_path.c_str());
    RemoveDirectoryA(dir.c_str());
    if (!ok)
        return 1;

    double ratio = best_logger / best_baseline;
    std::printf("records per run: %d, rounds: %d (best of each)\n", records, rounds);
    std::printf("line bytes: logger %.1f, baseline %.1f\n", double(logger_bytes) / records,
                double(baseline_bytes) / records);
    std::printf("logger:   %10.0f records/s\n", best_logger);
    std::printf("baseline: %10.0f records/s\n", best_baseline);
    std::printf("ratio:    %10.3f (target %.2f): %s\n", ratio, kTarget, ratio >= kTarget ? "PASS" : "BELOW TARGET");
    double pair = mutex_pair_us(records);
    std::printf("where the time goes: %.1f us per logger record, of which the logger lock (2 takings of "
                "%.1f us) %.1f us; %.1f us per baseline record\n",
                1e6 / best_logger, pair, 2 * pair, 1e6 / best_baseline);
    return 0;
}
