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

CPeloraPostureServicePlugin::~CPeloraPostureServicePlugin() { StopService(); }

void *CPeloraPostureServicePlugin::DeletingDestructor(unsigned flags)
{
    this->~CPeloraPostureServicePlugin();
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

int CPeloraPostureServicePlugin::WaitForServiceStop(unsigned timeoutMs)
{
    // The state is read before the first pause, so a stopped service costs
    // no sleep; a failed read counts as not stopped.
    unsigned remaining = timeoutMs;
    for (;;) {
        if (GetServiceStatus(m_serviceName.c_str()) == SERVICE_STOPPED)
            return TPELORACTRL_OK;
        kt_sleep_ms(kStopPollMs);
        if (remaining <= static_cast<unsigned>(kStopPollMs))
            return TPELORACTRL_TIMEOUT;
        remaining -= kStopPollMs;
    }
}
