/* The symmetric cipher's back end over the crypto library's EVP calls. The
 * context is opaque since 1.1, so it is made and released with
 * EVP_CIPHER_CTX_new and EVP_CIPHER_CTX_free, which 1.0.2 exports too. */
#include "kt_crypto_internal.h"

#include <stdint.h>

#include "kt_log.h"

#define SRC "kt_crypt_openssl"

/* This is the position of OpenSSL_add_all_ciphers in the table below, counted from 0. It must
   change whenever a row is added or removed above that one. */
#define ROW_ADD_ALL_CIPHERS 8

/* The second name serves libraries from 1.1 on, where the first is no longer an exported function.
   EVP_CIPHER_CTX_reset takes over both init and cleanup there, so it appears in two rows. Rows and
   slots of fn are matched by position. */
static const kt_openssl_symbol g_symbols[] = {
    {"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset", "unable to get func EVP_CIPHER_CTX_init", 101},
    {"EVP_EncryptInit_ex", NULL, "unable to get func EVP_EncryptInit_ex", 109},
    {"EVP_EncryptUpdate", NULL, "unable to get func EVP_EncryptUpdate", 117},
    {"EVP_EncryptFinal_ex", NULL, "unable to get func EVP_EncryptFinal_ex", 125},
    {"EVP_DecryptInit_ex", NULL, "unable to get func EVP_DecryptInit_ex", 133},
    {"EVP_DecryptUpdate", NULL, "unable to get func EVP_DecryptUpdate", 141},
    {"EVP_DecryptFinal_ex", NULL, "unable to get func EVP_DecryptFinal_ex", 149},
    {"EVP_CIPHER_CTX_cleanup", "EVP_CIPHER_CTX_reset", "unable to get func EVP_CIPHER_CTX_cleanup", 157},
    {"OpenSSL_add_all_ciphers", "OPENSSL_init_crypto", "unable to get func OpenSSL_add_all_ciphers", 165},
    {"EVP_get_cipherbyname", NULL, "unable to get func EVP_get_cipherbyname", 173},
    {"EVP_CIPHER_CTX_new", NULL, "unable to get func EVP_CIPHER_CTX_new", 181},
    {"EVP_CIPHER_CTX_free", NULL, "unable to get func EVP_CIPHER_CTX_free", 189},
};
#define SYMBOLS (sizeof g_symbols / sizeof g_symbols[0])
_Static_assert(sizeof(((kt_crypt_openssl_handle *)0)->fn) == SYMBOLS * sizeof(void *), "one slot per row");

const kt_openssl_binding kt_crypt_openssl_binding = {
    .file = SRC,
    .function = "kt_crypt_init_openssl",
    .path_line = 75,
    .calloc_line = 83,
    .load_message = "kt_dl_load failed",
    .load_line = 91,
    .using_level = KT_LOG_TRACE,
    .using_line = 95,
    .symbols = g_symbols,
    .count = SYMBOLS,
    .handle_size = sizeof(kt_crypt_openssl_handle),
    .library_offset = offsetof(kt_crypt_openssl_handle, library),
    .functions_offset = offsetof(kt_crypt_openssl_handle, fn),
};

/* The names are the keys for the library's own lookup, so their spelling matters. NULL makes
   kt_crypt_init_openssl stop before it binds anything. */
const char *kt_crypt_cipher_name_openssl(int algorithm)
{
    switch (algorithm) {
    case KT_CRYPT_AES_256_CBC:
        return "AES-256-CBC";
    case KT_CRYPT_RC4:
        return "RC4";
    default:
        return NULL;
    }
}

/* The steps depend on their order: bind, register the ciphers, make the context, look up the
   cipher. In 1.0.2 the lookup finds nothing until the ciphers have been registered. */
kt_crypt_openssl_handle *kt_crypt_init_openssl(int algorithm)
{
    const char *name = kt_crypt_cipher_name_openssl(algorithm);
    if (!name) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_crypt_init_openssl", 69, "Unsupported algorithm");
        return NULL;
    }
    /* Bit n is set when row n was bound under its second name. It is read only after the bind has
       succeeded. */
    unsigned int aliased;
    kt_crypt_openssl_handle *h = kt_openssl_bind(&kt_crypt_openssl_binding, &aliased);
    if (!h)
        return NULL;

    /* The two functions behind this slot take different arguments, so the address must be cast to
       the type of the one actually found. For row 8 the mask is 1 << 8 = 256. */
    if (aliased & (1u << ROW_ADD_ALL_CIPHERS))
        ((int (*)(uint64_t, const void *))h->fn.add_all_ciphers)(KT_OPENSSL_INIT_ADD_ALL_CIPHERS | KT_OPENSSL_INIT_NO_LOAD_CONFIG, NULL);
    else
        ((void (*)(void))h->fn.add_all_ciphers)();
    h->context = h->fn.ctx_new();
    if (!h->context) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_crypt_init_openssl", 200, "EVP_CIPHER_CTX_new failed");
        /* The free function copes with the missing context and still unbinds the library. */
        kt_crypt_free_openssl(h);
        return NULL;
    }
    h->fn.ctx_init(h->context);
    /* A library without the cipher gives NULL here; every init then fails
     * in the library. */
    h->cipher = h->fn.get_cipherbyname(name);
    return h;
}

