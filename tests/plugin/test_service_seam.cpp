// The failures the real Service Control Manager cannot be made to give on
// demand, through ServiceUtil's table of SCM functions. Every other step
// still goes to the real SCM and a real agent service.
#include "test_service_common.h"

namespace {

using kt_test::ExpectedEvent;
using kt_test::InstalledService;
using namespace kt_test::service_events;
using svc_test::last_error_text;
using svc_test::Seam;

const wchar_t kName[] = L"tpelora_seam";

const ExpectedEvent kStarting = starting_event(kName);
const ExpectedEvent kStopping = stopping_event(kName);

// Each test replaces one function of the table with a Seam hook that sets the last error and
// returns failure, or alters what the real call reported. The counters then show which steps were
// still reached, and the event log shows what was said about it.
class ServiceSeamTest : public svc_test::ServiceTest {};

TEST_F(ServiceSeamTest, ServiceManagerCannotBeOpened)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    // The error is set right before the return, because the code under test reads it after the
    // call to build its message. The cast gives the lambda the return type SC_HANDLE.
    Seam::open_scm_hook = [] {
        SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<SC_HANDLE>(nullptr);
    };
    ExpectedEvent no_manager{"getServiceHandle", 19, "error",
                             last_error_text("Unable to open Service Manager", ERROR_ACCESS_DENIED)};
    // Kept because the state alone would not reveal a restart: a service stopped and started again
    // is also running, but under another process id.
    DWORD pid_before = svc.pid();

    mark();
    // A value no failed start should produce; finding it unchanged proves that the out-parameter
    // was not written.
    int pid = 55;
    EXPECT_EQ(ServiceStart(kName, &pid), -1);
    EXPECT_EQ(pid, 55);
    EXPECT_EVENTS({kStarting, no_manager});

    mark();
    EXPECT_EQ(ServiceStop(kName), -1);
    // The stopping event is logged before the manager is opened, so it appears even though nothing
    // could be stopped. GetServiceStatus below has no such opening event.
    EXPECT_EVENTS({kStopping, no_manager});

    mark();
    EXPECT_EQ(GetServiceStatus(kName), -1);
    EXPECT_EVENTS({no_manager});

    mark();
    // A made-up handle value that is compared and never used as a handle. It shows that a failed
    // open leaves the caller's variable alone.
    SC_HANDLE handle = reinterpret_cast<SC_HANDLE>(static_cast<INT_PTR>(0x1234));
    EXPECT_EQ(getServiceHandle(kName, SERVICE_QUERY_STATUS, &handle), -1);
    EXPECT_EQ(handle, reinterpret_cast<SC_HANDLE>(static_cast<INT_PTR>(0x1234))) << "out-parameter written";
    EXPECT_EVENTS({no_manager});

    EXPECT_EQ(Seam::queries + Seam::starts + Seam::controls, 0);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(svc.pid(), pid_before);
}

TEST_F(ServiceSeamTest, StopControlAccessDenied)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    // The control is failed here without being passed on, so the agent never hears of it and stays
    // running.
    Seam::control_hook = [](SC_HANDLE, SERVICE_STATUS *) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    mark();
    EXPECT_EQ(ServiceStop(kName), -1);
    EXPECT_EQ(Seam::controls, 1);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    // A failed control is logged as an HRESULT: error 5, access denied, becomes 0x80070000 + 5 =
    // 0x80070005. A failed start is logged as the plain decimal code instead.
    EXPECT_EVENTS({kStopping, {"ServiceStop", 179, "error", "ControlService failed, error = 0x80070005"}});
}

