/* The verified loader: a library is loaded only from a drive-absolute path
 * and only after its file has passed signature verification. The file is
 * held open, denying writing and deleting, from before the verification
 * until the loader has mapped it, so the bytes verified are the bytes
 * loaded. */
#include "kt_trust_internal.h"

#include "kt_log.h"
#include "kt_path.h"

#define SRC "kt_dlhandler"
#define PATH_UNITS 4096

static const kt_dl_api g_real_api = {
    .load_library = LoadLibraryW,
};
static kt_dl_api g_api = g_real_api;

void kt_dl_set_api(const kt_dl_api *api)
{
    g_api = api ? *api : g_real_api;
}

const kt_dl_api *kt_dl_real_api(void)
{
    return &g_real_api;
}

kt_dl_handle kt_dl_load(const char *path, const char *signer)
{
    if (!path || !signer || signer[0] == '\0') {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", __LINE__, "invalid input");
        return NULL;
    }
    if (!kt_path_is_absolute(path)) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", __LINE__, "path not absolute, file signature not checked (%s)",
                   path);
        return NULL;
    }

    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
    /* Sharing read only: nobody may write, rename or delete the file while
     * it is verified and loaded; a file someone has open for writing is
     * refused here. */
    HANDLE pin = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (pin == INVALID_HANDLE_VALUE) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", __LINE__, "unable to open (%s) for verification: %u", path,
                   (unsigned int)GetLastError());
        return NULL;
    }

    HMODULE module = NULL;
    if (kt_file_verify(path, signer, KT_SIG_TYPE_AUTHENTICODE) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", __LINE__, "file signature invalid, not loading library (%s).",
                   path);
    } else {
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_dl_load", __LINE__, "file signature verified(%s)", path);
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_dl_load", __LINE__, "attempting to load library (%s)", path);
        module = g_api.load_library(wpath);
        DWORD error = GetLastError();
        CloseHandle(pin);
        pin = INVALID_HANDLE_VALUE;
        if (!module) {
            kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_dl_load", __LINE__, "unable to load (%s): %u", path,
                       (unsigned int)error);
            return NULL;
        }
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_dl_load", __LINE__, "library (%s) loaded", path);
    }
    if (pin != INVALID_HANDLE_VALUE)
        CloseHandle(pin);
    return module;
}

void *kt_dl_getfunc(kt_dl_handle handle, const char *name)
{
    FARPROC fn = handle && name ? GetProcAddress((HMODULE)handle, name) : NULL;
    if (!fn) {
        if (!handle || !name)
            SetLastError(ERROR_INVALID_PARAMETER);
        kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_dl_getfunc", __LINE__, "unable to get symbol %s: %u", name ? name : "(null)",
                   (unsigned int)GetLastError());
    }
    return (void *)(INT_PTR)fn;
}

int kt_dl_unload(kt_dl_handle handle)
{
    return FreeLibrary((HMODULE)handle) ? 0 : 1;
}
