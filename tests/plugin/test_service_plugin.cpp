// CPeloraPostureServicePlugin constructed directly, driving the agent
// installed as "tpeloraagent" under the real Service Control Manager.
#include "test_service_common.h"

#include "PeloraPostureServicePluginImplWin.h"

namespace {

using kt_test::AgentBehaviour;
using kt_test::ExpectedEvent;
using kt_test::InstalledService;
using namespace kt_test::service_events;
using svc_test::Seam;

const wchar_t kName[] = L"tpeloraagent";

const ExpectedEvent kStarting = starting_event(kName);
const ExpectedEvent kStopping = stopping_event(kName);

// Milliseconds from the performance counter. The poll checks allow 15 ms of slack, which the 10 to
// 16 ms steps of GetTickCount could use up by themselves.
double now_ms()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

class ServicePluginTest : public svc_test::ServiceTest {
protected:
    // Constructed after the seam is in place; the constructor's own logging
    // start-up finds the logger running.
    void SetUp() override
    {
        // The base goes first because the plug-in's constructor needs the seam and the logger. The
        // mark() at the end drops whatever construction logged.
        svc_test::ServiceTest::SetUp();
        plugin_ = new CPeloraPostureServicePlugin;
        mark();
    }
    void TearDown() override
    {
        // Disposing of the plug-in makes a stop call through the seam, so it has to happen before
        // the base class takes the seam down. The argument 1 asks the deleting destructor to free
        // the memory as well, which matches the new in SetUp.
        if (plugin_)
            plugin_->DeletingDestructor(1);
        svc_test::ServiceTest::TearDown();
    }
    // Disposes of the plug-in inside the test.
    void dispose()
    {
        plugin_->DeletingDestructor(1);
        // Cleared so that TearDown does not destroy the object a second time.
        plugin_ = nullptr;
    }

    CPeloraPostureServicePlugin *plugin_ = nullptr;
};

TEST_F(ServicePluginTest, StartShowsThePidOfTheRunningService)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    // No start has been made yet, so the plug-in still shows its initial -1.
    EXPECT_EQ(plugin_->processId(), -1);
    EXPECT_EQ(plugin_->StartService(), 0);
    int pid = static_cast<int>(svc.pid());
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(pid, 0);
    EXPECT_EQ(plugin_->processId(), pid);
    // The Seam counters run from the last mark(), here the one in SetUp. After the mark() below,
    // the same counter is expected to be 0, not 1.
    EXPECT_EQ(Seam::starts, 1);
    EXPECT_EVENTS({kCallStart, kStarting, running_with(pid)});

    // Running now: no second start, the same process.
    mark();
    EXPECT_EQ(plugin_->StartService(), 0);
    EXPECT_EQ(Seam::starts, 0);
    EXPECT_EQ(static_cast<int>(svc.pid()), pid);
    EXPECT_EQ(plugin_->processId(), pid);
    // The events do not tell the two starts apart: a start that finds the service running logs the
    // same three. Seam::starts is what shows that no request was sent.
    EXPECT_EVENTS({kCallStart, kStarting, running_with(pid)});
}

TEST_F(ServicePluginTest, StartOfServiceStillStartingFails)
{
    AgentBehaviour b;
    // Five seconds of start-pending outlast the call, so the state read after the start request is
    // not yet running. The plug-in then reports failure, keeps -1 as the process id and logs no
    // running event.
    b.start_pending_ms = 5000;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok()) << svc.error();
    EXPECT_EQ(plugin_->StartService(), -1);
    EXPECT_EQ(plugin_->processId(), -1);
    EXPECT_EQ(plugin_->IsServiceRunning(), -1);
    EXPECT_EVENTS({kCallStart, kStarting});
}

TEST_F(ServicePluginTest, StartOfServiceStuckStoppingFails)
{
    InstalledService svc(kName, svc_test::stuck_stopping());
    ASSERT_TRUE(svc_test::arrange(svc, SERVICE_STOP_PENDING));
    mark();
    DWORD t0 = GetTickCount();
    EXPECT_EQ(plugin_->StartService(), -1);
    DWORD elapsed = GetTickCount() - t0;
    // The start pauses five times for 1000 ms before giving up, about 5000 ms in all. The lower
    // bound sits 500 ms below that, and the upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, 4500u);
    EXPECT_LE(elapsed, 20000u);
    EXPECT_EQ(plugin_->processId(), -1);
    EXPECT_EVENTS({kCallStart, kStarting, kStartWait, kStartWait, kStartWait, kStartWait, kStartWait, kStartNotInTime});
}

