/* A crypto library with the 1.0 interface for the crypto tests: every name
 * the support library binds, forwarded to the real 3.0 libcrypto-3.dll that
 * lies in this DLL's own folder, with failures injected on demand.
 *
 * The 1.0 names that 3.0 no longer exports are small functions over their
 * 3.0 equivalents; EVP_CIPHER_CTX_reset and OPENSSL_init_crypto themselves
 * are not exported, so a binder that tries the 1.0 name first finds it.
 * The variant built with FIXTURE_EXPORT_OPENSSL_init_crypto exports the
 * latter as well (injectable), as 1.1 and later do.
 * Without the real library (or one of its functions) every call fails with
 * the real function's failure value and void calls do nothing.
 *
 * Failure injection: KT_FIXTURE_FAIL holds comma-separated entries, each
 * NAME (every call of NAME fails) or NAME:N (only the N-th call of NAME
 * fails, N from 1), either followed by =VALUE to return that number in
 * place of the failure value (RAND_bytes=-1: "not supported"). Every function that returns a value is injectable; the
 * void ones never fail. The variable is read from the process environment
 * (GetEnvironmentVariableA, so SetEnvironmentVariable and _putenv both reach
 * it) at every call of an injectable function. Each function's calls are
 * counted from the fixture's load (a FreeLibrary that unloads it starts
 * over); all counts restart when a call finds the value different from the
 * one the previous call saw. Setting the same value again therefore does
 * not restart them: unknown names are ignored, so a tag entry (",case2")
 * makes a value that does. Spaces around entries are ignored; an entry
 * whose N is not a number never fires; a value of 1024 characters or more
 * injects nothing.
 *
 * Variants leave one name out of the export table with FIXTURE_OMIT_<name>.
 * The file is built without OpenSSL's headers: the prototypes are declared
 * here with opaque pointers. */
#include <windows.h>

#include <stdint.h>
#include <string.h>

/* The export table. The functions below are plain globals; only the names
 * listed here reach the DLL's exports. */
#define EXPORT(name) __asm__(".section .drectve\n\t.ascii \" -export:\\\"" #name "\\\"\"\n\t.text");

#ifndef FIXTURE_OMIT_EVP_CIPHER_CTX_init
EXPORT(EVP_CIPHER_CTX_init)
#endif
EXPORT(EVP_EncryptInit_ex)
EXPORT(EVP_EncryptUpdate)
EXPORT(EVP_EncryptFinal_ex)
EXPORT(EVP_DecryptInit_ex)
EXPORT(EVP_DecryptUpdate)
EXPORT(EVP_DecryptFinal_ex)
EXPORT(EVP_CIPHER_CTX_cleanup)
EXPORT(OpenSSL_add_all_ciphers)
#ifndef FIXTURE_OMIT_EVP_get_cipherbyname
EXPORT(EVP_get_cipherbyname)
#endif
EXPORT(EVP_CIPHER_CTX_new)
EXPORT(EVP_CIPHER_CTX_free)
EXPORT(BIO_new)
#ifndef FIXTURE_OMIT_BIO_free_all
EXPORT(BIO_free_all)
#endif
EXPORT(BIO_push)
EXPORT(BIO_write)
EXPORT(BIO_s_mem)
EXPORT(BIO_f_base64)
EXPORT(BIO_ctrl)
EXPORT(BIO_new_mem_buf)
EXPORT(BIO_read)
EXPORT(BIO_set_flags)
#ifndef FIXTURE_OMIT_BIO_test_flags
EXPORT(BIO_test_flags)
#endif
#ifndef FIXTURE_OMIT_RAND_pseudo_bytes
EXPORT(RAND_pseudo_bytes)
#endif
EXPORT(RAND_bytes)
EXPORT(RSA_public_encrypt)
EXPORT(PEM_read_bio_RSA_PUBKEY)
EXPORT(RSA_size)
#ifndef FIXTURE_OMIT_RSA_verify
EXPORT(RSA_verify)
#endif
EXPORT(RSA_sign)
EXPORT(PEM_read_bio_RSAPrivateKey)
EXPORT(RSA_free)
EXPORT(RSA_public_decrypt)
EXPORT(RSA_private_encrypt)
#ifdef FIXTURE_EXPORT_OPENSSL_init_crypto
EXPORT(OPENSSL_init_crypto)
#endif

