/* Loads a library only after its file has passed signature verification. */
#ifndef KT_DLHANDLER_H
#define KT_DLHANDLER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The operating system's module handle; NULL means none. */
typedef void *kt_dl_handle;

/* NULL when refused or when loading fails. The path must be absolute by
 * kt_path_is_absolute (kt_path.h): "C:\...", without "..". Why is told by
 * kt_verify_last_reason (kt_file_verify_win.h). */
kt_dl_handle kt_dl_load(const char *path, const char *signer);
/* NULL when the symbol is not found. */
void *kt_dl_getfunc(kt_dl_handle handle, const char *name);
/* 0 (KT_OK) when released; 1 (KT_DL_UNLOAD_REFUSED, kt_result.h) when the
 * operating system refused. */
int kt_dl_unload(kt_dl_handle handle);

#ifdef __cplusplus
}
#endif

#endif
