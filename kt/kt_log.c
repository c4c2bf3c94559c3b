/* Logger core: state, lock, record building and dispatch to the outputs. */
#include "kt_log_internal.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kt_path.h"
#include "kt_log_public_key.h"

#define SRC "kt_log"

/* Kept outside the state so that it can exist before the state does. */
static HANDLE volatile g_lock;
static kt_log_state *volatile g_state;

/* Encrypt exemption, computed once per process. */
static volatile unsigned char g_exempt_computed;
static volatile unsigned char g_exempt;

/* Thread id of the last kt_log_set_callback call, under the logger lock: a
 * callback's restore after it ran must not undo another thread's
 * registration made meanwhile. */
static unsigned int g_callback_setter;

/* Each level's name in a record and its event type in the event log. */
static const struct {
    const char *name;
    int value;
    WORD event_type;
} g_levels[] = {
    {"off", KT_LOG_OFF, EVENTLOG_SUCCESS},         {"error", KT_LOG_ERROR, EVENTLOG_ERROR_TYPE},
    {"warn", KT_LOG_WARN, EVENTLOG_WARNING_TYPE},  {"info", KT_LOG_INFO, EVENTLOG_SUCCESS},
    {"debug", KT_LOG_DEBUG, EVENTLOG_SUCCESS},     {"trace", KT_LOG_TRACE, EVENTLOG_SUCCESS},
    {"encrypt", KT_LOG_ENCRYPT, EVENTLOG_SUCCESS}, {"all", KT_LOG_ALL, EVENTLOG_SUCCESS},
    {NULL, 0, EVENTLOG_SUCCESS},
};

static int lock_take(void)
{
    HANDLE lock = g_lock;
    if (!lock)
        return -1;
    /* An abandoned lock (owner thread ended) counts as acquired. */
    DWORD r = WaitForSingleObject(lock, INFINITE);
    return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? 0 : -1;
}

static void lock_give(void)
{
    HANDLE lock = g_lock;
    if (lock)
        ReleaseMutex(lock);
}

int kt_log_is_running(void)
{
    return g_lock != NULL && g_state != NULL;
}

kt_log_state *kt_log_acquire(void)
{
    if (!kt_log_is_running() || lock_take() != 0)
        return NULL;
    if (!g_state) { /* stopped while we waited */
        lock_give();
        return NULL;
    }
    return g_state;
}

void kt_log_release(void)
{
    lock_give();
}

static const char *level_name(int level)
{
    int l = level & KT_LOG_ALL;
    if (l != KT_LOG_ALL && (l & (l - 1)) != 0)
        return "";
    for (int i = 0; g_levels[i].name; ++i)
        if (g_levels[i].value == l)
            return g_levels[i].name;
    return "";
}

WORD kt_log_event_type(int level)
{
    for (int i = 0; g_levels[i].name; ++i)
        if (g_levels[i].value == level)
            return g_levels[i].event_type;
    return EVENTLOG_SUCCESS;
}

static int encrypt_exempt(void)
{
    if (!g_exempt_computed) {
        const char *name = kt_path_get_appname();
        g_exempt = (name && strcmp(name, "Corvex Sentrel") == 0) ? 1 : 0;
        g_exempt_computed = 1;
    }
    return g_exempt;
}

unsigned long long filetime_to_unix_ms(const FILETIME *ft)
{
    unsigned long long t = kt_filetime_since_1970(((unsigned long long)ft->dwHighDateTime << 32) | ft->dwLowDateTime);
    return t / 10000 + (t % 10000 >= 5000 ? 1 : 0);
}

unsigned int format_timestamp(unsigned long long ms, char *buf, unsigned int room)
{
    __time64_t secs = (__time64_t)(ms / 1000);
    struct tm *local = _localtime64(&secs);
    if (!local)
        return 0;

    char when[29], year[5], millis[6], stamp[29];
    if (strftime(when, sizeof when, "%a %b %d %H:%M:%S", local) == 0)
        return 0;
    if (strftime(year, sizeof year, "%Y", local) == 0)
        return 0;
    kt_snprintf(millis, sizeof millis, ".%03u ", (unsigned int)(ms % 1000));
    kt_strlcpy(stamp, when, sizeof stamp);
    kt_strlcat(stamp, millis, sizeof stamp);
    kt_strlcat(stamp, year, sizeof stamp);
    return kt_strlcpy(buf, stamp, room);
}

/* The current time as "Thu Dec 19 02:21:33.123 2024" into buf; its length,
 * or 0 when no time stamp can be made. */
