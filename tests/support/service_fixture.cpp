#include "service_fixture.h"

#include "ScopedScHandle.h"
#include "eventlog_trace.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef KT_AGENT_SERVICE_EXE
#error "KT_AGENT_SERVICE_EXE: Unix path of the agent program"
#endif

namespace kt_test {
namespace {

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS &st)
{
    // Zeroed first, so a failed query leaves no stale state or process id behind.
    std::memset(&st, 0, sizeof st);
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st,
                                &needed) != FALSE;
}

bool query_by_name(const std::wstring &name, SERVICE_STATUS_PROCESS &st)
{
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm)
        return false;
    ScopedScHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS));
    return svc && query(svc.get(), st);
}

bool wait_state(SC_HANDLE service, DWORD state, DWORD timeout_ms)
{
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    DWORD start = GetTickCount();
    for (;;) {
        SERVICE_STATUS_PROCESS st;
        // Checked before the deadline, so a timeout of 0 still gets one look. A failed query
        // counts as "not yet" and is retried.
        if (query(service, st) && st.dwCurrentState == state)
            return true;
        if (GetTickCount() - start >= timeout_ms)
            return false;
        Sleep(50);
    }
}

HANDLE open_release_event(const std::wstring &name)
{
    // Opens the event if the name exists, else creates it unset. It is manual-reset, so once set
    // it stays set for every waiter until ResetEvent().
    return CreateEventW(nullptr, TRUE, FALSE, agent_release_event_name(name).c_str());
}

// Ends and deletes an installed service; the release event must already be
// set. False when the service could not be deleted.
bool end_and_delete(SC_HANDLE scm, const std::wstring &name)
{
    ScopedScHandle svc(OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS));
    // A service that is not there is already the wanted result.
    if (!svc)
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    // A third of the full wait goes to the release event before a stop control is sent. Neither
    // wait's result matters here, as DeleteService() also accepts a service that still runs and
    // marks it for deletion.
    if (!wait_state(svc.get(), SERVICE_STOPPED, kServiceWaitMs / 3)) {
        // Not one of ours, or released before it listened: ask the SCM too.
        SERVICE_STATUS ss;
        ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss);
        wait_state(svc.get(), SERVICE_STOPPED, kServiceWaitMs);
    }
    return DeleteService(svc.get()) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

}  // namespace

std::string narrow(const std::wstring &s)
{
    // Works per UTF-16 unit, so a character outside the BMP becomes two question marks.
    std::string out;
    for (wchar_t c : s)
        out += (c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

std::string os_error_text(DWORD error)
{
    char buf[1024] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error, 0x0409, buf, sizeof buf, nullptr);
    // n is 0 when the lookup fails, which gives an empty string.
    return std::string(buf, n);
}

std::wstring AgentBehaviour::arguments() const
{
    std::wstring a;
    if (start_pending_ms)
        a += L" --start-pending " + std::to_wstring(start_pending_ms);
    if (stop_pending_ms)
        a += L" --stop-pending " + std::to_wstring(stop_pending_ms);
    if (stop_stuck)
        a += L" --stop-stuck";
    if (refuse_stop)
        a += L" --refuse-stop";
    if (paused)
        a += L" --paused";
    if (pause_pending)
        a += L" --pause-pending";
    return a;
}

std::wstring agent_path() { return windows_path_w(KT_AGENT_SERVICE_EXE); }

bool remove_service(const std::wstring &name)
{
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm)
        return false;
    // The handle stays open until the deletion is done: a named event vanishes with its last
    // handle, and its set state with it.
    HANDLE release = open_release_event(name);
    if (release)
        SetEvent(release);
    bool gone = end_and_delete(scm.get(), name);
    if (release)
        CloseHandle(release);
    return gone;
}

InstalledService::InstalledService(const std::wstring &name, const AgentBehaviour &behaviour)
    : name_(name), behaviour_(behaviour)
{
    // Clears what an earlier run may have left; a name that was never installed also counts as
    // removed.
    if (!remove_service(name_)) {
        error_ = GetLastError();
        return;
    }
    release_ = open_release_event(name_);
    if (!release_) {
        error_ = GetLastError();
        return;
    }
    // remove_service() has just set this event, and it may live on through another process's
    // handle. Left set, it would release the new service at once.
    ResetEvent(release_);
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) {
        error_ = GetLastError();
        return;
    }
    std::wstring program = agent_path();
    // CreateServiceW() does not check that the program exists, so the installation succeeds and
    // the failure comes at start.
    if (behaviour_.missing_program)
        program += L".missing.exe";
    // The program path is quoted because it may contain spaces.
    std::wstring command = L"\"" + program + L"\" --service " + name_ + behaviour_.arguments();
    // A service just deleted lingers until its last handle goes.
    DWORD start = GetTickCount();
    for (;;) {
        SC_HANDLE svc = CreateServiceW(scm.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (svc) {
            // Closed at once, since an open handle would keep the service from vanishing after its
            // deletion.
            CloseServiceHandle(svc);
            ok_ = true;
            return;
        }
        // Later success does not clear this, so after a retry error_ can be set while ok_ is true;
        // ok_ decides.
        error_ = GetLastError();
        if (error_ != ERROR_SERVICE_MARKED_FOR_DELETE && error_ != ERROR_SERVICE_EXISTS)
            return;
        if (GetTickCount() - start >= kServiceWaitMs)
            return;
        // These two errors mean the old service has not gone yet, so creation is retried every 100
        // ms until kServiceWaitMs has passed. Other errors end the loop at once.
        Sleep(100);
    }
}

InstalledService::~InstalledService()
{
    // Set before end_and_delete(), which expects it, and closed last so that it outlives the wait
    // for the service to stop.
    if (release_)
        SetEvent(release_);
    if (ok_) {
        ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (scm)
            end_and_delete(scm.get(), name_);
    }
    if (release_)
        CloseHandle(release_);
}