// 1115 (shutdown in progress) counts as stopped. 1061 and 1062 count only
// when the state read after them shows the service stopping or stopped:
// here it still runs, so the stop failed.
TEST_F(ServiceSeamTest, StopControlErrorsThatMeanStopped)
{
    struct Case {
        DWORD error;
        int result;
        std::vector<ExpectedEvent> events;
        int queries;
    } cases[] = {
        {ERROR_SHUTDOWN_IN_PROGRESS, 0, {kStopping}, 1},
        {ERROR_SERVICE_NOT_ACTIVE, -1, {kStopping, {"ServiceStop", 179, "error", "ControlService failed, error = 0x80070426"}}, 2},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, -1,
         {kStopping, {"ServiceStop", 179, "error", "ControlService failed, error = 0x80070425"}}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        InstalledService svc(kName);
        ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
        DWORD error = c.error;
        Seam::control_hook = [error](SC_HANDLE, SERVICE_STATUS *) {
            SetLastError(error);
            return FALSE;
        };
        mark();
        EXPECT_EQ(ServiceStop(kName), c.result);
        EXPECT_EQ(Seam::controls, 1);
        EXPECT_EQ(Seam::queries, c.queries);
        EXPECT_EVENTS(c.events);
        Seam::control_hook = nullptr;
    }
}

// Another caller started the service between the state read and the start
// request: the request fails with 1056 and the state read after it decides.
TEST_F(ServiceSeamTest, AlreadyRunningAfterStartRequest)
{
    struct Case {
        const char *name;
        bool really_started;
        int result;
    } cases[] = {{"started by someone else", true, 0}, {"not running after all", false, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstalledService svc(kName);
        ASSERT_TRUE(svc.ok()) << svc.error();
        bool really = c.really_started;
        // The request is reported as failed in both cases; the difference is whether a real start
        // happened behind it. With one, the second state read finds the service running and gives
        // its process id. Without one, it finds it stopped, and the result and the process id are
        // both -1.
        Seam::start_hook = [really](SC_HANDLE h) {
            if (really)
                Seam::real.startService(h, 0, nullptr);
            // Set after the real start, which may change the last error itself.
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        };
        mark();
        int pid = -1;
        EXPECT_EQ(ServiceStart(kName, &pid), c.result);
        EXPECT_EQ(Seam::starts, 1);
        // One read before the request and one after it. The second happens because 1056 is not
        // treated as a final failure.
        EXPECT_EQ(Seam::queries, 2);
        EXPECT_EQ(pid, c.really_started ? static_cast<int>(svc.pid()) : -1);
        // Error 1056 is not logged, not even when the start fails in the end.
        EXPECT_EVENTS({kStarting});
    }
}

TEST_F(ServiceSeamTest, OtherStartErrorIsLogged)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    Seam::start_hook = [](SC_HANDLE) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    };
    mark();
    int pid = -1;
    EXPECT_EQ(ServiceStart(kName, &pid), -1);
    // For any error but 1056 the start gives up at once, so there is no second state read.
    EXPECT_EQ(Seam::queries, 1);
    EXPECT_EVENTS({kStarting, {"ServiceStart", 114, "error", "StartService failed, error = 1058"}});
}

