// A host built in one include order (TPELORA_HEADER_FIRST: tpeloractrl.h
// before <windows.h>) and with whatever default calling convention its
// compiler was given (clang-cl /Gd, /Gz, /Gv, /Gr; g++): it calls the Win32
// StartService by its macro after the header, and the plug-in's operation
// by the name the same macro gives it, and by both of its expansions.
// Against the agent installed as "tpeloraagent", stopped; it leaves the
// service stopped. One line per step, exit status 0 when every step held.
#ifdef TPELORA_HEADER_FIRST
#include "tpeloractrl.h"
#include <windows.h>
#else
#include <windows.h>
#include "tpeloractrl.h"
#endif

#include <stdio.h>

#ifndef StartService
#error "the header left <windows.h>'s StartService undefined"
#endif

namespace {

template <class A, class B> struct Same {
    enum { value = 0 };
};
template <class A> struct Same<A, A> {
    enum { value = 1 };
};

// Whatever this build's default convention, the exports and their typedefs
// are cdecl.
static_assert(Same<GetAvailableInterfacesFn, PluginInterfaceList(__cdecl *)(void)>::value,
              "GetAvailableInterfacesFn is not __cdecl");
static_assert(Same<CreatePluginFn, Plugin *(__cdecl *)(const char *)>::value, "CreatePluginFn is not __cdecl");
static_assert(Same<DisposePluginFn, bool(__cdecl *)(Plugin *)>::value, "DisposePluginFn is not __cdecl");
static_assert(Same<decltype(&GetAvailableInterfaces), GetAvailableInterfacesFn>::value,
              "GetAvailableInterfaces does not match its typedef");
static_assert(Same<decltype(&CreatePlugin), CreatePluginFn>::value, "CreatePlugin does not match its typedef");
static_assert(Same<decltype(&DisposePlugin), DisposePluginFn>::value, "DisposePlugin does not match its typedef");

int g_failures = 0;

void check(const char *what, long got, long want)
{
    printf("%s %s: %ld\n", got == want ? "ok  " : "FAIL", what, got);
    if (got != want)
        ++g_failures;
}

// Polls the service (at most 30 s) until it reaches state.
bool reaches(SC_HANDLE service, DWORD state)
{
    for (int i = 0; i < 600; ++i) {
        SERVICE_STATUS st;
        if (QueryServiceStatus(service, &st) && st.dwCurrentState == state)
            return true;
        Sleep(50);
    }
    return false;
}

// The plug-in stopped the service and saw it stopped.
void stop_by_plugin(IServicePlugin *sp)
{
    check("StopService()", sp->StopService(), TPELORACTRL_OK);
    check("WaitForServiceStop(30000)", sp->WaitForServiceStop(30000), TPELORACTRL_OK);
}

}  // namespace

int main()
{
    SC_HANDLE scm = OpenSCManager(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenService(scm, TEXT("tpeloraagent"), SERVICE_START | SERVICE_QUERY_STATUS) : NULL;
    check("OpenService", svc != NULL, 1);
    if (!svc)
        return 1;

    // The Win32 function, after the header.
    check("Win32 StartService(h, 0, NULL)", StartService(svc, 0, NULL) != FALSE, 1);
    check("running after the Win32 start", reaches(svc, SERVICE_RUNNING), 1);

    // Through the run-time typedefs, by the plain names.
    HMODULE dll = GetModuleHandle(TEXT("tpeloractrl.dll"));
    CreatePluginFn create = reinterpret_cast<CreatePluginFn>(
        reinterpret_cast<void *>(GetProcAddress(dll, "CreatePlugin")));
    DisposePluginFn dispose = reinterpret_cast<DisposePluginFn>(
        reinterpret_cast<void *>(GetProcAddress(dll, "DisposePlugin")));
    GetAvailableInterfacesFn interfaces = reinterpret_cast<GetAvailableInterfacesFn>(
        reinterpret_cast<void *>(GetProcAddress(dll, "GetAvailableInterfaces")));
    check("GetProcAddress of the three", create && dispose && interfaces, 1);
    if (!create || !dispose || !interfaces)
        return 1;
    check("interfaces by typedef", static_cast<long>(interfaces().count), 1);
    check("the same table by import", GetAvailableInterfaces().interfaces == interfaces().interfaces, 1);

    Plugin *plugin = create(TPELORACTRL_INTERFACE_NAME);
    check("CreatePlugin", plugin != NULL, 1);
    if (!plugin)
        return 1;
    IServicePlugin *sp = static_cast<IServicePlugin *>(plugin);
    check("IsServiceRunning()", sp->IsServiceRunning(), TPELORACTRL_OK);
    stop_by_plugin(sp);

    // The operation, by the name <windows.h>'s macro gives it here.
    check("StartService()", sp->StartService(), TPELORACTRL_OK);
    check("running after the operation", reaches(svc, SERVICE_RUNNING), 1);
    stop_by_plugin(sp);
    check("StartServiceW()", sp->StartServiceW(), TPELORACTRL_OK);
    check("running after StartServiceW", reaches(svc, SERVICE_RUNNING), 1);
    stop_by_plugin(sp);
    check("StartServiceA()", sp->StartServiceA(), TPELORACTRL_OK);
    check("running after StartServiceA", reaches(svc, SERVICE_RUNNING), 1);

    // Disposing stops the service.
    check("DisposePlugin", dispose(plugin), 1);
    check("stopped after DisposePlugin", reaches(svc, SERVICE_STOPPED), 1);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    printf(g_failures ? "FAILED\n" : "PASSED\n");
    return g_failures ? 1 : 0;
}
