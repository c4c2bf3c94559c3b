/* Bounded strings, ANSI/UTF-16 conversion, sleep and file operations.
 * Stateless, no heap, no logging: failures show only in the results. */
#ifndef KT_UTIL_H
#define KT_UTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

#include "kt_limits.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Formats are checked against the runtime that formats them (msvcrt). */
#if defined(__GNUC__)
#define KT_PRINTF(f, a) __attribute__((format(ms_printf, f, a)))
#else
#define KT_PRINTF(f, a)
#endif

unsigned int kt_strnlen(const char *s, unsigned int max);
unsigned int kt_strlcpy(char *dst, const char *src, unsigned int size);
unsigned int kt_strlcat(char *dst, const char *src, unsigned int size);
unsigned int kt_snprintf(char *buf, unsigned int size, const char *format, ...) KT_PRINTF(3, 4);
unsigned int kt_vsnprintf(char *buf, unsigned int size, const char *format, va_list args) KT_PRINTF(3, 0);
void kt_str_replace_char(char *buf, unsigned int size, char from, char to);
int kt_str_nonempty(const char *s);

wchar_t *kt_str_to_wide(wchar_t *wbuf, const char *s, unsigned int wcount);
char *kt_wide_to_str(char *buf, const wchar_t *ws, unsigned int size);

int kt_sleep_ms(int ms);

int kt_file_open(const char *path, int flags, int mode);
int kt_file_read(int fd, void *buf, unsigned int count);
void kt_file_close(int fd);
int kt_file_exists(const char *path);
int kt_file_size(const char *path);
int kt_file_move(const char *from, const char *to);
int kt_file_delete(const char *path);
int kt_dir_exists(const char *path);
int kt_dir_create(const char *path);

/* FILETIME's 100-ns units from 1601-01-01 to 1970-01-01 UTC. */
#define KT_FILETIME_1970 116444736000000000ULL
/* A file time (100-ns units since 1601 UTC) as 100-ns units since 1970 UTC;
 * 0 for a time before 1970, rather than a wrapped huge value. */
unsigned long long kt_filetime_since_1970(unsigned long long filetime);

#ifdef __cplusplus
}
#endif

#endif
