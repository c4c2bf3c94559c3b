/* Shared by the two sources of the signature check: the signer and
 * signature checks (kt_file_verify_win.c) and the time stamps with the
 * certificate chains behind signers and stamps (kt_file_verify_win_stamp.c).
 * Both log under the module's one source-file name. */
#ifndef KT_FILE_VERIFY_WIN_INTERNAL_H
#define KT_FILE_VERIFY_WIN_INTERNAL_H

#include "kt_trust_internal.h"

#define SRC "kt_file_verify_win"
#define ENCODING (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)
#define PATH_UNITS 4096
#define OID_CODE_SIGNING "1.3.6.1.5.5.7.3.3"
#define OID_TIME_STAMPING "1.3.6.1.5.5.7.3.8"

/* The WinTrust and Crypt32 calls in use (the tests may swap them). */
extern kt_verify_api kt_verify_calls;

int nonempty(const char *s);
/* The last error as a failing HRESULT (never success). */
HRESULT last_error_hresult(void);

/* A trust request on a file, without state, or (state_action set) keeping
 * the provider's state in data->hWVTStateData. */
void file_request(WINTRUST_DATA *data, WINTRUST_FILE_INFO *info, const wchar_t *wpath, DWORD state_action);

/* The signed message embedded in (or making up) a file, and its first
 * signer's information. */
typedef struct signed_message {
    HCERTSTORE store;
    HCRYPTMSG msg;
    PCMSG_SIGNER_INFO signer;
} signed_message;

/* 0 with m filled, -1 after logging why under function's name; free
 * m->signer and close m either way. */
int message_open(const char *function, const wchar_t *wpath, DWORD content, signed_message *m);
/* Closes the store, then the message; the callers free the signer's
 * information first, before what they took from it. */
void message_close(signed_message *m);

/* 0 when cert is an end entity that chains, at when (null: now) and with
 * extra as additional store, to a trusted root for usage, with a clean chain
 * status and the given chain policy satisfied; otherwise a non-zero status:
 * the chain's error bits, else the policy's error, else the failed call's. */
DWORD certificate_chain_status(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME *when, const char *usage,
                               LPCSTR policy);
/* 0 with the signing time of signer's first counter-signature when that
 * counter-signature verifies and has one signing time; -1 otherwise. */
int verified_stamp_time(HCERTSTORE store, PCMSG_SIGNER_INFO signer, FILETIME *out);

#endif
