/* RSA public-key encryption over the crypto library, bound afresh for each
 * call. */
#include "kt_crypto_internal.h"

#include "kt_log.h"

#define SRC "kt_acrypt_openssl"

/* The binding hands over this table with an offset and a count, so a row and its slot in fn are
   matched by position. The assertion below compares sizes only: swapping two rows would still
   compile and leave slots holding the wrong functions. */
static const kt_openssl_symbol g_symbols[] = {
    {"RSA_public_encrypt", NULL, "Unable to get function RSA_public_encrypt", 100},
    {"BIO_new_mem_buf", NULL, "unable to get function BIO_new_mem_buf", 108},
    {"PEM_read_bio_RSA_PUBKEY", NULL, "unable to get function PEM_read_bio_RSA_PUBKEY", 116},
    {"RSA_size", NULL, "unable to get function RSA_size", 123},
    {"RSA_verify", NULL, "unable to get function RSA_verify", 131},
    {"RSA_sign", NULL, "unable to get function RSA_sign", 139},
    {"PEM_read_bio_RSAPrivateKey", NULL, "unable to get function PEM_read_bio_RSA_PRIVATE_KEY", 147},
    {"RSA_free", NULL, "unable to get function RSA free", 154},
    {"RSA_public_decrypt", NULL, "unable to get function RSA public decrypt", 161},
    {"RSA_private_encrypt", NULL, "unable to get function RSA private encrypt", 168},
    /* Releases the memory source that holds the key text. */
    {"BIO_free_all", NULL, "unable to get function BIO_free_all", 175},
};
#define SYMBOLS (sizeof g_symbols / sizeof g_symbols[0])
_Static_assert(sizeof(((kt_acrypt_openssl_handle *)0)->fn) == SYMBOLS * sizeof(void *), "one slot per row");

const kt_openssl_binding kt_acrypt_openssl_binding = {
    .file = SRC,
    .function = "kt_acrypt_init_openssl",
    .path_line = 74,
    .calloc_line = 82,
    .load_message = "kt_dl_load for loading OpenSSL failed",
    .load_line = 90,
    .using_level = KT_LOG_DEBUG,
    .using_line = 94,
    .symbols = g_symbols,
    .count = SYMBOLS,
    .handle_size = sizeof(kt_acrypt_openssl_handle),
    .library_offset = offsetof(kt_acrypt_openssl_handle, library),
    .functions_offset = offsetof(kt_acrypt_openssl_handle, fn),
};

/* NULL stands for the alias mask, which has nothing to tell here because no row gives a second
   name. */
kt_acrypt_openssl_handle *kt_acrypt_init_openssl(void)
{
    return kt_openssl_bind(&kt_acrypt_openssl_binding, NULL);
}

void kt_acrypt_free_openssl(kt_acrypt_openssl_handle *h)
{
    kt_openssl_unbind(&kt_acrypt_openssl_binding, h);
}

/* Selectors 1 to 5 pass through unchanged and all others, such as 0 or 9, become 3. Without
   padding RSA takes only input exactly as long as the key, so an unknown selector usually makes a
   short input fail. */
int kt_acrypt_padding_openssl(int selector)
{
    /* The selectors are the library's own padding values. */
    if (selector >= KT_ACRYPT_PKCS1_PADDING && selector <= KT_ACRYPT_X931_PADDING)
        return selector;
    return KT_ACRYPT_NO_PADDING;
}

int kt_acrypt_encrypt_oneshot_openssl(int inLength, const unsigned char *in, unsigned char *out, int *outLength,
                                      const char *pemKey, int padding)
{
    static const char function[] = "kt_acrypt_encrypt_oneshot_openssl";

    /* The library would write through a null length, read a null input and
     * take a negative length as a huge copy. */
    if (!outLength || (out && (!in || inLength < 0))) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 270, "invalid input");
        return -1;
    }
    /* The arguments are checked before this point because binding the library is the costly step
       and every later exit has to undo it. */
    kt_acrypt_openssl_handle *h = kt_acrypt_init_openssl();
    if (!h) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 276, " Failed to get the openssl handle");
        return -1;
    }
    int result = -1;
    kt_ossl_object *key = NULL;
    /* The length -1 makes the library measure the key text up to its terminator, so pemKey must be
       a NUL-terminated string. */
    kt_ossl_object *source = h->fn.bio_new_mem_buf(pemKey, -1);
    if (!source) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 282, "Failed to create memory BIO");
    } else if (!h->fn.read_bio_rsa_pubkey(source, &key, NULL, NULL)) {
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 288, "Failed to create RSA structure");
    } else if (!out) {
        *outLength = h->fn.rsa_size(key);
        /* A size request needs a readable key but no input. A 2048-bit key answers 256. */
        kt_log_msg(KT_LOG_WARN, 0, SRC, function, 296, "Memory not allocated for the input.");
        result = KT_ACRYPT_SIZE_ANSWERED;
    } else {
        /* The value in *outLength is never read, so out must already hold the key's full size. On
           failure *outLength receives the library's negative result. */
        int n = h->fn.public_encrypt(inLength, in, out, key, kt_acrypt_padding_openssl(padding));
        *outLength = n;
        if (n < 0)
            kt_log_msg(KT_LOG_WARN, 0, SRC, function, 305, "Failed to encrypt the data");
        else
            result = 0;
    }
    /* Both objects are released through h->fn, so this has to happen before the handle is given
       up. The parsed key is separate from the source and needs its own release. */
    if (key)
        h->fn.rsa_free(key);
    if (source)
        h->fn.bio_free_all(source);
    kt_acrypt_free_openssl(h);
    return result;
}
