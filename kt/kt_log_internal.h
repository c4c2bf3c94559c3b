/* Logger internals shared by the logger's own sources (core, file output,
 * key header, event-log output) and by the tests. */
#ifndef KT_LOG_INTERNAL_H
#define KT_LOG_INTERNAL_H

#include <stdio.h>
#include <windows.h>

#include "kt_log.h"
#include "kt_log_format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KT_LOG_OUT_SIZE 8192

/* The outputs, in the order a record is offered to them. */
enum kt_log_output { KT_LOG_OUTPUT_EVENTLOG, KT_LOG_OUTPUT_FILE, KT_LOG_OUTPUT_CALLBACK, KT_LOG_OUTPUT_COUNT };

/* An output's setting: the levels it takes, and whether it takes the
 * flagged records (encrypted) in place of the plain ones. */
typedef struct kt_log_output_setting {
    unsigned int mask;
    unsigned char encrypt;
} kt_log_output_setting;

typedef struct kt_log_state {
    kt_log_output_setting outputs[KT_LOG_OUTPUT_COUNT];
    char file_path[KT_PATH_SIZE];
    FILE *log_file;
    unsigned char file_open;
    unsigned int max_file_size;
    unsigned int generations;
    kt_log_callback callback;
    unsigned int callback_thread;
    char app_name[KT_PATH_SIZE];
    const char *public_key;
    unsigned char key_iv[KT_LOG_KEY_IV_SIZE];
    void *crypt_handle;
    void *code_handle;
    unsigned char key_ready;
    /* The open file holds the header of the key in use: only then do
     * flagged records go into it. */
    unsigned char file_keyed;
    /* A plain warning of a flagged record that could not go into the open
     * file has been written, and no record has gone in since. */
    unsigned char loss_noted;
    /* A flagged record was lost and the warning is not in a file yet: it
     * goes in before the next flagged record does. */
    unsigned char loss_owed;
    /* The open file may end inside a line (a write failed or was cut, or
     * the file was found so): the next write starts a new line first. */
    unsigned char line_open;
    /* A re-key whose header the open file did not take: the key written
     * with the next header, before the next flagged record. */
    unsigned char key_pending;
    unsigned char next_key_iv[KT_LOG_KEY_IV_SIZE];
    /* A header failed and said so: retries that fail too stay quiet. */
    unsigned char header_failing;
    /* The header line of header_key whose write failed, kept for its
     * retries. */
    unsigned char header_cached;
    unsigned char header_key[KT_LOG_KEY_IV_SIZE];
    char header_text[KT_PATH_SIZE];
    /* Records whose write into the file failed since the last one that
     * went in, not yet reported, and the first failure's error code. */
    unsigned int lost_writes;
    unsigned long lost_error;
    /* The error code of the file output's last failed write. */
    unsigned long write_error;
    /* Set while the file output opens or rotates, so that what it logs
     * itself (or a key header) never starts another open or rotation. */
    unsigned char file_busy;
} kt_log_state;

/* The running state with the logger lock held, or NULL (logger stopped or
 * lock not taken). Every non-NULL result is paired with kt_log_release(). */
kt_log_state *kt_log_acquire(void);
void kt_log_release(void);
int kt_log_is_running(void);

/* Wraps the record keys with pem (a PEM public key, borrowed: it must
 * outlive its use) from the next key on; NULL restores the built-in key.
 * 0, or -1 when the logger is not running. */
int kt_log_set_public_key(const char *pem);

/* The event type of a record's level in the event log. */
WORD kt_log_event_type(int level);

/* Time stamps: milliseconds since 1970 (rounded to the nearest, 0 before
 * 1970) and their local-time text, "Thu Dec 19 02:21:33.123 2024". */
unsigned long long filetime_to_unix_ms(const FILETIME *ft);
unsigned int format_timestamp(unsigned long long ms, char *buf, unsigned int room);

/* Outputs: each takes (level, text). */
void kt_log_write_eventlog(int level, const char *text);
/* 0 when the record is in the file, whole and on a line of its own. */
int kt_log_write_file(int level, const char *text);
/* The file output's write of one line: 0 when it is in the file. */
int write_log_line(const char *text);
/* The same with the lock held by the caller, who takes it once for the
 * whole record (each taking is a system call). */
int write_held_line(kt_log_state *s, const char *text);

/* File output. */
int open_logfile(void);
int rotate_logfile(const char *path);
int kt_log_close_file(void);
/* Non-zero when every name rotation makes from path (its generations and
 * the names it sets files aside under) fits a text buffer uncut. */
int kt_log_file_path_fits(const char *path);

/* Encrypted records and the key header. */
void initialize_key(void);
int logKeyInfo(void);
/* With the lock held: 0 when the open file holds the header of the key the
 * next flagged record is encrypted with, writing it first when it does not
 * (a header that failed at opening, rotation or re-key, or on a full disk). */
int key_header_for_record(kt_log_state *s);
const char *kt_log_encrypt_text(unsigned char flag, const char *text, unsigned int length, char *out,
                                unsigned int out_size);
int kt_log_free_key(void);

/* The event-log calls, swappable by tests. */
typedef struct kt_log_eventlog_api {
    HANDLE(WINAPI *register_source)(LPCWSTR server, LPCWSTR source);
    BOOL(WINAPI *report)(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                         LPCWSTR *strings, LPVOID data);
    BOOL(WINAPI *deregister)(HANDLE log);
} kt_log_eventlog_api;

/* Copies api; NULL restores the operating system's calls. */
void kt_log_eventlog_set_api(const kt_log_eventlog_api *api);
const kt_log_eventlog_api *kt_log_eventlog_real_api(void);

#ifdef __cplusplus
}
#endif

#endif
