#include "kt_path.h"

/* Recorded by kt_path_init, which comes with the path tree; until a name is
 * recorded every caller sees the empty name. */
static char g_appname[4096];

const char *kt_path_get_appname(void)
{
    return g_appname;
}