// The status query fails at one of its places; the last error it leaves is
// the one the message describes.
TEST_F(ServiceSeamTest, StatusQueryFails)
{
    const DWORD kError = ERROR_INVALID_HANDLE;
    // fail_at counts queries from 1 since the last mark(). The second row fails at 2, after the
    // start request has gone out, so it is the one row that expects a start. The two ServiceStart
    // messages are nearly the same: the first ends in a full stop, the other does not.
    struct Case {
        const char *name;
        bool running;   // arrange the service running first
        int fail_at;    // number of the failing query
        int (*call)();  // the operation under test
        std::vector<ExpectedEvent> want;
        int starts;     // start requests expected
        int controls;   // stop controls expected
    } cases[] = {
        {"ServiceStart, first read", false, 1, [] { int pid = -1; return ServiceStart(kName, &pid); },
         {kStarting, {"ServiceStart", 74, "error", last_error_text("Failed while trying to receive service status.", kError)}},
         0, 0},
        {"ServiceStart, read after the start request", false, 2, [] { int pid = -1; return ServiceStart(kName, &pid); },
         {kStarting, {"ServiceStart", 122, "error", last_error_text("Failed while trying to receive service status", kError)}},
         1, 0},
        {"ServiceStop", true, 1, [] { return ServiceStop(kName); },
         {kStopping, {"ServiceStop", 159, "error", last_error_text("Failed while trying to receive service status", kError)}},
         0, 0},
        {"GetServiceStatus", true, 1, [] { return GetServiceStatus(kName); },
         {{"GetServiceStatus", 209, "error", last_error_text("Failed while trying to receive service status", kError)}},
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstalledService svc(kName);
        ASSERT_TRUE(svc.ok()) << svc.error();
        if (c.running) {
            ASSERT_TRUE(svc.start_and_wait()) << svc.error();
        }
        int fail_at = c.fail_at;
        // Queries other than the chosen one go to the real SCM, so the operation reaches the
        // failing place with true data behind it.
        Seam::query_hook = [fail_at, kError](SC_HANDLE h, SERVICE_STATUS_PROCESS *st, int n) -> BOOL {
            if (n != fail_at)
                return Seam::real_query(h, st);
            SetLastError(kError);
            return FALSE;
        };
        mark();
        EXPECT_EQ(c.call(), -1);
        // Equal to fail_at, so the operation ends at the failing query and does not retry.
        EXPECT_EQ(Seam::queries, c.fail_at);
        EXPECT_EQ(Seam::starts, c.starts);
        EXPECT_EQ(Seam::controls, c.controls);
        EXPECT_EVENTS(c.want);
        // Taken out so that the next row arranges its service with no failing query in place.
        Seam::query_hook = nullptr;
    }
}

// The SCM reports a running service without a process id: the start counts,
// the caller's process id stays as it was.
TEST_F(ServiceSeamTest, RunningWithoutProcessId)
{
    struct Case {
        const char *name;
        bool running_before;
        int starts;
    } cases[] = {{"already running", true, 0}, {"started now", false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstalledService svc(kName);
        ASSERT_TRUE(svc.ok()) << svc.error();
        if (c.running_before) {
            ASSERT_TRUE(svc.start_and_wait()) << svc.error();
        }
        // Only the process id is blanked; the state is the real one. ServiceStart treats 0 as no
        // process id and does not store it, so the 9999 below survives although the result is 0.
        Seam::query_hook = [](SC_HANDLE h, SERVICE_STATUS_PROCESS *st, int) -> BOOL {
            BOOL ok = Seam::real_query(h, st);
            st->dwProcessId = 0;
            return ok;
        };
        mark();
        int pid = 9999;
        EXPECT_EQ(ServiceStart(kName, &pid), 0);
        EXPECT_EQ(pid, 9999);
        // Both ways to success are covered: finding the service running already, and reading it as
        // running after the start request.
        EXPECT_EQ(Seam::starts, c.starts);
        EXPECT_EVENTS({kStarting});
        Seam::query_hook = nullptr;
    }
}

// States the agent does not stay in long enough to be read, and values that
// are no state at all.
TEST_F(ServiceSeamTest, ReportedStateValues)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    struct Case {
        DWORD reported;
        int status;       // GetServiceStatus
        bool check_stop;  // ServiceStop sends nothing (the stop of a service
                          // pausing is tried with the real agent)
    } cases[] = {
        {SERVICE_CONTINUE_PENDING, SERVICE_CONTINUE_PENDING, false},
        {SERVICE_PAUSE_PENDING, SERVICE_PAUSE_PENDING, false},
        {9, -1, true},
        {0, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        DWORD reported = c.reported;
        Seam::query_hook = [reported](SC_HANDLE h, SERVICE_STATUS_PROCESS *st, int) -> BOOL {
            BOOL ok = Seam::real_query(h, st);
            st->dwCurrentState = reported;
            return ok;
        };
        mark();
        EXPECT_EQ(GetServiceStatus(kName), c.status);
        EXPECT_EVENTS({});
        if (!c.check_stop)
            continue;
        mark();
        EXPECT_EQ(ServiceStop(kName), 0);
        EXPECT_EQ(Seam::controls, 0);
        EXPECT_EVENTS({kStopping});
    }
    Seam::query_hook = nullptr;
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
