/* RSA public-key encryption of a short byte string with a PEM public key
 * (SubjectPublicKeyInfo) held in memory. Each call binds the crypto
 * library, reads the key, encrypts and releases everything again. */
#ifndef KT_ACRYPT_OPENSSL_H
#define KT_ACRYPT_OPENSSL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Padding selectors; any other value selects no padding. */
#define KT_ACRYPT_PKCS1_PADDING 1
#define KT_ACRYPT_SSLV23_PADDING 2
#define KT_ACRYPT_NO_PADDING 3
#define KT_ACRYPT_PKCS1_OAEP_PADDING 4
#define KT_ACRYPT_X931_PADDING 5

/* The result of a size request. */
#define KT_ACRYPT_SIZE_ANSWERED (-8)

typedef struct kt_acrypt_openssl_handle kt_acrypt_openssl_handle;

/* 0: *outLength holds the ciphertext length (the key's size in bytes).
 * KT_ACRYPT_SIZE_ANSWERED: out was NULL and *outLength holds the size out
 * must have. -1: failure. */
int kt_acrypt_encrypt_oneshot_openssl(int inLength, const unsigned char *in, unsigned char *out, int *outLength,
                                      const char *pemKey, int padding);

kt_acrypt_openssl_handle *kt_acrypt_init_openssl(void);
void kt_acrypt_free_openssl(kt_acrypt_openssl_handle *h);
int kt_acrypt_padding_openssl(int selector);

#ifdef __cplusplus
}
#endif

#endif