std::string InstalledService::narrow_name() const { return narrow(name_); }

DWORD InstalledService::state() const
{
    // No service state has the value 0, so 0 means the query failed.
    SERVICE_STATUS_PROCESS st;
    return query_by_name(name_, st) ? st.dwCurrentState : 0;
}

DWORD InstalledService::pid() const
{
    // 0 stands for a failed query and also for a service without a process, such as a stopped one.
    SERVICE_STATUS_PROCESS st;
    return query_by_name(name_, st) ? st.dwProcessId : 0;
}

bool InstalledService::start()
{
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScopedScHandle svc(scm ? OpenServiceW(scm.get(), name_.c_str(), SERVICE_START) : nullptr);
    if (!svc || !StartServiceW(svc.get(), 0, nullptr)) {
        // Read while the handles are still open, so closing them cannot overwrite the code. A
        // failure to reach the SCM or open the service lands here too.
        error_ = GetLastError();
        return false;
    }
    return true;
}

bool InstalledService::stop()
{
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScopedScHandle svc(scm ? OpenServiceW(scm.get(), name_.c_str(), SERVICE_STOP) : nullptr);
    SERVICE_STATUS ss;
    // Success means the control was accepted, not that the service has stopped; wait_for() tells
    // that.
    if (!svc || !ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss)) {
        error_ = GetLastError();
        return false;
    }
    return true;
}

bool InstalledService::wait_for(DWORD state, DWORD timeout_ms) const
{
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScopedScHandle svc(scm ? OpenServiceW(scm.get(), name_.c_str(), SERVICE_QUERY_STATUS) : nullptr);
    // A service that cannot be opened fails at once, without using the timeout.
    return svc && wait_state(svc.get(), state, timeout_ms);
}

bool InstalledService::start_and_wait()
{
    DWORD steady = behaviour_.paused ? SERVICE_PAUSED : behaviour_.pause_pending ? SERVICE_PAUSE_PENDING : SERVICE_RUNNING;
    return start() && wait_for(steady);
}

void InstalledService::release()
{
    // Returns without waiting for the service. The event stays set, as the constructor alone
    // resets it.
    if (release_)
        SetEvent(release_);
}

bool InstalledService::remove_now()
{
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScopedScHandle svc(scm ? OpenServiceW(scm.get(), name_.c_str(), DELETE) : nullptr);
    if (!svc || !DeleteService(svc.get())) {
        error_ = GetLastError();
        return false;
    }
    return true;
}

std::vector<LoggedEvent> logged_since(size_t mark, const std::string &source)
{
    std::vector<LoggedEvent> out;
    for (const ReportedEvent &ev : EventTrace::since(mark)) {
        if (ev.source != source)
            continue;
        LoggedEvent e;
        // Fills the LogRecord part from the event's header lines and message; the source is not in
        // that text and is copied separately.
        static_cast<LogRecord &>(e) = parse_record(ev.type, ev.text);
        e.source = ev.source;
        out.push_back(e);
    }
    return out;
}

std::string compare_events(const std::vector<LoggedEvent> &got, const std::vector<ExpectedEvent> &want)
{
    std::ostringstream diff;
    auto show = [](const LoggedEvent &e) {
        return e.file + ":" + std::to_string(e.line) + " " + e.function + " [" + e.level + ", type " +
               std::to_string(e.type) + "] \"" + e.message + "\"";
    };
    // Compares by position without realigning, so one missing event in the middle also makes those
    // after it differ. An empty result means a full match.
    for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
        if (i >= want.size()) {
            diff << "unexpected event " << i << ": " << show(got[i]) << "\n";
            continue;
        }
        const ExpectedEvent &w = want[i];
        if (i >= got.size()) {
            diff << "missing event " << i << ": " << w.function << " line " << w.line << " \"" << w.text << "\"\n";
            continue;
        }
        const LoggedEvent &g = got[i];
        // The expected file follows from the class prefix of the function name; anything else
        // belongs to ServiceUtil.
        std::string file = "ServiceUtil";
        if (w.function.rfind("CPeloraPostureServicePluginBase::", 0) == 0)
            file = "PeloraPostureServicePluginBase";
        else if (w.function.rfind("CPeloraPostureServicePlugin::", 0) == 0)
            file = "PeloraPostureServicePluginImplWin";
        int type = w.level == "error" ? EVENTLOG_ERROR_TYPE : w.level == "warn" ? EVENTLOG_WARNING_TYPE : 0;
        bool text_ok = w.prefix ? g.message.compare(0, w.text.size(), w.text) == 0 : g.message == w.text;
        // Wine cuts long strings and marks the cut with "...".
        const std::string cut = "...";
        // A cut message matches if the expected text begins with what was kept: "Cannot op..."
        // fits "Cannot open". The size test rules out a bare "...", whose empty rest would fit any
        // text.
        if (!text_ok && g.message.size() > cut.size() &&
            g.message.compare(g.message.size() - cut.size(), cut.size(), cut) == 0) {
            std::string kept = g.message.substr(0, g.message.size() - cut.size());
            text_ok = w.text.compare(0, kept.size(), kept) == 0 ||
                      (w.prefix && kept.compare(0, w.text.size(), w.text) == 0);
        }
        if (g.function != w.function || g.file != file || g.line != w.line || g.level != w.level ||
            g.type != type || !text_ok)
            diff << "event " << i << ": got " << show(g) << ", want " << file << ":" << w.line << " " << w.function
                 << " [" << w.level << ", type " << type << "] \"" << w.text << (w.prefix ? "...\"" : "\"")
                 << "\n";
    }
    return diff.str();
}

}  // namespace kt_test
