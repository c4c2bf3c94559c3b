#include "PeloraPostureServicePluginImplWin.h"

#include <new>

#include "ServiceUtil.h"
#include "kt_log.h"

// This file defines the operation StartService and never calls the Win32
// function of that name.
#undef StartService

namespace {
const char kFile[] = "PeloraPostureServicePluginImplWin";
const int kStopPollMs = 300;
}

CPeloraPostureServicePlugin::CPeloraPostureServicePlugin() : m_processId(-1) {}

// The base's service name is still alive here, as base members are destroyed after this body.
CPeloraPostureServicePlugin::~CPeloraPostureServicePlugin() { StopService(); }

void *CPeloraPostureServicePlugin::DeletingDestructor(unsigned flags)
{
    this->~CPeloraPostureServicePlugin();
    // Bit 0 asks for the memory to be freed too; without it only the destructor runs.
    if (flags & 1)
        ::operator delete(this);
    return this;
}

int CPeloraPostureServicePlugin::StartService()
{
    kt_log_msg(KT_LOG_INFO, 0, kFile, "CPeloraPostureServicePlugin::StartService", 30,
               "Calling PeloraPosture Service Plugin StartService");
    if (ServiceStart(m_serviceName.c_str(), &m_processId) != 0)
        return TPELORACTRL_FAILED;
    kt_log_msg(KT_LOG_INFO, 0, kFile, "CPeloraPostureServicePlugin::StartService", 33,
               "StartService: Service is running, pid = %d", m_processId);
    return TPELORACTRL_OK;
}

int CPeloraPostureServicePlugin::StopService()
{
    kt_log_msg(KT_LOG_INFO, 0, kFile, "CPeloraPostureServicePlugin::StopService", 41,
               "Calling PeloraPosture Service Plugin StopService");
    return ServiceStop(m_serviceName.c_str()) == 0 ? TPELORACTRL_OK : TPELORACTRL_FAILED;
}

int CPeloraPostureServicePlugin::IsServiceRunning()
{
    return GetServiceStatus(m_serviceName.c_str()) == SERVICE_RUNNING ? TPELORACTRL_OK : TPELORACTRL_FAILED;
}

namespace {

// A run of state reads that failed the same way during one wait: the first
// is reported as GetServiceStatus reports it, the rest are counted and the
// count is reported once the run ends (another outcome, or the wait ends).
class FailureRun {
public:
    explicit FailureRun(const wchar_t *serviceName) : serviceName_(serviceName) {}
    ~FailureRun() { end(); }
    FailureRun(const FailureRun &) = delete;
    FailureRun &operator=(const FailureRun &) = delete;

    void add(const ServiceReadError &why)
    {
        if (count_ > 0 && why.line == last_.line && why.error == last_.error) {
            ++count_;
            return;
        }
        end();
        LogServiceReadError(serviceName_, why);
        last_ = why;
        count_ = 1;
    }
    void end()
    {
        if (count_ > 1)
            kt_log_msg(KT_LOG_ERROR, 0, kFile, "CPeloraPostureServicePlugin::WaitForServiceStop", 66,
                       "WaitForServiceStop: the failure above occurred %u times in a row", count_);
        count_ = 0;
    }

private:
    const wchar_t *serviceName_;
    ServiceReadError last_;
    unsigned count_ = 0;
};

}  // namespace

int CPeloraPostureServicePlugin::WaitForServiceStop(unsigned timeoutMs)
{
    // The state is read before the first pause, so a stopped service costs
    // no sleep; a failed read counts as not stopped, except that a service
    // that no longer exists has stopped for good.
    FailureRun failures(m_serviceName.c_str());
    unsigned remaining = timeoutMs;
    for (;;) {
        ServiceReadError why;
        int state = ReadServiceStatus(m_serviceName.c_str(), &why);
        if (state == SERVICE_STOPPED)
            return TPELORACTRL_OK;
        if (state == -1 && why.line != 0 && why.error == ERROR_SERVICE_DOES_NOT_EXIST) {
            failures.end();
            kt_log_msg(KT_LOG_WARN, 0, kFile, "CPeloraPostureServicePlugin::WaitForServiceStop", 62,
                       "WaitForServiceStop: the service does not exist, so it has stopped");
            return TPELORACTRL_OK;
        }
        if (state == -1 && why.line != 0)
            failures.add(why);
        else
            failures.end();
        kt_sleep_ms(kStopPollMs);
        if (remaining <= static_cast<unsigned>(kStopPollMs))
            return TPELORACTRL_TIMEOUT;
        remaining -= kStopPollMs;
    }
}
