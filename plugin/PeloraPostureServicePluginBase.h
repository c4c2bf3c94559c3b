// The platform-neutral part of the posture service plug-in: service name,
// host callback pointer, interface check and the logging start-up.
#pragma once

#include <windows.h>

#include <string>

#include "tpeloractrl.h"

// Exact, case-sensitive comparison with the one interface name offered.
bool IsPostureInterfaceName(const char *name);

class CPeloraPostureServicePluginBase : public IServicePlugin {
public:
    bool SupportsInterface(const char *name, unsigned version) override;
    void SetServiceName(const wchar_t *name) override;
    void SetServiceOption(void *option) override;
    int SetServicePluginCB(IServicePluginCallback *callback) override;
    int ClearServicePluginCB() override;
    int GetPhoneHomeData(void *data) override;

    const std::wstring &serviceName() const { return m_serviceName; }
    IServicePluginCallback *callback() const { return m_callback; }

protected:
    CPeloraPostureServicePluginBase();
    // Not virtual: the deleting-destructor slot of the concrete class runs
    // the destructors (see tpeloractrl.h).
    ~CPeloraPostureServicePluginBase();
    CPeloraPostureServicePluginBase(const CPeloraPostureServicePluginBase &) = delete;
    CPeloraPostureServicePluginBase &operator=(const CPeloraPostureServicePluginBase &) = delete;

    std::wstring m_serviceName;
    IServicePluginCallback *m_callback;
};
