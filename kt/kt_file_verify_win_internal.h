/* Internals of the signature check, in three layers that call downwards
 * only: the signer and signature checks (kt_file_verify_win.c) over the time
 * stamps and certificate chains (kt_file_verify_win_stamp.c) over the table
 * of calls, trust requests and signed messages (kt_file_verify_win_message.c).
 * All log under the module's one source-file name. */
#ifndef KT_FILE_VERIFY_WIN_INTERNAL_H
#define KT_FILE_VERIFY_WIN_INTERNAL_H

#include "kt_trust_internal.h"
#include "kt_util.h"

#define SRC "kt_file_verify_win"
#define ENCODING (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)
#define OID_CODE_SIGNING "1.3.6.1.5.5.7.3.3"
#define OID_TIME_STAMPING "1.3.6.1.5.5.7.3.8"

/* ---- kt_file_verify_win_message.c ---- */

/* The WinTrust and Crypt32 calls in use (the tests may swap them), and the
 * settings in use. */
const kt_verify_api *verify_calls(void);
const kt_verify_settings *verify_settings(void);

/* The last error as a failing HRESULT (never success). */
HRESULT last_error_hresult(void);

/* The file a check reads: its path, and the handle held on it or
 * INVALID_HANDLE_VALUE to read it by path. */
typedef struct kt_subject {
    const char *path;
    const wchar_t *wpath;
    HANDLE file;
    /* Where the check notes why it refused; NULL: nowhere. */
    kt_verify_reason *why;
} kt_subject;

/* The subject read by path (NULL or not), wpath its converted copy. */
kt_subject subject_by_path(const char *path, wchar_t wpath[KT_PATH_SIZE]);

/* Notes code as the reason of subject's check unless one that comes before
 * it (kt_result.h) is noted already. */
void verify_note(const kt_subject *subject, int code, unsigned long detail, const char *call);

/* A trust request on a file (through file unless INVALID_HANDLE_VALUE),
 * without state, or (state_action set) keeping the provider's state in
 * data->hWVTStateData. */
void file_request(WINTRUST_DATA *data, WINTRUST_FILE_INFO *info, const wchar_t *wpath, HANDLE file,
                  DWORD state_action);
/* A trust request, without state, on the file wpath as the member tag of
 * the catalog file catalog. */
void catalog_request(WINTRUST_DATA *data, WINTRUST_CATALOG_INFO *info, const wchar_t *catalog, const wchar_t *tag,
                     const wchar_t *wpath);

/* The signed message embedded in (or making up) a file, and its first
 * signer's information. */
typedef struct signed_message {
    HCERTSTORE store;
    HCRYPTMSG msg;
    PCMSG_SIGNER_INFO signer;
} signed_message;

/* 0 with m filled, -1 after logging why under function's name; free
 * m->signer and close m either way. A subject with a handle is read through
 * it (content is then the embedded signature). */
int message_open(const char *function, const kt_subject *subject, DWORD content, signed_message *m);
/* The signed message encoded in blob, with its first signer's information:
 * 0, or -1 without a message (m released). */
int message_decode(const CRYPT_DATA_BLOB *blob, signed_message *m);
/* A parameter of the message in a new block (free it); NULL when absent. */
BYTE *message_param(HCRYPTMSG msg, DWORD param, DWORD *size);
/* The content of m as its signer digested it, size bytes within *block, and
 * its type in *type (free both either way); NULL when unreadable. */
const BYTE *message_content(const signed_message *m, BYTE **block, DWORD *size, char **type);
/* The certificate in store that signer names by issuer and serial number
 * (free it); NULL with the call's error when there is none. */
PCCERT_CONTEXT signer_certificate(HCERTSTORE store, PCMSG_SIGNER_INFO signer);
/* How many attributes of type oid the certificate's subject has; -1 when it
 * cannot be read. */
int subject_attribute_count(PCCERT_CONTEXT cert, const char *oid);
/* Closes the store, then the message; the callers free the signer's
 * information first, before what they took from it. */
void message_close(signed_message *m);

/* data as upper-case hexadecimal into out, 2 * size + 1 units with its NUL
 * (a catalog's member tag, a thumbprint). */
void wide_hex(const BYTE *data, DWORD size, wchar_t *out);
/* Length of the DER element at p (tag, length and content) within size
 * bytes; 0 when it is malformed or runs past size. */
DWORD der_element(const BYTE *p, DWORD size);
/* Length of the header (tag and length) of the DER element at p, which
 * der_element has measured. */
DWORD der_header(const BYTE *p);
/* The digest (algorithm alg) of data into out, of *out_size bytes at most;
 * *out_size becomes its length. 0 when it cannot be made. */
int digest_of(ALG_ID alg, const BYTE *data, DWORD size, BYTE *out, DWORD *out_size);
/* Whether the digest (algorithm alg) of data equals expected. */
int digest_matches(ALG_ID alg, const BYTE *data, DWORD size, const BYTE *expected, DWORD expected_size);
/* signer's one authenticated attribute of type oid in *out (NULL when it
 * has none): 1, or 0 when it has more than one, which readers taking
 * different ones would disagree on. */
int single_auth_attribute(PCMSG_SIGNER_INFO signer, const char *oid, CRYPT_ATTRIBUTE **out);
/* Whether signer has exactly one message-digest authenticated attribute, of
 * one value, equal to the digest of data with signer's digest algorithm. */
int message_digest_matches(PCMSG_SIGNER_INFO signer, const BYTE *data, DWORD size);
/* Whether the first signer's message digest is the digest of m's content:
 * the signature over the authenticated attributes binds only them, and
 * through them the content. */
int content_bound(const signed_message *m);

/* ---- kt_file_verify_win_stamp.c ---- */

/* 0 when cert is an end entity that chains, at when (null: now) and with
 * extra as additional store, to a trusted root for usage, every certificate
 * of the chain that names usages allowing usage (or any), with a clean chain
 * status and the given chain policy satisfied; otherwise a non-zero status:
 * the chain's error bits, else the policy's error, else the failed call's. */
DWORD certificate_chain_status(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME *when, const char *usage,
                               LPCSTR policy);
/* 0 with the signing time of signer's first counter-signature when that
 * counter-signature verifies, has one signing time, and that time is
 * usable (see the stamp source); -1 otherwise. */
int verified_stamp_time(HCERTSTORE store, PCMSG_SIGNER_INFO signer, FILETIME *out);
/* GetTimestamp for a subject. */
int subject_timestamp(const kt_subject *subject, unsigned long long *out);
/* As subject_timestamp, but KT_STAMP_REFUSED when the trust provider's
 * counter-signer does not count. */
int subject_stamp(const kt_subject *subject, unsigned long long *out);

#endif
