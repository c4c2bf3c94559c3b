// Hosts built as a client builds them, run against the agent installed as
// "tpeloraagent" under the real Service Control Manager: the sample host
// (samples/host/) and host_variant.cpp in each include order, built by
// mingw's g++ through libtpeloractrl.dll.a (MingwHosts) and by clang-cl and
// lld-link in MSVC mode through tpeloractrl.lib with /Gd, /Gz, /Gv and /Gr
// (MsvcHosts). Each host starts from a stopped service and must leave it
// stopped.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "test_support.h"

#ifndef KT_MINGW_HOSTS
#error "KT_MINGW_HOSTS and KT_MSVC_HOSTS: the hosts' Unix paths, separated by '|'"
#endif

namespace {

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> items;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, '|'))
        if (!item.empty())
            items.push_back(item);
    return items;
}

std::string base_name(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// The host's output, without CRs.
kt_test::ProgramRun run(const std::string &unix_path)
{
    kt_test::ProgramRun r =
        kt_test::run_program(L"\"" + kt_test::windows_path_w(unix_path.c_str()) + L"\"", 120000);
    r.output.erase(std::remove(r.output.begin(), r.output.end(), '\r'), r.output.end());
    return r;
}

// What the sample prints for a service that is stopped when it begins.
const char kSampleOutput[] =
    "GetAvailableInterfaces: com.corvex.tidelink.service.peloraposture version 1\n"
    "CreatePlugin: an object, version 1 supported\n"
    "IsServiceRunning: -1, not running\n"
    "StartService: 0, ok\n"
    "WaitForServiceStop(1000): -12, timed out\n"
    "StopService: 0, ok\n"
    "WaitForServiceStop(30000): 0, ok\n"
    "DisposePlugin: true\n";

void run_hosts(const std::vector<std::string> &hosts)
{
    ASSERT_FALSE(hosts.empty());
    kt_test::InstalledService svc(L"tpeloraagent");
    ASSERT_TRUE(svc.ok()) << "installing the agent failed, error " << svc.error();
    for (const std::string &host : hosts) {
        std::string name = base_name(host);
        SCOPED_TRACE(name);
        ASSERT_EQ(svc.state(), static_cast<DWORD>(SERVICE_STOPPED));
        kt_test::ProgramRun r = run(host);
        ASSERT_TRUE(r.started) << "CreateProcessW failed";
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        if (name.rfind("host_sample", 0) == 0) {
            EXPECT_EQ(r.output, kSampleOutput);
        } else {
            EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("\nPASSED\n"), std::string::npos) << r.output;
        }
        // A host that went wrong may have left it running.
        if (!svc.wait_for(SERVICE_STOPPED, 10000)) {
            ADD_FAILURE() << name << " left the service running";
            svc.stop();
            ASSERT_TRUE(svc.wait_for(SERVICE_STOPPED));
        }
    }
}

TEST(MingwHosts, RunAgainstTheAgent) { run_hosts(split(KT_MINGW_HOSTS)); }

TEST(MsvcHosts, RunAgainstTheAgent)
{
#ifdef KT_MSVC_HOSTS_MISSING
    GTEST_SKIP() << "the MSVC-mode hosts were not built: " KT_MSVC_HOSTS_MISSING;
#else
    run_hosts(split(KT_MSVC_HOSTS));
#endif
}

}  // namespace
