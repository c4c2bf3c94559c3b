/* The random source's front end and its one-shot fill. */
#include "kt_crypto_internal.h"

#include "kt_log.h"

#define SRC "kt_random"

static void started(const void *seed)
{
    /* The seed arrives as the untyped pointer that kt_random_init passed, so it must point to an
       unsigned int. Zero is only traced, not refused. */
    if (*(const unsigned int *)seed == 0)
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_random_init", 43, "seed is 0");
}

static void *make(const void *seed)
{
    return kt_random_init_openssl(*(const unsigned int *)seed);
}

/* Gives up the back end only; the memory of the handle itself is not freed here. */
static void release(void *handle)
{
    kt_random_handle *h = handle;
    if (h->free)
        h->free(h->backend);
}

/* Holds just the operations: backend stays null in this constant, because it differs from handle
   to handle. */
static const kt_random_handle g_openssl = {
    .get_int = kt_random_int_openssl,
    .buffer = kt_random_buffer_openssl,
    .free = kt_random_free_openssl,
};

/* The line numbers are fixed values for the log, not __LINE__, so they do not follow edits to this
   file. */
static const kt_facade g_facade = {
    .file = SRC,
    .init_function = "kt_random_init",
    .free_function = "kt_random_free",
    .init_line = 39,
    .calloc_line = 49,
    .failed_line = 71,
    .done_line = 81,
    .free_line = 93,
    .invalid_line = 97,
    .freed_line = 112,
    .operations = &g_openssl,
    .handle_size = sizeof g_openssl,
    .started = started,
    .make = make,
    .release = release,
};

kt_random_handle *kt_random_init(unsigned int seed)
{
    /* The address of a parameter is valid only until this call returns, so started and make must
       read the seed at once and not keep the pointer. */
    return kt_facade_init(&g_facade, &seed);
}

int kt_random_free(kt_random_handle *handle)
{
    return kt_facade_free(&g_facade, handle);
}

int kt_random_buffer_oneshot(unsigned int seed, unsigned char *buffer, int length)
{
    static const char function[] = "kt_random_buffer_oneshot";

    if (!buffer) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 197, "Invalid input");
        return -1;
    }
    /* Failures are collected instead of returned at once, so that a handle whose fill failed still
       reaches kt_random_free. */
    int failed = 0;
    kt_random_handle *handle = kt_random_init(seed);
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 204, "Failed to obtain handle");
        failed = 1;
    } else if (handle->buffer(handle->backend, buffer, length) < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 211, " kt_random_buffer failed");
        failed = 1;
    }
    /* This also runs with a null handle, for which kt_random_free gives -1; a failed init
       therefore logs two errors here. */
    if (kt_random_free(handle) < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 219, "kt_random_free failed");
        failed = 1;
    }
    return failed ? -1 : 0;
}
