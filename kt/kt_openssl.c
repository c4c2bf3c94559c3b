/* The crypto library's location and the load-and-bind procedure shared by
 * the four back ends. Each back end binds on its own and keeps its own
 * library handle: nothing here holds state but the allocation hook. */
#include "kt_crypto_internal.h"

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kt_log.h"
#include "kt_file_verify_win.h"
#include "kt_path.h"
#include "kt_util.h"

#define SRC "kt_openssl"


static const kt_openssl_api g_real_api = {
    .calloc = calloc,
};
static kt_openssl_api g_api = g_real_api;

void kt_openssl_set_api(const kt_openssl_api *api)
{
    g_api = api ? *api : g_real_api;
}

const kt_openssl_api *kt_openssl_real_api(void)
{
    return &g_real_api;
}

void *kt_openssl_calloc(size_t count, size_t size)
{
    return g_api.calloc(count, size);
}

int kt_openssl_path_to_corvexcrypto_lib(char *buf)
{
    static const char function[] = "kt_openssl_path_to_corvexcrypto_lib";

    if (kt_path_init(KT_OPENSSL_APP_NAME, KT_PATH_LOCATION_PREDEPLOY) < 0) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 47, "Failed to initialize the path");
        return -1;
    }
    if (kt_path_get_predeploy(buf, KT_PATH_SIZE) < 0) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 54, "Failed to get the Corvex pre-deploy path");
        return -1;
    }
    kt_strlcat(buf, KT_OPENSSL_LIB_NAME, KT_PATH_SIZE);
    return 0;
}

/* From 1.1 on the library reads a configuration file, and loads the engines
 * and provider modules it names, the first time an object look-up or a fetch
 * asks for one: from a folder built into the library, or wherever
 * OPENSSL_CONF points. Saying first that there is none settles it for the
 * process, whichever back end binds first. Its first initialisation also
 * registers an exit handler inside the library, which must therefore stay
 * mapped until the process ends: a library built without its own module
 * loader does not pin itself, so it is pinned here first. A 1.0 library has
 * neither the function nor either need, so the name is looked up without the
 * loader's warning. */
static int prepare_library(kt_dl_handle library)
{
    int (*init)(uint64_t, const void *) =
        (int (*)(uint64_t, const void *))(INT_PTR)GetProcAddress((HMODULE)library, "OPENSSL_init_crypto");
    if (!init)
        return 0;
    HMODULE pinned;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            (LPCWSTR)library, &pinned)) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_openssl_bind", 75, "unable to pin the library: %lu",
                   (unsigned long)GetLastError());
        return -1;
    }
    if (init(KT_OPENSSL_INIT_NO_LOAD_CONFIG, NULL) == 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_openssl_bind", 80, "OPENSSL_init_crypto failed");
        return -1;
    }
    return 0;
}

void kt_openssl_unbind(const kt_openssl_binding *b, void *handle)
{
    if (!handle)
        return;
    kt_dl_handle library;
    memcpy(&library, (unsigned char *)handle + b->library_offset, sizeof library);
    if (library)
        kt_dl_unload(library);
    free(handle);
}

void *kt_openssl_bind(const kt_openssl_binding *b, unsigned int *aliased)
{
    char path[KT_PATH_SIZE];

    memset(path, 0, sizeof path);
    if (aliased)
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
    kt_dl_handle library = kt_dl_load(path, kt_file_verify_publisher());
    memcpy(handle + b->library_offset, &library, sizeof library);
    if (!library) {
        kt_log_msg(KT_LOG_ERROR, 0, b->file, b->function, b->load_line, "%s", b->load_message);
        kt_openssl_unbind(b, handle);
        return NULL;
    }
    kt_log_msg(b->using_level, 0, b->file, b->function, b->using_line, "using openssl library %s", path);
    if (prepare_library(library) != 0) {
        kt_openssl_unbind(b, handle);
        return NULL;
    }

    for (unsigned int i = 0; i < b->count; i++) {
        const kt_openssl_symbol *s = &b->symbols[i];
        void *address = kt_dl_getfunc(library, s->name);
        if (!address && s->alias) {
            address = kt_dl_getfunc(library, s->alias);
            if (address && aliased)
                *aliased |= 1u << i;
        }
        if (!address) {
            kt_log_msg(KT_LOG_ERROR, 0, b->file, b->function, s->line, "%s", s->message);
            kt_openssl_unbind(b, handle);
            return NULL;
        }
        memcpy(handle + b->functions_offset + i * sizeof address, &address, sizeof address);
    }
    return handle;
}
