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

namespace {

// Opens the service. 0 when it was opened; otherwise the line of the message
// that reports the failure (19: the SCM, 25: the service), with the last
// error left as the failing call set it.
int openService(const wchar_t *serviceName, DWORD desiredAccess, SC_HANDLE *service)
{
    DWORD error = 0;
    {
        ScopedScHandle manager(g_api.openSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS),
                               g_api.closeServiceHandle);
        if (!manager)
            return 19;
        *service = g_api.openService(manager.get(), serviceName, desiredAccess);
        if (*service)
            return 0;
        error = GetLastError();
    }
    SetLastError(error);
    return 25;
}

// Logs the failure openService gave (its line) with the calling thread's
// last error.
void reportOpenFailure(int line, const wchar_t *serviceName)
{
    if (line == 19) {
        kt_log_last_error(KT_LOG_ERROR, kFile, "getServiceHandle", 19, "Unable to open Service Manager");
        return;
    }
    // The name conversion may touch the last error the message reports.
    DWORD error = GetLastError();
    char text[KT_PATH_SIZE];
    NarrowName narrow(serviceName);
    kt_snprintf(text, sizeof text, "Unable to open service: %s. Null service handle returned.", narrow.c_str());
    SetLastError(error);
    kt_log_last_error(KT_LOG_ERROR, kFile, "getServiceHandle", 25, text);
}

bool isStopping(DWORD state) { return state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING; }

// Whether the service is stopping or stopped, read through its handle, or
// through a new one when the SCM has dropped that (seen under Wine when
// another thread of the process closes its own handles meanwhile).
bool stoppingNow(const wchar_t *serviceName, SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (queryServiceStatus(service, &status, &needed))
        return isStopping(status.dwCurrentState);
    SC_HANDLE opened = nullptr;
    if (openService(serviceName, kStopAccess, &opened) != 0)
        return false;
    ScopedScHandle fresh(opened, g_api.closeServiceHandle);
    return queryServiceStatus(fresh.get(), &status, &needed) && isStopping(status.dwCurrentState);
}

// The stop control is valid while the service runs, is paused or is on its
// way between the two; not while it starts, stops or has stopped.
bool takesStop(DWORD state) { return state >= SERVICE_RUNNING && state <= SERVICE_PAUSED; }

}  // namespace

int getServiceHandle(const wchar_t *serviceName, DWORD desiredAccess, SC_HANDLE *service)
{
    int line = openService(serviceName, desiredAccess, service);
    if (line != 0) {
        reportOpenFailure(line, serviceName);
        return -1;
    }
    return 0;
}

BOOL queryServiceStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS *status, DWORD *bytesNeeded)
{
    return g_api.queryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status),
                                      sizeof(SERVICE_STATUS_PROCESS), bytesNeeded);
}

int ServiceStart(const wchar_t *serviceName, int *processId)
{
    kt_log_msg(KT_LOG_DEBUG, 0, kFile, "ServiceStart", 54, "Starting service : %s", NarrowName(serviceName).c_str());

    SC_HANDLE opened = nullptr;
    if (getServiceHandle(serviceName, kStartAccess, &opened) == -1)
        return -1;
    ScopedScHandle service(opened, g_api.closeServiceHandle);

    int waits = 0;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    bool running = false;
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
            DWORD error = GetLastError();
            if (error != ERROR_SERVICE_ALREADY_RUNNING) {
                kt_log_msg(KT_LOG_ERROR, 0, kFile, "ServiceStart", 114, "StartService failed, error = %d",
                           static_cast<int>(error));
                return -1;
            }
        }
        if (!queryServiceStatus(service.get(), &status, &needed)) {
            kt_log_last_error(KT_LOG_ERROR, kFile, "ServiceStart", 122, "Failed while trying to receive service status");
            return -1;
        }
        running = status.dwCurrentState == SERVICE_RUNNING;
        // The SCM takes a start request for a paused service as one for a
        // running service (1056): it stays paused until it is continued.
        if (status.dwCurrentState >= SERVICE_CONTINUE_PENDING && status.dwCurrentState <= SERVICE_PAUSED)
            kt_log_msg(KT_LOG_ERROR, 0, kFile, "ServiceStart", 127, "StartService failed, service is paused (state = %d)",
                       static_cast<int>(status.dwCurrentState));
    }

    if (!running)
        return -1;
    if (status.dwProcessId != 0 && processId)
        *processId = static_cast<int>(status.dwProcessId);
    return 0;
}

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
    } else if (takesStop(status.dwCurrentState)) {
        SERVICE_STATUS ignored = {};
        if (!g_api.controlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) {
            DWORD error = GetLastError();
            // Another caller's stop came first (1061 while it is stopping,
            // 1062 once it has stopped; Wine's SCM may say 6 instead): what
            // counts is where it is now.
            if (error != ERROR_SHUTDOWN_IN_PROGRESS && stoppingNow(serviceName, service.get()))
                error = NO_ERROR;
            if (error != NO_ERROR && error != ERROR_SHUTDOWN_IN_PROGRESS) {
                kt_log_msg(KT_LOG_ERROR, 0, kFile, "ServiceStop", 179, "ControlService failed, error = 0x%.8X",
                           static_cast<unsigned>(HRESULT_FROM_WIN32(error)));
                result = -1;
            }
        }
    }
    return result;
}

int ReadServiceStatus(const wchar_t *serviceName, ServiceReadError *why)
{
    *why = ServiceReadError();
    SC_HANDLE opened = nullptr;
    int line = openService(serviceName, kStartAccess, &opened);
    if (line != 0) {
        why->line = line;
        why->error = GetLastError();
        return -1;
    }
    ScopedScHandle service(opened, g_api.closeServiceHandle);

    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!queryServiceStatus(service.get(), &status, &needed)) {
        why->line = 209;
        why->error = GetLastError();
        return -1;
    }
    if (status.dwCurrentState >= SERVICE_STOPPED && status.dwCurrentState <= SERVICE_PAUSED)
        return static_cast<int>(status.dwCurrentState);
    return -1;
}

void LogServiceReadError(const wchar_t *serviceName, const ServiceReadError &why)
{
    if (why.line == 0)
        return;
    SetLastError(why.error);
    if (why.line == 209)
        kt_log_last_error(KT_LOG_ERROR, kFile, "GetServiceStatus", 209, "Failed while trying to receive service status");
    else
        reportOpenFailure(why.line, serviceName);
}

int GetServiceStatus(const wchar_t *serviceName)
{
    ServiceReadError why;
    int state = ReadServiceStatus(serviceName, &why);
    if (state == -1)
        LogServiceReadError(serviceName, why);
    return state;
}
