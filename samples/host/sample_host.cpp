// A minimal host of tpeloractrl.dll: makes the plug-in object, asks whether
// the service "tpeloraagent" is running, starts it, waits, stops it, waits
// for it to stop and gives the object back, printing each result. HOST.md
// (share/doc/tpeloractrl/ in the package, docs/ in the source tree)
// describes every call.
//
// Build it against the package (its include\ and lib\ folders), then run it
// beside bin\tpeloractrl.dll as a user who may start and stop the service:
//   MSVC:   cl /W4 /I include sample_host.cpp lib\tpeloractrl.lib
//   mingw:  i686-w64-mingw32-g++ -Wall -I include sample_host.cpp -L lib -ltpeloractrl
// Exit status 0 when the service started, stopped and was seen stopped.
#include <windows.h>

#include <stdio.h>

#include "tpeloractrl.h"

static const char *meaning(int status)
{
    switch (status) {
    case TPELORACTRL_OK:
        return "ok";
    case TPELORACTRL_FAILED:
        return "failed (the event log says why)";
    case TPELORACTRL_TIMEOUT:
        return "timed out";
    default:
        return "unexpected";
    }
}

static void show(const char *call, int status) { printf("%s: %d, %s\n", call, status, meaning(status)); }

int main()
{
    PluginInterfaceList list = GetAvailableInterfaces();
    for (unsigned i = 0; i < list.count; ++i)
        printf("GetAvailableInterfaces: %s version %u\n", list.interfaces[i].name, list.interfaces[i].version);

    // The object reads the configuration file and starts the plug-in's
    // logging to the event log.
    Plugin *plugin = CreatePlugin(TPELORACTRL_INTERFACE_NAME);
    if (!plugin) {
        printf("CreatePlugin: no object\n");
        return 1;
    }
    IServicePlugin *service = static_cast<IServicePlugin *>(plugin);
    printf("CreatePlugin: an object, version 1 %s\n",
           plugin->SupportsInterface(TPELORACTRL_INTERFACE_NAME, TPELORACTRL_INTERFACE_VERSION) ? "supported"
                                                                                                : "not supported");

    // 0 when running, -1 otherwise.
    int status = service->IsServiceRunning();
    printf("IsServiceRunning: %d, %s\n", status, status == TPELORACTRL_OK ? "running" : "not running");

    int started = service->StartService();
    show("StartService", started);

    // A running service does not stop by itself: this wait times out.
    show("WaitForServiceStop(1000)", service->WaitForServiceStop(1000));

    // StopService sends the stop control; WaitForServiceStop waits for the
    // stopped state.
    int stopped = service->StopService();
    show("StopService", stopped);
    int waited = service->WaitForServiceStop(30000);
    show("WaitForServiceStop(30000)", waited);

    // Back to the library, which made the object; it stops the service
    // first, as StopService does.
    printf("DisposePlugin: %s\n", DisposePlugin(plugin) ? "true" : "false");
    return started == TPELORACTRL_OK && stopped == TPELORACTRL_OK && waited == TPELORACTRL_OK ? 0 : 1;
}
