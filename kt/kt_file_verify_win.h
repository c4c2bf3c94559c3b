/* Authenticode verification of a file against an expected publisher, with a
 * kill date for the maker's own signatures. */
#ifndef KT_FILE_VERIFY_WIN_H
#define KT_FILE_VERIFY_WIN_H

#include "kt_result.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KT_SIG_TYPE_AUTHENTICODE 1

/* 0 when the file is accepted, -1 otherwise. kt_file_verify uses the
 * built-in kill date (KT_DEFAULT_KILLDATE, seconds since 1970 UTC). */
int kt_file_verify(const char *path, const char *signer, int type);
int kt_file_verify_with_killdate(const char *path, const char *signer, int type, unsigned long long killdate);

/* The build's maker publisher name and built-in kill date. */
const char *kt_file_verify_publisher(void);
unsigned long long kt_file_verify_default_killdate(void);

/* Why the last check (or verified load, kt_dlhandler.h) in this process
 * ended as it did: a tool's question, as the calls may run in any thread. */
void kt_verify_last_reason(kt_verify_reason *out);

#ifdef __cplusplus
}
#endif

#endif
