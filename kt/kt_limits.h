/* Buffer sizes shared by the library, its callers and the programs that
 * read its files. Plain C without includes: the native log reader and the
 * fuzz build include it too. */
#ifndef KT_LIMITS_H
#define KT_LIMITS_H

/* Bytes (or UTF-16 units) of every path and text buffer: a path, a log
 * record's text, the application name, the shell's answer. */
#define KT_PATH_SIZE 4096

#endif
