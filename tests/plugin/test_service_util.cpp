// ServiceStart, ServiceStop and GetServiceStatus against the real Service
// Control Manager, with the agent service arranged in each state.
#include "test_service_common.h"

namespace {

using kt_test::AgentBehaviour;
using kt_test::ExpectedEvent;
using kt_test::InstalledService;
using namespace kt_test::service_events;
using svc_test::Seam;
using svc_test::Arranged;
using svc_test::arrange;
using svc_test::arrangements;

const wchar_t kName[] = L"tpelora_util";

const ExpectedEvent kStarting = starting_event(kName);
const ExpectedEvent kStopping = stopping_event(kName);

// These tests call the functions directly, with no plug-in around them. The agent is put into a
// state, mark() resets the counters and the event position, and one call is then judged by its
// result, the SCM calls counted and the events logged.
class ServiceUtilTest : public svc_test::ServiceTest {};

TEST_F(ServiceUtilTest, StartsStoppedServiceAndGivesItsPid)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    ASSERT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED));
    int pid = -1;
    EXPECT_EQ(ServiceStart(kName, &pid), 0);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(pid, 0);
    // Compared with the process id the SCM gives, so the number belongs to this service and is not
    // merely non-zero.
    EXPECT_EQ(pid, static_cast<int>(svc.pid()));
    EXPECT_EQ(Seam::starts, 1);
    EXPECT_EVENTS({kStarting});
}

TEST_F(ServiceUtilTest, RunningServiceIsNotStartedAgain)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    DWORD before = svc.pid();
    mark();
    int pid = -1;
    EXPECT_EQ(ServiceStart(kName, &pid), 0);
    EXPECT_EQ(pid, static_cast<int>(before));
    EXPECT_EQ(Seam::starts, 0);
    // A single read settles it: the state is already running, and the process id comes from that
    // same read.
    EXPECT_EQ(Seam::queries, 1);
    EXPECT_EQ(svc.pid(), before);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EVENTS({kStarting});
}

TEST_F(ServiceUtilTest, GivesUpOnServiceStuckStopping)
{
    InstalledService svc(kName, svc_test::stuck_stopping());
    ASSERT_TRUE(arrange(svc, SERVICE_STOP_PENDING));
    mark();
    // A marker value; a start that gives up must leave the caller's variable as it was.
    int pid = 4321;
    DWORD t0 = GetTickCount();
    EXPECT_EQ(ServiceStart(kName, &pid), -1);
    DWORD elapsed = GetTickCount() - t0;
    EXPECT_GE(elapsed, 4500u);
    EXPECT_LE(elapsed, 20000u);
    EXPECT_EQ(pid, 4321);
    // One read at the beginning and one after each of the five pauses makes six. As the last one
    // still shows stop-pending, no start request is sent.
    EXPECT_EQ(Seam::queries, 6);
    // Five pauses of 1000 ms each. The parentheses matter: braces would make a vector of the two
    // values 5 and 1000.
    EXPECT_EQ(Seam::slept, std::vector<DWORD>(5, 1000));
    EXPECT_EQ(Seam::starts, 0);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EVENTS({kStarting, kStartWait, kStartWait, kStartWait, kStartWait, kStartWait, kStartNotInTime});
}

TEST_F(ServiceUtilTest, StartsServiceThatStopsWhileWaitedFor)
{
    AgentBehaviour b;
    b.stop_pending_ms = 1500;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    DWORD old_pid = svc.pid();
    // Waiting for stop-pending makes sure the start finds the service in the middle of stopping,
    // not still running.
    ASSERT_TRUE(svc.stop() && svc.wait_for(SERVICE_STOP_PENDING));
    mark();
    int pid = -1;
    EXPECT_EQ(ServiceStart(kName, &pid), 0);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(pid, static_cast<int>(svc.pid()));
    EXPECT_NE(pid, static_cast<int>(old_pid));
    EXPECT_EQ(Seam::starts, 1);
    // 1.5 s of stopping: one or two pauses, more on a slow machine, never five.
    ASSERT_GE(Seam::sleeps, 1);
    // Five pauses would be the point of giving up. As an ASSERT it also keeps the count usable as
    // a vector size below.
    ASSERT_LE(Seam::sleeps, 4);
    std::vector<ExpectedEvent> want{kStarting};
    // One wait event is expected for each pause really taken: with two pauses the list is the
    // starting event followed by two waits.
    want.insert(want.end(), static_cast<size_t>(Seam::sleeps), kStartWait);
    EXPECT_EVENTS(want);
}

