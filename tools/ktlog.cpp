// ktlog: writes records through the support library's logger, to try out
// the log file, its rotation and the event-log output by hand.

#include "check_reason.h"
#include "cli_number.h"
#include "cli_options.h"
#include "cli_text.h"
#include "dll_search.h"
#include "kt_file_verify_win.h"
#include "kt_log.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: ktlog [options] MESSAGE\n"
    "\n"
    "Starts the logger, writes MESSAGE as COUNT records at one level, stops it.\n"
    "\n"
    "Options:\n"
    "  --file PATH           log file (full path, C:\\... or \\\\server\\...; its\n"
    "                        directory must exist).\n"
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
    "  -v, --verbose         with --encrypt, also print the warnings and errors of\n"
    "                        binding the crypto library.\n"
    "  --help                this text.\n"
    "\n"
    "LIST: level names separated by commas: off, error, warn, info, debug,\n"
    "trace, all (e.g. error,warn). Options also take the form --name=VALUE;\n"
    "'--' ends the options.\n"
    "\n"
    "Problems the logger reports (a file that cannot be opened, a failed\n"
    "rotation) are printed on standard error. With --encrypt, binding the\n"
    "crypto library reports warnings of its own (names of the library's other\n"
    "interface version, the key header's size request): only -v prints them,\n"
    "and only errors change the exit status. When the library cannot be used,\n"
    "one line says where it was looked for and why it was not taken.\n"
    "\n"
    "The path, MESSAGE and NAME reach the support library in the ANSI code\n"
    "page; one with characters that code page cannot express is refused.\n"
    "\n"
    "Exit status: 0 done; 1 the logger failed or reported a problem;\n"
    "2 bad arguments (or ones the support library cannot take).\n";

struct Level {
    const char *name;
    int value;
};

// One table serves both the level lists and --level. "off" and "all" are here for the lists; wmain
// refuses them for --level, where a record needs one real level.
const Level kLevels[] = {
    {"off", KT_LOG_OFF},     {"error", KT_LOG_ERROR}, {"warn", KT_LOG_WARN}, {"info", KT_LOG_INFO},
    {"debug", KT_LOG_DEBUG}, {"trace", KT_LOG_TRACE}, {"all", KT_LOG_ALL},
};

// The match is exact and case-sensitive, so "Info" is not found. When nothing matches, *value
// keeps what it held.
bool level_value(const std::string &name, int *value)
{
    for (const Level &l : kLevels)
        if (name == l.name) {
            *value = l.value;
            return true;
        }
    return false;
}

// Combines the named levels bit by bit and stores the result only once the whole list has parsed,
// so a bad list leaves *mask alone. An empty name matches no level, which makes an empty list,
// "error,,warn" and a trailing comma fail.
bool parse_mask(const std::string &list, int *mask)
{
    int m = 0;
    size_t start = 0;
    for (;;) {
        // For "error,warn" the first pass finds the comma at 5, takes "error" and moves start to
        // 6; the second finds no comma and takes the rest, "warn".
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int v;
        if (!level_value(name, &v))
            return false;
        m |= v;
        if (comma == std::string::npos)
            break;
        // After a trailing comma start equals the list's size. substr still allows that and gives
        // an empty name, which the next pass refuses.
        start = comma + 1;
    }
    *mask = m;
    return true;
}

// Returns the exit status for bad arguments, so that wmain can print and leave in one return
// statement.
int usage_error(const std::wstring &what)
{
    put_line(stderr, L"ktlog: " + what + L"\nTry 'ktlog --help'.");
    return 2;
}

// Set while ktlog logs its own records, so that only what the logger
// reports by itself is seen.
bool g_own_record = false;
// With --encrypt the records are kept, and only shown with -v: binding the
// crypto library warns at every run, and its failure is summed up in one
// line at the end.
bool g_encrypt = false;
bool g_verbose = false;
int g_problems = 0;
std::vector<CheckRecord> g_records;
// What was printed: the logger reports a file it cannot open at every try
// (when the path is set and again at the first record), the user needs it once.
std::set<std::string> g_printed;

