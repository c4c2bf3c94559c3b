/* The logger's file output: one line per record, rotated through numbered
 * generations (P.1 newest .. P.5 oldest) when it reaches its maximum size. */
#include "kt_log_internal.h"

#include <string.h>
#include <sys/stat.h>

#define SRC "kt_log"

/* After a failed rotation the file is not rotated again before another
 * maximum's worth has been written to it: a file that stays stuck would
 * otherwise make every record retry (and add its warning). 0: no rotation
 * failed. Guarded by the logger lock; set at every opening. */
static unsigned long long g_retry_at;

int kt_log_close_file(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    if (s->log_file) {
        fclose(s->log_file);
        s->log_file = NULL;
        s->file_open = 0;
        s->file_keyed = 0;
    }
    kt_log_release();
    return 0;
}

/* Where a rotation sets P, and the oldest generation, aside before it
 * shifts the generations; neither is a generation's name. Both suffixes are
 * longer than a generation's (".N", N one digit). */
#define ASIDE_CURRENT_SUFFIX ".rotating"
#define ASIDE_OLDEST_SUFFIX ".dropping"
#define ASIDE_CURRENT "%s" ASIDE_CURRENT_SUFFIX
#define ASIDE_OLDEST "%s" ASIDE_OLDEST_SUFFIX
#define LONGEST_SUFFIX                                                                   \
    (sizeof ASIDE_CURRENT_SUFFIX > sizeof ASIDE_OLDEST_SUFFIX ? sizeof ASIDE_CURRENT_SUFFIX - 1 \
                                                              : sizeof ASIDE_OLDEST_SUFFIX - 1)

int kt_log_file_path_fits(const char *path)
{
    return path != NULL && strlen(path) + LONGEST_SUFFIX < KT_PATH_SIZE;
}

/* A rotation that cannot finish undoes its moves, newest first, so that a
 * file that cannot move (a viewer holding P, or a generation, open without
 * delete sharing) costs no generation: the oldest is set aside rather than
 * deleted, and deleted only once every move has been made. */
struct rotation {
    int count;
    char from[KT_LOG_GENERATIONS + 2][KT_PATH_SIZE];
    char to[KT_LOG_GENERATIONS + 2][KT_PATH_SIZE];
};

static int rotation_move(struct rotation *r, const char *from, const char *to)
{
    if (kt_file_move(from, to) != 0)
        return -1;
    kt_strlcpy(r->from[r->count], from, KT_PATH_SIZE);
    kt_strlcpy(r->to[r->count], to, KT_PATH_SIZE);
    r->count++;
    return 0;
}

static void rotation_undo(struct rotation *r)
{
    DWORD saved = GetLastError();
    while (r->count > 0) {
        r->count--;
        kt_file_move(r->to[r->count], r->from[r->count]);
    }
    SetLastError(saved);
}

/* P is moved aside before anything else shifts: when that fails, only the
 * oldest has moved, and it is moved back. */
int rotate_logfile(const char *path)
{
    if (kt_str_nonempty(path) == 0)
        return -1;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    int generations = (int)s->generations;
    if (generations > KT_LOG_GENERATIONS)
        generations = KT_LOG_GENERATIONS;
    static struct rotation r; /* large; used only under the logger lock */
    char name[KT_PATH_SIZE], next[KT_PATH_SIZE], aside[KT_PATH_SIZE], oldest[KT_PATH_SIZE],
        dropping[KT_PATH_SIZE];
    int have_current = kt_file_exists(path) == 0;
    int dropped = 0;
    r.count = 0;

    kt_snprintf(aside, sizeof aside, ASIDE_CURRENT, path);
    kt_snprintf(dropping, sizeof dropping, ASIDE_OLDEST, path);
    if (generations >= 1) {
        kt_snprintf(oldest, sizeof oldest, "%s.%d", path, generations);
        if (kt_file_exists(oldest) == 0) {
            /* What an earlier rotation could not delete was dropped then. */
            if (kt_file_exists(dropping) == 0)
                kt_file_delete(dropping);
            /* A directory in its place is no generation: it is not set
             * aside, and the delete that fails says why. */
            int is_file = kt_dir_exists(oldest) != 0;
            if (is_file && rotation_move(&r, oldest, dropping) == 0) {
                dropped = 1;
            } else {
                if (!is_file)
                    kt_file_delete(oldest);
                kt_log_last_error(KT_LOG_ERROR, SRC, "rotate_logfile", 976, "Could not delete log file");
                /* Whatever would move onto the oldest now fails or
                 * destroys it with nothing gained. */
                kt_snprintf(name, sizeof name, "%s.%d", path, generations - 1);
                if (generations == 1 ? have_current : kt_file_exists(name) == 0)
                    goto failed;
            }
        }
    }
    if (have_current && rotation_move(&r, path, aside) != 0)
        goto failed;
    for (int i = generations - 1; i >= 1; --i) {
        kt_snprintf(name, sizeof name, "%s.%d", path, i);
        if (kt_file_exists(name) != 0)
            continue;
        kt_snprintf(next, sizeof next, "%s.%d", path, i + 1);
        if (rotation_move(&r, name, next) != 0)
            goto failed;
    }
    kt_snprintf(next, sizeof next, "%s.%d", path, 1);
    if (have_current && (generations < 1 || rotation_move(&r, aside, next) != 0))
        goto failed;
    if (dropped && kt_file_delete(dropping) != 0) {
        kt_log_last_error(KT_LOG_ERROR, SRC, "rotate_logfile", 976, "Could not delete log file");
        /* Nothing took its place: it stays the oldest generation. */
        if (kt_file_exists(oldest) != 0)
            kt_file_move(dropping, oldest);
    }
    kt_log_release();
    return 0;

failed:
    rotation_undo(&r);
    kt_log_release();
    return -1;
}

