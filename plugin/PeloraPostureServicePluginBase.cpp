/*
 * Keeps the state the concrete plug-in works from: the wide service name and the host's callback
 * pointer. Construction sets a default name and starts logging under it, before the host can
 * rename the service. The other methods check or change this state, or do nothing; none of them
 * contacts the service itself.
 */
#include "PeloraPostureServicePluginBase.h"

#include <cstring>
#include <new>
#include <vector>

#include "PluginLogging.h"
#include "kt_log.h"

namespace {
const char kFile[] = "PeloraPostureServicePluginBase";
}

bool IsPostureInterfaceName(const char *name)
{
    return name && std::strcmp(name, TPELORACTRL_INTERFACE_NAME) == 0;
}

CPeloraPostureServicePluginBase::CPeloraPostureServicePluginBase()
    : m_serviceName(L"tpeloraagent"), m_callback(nullptr)
{
    // The logger is named after the service as it is at construction.
    std::vector<char> appName(2 * m_serviceName.size() + 2, '\0');
    // Two bytes per UTF-16 unit plus two: the twelve-letter default name gets a buffer of 26
    // bytes.
    kt_wide_to_str(appName.data(), m_serviceName.c_str(), static_cast<unsigned>(appName.size()));
    // The object works without logging: the result is of no use here.
    InitPluginLogging(appName.data());
}

CPeloraPostureServicePluginBase::~CPeloraPostureServicePluginBase() = default;

bool CPeloraPostureServicePluginBase::SupportsInterface(const char *name, unsigned version)
{
    return IsPostureInterfaceName(name) && version == TPELORACTRL_INTERFACE_VERSION;
}

void CPeloraPostureServicePluginBase::SetServiceName(const wchar_t *name)
{
    // A null name is ignored, because a wstring cannot be assigned from a null pointer.
    if (!name)
        return;
    try {
        m_serviceName = name;
    } catch (const std::bad_alloc &) {
        // No exception may reach the host; the old name stays.
    }
}

void CPeloraPostureServicePluginBase::SetServiceOption(void *) {}

int CPeloraPostureServicePluginBase::SetServicePluginCB(IServicePluginCallback *callback)
{
    // A null callback leaves an earlier pointer in place; ClearServicePluginCB is the way to reset
    // it.
    if (!callback) {
        kt_log_msg(KT_LOG_ERROR, 0, kFile, "CPeloraPostureServicePluginBase::SetServicePluginCB", 71,
                   "CPeloraPostureServicePluginBase::SetServicePluginCB - the interface pointer is invalid");
        return TPELORACTRL_INVALID_POINTER;
    }
    m_callback = callback;
    return TPELORACTRL_OK;
}

int CPeloraPostureServicePluginBase::ClearServicePluginCB()
{
    m_callback = nullptr;
    return TPELORACTRL_OK;
}

int CPeloraPostureServicePluginBase::GetPhoneHomeData(void *) { return 0; }