static unsigned int record_timestamp(char *buf, unsigned int room)
{
    unsigned long long ms = 0;
    SYSTEMTIME st;
    FILETIME ft;

    GetSystemTime(&st);
    if (SystemTimeToFileTime(&st, &ft))
        ms = filetime_to_unix_ms(&ft);
    return format_timestamp(ms, buf, room);
}

/* One character at pos, only where it leaves room for the terminator. */
static void put_char(char *rec, unsigned int *pos, char c)
{
    if (*pos < KT_PATH_SIZE - 1)
        rec[(*pos)++] = c;
}

static void write_callback(int level, const char *text)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return;
    kt_log_callback cb = s->callback;
    int same_thread = s->callback_thread != 0 && s->callback_thread == GetCurrentThreadId();
    if (!cb || !same_thread) {
        /* Only the registering thread takes the callback out: another
         * thread that emptied the field could put back "none" after the
         * owner restored it, unregistering the callback for good. */
        kt_log_release();
        return;
    }
    /* Emptied while it runs, so that what the callback logs itself does not
     * reach it again. */
    s->callback = NULL;
    kt_log_release();

    cb(level, text);

    /* Undoes what the callback itself registered on this thread; a
     * registration from another thread made meanwhile stands. */
    s = kt_log_acquire();
    if (s) {
        if (g_callback_setter == (unsigned int)GetCurrentThreadId()) {
            s->callback = cb;
            s->callback_thread = (unsigned int)GetCurrentThreadId();
        }
        kt_log_release();
    }
}

/* What an output receives of a record. A notice of lost flagged records
 * goes into the open file in plain text whatever the file's mask, and to
 * the other outputs as any plain record; when its first write failed it is
 * written again into the file alone. A report of records the file did not
 * take goes to every output but the file. */
enum route { ROUTE_RECORD, ROUTE_NOTICE, ROUTE_NOTICE_FILE, ROUTE_REPORT };

static void log_lost_record(enum route route);
static void log_lost_writes(unsigned int count, unsigned long error);

/* The event log and the callback take a record's text, encrypted when it
 * is flagged. */
static void offer_encrypted(void (*write)(int level, const char *text), int level, unsigned char flag,
                            const char *text, unsigned int length)
{
    char out[KT_LOG_OUT_SIZE];
    const char *t = kt_log_encrypt_text(flag, text, length, out, sizeof out);
    if (t)
        write(level, t);
}

static void offer_eventlog(int level, unsigned char flag, enum route route, const char *text, unsigned int length)
{
    (void)route;
    offer_encrypted(kt_log_write_eventlog, level, flag, text, length);
}

static void offer_callback(int level, unsigned char flag, enum route route, const char *text, unsigned int length)
{
    (void)route;
    offer_encrypted(write_callback, level, flag, text, length);
}

/* A flagged record that did not go into the open file: the notice is owed
 * unless it already stands for the run this loss belongs to. 1 when it is
 * to be told through every output. */
static int note_loss(kt_log_state *s)
{
    if (!s->log_file || s->loss_noted || s->loss_owed)
        return 0;
    s->loss_owed = 1;
    return 1;
}

/* The file output, with the lock held from the opening through the write:
 * an encrypted record goes into the file under the key it was encrypted
 * with (a new key, and the header it writes, cannot come between, so each
 * record sits below the header of its key), the owed notice of a loss goes
 * in before the next record, and the count of failed writes is kept. */
static void offer_file(int level, unsigned char flag, enum route route, const char *text, unsigned int length)
{
    (void)level;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return;
    if (!s->log_file && !s->file_busy)
        open_logfile();
    int notice = route == ROUTE_NOTICE || route == ROUTE_NOTICE_FILE;
    if (notice) {
        /* Only while owed: another thread's record may have put it in. */
        if (s->log_file && s->loss_owed && write_held_line(s, text) == 0) {
            s->loss_owed = 0;
            s->loss_noted = 1;
        }
        kt_log_release();
        return;
    }

    char out[KT_LOG_OUT_SIZE];
    const char *t = text;
    int tell_loss = 0;
    if (flag) {
        /* A file without the header of the key in use gets it first (a
         * header that failed at opening, rotation, re-key or on a full disk
         * is tried again); only when that fails too is the record lost. */
        t = key_header_for_record(s) == 0 ? kt_log_encrypt_text(flag, text, length, out, sizeof out) : NULL;
        /* The gap is marked before the records after it go in. */
        if (t && s->loss_owed) {
            log_lost_record(ROUTE_NOTICE_FILE);
            if (s->loss_owed)
                t = NULL;
        }
    }
    unsigned int lost_writes = 0;
    unsigned long lost_error = 0;
    if (t && s->log_file) {
        if (write_held_line(s, t) == 0) {
            if (flag)
                s->loss_noted = 0;
            /* A run of failed writes ends: told once, with its count. */
            lost_writes = s->lost_writes;
            lost_error = s->lost_error;
            s->lost_writes = 0;
        } else {
            if (s->lost_writes++ == 0)
                s->lost_error = s->write_error;
            t = NULL;
        }
    }
    if (flag && !t)
        tell_loss = note_loss(s);
    kt_log_release();
    if (tell_loss)
        log_lost_record(ROUTE_NOTICE);
    if (lost_writes)
        log_lost_writes(lost_writes, lost_error);
}

