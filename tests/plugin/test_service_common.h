// Shared by the Service Control Manager tests: the logger started as the
// plug-in starts it, the SCM functions wrapped to count calls (and, for the
// failures the real SCM cannot give on demand, replaced by a hook), and the
// events of the current test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ServiceUtil.h"
#include "eventlog_trace.h"
#include "kt_log.h"
#include "service_fixture.h"

namespace svc_test {

struct Seam {
    static inline ServiceUtilApi real;
    static inline int scm_opens, queries, starts, controls, sleeps;
    static inline std::vector<DWORD> slept;
    // Access asked for at each OpenServiceW, in order.
    static inline std::vector<DWORD> service_access;
    // Calls that differ from the one form ServiceUtil uses: the local SCM's
    // active database with all access, the process-info status record of
    // 36 bytes, a start without arguments, the stop control.
    static inline std::vector<std::string> odd_calls;
    // SCM handles the seam handed out and not yet closed; closes of handles
    // it never handed out (or already saw closed).
    static inline std::vector<SC_HANDLE> open_handles;
    static inline int stray_closes;
    // A hook replaces the real function; the wrapper still counts.
    static inline std::function<SC_HANDLE()> open_scm_hook;
    // n: 1-based number of this status query in the test.
    static inline std::function<BOOL(SC_HANDLE, SERVICE_STATUS_PROCESS *, int n)> query_hook;
    static inline std::function<BOOL(SC_HANDLE)> start_hook;
    static inline std::function<BOOL(SC_HANDLE, SERVICE_STATUS *)> control_hook;

    static SC_HANDLE opened(SC_HANDLE h)
    {
        if (h)
            open_handles.push_back(h);
        return h;
    }
    static SC_HANDLE WINAPI open_scm(LPCWSTR machine, LPCWSTR database, DWORD access)
    {
        ++scm_opens;
        if (machine || database || access != SC_MANAGER_ALL_ACCESS)
            odd_calls.push_back("OpenSCManagerW, access " + std::to_string(access));
        return open_scm_hook ? open_scm_hook() : opened(real.openSCManager(machine, database, access));
    }
    static SC_HANDLE WINAPI open_service(SC_HANDLE manager, LPCWSTR name, DWORD access)
    {
        service_access.push_back(access);
        return opened(real.openService(manager, name, access));
    }
    static BOOL WINAPI close(SC_HANDLE h)
    {
        auto it = std::find(open_handles.begin(), open_handles.end(), h);
        if (it == open_handles.end())
            ++stray_closes;
        else
            open_handles.erase(it);
        return real.closeServiceHandle(h);
    }
    static BOOL WINAPI query(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buf, DWORD size, LPDWORD needed)
    {
        int n = ++queries;
        if (level != SC_STATUS_PROCESS_INFO || size != 36 || !needed)
            odd_calls.push_back("QueryServiceStatusEx, level " + std::to_string(level) + ", size " +
                                std::to_string(size));
        if (query_hook && level == SC_STATUS_PROCESS_INFO && size >= sizeof(SERVICE_STATUS_PROCESS))
            return query_hook(h, reinterpret_cast<SERVICE_STATUS_PROCESS *>(buf), n);
        return real.queryServiceStatusEx(h, level, buf, size, needed);
    }
    static BOOL WINAPI start(SC_HANDLE h, DWORD argc, LPCWSTR *argv)
    {
        ++starts;
        if (argc != 0 || argv)
            odd_calls.push_back("StartServiceW with arguments");
        return start_hook ? start_hook(h) : real.startService(h, argc, argv);
    }
    static BOOL WINAPI control(SC_HANDLE h, DWORD code, LPSERVICE_STATUS st)
    {
        ++controls;
        if (code != SERVICE_CONTROL_STOP || !st)
            odd_calls.push_back("ControlService, control " + std::to_string(code));
        return control_hook && code == SERVICE_CONTROL_STOP ? control_hook(h, st) : real.controlService(h, code, st);
    }
    static void WINAPI sleep(DWORD ms)
    {
        ++sleeps;
        slept.push_back(ms);
        real.sleep(ms);
    }

    // The real status query, for hooks that alter what it returns.
    static BOOL real_query(SC_HANDLE h, SERVICE_STATUS_PROCESS *st)
    {
        DWORD needed = 0;
        return real.queryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(st), sizeof *st,
                                         &needed);
    }