// Until a start sees a process id, the one shown is the initial -1.
TEST_F(ServicePluginTest, RunningWithoutProcessIdShowsInitialPid)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    // The real query runs first, so the state stays a true SERVICE_RUNNING and just the process id
    // is blanked. The start therefore succeeds, and the running event carries the -1 the plug-in
    // still holds.
    Seam::query_hook = [](SC_HANDLE h, SERVICE_STATUS_PROCESS *st, int) -> BOOL {
        BOOL ok = Seam::real_query(h, st);
        st->dwProcessId = 0;
        return ok;
    };
    mark();
    EXPECT_EQ(plugin_->StartService(), 0);
    EXPECT_EQ(plugin_->processId(), -1);
    EXPECT_EVENTS({kCallStart, kStarting, running_with(-1)});
}

TEST_F(ServicePluginTest, StopSendsTheControlOnlyWhenRunning)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    mark();
    EXPECT_EQ(plugin_->StopService(), 0);
    EXPECT_EQ(Seam::controls, 1);
    // The stop call returns before the agent has ended, so the second half waits here to begin
    // from a service that is really stopped.
    EXPECT_TRUE(svc.wait_for(SERVICE_STOPPED));
    EXPECT_EVENTS({kCallStop, kStopping});

    mark();
    // Stopping a stopped service counts as success and logs the same two events; the control
    // counter is the one visible difference.
    EXPECT_EQ(plugin_->StopService(), 0);
    EXPECT_EQ(Seam::controls, 0);
    EXPECT_EVENTS({kCallStop, kStopping});
}

TEST_F(ServicePluginTest, StopRefusedByServiceFails)
{
    AgentBehaviour b;
    b.refuse_stop = true;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    mark();
    EXPECT_EQ(plugin_->StopService(), -1);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EVENTS({kCallStop, kStopping, kStopRefused});
}

// Running is the one state that gives 0; every pending, paused or stopped arrangement gives -1.
// Each answer takes a single state read and logs nothing, so a host may poll it without filling
// the event log.
TEST_F(ServicePluginTest, IsServiceRunningInEveryState)
{
    for (const svc_test::Arranged &a : svc_test::arrangements()) {
        SCOPED_TRACE(a.name);
        InstalledService svc(kName, a.behaviour);
        ASSERT_TRUE(svc_test::arrange(svc, a.state));
        // Set after arranging the state, so the reads and events that needed are not charged to
        // the call under test.
        mark();
        EXPECT_EQ(plugin_->IsServiceRunning(), a.state == SERVICE_RUNNING ? 0 : -1);
        EXPECT_EQ(Seam::queries, 1);
        EXPECT_EVENTS({});
    }
}

TEST_F(ServicePluginTest, ServiceNameThatCannotBeOpened)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    // A null name is ignored and the old one kept, which the 0 below proves: the running service
    // is still found.
    plugin_->SetServiceName(nullptr);
    EXPECT_EQ(plugin_->IsServiceRunning(), 0) << "a null name replaced the service name";
    EXPECT_EVENTS({});

    for (const svc_test::UnopenableName &c : svc_test::kUnopenableNames) {
        SCOPED_TRACE(c.narrow);
        plugin_->SetServiceName(c.name);
        mark();
        EXPECT_EQ(plugin_->IsServiceRunning(), -1);
        // A name that cannot be opened gives the same -1 as a service that is not running. The
        // logged event is what tells the two apart.
        EXPECT_EVENTS({cannot_open_event(c.name)});
    }
    // The service behind the old name is untouched.
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
}

// Each state read is timed at its return: the pause after a read that does
// not see the service stopped is the 300 ms poll.
struct ReadClock {
    // Static, so the hook can reach it without capturing anything. It holds one time per state
    // read since install().
    static inline std::vector<double> at;
    static void install()
    {
        // Without this the reads of the previous case would be counted in the next one.
        at.clear();
        Seam::query_hook = [](SC_HANDLE h, SERVICE_STATUS_PROCESS *st, int) -> BOOL {
            BOOL ok = Seam::real_query(h, st);
            at.push_back(now_ms());
            return ok;
        };
    }
};