/* The part of a record an output takes. */
enum part { PART_HEADER, PART_LINE, PART_MESSAGE, PART_COUNT };

/* The outputs in the order a record is offered to them: the event log takes
 * the header and message with their line feeds; the header is then made one
 * line, and the file takes the whole record, the callback its message. */
static const struct {
    enum part part;
    unsigned char one_line;
    void (*write)(int level, unsigned char flag, enum route route, const char *text, unsigned int length);
} g_outputs[KT_LOG_OUTPUT_COUNT] = {
    [KT_LOG_OUTPUT_EVENTLOG] = {PART_HEADER, 0, offer_eventlog},
    [KT_LOG_OUTPUT_FILE] = {PART_LINE, 1, offer_file},
    [KT_LOG_OUTPUT_CALLBACK] = {PART_MESSAGE, 1, offer_callback},
};

static void log_record(int level, unsigned char flag, enum route route, const char *file, const char *function,
                       int line, const char *format, va_list args)
{
    char rec[KT_PATH_SIZE];
    unsigned int pos = 0;
    memset(rec, 0, sizeof rec);

    put_char(rec, &pos, '[');
    pos += record_timestamp(rec + pos, KT_PATH_SIZE - pos);
    put_char(rec, &pos, ']');
    put_char(rec, &pos, '[');

    /* One taking of the lock for every field the record needs: the lock is
     * a kernel object, and each taking costs a system call. */
    kt_log_output_setting settings[KT_LOG_OUTPUT_COUNT];
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return;
    pos += kt_strlcpy(rec + pos, s->app_name, KT_PATH_SIZE - pos);
    memcpy(settings, s->outputs, sizeof settings);
    if (route == ROUTE_NOTICE || route == ROUTE_NOTICE_FILE) {
        /* Into the file that is open, never one opened for it. */
        settings[KT_LOG_OUTPUT_FILE].mask = s->log_file ? KT_LOG_ALL : 0;
        settings[KT_LOG_OUTPUT_FILE].encrypt = 0;
    }
    if (route == ROUTE_NOTICE_FILE)
        settings[KT_LOG_OUTPUT_EVENTLOG].mask = settings[KT_LOG_OUTPUT_CALLBACK].mask = 0;
    if (route == ROUTE_REPORT)
        settings[KT_LOG_OUTPUT_FILE].mask = 0;
    kt_log_release();
    put_char(rec, &pos, ']');

    unsigned int header_start = pos;
    unsigned int room = KT_PATH_SIZE - pos;
    unsigned int n = kt_snprintf(rec + pos, room, "Function: %s\nThread Id: 0x%X\nFile: %s\nLine: %d\nLevel: %s\n\n",
                                 function, (unsigned int)GetCurrentThreadId(), file, line, level_name(level));
    int header_whole = room > 0 && n < room;
    pos += n;

    unsigned int message_start = pos;
    pos += kt_vsnprintf(rec + pos, KT_PATH_SIZE - pos, format, args);

    unsigned int header_length = pos - header_start;
    unsigned int message_length = pos - message_start;

    /* Past the buffer's end there is nothing to hand on. */
    const char *header = header_start < KT_PATH_SIZE ? rec + header_start : NULL;
    const char *message = message_start < KT_PATH_SIZE ? rec + message_start : NULL;
    const struct {
        const char *text;
        unsigned int length;
    } parts[PART_COUNT] = {
        [PART_HEADER] = {header, header_length}, [PART_LINE] = {rec, pos}, [PART_MESSAGE] = {message, message_length}};

    int one_line = 0;
    for (int i = 0; i < KT_LOG_OUTPUT_COUNT; ++i) {
        if (g_outputs[i].one_line && !one_line && header) {
            kt_str_replace_char(rec + header_start, KT_PATH_SIZE - header_start, '\n', ' ');
            /* The header's last line feed becomes the colon before the message. */
            if (header_whole)
                rec[message_start - 1] = ':';
            one_line = 1;
        }
        const char *text = parts[g_outputs[i].part].text;
        unsigned int length = parts[g_outputs[i].part].length;
        if (!text || length == 0)
            continue;
        if (((unsigned int)level & settings[i].mask) == 0 || flag != settings[i].encrypt)
            continue;
        g_outputs[i].write(level, flag, route, text, length);
    }
    /* A flagged record's text is not left on the stack. */
    if (flag)
        SecureZeroMemory(rec, sizeof rec);
}

