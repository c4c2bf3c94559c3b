/* Encrypted records and the key header of encrypting log files: one random
 * AES-256-CBC key and IV per keying, wrapped with the built-in RSA public
 * key into a header line at the top of each file the encrypting file output
 * opens; each flagged record encrypted on its own under that key and IV and
 * written as "^" and its Base64 text. */
#include "kt_log_internal.h"

#include <stdlib.h>
#include <string.h>

#include "kt_acrypt_openssl.h"
#include "kt_code.h"
#include "kt_crypt.h"
#include "kt_random.h"

#define SRC "kt_log"

static int write_key_header(kt_log_state *s, const unsigned char *key_iv);
static void forget_header(kt_log_state *s);

/* key_iv becomes the key records are encrypted with; keyed: the open file
 * holds its header. */
static void use_key(kt_log_state *s, const unsigned char *key_iv, unsigned char keyed)
{
    memcpy(s->key_iv, key_iv, sizeof s->key_iv);
    s->key_ready = 1;
    s->file_keyed = keyed;
    s->key_pending = 0;
}

static void adopt_pending_key(kt_log_state *s)
{
    use_key(s, s->next_key_iv, s->file_keyed);
    SecureZeroMemory(s->next_key_iv, sizeof s->next_key_iv);
}

void initialize_key(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return;
    /* A new keying keeps the handles it finds: they carry no key of their
     * own, and each costs a verified load of the crypto library. */
    if (!s->crypt_handle)
        s->crypt_handle = kt_crypt_init(KT_CRYPT_AES_256_CBC);
    if (!s->code_handle)
        s->code_handle = kt_code_init(KT_CODE_BASE64);
    unsigned char key_iv[KT_LOG_KEY_IV_SIZE];
    if (kt_random_buffer_oneshot(0, key_iv, sizeof key_iv) < 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "initialize_key", 1710,
                   "kt_random_buffer_oneshot failed. Key not initialized");
    } else if (s->log_file && s->outputs[KT_LOG_OUTPUT_FILE].encrypt) {
        /* A file already open has no header for the new key (or none at
         * all, when it was opened before the output encrypted). The new key
         * is used only once its header is in the file; until then the key
         * whose header is above the file's records stays, and the new one
         * waits for the next flagged record, which writes its header
         * first. A file opened later gets its header when it is opened. */
        if (write_key_header(s, key_iv) == 0) {
            use_key(s, key_iv, 1);
        } else {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "initialize_key", 1716, "Failed to log key info");
            if (s->key_ready && s->file_keyed) {
                memcpy(s->next_key_iv, key_iv, sizeof key_iv);
                s->key_pending = 1;
            } else { /* no header above to keep: the new key's is retried */
                use_key(s, key_iv, 0);
            }
        }
    } else {
        use_key(s, key_iv, 0);
    }
    SecureZeroMemory(key_iv, sizeof key_iv);
    kt_log_release();
}

int logKeyInfo(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    int result = -1;
    /* Each file gets a wrap of its own. */
    forget_header(s);
    /* A new file needs a header anyway: it takes the newest key. */
    if (s->key_pending)
        adopt_pending_key(s);
    if (!s->key_ready) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "logKeyInfo", 1773, "Key not initialized");
    } else {
        result = write_key_header(s, s->key_iv);
        s->file_keyed = result == 0;
    }
    kt_log_release();
    return result;
}

int key_header_for_record(kt_log_state *s)
{
    if (!s->log_file || !s->outputs[KT_LOG_OUTPUT_FILE].encrypt)
        return -1;
    if (s->key_pending) {
        if (write_key_header(s, s->next_key_iv) == 0) {
            adopt_pending_key(s);
            s->file_keyed = 1;
            return 0;
        }
        /* A wrap that failed again ends the re-key (the next flagged
         * records need none, and each try binds the crypto library twice
         * with the lock held); a header the disk did not take waits, its
         * text kept, for the room to come back. */
        if (!s->header_cached) {
            SecureZeroMemory(s->next_key_iv, sizeof s->next_key_iv);
            s->key_pending = 0;
        }
    }
    /* A re-key still waiting keeps the key whose header is above. */
    if (s->file_keyed)
        return 0;
    if (!s->key_ready || write_key_header(s, s->key_iv) != 0)
        return -1;
    s->file_keyed = 1;
    return 0;
}

static void forget_header(kt_log_state *s)
{
    s->header_cached = 0;
    SecureZeroMemory(s->header_key, sizeof s->header_key);
}

