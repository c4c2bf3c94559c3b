// Reads the version resource of each file given, as Windows shows it in a
// file's properties: GetFileVersionInfoW and VerQueryValueW. For each file
// it prints, in UTF-8, one "KEY=VALUE" line per item and an empty line:
//   file=PATH
//   fixed=FILEVERSION PRODUCTVERSION FILETYPE   (a.b.c.d a.b.c.d hex)
//   flags=FILEFLAGS                             (within the mask, hex)
//   translation=LANGCP                          (the first one, 8 hex digits)
//   Comments=..., CompanyName=... and the other strings of that translation
// Exit status 1 when a file has no version resource or lacks a part of it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

const wchar_t *const kStrings[] = {L"Comments",       L"CompanyName",      L"FileDescription",
                                   L"FileVersion",    L"InternalName",     L"LegalCopyright",
                                   L"OriginalFilename", L"PrivateBuild",   L"ProductName",
                                   L"ProductVersion"};

bool show(const wchar_t *path)
{
    std::printf("file=%s\n", utf8(path).c_str());
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) {
        std::printf("error=no version resource (%lu)\n\n", GetLastError());
        return false;
    }
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path, 0, size, block.data())) {
        std::printf("error=GetFileVersionInfoW failed (%lu)\n\n", GetLastError());
        return false;
    }
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        std::printf("error=no fixed file information\n\n");
        return false;
    }
    const VS_FIXEDFILEINFO *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
    auto dotted = [](DWORD ms, DWORD ls) {
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(HIWORD(ms)), unsigned(LOWORD(ms)),
                      unsigned(HIWORD(ls)), unsigned(LOWORD(ls)));
        return std::string(text);
    };
    std::printf("fixed=%s %s %lx\n", dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str(),
                dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str(), fixed->dwFileType);
    std::printf("flags=%lx\n", fixed->dwFileFlags & fixed->dwFileFlagsMask);
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
        std::printf("error=no translation\n\n");
        return false;
    }
    const WORD *translation = static_cast<const WORD *>(value);
    wchar_t langcp[16];
    swprintf(langcp, sizeof langcp / sizeof langcp[0], L"%04x%04x", translation[0], translation[1]);
    std::printf("translation=%s\n", utf8(langcp).c_str());
    for (const wchar_t *name : kStrings) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\") + langcp + L"\\" + name;
        if (VerQueryValueW(block.data(), query.c_str(), &value, &length) && length > 0)
            std::printf("%s=%s\n", utf8(name).c_str(), utf8(static_cast<const wchar_t *>(value)).c_str());
    }
    std::printf("\n");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: version_info FILE...\n");
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; ++i)
        ok = show(argv[i]) && ok;
    return ok ? 0 : 1;
}
