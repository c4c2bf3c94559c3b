#include "test_support.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace kt_test {

TempDir::TempDir()
{
    static std::atomic<unsigned> counter{0};
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    // The process id keeps processes apart and the counter keeps objects of one process apart, so
    // an existing directory is a leftover under a reused id and the next number is tried. Any
    // other error ends the loop with path_ empty, which the destructor takes as nothing to remove.
    for (;;) {
        char name[MAX_PATH + 64];
        std::snprintf(name, sizeof name, "%skt_test_%lu_%u", base, GetCurrentProcessId(), counter++);
        if (CreateDirectoryA(name, nullptr)) {
            path_ = name;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

TempDir::~TempDir()
{
    if (!path_.empty())
        remove_tree(path_);
}

std::string TempDir::file(const std::string &name) const { return path_ + "\\" + name; }

bool write_file(const std::string &path, const std::string &content)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose writes out the buffered bytes and can fail itself, so it runs first, whatever fwrite
    // returned.
    return std::fclose(f) == 0 && ok;
}

std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

bool file_exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

unsigned long long file_size(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a))
        return 0;
    return (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::string all = read_file(path);
    size_t start = 0;
    while (start < all.size()) {
        // A last line without "\r\n" is kept, and a final "\r\n" adds no empty line: "a\r\nb\r\n"
        // gives "a" and "b".
        size_t end = all.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool remove_tree(const std::string &path)
{
    DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return true;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        // DeleteFileA refuses a read-only file, so that attribute goes first.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileA(path.c_str()) != 0;
    }
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string n = fd.cFileName;
            if (n != "." && n != "..")
                remove_tree(path + "\\" + n);
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    // Failures further down are not collected on the way: a directory that still holds something
    // cannot be removed, and that decides the result.
    return RemoveDirectoryA(path.c_str()) != 0;
}

std::string windows_path(const char *unix_path)
{
    std::string p = "Z:";
    for (const char *c = unix_path; *c; ++c)
        p += (*c == '/') ? '\\' : *c;
    return p;
}

std::wstring windows_path_w(const char *unix_path)
{
    std::wstring p;
    // Through unsigned char, so that a byte such as 0xE9 becomes 0x00E9 and is not sign-extended
    // to 0xFFE9.
    for (char c : windows_path(unix_path))
        p += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return p;
}

std::string ansi(const wchar_t *w)
{
    if (!w)
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    // With length -1 the call counts the terminating null too, so n is one more than the text:
    // "ab" gives 3.
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

ProgramRun run_program(const std::wstring &command_line, unsigned long timeout_ms)
{
    ProgramRun r;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &sa, 0))
        return r;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    std::wstring cmd = command_line;
    PROCESS_INFORMATION pi = {};
    r.started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != FALSE;
    CloseHandle(write_end);
    if (r.started) {
        char buf[512];
        DWORD n;
        while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n)
            r.output.append(buf, n);
        if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 0xFFFFFFFF);
        DWORD code = 0xFFFFFFFF;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exit_code = code;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(read_end);
    return r;
}

}  // namespace kt_test
