/* The random source's front end and its one-shot fill. */
#include "kt_crypto_internal.h"

#include <stdlib.h>

#include "kt_log.h"

#define SRC "kt_random"

kt_random_handle *kt_random_init(unsigned int seed)
{
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_random_init", 39, "initialization");
    if (seed == 0)
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_random_init", 43, "seed is 0");
    kt_random_handle *handle = kt_openssl_calloc(1, sizeof *handle);
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_random_init", 49, "memory allocation failure");
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_random_init", 71, "initialization failed");
        return NULL;
    }
    handle->backend = kt_random_init_openssl(seed);
    if (!handle->backend) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_random_init", 71, "initialization failed");
        kt_random_free(handle);
        return NULL;
    }
    handle->get_int = kt_random_int_openssl;
    handle->buffer = kt_random_buffer_openssl;
    handle->free = kt_random_free_openssl;
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_random_init", 81, "initialization done");
    return handle;
}

int kt_random_free(kt_random_handle *handle)
{
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_random_free", 93, "de-initialization");
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_random_free", 97, "invalid handle");
        return -1;
    }
    if (handle->free && handle->backend) {
        handle->free(handle->backend);
        handle->backend = NULL;
    }
    free(handle);
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_random_free", 112, "de-initialization done");
    return 0;
}

int kt_random_buffer_oneshot(unsigned int seed, unsigned char *buffer, int length)
{
    static const char function[] = "kt_random_buffer_oneshot";

    if (!buffer) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 197, "Invalid input");
        return -1;
    }
    int failed = 0;
    kt_random_handle *handle = kt_random_init(seed);
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 204, "Failed to obtain handle");
        failed = 1;
    } else if (handle->buffer(handle->backend, buffer, length) < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 211, " kt_random_buffer failed");
        failed = 1;
    }
    if (kt_random_free(handle) < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 219, "kt_random_free failed");
        failed = 1;
    }
    return failed ? -1 : 0;
}