/* The header line of key_iv (wrapped, encoded, formatted) into header. */
static int format_key_header(kt_log_state *s, const unsigned char *key_iv, char *header, unsigned int size)
{
    int result = -1;
    unsigned char *wrapped = NULL;
    unsigned char *encoded = NULL;

    int wrapped_size = 0;
    (void)kt_acrypt_encrypt_oneshot_openssl(KT_LOG_KEY_IV_SIZE, key_iv, NULL, &wrapped_size, s->public_key,
                                            KT_ACRYPT_PKCS1_OAEP_PADDING);
    /* Without a size there is no block the key could be wrapped into. */
    wrapped = wrapped_size > 0 ? calloc(1, (size_t)wrapped_size) : NULL;
    int wrapped_length = 0;
    result = wrapped ? kt_acrypt_encrypt_oneshot_openssl(KT_LOG_KEY_IV_SIZE, key_iv, wrapped, &wrapped_length,
                                                         s->public_key, KT_ACRYPT_PKCS1_OAEP_PADDING)
                     : -1;
    if (result != 0) {
        if (!s->header_failing)
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "logKeyInfo", 1789, "failed to encrypt");
        goto done;
    }

    int encoded_size = 0;
    (void)kt_code_encode(s->code_handle, wrapped, wrapped_length, NULL, &encoded_size);
    encoded = calloc(1, (size_t)(encoded_size > 0 ? encoded_size : 0) + 1);
    int encoded_length = encoded_size;
    result = encoded ? kt_code_encode(s->code_handle, wrapped, wrapped_length, encoded, &encoded_length) : -1;
    if (result != 0) {
        if (!s->header_failing)
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "logKeyInfo", 1801, "Failed to do base-64 conversion");
        goto done;
    }
    memset(header, 0, size);
    kt_snprintf(header, size, KT_LOG_KEY_HEADER_START "%s" KT_LOG_KEY_HEADER_END "\n%c", (const char *)encoded,
                KT_LOG_RECORD_MARK);

done:
    free(wrapped);
    free(encoded);
    return result;
}

/* The header of key_iv into the open file, with the logger lock held. 0
 * once it is there. A header whose write failed (a full disk) is written
 * again as it was formatted, for as long as its key stays: the file never
 * took it, and wrapping the key anew binds the crypto library twice, with
 * the lock held, for each flagged record that retries it. */
static int write_key_header(kt_log_state *s, const unsigned char *key_iv)
{
    int result = 0;
    if (!s->header_cached || memcmp(s->header_key, key_iv, KT_LOG_KEY_IV_SIZE) != 0) {
        forget_header(s);
        result = format_key_header(s, key_iv, s->header_text, sizeof s->header_text);
    }
    if (result == 0) {
        /* Busy for the write, so that it cannot rotate: the header lands in
         * the file that stays open, and only there. */
        unsigned char busy = s->file_busy;
        s->file_busy = 1;
        result = s->log_file ? write_log_line(s->header_text) : -1;
        s->file_busy = busy;
        if (result != 0) {
            if (!s->header_failing)
                kt_log_msg(KT_LOG_ERROR, 0, SRC, "logKeyInfo", 1806, "Failed to write the key header");
            memcpy(s->header_key, key_iv, sizeof s->header_key);
            s->header_cached = 1;
        } else {
            forget_header(s);
        }
    }
    /* A header that keeps failing (a full disk, one try per flagged record)
     * is told of once, until one is written. */
    s->header_failing = result != 0;
    return result;
}

const char *kt_log_encrypt_text(unsigned char flag, const char *text, unsigned int length, char *out,
                                unsigned int out_size)
{
    if (flag == 0)
        return text;
    /* Longer texts than a record has no room in the ciphertext buffer. */
    if (!text || !out || length == 0 || out_size == 0 || length > KT_PATH_SIZE)
        return NULL;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return NULL;
    /* The cipher handle carries one encryption at a time: the lock is held
     * from the copy of the key through the encoding. */
    const char *result = NULL;
    unsigned char key_iv[KT_LOG_KEY_IV_SIZE];
    memcpy(key_iv, s->key_iv, sizeof key_iv);
    kt_crypt_handle *crypt = s->crypt_handle;
    kt_code_handle *code = s->code_handle;
    unsigned char ready = s->key_ready;

    unsigned char cipher[KT_LOG_CIPHER_SIZE];
    int update_length = 0, final_length = 0;
    int encoded_length = (int)out_size - 2;
    if (ready && kt_crypt_encrypt_init(crypt, key_iv, KT_LOG_KEY_SIZE, key_iv + KT_LOG_KEY_SIZE, KT_LOG_IV_SIZE) == 0 &&
        kt_crypt_encrypt_update(crypt, cipher, &update_length, (const unsigned char *)text, (int)length) == 0 &&
        kt_crypt_encrypt_final(crypt, cipher + update_length, &final_length) == 0 && out_size >= 2) {
        out[0] = KT_LOG_RECORD_MARK;
        if (kt_code_encode(code, cipher, update_length + final_length, (unsigned char *)out + 1, &encoded_length) ==
            0) {
            out[1 + encoded_length] = '\0';
            result = out;
        }
    }
    kt_log_release();
    SecureZeroMemory(key_iv, sizeof key_iv);
    SecureZeroMemory(cipher, sizeof cipher);
    return result;
}

int kt_log_free_key(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    SecureZeroMemory(s->key_iv, sizeof s->key_iv);
    SecureZeroMemory(s->next_key_iv, sizeof s->next_key_iv);
    forget_header(s);
    s->key_ready = 0;
    s->key_pending = 0;
    if (s->crypt_handle)
        kt_crypt_free(s->crypt_handle);
    if (s->code_handle)
        kt_code_free(s->code_handle);
    s->crypt_handle = NULL;
    s->code_handle = NULL;
    kt_log_release();
    return 0;
}
