// A test service under the real Service Control Manager: the agent program
// (tests/plugin/agent_service.cpp) installed under a chosen name, with the
// behaviour a test needs, and removed again whatever the test did.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "log_record.h"

namespace kt_test {

// The event that makes an agent of that service name end what it is doing.
inline std::wstring agent_release_event_name(const std::wstring &service)
{
    return L"Global\\tpelora_agent_release_" + service;
}

struct AgentBehaviour {
    DWORD start_pending_ms = 0;  // START_PENDING this long before RUNNING
    DWORD stop_pending_ms = 0;   // STOP_PENDING this long after the stop control
    bool stop_stuck = false;     // STOP_PENDING after the stop control until released
    bool refuse_stop = false;    // stop control not accepted (1052); stops when released
    bool paused = false;         // RUNNING, then PAUSED
    bool pause_pending = false;  // RUNNING, then PAUSE_PENDING (taking the stop control)
    bool missing_program = false; // installed with a program that does not exist

    std::wstring arguments() const;
};

// Windows path of the agent program (built beside the tests).
std::wstring agent_path();

// Bound for every wait on a state change: Wine service starts take about a
// second, more on a loaded machine.
const DWORD kServiceWaitMs = 30000;

class InstalledService {
public:
    // Deletes a leftover service of that name first, then creates the agent
    // as an own-process, demand-start service. ok() tells whether it worked;
    // error() then says why not.
    explicit InstalledService(const std::wstring &name, const AgentBehaviour &behaviour = AgentBehaviour());
    // Releases the agent, stops it, waits (bounded) for STOPPED, deletes it.
    ~InstalledService();
    InstalledService(const InstalledService &) = delete;
    InstalledService &operator=(const InstalledService &) = delete;

    bool ok() const { return ok_; }
    const std::wstring &name() const { return name_; }
    std::string narrow_name() const;
    // Last Windows error of a failed operation of this object.
    DWORD error() const { return error_; }

    // Current state (SERVICE_*), 0 when it cannot be read.
    DWORD state() const;
    // Process id the SCM reports, 0 when none or unreadable.
    DWORD pid() const;

    // Straight to the SCM, for arranging states. False with error() set.
    bool start();
    bool stop();
    // Polls until the state is reached; false after timeout_ms.
    bool wait_for(DWORD state, DWORD timeout_ms = kServiceWaitMs) const;
    // start() and wait for RUNNING (or PAUSED for a pausing agent).
    bool start_and_wait();
    // Sets the release event.
    void release();
    // Deletes the service straight away, whatever its state, as an
    // uninstaller would; the agent is released when this object goes.
    bool remove_now();

private:
    std::wstring name_;
    AgentBehaviour behaviour_;
    HANDLE release_ = nullptr;
    bool ok_ = false;
    DWORD error_ = 0;
};

// Removes the service of that name if there is one: release, stop, wait,
// delete. True when no such service is left to delete.
bool remove_service(const std::wstring &name);

std::string narrow(const std::wstring &s);

// The operating system's US English description of a Windows error, as the
// logger appends it to a last-error message; empty when there is none.
std::string os_error_text(DWORD error);

// One logger record as the event log received it: the header lines and the
// message after the blank line. Wine cuts long strings (ending them with
// "..."), so a long message may be incomplete.
struct LoggedEvent : LogRecord {
    std::string source;
};

// Events of that source reported since the EventTrace mark, in order.
std::vector<LoggedEvent> logged_since(size_t mark, const std::string &source = "tpeloraagent");

// What a test expects of one event. prefix: the message starts with text;
// otherwise the message is exactly text. A message that Wine cut matches
// when what is left of it agrees.
struct ExpectedEvent {
    std::string function;
    int line;
    std::string level;
    std::string text;
    bool prefix = false;
};

// The events the plug-in and ServiceUtil report on their usual paths, for
// the tests of the DLL and of its sources alike. The lines are those of the
// logging calls, so a moved call is followed here once. A namespace of their
// own, so that a test takes them all with one using-directive.
namespace service_events {

inline const ExpectedEvent kCallStart{"CPeloraPostureServicePlugin::StartService", 30, "info",
                                      "Calling PeloraPosture Service Plugin StartService"};
inline const ExpectedEvent kCallStop{"CPeloraPostureServicePlugin::StopService", 41, "info",
                                     "Calling PeloraPosture Service Plugin StopService"};
// One of ServiceStart's one-second waits for a stopping service, and its
// giving up after them.
inline const ExpectedEvent kStartWait{"ServiceStart", 96, "info", "StartService wait 1 more sec, service is stopping"};
inline const ExpectedEvent kStartNotInTime{"ServiceStart", 101, "info",
                                           "StartService service had not stopped in time when attempting start"};
// The stop control refused by the service (1052 as an HRESULT).
inline const ExpectedEvent kStopRefused{"ServiceStop", 179, "error", "ControlService failed, error = 0x8007041C"};

inline ExpectedEvent running_with(int pid)
{
    return {"CPeloraPostureServicePlugin::StartService", 33, "info",
            "StartService: Service is running, pid = " + std::to_string(pid)};
}
// What ServiceStart and ServiceStop report first, whatever follows.
inline ExpectedEvent starting_event(const std::wstring &service)
{
    return {"ServiceStart", 54, "debug", "Starting service : " + narrow(service)};
}
inline ExpectedEvent stopping_event(const std::wstring &service)
{
    return {"ServiceStop", 146, "debug", "Stopping service: " + narrow(service)};
}
// A service name the SCM cannot open; the operating system's text follows.
inline ExpectedEvent cannot_open_event(const std::wstring &service)
{
    return {"getServiceHandle", 25, "error",
            "Unable to open service: " + narrow(service) + ". Null service handle returned.: ", true};
}

}  // namespace service_events

// Empty when the events match the expectations one for one, in order, with
// the source file that the function belongs to ("ServiceUtil" for the free
// functions) and the event type of the level (1 error, 2 warn, 0 otherwise);
// otherwise a description of the difference.
std::string compare_events(const std::vector<LoggedEvent> &got, const std::vector<ExpectedEvent> &want);

}  // namespace kt_test
