/*
 * Starts, stops and queries a Windows service by name through a replaceable table of SCM
 * functions. Each operation gets a service handle from getServiceHandle, hands it to a
 * ScopedScHandle and reads the state before it decides what to do. Starting first waits out a stop
 * in progress, while stopping sends its control only to a running service. Failures are logged
 * where they occur and come back as -1. The function table is the only state shared between calls.
 */
#include "ServiceUtil.h"

#include <new>

#include "ScopedScHandle.h"
#include "kt_log.h"

namespace {

const char kFile[] = "ServiceUtil";

// GetServiceStatus opens the service with these rights too, so an account that lacks one of them
// gets -1 even for a plain query.
const DWORD kStartAccess = SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START;
const DWORD kStopAccess = SERVICE_QUERY_STATUS | SERVICE_STOP;
// Five pauses of 1000 ms allow about five seconds for a pending stop; the state is read six times,
// the last time after the fifth pause.
const int kStopPendingWaits = 5;
const DWORD kStopPendingWaitMs = 1000;

const ServiceUtilApi kRealApi = {
    OpenSCManagerW, OpenServiceW, CloseServiceHandle, QueryServiceStatusEx, StartServiceW, ControlService, Sleep,
};

// Read without a lock by the operations, so the table should be swapped only while none is
// running.
ServiceUtilApi g_api = kRealApi;

// The service name in the ANSI code page, for log messages, in a buffer of
// 2 * units + 2 bytes. Empty when the name is missing or the buffer cannot
// be had: the message then lacks the name, the operation goes on.
class NarrowName {
public:
    explicit NarrowName(const wchar_t *name)
    {
        if (!name)
            return;
        // Room for two ANSI bytes per UTF-16 unit plus the terminator: a name of 12 units gets 26
        // bytes.
        unsigned size = 2 * static_cast<unsigned>(wcslen(name)) + 2;
        buf_ = new (std::nothrow) char[size];
        // A failed conversion may leave the buffer without usable text, so it is cut to an empty
        // string.
        if (buf_ && !kt_wide_to_str(buf_, name, size))
            buf_[0] = '\0';
    }
    ~NarrowName() { delete[] buf_; }
    NarrowName(const NarrowName &) = delete;
    NarrowName &operator=(const NarrowName &) = delete;

    const char *c_str() const { return buf_ ? buf_ : ""; }

private:
    char *buf_ = nullptr;
};

}  // namespace

void SetServiceUtilApi(const ServiceUtilApi *api) { g_api = api ? *api : kRealApi; }

const ServiceUtilApi &RealServiceUtilApi() { return kRealApi; }

// Opens the service with the given rights and returns 0 or -1. On success the caller owns the
// handle and must close it through the table. If the manager cannot be opened, the output is left
// untouched, so callers start it at null and go by the result.
int getServiceHandle(const wchar_t *serviceName, DWORD desiredAccess, SC_HANDLE *service)
{
    // Closed on return; the service handle stays valid without it.
    ScopedScHandle manager(g_api.openSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), g_api.closeServiceHandle);
    if (!manager) {
        kt_log_last_error(KT_LOG_ERROR, kFile, "getServiceHandle", 19, "Unable to open Service Manager");
        return -1;
    }
    *service = g_api.openService(manager.get(), serviceName, desiredAccess);
    if (!*service) {
        // The name conversion may touch the last error the message reports.
        DWORD error = GetLastError();
        char text[4096];
        NarrowName narrow(serviceName);
        kt_snprintf(text, sizeof text, "Unable to open service: %s. Null service handle returned.", narrow.c_str());
        // Puts back the error from openService, so that the log call reports the reason for the
        // failure and not a leftover of the conversion.
        SetLastError(error);
        kt_log_last_error(KT_LOG_ERROR, kFile, "getServiceHandle", 25, text);
    }
    return *service ? 0 : -1;
}

BOOL queryServiceStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS *status, DWORD *bytesNeeded)
{
    return g_api.queryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status),
                                      sizeof(SERVICE_STATUS_PROCESS), bytesNeeded);
}

