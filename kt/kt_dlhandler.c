/* The verified loader: a library is loaded only from a drive-absolute path
 * and only after its file has passed signature verification, and only if
 * what the loader mapped is the file verified. From before the verification
 * until the loader has mapped it:
 *  - the file is held open denying writing and deleting, and verified
 *    through that handle, so the bytes verified are the bytes loaded;
 *  - every folder on the path is held open denying deleting, which on
 *    Windows keeps each from being renamed or moved, and none of them (nor
 *    the file) may be a reparse point (junction, symbolic link, mount point),
 *    whose target could be changed meanwhile;
 *  - the final component must have an extension, as the loader appends
 *    ".dll" to one without and would load another file than was checked.
 * After the load the module's file, as the loader names it, must be the held
 * file (volume serial and file index): where folders can be renamed all the
 * same (Wine does allow it), a swapped folder is caught there, and the
 * module unloaded. */
#include "kt_trust_internal.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kt_log.h"
#include "kt_path.h"

#define SRC "kt_dlhandler"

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

/* What is held while a library is verified and loaded. */
typedef struct held_path {
    HANDLE *folders;
    size_t count;
    HANDLE file;
    BY_HANDLE_FILE_INFORMATION file_info;
} held_path;

static void release_path(held_path *h)
{
    while (h->count > 0)
        CloseHandle(h->folders[--h->count]);
    free(h->folders);
    h->folders = NULL;
    if (h->file != INVALID_HANDLE_VALUE)
        CloseHandle(h->file);
    h->file = INVALID_HANDLE_VALUE;
}

/* Opens name as the loader's path component it is (a folder, or with
 * is_file the library), refusing a reparse point: by the attributes of the
 * name (where a platform shows a link only there) and of the handle. */
static HANDLE open_component(const char *path, const wchar_t *name, int is_file)
{
    char narrow[KT_PATH_SIZE];
    kt_wide_to_str(narrow, name, sizeof narrow);
    DWORD attributes = GetFileAttributesW(name);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        h = is_file ? CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, NULL)
                    : CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (h == INVALID_HANDLE_VALUE)
            attributes = INVALID_FILE_ATTRIBUTES;
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 81, "unable to open (%s) for verification: %u",
                   is_file ? path : narrow, (unsigned int)GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE)
        attributes |= GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : FILE_ATTRIBUTE_REPARSE_POINT;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY) != !!is_file) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 91,
                   "path component (%s) is a reparse point or not a %s, not loading library (%s)", narrow,
                   is_file ? "file" : "folder", path);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

/* Holds every folder of wpath below the drive's root, then the file: 0, or
 * -1 after logging why (h released). */
static int hold_path(const char *path, const wchar_t *wpath, held_path *h)
{
    size_t n = wcslen(wpath);
    memset(h, 0, sizeof *h);
    h->file = INVALID_HANDLE_VALUE;
    h->folders = calloc(n / 2 + 1, sizeof *h->folders);
    wchar_t *prefix = calloc(n + 1, sizeof *prefix);
    int result = -1;
    if (!h->folders || !prefix) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 110, "Memory allocation failure");
        goto done;
    }
    /* wpath is "X:\..." (kt_path_is_absolute); its folders end before each
     * later backslash. */
    for (size_t i = 3; i < n; i++) {
        if (wpath[i] != L'\\' || wpath[i - 1] == L'\\')
            continue;
        wmemcpy(prefix, wpath, i);
        prefix[i] = L'\0';
        HANDLE folder = open_component(path, prefix, 0);
        if (folder == INVALID_HANDLE_VALUE)
            goto done;
        h->folders[h->count++] = folder;
    }
    h->file = open_component(path, wpath, 1);
    if (h->file == INVALID_HANDLE_VALUE)
        goto done;
    if (!GetFileInformationByHandle(h->file, &h->file_info)) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 129, "unable to open (%s) for verification: %u", path,
                   (unsigned int)GetLastError());
        goto done;
    }
    result = 0;
done:
    free(prefix);
    if (result != 0)
        release_path(h);
    return result;
}

