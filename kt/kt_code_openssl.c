/* The Base64 codec's back end: a Base64 filter pushed in front of a memory
 * object, written or read through the chain. Each call builds its own chain
 * and releases it before returning. */
#include "kt_crypto_internal.h"

#include <limits.h>
#include <string.h>

#include "kt_log.h"

#define SRC "kt_code_openssl"

/* These numbers go to the library as plain integers at run time, so they must equal the library's
   own. Flushing and fetching the memory buffer are macros over BIO_ctrl there, which is why the
   table binds BIO_ctrl and no function for either. */
#define BIO_FLAGS_BASE64_NO_NL 0x100
#define BIO_CTRL_FLUSH 11
#define BIO_C_GET_BUF_MEM_PTR 115

/* The crypto library's BUF_MEM, as far as it is read here. */
typedef struct buf_mem {
    /* The member order has to match the start of the library's structure. The library allocates it
       and this code only reads it through a pointer, so the members that follow can be left out. */
    size_t length;
    char *data;
} buf_mem;

/* Row order is slot order in fn. The assertion below catches a missing or extra row but not two
   rows in the wrong order. */
static const kt_openssl_symbol g_symbols[] = {
    {"BIO_new", NULL, "unable to get func BIO_new", 75},
    {"BIO_free_all", NULL, "unable to get func BIO_free_all", 83},
    {"BIO_push", NULL, "unable to get func BIO_push", 91},
    {"BIO_write", NULL, "unable to get func BIO_write", 99},
    {"BIO_s_mem", NULL, "unable to get func BIO_s_mem", 107},
    {"BIO_f_base64", NULL, "unable to get func BIO_f_base64", 115},
    {"BIO_ctrl", NULL, "unable to get func BIO_ctrl", 123},
    {"BIO_new_mem_buf", NULL, "unable to get func BIO_new_mem_buf", 131},
    {"BIO_read", NULL, "unable to get func BIO_read", 139},
    {"BIO_set_flags", NULL, "unable to get func BIO_set_flags", 147},
    {"BIO_test_flags", NULL, "unable to get func BIO_test_flags", 155},
};
#define SYMBOLS (sizeof g_symbols / sizeof g_symbols[0])
_Static_assert(sizeof(((kt_code_openssl_handle *)0)->fn) == SYMBOLS * sizeof(void *), "one slot per row");

const kt_openssl_binding kt_code_openssl_binding = {
    .file = SRC,
    .function = "kt_code_init_openssl",
    .path_line = 49,
    .calloc_line = 57,
    .load_message = "kt_dl_load failed",
    .load_line = 65,
    .using_level = KT_LOG_TRACE,
    .using_line = 69,
    .symbols = g_symbols,
    .count = SYMBOLS,
    .handle_size = sizeof(kt_code_openssl_handle),
    .library_offset = offsetof(kt_code_openssl_handle, library),
    .functions_offset = offsetof(kt_code_openssl_handle, fn),
};

/* The method is checked only after binding, so an unsupported one costs a full bind and unbind
   before NULL is returned. */
kt_code_openssl_handle *kt_code_init_openssl(int method)
{
    kt_code_openssl_handle *h = kt_openssl_bind(&kt_code_openssl_binding, NULL);
    if (!h)
        return NULL;
    if (method != KT_CODE_BASE64) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_code_init_openssl", 167, "unsupported coding method given");
        h->filter_method = NULL;
        h->coding = -1;
        kt_code_free_openssl(h);
        return NULL;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_code_init_openssl", 161, "coding base64");
    /* This is the library's description of the filter, not a filter itself. Each encode or decode
       call makes its own filter from it, so no coding state is carried from one call to the next. */
    h->filter_method = h->fn.bio_f_base64();
    h->coding = KT_CODE_BASE64;
    return h;
}

