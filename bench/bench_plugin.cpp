// Plug-in creation: CreatePlugin + DisposePlugin of the built DLL, as a
// host calls them, without and with a configuration file in its place,
// against what that cycle cannot do without: (b) reading and parsing the
// same file with TinyXML alone plus starting (and stopping) the logger alone
// with the plug-in's settings, plus the Service Control Manager lookup that
// the disposal is required to make; (a), without the lookup, only informs.
// Creation and disposal are also timed apart, with the lookup alone.
// The DLL is taken from ..\plugin\ beside this program's folder. A
// configuration file already in place is put back afterwards.
//   bench_plugin [CREATIONS] [ROUNDS]
// Exit 0 whether or not the target is met; 1 when a run went wrong.

#include "StoragePath.h"
#include "kt_log.h"
#include "tpeloractrl.h"

#include <windows.h>

#include <tinyxml.h>

#include "bench_clock.h"
#include "bench_config_text.h"
#include "bench_report.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kTarget = 1.5;

CreatePluginFn g_create;
DisposePluginFn g_dispose;

double creations(int n)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        Plugin *p = g_create(TPELORACTRL_INTERFACE_NAME);
        if (!p)
            return -1;
        g_dispose(p);
    }
    return n / (seconds_now() - t0);
}

// Creation and disposal timed apart: n objects made, then n disposed.
double creations_only(int n, double *disposals)
{
    std::vector<Plugin *> made;
    double t0 = seconds_now();
    for (int i = 0; i < n; i++)
        made.push_back(g_create(TPELORACTRL_INTERFACE_NAME));
    double t1 = seconds_now();
    for (Plugin *p : made)
        g_dispose(p);
    double t2 = seconds_now();
    for (Plugin *p : made)
        if (!p)
            return -1;
    *disposals = n / (t2 - t1);
    return n / (t1 - t0);
}

// What the disposal asks of the Service Control Manager for a service that
// is not installed: the manager opened, the service not found, closed.
double scm_lookups(int n)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!m)
            return -1;
        SC_HANDLE s = OpenServiceW(m, L"tpeloraagent", SERVICE_QUERY_STATUS | SERVICE_STOP);
        if (s)
            CloseServiceHandle(s);
        CloseServiceHandle(m);
    }
    return n / (seconds_now() - t0);
}

// The reference: the file read and parsed by TinyXML (a missing file fails
// at the open, as the reader's existence check does), then the logger
// started with the plug-in's settings and stopped again; with `scm` also
// the lookup that the disposal makes.
double references(const std::string &path, bool file, bool scm, int n)
{
    TiXmlBase::SetCondenseWhiteSpace(false);
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        TiXmlDocument document;
        bool read = document.LoadFile(path.c_str(), TIXML_DEFAULT_ENCODING);
        if (read != file)
            return -1;
        if (kt_log_init_ex(file ? KT_LOG_ALL : KT_LOG_ERROR | KT_LOG_WARN | KT_LOG_INFO | KT_LOG_DEBUG, 0, 0,
                           nullptr, nullptr, "tpeloraagent") < 0)
            return -1;
        kt_log_set_max_size(10u << 20);
        kt_log_set_eventlog_mask(0); // no shutdown event
        kt_log_free();
        if (scm && scm_lookups(1) < 0)
            return -1;
    }
    return n / (seconds_now() - t0);
}

std::string this_folder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    return p.substr(0, p.find_last_of('\\'));
}

// The configuration file's folders made as needed and the file written; a
// file found there is put back and the folders made removed at the end.
class ConfigPlace {
public:
    explicit ConfigPlace(const std::string &path) : path_(path)
    {
        std::ifstream old(path_, std::ios::binary);
        if (old) {
            std::ostringstream s;
            s << old.rdbuf();
            saved_ = s.str();
            had_ = true;
        }
        for (size_t at = path_.find('\\', 3); at != std::string::npos; at = path_.find('\\', at + 1)) {
            std::string dir = path_.substr(0, at);
            if (CreateDirectoryA(dir.c_str(), nullptr))
                made_.push_back(dir);
        }
    }
    ~ConfigPlace()
    {
        if (had_)
            write(saved_);
        else
            remove();
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            RemoveDirectoryA(it->c_str());
    }
    ConfigPlace(const ConfigPlace &) = delete;
    ConfigPlace &operator=(const ConfigPlace &) = delete;