/* Whether the module's file, as the loader names it, is the held file. */
static int module_is_held_file(HMODULE module, const held_path *h)
{
    wchar_t *name = calloc(KT_PATH_SIZE, sizeof *name);
    int same = 0;
    DWORD n = name ? GetModuleFileNameW(module, name, KT_PATH_SIZE) : 0;
    if (n > 0 && n < KT_PATH_SIZE) {
        HANDLE f = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, 0, NULL);
        BY_HANDLE_FILE_INFORMATION info;
        if (f != INVALID_HANDLE_VALUE) {
            same = GetFileInformationByHandle(f, &info) &&
                   info.dwVolumeSerialNumber == h->file_info.dwVolumeSerialNumber &&
                   info.nFileIndexHigh == h->file_info.nFileIndexHigh &&
                   info.nFileIndexLow == h->file_info.nFileIndexLow;
            CloseHandle(f);
        }
    }
    free(name);
    return same;
}

/* Whether the path's final component has an extension. */
static int has_extension(const char *path)
{
    const char *name = strrchr(path, '\\');
    name = name ? name + 1 : path;
    return strchr(name, '.') != NULL;
}

/* kt_dl_load, its reason in *why. */
static kt_dl_handle load_verified(const char *path, const char *signer, kt_verify_reason *why)
{
    if (!path || !signer || signer[0] == '\0') {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 174, "invalid input");
        why->code = KT_VERIFY_BAD_INPUT;
        return NULL;
    }
    if (!kt_path_is_absolute(path)) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 178, "path not absolute, file signature not checked (%s)",
                   path);
        why->code = KT_VERIFY_LOAD_PATH;
        return NULL;
    }
    if (!has_extension(path)) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 183,
                   "file name without extension, to which the loader would append \".dll\": not loading library (%s)",
                   path);
        why->code = KT_VERIFY_LOAD_PATH;
        return NULL;
    }

    wchar_t *wpath = calloc(KT_PATH_SIZE, sizeof *wpath);
    if (!wpath) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 191, "Memory allocation failure");
        return NULL;
    }
    kt_str_to_wide(wpath, path, KT_PATH_SIZE);
    /* The file shared for reading only: nobody may write, rename or delete
     * it while it is verified and loaded; a file someone has open for
     * writing is refused here. */
    held_path held;
    HMODULE module = NULL;
    if (hold_path(path, wpath, &held) != 0) {
        free(wpath);
        why->code = KT_VERIFY_LOAD_PATH;
        return NULL;
    }

    if (kt_file_verify_held(path, held.file, signer, KT_SIG_TYPE_AUTHENTICODE, why) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 206, "file signature invalid, not loading library (%s).",
                   path);
    } else {
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_dl_load", 209, "file signature verified(%s)", path);
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_dl_load", 210, "attempting to load library (%s)", path);
        module = g_api.load_library(wpath);
        DWORD error = GetLastError();
        if (!module) {
            kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_dl_load", 214, "unable to load (%s): %u", path,
                       (unsigned int)error);
            *why = (kt_verify_reason){KT_VERIFY_LOAD_FAILED, error, NULL};
        } else if (!module_is_held_file(module, &held)) {
            FreeLibrary(module);
            module = NULL;
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_dl_load", 219,
                       "loaded module is not the file verified, unloaded (%s)", path);
            *why = (kt_verify_reason){KT_VERIFY_LOAD_MISMATCH, 0, NULL};
        } else {
            kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_dl_load", 222, "library (%s) loaded", path);
        }
    }
    release_path(&held);
    free(wpath);
    return module;
}

kt_dl_handle kt_dl_load(const char *path, const char *signer)
{
    kt_verify_reason why = {KT_VERIFY_OTHER, 0, NULL};
    kt_dl_handle module = load_verified(path, signer, &why);
    kt_verify_publish(&why);
    return module;
}

void *kt_dl_getfunc(kt_dl_handle handle, const char *name)
{
    FARPROC fn = handle && name ? GetProcAddress((HMODULE)handle, name) : NULL;
    if (!fn) {
        if (!handle || !name)
            SetLastError(ERROR_INVALID_PARAMETER);
        kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_dl_getfunc", 236, "unable to get symbol %s: %u", name ? name : "(null)",
                   (unsigned int)GetLastError());
    }
    return (void *)(INT_PTR)fn;
}

int kt_dl_unload(kt_dl_handle handle)
{
    return FreeLibrary((HMODULE)handle) ? KT_OK : KT_DL_UNLOAD_REFUSED;
}
