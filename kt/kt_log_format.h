/* The text of encrypted log files, as the logger writes them and
 * ktlogdecrypt reads them. Plain C without system headers: the reader's
 * native build includes it too.
 *
 * A key header is the line KT_LOG_KEY_HEADER_START, the Base64 of the
 * record key and IV (the AES-256 key, then the CBC IV) wrapped with
 * RSA-OAEP, KT_LOG_KEY_HEADER_END, followed by a line holding only the
 * record mark. Each record after it is one line: the mark and the Base64 of
 * the record's AES-256-CBC text, started afresh with that key and IV. */
#ifndef KT_LOG_FORMAT_H
#define KT_LOG_FORMAT_H

#include "kt_limits.h"

#define KT_LOG_KEY_HEADER_START "<log version=\"1\" keyIV=\""
#define KT_LOG_KEY_HEADER_END "\"/>"
#define KT_LOG_RECORD_MARK '^'

/* The longest text a record holds is the logger's record buffer,
 * KT_PATH_SIZE bytes; its AES-256-CBC text adds at most one padding block. */
#define KT_LOG_CIPHER_SIZE ((KT_PATH_SIZE / 16 + 1) * 16)

/* The older generations a log file P keeps beside it: P.1 (newest) to P.5. */
#define KT_LOG_GENERATIONS 5

#define KT_LOG_KEY_SIZE 32
#define KT_LOG_IV_SIZE 16
#define KT_LOG_KEY_IV_SIZE (KT_LOG_KEY_SIZE + KT_LOG_IV_SIZE)

/* The plain warning the logger writes in place of flagged records it could
 * not write; the reader counts each one as a loss. */
#define KT_LOG_LOSS_NOTICE                                                                          \
    "A record could not be encrypted and was dropped, as are the ones after it until one can be "  \
    "written"

#endif
