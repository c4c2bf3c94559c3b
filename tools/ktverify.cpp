// ktverify: runs the signature check (or the whole verified load) on a file
// and prints the verdict, with the reason of a refusal; -v shows the
// module's messages first.

#include "kt_dlhandler.h"
#include "kt_file_verify_win.h"
#include "check_reason.h"
#include "cli_number.h"
#include "cli_options.h"
#include "cli_text.h"
#include "dll_search.h"
#include "kt_log.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads two operands and the options, converts the names to the ANSI code page, and only then runs
// either the signature check or the verified load. The logger must start first, because its
// callback collect() gathers the messages in g_records, and the verdict is read out of them:
// logged() tells a catalog acceptance from a file one, and refusal_reason() words a refusal. Bad
// arguments end with status 2 before the check is reached; a refusal or a missing symbol gives 1.
const char kUsage[] =
    "Usage: ktverify [options] PATH SIGNER\n"
    "\n"
    "Checks the Authenticode signature of PATH against the expected publisher\n"
    "SIGNER. When SIGNER is the maker's publisher name, the signature's time\n"
    "stamp must also be no older than the kill date. SIGNER \"Microsoft\n"
    "Corporation\" is also accepted through the system's catalogs.\n"
    "\n"
    "Options:\n"
    "  --killdate UNIX   kill date in seconds since 1970 UTC (default: the\n"
    "                    built-in one). Not with --load.\n"
    "  --load            run the whole verified load instead: PATH must be\n"
    "                    absolute (X:\\...); the library is loaded with the\n"
    "                    built-in kill date, then unloaded.\n"
    "  --symbol NAME     with --load: look NAME up in the loaded library\n"
    "                    (repeatable).\n"
    "  -v, --verbose     print every message of the check (\"level: text\")\n"
    "                    before the verdict.\n"
    "  --help            this text.\n"
    "\n"
    "Prints the verdict: \"accepted by file\", \"accepted by catalog\", \"loaded\"\n"
    "or \"refused: WHY\", WHY in the terms of the check (the file's actual\n"
    "signer, the system's text for an error), and with --load one line per\n"
    "symbol, \"symbol NAME: ADDRESS\" or \"symbol NAME: not found\".\n"
    "\n"
    "PATH and SIGNER reach the check in the ANSI code page; one with characters\n"
    "that code page cannot express is refused before the check.\n"
    "\n"
    "Exit status: 0 accepted (loaded, every symbol found); 1 refused (or a\n"
    "symbol not found); 2 bad arguments (or ones the check cannot take).\n";

// Filled by collect() and read once the check or load has returned. Nothing clears it, so its
// content fits one verdict per process.
std::vector<CheckRecord> g_records;
bool g_verbose = false;

// Every record is kept for the verdict; with -v it is also shown.
void collect(int level, const char *text)
{
    // Stored before the verbosity test, so the verdict has the same records with or without -v.
    g_records.push_back(check_record(level, text));
    if (!g_verbose)
        return;
    // A level that matches none of the four names is shown as "trace".
    const char *name = level == KT_LOG_ERROR  ? "error"
                       : level == KT_LOG_WARN ? "warn"
                       : level == KT_LOG_INFO ? "info"
                       : level == KT_LOG_DEBUG ? "debug"
                                              : "trace";
    put_line(stdout, from_ansi(name) + L": " + from_ansi(g_records.back().text));
}

int usage_error(const std::wstring &what)
{
    put_line(stderr, L"ktverify: " + what + L"\nTry 'ktverify --help'.");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    restrict_dll_search();
    std::vector<std::wstring> operands, symbols;
    unsigned long long killdate = kt_file_verify_default_killdate();
    bool load = false, have_killdate = false;

    int stop = walk_arguments(
        argc, argv, {{L"--help", false}, {L"--load", false}, {L"--killdate", true}, {L"--symbol", true}}, false,
        g_verbose,
        [&](const std::wstring &arg) {
            operands.push_back(arg);
            return -1;
        },
        [&](const std::wstring &name, const std::wstring &value) {
            if (name == L"--help") {
                std::string text = kUsage;
                text += "\nBuilt with the publisher name \"" + std::string(kt_file_verify_publisher()) +
                        "\" and the kill date " + std::to_string(kt_file_verify_default_killdate()) + ".\n";
                put(stdout, from_ansi(text));
                return 0;
            }
            std::string number;
            if (name == L"--load") {
                load = true;
            } else if (name == L"--symbol") {
                if (value.empty())
                    return usage_error(L"--symbol needs a name");
                symbols.push_back(value);
            } else if (!to_ansi(value, number) || !parse_number(number, 0, ~0ULL, &killdate)) {
                return usage_error(L"--killdate takes seconds since 1970, not '" + value + L"'");
            } else {
                have_killdate = true;
            }
            return -1;
        },
        usage_error);
    if (stop >= 0)
        return stop;
    if (operands.size() != 2)
        return usage_error(operands.size() < 2 ? L"PATH and SIGNER needed" : L"only PATH and SIGNER are taken");
    if (load && have_killdate)
        return usage_error(L"--killdate does not go with --load (the loader uses the built-in kill date)");
    if (!load && !symbols.empty())
        return usage_error(L"--symbol goes with --load");

    // The check takes ANSI strings: a name the code page has no exact form
    // for would reach it as another name.
    const std::wstring &wpath = operands[0], &wsigner = operands[1];
    std::string path, signer;
    std::vector<std::string> names(symbols.size());
    std::wstring refused;
    if (!to_ansi(wpath, path))
        refused = not_in_ansi(L"path", wpath);
    else if (!to_ansi(wsigner, signer))
        refused = not_in_ansi(L"signer name", wsigner);
    for (size_t i = 0; refused.empty() && i < symbols.size(); i++)
        if (!to_ansi(symbols[i], names[i]))
            refused = not_in_ansi(L"symbol name", symbols[i]);
    if (!refused.empty()) {
        put_line(stderr, L"ktverify: " + refused);
        return 2;
    }

    if (kt_log_init_ex(0, 0, KT_LOG_ALL, nullptr, collect, "ktverify") != 0) {
        put_line(stderr, L"ktverify: the logger did not start");
        return 1;
    }
    int status = 0;
    if (!load) {
        int r = kt_file_verify_with_killdate(path.c_str(), signer.c_str(), KT_SIG_TYPE_AUTHENTICODE, killdate);
        kt_verify_reason why = last_reason();
        if (r == 0) {
            put_line(stdout, why.code == KT_VERIFY_BY_CATALOG ? L"accepted by catalog" : L"accepted by file");
        } else {
            put_line(stdout, L"refused: " + refusal_reason(why, g_records, wpath, wsigner, killdate));
            status = 1;
        }
    } else {
        kt_dl_handle h = kt_dl_load(path.c_str(), signer.c_str());
        if (!h) {
            put_line(stdout, L"refused: " + refusal_reason(last_reason(), g_records, wpath, wsigner, killdate));
            status = 1;
        } else {
            put_line(stdout, L"loaded");
            for (size_t i = 0; i < symbols.size(); i++) {
                void *fn = kt_dl_getfunc(h, names[i].c_str());
                wchar_t address[24];
                std::swprintf(address, 24, L"%p", fn);
                put_line(stdout, L"symbol " + symbols[i] + L": " + (fn ? address : L"not found"));
                if (!fn)
                    status = 1;
            }
            kt_dl_unload(h);
        }
    }
    kt_log_set_callback_mask(KT_LOG_OFF);
    kt_log_free();
    return status;
}