static void log_notice(int level, enum route route, const char *file, const char *function, int line,
                       const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_record(level, 0, route, file, function, line, format, args);
    va_end(args);
}

/* A flagged record that cannot go into the open file leaves a plain
 * warning there in its place, which tells of the loss and of none of its
 * text. */
static void log_lost_record(enum route route)
{
    log_notice(KT_LOG_WARN, route, SRC, "kt_log_encrypt_text", 1830,
               "%s", KT_LOG_LOSS_NOTICE);
}

void kt_log_msg(int level, unsigned char encrypt, const char *file, const char *function, int line,
                const char *format, ...)
{
    if (!format || !file || !function || !kt_log_is_running())
        return;
    if (encrypt)
        encrypt = encrypt_exempt() ? 0 : 1;
    va_list args;
    va_start(args, format);
    log_record(level, encrypt, ROUTE_RECORD, file, function, line, format, args);
    va_end(args);
}

int kt_last_strerror(char *buf, unsigned int size)
{
    if (!buf || size == 0)
        return 0;
    DWORD code = GetLastError();
    /* Inserts are left as they stand: there are no arguments to put in. */
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0x0409, buf, size,
                       NULL) == 0) {
        DWORD again = GetLastError();
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_last_strerror", 1344, "retrieving error string failed with errno=%d",
                   (int)again);
        return (int)code;
    }
    return 0;
}

/* text, ": " and the description of the calling thread's last error into
 * buf (KT_PATH_SIZE bytes, zero-filled by the caller). */
static void compose_last_error(char *buf, const char *text)
{
    if (text) {
        kt_strlcpy(buf, text, KT_PATH_SIZE);
        kt_strlcat(buf, ": ", KT_PATH_SIZE);
    }
    unsigned int n = kt_strnlen(buf, KT_PATH_SIZE);
    if (n < KT_PATH_SIZE) {
        int err = kt_last_strerror(buf + n, KT_PATH_SIZE - n);
        if (err != 0)
            kt_snprintf(buf + n, KT_PATH_SIZE - n, "OS returns error code %d", err);
    }
}

void kt_log_last_error(int level, const char *file, const char *function, int line, const char *text)
{
    char buf[KT_PATH_SIZE];
    memset(buf, 0, sizeof buf);
    compose_last_error(buf, text);
    if (buf[0])
        kt_log_msg(level, 0, file, function, line, "%s", buf);
    else
        kt_log_msg(level, 0, file, function, line, "%s", text);
}

/* The end of a run of records the file did not take (a full disk, a failing
 * device): one report through the other outputs, with the count and why the
 * first write failed. */
static void log_lost_writes(unsigned int count, unsigned long error)
{
    char text[KT_PATH_SIZE], buf[KT_PATH_SIZE];
    memset(buf, 0, sizeof buf);
    kt_snprintf(text, sizeof text, "%u record%s could not be written to the log file and %s lost", count,
                count == 1 ? "" : "s", count == 1 ? "was" : "were");
    SetLastError((DWORD)error);
    compose_last_error(buf, text);
    log_notice(KT_LOG_ERROR, ROUTE_REPORT, SRC, "kt_log_write_file", 1122, "%s", buf);
}

static void set_defaults(kt_log_state *s)
{
    memset(s, 0, sizeof *s);
    s->max_file_size = 5000000;
    s->generations = KT_LOG_GENERATIONS;
    kt_strlcpy(s->app_name, "-=unknown=-", sizeof s->app_name);
    s->public_key = kt_log_public_key;
}

