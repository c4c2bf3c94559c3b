/* Symmetric cipher: a front end (kt_crypt_*) that checks every argument and
 * a back end (kt_crypt_*_openssl) over the crypto library's EVP calls on a
 * cipher context it owns. One handle encrypts any number of messages in
 * turn: each kt_crypt_encrypt_init starts afresh with the key and IV given.
 * A handle is used by one thread at a time. */
#ifndef KT_CRYPT_H
#define KT_CRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

#define KT_CRYPT_AES_256_CBC 0
#define KT_CRYPT_RC4 1

typedef struct kt_crypt_handle kt_crypt_handle;
typedef struct kt_crypt_openssl_handle kt_crypt_openssl_handle;

/* NULL for an unsupported algorithm or when the library cannot be bound. */
kt_crypt_handle *kt_crypt_init(int algorithm);
/* 0; -1 for a null handle. */
int kt_crypt_free(kt_crypt_handle *handle);
/* 0 or failure. The key and IV lengths are the cipher's own (32 and 16 for
 * AES-256-CBC); keyLength must not be 0; iv may be NULL. */
int kt_crypt_encrypt_init(kt_crypt_handle *handle, const unsigned char *key, int keyLength, const unsigned char *iv,
                          int ivLength);
/* 0 or failure; *outLength receives the bytes written (whole blocks). out
 * must hold inLength plus one block. */
int kt_crypt_encrypt_update(kt_crypt_handle *handle, unsigned char *out, int *outLength, const unsigned char *in,
                            int inLength);
/* 0 or failure; *outLength receives the last block's bytes (PKCS #7). */
int kt_crypt_encrypt_final(kt_crypt_handle *handle, unsigned char *out, int *outLength);

/* The back end: 0 or -1 unless stated. */
const char *kt_crypt_cipher_name_openssl(int algorithm); /* NULL when unsupported */
kt_crypt_openssl_handle *kt_crypt_init_openssl(int algorithm);
void kt_crypt_free_openssl(kt_crypt_openssl_handle *h);
int kt_crypt_encrypt_init_openssl(kt_crypt_openssl_handle *h, const unsigned char *key, int keyLength,
                                  const unsigned char *iv, int ivLength);
int kt_crypt_encrypt_update_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength,
                                    const unsigned char *in, int inLength);
int kt_crypt_encrypt_final_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength);
int kt_crypt_decrypt_init_openssl(kt_crypt_openssl_handle *h, const unsigned char *key, int keyLength,
                                  const unsigned char *iv, int ivLength);
int kt_crypt_decrypt_update_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength,
                                    const unsigned char *in, int inLength);
int kt_crypt_decrypt_final_openssl(kt_crypt_openssl_handle *h, unsigned char *out, int *outLength);

#ifdef __cplusplus
}
#endif

#endif