    static void install()
    {
        real = RealServiceUtilApi();
        scm_opens = queries = starts = controls = sleeps = 0;
        slept.clear();
        service_access.clear();
        odd_calls.clear();
        open_handles.clear();
        stray_closes = 0;
        open_scm_hook = nullptr;
        query_hook = nullptr;
        start_hook = nullptr;
        control_hook = nullptr;
        ServiceUtilApi api = RealServiceUtilApi();
        api.openSCManager = open_scm;
        api.openService = open_service;
        api.closeServiceHandle = close;
        api.queryServiceStatusEx = query;
        api.startService = start;
        api.controlService = control;
        api.sleep = sleep;
        SetServiceUtilApi(&api);
    }
    // Counting restarts; hooks stay.
    static void reset_counts()
    {
        scm_opens = queries = starts = controls = sleeps = 0;
        slept.clear();
        service_access.clear();
    }
};

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kt_log_init_ex(15, 0, 0, nullptr, nullptr, "tpeloraagent"); }

    void SetUp() override
    {
        ASSERT_TRUE(kt_test::EventTrace::available()) << "run through kt_add_test(... EVENTLOG)";
        Seam::install();
        mark();
    }
    // Whatever path a test took, every SCM handle was closed, once, and
    // every SCM call had its one form.
    void TearDown() override
    {
        EXPECT_TRUE(Seam::open_handles.empty()) << Seam::open_handles.size() << " SCM handle(s) left open";
        EXPECT_EQ(Seam::stray_closes, 0) << "a handle closed that was not open";
        for (const std::string &call : Seam::odd_calls)
            ADD_FAILURE() << "unexpected call: " << call;
        SetServiceUtilApi(nullptr);
    }

    // Events count from here, the seam's counters too.
    void mark()
    {
        Seam::reset_counts();
        mark_ = kt_test::EventTrace::mark();
    }
    std::vector<kt_test::LoggedEvent> events() const { return kt_test::logged_since(mark_); }

private:
    size_t mark_ = 0;
};

#define EXPECT_EVENTS(...) EXPECT_EQ(kt_test::compare_events(events(), __VA_ARGS__), "")

// An agent that stays STOP_PENDING after the stop control until released.
inline kt_test::AgentBehaviour stuck_stopping()
{
    kt_test::AgentBehaviour b;
    b.stop_stuck = true;
    return b;
}

// The agent behaviour that shows a state, and the way to bring it there.
struct Arranged {
    const char *name;
    kt_test::AgentBehaviour behaviour;
    DWORD state;
};

inline std::vector<Arranged> arrangements()
{
    std::vector<Arranged> all;
    all.push_back({"stopped", kt_test::AgentBehaviour(), SERVICE_STOPPED});
    kt_test::AgentBehaviour starting;
    starting.start_pending_ms = 20000;
    all.push_back({"start-pending", starting, SERVICE_START_PENDING});
    all.push_back({"stop-pending", stuck_stopping(), SERVICE_STOP_PENDING});
    all.push_back({"running", kt_test::AgentBehaviour(), SERVICE_RUNNING});
    kt_test::AgentBehaviour paused;
    paused.paused = true;
    all.push_back({"paused", paused, SERVICE_PAUSED});
    return all;
}

inline ::testing::AssertionResult arrange(kt_test::InstalledService &svc, DWORD state)
{
    if (!svc.ok())
        return ::testing::AssertionFailure() << "install failed, error " << svc.error();
    switch (state) {
    case SERVICE_STOPPED:
        break;
    case SERVICE_START_PENDING:
        if (!svc.start())
            return ::testing::AssertionFailure() << "start failed, error " << svc.error();
        break;
    case SERVICE_STOP_PENDING:
        if (!svc.start_and_wait() || !svc.stop())
            return ::testing::AssertionFailure() << "start/stop failed, error " << svc.error();
        break;
    default:
        if (!svc.start_and_wait())
            return ::testing::AssertionFailure() << "start failed, error " << svc.error();
    }
    if (!svc.wait_for(state))
        return ::testing::AssertionFailure() << "state " << svc.state() << ", wanted " << state;
    return ::testing::AssertionSuccess();
}

// Service names the SCM cannot open: empty, one never installed, and one
// whose characters the ANSI code page lacks: the messages show the
// conversion's replacement for them (what kt_test::narrow expects).
struct UnopenableName {
    const wchar_t *name;
    const char *narrow;
};
inline const UnopenableName kUnopenableNames[] = {{L"", ""},
                                                  {L"tpelora_no_such_service", "tpelora_no_such_service"},
                                                  {L"tpelora_\u263A\u4E2D_x", "tpelora_??_x"}};

inline std::string last_error_text(const std::string &text, DWORD error)
{
    std::string os = kt_test::os_error_text(error);
    return text + ": " + (os.empty() ? "OS returns error code " + std::to_string(error) : os);
}

}  // namespace svc_test