TEST_F(ServiceUtilTest, ServiceStillStartingFailsWithoutMessage)
{
    AgentBehaviour b;
    // The request is accepted, but the agent stays start-pending for five seconds. The read after
    // the request is therefore not running, which fails the call without an error event. The state
    // check below has to come within those five seconds.
    b.start_pending_ms = 5000;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok()) << svc.error();
    int pid = -1;
    EXPECT_EQ(ServiceStart(kName, &pid), -1);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(Seam::starts, 1);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EVENTS({kStarting});
}

TEST_F(ServiceUtilTest, FailedStartRequestIsLoggedWithItsError)
{
    AgentBehaviour b;
    b.missing_program = true;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok()) << svc.error();
    // The start is tried directly first to learn which error this system gives for a missing
    // program. The expected message is built from that code instead of a fixed one.
    ASSERT_FALSE(svc.start());
    DWORD error = svc.error();
    // Error 1056 takes another path in ServiceStart, without a log entry, so the comparison below
    // would not hold for it.
    ASSERT_NE(error, static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    mark();
    int pid = -1;
    EXPECT_EQ(ServiceStart(kName, &pid), -1);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(Seam::queries, 1);
    EXPECT_EVENTS({kStarting, {"ServiceStart", 114, "error", "StartService failed, error = " + std::to_string(error)}});
}

TEST_F(ServiceUtilTest, StopsRunningServiceWithoutWaiting)
{
    AgentBehaviour b;
    // A second of stop-pending makes it visible whether ServiceStop waits: if it did, the state
    // below would already be stopped.
    b.stop_pending_ms = 1000;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    mark();
    EXPECT_EQ(ServiceStop(kName), 0);
    EXPECT_EQ(Seam::controls, 1);
    // It returned while the agent still takes its second to stop.
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_TRUE(svc.wait_for(SERVICE_STOPPED));
    EXPECT_EVENTS({kStopping});
}

TEST_F(ServiceUtilTest, StopSendsNothingWhileStartingOrStoppingOrStopped)
{
    for (const Arranged &a : arrangements()) {
        if (a.state == SERVICE_RUNNING || a.state == SERVICE_PAUSED)
            continue;
        SCOPED_TRACE(a.name);
        InstalledService svc(kName, a.behaviour);
        ASSERT_TRUE(arrange(svc, a.state));
        mark();
        EXPECT_EQ(ServiceStop(kName), 0);
        EXPECT_EQ(Seam::controls, 0);
        EXPECT_EQ(svc.state(), a.state);
        EXPECT_EVENTS({kStopping});
    }
}

TEST_F(ServiceUtilTest, StopControlRefusedByService)
{
    AgentBehaviour b;
    b.refuse_stop = true;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    mark();
    EXPECT_EQ(ServiceStop(kName), -1);
    // The control was sent, and the failure comes from the agent's answer, unlike the states above
    // in which nothing is sent at all.
    EXPECT_EQ(Seam::controls, 1);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EVENTS({kStopping, kStopRefused});
}

TEST_F(ServiceUtilTest, StatusOfEveryState)
{
    for (const Arranged &a : arrangements()) {
        SCOPED_TRACE(a.name);
        InstalledService svc(kName, a.behaviour);
        ASSERT_TRUE(arrange(svc, a.state));
        mark();
        // The result is the SCM's own state number, so a stopped service gives 1 and a running one
        // gives 4.
        EXPECT_EQ(GetServiceStatus(kName), static_cast<int>(a.state));
        EXPECT_EQ(Seam::starts + Seam::controls, 0);
        EXPECT_EVENTS({});
    }
}

