/* Shared by the crypto front ends, back ends and their tests: the handles'
 * layouts, the load-and-bind procedure every back end runs, and the
 * allocation all crypto handles go through (swappable by tests, since an
 * allocation failure cannot be had on demand). */
#ifndef KT_CRYPTO_INTERNAL_H
#define KT_CRYPTO_INTERNAL_H

#include <stddef.h>

#include "kt_acrypt_openssl.h"
#include "kt_code.h"
#include "kt_crypt.h"
#include "kt_dlhandler.h"
#include "kt_openssl.h"
#include "kt_random.h"

/* OPENSSL_init_crypto's options (3.0 values) that the binding passes. */
#define KT_OPENSSL_INIT_ADD_ALL_CIPHERS 0x00000004ULL
#define KT_OPENSSL_INIT_NO_LOAD_CONFIG 0x00000080ULL

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a back end's binding table. The crypto library has the 1.0
 * interface in the field; where 3.0 dropped a 1.0 name, alias is its 3.0
 * equivalent, looked up only when the 1.0 name is missing. */
typedef struct kt_openssl_symbol {
    const char *name;
    const char *alias;
    const char *message;
    int line;
} kt_openssl_symbol;

typedef struct kt_openssl_binding {
    const char *file;     /* source-file name for the messages */
    const char *function; /* function name for the messages */
    int path_line;
    int calloc_line;
    const char *load_message;
    int load_line;
    int using_level; /* of "using openssl library %s" */
    int using_line;
    const kt_openssl_symbol *symbols;
    unsigned int count;
    size_t handle_size;
    size_t library_offset;   /* of the handle's kt_dl_handle */
    size_t functions_offset; /* of the handle's addresses, one per row in row order */
} kt_openssl_binding;

/* Locates, allocates, loads and binds as b says: returns a zeroed block of
 * b->handle_size bytes with the library handle and every row's address
 * stored, and bit i of *aliased (if given) set where row i was bound by its
 * alias; or NULL, with nothing left loaded or allocated, after the failing
 * step logged its message. */
void *kt_openssl_bind(const kt_openssl_binding *b, unsigned int *aliased);
/* Unloads the library of a block made by kt_openssl_bind and frees it;
 * NULL is ignored. */
void kt_openssl_unbind(const kt_openssl_binding *b, void *handle);

/* The back ends' binding tables. */
extern const kt_openssl_binding kt_crypt_openssl_binding;
extern const kt_openssl_binding kt_code_openssl_binding;
extern const kt_openssl_binding kt_random_openssl_binding;
extern const kt_openssl_binding kt_acrypt_openssl_binding;

/* A front end over its one back end. Its handle is a zeroed block holding
 * the back-end handle first and the back end's operations after it, copied
 * from the back end's table once the back end exists. The records of init
 * and free carry the front end's own source-file name, names and lines. */
typedef struct kt_facade {
    const char *file;
    const char *init_function;
    const char *free_function;
    int init_line;   /* "initialization" */
    int calloc_line; /* "memory allocation failure" */
    int failed_line; /* "initialization failed" */
    int done_line;   /* "initialization done" */
    int free_line;   /* "de-initialization" */
    int invalid_line;
    int freed_line; /* "de-initialization done" */
    const void *operations; /* a handle with every slot but the back end's filled */
    size_t handle_size;
    /* Logs what the front end says of its argument after "initialization";
     * may be NULL. */
    void (*started)(const void *arg);
    void *(*make)(const void *arg); /* the back end, or NULL */
    /* Calls the handle's release slot, if set, with its back-end handle. */
    void (*release)(void *handle);
} kt_facade;

void *kt_facade_init(const kt_facade *f, const void *arg);
/* 0; -1 for a NULL handle. */
int kt_facade_free(const kt_facade *f, void *handle);

/* The allocation every front end's handle and the bound block come from,
 * swappable by tests. */
typedef struct kt_openssl_api {
    void *(*calloc)(size_t count, size_t size);
} kt_openssl_api;

/* Copies api; NULL restores calloc. */
void kt_openssl_set_api(const kt_openssl_api *api);
const kt_openssl_api *kt_openssl_real_api(void);
void *kt_openssl_calloc(size_t count, size_t size);

/* The crypto library's types, opaque here. */
typedef struct kt_ossl_object kt_ossl_object;

/* Symmetric cipher. */
struct kt_crypt_handle {
    kt_crypt_openssl_handle *backend;
    int (*encrypt_init)(kt_crypt_openssl_handle *, const unsigned char *, int, const unsigned char *, int);
    int (*encrypt_update)(kt_crypt_openssl_handle *, unsigned char *, int *, const unsigned char *, int);
    int (*encrypt_final)(kt_crypt_openssl_handle *, unsigned char *, int *);
    int (*decrypt_init)(kt_crypt_openssl_handle *, const unsigned char *, int, const unsigned char *, int);
    int (*decrypt_update)(kt_crypt_openssl_handle *, unsigned char *, int *, const unsigned char *, int);
    int (*decrypt_final)(kt_crypt_openssl_handle *, unsigned char *, int *);
    void (*free)(kt_crypt_openssl_handle *);
};

