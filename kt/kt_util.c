/* File and string utilities.
 *
 * The lowest layer of the support library: bounded string handling on
 * fixed-size buffers, ANSI code page <-> UTF-16 conversion, a millisecond
 * sleep and thin wrappers over file and directory operations that take
 * narrow (ANSI code page) paths.
 *
 * Nothing here holds state, logs or allocates on the heap; failures show
 * only in the results.  The logger advances its write position by the
 * counts that kt_strlcpy and kt_snprintf return, so those counts are exact
 * and must not change.
 *
 * Temporary UTF-16 copies of paths live on the stack (a variable-length
 * array of narrow length + 1 units).  To keep that bounded, narrow paths
 * longer than KT_UTIL_PATH_MAX bytes are refused with the operation's
 * failure result: Windows paths cannot exceed 32767 UTF-16 units, so no
 * such path could have been opened anyway, and the stack use stays at most
 * 64 KiB per path (128 KiB for kt_file_move).
 */
#include "kt_util.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Longest narrow path (bytes, without terminator) that the file operations
 * accept; the wide copy then needs at most KT_UTIL_PATH_MAX + 1 units. */
#define KT_UTIL_PATH_MAX 32767u

/* ------------------------------------------------------------------ */
/* Bounded strings                                                     */
/* ------------------------------------------------------------------ */

/* Bytes before the first NUL of s, counting at most max; 0 for null s. */
unsigned int kt_strnlen(const char *s, unsigned int max)
{
    unsigned int n = 0;

    if (s == NULL)
        return 0;
    while (n < max && s[n] != '\0')
        n++;
    return n;
}

/* Copies src into dst (capacity size bytes), always terminating when
 * size >= 1.  Returns the length of src counted up to size - 1 bytes, which
 * is the number of bytes copied; with size 0 (unsigned size - 1 wraps) the
 * whole of src is measured and nothing is written.  A null src returns 0
 * and leaves dst untouched. */
