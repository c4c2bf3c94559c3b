// tpeloractrl.dll as a host uses it: loaded at run time, the plug-in made
// by CreatePlugin and driven through its virtual operations, against the
// agent installed as "tpeloraagent" under the real Service Control Manager.
// The DLL has its own logger, started by the plug-in's constructor.
#include <windows.h>

#include <gtest/gtest.h>

#include "eventlog_trace.h"
#include "service_fixture.h"
#include "test_support.h"
#include "tpeloractrl.h"

namespace {

using kt_test::AgentBehaviour;
using kt_test::ExpectedEvent;
using kt_test::InstalledService;
using namespace kt_test::service_events;

const wchar_t kName[] = L"tpeloraagent";

const ExpectedEvent kStarting = starting_event(kName);
const ExpectedEvent kStopping = stopping_event(kName);

class ServiceDllTest : public ::testing::Test {
protected:
    // The DLL is loaded once for the whole suite. A gtest assertion is not used here: a failed
    // load or lookup just leaves a null pointer, and SetUp turns that into a failure of each test.
    static void SetUpTestSuite()
    {
        dll_ = LoadLibraryW(kt_test::windows_path_w(KT_PLUGIN_DLL).c_str());
        if (!dll_)
            return;
        // The detour through void * keeps compilers quiet about casting FARPROC to an unrelated
        // function pointer type.
        create_ = reinterpret_cast<CreatePluginFn>(reinterpret_cast<void *>(GetProcAddress(dll_, "CreatePlugin")));
        dispose_ =
            reinterpret_cast<DisposePluginFn>(reinterpret_cast<void *>(GetProcAddress(dll_, "DisposePlugin")));
    }
    static void TearDownTestSuite()
    {
        if (dll_)
            FreeLibrary(dll_);
        dll_ = nullptr;
    }

    // The checks run from the environment to the DLL to the exports, so the first message names
    // the real cause. A failed ASSERT leaves SetUp at once; gtest then skips the test body but
    // still runs TearDown, possibly with plugin_ null.
    void SetUp() override
    {
        ASSERT_TRUE(kt_test::EventTrace::available()) << "run through kt_add_test(... EVENTLOG)";
        ASSERT_TRUE(dll_) << "LoadLibraryW failed";
        ASSERT_TRUE(create_ && dispose_) << "CreatePlugin or DisposePlugin not exported";
        plugin_ = create_(TPELORACTRL_INTERFACE_NAME);
        ASSERT_TRUE(plugin_);
        // A static_cast checks nothing at run time. It relies on CreatePlugin having been asked
        // for TPELORACTRL_INTERFACE_NAME, whose objects are service plug-ins.
        service_ = static_cast<IServicePlugin *>(plugin_);
        // Marked after construction, so events logged while the plug-in was being made stay out of
        // the first comparison.
        mark();
    }
    void TearDown() override
    {
        // Null when SetUp stopped early or when the test has already called dispose(); the check
        // prevents a second disposal.
        if (plugin_)
            dispose_(plugin_);
    }

    void mark() { mark_ = kt_test::EventTrace::mark(); }
    // Gives an empty string when the events logged since the last mark() match the wanted list, so
    // tests compare the result with "" and get the difference printed on failure.
    std::string compare(const std::vector<ExpectedEvent> &want) const
    {
        return kt_test::compare_events(kt_test::logged_since(mark_), want);
    }
    // Both pointers refer to the same object, so both are cleared once it is gone, and TearDown
    // then leaves it alone.
    bool dispose()
    {
        bool ok = dispose_(plugin_);
        plugin_ = nullptr;
        service_ = nullptr;
        return ok;
    }

    static inline HMODULE dll_;
    static inline CreatePluginFn create_;
    static inline DisposePluginFn dispose_;
    Plugin *plugin_ = nullptr;
    IServicePlugin *service_ = nullptr;
    size_t mark_ = 0;
};

TEST_F(ServiceDllTest, HostDrivesTheServiceThroughItsLife)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    // The results are codes, not booleans: 0 means running and -1 not running. No name has been
    // set, so this test also relies on the plug-in addressing kName by default.
    EXPECT_EQ(service_->IsServiceRunning(), -1);

    mark();
    EXPECT_EQ(service_->StartService(), 0);
    int pid = static_cast<int>(svc.pid());
    EXPECT_NE(pid, 0);
    EXPECT_EQ(service_->IsServiceRunning(), 0);
    EXPECT_EQ(compare({kCallStart, kStarting, running_with(pid)}), "");

    mark();
    DWORD t0 = GetTickCount();
    // -12 is the timeout result. The wait goes in 300 ms polls, so a 1000 ms timeout takes four of
    // them, 1200 ms; the lower bound of 1180 leaves 20 ms for the coarse steps of GetTickCount.
    EXPECT_EQ(service_->WaitForServiceStop(1000), -12);
    DWORD elapsed = GetTickCount() - t0;
    EXPECT_GE(elapsed, 1180u);
    EXPECT_LE(elapsed, 12000u);
    EXPECT_EQ(compare({}), "");

    mark();
    EXPECT_EQ(service_->StopService(), 0);
    // StopService does not wait for the service to end, so this wait has to come before the state
    // is compared with SERVICE_STOPPED.
    EXPECT_EQ(service_->WaitForServiceStop(30000), 0);
    EXPECT_EQ(service_->IsServiceRunning(), -1);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(compare({kCallStop, kStopping}), "");

    mark();
    // Disposal makes its own stop call even though the service has already stopped. That is why
    // the same two stop events are expected again while the state does not change.
    EXPECT_TRUE(dispose());
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(compare({kCallStop, kStopping}), "");
}

TEST_F(ServiceDllTest, DisposeStopsRunningService)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok()) << svc.error();
    ASSERT_EQ(service_->StartService(), 0);
    // Set after the start so that the start events are not counted against the disposal.
    mark();
    EXPECT_TRUE(dispose());
    // Disposal asks for the stop without waiting for its end, so the state is waited for and not
    // read once.
    EXPECT_TRUE(svc.wait_for(SERVICE_STOPPED));
    EXPECT_EQ(compare({kCallStop, kStopping}), "");
}

TEST_F(ServiceDllTest, StopRefusedByServiceFails)
{
    AgentBehaviour b;
    // The agent itself turns the control down, so the request does reach it: the refusal adds a
    // third event after the usual two, and the service keeps running.
    b.refuse_stop = true;
    InstalledService svc(kName, b);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    mark();
    EXPECT_EQ(service_->StopService(), -1);
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(compare({kCallStop, kStopping, kStopRefused}), "");
}

TEST_F(ServiceDllTest, RenamedServiceThatCannotBeOpened)
{
    InstalledService svc(kName);
    ASSERT_TRUE(svc.ok() && svc.start_and_wait()) << svc.error();
    service_->SetServiceName(L"");
    mark();
    EXPECT_EQ(service_->IsServiceRunning(), -1);
    EXPECT_EQ(compare({cannot_open_event(L"")}), "");
    mark();
    EXPECT_EQ(service_->StopService(), -1);
    // The agent is still registered under kName, and the stop went to the new name, so it must not
    // have been touched.
    EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
