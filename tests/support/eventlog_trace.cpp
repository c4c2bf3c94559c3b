/*
 * Turns Wine's event-log trace into ReportedEvent records and undoes the escapes in the strings
 * Wine prints. A test takes mark() before it acts and passes the result to since(), which rereads
 * the trace and walks the lines past that offset. One event is put together from several lines,
 * joined by thread id because the lines of different threads can interleave. Nothing is kept
 * between calls, so the trace itself is the only state.
 */
#include "eventlog_trace.h"

#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace kt_test {
namespace {

std::string trace_path()
{
    // An unset and an empty variable both give an empty path, which available() reports as no
    // trace.
    const char *unix_path = std::getenv("KT_EVENTLOG_TRACE");
    if (!unix_path || !*unix_path)
        return std::string();
    return windows_path(unix_path);
}

// "0024:fixme:advapi:ReportEventW (CAFE4242,0x0001,...)": thread, class, channel, function, rest
bool split_line(const std::string &line, unsigned &thread, std::string &cls, std::string &channel,
                std::string &function, std::string &rest)
{
    size_t c1 = line.find(':');
    if (c1 == std::string::npos || c1 == 0)
        return false;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return false;
    size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string::npos)
        return false;
    size_t sp = line.find(' ', c3 + 1);
    if (sp == std::string::npos)
        return false;
    char *end = nullptr;
    // The id is hexadecimal without a prefix: "0024" becomes 36.
    thread = static_cast<unsigned>(std::strtoul(line.substr(0, c1).c_str(), &end, 16));
    cls = line.substr(c1 + 1, c2 - c1 - 1);
    channel = line.substr(c2 + 1, c3 - c2 - 1);
    function = line.substr(c3 + 1, sp - c3 - 1);
    rest = line.substr(sp + 1);
    return true;
}

std::vector<std::string> split_args(std::string s)
{
    std::vector<std::string> out;
    if (!s.empty() && s.front() == '(')
        s.erase(0, 1);
    // Cuts at the last parenthesis, so a "(nil)" among the arguments does not end the list early.
    size_t close = s.rfind(')');
    if (close != std::string::npos)
        s.erase(close);
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        // Empty fields are kept so that positions stay true to the call; even empty input yields
        // one empty element.
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Base 0 follows the prefix: "0x0010" gives 16, "10" gives 10.
unsigned long num(const std::string &s) { return std::strtoul(s.c_str(), nullptr, 0); }

}  // namespace

std::string unescape_wine_string(const std::string &quoted)
{
    std::string s = quoted;
    if (s.size() >= 2 && s[0] == 'L' && s[1] == '"')
        s.erase(0, 2);
    else if (!s.empty() && s[0] == '"')
        s.erase(0, 1);
    // Closing quote, possibly followed by Wine's "..." for a cut string.
    size_t q = s.rfind('"');
    // Drops just the quote and keeps what follows it: abc"... becomes abc..., and compare_events()
    // relies on those dots to recognise a cut string.
    if (q != std::string::npos)
        s = s.substr(0, q) + s.substr(q + 1);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is copied as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char e = s[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            // Takes up to four hex digits: \x0041 gives 'A', while \x20ac exceeds one byte and
            // gives '?'.
            size_t j = i + 1, n = 0;
            unsigned v = 0;
            while (j < s.size() && n < 4 && std::strchr("0123456789abcdefABCDEF", s[j])) {
                v = v * 16 + static_cast<unsigned>(std::strtoul(std::string(1, s[j]).c_str(), nullptr, 16));
                ++j, ++n;
            }
            out += static_cast<char>(v <= 0xff ? v : '?');
            // Stops on the last digit used, since the loop's ++i moves past it.
            i = j - 1;
            break;
        }
        default:
            if (e >= '0' && e <= '7') {  // octal escape
                unsigned v = 0;
                // Starts at i, not i + 1, because e is already the first digit: \101 gives 65,
                // 'A'.
                size_t j = i, n = 0;
                while (j < s.size() && n < 3 && s[j] >= '0' && s[j] <= '7')
                    v = v * 8 + static_cast<unsigned>(s[j++] - '0'), ++n;
                out += static_cast<char>(v);
                i = j - 1;
            } else {
                out += '\\';
                out += e;
            }
        }
    }
    return out;
}

bool EventTrace::available() { return !trace_path().empty(); }

// An offset into what read_file() returns, the same text since() indexes.
size_t EventTrace::mark() { return read_file(trace_path()).size(); }

std::vector<ReportedEvent> EventTrace::since(size_t from)
{
    std::vector<ReportedEvent> events;
    std::string all = read_file(trace_path());
    // A trace shorter than the mark yields no events instead of an out-of-range substr().
    if (from > all.size())
        from = all.size();
    // Starts empty on each call, so a source registered before the mark leaves its events with an
    // empty source.
    std::map<unsigned, std::string> source_of;   // per thread: last registered source
    std::map<unsigned, size_t> pending;          // per thread: event waiting for its string
    size_t pos = from;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = (nl == std::string::npos) ? all.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        unsigned thread;
        std::string cls, channel, function, rest;
        if (!split_line(line, thread, cls, channel, function, rest))
            continue;
        if (cls == "fixme" && channel == "advapi" && function == "RegisterEventSourceW") {
            // ((null),L"name"): stub
            size_t q = rest.find("L\"");
            size_t e = rest.rfind("\")");
            source_of[thread] = (q != std::string::npos && e != std::string::npos && e > q)
                                    ? unescape_wine_string(rest.substr(q, e - q + 1))
                                    : std::string();
        } else if (cls == "fixme" && channel == "advapi" && function == "ReportEventW") {
            // Keeps the text up to the "):" that ends the argument list, without the stub note
            // after it.
            std::vector<std::string> a = split_args(rest.substr(0, rest.find("):") + 1));
            ReportedEvent ev;
            ev.thread = thread;
            ev.source = source_of[thread];
            // Positions follow ReportEventW's parameters: 1 type, 2 category, 3 id, 5 string
            // count, 6 data size. With fewer fields the event is still recorded, with its
            // defaults.
            if (a.size() >= 7) {
                ev.type = static_cast<int>(num(a[1]));
                ev.category = static_cast<int>(num(a[2]));
                ev.id = num(a[3]);
                ev.strings = static_cast<int>(num(a[5]));
                ev.data_size = num(a[6]);
            }
            events.push_back(ev);
            // Holds the index plus one, so 0 can mean that no event is waiting. An index also
            // survives the vector growing, which a pointer would not.
            pending[thread] = events.size();
        } else if (channel == "eventlog" && function == "ReportEventW") {
            auto it = pending.find(thread);
            if (it != pending.end() && it->second > 0) {
                ReportedEvent &ev = events[it->second - 1];
                ev.channel = cls;
                ev.text = unescape_wine_string(rest);
                // The first string line completes the event; further ones on this thread are
                // ignored until its next ReportEventW.
                it->second = 0;
            }
        } else if (cls == "fixme" && channel == "advapi" && function == "DeregisterEventSource") {
            // Marks the thread's newest event alone; earlier ones keep their flag as it was.
            for (auto it = events.rbegin(); it != events.rend(); ++it)
                if (it->thread == thread) {
                    it->deregistered = true;
                    break;
                }
        }
    }
    return events;
}

}  // namespace kt_test
