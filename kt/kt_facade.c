/* The init and free that the crypto front ends share: allocate the handle,
 * make the back end, copy in its operations, and log each step under the
 * front end's own names and lines. */
#include "kt_crypto_internal.h"

#include <stdlib.h>
#include <string.h>

#include "kt_log.h"

void *kt_facade_init(const kt_facade *f, const void *arg)
{
    kt_log_msg(KT_LOG_TRACE, 0, f->file, f->init_function, f->init_line, "initialization");
    if (f->started)
        f->started(arg);
    unsigned char *handle = kt_openssl_calloc(1, f->handle_size);
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, f->file, f->init_function, f->calloc_line, "memory allocation failure");
        kt_log_msg(KT_LOG_ERROR, 0, f->file, f->init_function, f->failed_line, "initialization failed");
        return NULL;
    }
    void *backend = f->make(arg);
    if (!backend) {
        kt_log_msg(KT_LOG_ERROR, 0, f->file, f->init_function, f->failed_line, "initialization failed");
        kt_facade_free(f, handle);
        return NULL;
    }
    /* The back end's slot comes first; the table leaves it empty. */
    memcpy(handle, f->operations, f->handle_size);
    memcpy(handle, &backend, sizeof backend);
    kt_log_msg(KT_LOG_TRACE, 0, f->file, f->init_function, f->done_line, "initialization done");
    return handle;
}

int kt_facade_free(const kt_facade *f, void *handle)
{
    kt_log_msg(KT_LOG_TRACE, 0, f->file, f->free_function, f->free_line, "de-initialization");
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, f->file, f->free_function, f->invalid_line, "invalid handle");
        return -1;
    }
    f->release(handle);
    memset(handle, 0, sizeof(void *)); /* the back end's slot */
    free(handle);
    kt_log_msg(KT_LOG_TRACE, 0, f->file, f->free_function, f->freed_line, "de-initialization done");
    return 0;
}
