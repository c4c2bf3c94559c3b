// Shared by the path-tree tests: the shell's special-folder call wrapped to
// record each lookup (and, for failures the real shell does not give, a hook
// that answers in its place), and the logger's records.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kt_path_internal.h"
#include "log_capture.h"

namespace kt_test {

struct FolderLookup {
    int csidl;
    BOOL create;
    bool owner; // an owner window was given
};

struct FolderSeam {
    static inline std::vector<FolderLookup> lookups;
    // Answers in place of the shell when set: (path buffer, csidl, create).
    static inline std::function<BOOL(LPWSTR, int, BOOL)> hook;

    static BOOL WINAPI lookup(HWND owner, LPWSTR path, int csidl, BOOL create)
    {
        lookups.push_back({csidl, create, owner != nullptr});
        if (hook)
            return hook(path, csidl, create);
        return kt_path_real_api()->folder_lookup(owner, path, csidl, create);
    }
    static void install()
    {
        lookups.clear();
        hook = nullptr;
        kt_path_api api = *kt_path_real_api();
        api.folder_lookup = lookup;
        kt_path_set_api(&api);
    }
    static void remove()
    {
        kt_path_set_api(nullptr);
        hook = nullptr;
    }
    // A hook under which every lookup fails.
    static BOOL fail(LPWSTR, int, BOOL) { return FALSE; }
};

// The shell's own answer, narrow; empty when it has none.
inline std::string shell_folder(int csidl)
{
    wchar_t w[MAX_PATH + 1] = {0};
    if (!SHGetSpecialFolderPathW(nullptr, w, csidl, FALSE))
        return std::string();
    return ansi(w);
}

// The path-tree functions name no lines of their own: records compare on
// everything else, and carry a line.
inline std::vector<LogRecord> without_lines(std::vector<LogRecord> records)
{
    for (LogRecord &r : records) {
        EXPECT_GT(r.line, 0) << r;
        r.line = -1;
    }
    return records;
}

inline LogRecord path_record(const std::string &function, const std::string &level, const std::string &message)
{
    return expected_record("kt_path", function, -1, level, message);
}

inline LogRecord creating(const std::string &path)
{
    return path_record("create_path", "debug", "creating directory: " + path);
}

inline LogRecord creation_failed(const std::string &path)
{
    return path_record("create_path", "error", "error creating directory: " + path);
}

inline LogRecord not_established(const std::string &name)
{
    return path_record("kt_path_init", "error", "unable to establish corvex " + name + " dir.");
}

}  // namespace kt_test
