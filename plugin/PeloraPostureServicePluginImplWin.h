// The posture service plug-in on Windows: the service operations through the
// Service Control Manager.
#pragma once

#include "PeloraPostureServicePluginBase.h"

// The operation StartService, not <windows.h>'s macro of that name.
#pragma push_macro("StartService")
#undef StartService

class CPeloraPostureServicePlugin : public CPeloraPostureServicePluginBase {
public:
    CPeloraPostureServicePlugin();
    // Stops the service (without waiting); the logger stays running.
    ~CPeloraPostureServicePlugin();

    void *DeletingDestructor(unsigned flags) override;
    int StartService() override;
    int StopService() override;
    int IsServiceRunning() override;
    int WaitForServiceStop(unsigned timeoutMs) override;

    // Process id of the service as last seen running by StartService; -1
    // until then.
    int processId() const { return m_processId; }

private:
    int m_processId;
};

#pragma pop_macro("StartService")
