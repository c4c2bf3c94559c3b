/* A library that verifies but cannot be loaded: its entry routine refuses. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    return reason != DLL_PROCESS_ATTACH;
}

__declspec(dllexport) int kt_fixture_answer(void)
{
    return 42;
}