unsigned int kt_strlcpy(char *dst, const char *src, unsigned int size)
{
    unsigned int n;

    if (src == NULL)
        return 0;
    n = kt_strnlen(src, size - 1u);
    if (dst == NULL || size == 0)
        return n;
    /* n <= size - 1 by construction */
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

/* Appends src to the text in dst (capacity size bytes).  Returns the length
 * of the existing text plus the length of src, each counted up to size
 * bytes; a result of size or more means the text was cut.  Returns size
 * without writing when dst or src is null or dst holds no terminator within
 * size bytes. */
unsigned int kt_strlcat(char *dst, const char *src, unsigned int size)
{
    unsigned int d, s, room;

    if (dst == NULL)
        return size;
    d = kt_strnlen(dst, size);
    if (src == NULL)
        return size;
    s = kt_strnlen(src, size);
    if (d == size)
        return size;
    room = size - d - 1u;
    if (room > s)
        room = s;
    memcpy(dst + d, src, room);
    dst[d + room] = '\0';
    return d + s;
}

/* printf-style formatting into buf (capacity size bytes) with the runtime
 * library's conventions (msvcrt _vsnprintf).  Always terminates in the last
 * byte.  Returns the characters written (without terminator) when the whole
 * text fitted with room for the terminator, size otherwise (text cut to
 * size - 1 characters, or a formatting error).  Size 0, a null buf or a null
 * format return size without writing. */
unsigned int kt_vsnprintf(char *buf, unsigned int size, const char *format, va_list args)
{
    int r;

    if (size == 0 || buf == NULL || format == NULL)
        return size;
    /* Does not terminate when the text fills the buffer; -1 when it does
     * not fit. */
    r = _vsnprintf(buf, size, format, args);
    buf[size - 1u] = '\0';
    if (r >= 0 && (unsigned int)r <= size)
        return (unsigned int)r;
    return size;
}

/* As kt_vsnprintf, with variable arguments. */
unsigned int kt_snprintf(char *buf, unsigned int size, const char *format, ...)
{
    va_list args;
    unsigned int r;

    va_start(args, format);
    r = kt_vsnprintf(buf, size, format, args);
    va_end(args);
    return r;
}

/* Replaces every from by to in buf, walking at most size bytes and stopping
 * at the first NUL (so from = NUL never matches).  Null buf: nothing. */
void kt_str_replace_char(char *buf, unsigned int size, char from, char to)
{
    unsigned int i;

    if (buf == NULL)
        return;
    for (i = 0; i < size && buf[i] != '\0'; i++) {
        if (buf[i] == from)
            buf[i] = to;
    }
}

/* -1 when s is non-null and not empty; 0 for null or "". */
int kt_str_nonempty(const char *s)
{
    return (s != NULL && s[0] != '\0') ? -1 : 0;
}

/* ------------------------------------------------------------------ */
/* ANSI code page <-> UTF-16                                           */
/* ------------------------------------------------------------------ */

/* Counts handed to the conversion calls are int; no 32-bit process has a
 * buffer anywhere near these bounds, so clamping changes nothing real and
 * keeps the byte size of the cleared output within the largest object. */
static int clamp_count(unsigned int n, size_t unit)
{
    size_t max = (size_t)PTRDIFF_MAX / unit;

    if (max > (size_t)INT_MAX)
        max = (size_t)INT_MAX;
    return (size_t)n > max ? (int)max : (int)n;
}

/* After a failed conversion the output holds the part that fitted and is
 * terminated in its last unit.  That cut may split a character that the
 * code page encodes in several bytes; drop such an incomplete tail so the
 * result is a valid string.  Nothing to do in single-byte code pages (the
 * usual case, e.g. 1252). */
static void trim_partial_narrow(char *buf)
{
    CPINFO info;
    size_t len = strlen(buf);
    size_t i;

    if (len == 0 || !GetCPInfo(CP_ACP, &info) || info.MaxCharSize <= 1)
        return;
    if (GetACP() == CP_UTF8) {
        /* back up to the start of the last sequence and check its length */
        size_t start = len;
        unsigned char lead;
        size_t need;

        while (start > 0 && ((unsigned char)buf[start - 1] & 0xC0u) == 0x80u)
            start--;
        if (start == 0) {
            buf[0] = '\0';
            return;
        }
        start--;
        lead = (unsigned char)buf[start];
        if (lead < 0x80u)
            need = 1;
        else if ((lead & 0xE0u) == 0xC0u)
            need = 2;
        else if ((lead & 0xF0u) == 0xE0u)
            need = 3;
        else
            need = 4;
        if (len - start < need)
            buf[start] = '\0';
        return;
    }
    /* double-byte code page: walk the characters from the start */
    for (i = 0; i < len;) {
        if (IsDBCSLeadByteEx(CP_ACP, (BYTE)buf[i])) {
            if (i + 1 >= len) {
                buf[i] = '\0';
                return;
            }
            i += 2;
        } else {
            i++;
        }
    }
}

/* Converts the narrow string s (ANSI code page, terminator included) into
 * wbuf of wcount UTF-16 units.  The output is cleared first; when the text
 * does not fit, the OS call writes the part that fits without a terminator
 * and fails, so the output is then terminated in its last unit (keeping the
 * part that fitted, minus a dangling high surrogate).  Returns wbuf, or null
 * when wbuf or s is null or wcount is 0. */
wchar_t *kt_str_to_wide(wchar_t *wbuf, const char *s, unsigned int wcount)
{
    int n;

    if (wbuf == NULL || s == NULL || wcount == 0)
        return NULL;
    /* clear the whole output so that whatever the OS call leaves unwritten
     * reads as terminators */
    n = clamp_count(wcount, sizeof *wbuf);
    memset(wbuf, 0, (size_t)n * sizeof *wbuf);
    if (MultiByteToWideChar(CP_ACP, 0, s, -1, wbuf, n) == 0) {
        wbuf[n - 1] = L'\0';
        if (n >= 2 && wbuf[n - 2] >= 0xD800 && wbuf[n - 2] <= 0xDBFF)
            wbuf[n - 2] = L'\0';
    }
    return wbuf;
}

/* Converts the UTF-16 string ws (terminator included) into buf of size
 * bytes in the ANSI code page, no flags, the code page's default
 * replacement for characters it cannot represent.  The output is cleared
 * first; when the text does not fit, the output is terminated in its last
 * byte (keeping the part that fitted, minus an incomplete multi-byte
 * character).  Returns buf, or null when buf or ws is null or size is 0. */
char *kt_wide_to_str(char *buf, const wchar_t *ws, unsigned int size)
{
    int n;

    if (buf == NULL || ws == NULL || size == 0)
        return NULL;
    n = clamp_count(size, 1);
    memset(buf, 0, (size_t)n);
    if (WideCharToMultiByte(CP_ACP, 0, ws, -1, buf, n, NULL, NULL) == 0) {
        buf[n - 1] = '\0';
        trim_partial_narrow(buf);
    }
    return buf;
}

/* ------------------------------------------------------------------ */
/* Time                                                                */
/* ------------------------------------------------------------------ */

/* Sleeps ms milliseconds and returns 0; -1 at once for ms <= 0. */
int kt_sleep_ms(int ms)
{
    if (ms <= 0)
        return -1;
    Sleep((DWORD)ms);
    return 0;
}

/* ------------------------------------------------------------------ */
/* Files and directories                                               */
/* ------------------------------------------------------------------ */

/* Calls call(wpath, arg) with path copied to UTF-16 on the stack and returns
 * its result; -1 without calling when path is null, longer than
 * KT_UTIL_PATH_MAX (refused) or not convertible.  len + 1 units always
 * suffice: one narrow byte never yields more than one UTF-16 unit. */
static int with_wide_path(const char *path, int (*call)(const wchar_t *wpath, void *arg), void *arg)
{
    unsigned int n;

    if (path == NULL)
        return -1;
    n = kt_strnlen(path, KT_UTIL_PATH_MAX + 1u);
    if (n > KT_UTIL_PATH_MAX)
        return -1;
    {
        wchar_t wpath[n + 1];

        if (MultiByteToWideChar(CP_ACP, 0, path, -1, wpath, (int)n + 1) == 0)
            return -1;
        return call(wpath, arg);
    }
}

struct open_args {
    int flags;
    int mode;
};

static int open_wide(const wchar_t *wpath, void *arg)
{
    const struct open_args *a = arg;

    return _wopen(wpath, a->flags, a->mode);
}

/* Opens path with the runtime's open flags and permission mode, passed
 * through unchanged (_wopen).  Descriptor, or -1 on failure or null path. */
int kt_file_open(const char *path, int flags, int mode)
{
    struct open_args a = {flags, mode};

    return with_wide_path(path, open_wide, &a);
}

/* The runtime's read: bytes read, 0 at end of file, -1 on error. */
int kt_file_read(int fd, void *buf, unsigned int count)
{
    return _read(fd, buf, count);
}

/* The runtime's close; the result is dropped. */
void kt_file_close(int fd)
{
    (void)_close(fd);
}

/* Wide stat with 64-bit times and a 32-bit size: 0 when it succeeds,
 * -1 otherwise (also for a null or over-long path). */
static int stat_wide(const wchar_t *wpath, void *st)
{
    return _wstat64i32(wpath, st) == 0 ? 0 : -1;
}

static int stat_path(const char *path, struct _stat64i32 *st)
{
    return with_wide_path(path, stat_wide, st);
}

/* 0 when path names an existing file or directory; -1 otherwise. */
int kt_file_exists(const char *path)
{
    struct _stat64i32 st;

    return stat_path(path, &st);
}

/* Size in bytes (signed 32-bit); 0 for a null path or when the file cannot
 * be queried. */
int kt_file_size(const char *path)
{
    struct _stat64i32 st;

    if (stat_path(path, &st) != 0)
        return 0;
    return (int)st.st_size;
}

/* Moves (renames) from onto to, replacing an existing file at to in one
 * step (MoveFileExW with MOVEFILE_REPLACE_EXISTING).  Unlike the original
 * design (delete the destination, then MoveFileW), a move that fails leaves
 * the old destination in place.  MOVEFILE_COPY_ALLOWED keeps the moves to
 * another volume that MoveFileW made (as a copy and a delete).  0 on
 * success; -1 when either path is null or the move fails. */
static int move_onto(const wchar_t *wto, void *wfrom)
{
    return MoveFileExW(wfrom, wto, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) ? 0 : -1;
}

static int move_from(const wchar_t *wfrom, void *to)
{
    return with_wide_path(to, move_onto, (void *)wfrom);
}

int kt_file_move(const char *from, const char *to)
{
    return to == NULL ? -1 : with_wide_path(from, move_from, (void *)to);
}

/* DeleteFileW: 0 when deleted; -1 for a null path or when it fails. */
static int delete_wide(const wchar_t *wpath, void *unused)
{
    (void)unused;
    return DeleteFileW(wpath) ? 0 : -1;
}

int kt_file_delete(const char *path)
{
    return with_wide_path(path, delete_wide, NULL);
}

/* 0 only when path names an existing directory (GetFileAttributesA on the
 * narrow path); -1 for a null or empty path, a missing path or a file. */
int kt_dir_exists(const char *path)
{
    DWORD attrs;

    if (path == NULL || path[0] == '\0')
        return -1;
    attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return 0;
}

/* CreateDirectoryW with default security, one level: 0 when created; -1 for
 * a null path or when creation fails (already exists, parent missing). */
static int create_dir_wide(const wchar_t *wpath, void *unused)
{
    (void)unused;
    return CreateDirectoryW(wpath, NULL) ? 0 : -1;
}

int kt_dir_create(const char *path)
{
    return with_wide_path(path, create_dir_wide, NULL);
}

unsigned long long kt_filetime_since_1970(unsigned long long filetime)
{
    return filetime < KT_FILETIME_1970 ? 0 : filetime - KT_FILETIME_1970;
}