typedef int (*kt_evp_init_fn)(kt_ossl_object *ctx, const kt_ossl_object *cipher, kt_ossl_object *engine,
                              const unsigned char *key, const unsigned char *iv);
typedef int (*kt_evp_update_fn)(kt_ossl_object *ctx, unsigned char *out, int *outl, const unsigned char *in,
                                int inl);
typedef int (*kt_evp_final_fn)(kt_ossl_object *ctx, unsigned char *out, int *outl);

struct kt_crypt_openssl_handle {
    const kt_ossl_object *cipher;
    struct {
        int (*ctx_init)(kt_ossl_object *ctx); /* 1.0 returns nothing; 3.0's reset an int */
        kt_evp_init_fn encrypt_init;
        kt_evp_update_fn encrypt_update;
        kt_evp_final_fn encrypt_final;
        kt_evp_init_fn decrypt_init;
        kt_evp_update_fn decrypt_update;
        kt_evp_final_fn decrypt_final;
        int (*ctx_cleanup)(kt_ossl_object *ctx);
        void *add_all_ciphers; /* void (void), or 3.0's OPENSSL_init_crypto */
        const kt_ossl_object *(*get_cipherbyname)(const char *name);
        kt_ossl_object *(*ctx_new)(void);
        void (*ctx_free)(kt_ossl_object *ctx);
    } fn;
    kt_dl_handle library;
    kt_ossl_object *context;
};

/* Base64. */
struct kt_code_handle {
    kt_code_openssl_handle *backend;
    int (*encode)(kt_code_openssl_handle *, const unsigned char *, int, unsigned char *, int *);
    int (*decode)(kt_code_openssl_handle *, const unsigned char *, int, unsigned char *, int *);
    void (*free)(kt_code_openssl_handle *);
};

struct kt_code_openssl_handle {
    kt_dl_handle library;
    const kt_ossl_object *filter_method;
    struct {
        kt_ossl_object *(*bio_new)(const kt_ossl_object *method);
        void (*bio_free_all)(kt_ossl_object *bio);
        kt_ossl_object *(*bio_push)(kt_ossl_object *bio, kt_ossl_object *next);
        int (*bio_write)(kt_ossl_object *bio, const void *data, int length);
        const kt_ossl_object *(*bio_s_mem)(void);
        const kt_ossl_object *(*bio_f_base64)(void);
        long (*bio_ctrl)(kt_ossl_object *bio, int cmd, long larg, void *parg);
        kt_ossl_object *(*bio_new_mem_buf)(const void *data, int length);
        int (*bio_read)(kt_ossl_object *bio, void *data, int length);
        void (*bio_set_flags)(kt_ossl_object *bio, int flags);
        int (*bio_test_flags)(const kt_ossl_object *bio, int flags);
    } fn;
    int coding; /* KT_CODE_BASE64, or -1 for none */
};

/* Random bytes. */
struct kt_random_handle {
    kt_random_openssl_handle *backend;
    int (*get_int)(kt_random_openssl_handle *, unsigned int *);
    int (*buffer)(kt_random_openssl_handle *, unsigned char *, int);
    void (*free)(kt_random_openssl_handle *);
};

struct kt_random_openssl_handle {
    kt_dl_handle library;
    unsigned int seed;
    struct {
        int (*pseudo_bytes)(unsigned char *buf, int num);
        int (*bytes)(unsigned char *buf, int num);
    } fn;
};

/* RSA; lives within one call. */
struct kt_acrypt_openssl_handle {
    kt_dl_handle library;
    struct {
        int (*public_encrypt)(int flen, const unsigned char *from, unsigned char *to, kt_ossl_object *rsa,
                              int padding);
        kt_ossl_object *(*bio_new_mem_buf)(const void *data, int length);
        kt_ossl_object *(*read_bio_rsa_pubkey)(kt_ossl_object *bio, kt_ossl_object **rsa, void *cb, void *u);
        int (*rsa_size)(const kt_ossl_object *rsa);
        void *rsa_verify; /* bound, never called */
        void *rsa_sign;
        void *read_bio_rsa_private_key;
        void (*rsa_free)(kt_ossl_object *rsa);
        void *rsa_public_decrypt;
        void *rsa_private_encrypt;
        void (*bio_free_all)(kt_ossl_object *bio);
    } fn;
};

#ifdef __cplusplus
}
#endif

#endif
