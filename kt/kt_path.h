/* The installation and per-user path tree. */
#ifndef KT_PATH_H
#define KT_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* The application name recorded by kt_path_init; "" until then. */
const char *kt_path_get_appname(void);

#ifdef __cplusplus
}
#endif

#endif