/* The size of the file at path, 64-bit; 0 when there is none. */
static unsigned long long file_size(const char *path)
{
    struct _stati64 st;
    return _stati64(path, &st) == 0 ? (unsigned long long)st.st_size : 0;
}

/* Whether the file just opened for appending ends inside a line (torn by a
 * full disk, a crash, another writer): its last byte is not a line end. A
 * file that cannot be read back counts as torn, which costs an empty line
 * at most. */
static int ends_inside_line(FILE *f, const char *path)
{
    long long size = _filelengthi64(_fileno(f));
    if (size == 0)
        return 0;
    FILE *r = size > 0 ? fopen(path, "rb") : NULL;
    if (!r)
        return 1;
    int last = _fseeki64(r, -1, SEEK_END) == 0 ? fgetc(r) : EOF;
    fclose(r);
    return last != '\n';
}

/* Runs with the logger lock held throughout, so that two threads never open
 * the file at once and the first lines of a new file (key header, rotation
 * warning) come before any other thread's record. */
int open_logfile(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    if (s->log_file || s->file_path[0] == '\0' || s->file_busy) {
        kt_log_release();
        return -1;
    }
    char path[KT_PATH_SIZE];
    kt_strlcpy(path, s->file_path, sizeof path);
    unsigned int max_size = s->max_file_size;
    s->file_busy = 1;

    int rotation_failed = 0;
    unsigned long long size = file_size(path);
    if (size >= max_size && rotate_logfile(path) < 0)
        rotation_failed = 1;
    g_retry_at = rotation_failed ? size + max_size : 0;

    int result = 0;
    FILE *f = fopen(path, "a");
    if (!f) {
        kt_log_last_error(KT_LOG_ERROR, SRC, "open_logfile", 1047, "Could not open the log file");
        result = -1;
    } else {
        s->log_file = f;
        s->file_open = 1;
        /* A new file holds no header yet, and tells its own losses. */
        s->file_keyed = 0;
        s->loss_noted = 0;
        s->line_open = ends_inside_line(f, path);
        if (s->outputs[KT_LOG_OUTPUT_FILE].encrypt && logKeyInfo() != 0) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "open_logfile", 1064, "Failed to log key info");
            result = -1;
        } else if (rotation_failed) {
            kt_log_msg(KT_LOG_WARN, 0, SRC, "open_logfile", 1071,
                       "Log Rotating failed, keep using the original file %s.", path);
        }
    }
    s->file_busy = 0;
    kt_log_release();
    return result;
}

int write_held_line(kt_log_state *s, const char *text)
{
    if (!text)
        return -1;
    /* While the file is being opened or rotated only an open file is
     * written to; anything else is dropped rather than reopening. */
    if (!s->log_file && (s->file_busy || open_logfile() != 0 || !s->log_file))
        return -1;
    FILE *f = s->log_file;
    /* After a write that failed or was cut the file may end inside a line:
     * this one starts on a line of its own, never glued onto the rest. */
    int written = fprintf(f, s->line_open ? "\n%s\n" : "%s\n", text) >= 0;
    written = fflush(f) == 0 && written;
    if (written) {
        s->line_open = 0;
    } else {
        /* What the failed flush held is dropped with it; the stream takes
         * the next line afresh. */
        s->write_error = GetLastError();
        clearerr(f);
        s->line_open = 1;
    }
    long long position = _ftelli64(f);
    if (position >= 0 && (unsigned long long)position >= s->max_file_size &&
        (unsigned long long)position >= g_retry_at && !s->file_busy) {
        if (kt_log_close_file() == 0)
            open_logfile();
    }
    return written ? 0 : -1;
}

int write_log_line(const char *text)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    int result = write_held_line(s, text);
    kt_log_release();
    return result;
}

int kt_log_write_file(int level, const char *text)
{
    (void)level;
    return write_log_line(text);
}
