/* The logger: one entry point for every module's messages, three outputs
 * (event log, rotating file, callback), each with its own level mask. */
#ifndef KT_LOG_H
#define KT_LOG_H

#include "kt_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels are single bits, so a mask can combine them: 3 selects errors and warnings. */
#define KT_LOG_OFF     0
#define KT_LOG_ERROR   1
#define KT_LOG_WARN    2
#define KT_LOG_INFO    4
#define KT_LOG_DEBUG   8
#define KT_LOG_TRACE   16
#define KT_LOG_ENCRYPT 32
/* The sum 1+2+4+8+16; bit 32 stays out, so encryption has to be added separately. */
#define KT_LOG_ALL     31

typedef void (*kt_log_callback)(int level, const char *text);

/* KT_PRINTF's 6 and 7 are the positions of format and its first variable argument; they must
   follow any parameter change. */
void kt_log_msg(int level, unsigned char encrypt, const char *file, const char *function, int line,
                const char *format, ...) KT_PRINTF(6, 7);
void kt_log_last_error(int level, const char *file, const char *function, int line, const char *text);
int kt_last_strerror(char *buf, unsigned int size);

int kt_log_init(void);
int kt_log_init_ex(int eventlog_mask, int file_mask, int callback_mask, const char *path,
                   kt_log_callback callback, const char *app_name);
void kt_log_free(void);

int kt_log_set_eventlog_mask(int mask);
int kt_log_set_file_mask(int mask);
int kt_log_set_callback_mask(int mask);
int kt_log_set_file(const char *path);
/* Size is checked after a line is written, so files can overshoot: with 1000, a line taking the
   file from 990 to 1040 stays whole, then rotation follows. */
int kt_log_set_max_size(unsigned int bytes);
int kt_log_set_app_name(const char *name);
int kt_log_set_callback(kt_log_callback callback);

#ifdef __cplusplus
}
#endif

#endif
