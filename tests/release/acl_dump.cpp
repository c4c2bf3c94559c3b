// Prints the owner and access list of each path given, in SDDL, one line
// each: "PATH|O:...D:..." (what GetNamedSecurityInfoW reads back).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

int wmain(int argc, wchar_t **argv)
{
    int rc = argc > 1 ? 0 : 2;
    for (int i = 1; i < argc; ++i) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD e = GetNamedSecurityInfoW(argv[i], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &sd);
        wchar_t *text = nullptr;
        if (e == ERROR_SUCCESS &&
            ConvertSecurityDescriptorToStringSecurityDescriptorW(
                sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
            std::printf("%ls|%ls\n", argv[i], text);
            LocalFree(text);
        } else {
            std::printf("%ls|error %lu\n", argv[i], e ? e : GetLastError());
            rc = 1;
        }
        if (sd)
            LocalFree(sd);
    }
    return rc;
}
