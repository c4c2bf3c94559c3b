/* The logger's file output: one line per record, rotated through numbered
 * generations (P.1 newest .. P.5 oldest) when it reaches its maximum size. */
#include "kt_log_internal.h"

#include <string.h>

#define SRC "kt_log"

int kt_log_close_file(void)
{
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    if (s->log_file) {
        fclose(s->log_file);
        s->log_file = NULL;
        s->file_open = 0;
    }
    kt_log_release();
    return 0;
}

int rotate_logfile(const char *path)
{
    if (kt_str_nonempty(path) == 0)
        return -1;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return -1;
    int generations = (int)s->generations;
    int result = 0;
    char name[KT_LOG_TEXT_SIZE], next[KT_LOG_TEXT_SIZE];

    for (int i = generations; i >= 0; --i) {
        if (i == 0)
            kt_strlcpy(name, path, sizeof name);
        else
            kt_snprintf(name, sizeof name, "%s.%d", path, i);
        if (kt_file_exists(name) != 0)
            continue;
        if (i == generations) {
            if (kt_file_delete(name) != 0)
                kt_log_last_error(KT_LOG_ERROR, SRC, "rotate_logfile", 976, "Could not delete log file");
            continue;
        }
        kt_snprintf(next, sizeof next, "%s.%d", path, i + 1);
        if (kt_file_move(name, next) != 0) {
            result = -1;
            break;
        }
    }
    kt_log_release();
    return result;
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
    char path[KT_LOG_TEXT_SIZE];
    kt_strlcpy(path, s->file_path, sizeof path);
    unsigned int max_size = s->max_file_size;
    s->file_busy = 1;

    int rotation_failed = 0;
    if (kt_file_exists(path) == 0 && (unsigned int)kt_file_size(path) >= max_size && rotate_logfile(path) < 0)
        rotation_failed = 1;

    int result = 0;
    FILE *f = fopen(path, "a");
    if (!f) {
        kt_log_last_error(KT_LOG_ERROR, SRC, "open_logfile", 1047, "Could not open the log file");
        result = -1;
    } else {
        s->log_file = f;
        s->file_open = 1;
        if (s->file_encrypt && logKeyInfo() != 0) {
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

void kt_log_write_file(int level, const char *text)
{
    (void)level;
    if (!text)
        return;
    kt_log_state *s = kt_log_acquire();
    if (!s)
        return;
    /* While the file is being opened or rotated only an open file is
     * written to; anything else is dropped rather than reopening. */
    if (!s->log_file && (s->file_busy || open_logfile() != 0 || !s->log_file)) {
        kt_log_release();
        return;
    }
    FILE *f = s->log_file;
    fprintf(f, "%s\n", text);
    fflush(f);
    long position = ftell(f);
    if (position >= 0 && (unsigned long)position >= s->max_file_size && !s->file_busy) {
        if (kt_log_close_file() == 0)
            open_logfile();
    }
    kt_log_release();
}