void kt_crypt_free_openssl(kt_crypt_openssl_handle *h)
{
    if (!h)
        return;
    /* The context is NULL when its creation failed. Otherwise it has to go before the unbind,
       because both calls use addresses held in h. */
    if (h->context) {
        if (h->fn.ctx_cleanup && h->fn.ctx_cleanup(h->context) == 0)
            kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_crypt_free_openssl", 216, "EVP_CIPHER_CTX_cleanup failed");
        /* The context is freed even when the cleanup reported a failure, so that it does not leak. */
        h->fn.ctx_free(h->context);
        h->context = NULL;
    }
    kt_openssl_unbind(&kt_crypt_openssl_binding, h);
}

/* The six cipher calls share one shape: check the handle and the bound
 * address, call, and report the library's 0 as a failure. */
static int corrupt(const char *function, int line)
{
    kt_log_msg(KT_LOG_ERROR, 0, SRC, function, line, "handle data corrupt");
    return -1;
}

/* The library's convention, 0 for failure, is turned into this module's 0 for success and -1 for
   failure. The message is passed as an argument to "%s" so that it is never read as a format. */
static int outcome(int result, const char *function, const char *failure, int line)
{
    if (result != 0)
        return 0;
    kt_log_msg(KT_LOG_ERROR, 0, SRC, function, line, "%s", failure);
    return -1;
}

/* args is a list in its own parentheses that is pasted behind the slot to form the call. It is
   evaluated only after the checks pass, so the h->context inside it is not reached through a null
   h. h is expanded several times and should be a plain variable. */
#define CIPHER_CALL(h, f, args, function, corrupt_line, failure, failure_line)                                   \
    ((h) && (h)->fn.f && (h)->context ? outcome((h)->fn.f args, function, failure, failure_line)                \
                                      : corrupt(function, corrupt_line))

/* Handing over the cipher again on every call is what lets one context start a new message. The
   NULL selects the library's default implementation. The lengths are dropped because the library
   reads as many bytes as the cipher requires, 32 for the key and 16 for the IV with AES-256-CBC. */
int kt_crypt_encrypt_init_openssl(kt_crypt_openssl_handle *h, const unsigned char *key, int keyLength,
                                  const unsigned char *iv, int ivLength)
{
    (void)keyLength;
    (void)ivLength;
    return CIPHER_CALL(h, encrypt_init, (h->context, h->cipher, NULL, key, iv), "kt_crypt_encrypt_init_openssl", 239,
                       "EVP_EncryptInit_ex failed", 245);
}

/* Only whole blocks come out and the rest waits in the context. With AES-256-CBC, 20 bytes write
   16 and keep 4; 12 more then complete the second block. */
int kt_crypt_encrypt_update_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength,
                                    const unsigned char *in, int inLength)
{
    return CIPHER_CALL(h, encrypt_update, (h->context, out, outLength, in, inLength),
                       "kt_crypt_encrypt_update_openssl", 264, "EVP_EncryptUpdate failed", 270);
}

int kt_crypt_encrypt_final_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength)
{
    return CIPHER_CALL(h, encrypt_final, (h->context, out, outLength), "kt_crypt_encrypt_final_openssl", 288,
                       "EVP_EncryptFinal_ex failed", 294);
}

/* Decryption uses the same context as encryption, so starting it abandons an encryption still in
   progress on this handle. */
int kt_crypt_decrypt_init_openssl(kt_crypt_openssl_handle *h, const unsigned char *key, int keyLength,
                                  const unsigned char *iv, int ivLength)
{
    (void)keyLength;
    (void)ivLength;
    return CIPHER_CALL(h, decrypt_init, (h->context, h->cipher, NULL, key, iv), "kt_crypt_decrypt_init_openssl", 313,
                       "EVP_DecryptInit_ex failed", 319);
}

/* The last full block is held back because it may contain the padding: 32 bytes of AES-256-CBC
   ciphertext give 16 here and the remainder in the final call. */
int kt_crypt_decrypt_update_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength,
                                    const unsigned char *in, int inLength)
{
    return CIPHER_CALL(h, decrypt_update, (h->context, out, outLength, in, inLength),
                       "kt_crypt_decrypt_update_openssl", 338, "EVP_DecryptUpdate failed", 344);
}

/* The padding is checked and removed here, so a wrong key or a cut-off ciphertext usually shows up
   only as a -1 from this call, after earlier updates have already delivered output. RC4 has no
   padding and adds nothing. */
int kt_crypt_decrypt_final_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength)
{
    return CIPHER_CALL(h, decrypt_final, (h->context, out, outLength), "kt_crypt_decrypt_final_openssl", 362,
                       "EVP_DecryptFinal_ex failed", 368);
}
