// The logger's records as its event-log output hands them on, caught in the
// process: the logger runs with the event log as its only output and the
// event-log calls replaced by a recorder, so every record arrives whole
// (Wine's own trace cuts long strings) and with its header fields.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kt_log.h"
#include "kt_log_internal.h"
#include "log_record.h"
#include "test_support.h"

namespace kt_test {

// A record as a test expects it; the event type follows from the level.
inline LogRecord expected_record(const std::string &file, const std::string &function, int line,
                                 const std::string &level, const std::string &message)
{
    LogRecord r;
    r.file = file;
    r.function = function;
    r.line = line;
    r.level = level;
    r.type = level == "error" ? EVENTLOG_ERROR_TYPE : level == "warn" ? EVENTLOG_WARNING_TYPE : EVENTLOG_SUCCESS;
    r.message = message;
    return r;
}

class LogCapture {
public:
    // Starts the logger (stopping whatever ran before) with mask on the
    // event log and the recorder in place of the event-log calls.
    explicit LogCapture(int mask = KT_LOG_ALL)
    {
        kt_log_free();
        store().clear();
        static const kt_log_eventlog_api api = {fake_register, fake_report, fake_deregister};
        kt_log_eventlog_set_api(&api);
        started_ = kt_log_init_ex(mask, 0, 0, nullptr, nullptr, "kt_test");
    }
    ~LogCapture()
    {
        kt_log_free();
        kt_log_eventlog_set_api(nullptr);
        store().clear();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool ok() const { return started_ == 0; }

    // The records since the last take, oldest first.
    std::vector<LogRecord> take()
    {
        std::vector<LogRecord> out;
        out.swap(store());
        return out;
    }

private:
    static std::vector<LogRecord> &store()
    {
        static std::vector<LogRecord> records;
        return records;
    }

    static HANDLE WINAPI fake_register(LPCWSTR, LPCWSTR) { return reinterpret_cast<HANDLE>(0x100); }
    static BOOL WINAPI fake_deregister(HANDLE) { return TRUE; }
    static BOOL WINAPI fake_report(HANDLE, WORD type, WORD, DWORD, PSID, WORD count, DWORD, LPCWSTR *strings, LPVOID)
    {
        store().push_back(parse_record(type, count ? ansi(strings[0]) : std::string()));
        return TRUE;
    }

    int started_;
};

}  // namespace kt_test
