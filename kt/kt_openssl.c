/* The crypto library's location and the load-and-bind procedure shared by
 * the four back ends. Each back end binds on its own and keeps its own
 * library handle: nothing here holds state but the allocation hook. */
#include "kt_crypto_internal.h"

#include <stdlib.h>
#include <string.h>

#include "kt_log.h"
#include "kt_path.h"
#include "kt_util.h"

#define SRC "kt_openssl"

static kt_openssl_calloc_fn g_calloc = calloc;

void kt_openssl_set_calloc(kt_openssl_calloc_fn fn)
{
    g_calloc = fn ? fn : calloc;
}

void *kt_openssl_calloc(size_t count, size_t size)
{
    return g_calloc(count, size);
}

int kt_openssl_path_to_corvexcrypto_lib(char *buf)
{
    static const char function[] = "kt_openssl_path_to_corvexcrypto_lib";

    if (kt_path_init(KT_OPENSSL_APP_NAME, KT_PATH_LOCATION_PREDEPLOY) < 0) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 47, "Failed to initialize the path");
        return -1;
    }
    if (kt_path_get_predeploy(buf, KT_OPENSSL_PATH_SIZE) < 0) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 54, "Failed to get the Corvex pre-deploy path");
        return -1;
    }
    kt_strlcat(buf, KT_OPENSSL_LIB_NAME, KT_OPENSSL_PATH_SIZE);
    return 0;
}

void *kt_openssl_bind(const kt_openssl_binding *b, void **addresses, unsigned int *aliased)
{
    char path[KT_OPENSSL_PATH_SIZE];

    memset(path, 0, sizeof path);
    *aliased = 0;
    if (kt_openssl_path_to_corvexcrypto_lib(path) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, b->file, b->function, b->path_line,
                   "failed to get the path to corvex crypto library");
        return NULL;
    }
    unsigned char *handle = kt_openssl_calloc(1, b->handle_size);
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, b->file, b->function, b->calloc_line, "calloc failed");
        return NULL;
    }
    kt_dl_handle library = kt_dl_load(path, KT_PUBLISHER_NAME);
    memcpy(handle + b->library_offset, &library, sizeof library);
    if (!library) {
        kt_log_msg(KT_LOG_ERROR, 0, b->file, b->function, b->load_line, "%s", b->load_message);
        b->release(handle);
        return NULL;
    }
    kt_log_msg(b->using_level, 0, b->file, b->function, b->using_line, "using openssl library %s", path);

    for (unsigned int i = 0; i < b->count; i++) {
        const kt_openssl_symbol *s = &b->symbols[i];
        addresses[i] = kt_dl_getfunc(library, s->name);
        if (!addresses[i] && s->alias) {
            addresses[i] = kt_dl_getfunc(library, s->alias);
            if (addresses[i])
                *aliased |= 1u << i;
        }
        if (!addresses[i]) {
            kt_log_msg(KT_LOG_ERROR, 0, b->file, b->function, s->line, "%s", s->message);
            b->release(handle);
            return NULL;
        }
    }
    return handle;
}