// Returns 0 only if a status read shows RUNNING, whether the service ran already or was started
// here. On failure the caller's process id keeps its old value.
int ServiceStart(const wchar_t *serviceName, int *processId)
{
    // The temporary NarrowName lives until the end of this statement, so its text is valid
    // throughout the log call.
    kt_log_msg(KT_LOG_DEBUG, 0, kFile, "ServiceStart", 54, "Starting service : %s", NarrowName(serviceName).c_str());

    SC_HANDLE opened = nullptr;
    if (getServiceHandle(serviceName, kStartAccess, &opened) == -1)
        return -1;
    ScopedScHandle service(opened, g_api.closeServiceHandle);

    int waits = 0;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    bool running = false;
    // Leaves the loop for any state but STOP_PENDING, since a service cannot be started while it
    // is still stopping.
    for (;;) {
        if (!queryServiceStatus(service.get(), &status, &needed)) {
            kt_log_last_error(KT_LOG_ERROR, kFile, "ServiceStart", 74, "Failed while trying to receive service status.");
            return -1;
        }
        if (status.dwCurrentState == SERVICE_RUNNING) {
            running = true;
            break;
        }
        if (status.dwCurrentState != SERVICE_STOP_PENDING)
            break;
        if (waits == kStopPendingWaits) {
            kt_log_msg(KT_LOG_INFO, 0, kFile, "ServiceStart", 101,
                       "StartService service had not stopped in time when attempting start");
            return -1;
        }
        ++waits;
        kt_log_msg(KT_LOG_INFO, 0, kFile, "ServiceStart", 96, "StartService wait 1 more sec, service is stopping");
        g_api.sleep(kStopPendingWaitMs);
    }

    if (!running) {
        if (!g_api.startService(service.get(), 0, nullptr)) {
            // Fetched before any logging, which could overwrite the last error.
            DWORD error = GetLastError();
            // Something else may have started the service since the last read; that is no failure,
            // and the read below settles the result.
            if (error != ERROR_SERVICE_ALREADY_RUNNING) {
                kt_log_msg(KT_LOG_ERROR, 0, kFile, "ServiceStart", 114, "StartService failed, error = %d",
                           static_cast<int>(error));
                return -1;
            }
        }
        // The earlier status predates the start, so both state and process id are read afresh.
        if (!queryServiceStatus(service.get(), &status, &needed)) {
            kt_log_last_error(KT_LOG_ERROR, kFile, "ServiceStart", 122, "Failed while trying to receive service status");
            return -1;
        }
        running = status.dwCurrentState == SERVICE_RUNNING;
    }

    if (!running)
        return -1;
    // An id of 0 is not passed on, and the caller may give null if it does not want the id.
    if (status.dwProcessId != 0 && processId)
        *processId = static_cast<int>(status.dwProcessId);
    return 0;
}

// Requests a stop and returns without waiting for the service to reach STOPPED.
int ServiceStop(const wchar_t *serviceName)
{
    kt_log_msg(KT_LOG_DEBUG, 0, kFile, "ServiceStop", 146, "Stopping service: %s", NarrowName(serviceName).c_str());

    SC_HANDLE opened = nullptr;
    if (getServiceHandle(serviceName, kStopAccess, &opened) == -1)
        return -1;
    ScopedScHandle service(opened, g_api.closeServiceHandle);

    int result = 0;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!queryServiceStatus(service.get(), &status, &needed)) {
        kt_log_last_error(KT_LOG_ERROR, kFile, "ServiceStop", 159, "Failed while trying to receive service status");
        result = -1;
    } else if ((status.dwCurrentState & 3) == 0) {
        // Of the seven states only RUNNING (4) has neither low bit set.
        SERVICE_STATUS ignored = {};
        if (!g_api.controlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) {
            DWORD error = GetLastError();
            // Both errors count as success: the service has ended since the status read, or the
            // system is shutting down and takes its services with it.
            if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SHUTDOWN_IN_PROGRESS) {
                // Logged as an HRESULT, so access denied (5) appears as 0x80070005.
                kt_log_msg(KT_LOG_ERROR, 0, kFile, "ServiceStop", 179, "ControlService failed, error = 0x%.8X",
                           static_cast<unsigned>(HRESULT_FROM_WIN32(error)));
                result = -1;
            }
        }
    }
    return result;
}

int GetServiceStatus(const wchar_t *serviceName)
{
    SC_HANDLE opened = nullptr;
    if (getServiceHandle(serviceName, kStartAccess, &opened) == -1)
        return -1;
    ScopedScHandle service(opened, g_api.closeServiceHandle);

    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!queryServiceStatus(service.get(), &status, &needed)) {
        kt_log_last_error(KT_LOG_ERROR, kFile, "GetServiceStatus", 209, "Failed while trying to receive service status");
        return -1;
    }
    // Passes on only the known states, STOPPED (1) to PAUSED (7), so -1 cannot be mistaken for a
    // state.
    if (status.dwCurrentState >= SERVICE_STOPPED && status.dwCurrentState <= SERVICE_PAUSED)
        return static_cast<int>(status.dwCurrentState);
    return -1;
}