void kt_code_free_openssl(kt_code_openssl_handle *h)
{
    if (!h)
        return;
    /* The filter method belongs to the library, so the pointer is cleared and not released. */
    h->filter_method = NULL;
    kt_openssl_unbind(&kt_code_openssl_binding, h);
}

/* The no-newline flag on the Base64 filter, read back. */
static int set_no_newline(const kt_code_openssl_handle *h, kt_ossl_object *filter)
{
    if (h->coding != KT_CODE_BASE64)
        return 0;
    /* Without this flag the filter ends each 64 characters, and the end of the text, with a
       newline. 48 input bytes would then give 65 characters where the size answer promises 64.
       When decoding, the flag lets the filter accept text that has no line end. */
    h->fn.bio_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    return h->fn.bio_test_flags(filter, BIO_FLAGS_BASE64_NO_NL) > 0 ? 0 : -1;
}

/* Releases a chain, or the pieces that never became one. */
static void release_bios(const kt_code_openssl_handle *h, kt_ossl_object *chain, kt_ossl_object *filter,
                         kt_ossl_object *other)
{
    /* Releasing the head of a chain also releases what was pushed behind it. The filter is that
       head, so releasing the pieces as well would free them twice. They are released singly only
       when no chain was formed. */
    if (chain) {
        h->fn.bio_free_all(chain);
        return;
    }
    if (filter)
        h->fn.bio_free_all(filter);
    if (other)
        h->fn.bio_free_all(other);
}

/* Data runs from in through the filter into a growing memory sink, and is copied to out only when
   its full length is known and fits. That is why a failure leaves out and *outLength as they were. */
int kt_code_encode_openssl(kt_code_openssl_handle *h, const unsigned char *in, int inLength, unsigned char *out,
                           int *outLength)
{
    static const char function[] = "kt_code_encode_openssl";

    if (!h || !h->filter_method || !h->fn.bio_s_mem || !h->fn.bio_new || !h->fn.bio_push || !h->fn.bio_write ||
        !h->fn.bio_ctrl || !h->fn.bio_free_all) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 238, "Handle or function pointers corrupt");
        return -1;
    }
    /* A negative length has no encoding, and a text whose encoding would
     * not fit an int cannot be reported. */
    if (!in || !outLength || inLength < 0 || inLength > INT_MAX / 4 * 3) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 244, "input or output pointers invalid");
        return -1;
    }
    /* The size is 4 characters per started group of 3: for 5 bytes (5 + 2) / 3 = 2 groups, so 8,
       and for 0 bytes 0. The bound above allows at most 1610612733 bytes with a 32-bit int, which
       encode to 2147483644 characters; one byte more would need 2147483648 and overflow. */
    if (!out) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 250, "coding size requested");
        *outLength = h->coding == KT_CODE_BASE64 ? 4 * (int)(((unsigned int)inLength + 2u) / 3u) : 0;
        return 0;
    }

    const kt_ossl_object *mem = h->fn.bio_s_mem();
    if (!mem) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 275, "BIO_s_mem failed");
        return -1;
    }
    /* Up to here nothing is owned, so a plain return is enough. Once the filter exists, every path
       has to reach release_bios. */
    kt_ossl_object *filter = h->fn.bio_new(h->filter_method);
    if (!filter) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 282, "BIO_new failed - bioCmd");
        return -1;
    }
    kt_ossl_object *sink = h->fn.bio_new(mem);
    int result = -1;
    /* This stays NULL until the push succeeds, which is how release_bios knows whether to release
       one chain or two separate objects. */
    kt_ossl_object *chain = NULL;
    /* This will point at a structure inside the sink, so it is valid only until the chain is
       released. */
    buf_mem *buffer = NULL;
    if (!sink) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 289, "BIO_new failed - bmem");
    } else if (set_no_newline(h, filter) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 298, "BIO_set_flags failed");
    } else if (!(chain = h->fn.bio_push(filter, sink))) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 306, "BIO_push failed");
    } else {
        /* What the sink holds after a short write, or without the flush of
         * the last group and its padding, is the encoding of less than the
         * input: no encoding at all. */
        int written = h->fn.bio_write(chain, in, inLength);
        if (written != inLength) {
            if (written <= 0)
                kt_log_msg(KT_LOG_WARN, 0, SRC, function, 313, "BIO_write wrote no data");
            else
                kt_log_msg(KT_LOG_WARN, 0, SRC, function, 314, "BIO_write wrote only part of the data");
        } else if (h->fn.bio_ctrl(chain, BIO_CTRL_FLUSH, 0, NULL) <= 0) {
            kt_log_msg(KT_LOG_WARN, 0, SRC, function, 319, "BIO_flush failed");
        } else if (h->fn.bio_ctrl(chain, BIO_C_GET_BUF_MEM_PTR, 0, &buffer) <= 0 || !buffer) {
            kt_log_msg(KT_LOG_WARN, 0, SRC, function, 325, "BIO_ctrl failed");
        } else if ((size_t)*outLength < buffer->length || *outLength < 0) {
            /* A negative capacity turns into a huge number when cast to size_t and would pass the
               first comparison, hence the second one. */
            kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 330, "Final buffer smaller than output");
        } else {
            *outLength = (int)buffer->length;
            /* The copy has to come before the release below, which frees the sink's data. No
               terminator is added. */
            memcpy(out, buffer->data, buffer->length);
            result = 0;
        }
    }
    release_bios(h, chain, filter, sink);
    return result;
}

