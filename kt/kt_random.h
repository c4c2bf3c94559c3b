/* Random bytes from the crypto library's generator: a front end (kt_random_*)
 * with a one-shot fill, and a back end (kt_random_*_openssl). The seed does
 * not seed the generator; it only starts the value that kt_random_int_openssl
 * then overwrites. */
#ifndef KT_RANDOM_H
#define KT_RANDOM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kt_random_handle kt_random_handle;
typedef struct kt_random_openssl_handle kt_random_openssl_handle;

/* NULL when the library cannot be bound. */
kt_random_handle *kt_random_init(unsigned int seed);
/* 0; -1 for a null handle. */
int kt_random_free(kt_random_handle *handle);
/* Binds, fills, unloads: 0 only when the generator filled the buffer. */
int kt_random_buffer_oneshot(unsigned int seed, unsigned char *buffer, int length);

kt_random_openssl_handle *kt_random_init_openssl(unsigned int seed);
void kt_random_free_openssl(kt_random_openssl_handle *h);
int kt_random_int_openssl(kt_random_openssl_handle *h, unsigned int *out);
int kt_random_buffer_openssl(kt_random_openssl_handle *h, unsigned char *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
