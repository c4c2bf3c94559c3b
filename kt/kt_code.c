/* The Base64 codec's front end: argument checks, then the back end through
 * the handle's slots. */
#include "kt_crypto_internal.h"

#include "kt_log.h"

#define SRC "kt_code"

/* The facade passes the argument as an untyped pointer. It points at kt_code_init's own parameter,
   so it must be read during the call and not kept. */
static void *make(const void *method)
{
    return kt_code_init_openssl(*(const int *)method);
}

/* Only the back end is released here, through the slot that matches the one that made it. */
static void release(void *handle)
{
    kt_code_handle *h = handle;
    if (h->free)
        h->free(h->backend);
}

/* The backend member is not named and is therefore NULL in this table, a state that kt_code_encode
   reports as "not initialized". */
static const kt_code_handle g_openssl = {
    .encode = kt_code_encode_openssl,
    .decode = kt_code_decode_openssl,
    .free = kt_code_free_openssl,
};

static const kt_facade g_facade = {
    .file = SRC,
    .init_function = "kt_code_init",
    .free_function = "kt_code_free",
    .init_line = 36,
    .calloc_line = 41,
    .failed_line = 60,
    .done_line = 70,
    .free_line = 80,
    .invalid_line = 84,
    .freed_line = 99,
    .operations = &g_openssl,
    .handle_size = sizeof g_openssl,
    .make = make,
    .release = release,
};

kt_code_handle *kt_code_init(int method)
{
    return kt_facade_init(&g_facade, &method);
}

int kt_code_free(kt_code_handle *handle)
{
    return kt_facade_free(&g_facade, handle);
}

/* A null out is let through, since it is the back end's size request. A negative inLength also
   passes here and is refused by the back end. Every failure ends at the common message below. */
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
