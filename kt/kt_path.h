/* The installation and per-user path tree of a named application of the
 * maker: the per-user working root (local application data\Corvex\NAME,
 * created with its lib, bin and log subdirectories) and the predeploy
 * directory (program files\Corvex\NAME, only checked), kept for the life of
 * the process; and the special-folder lookups they rest on.
 *
 * The state is not locked: kt_path_init and kt_path_set_location must not
 * run at the same time as each other or as kt_path_get_predeploy and
 * kt_path_get_appname. The special-folder getters touch no state. */
#ifndef KT_PATH_H
#define KT_PATH_H

#include "kt_limits.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The location that demands an existing predeploy directory. */
#define KT_PATH_LOCATION_PREDEPLOY 2

/* Records appname, composes root and predeploy, then kt_path_set_location.
 * 0; -1 for a null appname or when kt_path_set_location fails. */
int kt_path_init(const char *appname, int location);
/* Creates the per-user tree (local application data\Corvex, root, and its
 * lib, bin and log) and, for KT_PATH_LOCATION_PREDEPLOY, checks that the
 * predeploy directory exists. 0; -1 when either fails. */
int kt_path_set_location(int location);

/* The predeploy directory followed by one backslash (a lone backslash while
 * no program-files lookup has succeeded). 0; -1 for a null buf or a size
 * that is not positive. A buffer that is too small gets the text cut. */
int kt_path_get_predeploy(char *buf, int size);

/* Special folders, as the shell names them. 0 after copying the path (cut
 * to size - 1 characters when it does not fit); -1 for a null buf, a size
 * that is not positive, or a failed lookup, which leaves buf untouched. */
int kt_path_get_local_appdata(char *buf, int size); /* roaming on failure */
int kt_path_get_common_appdata(char *buf, int size); /* not created */
int kt_path_get_program_files(char *buf, int size);

/* The application name recorded by kt_path_init; "" until then. */
const char *kt_path_get_appname(void);

/* How a path is rooted: a drive root ("X:\...", whatever the first
 * character) or a network root ("\\..."); anything else ("\...", "X:...",
 * "X:/...", a relative path, "" or NULL) is KT_PATH_ROOT_NONE. Inline, so
 * that builds without the rest of the module share the one rule. */
#define KT_PATH_ROOT_NONE 0
#define KT_PATH_ROOT_DRIVE 1
#define KT_PATH_ROOT_NETWORK 2
static inline int kt_path_root(const char *path)
{
    if (!path || path[0] == '\0')
        return KT_PATH_ROOT_NONE;
    if (path[1] == ':' && path[2] == '\\')
        return KT_PATH_ROOT_DRIVE;
    return path[0] == '\\' && path[1] == '\\' ? KT_PATH_ROOT_NETWORK : KT_PATH_ROOT_NONE;
}

/* 1 for a drive-rooted path without ".." anywhere in it, the only form the
 * verified loader takes; 0 otherwise and for NULL. */
int kt_path_is_absolute(const char *path);

#ifdef __cplusplus
}
#endif

#endif