void report(int level, const char *text)
{
    if (g_own_record)
        return;
    CheckRecord r = check_record(level, text);
    if (g_encrypt)
        g_records.push_back(r);
    if (level != KT_LOG_ERROR && level != KT_LOG_WARN)
        return;
    if (level == KT_LOG_ERROR || !g_encrypt)
        g_problems++;
    if ((!g_encrypt || g_verbose) && g_printed.insert(std::to_string(level) + r.text).second)
        put_line(stderr, std::wstring(L"ktlog: ") + (level == KT_LOG_ERROR ? L"error: " : L"warning: ") +
                             from_ansi(r.text));
}

// The text between start and the last end in a record, or nothing.
bool between(const std::string &text, const std::string &start, const std::string &end, std::string &out)
{
    // Searching from the back lets a path contain the end text itself. With start "unable to load
    // (" (16 characters) and end "): ", a path of 8 characters puts e at 24, and substr(16, 8)
    // returns it.
    size_t e = text.rfind(end);
    // The test e < start.size() rejects an end that lies inside the start text; without it the
    // unsigned subtraction below would wrap to a huge length.
    if (text.compare(0, start.size(), start) != 0 || e == std::string::npos || e < start.size())
        return false;
    out = text.substr(start.size(), e - start.size());
    return true;
}

// One line for a failed --encrypt run: where the crypto library was looked
// for and why it was not taken, or else the first error.
std::wstring encrypt_failure()
{
    std::string path, head;
    DWORD code = 0;
    for (const CheckRecord &r : g_records) {
        if (r.level == KT_LOG_ERROR && between(r.text, "Corvex predeploy directory corrupt (", ")", path))
            return L"--encrypt needs the crypto library in the predeploy folder " + from_ansi(path) +
                   L", which does not exist";
        if (r.level == KT_LOG_ERROR && between(r.text, "unable to open (", ") for verification: ", path) &&
            trailing_code(r.text, head, code))
            return L"--encrypt needs the crypto library, looked for at " + from_ansi(path) + L": " +
                   system_text(code);
        if (r.level == KT_LOG_ERROR && between(r.text, "file signature invalid, not loading library (", ").", path))
            return L"--encrypt: the crypto library " + from_ansi(path) + L" was refused: " +
                   refusal_reason(last_reason(), g_records, from_ansi(path), from_ansi(kt_file_verify_publisher()),
                                  kt_file_verify_default_killdate());
        if (r.level == KT_LOG_WARN && between(r.text, "unable to load (", "): ", path))
            return L"--encrypt: the crypto library " + from_ansi(path) + L" did not load: " + with_error_text(r.text);
    }
    for (const CheckRecord &r : g_records)
        if (r.level == KT_LOG_ERROR)
            return L"error: " + with_error_text(r.text);
    return L"error: no reason reported";
}