int kt_code_decode_openssl(kt_code_openssl_handle *h, const unsigned char *in, int inLength, unsigned char *out,
                           int *outLength)
{
    static const char function[] = "kt_code_decode_openssl";

    if (!h || !h->filter_method || !h->fn.bio_new_mem_buf || !h->fn.bio_new || !h->fn.bio_set_flags ||
        !h->fn.bio_test_flags || !h->fn.bio_push || !h->fn.bio_read || !h->fn.bio_free_all) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 375, "Handle or function pointers corrupt");
        return -1;
    }
    /* The library reads a negative length as "up to the terminator", which
     * an encoded text need not have. */
    if (!in || !outLength || inLength < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 381, "input or output pointers invalid");
        return -1;
    }
    /* This is an upper bound that ignores padding: the 4 characters "YWI=" answer 3 but decode to
       2 bytes. An incomplete last group is not counted, so 6 characters also answer 3. */
    if (!out) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 387, "coding size requested");
        *outLength = h->coding == KT_CODE_BASE64 ? 3 * (inLength / 4) : 0;
        return 0;
    }

    /* The memory object reads straight from in without copying it, so in must stay unchanged until
       the chain is released. */
    kt_ossl_object *source = h->fn.bio_new_mem_buf(in, inLength);
    if (!source) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 405, "BIO_new_mem_buf failed");
        return -1;
    }
    kt_ossl_object *filter = h->fn.bio_new(h->filter_method);
    kt_ossl_object *chain = NULL;
    int result = -1;
    if (!filter) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 412, "BIO_new failed");
    } else if (set_no_newline(h, filter) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 422, "BIO_set_flags failed");
    } else if (!(chain = h->fn.bio_push(filter, source))) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 430, "BIO_push failed");
    } else {
        /* The capacity limits the read, so the library never writes past out. With a capacity of
           zero or less the read is skipped and the result is 0 bytes. */
        int n = *outLength > 0 ? h->fn.bio_read(chain, out, *outLength) : 0;
        /* Finding no data is logged but still counts as success with length 0, so a caller has to
           look at *outLength as well as at the return value. */
        if (n <= 0) {
            kt_log_msg(KT_LOG_WARN, 0, SRC, function, 437, "BIO_read read no data");
            n = 0;
        }
        *outLength = n;
        result = 0;
    }
    release_bios(h, chain, filter, source);
    return result;
}
