// The posture agent as a Windows service, with switches that make it behave
// the way a test needs the Service Control Manager to see it.
//
//   agent_service.exe [--service NAME] [--start-pending MS] [--stop-pending MS]
//                     [--stop-stuck] [--refuse-stop] [--paused] [--pause-pending]
//
// Without switches it is the demo agent "tpeloraagent": it reports running
// and stops on the stop control.
//   --start-pending MS  stays START_PENDING for MS milliseconds before running
//   --stop-pending MS   stays STOP_PENDING for MS milliseconds before stopping
//   --stop-stuck        stays STOP_PENDING after the stop control until released
//   --refuse-stop       does not accept the stop control; stops when released
//   --paused            goes RUNNING, then PAUSED
//   --pause-pending     goes RUNNING, then stays PAUSE_PENDING (taking the stop
//                       control) until stopped or released
//
// Release: the manual-reset event named by agent_release_event_name(NAME)
// makes the service end whatever it is doing (a stuck stop finishes, a
// refusing service stops itself, a pending start gives up). A test sets it
// before it deletes the service: a service killed without reporting stays
// STOP_PENDING for good.
#include <windows.h>

#include <cwchar>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service_fixture.h"

namespace {

struct Options {
    std::wstring name = L"tpeloraagent";
    DWORD start_pending_ms = 0;
    DWORD stop_pending_ms = 0;
    bool stop_stuck = false;
    bool refuse_stop = false;
    bool paused = false;
    bool pause_pending = false;
};

// A stuck stop still ends some day, so that a test that died before it
// released the agent does not leave a service that can never be deleted.
const DWORD kStuckLimitMs = 10 * 60 * 1000;

Options g_options;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
CRITICAL_SECTION g_status_lock;
SERVICE_STATUS g_status;
HANDLE g_stop_requested = nullptr;  // set by the control handler
HANDLE g_release = nullptr;         // set by the test

bool parse_options(int argc, wchar_t **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        auto number = [&](DWORD &out) {
            if (i + 1 >= argc)
                return false;
            wchar_t *end = nullptr;
            unsigned long v = std::wcstoul(argv[++i], &end, 10);
            if (!end || *end)
                return false;
            out = v;
            return true;
        };
        if (a == L"--service" && i + 1 < argc)
            o.name = argv[++i];
        else if (a == L"--start-pending") {
            if (!number(o.start_pending_ms))
                return false;
        } else if (a == L"--stop-pending") {
            if (!number(o.stop_pending_ms))
                return false;
        } else if (a == L"--stop-stuck")
            o.stop_stuck = true;
        else if (a == L"--refuse-stop")
            o.refuse_stop = true;
        else if (a == L"--paused")
            o.paused = true;
        else if (a == L"--pause-pending")
            o.pause_pending = true;
        else
            return false;
    }
    return !o.name.empty();
}

DWORD accepted_controls()
{
    DWORD c = 0;
    if (!g_options.refuse_stop)
        c |= SERVICE_ACCEPT_STOP;
    if (g_options.paused)
        c |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    return c;
}

void report(DWORD state, DWORD wait_hint = 0)
{
    EnterCriticalSection(&g_status_lock);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = NO_ERROR;
    g_status.dwServiceSpecificExitCode = 0;
    // Controls are offered only while the service can act on them; a
    // service stuck pausing still takes the stop control.
    bool steady = state == SERVICE_RUNNING || state == SERVICE_PAUSED ||
                  (state == SERVICE_PAUSE_PENDING && g_options.pause_pending);
    g_status.dwControlsAccepted = steady ? accepted_controls() : 0;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                   state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
    g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
    g_status.dwWaitHint = wait_hint;
    SetServiceStatus(g_status_handle, &g_status);
    LeaveCriticalSection(&g_status_lock);
}

DWORD current_state()
{
    EnterCriticalSection(&g_status_lock);
    DWORD s = g_status.dwCurrentState;
    LeaveCriticalSection(&g_status_lock);
    return s;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        if (g_options.refuse_stop)
            return ERROR_CALL_NOT_IMPLEMENTED;
        // Reported before ControlService returns, so its caller sees it.
        report(SERVICE_STOP_PENDING, (g_options.stop_stuck ? kStuckLimitMs : g_options.stop_pending_ms) + 3000);
        SetEvent(g_stop_requested);
        return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
        if (!g_options.paused)
            return ERROR_CALL_NOT_IMPLEMENTED;
        if (current_state() == SERVICE_RUNNING)
            report(SERVICE_PAUSED);
        return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
        if (!g_options.paused)
            return ERROR_CALL_NOT_IMPLEMENTED;
        if (current_state() == SERVICE_PAUSED)
            report(SERVICE_RUNNING);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Waits for the release event; true when it came within ms.
bool released_within(DWORD ms) { return WaitForSingleObject(g_release, ms) == WAIT_OBJECT_0; }

void WINAPI service_main(DWORD, LPWSTR *)
{
    g_status_handle = RegisterServiceCtrlHandlerExW(g_options.name.c_str(), control_handler, nullptr);
    if (!g_status_handle)
        return;
    // StartServiceW returns on the first report: without a pending phase
    // that report is RUNNING, so the caller's next query sees it.
    if (g_options.start_pending_ms) {
        report(SERVICE_START_PENDING, g_options.start_pending_ms + 3000);
        if (released_within(g_options.start_pending_ms)) {
            report(SERVICE_STOPPED);
            return;
        }
    }
    report(SERVICE_RUNNING);
    // The SCM refuses START_PENDING straight to PAUSED, so pause from running.
    if (g_options.paused)
        report(SERVICE_PAUSED);
    else if (g_options.pause_pending)
        report(SERVICE_PAUSE_PENDING, kStuckLimitMs);

    HANDLE wake[2] = {g_stop_requested, g_release};
    DWORD which = WaitForMultipleObjects(2, wake, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
        DWORD pending_ms = g_options.stop_stuck ? kStuckLimitMs : g_options.stop_pending_ms;
        if (pending_ms)
            released_within(pending_ms);
    } else {
        report(SERVICE_STOP_PENDING, 3000);
    }
    report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (!parse_options(argc, argv, g_options)) {
        std::fprintf(stderr,
                     "usage: agent_service [--service NAME] [--start-pending MS] [--stop-pending MS]\n"
                     "                     [--stop-stuck] [--refuse-stop] [--paused] [--pause-pending]\n");
        return 2;
    }
    InitializeCriticalSection(&g_status_lock);
    g_stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::wstring release_name = kt_test::agent_release_event_name(g_options.name);
    g_release = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
    int rc = 0;
    if (!g_stop_requested || !g_release) {
        std::fprintf(stderr, "agent_service: cannot create its events (error %lu)\n", GetLastError());
        rc = 1;
    } else {
        std::wstring name = g_options.name;
        SERVICE_TABLE_ENTRYW table[] = {{&name[0], service_main}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) {
            DWORD e = GetLastError();
            if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                std::fprintf(stderr, "agent_service: runs only as a service started by the Service Control Manager\n");
            else
                std::fprintf(stderr, "agent_service: StartServiceCtrlDispatcherW failed (error %lu)\n", e);
            rc = 1;
        }
    }
    if (g_release)
        CloseHandle(g_release);
    if (g_stop_requested)
        CloseHandle(g_stop_requested);
    DeleteCriticalSection(&g_status_lock);
    return rc;
}
