/* The symmetric cipher's front end: argument checks, then the back end
 * through the handle's slots. */
#include "kt_crypto_internal.h"

#include <stdlib.h>

#include "kt_log.h"

#define SRC "kt_crypt"

kt_crypt_handle *kt_crypt_init(int algorithm)
{
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_crypt_init", 42, "initialization");
    kt_crypt_handle *handle = kt_openssl_calloc(1, sizeof *handle);
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_crypt_init", 48, "memory allocation failure");
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_crypt_init", 72, "initialization failed");
        return NULL;
    }
    handle->backend = kt_crypt_init_openssl(algorithm);
    if (!handle->backend) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_crypt_init", 72, "initialization failed");
        kt_crypt_free(handle);
        return NULL;
    }
    handle->encrypt_init = kt_crypt_encrypt_init_openssl;
    handle->encrypt_update = kt_crypt_encrypt_update_openssl;
    handle->encrypt_final = kt_crypt_encrypt_final_openssl;
    handle->decrypt_init = kt_crypt_decrypt_init_openssl;
    handle->decrypt_update = kt_crypt_decrypt_update_openssl;
    handle->decrypt_final = kt_crypt_decrypt_final_openssl;
    handle->free = kt_crypt_free_openssl;
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_crypt_init", 82, "initialization done");
    return handle;
}

int kt_crypt_free(kt_crypt_handle *handle)
{
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_crypt_free", 92, "de-initialization");
    if (!handle) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_crypt_free", 96, "invalid handle");
        return -1;
    }
    if (handle->free) {
        handle->free(handle->backend);
        handle->backend = NULL;
    }
    free(handle);
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_crypt_free", 111, "de-initialization done");
    return 0;
}

int kt_crypt_encrypt_init(kt_crypt_handle *handle, const unsigned char *key, int keyLength, const unsigned char *iv,
                          int ivLength)
{
    static const char function[] = "kt_crypt_encrypt_init";
    int r = -1;

    if (!handle || !key || keyLength == 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 123, "invalid input");
    } else if (!handle->backend || !handle->encrypt_init) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 129, "not initialized");
    } else {
        if (!iv)
            kt_log_msg(KT_LOG_TRACE, 0, SRC, function, 135, "No IV provided");
        r = handle->encrypt_init(handle->backend, key, keyLength, iv, ivLength);
        if (r == 0)
            return 0;
    }
    kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 143, "encrypting init failed");
    return r;
}

int kt_crypt_encrypt_update(kt_crypt_handle *handle, unsigned char *out, int *outLength, const unsigned char *in,
                            int inLength)
{
    static const char function[] = "kt_crypt_encrypt_update";
    int r = -1;

    if (!handle || !out || !outLength || !in || inLength == 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 156, "invalid input");
    } else if (!handle->backend || !handle->encrypt_update) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 162, "not initialized");
    } else {
        r = handle->encrypt_update(handle->backend, out, outLength, in, inLength);
        if (r == 0)
            return 0;
    }
    kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 171, "encrypting update failed");
    return r;
}

int kt_crypt_encrypt_final(kt_crypt_handle *handle, unsigned char *out, int *outLength)
{
    static const char function[] = "kt_crypt_encrypt_final";
    int r = -1;

    if (!handle || !out || !outLength) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 183, "invalid input");
    } else if (!handle->backend || !handle->encrypt_final) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 189, "not initialized");
    } else {
        r = handle->encrypt_final(handle->backend, out, outLength);
        if (r == 0)
            return 0;
    }
    kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 198, "encrypting final failed");
    return r;
}
