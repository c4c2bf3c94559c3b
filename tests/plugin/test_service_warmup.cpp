// Warms up a fresh Wine prefix: its first service start can take longer than
// the SCM waits (1053). Later starts are quick.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

TEST(ServicesWarmup, InstallStartStopDelete)
{
    kt_test::InstalledService svc(L"tpelora_warmup");
    ASSERT_TRUE(svc.ok()) << "CreateServiceW failed, error " << svc.error();
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = svc.start();
        if (!started) {
            ASSERT_EQ(svc.error(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT))
                << "StartServiceW failed, error " << svc.error();
            svc.wait_for(SERVICE_STOPPED);
        }
    }
    ASSERT_TRUE(started) << "StartServiceW kept timing out";
    ASSERT_TRUE(svc.wait_for(SERVICE_RUNNING));
    EXPECT_NE(svc.pid(), 0u);
    ASSERT_TRUE(svc.stop()) << "ControlService failed, error " << svc.error();
    EXPECT_TRUE(svc.wait_for(SERVICE_STOPPED));
}

}  // namespace
