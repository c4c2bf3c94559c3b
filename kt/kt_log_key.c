/* Encrypted records and the key header of encrypting log files.
 *
 * The random source, cipher, Base64 and RSA facades arrive with the crypto
 * binding; until then no key can be made, so the logger stays keyless:
 * flagged messages bound for an encrypting output are dropped and an
 * encrypting log file gets no header. */
#include "kt_log_internal.h"

#include <string.h>

#define SRC "kt_log"

void initialize_key(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return;
    /* No strong random source yet: the key stays as it was. */
    kt_log_msg(KT_LOG_ERROR, 0, SRC, "initialize_key", 1710, "kt_random_buffer_oneshot failed. Key not initialized");
    kt_log_release();
}

int logKeyInfo(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    int result = -1;
    if (!s->key_ready)
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "logKeyInfo", 1773, "Key not initialized");
    kt_log_release();
    return result;
}

const char *kt_log_encrypt_text(unsigned char flag, const char *text, unsigned int length, char *out,
                                unsigned int out_size)
{
    if (flag == 0)
        return text;
    if (!text || !out || length == 0 || out_size == 0)
        return NULL;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return NULL;
    unsigned char ready = s->key_ready;
    kt_log_release();
    if (!ready)
        return NULL;
    /* A key can only exist once the cipher and Base64 facades do. */
    return NULL;
}

int kt_log_free_key(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    SecureZeroMemory(s->key_iv, sizeof s->key_iv);
    s->key_ready = 0;
    s->crypt_handle = NULL;
    s->code_handle = NULL;
    kt_log_release();
    return 0;
}
