/* Path-tree internals shared with the tests: the module's own steps and the
 * shell call behind the special-folder lookups. */
#ifndef KT_PATH_INTERNAL_H
#define KT_PATH_INTERNAL_H

#include <windows.h>

#include "kt_limits.h"
#include "kt_path.h"

#ifdef __cplusplus
extern "C" {
#endif

/* root and predeploy from the special folders and the recorded name; a
 * failed lookup leaves the field as it was. */
void compose_paths(void);
/* Creates root and then root\lib, root\bin and root\log. 0 or -1. */
int path_tree_init(const char *root);
/* Creates one directory unless it exists. 0 or -1. */
int create_path(const char *path);

/* The shell's special-folder call, swappable by tests. */
typedef struct kt_path_api {
    BOOL(WINAPI *folder_lookup)(HWND owner, LPWSTR path, int csidl, BOOL create);
} kt_path_api;

/* Copies api; NULL restores SHGetSpecialFolderPathW. */
void kt_path_set_api(const kt_path_api *api);
const kt_path_api *kt_path_real_api(void);

#ifdef __cplusplus
}
#endif

#endif
