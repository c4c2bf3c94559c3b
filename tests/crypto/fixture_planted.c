/* A library planted where the crypto library would find it through a
 * configuration file: loading it leaves evidence. When the process has
 * KT_PLANTED_MARKERS (a folder), DllMain writes "<own file name>.loaded"
 * there; without it the library refuses to load, so that a process of
 * somebody else that happens to read the planted configuration keeps nothing
 * of it. planted_touch is an entry point for rundll32, which shows that the
 * marker appears when the library is loaded. */
#include <windows.h>

#include <wchar.h>

__declspec(dllexport) void CALLBACK planted_touch(HWND window, HINSTANCE instance, LPSTR line, int show);
void CALLBACK planted_touch(HWND window, HINSTANCE instance, LPSTR line, int show)
{
    (void)window;
    (void)instance;
    (void)line;
    (void)show;
}

static BOOL leave_marker(HINSTANCE self)
{
    wchar_t dir[MAX_PATH], module[MAX_PATH], marker[2 * MAX_PATH + 16];
    DWORD n = GetEnvironmentVariableW(L"KT_PLANTED_MARKERS", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return FALSE;
    DWORD m = GetModuleFileNameW(self, module, MAX_PATH);
    if (m == 0 || m >= MAX_PATH)
        return FALSE;
    const wchar_t *base = module;
    for (const wchar_t *p = module; *p; p++)
        if (*p == L'\\' || *p == L'/')
            base = p + 1;
    _snwprintf(marker, sizeof marker / sizeof marker[0], L"%ls\\%ls.loaded", dir, base);
    marker[sizeof marker / sizeof marker[0] - 1] = L'\0';
    HANDLE f = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return TRUE;
    char line[64];
    int len = wsprintfA(line, "loaded by process %lu\r\n", (unsigned long)GetCurrentProcessId());
    DWORD written;
    WriteFile(f, line, (DWORD)len, &written, NULL);
    CloseHandle(f);
    return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    DisableThreadLibraryCalls(instance);
    return leave_marker(instance);
}