// Each round is a read followed by a full 300 ms pause, and the rounds go on until the pauses add
// up to the timeout. So 0 and 300 take one read, 301 takes two because 300 is still short of it,
// and 1000 takes four because three pauses give just 900.
TEST_F(ServicePluginTest, WaitForStopTimesOutOnRunningService)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    const double kPoll = 300, kSlack = 15;
    struct Case {
        unsigned timeout;
        int reads;
    } cases[] = {{0, 1}, {300, 1}, {301, 2}, {1000, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout);
        ReadClock::install();
        // mark() resets the counters and leaves the query hook in place, so installing the clock
        // first is fine.
        mark();
        double t0 = now_ms();
        EXPECT_EQ(plugin_->WaitForServiceStop(c.timeout), -12);
        double end = now_ms();
        // Fatal on purpose: back() below is undefined on an empty vector.
        ASSERT_EQ(static_cast<int>(ReadClock::at.size()), c.reads);
        EXPECT_EQ(Seam::queries, c.reads);
        for (size_t i = 1; i < ReadClock::at.size(); ++i)
            EXPECT_GE(ReadClock::at[i] - ReadClock::at[i - 1], kPoll - kSlack) << "no pause before read " << i;
        // The pause also follows the last read, so even a timeout of 0 takes about 300 ms on a
        // running service.
        EXPECT_GE(end - ReadClock::at.back(), kPoll - kSlack) << "no pause after the last read";
        EXPECT_GE(end - t0, c.reads * kPoll - kSlack);
        // With four reads the allowed span is 1185 to 11200 ms. The wide upper side is for loaded
        // machines; the lower side is the real check.
        EXPECT_LE(end - t0, c.reads * kPoll + 10000);
        EXPECT_EVENTS({});
    }
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServicePluginTest, WaitForStopOnStoppedServiceReturnsAtOnce)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    for (unsigned timeout : {0u, 300u, 301u, 1000u}) {
        SCOPED_TRACE(timeout);
        ReadClock::install();
        mark();
        // The state is read before the timeout matters, so even 0 gives success when the service
        // has already stopped.
        EXPECT_EQ(plugin_->WaitForServiceStop(timeout), 0);
        double end = now_ms();
        ASSERT_EQ(ReadClock::at.size(), 1u);
        // Far below the 300 ms poll: nothing slept after the read.
        EXPECT_LT(end - ReadClock::at.back(), 200);
        EXPECT_EVENTS({});
    }
}

TEST_F(ServicePluginTest, WaitForStopSeesTheServiceStop)
{
    AgentBehaviour b;
    // The agent takes a second to stop, more than three polls of 300 ms, so the wait must see it
    // pending at least once before it sees it stopped.
    b.stop_pending_ms = 1000;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    ASSERT_EQ(plugin_->StopService(), 0);
    mark();
    DWORD t0 = GetTickCount();
    EXPECT_EQ(plugin_->WaitForServiceStop(30000), 0);
    // Unsigned subtraction gives the right difference even if the tick count wraps in between.
    EXPECT_LT(GetTickCount() - t0, 30000u);
    EXPECT_GE(Seam::queries, 2) << "returned before the agent's second of stopping";
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EVENTS({});
}

TEST_F(ServicePluginTest, DisposeStopsRunningService)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    mark();
    // Disposal sends one control for a running service and does not wait for the result, hence the
    // wait_for below.
    dispose();
    EXPECT_EQ(Seam::controls, 1);
    EXPECT_TRUE(svc.wait_for(SERVICE_STOPPED));
    EXPECT_EVENTS({kCallStop, kStopping});
}

TEST_F(ServicePluginTest, DisposeLeavesStoppedServiceAlone)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    mark();
    dispose();
    // The counters never go below zero, so a sum of 0 means that both are 0. The two stop events
    // are logged all the same, because disposal makes the stop call whatever the state.
    EXPECT_EQ(Seam::controls + Seam::starts, 0);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EVENTS({kCallStop, kStopping});
}

}  // namespace
