// pelorahost: drives tpeloractrl.dll from the command line the way the
// client's service host does, through its exports and the plug-in object.
//
//   pelorahost [--dll PATH] [--service NAME] COMMAND
//
// Exit status: 0 the operation succeeded (status: the service runs), 1 it
// failed (or the DLL could not be used), 2 usage error.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "tpeloractrl.h"

namespace {

const wchar_t kDllName[] = L"tpeloractrl.dll";

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: pelorahost [--dll PATH] [--service NAME] COMMAND\n"
                 "\n"
                 "commands:\n"
                 "  interfaces  list the interfaces the DLL offers\n"
                 "  start       start the service (StartService)\n"
                 "  stop        send the service the stop control, without waiting (StopService)\n"
                 "  status      tell whether the service is running (IsServiceRunning)\n"
                 "  wait MS     wait up to MS milliseconds for the service to stop (WaitForServiceStop)\n"
                 "\n"
                 "options:\n"
                 "  --dll PATH      the plug-in DLL (default: %ls beside this program)\n"
                 "  --service NAME  the service to control (default: the plug-in's, tpeloraagent)\n"
                 "  --help          this text\n"
                 "\n"
                 "Exit status: 0 success (for status: running), 1 the operation failed, 2 usage error.\n"
                 "The plug-in reports the reasons of failures to the event log (source tpeloraagent).\n",
                 kDllName);
}

int usage_error(const char *what)
{
    std::fprintf(stderr, "pelorahost: %s\n\n", what);
    usage(stderr);
    return 2;
}

std::wstring default_dll_path()
{
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return kDllName;
    std::wstring path(self, n);
    size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + kDllName;
}

const char *meaning(int status)
{
    switch (status) {
    case TPELORACTRL_OK:
        return "success";
    case TPELORACTRL_FAILED:
        return "failed (the event log has the reason)";
    case TPELORACTRL_INVALID_POINTER:
        return "invalid pointer";
    case TPELORACTRL_TIMEOUT:
        return "timed out";
    default:
        return "unknown status";
    }
}

bool parse_ms(const wchar_t *text, unsigned &ms)
{
    if (!text || !*text)
        return false;
    unsigned long long v = 0;
    for (const wchar_t *c = text; *c; ++c) {
        if (*c < L'0' || *c > L'9')
            return false;
        v = v * 10 + static_cast<unsigned>(*c - L'0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    ms = static_cast<unsigned>(v);
    return true;
}

template <class F>
F proc(HMODULE module, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    std::wstring dll;
    const wchar_t *service = nullptr;
    std::wstring command;
    unsigned wait_ms = 0;

    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h") {
            usage(stdout);
            return 0;
        } else if (arg == L"--dll" || arg == L"--service") {
            if (i + 1 >= argc)
                return usage_error("an option lacks its value");
            if (arg == L"--dll")
                dll = argv[++i];
            else
                service = argv[++i];
        } else if (!arg.empty() && arg[0] == L'-') {
            return usage_error("unknown option");
        } else if (command.empty()) {
            command = arg;
            if (command == L"wait") {
                if (i + 1 >= argc || !parse_ms(argv[i + 1], wait_ms))
                    return usage_error("wait needs a time in milliseconds (0 to 4294967295)");
                ++i;
            } else if (command != L"interfaces" && command != L"start" && command != L"stop" &&
                       command != L"status") {
                return usage_error("unknown command");
            }
        } else {
            return usage_error("more than one command");
        }
    }
    if (command.empty())
        return usage_error("no command");
    if (dll.empty())
        dll = default_dll_path();

    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) {
        std::fprintf(stderr, "pelorahost: cannot load %ls (error %lu)\n", dll.c_str(), GetLastError());
        return 1;
    }
    auto get = proc<GetAvailableInterfacesFn>(module, "GetAvailableInterfaces");
    auto create = proc<CreatePluginFn>(module, "CreatePlugin");
    if (!get || !create) {
        std::fprintf(stderr, "pelorahost: %ls lacks the plug-in exports\n", dll.c_str());
        return 1;
    }

    if (command == L"interfaces") {
        PluginInterfaceList list = get();
        for (unsigned i = 0; i < list.count; ++i)
            std::printf("%s version %u\n", list.interfaces[i].name ? list.interfaces[i].name : "(null)",
                        list.interfaces[i].version);
        return 0;
    }

    Plugin *plugin = create(TPELORACTRL_INTERFACE_NAME);
    if (!plugin) {
        std::fprintf(stderr, "pelorahost: CreatePlugin(\"%s\") gave no object\n", TPELORACTRL_INTERFACE_NAME);
        return 1;
    }
    // The object is deliberately never given back: its destructor stops the
    // service, which would undo "start" and surprise "status". The process
    // ends right after the one operation.
    IServicePlugin *sp = static_cast<IServicePlugin *>(plugin);
    if (service)
        sp->SetServiceName(service);

    int status;
    if (command == L"start") {
        status = sp->StartService();
        std::printf("StartService: %d, %s\n", status, meaning(status));
    } else if (command == L"stop") {
        status = sp->StopService();
        std::printf("StopService: %d, %s\n", status, meaning(status));
    } else if (command == L"status") {
        status = sp->IsServiceRunning();
        std::printf("IsServiceRunning: %d, %s\n", status,
                    status == TPELORACTRL_OK ? "running" : "not running, or its state could not be read");
    } else {
        status = sp->WaitForServiceStop(wait_ms);
        std::printf("WaitForServiceStop(%u): %d, %s\n", wait_ms, status,
                    status == TPELORACTRL_OK ? "stopped" : meaning(status));
    }
    std::fflush(stdout);
    return status == TPELORACTRL_OK ? 0 : 1;
}
