/* The symmetric cipher's front end: argument checks, then the back end
 * through the handle's slots. */
#include "kt_crypto_internal.h"

#include "kt_log.h"

#define SRC "kt_crypt"

/* The pointer leads to kt_crypt_init's parameter and is good only while that call runs. */
static void *make(const void *algorithm)
{
    return kt_crypt_init_openssl(*(const int *)algorithm);
}

/* The back end goes through its own slot, which wipes and frees the cipher context. */
static void release(void *handle)
{
    kt_crypt_handle *h = handle;
    if (h->free)
        h->free(h->backend);
}

/* The slots have the back end's signatures, so a front-end function can pass its arguments on
   unchanged. The backend member is left NULL here, and the calls below refuse a handle in that
   state. */
static const kt_crypt_handle g_openssl = {
    .encrypt_init = kt_crypt_encrypt_init_openssl,
    .encrypt_update = kt_crypt_encrypt_update_openssl,
    .encrypt_final = kt_crypt_encrypt_final_openssl,
    .decrypt_init = kt_crypt_decrypt_init_openssl,
    .decrypt_update = kt_crypt_decrypt_update_openssl,
    .decrypt_final = kt_crypt_decrypt_final_openssl,
    .free = kt_crypt_free_openssl,
};

static const kt_facade g_facade = {
    .file = SRC,
    .init_function = "kt_crypt_init",
    .free_function = "kt_crypt_free",
    .init_line = 42,
    .calloc_line = 48,
    .failed_line = 72,
    .done_line = 82,
    .free_line = 92,
    .invalid_line = 96,
    .freed_line = 111,
    .operations = &g_openssl,
    .handle_size = sizeof g_openssl,
    .make = make,
    .release = release,
};

kt_crypt_handle *kt_crypt_init(int algorithm)
{
    return kt_facade_init(&g_facade, &algorithm);
}

int kt_crypt_free(kt_crypt_handle *handle)
{
    return kt_facade_free(&g_facade, handle);
}

/* This must come before the first update of each message. The lengths do not protect the buffers:
   keyLength is only compared with 0 and the back end ignores both, so key and iv must really hold
   what the cipher reads. */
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
        /* A missing IV is allowed and only traced, because a cipher such as RC4 uses none. */
        if (!iv)
            kt_log_msg(KT_LOG_TRACE, 0, SRC, function, 135, "No IV provided");
        r = handle->encrypt_init(handle->backend, key, keyLength, iv, ivLength);
        if (r == 0)
            return 0;
    }
    kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 143, "encrypting init failed");
    return r;
}

/* It may be called repeatedly between init and final, and the caller advances out by *outLength
   each time. An inLength of 0 is refused, so an empty message goes from init directly to final. */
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

/* This writes what the updates held back, plus padding. With AES-256-CBC a 20-byte message gives
   16 bytes from update and 16 here, 4 of data and 12 of padding. A 16-byte message also gets a
   whole extra block, so out always needs room for one. */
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