// The service is opened with the rights each operation needs, and only
// those: query, configuration and start for ServiceStart and
// GetServiceStatus, query and stop for ServiceStop. The SCM itself always
// with all access (checked for every test in TearDown).
TEST_F(ServiceUtilTest, EachOperationAsksForItsAccessRights)
{
    // 0x17 is query config 0x01, change config 0x02, query status 0x04 and start 0x10. 0x24 is
    // query status 0x04 and stop 0x20.
    const DWORD kStart = 0x17, kStop = 0x24;
    struct Case {
        const char *name;
        bool running;
        int (*call)();
        DWORD access;
    } cases[] = {
        {"ServiceStart, stopped", false, [] { int pid = -1; return ServiceStart(kName, &pid); }, kStart},
        {"ServiceStart, running", true, [] { int pid = -1; return ServiceStart(kName, &pid); }, kStart},
        {"ServiceStop, running", true, [] { return ServiceStop(kName); }, kStop},
        {"ServiceStop, stopped", false, [] { return ServiceStop(kName); }, kStop},
        {"GetServiceStatus", true, [] { return GetServiceStatus(kName); }, kStart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstalledService svc(kName);
        ASSERT_TRUE(svc.ok()) << svc.error();
        if (c.running) {
            ASSERT_TRUE(svc.start_and_wait()) << svc.error();
        }
        mark();
        // The table mixes two kinds of result: start and stop give 0, while GetServiceStatus gives
        // the state, here 4 for running. Not negative is what success has in common.
        EXPECT_GE(c.call(), 0);
        EXPECT_EQ(Seam::scm_opens, 1);
        // Comparing the whole list checks two things at once: the service was opened exactly once,
        // and with exactly this mask.
        EXPECT_EQ(Seam::service_access, std::vector<DWORD>{c.access});
        // Every handle opened during the call has been closed again, on the early returns for an
        // already running or stopped service as well.
        EXPECT_TRUE(Seam::open_handles.empty());
    }
}

TEST_F(ServiceUtilTest, ServiceThatCannotBeOpened)
{
    for (const svc_test::UnopenableName &c : svc_test::kUnopenableNames) {
        SCOPED_TRACE(c.narrow);
        const ExpectedEvent cannot_open = cannot_open_event(c.name);

        mark();
        EXPECT_EQ(GetServiceStatus(c.name), -1);
        EXPECT_EVENTS({cannot_open});
        std::vector<kt_test::LoggedEvent> got = events();
        // Fatal, because got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        // The event comparison accepts a message that goes on after the expected text, so the
        // presence of the system's explanation is checked by length.
        EXPECT_GT(got[0].message.size(), cannot_open.text.size()) << "the operating system's text is missing";

        mark();
        int pid = 77;
        EXPECT_EQ(ServiceStart(c.name, &pid), -1);
        EXPECT_EQ(pid, 77);
        // The starting event comes first because it is logged before the service is opened; the
        // process id stays at its marker value.
        EXPECT_EVENTS({starting_event(c.name), cannot_open});

        mark();
        EXPECT_EQ(ServiceStop(c.name), -1);
        EXPECT_EVENTS({stopping_event(c.name), cannot_open});
        EXPECT_EQ(Seam::queries + Seam::starts + Seam::controls, 0);
    }
}

TEST_F(ServiceUtilTest, MissingServiceNamesTheOsReason)
{
    mark();
    // No service is installed in this test, so the open fails in the real SCM with error 1060. The
    // message is checked with the system's explanation included, where the test above looks just
    // at its length.
    EXPECT_EQ(GetServiceStatus(L"tpelora_no_such_service"), -1);
    EXPECT_EVENTS({{"getServiceHandle", 25, "error",
                    svc_test::last_error_text(
                        "Unable to open service: tpelora_no_such_service. Null service handle returned.",
                        ERROR_SERVICE_DOES_NOT_EXIST)}});
}

}  // namespace