// A drive and a root ("C:\\x", "C:/x") or a UNC name ("\\\\server\\share"):
// no current folder or current drive takes part.
bool full_path(const std::wstring &p)
{
    auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (p.size() >= 3 && ((p[0] | 0x20) >= L'a' && (p[0] | 0x20) <= L'z') && p[1] == L':' && slash(p[2]))
        return true;
    return p.size() >= 3 && slash(p[0]) && slash(p[1]) && !slash(p[2]);
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    restrict_dll_search();
    std::wstring file, message, app = L"ktlog";
    int file_mask = KT_LOG_ALL, eventlog_mask = -1, level = KT_LOG_INFO;
    unsigned long long count = 1, max_size = 0;
    bool have_message = false;

    int stop = walk_arguments(
        argc, argv,
        {{L"--help", false}, {L"--encrypt", false}, {L"--file", true}, {L"--mask", true}, {L"--eventlog-mask", true},
         {L"--max-size", true}, {L"--count", true}, {L"--app", true}, {L"--level", true}},
        true, g_verbose,
        [&](const std::wstring &arg) {
            if (have_message)
                return usage_error(L"more than one MESSAGE: '" + arg + L"' (quote a message with blanks)");
            message = arg;
            have_message = true;
            return -1;
        },
        [&](const std::wstring &name, const std::wstring &value) {
            if (name == L"--help") {
                put(stdout, from_ansi(kUsage));
                return 0;
            }
            if (name == L"--encrypt") {
                g_encrypt = true;
                return -1;
            }
            // Level names and numbers are ASCII; anything else fails to parse.
            std::string narrow;
            to_ansi(value, narrow);
            if (name == L"--file") {
                if (value.empty())
                    return usage_error(L"--file needs a path");
                // A relative path would be taken from wherever the logger's
                // process stands, which a service does not choose.
                if (!full_path(value))
                    return usage_error(L"--file needs a full path (such as C:\\Logs\\app.log), not '" + value + L"'");
                file = value;
            } else if (name == L"--mask" || name == L"--eventlog-mask") {
                int m;
                if (!parse_mask(narrow, &m))
                    return usage_error(L"bad level list '" + value + L"' for " + name);
                (name == L"--mask" ? file_mask : eventlog_mask) = m;
            } else if (name == L"--max-size") {
                if (!parse_number(narrow, 1, 0xFFFFFFFFull, &max_size))
                    return usage_error(L"--max-size takes a number of bytes from 1 to 4294967295, not '" + value + L"'");
            } else if (name == L"--count") {
                if (!parse_number(narrow, 1, 100000000ull, &count))
                    return usage_error(L"--count takes a number from 1 to 100000000, not '" + value + L"'");
            } else if (name == L"--app") {
                app = value;
            } else { // --level
                if (!level_value(narrow, &level) || level == KT_LOG_OFF || level == KT_LOG_ALL)
                    return usage_error(L"--level takes error, warn, info, debug or trace, not '" + value + L"'");
            }
            return -1;
        },
        usage_error);
    if (stop >= 0)
        return stop;
    if (!have_message)
        return usage_error(L"MESSAGE missing");
    if (eventlog_mask < 0)
        eventlog_mask = file_mask;
    if (g_encrypt)
        file_mask |= KT_LOG_ENCRYPT;

    // The support library takes ANSI strings: a name the code page has no
    // exact form for would reach it as another name.
    std::string afile, amessage, aapp;
    std::wstring refused = !to_ansi(file, afile)         ? not_in_ansi(L"path", file)
                           : !to_ansi(message, amessage) ? not_in_ansi(L"message", message)
                           : !to_ansi(app, aapp)         ? not_in_ansi(L"application name", app)
                                                         : std::wstring();
    if (!refused.empty()) {
        put_line(stderr, L"ktlog: " + refused);
        return 2;
    }

    // Callback first, so that problems opening the file are seen; the file
    // is opened when the path is set. With --encrypt the callback takes every
    // level, for the reason a crypto library was refused.
    int callback_mask = g_encrypt ? KT_LOG_ALL : KT_LOG_ERROR | KT_LOG_WARN;
    if (kt_log_init_ex(eventlog_mask, 0, callback_mask, nullptr, report, aapp.c_str()) < 0) {
        put_line(stderr, L"ktlog: the logger did not start");
        return 1;
    }
    if ((max_size && kt_log_set_max_size(static_cast<unsigned int>(max_size)) != 0) ||
        (!afile.empty() && kt_log_set_file(afile.c_str()) != 0) || kt_log_set_file_mask(file_mask) != 0) {
        put_line(stderr, L"ktlog: the logger refused a setting");
        kt_log_free();
        return 1;
    }
    for (unsigned long long n = 0; n < count; n++) {
        g_own_record = true;
        kt_log_msg(level, g_encrypt ? 1 : 0, "ktlog", "main", 307, "%s", amessage.c_str());
        g_own_record = false;
    }
    kt_log_free();
    if (g_encrypt && g_problems)
        put_line(stderr, L"ktlog: " + encrypt_failure());
    return g_problems ? 1 : 0;
}
