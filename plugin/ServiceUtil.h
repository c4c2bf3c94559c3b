// Service Control Manager operations on one service by name. Start, stop
// and the state reads open their own handles and close them before they
// return; getServiceHandle hands its handle to the caller.
#pragma once

#include <windows.h>

// 0 with *service open for desiredAccess (the caller closes it); -1, the
// failure logged, otherwise.
int getServiceHandle(const wchar_t *serviceName, DWORD desiredAccess, SC_HANDLE *service);
// QueryServiceStatusEx's SC_STATUS_PROCESS_INFO into status.
BOOL queryServiceStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS *status, DWORD *bytesNeeded);
// 0 when the service runs (processId set when the SCM gives a non-zero id); -1 otherwise.
int ServiceStart(const wchar_t *serviceName, int *processId);
// 0 when the stop control was sent (to a running, paused or pausing
// service), was not needed, or met another caller's stop; -1 on failure.
// Does not wait.
int ServiceStop(const wchar_t *serviceName);
// The state 1..7, or -1.
int GetServiceStatus(const wchar_t *serviceName);

// Why a state read failed: the line of the message that reports it (19 or
// 25 for getServiceHandle, 209 for GetServiceStatus; 0 when the SCM gave a
// state outside 1..7) and the Windows error.
struct ServiceReadError {
    int line = 0;
    DWORD error = 0;
};
// GetServiceStatus without its messages, for callers that decide what to
// report: the state 1..7, or -1 with why set.
int ReadServiceStatus(const wchar_t *serviceName, ServiceReadError *why);
// Reports a failed read as GetServiceStatus does; nothing for line 0.
void LogServiceReadError(const wchar_t *serviceName, const ServiceReadError &why);

// The SCM functions ServiceUtil calls. Tests swap entries to produce
// failures the real SCM cannot be made to give on demand (access denied,
// shutdown in progress, a failing status query); the real functions are the
// default.
struct ServiceUtilApi {
    SC_HANDLE(WINAPI *openSCManager)(LPCWSTR machine, LPCWSTR database, DWORD access);
    SC_HANDLE(WINAPI *openService)(SC_HANDLE manager, LPCWSTR name, DWORD access);
    BOOL(WINAPI *closeServiceHandle)(SC_HANDLE handle);
    BOOL(WINAPI *queryServiceStatusEx)(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                       LPDWORD needed);
    BOOL(WINAPI *startService)(SC_HANDLE service, DWORD argc, LPCWSTR *argv);
    BOOL(WINAPI *controlService)(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
    void(WINAPI *sleep)(DWORD ms);
};

// Copies api; nullptr restores the real table.
void SetServiceUtilApi(const ServiceUtilApi *api);
const ServiceUtilApi &RealServiceUtilApi();