/* Forwarded functions that return a value: X(type, name, parameters,
 * arguments, value on failure). */
#define FORWARDED(X)                                                                                              \
    X(int, EVP_EncryptInit_ex, (void *ctx, const void *cipher, void *engine, const unsigned char *key,           \
                                const unsigned char *iv), (ctx, cipher, engine, key, iv), 0)                      \
    X(int, EVP_EncryptUpdate, (void *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),      \
      (ctx, out, outl, in, inl), 0)                                                                               \
    X(int, EVP_EncryptFinal_ex, (void *ctx, unsigned char *out, int *outl), (ctx, out, outl), 0)                 \
    X(int, EVP_DecryptInit_ex, (void *ctx, const void *cipher, void *engine, const unsigned char *key,           \
                                const unsigned char *iv), (ctx, cipher, engine, key, iv), 0)                      \
    X(int, EVP_DecryptUpdate, (void *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),      \
      (ctx, out, outl, in, inl), 0)                                                                               \
    X(int, EVP_DecryptFinal_ex, (void *ctx, unsigned char *out, int *outl), (ctx, out, outl), 0)                 \
    X(const void *, EVP_get_cipherbyname, (const char *name), (name), NULL)                                      \
    X(void *, EVP_CIPHER_CTX_new, (void), (), NULL)                                                              \
    X(void *, BIO_new, (const void *method), (method), NULL)                                                     \
    X(void *, BIO_push, (void *b, void *append), (b, append), NULL)                                              \
    X(int, BIO_write, (void *b, const void *data, int len), (b, data, len), 0)                                   \
    X(const void *, BIO_s_mem, (void), (), NULL)                                                                 \
    X(const void *, BIO_f_base64, (void), (), NULL)                                                              \
    X(long, BIO_ctrl, (void *b, int cmd, long larg, void *parg), (b, cmd, larg, parg), 0)                        \
    X(void *, BIO_new_mem_buf, (const void *buf, int len), (buf, len), NULL)                                     \
    X(int, BIO_read, (void *b, void *data, int len), (b, data, len), 0)                                          \
    X(int, BIO_test_flags, (const void *b, int flags), (b, flags), 0)                                            \
    X(int, RAND_pseudo_bytes, (unsigned char *buf, int num), (buf, num), 0)                                      \
    X(int, RAND_bytes, (unsigned char *buf, int num), (buf, num), 0)                                             \
    X(int, RSA_public_encrypt, (int flen, const unsigned char *from, unsigned char *to, void *rsa, int padding), \
      (flen, from, to, rsa, padding), -1)                                                                         \
    X(void *, PEM_read_bio_RSA_PUBKEY, (void *bp, void **x, void *cb, void *u), (bp, x, cb, u), NULL)            \
    X(int, RSA_size, (const void *rsa), (rsa), 0)                                                                \
    X(int, RSA_verify, (int type, const unsigned char *m, unsigned int m_length, const unsigned char *sigbuf,    \
                        unsigned int siglen, void *rsa), (type, m, m_length, sigbuf, siglen, rsa), 0)              \
    X(int, RSA_sign, (int type, const unsigned char *m, unsigned int m_length, unsigned char *sigret,            \
                      unsigned int *siglen, void *rsa), (type, m, m_length, sigret, siglen, rsa), 0)               \
    X(void *, PEM_read_bio_RSAPrivateKey, (void *bp, void **x, void *cb, void *u), (bp, x, cb, u), NULL)         \
    X(int, RSA_public_decrypt, (int flen, const unsigned char *from, unsigned char *to, void *rsa, int padding), \
      (flen, from, to, rsa, padding), -1)                                                                         \
    X(int, RSA_private_encrypt, (int flen, const unsigned char *from, unsigned char *to, void *rsa, int padding), \
      (flen, from, to, rsa, padding), -1)                                                                         \
    X(int, OPENSSL_init_crypto, (uint64_t opts, const void *settings), (opts, settings), 0)

