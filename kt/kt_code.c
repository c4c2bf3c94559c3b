/* The Base64 codec's front end: argument checks, then the back end through
 * the handle's slots. */
#include "kt_crypto_internal.h"

#include <stdlib.h>

#include "kt_log.h"

#define SRC "kt_code"

kt_code_handle *kt_code_init(int method)
{
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_code_init", 36, "initialization");
    kt_code_handle *handle = kt_openssl_calloc(1, sizeof *handle);
    if (!handle)
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_code_init", 41, "memory allocation failure");
    else
        handle->backend = kt_code_init_openssl(method);
    if (!handle || !handle->backend) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_code_init", 60, "initialization failed");
        if (handle)
            kt_code_free(handle);
        return NULL;
    }
    handle->encode = kt_code_encode_openssl;
    handle->decode = kt_code_decode_openssl;
    handle->free = kt_code_free_openssl;
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_code_init", 70, "initialization done");
    return handle;
}

int kt_code_free(kt_code_handle *handle)
{
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_code_free", 80, "de-initialization");
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_code_free", 84, "invalid handle");
        return -1;
    }
    if (handle->free) {
        handle->free(handle->backend);
        handle->backend = NULL;
    }
    free(handle);
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_code_free", 99, "de-initialization done");
    return 0;
}

int kt_code_encode(kt_code_handle *handle, const unsigned char *in, int inLength, unsigned char *out,
                   int *outLength)
{
    int r = -1;

    if (!handle || !in || inLength == 0 || !outLength) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_code_encode", 111, "invalid input");
    } else if (!handle->backend || !handle->encode) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_code_encode", 117, "not initialized");
    } else {
        r = handle->encode(handle->backend, in, inLength, out, outLength);
        if (r == 0)
            return 0;
    }
    kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_code_encode", 126, "encoding failed");
    return r;
}
