/* Base64 on one line (RFC 4648 alphabet, "=" padding, no line breaks, no
 * terminator): a front end (kt_code_*) and a back end (kt_code_*_openssl)
 * over the crypto library's BIO filter chains. A handle is used by one
 * thread at a time. */
#ifndef KT_CODE_H
#define KT_CODE_H

#ifdef __cplusplus
extern "C" {
#endif

#define KT_CODE_BASE64 0

typedef struct kt_code_handle kt_code_handle;
typedef struct kt_code_openssl_handle kt_code_openssl_handle;

/* NULL for any method but KT_CODE_BASE64, or when the library cannot be
 * bound. */
kt_code_handle *kt_code_init(int method);
/* 0; -1 for a null handle. */
int kt_code_free(kt_code_handle *handle);
/* *outLength: the capacity of out on entry, the bytes produced on success.
 * A null out asks for the size: 4 * ceil(inLength / 3). 0 or failure; a
 * buffer that is too small fails and is left untouched. */
int kt_code_encode(kt_code_handle *handle, const unsigned char *in, int inLength, unsigned char *out,
                   int *outLength);

kt_code_openssl_handle *kt_code_init_openssl(int method);
void kt_code_free_openssl(kt_code_openssl_handle *h);
int kt_code_encode_openssl(kt_code_openssl_handle *h, const unsigned char *in, int inLength, unsigned char *out,
                           int *outLength);
/* A null out asks for the size: 3 * floor(inLength / 4). Never writes more
 * than the capacity; text without Base64 decodes to 0 bytes. */
int kt_code_decode_openssl(kt_code_openssl_handle *h, const unsigned char *in, int inLength, unsigned char *out,
                           int *outLength);

#ifdef __cplusplus
}
#endif

#endif