/* Forwarded void functions, never injected: X(name, parameters, arguments). */
#define FORWARDED_VOID(X)                                    \
    X(EVP_CIPHER_CTX_free, (void *ctx), (ctx))               \
    X(BIO_free_all, (void *b), (b))                          \
    X(BIO_set_flags, (void *b, int flags), (b, flags))       \
    X(RSA_free, (void *rsa), (rsa))

/* The 3.0 functions behind the three 1.0 names it lacks (OPENSSL_init_crypto
 * is forwarded above). */
#define EQUIVALENTS(X) X(int, EVP_CIPHER_CTX_reset, (void *ctx))

#define OPENSSL_INIT_ADD_ALL_CIPHERS 0x00000004ULL

/* The real library's addresses, NULL until resolved or when missing. */
#define REAL_POINTER(type, name, params, ...) static type(*real_##name) params;
#define REAL_POINTER_VOID(name, params, args) static void(*real_##name) params;
FORWARDED(REAL_POINTER)
FORWARDED_VOID(REAL_POINTER_VOID)
EQUIVALENTS(REAL_POINTER)

static HMODULE g_self;
static HMODULE g_real;
static INIT_ONCE g_resolve_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK resolve(PINIT_ONCE once, void *parameter, void **context)
{
    (void)once;
    (void)parameter;
    (void)context;
    static const WCHAR real_name[] = L"libcrypto-3.dll";
    WCHAR path[MAX_PATH + 32];
    DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return TRUE;
    DWORD dir = n;
    while (dir > 0 && path[dir - 1] != L'\\' && path[dir - 1] != L'/')
        dir--;
    memcpy(path + dir, real_name, sizeof real_name);
    g_real = LoadLibraryW(path);
    if (!g_real)
        return TRUE;
    /* Its first initialisation registers an exit handler inside it, and a
     * build without its own module loader does not pin itself: pinned here,
     * as the binding pins the library it binds. */
    HMODULE pinned;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, (LPCWSTR)g_real,
                       &pinned);
    /* Through void (*)(void) so that the cast to each prototype is explicit. */
#define RESOLVE(type, name, ...) real_##name = (type(*) __VA_ARGS__)(void (*)(void))GetProcAddress(g_real, #name);
#define RESOLVE_TYPED(type, name, params, ...) RESOLVE(type, name, params)
#define RESOLVE_VOID(name, params, args) RESOLVE(void, name, params)
    FORWARDED(RESOLVE_TYPED)
    FORWARDED_VOID(RESOLVE_VOID)
    EQUIVALENTS(RESOLVE)
    return TRUE;
}

static void ensure_resolved(void)
{
    InitOnceExecuteOnce(&g_resolve_once, resolve, NULL, NULL);
}

/* Injection state: one counter per injectable function and the value the
 * last injectable call saw. */
enum {
#define INJECTABLE_ID(type, name, ...) ID_##name,
    FORWARDED(INJECTABLE_ID)
    ID_EVP_CIPHER_CTX_cleanup,
    ID_COUNT
};

static const char *const g_injectable_names[ID_COUNT] = {
#define INJECTABLE_NAME(type, name, ...) #name,
    FORWARDED(INJECTABLE_NAME)
    "EVP_CIPHER_CTX_cleanup",
};

static SRWLOCK g_lock = SRWLOCK_INIT;
static char g_seen[1024];
static unsigned long g_calls[ID_COUNT];

static int is_space(char c)
{
    return c == ' ' || c == '\t';
}

/* Reads an optional "=VALUE" (a signed decimal number) at *pp. 1 when one
 * was there, 0 when none; -1 when it is malformed. */
static int read_override(const char **pp, long *out)
{
    const char *p = *pp;
    if (*p != '=')
        return 0;
    p++;
    int negative = *p == '-';
    if (negative)
        p++;
    long v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && v < 100000000l) {
        v = v * 10 + (*p++ - '0');
        digits++;
    }
    *pp = p;
    *out = negative ? -v : v;
    return digits ? 1 : -1;
}