int kt_log_init(void)
{
    if (!g_lock) {
        HANDLE m = CreateMutexW(NULL, FALSE, NULL);
        if (!m)
            return -1;
        if (InterlockedCompareExchangePointer((PVOID volatile *)&g_lock, m, NULL) != NULL)
            CloseHandle(m); /* another thread made it first */
    }
    if (g_state)
        return 1;
    if (lock_take() != 0) {
        kt_log_free();
        return -1;
    }
    if (g_state) { /* started by another thread meanwhile */
        lock_give();
        return 1;
    }
    kt_log_state *s = (kt_log_state *)malloc(sizeof *s);
    if (!s) {
        lock_give();
        kt_log_free();
        return -1;
    }
    set_defaults(s);
    g_state = s;
    lock_give();
    return 0;
}

int kt_log_init_ex(int eventlog_mask, int file_mask, int callback_mask, const char *path, kt_log_callback callback,
                   const char *app_name)
{
    int r = kt_log_init();
    if (r < 0 || kt_log_set_eventlog_mask(eventlog_mask) != 0 || kt_log_set_file_mask(file_mask) != 0 ||
        kt_log_set_callback_mask(callback_mask) != 0 || (app_name && kt_log_set_app_name(app_name) != 0) ||
        (path && kt_log_set_file(path) != 0) || kt_log_set_callback(callback) != 0) {
        kt_log_free();
        return -1;
    }
    return r;
}

void kt_log_free(void)
{
    kt_log_msg(KT_LOG_INFO, 0, SRC, "kt_log_free", 436, "Logging system shutdown");
    /* A run of failed writes that no later write ended is told now. */
    kt_log_state *st = kt_log_acquire();
    unsigned int lost_writes = st ? st->lost_writes : 0;
    unsigned long lost_error = st ? st->lost_error : 0;
    if (st) {
        st->lost_writes = 0;
        kt_log_release();
    }
    if (lost_writes)
        log_lost_writes(lost_writes, lost_error);
    kt_log_close_file();
    if (kt_log_free_key() != 0)
        kt_log_msg(KT_LOG_WARN, 0, SRC, "kt_log_free", 447, "Free handles failed");
    if (lock_take() == 0) {
        kt_log_state *s = g_state;
        g_state = NULL;
        lock_give();
        free(s);
    }
    HANDLE lock = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&g_lock, NULL);
    if (lock)
        CloseHandle(lock);
}

/* An output's levels and, with KT_LOG_ENCRYPT, its taking of the flagged
 * records in place of the plain ones. 0, or -1 when the logger is not
 * running. */
static int set_output_mask(enum kt_log_output which, int mask)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    s->outputs[which].mask = (unsigned int)mask & KT_LOG_ALL;
    s->outputs[which].encrypt = (mask & KT_LOG_ENCRYPT) != 0;
    kt_log_release();
    return 0;
}

int kt_log_set_eventlog_mask(int mask)
{
    return set_output_mask(KT_LOG_OUTPUT_EVENTLOG, mask);
}

int kt_log_set_file_mask(int mask)
{
    if (set_output_mask(KT_LOG_OUTPUT_FILE, mask) != 0)
        return -1;
    if (mask & KT_LOG_ENCRYPT)
        initialize_key();
    if (mask & KT_LOG_ALL)
        open_logfile();
    else
        kt_log_close_file();
    return 0;
}

int kt_log_set_callback_mask(int mask)
{
    return set_output_mask(KT_LOG_OUTPUT_CALLBACK, mask);
}

int kt_log_set_public_key(const char *pem)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    s->public_key = pem ? pem : kt_log_public_key;
    kt_log_release();
    return 0;
}

int kt_log_set_file(const char *path)
{
    /* A path cut to fit would make names that collide, and rotation would
     * then move a generation onto the current file. */
    if (kt_str_nonempty(path) == 0 || !kt_log_file_path_fits(path))
        return -1;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    kt_strlcpy(s->file_path, path, sizeof s->file_path);
    kt_log_release();

    kt_log_close_file();
    s = kt_log_acquire();
    if (!s)
        return 0;
    unsigned int mask = s->outputs[KT_LOG_OUTPUT_FILE].mask;
    kt_log_release();
    if (mask != 0)
        open_logfile();
    return 0;
}

int kt_log_set_max_size(unsigned int bytes)
{
    if (bytes == 0)
        return -1;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    s->max_file_size = bytes;
    kt_log_release();
    return 0;
}

int kt_log_set_app_name(const char *name)
{
    if (!name)
        return -1;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    kt_strlcpy(s->app_name, name, sizeof s->app_name);
    kt_log_release();
    return 0;
}

int kt_log_set_callback(kt_log_callback callback)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    s->callback = callback;
    s->callback_thread = callback ? (unsigned int)GetCurrentThreadId() : 0;
    g_callback_setter = (unsigned int)GetCurrentThreadId();
    kt_log_release();
    return 0;
}
