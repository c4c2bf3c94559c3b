// The DLL search of a shipped program, narrowed before anything is loaded:
// the system folder and the program's own folder only, never the current
// folder or PATH, from which anyone who can write a folder a user starts
// the program in could have a DLL of theirs loaded. The static imports are
// the system's own DLLs (release.scanner checks that), so this first
// statement of wmain covers every later load. Full paths given to
// LoadLibrary are not searched and still load.
#pragma once

#include <windows.h>

inline void restrict_dll_search()
{
    // Windows 7 has the call with KB2533623, a prerequisite of every later
    // update; without it the old call at least takes the current folder out.
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR))
        SetDllDirectoryW(L"");
}