/* Whether value's entries name this call: the count-th call of name. When
 * the entry gives a value of its own, *has_override is set and *override
 * holds it. */
static int entries_match(const char *value, const char *name, unsigned long count, int *has_override,
                         long *override)
{
    size_t name_len = strlen(name);
    const char *p = value;
    while (*p) {
        while (is_space(*p) || *p == ',')
            p++;
        const char *start = p;
        while (*p && *p != ',' && *p != ':' && *p != '=')
            p++;
        const char *end = p;
        while (end > start && is_space(end[-1]))
            end--;
        int hit = (size_t)(end - start) == name_len && memcmp(start, name, name_len) == 0;
        if (*p == ':') {
            p++;
            while (is_space(*p))
                p++;
            unsigned long n = 0;
            int digits = 0;
            while (*p >= '0' && *p <= '9' && n < 100000000ul) {
                n = n * 10 + (unsigned long)(*p++ - '0');
                digits++;
            }
            while (is_space(*p))
                p++;
            if (!digits || n != count)
                hit = 0;
        }
        long v = 0;
        int given = read_override(&p, &v);
        while (is_space(*p))
            p++;
        if (given < 0 || (*p && *p != ','))
            hit = 0;
        while (*p && *p != ',')
            p++;
        if (hit) {
            *has_override = given;
            *override = v;
            return 1;
        }
    }
    return 0;
}

/* Whether this call fails; when it does and *has_override is set, it
 * returns *override. */
static int should_fail(int id, int *has_override, long *override)
{
    char value[sizeof g_seen];
    DWORD n = GetEnvironmentVariableA("KT_FIXTURE_FAIL", value, sizeof value);
    if (n >= sizeof value)
        n = 0;
    value[n] = '\0';

    AcquireSRWLockExclusive(&g_lock);
    if (strcmp(value, g_seen) != 0) {
        memcpy(g_seen, value, n + 1);
        memset(g_calls, 0, sizeof g_calls);
    }
    unsigned long count = ++g_calls[id];
    int fail = entries_match(value, g_injectable_names[id], count, has_override, override);
    ReleaseSRWLockExclusive(&g_lock);
    return fail;
}

#define FORWARD(type, name, params, args, failure)      \
    type name params;                                   \
    type name params                                    \
    {                                                   \
        int has_override;                               \
        long override;                                  \
        if (should_fail(ID_##name, &has_override, &override)) \
            return has_override ? (type)(intptr_t)override : failure; \
        ensure_resolved();                              \
        return real_##name ? real_##name args : failure; \
    }
#define FORWARD_VOID(name, params, args) \
    void name params;                    \
    void name params                     \
    {                                    \
        ensure_resolved();               \
        if (real_##name)                 \
            real_##name args;            \
    }
FORWARDED(FORWARD)
FORWARDED_VOID(FORWARD_VOID)

/* 1.0's init returns nothing, its cleanup 1 or 0; 3.0 resets for both. */
void EVP_CIPHER_CTX_init(void *ctx);
void EVP_CIPHER_CTX_init(void *ctx)
{
    ensure_resolved();
    if (real_EVP_CIPHER_CTX_reset)
        real_EVP_CIPHER_CTX_reset(ctx);
}

int EVP_CIPHER_CTX_cleanup(void *ctx);
int EVP_CIPHER_CTX_cleanup(void *ctx)
{
    int has_override;
    long override;
    if (should_fail(ID_EVP_CIPHER_CTX_cleanup, &has_override, &override))
        return has_override ? (int)override : 0;
    ensure_resolved();
    return real_EVP_CIPHER_CTX_reset ? real_EVP_CIPHER_CTX_reset(ctx) : 0;
}

void OpenSSL_add_all_ciphers(void);
void OpenSSL_add_all_ciphers(void)
{
    ensure_resolved();
    if (real_OPENSSL_init_crypto)
        real_OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, NULL);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_self = instance;
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == NULL && g_real) {
        /* Only on FreeLibrary: at process exit the real library may already
         * be gone. */
        FreeLibrary(g_real);
        g_real = NULL;
    }
    return TRUE;
}