    bool write(const std::string &text) const
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f << text;
        return bool(f);
    }
    void remove() const { DeleteFileA(path_.c_str()); }

private:
    std::string path_, saved_;
    bool had_ = false;
    std::vector<std::string> made_;
};

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 100;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (n <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_plugin [CREATIONS] [ROUNDS] (positive numbers)\n");
        return 2;
    }
    const std::string dll = this_folder() + "\\..\\plugin\\tpeloractrl.dll";
    HMODULE m = LoadLibraryA(dll.c_str());
    if (m) {
        g_create = reinterpret_cast<CreatePluginFn>(reinterpret_cast<void *>(GetProcAddress(m, "CreatePlugin")));
        g_dispose = reinterpret_cast<DisposePluginFn>(reinterpret_cast<void *>(GetProcAddress(m, "DisposePlugin")));
    }
    if (!g_create || !g_dispose) {
        std::fprintf(stderr, "bench_plugin: cannot load %s\n", dll.c_str());
        return 1;
    }
    const std::string path = StoragePath::GetPostureFilePath("PeloraPostureCFG.xml");
    if (path.empty()) {
        std::fprintf(stderr, "bench_plugin: no configuration path\n");
        return 1;
    }
    const std::string text = bench::real_config();
    ConfigPlace place(path);
    const bool service = [] {
        SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = mgr ? OpenServiceW(mgr, L"tpeloraagent", SERVICE_QUERY_STATUS) : nullptr;
        if (s)
            CloseServiceHandle(s);
        if (mgr)
            CloseServiceHandle(mgr);
        return s != nullptr;
    }();

    const char *kBench = "plug-in creation";
    struct Case {
        const char *name;
        bool file;
    } cases[] = {{"no configuration file", false}, {"real configuration file", true}};
    int status = 0;
    std::printf("configuration file: %s (%zu bytes); service tpeloraagent %s in this prefix\n", path.c_str(),
                text.size(), service ? "installed" : "not installed");
    for (const Case &c : cases) {
        if (c.file ? !place.write(text) : (place.remove(), false)) {
            std::fprintf(stderr, "bench_plugin: cannot write %s\n", path.c_str());
            return 1;
        }
        double disposals = 0, best_disposals = 0;
        bench::Rounds r;
        int ours = r.add([&] { return creations(n); });
        int ref = r.add([&] { return references(path, c.file, false, n); });
        int ref_scm = r.add([&] { return references(path, c.file, true, n); });
        int create = r.add([&] {
            double v = creations_only(n, &disposals);
            best_disposals = std::max(best_disposals, disposals);
            return v;
        });
        int scm = r.add([&] { return scm_lookups(n); });
        if (!r.run(rounds)) {
            std::fprintf(stderr, "bench_plugin: a creation with %s failed\n", c.name);
            status = 1;
            continue;
        }
        std::printf("%s: %d creations, best of %d rounds\n", c.name, n, rounds);
        std::printf("  where a creation and disposal goes (us): %.0f = CreatePlugin %.0f + DisposePlugin %.0f, of "
                    "which the Service Control Manager lookup %.0f; reference (a) %.0f, (b) %.0f\n",
                    1e6 / r.best(ours), 1e6 / r.best(create), 1e6 / best_disposals, 1e6 / r.best(scm),
                    1e6 / r.best(ref), 1e6 / r.best(ref_scm));
        const std::string suffix = std::string(", ") + c.name;
        bench::row(kBench, "(a) TinyXML read + logger start" + suffix, r.best(ref), "objects/s");
        bench::row(kBench, "(b) (a) + the disposal's SCM lookup" + suffix, r.best(ref_scm), "objects/s");
        // Against (b): the disposal's lookup is required of the plug-in,
        // and (a) leaves it out.
        bench::row_time(kBench, "CreatePlugin + DisposePlugin" + suffix, r.best(ours), "objects/s", "(a)",
                        r.ratio(ours, ref), 0);
        bench::row_time(kBench, "CreatePlugin + DisposePlugin" + suffix, r.best(ours), "objects/s", "(b)",
                        r.ratio(ours, ref_scm), kTarget);
        bench::row_time(kBench, "CreatePlugin alone" + suffix, r.best(create), "objects/s", "(a)", r.ratio(create, ref), 0);
    }
    return status;
}
