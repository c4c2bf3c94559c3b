// ktverify: runs the signature check (or the whole verified load) on a file
// and prints the verdict with the module's messages.

#include "kt_dlhandler.h"
#include "kt_file_verify_win.h"
#include "cli_number.h"
#include "kt_log.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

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
    "  --help            this text.\n"
    "\n"
    "Prints every message of the check (\"level: text\"), then the verdict:\n"
    "\"accepted by file\", \"accepted by catalog\", \"loaded\" or \"refused: WHY\",\n"
    "and with --load one line per symbol, \"symbol NAME: ADDRESS\" or\n"
    "\"symbol NAME: not found\".\n"
    "\n"
    "Exit status: 0 accepted (loaded, every symbol found); 1 refused (or a\n"
    "symbol not found); 2 bad arguments.\n";

struct Record {
    int level;
    std::string text;
};
std::vector<Record> g_records;

void collect(int level, const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\n'))
        t.pop_back();
    g_records.push_back({level, t});
    const char *name = level == KT_LOG_ERROR  ? "error"
                       : level == KT_LOG_WARN ? "warn"
                       : level == KT_LOG_INFO ? "info"
                       : level == KT_LOG_DEBUG ? "debug"
                                              : "trace";
    std::printf("%s: %s\n", name, t.c_str());
}

bool logged(const char *text)
{
    for (const Record &r : g_records)
        if (r.text == text)
            return true;
    return false;
}

// The first error names the cause (the loader's own verdict follows it); a
// load that failed after verification reports only warnings, the last one
// being the loader's.
std::string why()
{
    for (const Record &r : g_records)
        if (r.level == KT_LOG_ERROR)
            return r.text;
    for (auto r = g_records.rbegin(); r != g_records.rend(); ++r)
        if (r->level == KT_LOG_WARN)
            return r->text;
    return "no reason reported";
}

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ktverify: %s\nTry 'ktverify --help'.\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> operands, symbols;
    unsigned long long killdate = kt_file_verify_default_killdate();
    bool load = false, have_killdate = false, options_done = false;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::printf("\nBuilt with the publisher name \"%s\" and the kill date %llu.\n",
                        kt_file_verify_publisher(), kt_file_verify_default_killdate());
            return 0;
        } else if (arg == "--load") {
            load = true;
        } else if (arg == "--killdate" || arg == "--symbol") {
            if (i + 1 >= argc)
                return usage_error("option '" + arg + "' needs a value");
            std::string value = argv[++i];
            if (arg == "--symbol") {
                if (value.empty())
                    return usage_error("--symbol needs a name");
                symbols.push_back(value);
            } else if (!parse_number(value, 0, ~0ULL, &killdate)) {
                return usage_error("--killdate takes seconds since 1970, not '" + value + "'");
            } else {
                have_killdate = true;
            }
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }
    if (operands.size() != 2)
        return usage_error(operands.size() < 2 ? "PATH and SIGNER needed" : "only PATH and SIGNER are taken");
    if (load && have_killdate)
        return usage_error("--killdate does not go with --load (the loader uses the built-in kill date)");
    if (!load && !symbols.empty())
        return usage_error("--symbol goes with --load");

    if (kt_log_init_ex(0, 0, KT_LOG_ALL, nullptr, collect, "ktverify") != 0) {
        std::fprintf(stderr, "ktverify: the logger did not start\n");
        return 1;
    }
    const char *path = operands[0].c_str(), *signer = operands[1].c_str();
    int status = 0;
    if (!load) {
        if (kt_file_verify_with_killdate(path, signer, KT_SIG_TYPE_AUTHENTICODE, killdate) == 0) {
            std::printf("%s\n", logged("file signature verified by catalog.") ? "accepted by catalog"
                                                                               : "accepted by file");
        } else {
            std::printf("refused: %s\n", why().c_str());
            status = 1;
        }
    } else {
        kt_dl_handle h = kt_dl_load(path, signer);
        if (!h) {
            std::printf("refused: %s\n", why().c_str());
            status = 1;
        } else {
            std::printf("loaded\n");
            for (const std::string &s : symbols) {
                void *fn = kt_dl_getfunc(h, s.c_str());
                if (fn) {
                    std::printf("symbol %s: %p\n", s.c_str(), fn);
                } else {
                    std::printf("symbol %s: not found\n", s.c_str());
                    status = 1;
                }
            }
            kt_dl_unload(h);
        }
    }
    kt_log_set_callback_mask(KT_LOG_OFF);
    kt_log_free();
    std::fflush(stdout);
    return status;
}
