/* The random source's back end over RAND_bytes and RAND_pseudo_bytes. */
#include "kt_crypto_internal.h"

#include "kt_log.h"

#define SRC "kt_random_openssl"

/* The rows must stand in the order of the members of fn. The assertion below compares sizes only,
   so two swapped rows would still compile. */
static const kt_openssl_symbol g_symbols[] = {
    {"RAND_pseudo_bytes", NULL, "unable to get func RAND_pseudo_bytes", 62},
    {"RAND_bytes", NULL, "unable to get func RAND_bytes", 70},
};
#define SYMBOLS (sizeof g_symbols / sizeof g_symbols[0])
/* With two rows and 4-byte pointers, fn must take exactly 8 bytes. The null pointer is never
   followed, since sizeof does not evaluate its operand. */
_Static_assert(sizeof(((kt_random_openssl_handle *)0)->fn) == SYMBOLS * sizeof(void *), "one slot per row");

/* The sizes and offsets describe kt_random_openssl_handle to the shared binding code, which needs
   no knowledge of the type itself. */
const kt_openssl_binding kt_random_openssl_binding = {
    .file = SRC,
    .function = "kt_random_init_openssl",
    .path_line = 36,
    .calloc_line = 44,
    .load_message = "kt_dl_load failed",
    .load_line = 52,
    .using_level = KT_LOG_TRACE,
    .using_line = 56,
    .symbols = g_symbols,
    .count = SYMBOLS,
    .handle_size = sizeof(kt_random_openssl_handle),
    .library_offset = offsetof(kt_random_openssl_handle, library),
    .functions_offset = offsetof(kt_random_openssl_handle, fn),
};

kt_random_openssl_handle *kt_random_init_openssl(unsigned int seed)
{
    kt_random_openssl_handle *h = kt_openssl_bind(&kt_random_openssl_binding, NULL);
    if (h)
        h->seed = seed;
    return h;
}

void kt_random_free_openssl(kt_random_openssl_handle *h)
{
    /* Takes the same binding as kt_openssl_bind, so both work with the same handle layout. */
    kt_openssl_unbind(&kt_random_openssl_binding, h);
}

/* The generator answers 1 when it filled the buffer; 0 and -1 (not
 * supported) both leave it unfilled. */
int kt_random_int_openssl(kt_random_openssl_handle *h, unsigned int *out)
{
    static const char function[] = "kt_random_int_openssl";

    if (!h || !h->fn.pseudo_bytes) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 119, "Handle or function pointers corrupt");
        return -1;
    }
    if (!out) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 125, "invalid input");
        return -1;
    }
    /* A local copy takes the generator's bytes, so a failed call leaves *out as it was and the
       seed never reaches the caller. */
    unsigned int value = h->seed;
    if (h->fn.pseudo_bytes((unsigned char *)&value, (int)sizeof value) <= 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 133, "RAND_pseudo_bytes failed");
        return -1;
    }
    *out = value;
    return 0;
}

int kt_random_buffer_openssl(kt_random_openssl_handle *h, unsigned char *buffer, int length)
{
    static const char function[] = "kt_random_buffer_openssl";

    if (!h || !h->fn.bytes) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 151, "Invalid handle or function pointer");
        return -1;
    }
    if (!buffer) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 157, "Invalid Input");
        return -1;
    }
    /* The test must include 0: passed on unchanged, it would look like success to
       kt_random_buffer_oneshot, which checks for < 0. So 1 becomes 0, while 0 and -1 both become
       -1. */
    if (h->fn.bytes(buffer, length) <= 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, function, 162, "RAND_bytes failed.");
        return -1;
    }
    return 0;
}
