// Reads back the events a test reported, from Wine's event-log trace.
// The test must run under `wine-run --eventlog FILE` (kt_add_test EVENTLOG):
// Wine then writes, for every ReportEventW, one line with its arguments and
// one with its string, to FILE, which KT_EVENTLOG_TRACE names.
#pragma once

#include <string>
#include <vector>

namespace kt_test {

struct ReportedEvent {
    unsigned thread = 0;       // Wine thread id that reported it
    std::string source;        // source name given to RegisterEventSourceW
    int type = -1;             // EVENTLOG_*_TYPE
    int category = -1;
    unsigned long id = 0;      // event identifier
    int strings = -1;          // number of strings
    unsigned long data_size = 0;
    std::string channel;       // "err", "warn" or "trace": how Wine printed the string
    std::string text;          // the one string, unescaped (Wine cuts long ones with "...")
    bool deregistered = false; // DeregisterEventSource followed on the same thread
};

class EventTrace {
public:
    // False when the test does not run with the trace captured.
    static bool available();
    // Position to read from later: events reported after this call.
    static size_t mark();
    static std::vector<ReportedEvent> since(size_t mark);
};

// The event-log string text as Wine prints it: debugstr_w escapes undone.
std::string unescape_wine_string(const std::string &quoted);

}  // namespace kt_test
