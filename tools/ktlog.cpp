// ktlog: writes records through the support library's logger, to try out
// the log file, its rotation and the event-log output by hand.

#include "cli_number.h"
#include "kt_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "Usage: ktlog [options] MESSAGE\n"
    "\n"
    "Starts the logger, writes MESSAGE as COUNT records at one level, stops it.\n"
    "\n"
    "Options:\n"
    "  --file PATH           log file (full path; its directory must exist).\n"
    "                        Without it no file is written.\n"
    "  --mask LIST           levels the log file takes (default: all).\n"
    "  --eventlog-mask LIST  levels the event log takes (default: the --mask\n"
    "                        value; 'off' writes no events).\n"
    "  --max-size BYTES      rotate the file when it reaches BYTES (1 to\n"
    "                        4294967295; default 5000000). Old files are\n"
    "                        PATH.1 (newest) to PATH.5 (oldest).\n"
    "  --count N             number of records (default 1).\n"
    "  --app NAME            application name in each record and event source\n"
    "                        (default: ktlog).\n"
    "  --level NAME          level of the records: error, warn, info, debug or\n"
    "                        trace (default: info).\n"
    "  --encrypt             make the log file an encrypting output and flag the\n"
    "                        records: each is written encrypted (\"^\" and its\n"
    "                        Base64 text) below a key header that the built-in\n"
    "                        public key wraps; ktlogdecrypt reads them with the\n"
    "                        private key. Needs the signed crypto library in\n"
    "                        the predeploy folder. The event log gets none of\n"
    "                        them.\n"
    "  --help                this text.\n"
    "\n"
    "LIST: level names separated by commas: off, error, warn, info, debug,\n"
    "trace, all (e.g. error,warn). Options also take the form --name=VALUE;\n"
    "'--' ends the options.\n"
    "\n"
    "Problems the logger reports (a file that cannot be opened, a failed\n"
    "rotation) are printed on standard error. With --encrypt, binding the\n"
    "crypto library reports warnings of its own (names of the library's other\n"
    "interface version, the key header's size request): they are printed too,\n"
    "but only errors then change the exit status.\n"
    "\n"
    "Exit status: 0 done; 1 the logger failed or reported a problem;\n"
    "2 bad arguments.\n";

struct Level {
    const char *name;
    int value;
};

const Level kLevels[] = {
    {"off", KT_LOG_OFF},     {"error", KT_LOG_ERROR}, {"warn", KT_LOG_WARN}, {"info", KT_LOG_INFO},
    {"debug", KT_LOG_DEBUG}, {"trace", KT_LOG_TRACE}, {"all", KT_LOG_ALL},
};

bool level_value(const std::string &name, int *value)
{
    for (const Level &l : kLevels)
        if (name == l.name) {
            *value = l.value;
            return true;
        }
    return false;
}

bool parse_mask(const std::string &list, int *mask)
{
    int m = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int v;
        if (!level_value(name, &v))
            return false;
        m |= v;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *mask = m;
    return true;
}

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ktlog: %s\nTry 'ktlog --help'.\n", what.c_str());
    return 2;
}

// Set while ktlog logs its own records, so that only what the logger
// reports by itself is echoed.
bool g_own_record = false;
bool g_errors_only = false;
int g_problems = 0;

void report(int level, const char *text)
{
    if (g_own_record)
        return;
    if (level == KT_LOG_ERROR || !g_errors_only)
        g_problems++;
    // The system's error descriptions end in a carriage return and a blank.
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r'))
        t.pop_back();
    std::fprintf(stderr, "ktlog: %s: %s\n", level == KT_LOG_ERROR ? "error" : "warning", t.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string file, message, app = "ktlog";
    int file_mask = KT_LOG_ALL, eventlog_mask = -1, level = KT_LOG_INFO;
    unsigned long long count = 1, max_size = 0;
    bool have_message = false, options_done = false, encrypt = false;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (have_message)
                return usage_error("more than one MESSAGE: '" + arg + "' (quote a message with blanks)");
            message = arg;
            have_message = true;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--encrypt") {
            encrypt = true;
            continue;
        }
        std::string name = arg, value;
        size_t eq = arg.find('=');
        bool inline_value = eq != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static const char *const with_value[] = {"--file", "--mask", "--eventlog-mask", "--max-size",
                                                 "--count", "--app", "--level"};
        bool known = false;
        for (const char *o : with_value)
            known = known || name == o;
        if (!known)
            return usage_error("unknown option '" + name + "'");
        if (!inline_value) {
            if (i + 1 >= argc)
                return usage_error("option '" + name + "' needs a value");
            value = argv[++i];
        }

        if (name == "--file") {
            if (value.empty())
                return usage_error("--file needs a path");
            file = value;
        } else if (name == "--mask" || name == "--eventlog-mask") {
            int m;
            if (!parse_mask(value, &m))
                return usage_error("bad level list '" + value + "' for " + name);
            (name == "--mask" ? file_mask : eventlog_mask) = m;
        } else if (name == "--max-size") {
            if (!parse_number(value, 1, 0xFFFFFFFFull, &max_size))
                return usage_error("--max-size takes a number of bytes from 1 to 4294967295, not '" + value + "'");
        } else if (name == "--count") {
            if (!parse_number(value, 1, 100000000ull, &count))
                return usage_error("--count takes a number from 1 to 100000000, not '" + value + "'");
        } else if (name == "--app") {
            app = value;
        } else { // --level
            if (!level_value(value, &level) || level == KT_LOG_OFF || level == KT_LOG_ALL)
                return usage_error("--level takes error, warn, info, debug or trace, not '" + value + "'");
        }
    }
    if (!have_message)
        return usage_error("MESSAGE missing");
    if (eventlog_mask < 0)
        eventlog_mask = file_mask;
    if (encrypt) {
        file_mask |= KT_LOG_ENCRYPT;
        g_errors_only = true;
    }

    // Callback first, so that problems opening the file are seen; the file
    // is opened when the path is set.
    if (kt_log_init_ex(eventlog_mask, 0, KT_LOG_ERROR | KT_LOG_WARN, nullptr, report, app.c_str()) < 0) {
        std::fprintf(stderr, "ktlog: the logger did not start\n");
        return 1;
    }
    if ((max_size && kt_log_set_max_size(static_cast<unsigned int>(max_size)) != 0) ||
        (!file.empty() && kt_log_set_file(file.c_str()) != 0) || kt_log_set_file_mask(file_mask) != 0) {
        std::fprintf(stderr, "ktlog: the logger refused a setting\n");
        kt_log_free();
        return 1;
    }
    for (unsigned long long n = 0; n < count; n++) {
        g_own_record = true;
        kt_log_msg(level, encrypt ? 1 : 0, "ktlog", "main", __LINE__, "%s", message.c_str());
        g_own_record = false;
    }
    kt_log_free();
    return g_problems ? 1 : 0;
}
