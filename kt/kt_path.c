/* The installation and per-user path tree.
 *
 * One process-wide state of three narrow texts (the recorded application
 * name, the per-user root and the predeploy directory), empty at start and
 * overwritten by each kt_path_init; a failed folder lookup leaves root or
 * predeploy as an earlier call composed it. Nothing is locked: see
 * kt_path.h. */
#include "kt_path_internal.h"

#include <shlobj.h>
#include <string.h>
#include <wchar.h>

#include "kt_log.h"
#include "kt_product.h"
#include "kt_util.h"

#define SRC "kt_path"
#define SEPARATOR "\\"

static char g_appname[KT_PATH_SIZE];
static char g_root[KT_PATH_SIZE];
static char g_predeploy[KT_PATH_SIZE];

static const kt_path_api g_real_api = {
    .folder_lookup = SHGetSpecialFolderPathW,
};
static kt_path_api g_api = g_real_api;

void kt_path_set_api(const kt_path_api *api)
{
    g_api = api ? *api : g_real_api;
}

const kt_path_api *kt_path_real_api(void)
{
    return &g_real_api;
}

/* Asks the shell for one folder into wpath (KT_PATH_SIZE units, zeroed
 * first). Only an answer of exactly 1 counts: 0 then, else -1. */
static int lookup_folder(int csidl, BOOL create, wchar_t *wpath)
{
    BOOL r;

    memset(wpath, 0, KT_PATH_SIZE * sizeof *wpath);
    r = g_api.folder_lookup(NULL, wpath, csidl, create);
    wpath[KT_PATH_SIZE - 1] = L'\0';
    return r == 1 ? 0 : -1;
}

/* The folder in narrow form into buf (cut to size - 1 characters). A UTF-16
 * unit never takes more than two bytes of the code page. */
static int copy_folder(const wchar_t *wpath, char *buf, int size)
{
    unsigned int narrow_size = 2u * ((unsigned int)wcslen(wpath) + 1u);
    char narrow[narrow_size];

    kt_wide_to_str(narrow, wpath, narrow_size);
    kt_strlcpy(buf, narrow, (unsigned int)size);
    return 0;
}

/* One special folder into buf, with a second folder to try when the first
 * lookup fails (fallback -1: none). */
static int get_folder(char *buf, int size, int csidl, BOOL create, int fallback)
{
    wchar_t wpath[KT_PATH_SIZE];

    if (buf == NULL || size <= 0)
        return -1;
    if (lookup_folder(csidl, create, wpath) != 0 && (fallback < 0 || lookup_folder(fallback, create, wpath) != 0))
        return -1;
    return copy_folder(wpath, buf, size);
}

int kt_path_get_local_appdata(char *buf, int size)
{
    return get_folder(buf, size, CSIDL_LOCAL_APPDATA, TRUE, CSIDL_APPDATA);
}

int kt_path_get_common_appdata(char *buf, int size)
{
    return get_folder(buf, size, CSIDL_COMMON_APPDATA, FALSE, -1);
}

int kt_path_get_program_files(char *buf, int size)
{
    return get_folder(buf, size, CSIDL_PROGRAM_FILES, TRUE, -1);
}

const char *kt_path_get_appname(void)
{
    return g_appname;
}

int kt_path_get_predeploy(char *buf, int size)
{
    if (buf == NULL || size <= 0)
        return -1;
    kt_strlcpy(buf, g_predeploy, (unsigned int)size);
    kt_strlcat(buf, SEPARATOR, (unsigned int)size);
    return 0;
}

/* folder\Corvex\application name */
static void append_application_dir(char *path)
{
    kt_strlcat(path, SEPARATOR, KT_PATH_SIZE);
    kt_strlcat(path, KT_MAKER_DIR, KT_PATH_SIZE);
    kt_strlcat(path, SEPARATOR, KT_PATH_SIZE);
    kt_strlcat(path, g_appname, KT_PATH_SIZE);
}

void compose_paths(void)
{
    if (kt_path_get_local_appdata(g_root, KT_PATH_SIZE) == 0)
        append_application_dir(g_root);
    if (kt_path_get_program_files(g_predeploy, KT_PATH_SIZE) == 0)
        append_application_dir(g_predeploy);
}

int create_path(const char *path)
{
    if (path == NULL)
        return -1;
    if (kt_dir_exists(path) == 0)
        return 0;
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "create_path", 129, "creating directory: %s", path);
    if (kt_dir_create(path) == 0)
        return 0;
    kt_log_msg(KT_LOG_ERROR, 0, SRC, "create_path", 132, "error creating directory: %s", path);
    return -1;
}

int path_tree_init(const char *root)
{
    static const char *const subdirs[] = {"lib", "bin", "log"};
    static const char *const failures[] = {"unable to create lib directory.", "unable to create bin directory.",
                                           "unable to create log directory."};
    char path[KT_PATH_SIZE];
    unsigned int i;

    if (root == NULL) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "path_tree_init", 145, "no root specified");
        return -1;
    }
    if (create_path(root) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "path_tree_init", 149, "unable to create root directory (%s).", root);
        return -1;
    }
    for (i = 0; i < sizeof subdirs / sizeof subdirs[0]; i++) {
        kt_strlcpy(path, root, sizeof path);
        kt_strlcat(path, SEPARATOR, sizeof path);
        kt_strlcat(path, subdirs[i], sizeof path);
        if (create_path(path) != 0) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "path_tree_init", 157, "%s", failures[i]);
            return -1;
        }
    }
    return 0;
}

int kt_path_set_location(int location)
{
    char path[KT_PATH_SIZE];
    int rc;

    path[0] = '\0';
    /* The maker directory first, so that root has its parent; what fails
     * here shows when root is created. */
    if (kt_path_get_local_appdata(path, sizeof path) == 0) {
        kt_strlcat(path, SEPARATOR, sizeof path);
        kt_strlcat(path, KT_MAKER_DIR, sizeof path);
        (void)create_path(path);
    }
    rc = path_tree_init(g_root);
    if (location == KT_PATH_LOCATION_PREDEPLOY) {
        kt_path_get_predeploy(path, sizeof path);
        if (kt_dir_exists(path) != 0) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_path_set_location", 181,
                       "Corvex predeploy directory corrupt (%s)", path);
            rc = -1;
        }
    }
    return rc < 0 ? -1 : 0;
}

int kt_path_init(const char *appname, int location)
{
    if (appname == NULL) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_path_init", 192, "no appname specified.");
        return -1;
    }
    kt_strlcpy(g_appname, appname, sizeof g_appname);
    compose_paths();
    if (kt_path_set_location(location) < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_path_init", 198, "unable to establish corvex %s dir.", appname);
        return -1;
    }
    return 0;
}

int kt_path_is_absolute(const char *path)
{
    return kt_path_root(path) == KT_PATH_ROOT_DRIVE && strstr(path, "..") == NULL;
}
