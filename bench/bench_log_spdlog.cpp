// The peer a user would pick instead: spdlog's rotating file logger (the
// thread-safe sink, as the logger is), flushed after every record, with a
// pattern that gives the logger's line shape. Built only when the build
// found Debian's spdlog and fmt headers.
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <windows.h>

#include "bench_clock.h"

#include <memory>
#include <string>

// Records per second, or a negative value when spdlog threw.
double run_spdlog(const std::string &path, int records, const char *app, const char *pad)
{
    try {
        // A maximum no run reaches, as for the logger: no rotation.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 0x7FFFFFFF, 5);
        spdlog::logger logger(app, sink);
        logger.set_pattern("[%a %b %d %H:%M:%S.%e %Y][%n]Function: %! Thread Id: %t File: %s Line: %# Level: %l :%v");
        logger.set_level(spdlog::level::info);
        logger.flush_on(spdlog::level::trace);
        const spdlog::source_loc where{"bench_log", 59, "run_logger"};
        double t0 = seconds_now();
        for (int i = 0; i < records; i++)
            logger.log(where, spdlog::level::info, "record {} of the benchmark {}", i, pad);
        double t1 = seconds_now();
        return records / (t1 - t0);
    } catch (const spdlog::spdlog_ex &) {
        return -1;
    }
}
