/* Authenticode verification: the file's embedded signature (or, for the
 * operating system's own files, a catalog) must verify, name the expected
 * publisher and chain to a trusted root; the maker's own files must also
 * carry a time stamp no older than the kill date (kt_file_verify_win_stamp.c
 * reads it). WinTrust and Crypt32 do the trust work; this module builds the
 * requests, reads the answers and logs. */
#include "kt_file_verify_win_internal.h"

#include <softpub.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kt_log.h"

/* Capacity in wide characters, terminator included, so a name of up to 511 characters fits.
   compare_signer gives the narrow form twice as many bytes. */
#define NAME_UNITS 512
/* The one signer verify_by_catalog accepts. It is then also matched against the organisation in
   the catalog's own signing certificate, so both uses depend on this exact spelling. */
#define CATALOG_SIGNER "Microsoft Corporation"

/* Where a step's input is checked: its name and the lines of its records,
 * for an invalid input and (when not 0) for an unsupported type. */
typedef struct check_site {
    const char *function;
    int invalid_line;
    int type_line;
} check_site;

/* The steps' one input check: a path, a signer (unless the step takes none,
 * without_signer) and, where the step checks it, the Authenticode type.
 * Logs and notes why not. */
static int input_ok(const check_site *site, const kt_subject *subject, int without_signer, const char *signer,
                    int type)
{
    if (!kt_str_nonempty(subject->path) || (!without_signer && !kt_str_nonempty(signer))) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, site->function, site->invalid_line, "invalid input");
    } else if (site->type_line && type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, site->function, site->type_line, "unsupported signature type");
    } else {
        return 1;
    }
    verify_note(subject, KT_VERIFY_BAD_INPUT, 0, NULL);
    return 0;
}


static int signature_by_file(const kt_subject *subject, int type)
{
    static const check_site site = {"check_signature_by_file", 23, 27};
    const char *path = subject->path;
    if (!input_ok(&site, subject, 1, NULL, type))
        return -1;
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signature_by_file", 30, "checking signature by file (%s)", path);

    WINTRUST_FILE_INFO info;
    WINTRUST_DATA data;
    file_request(&data, &info, subject->wpath, subject->file, WTD_STATEACTION_IGNORE);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    if (verify_calls()->win_verify_trust(INVALID_HANDLE_VALUE, &action, &data) == 0)
        return 0;
    DWORD error = GetLastError();
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", 38, "unable to verify trust for [%s]: %u", path,
               (unsigned int)error);
    verify_note(subject, KT_VERIFY_SIGNATURE, error, NULL);
    return -1;
}

int check_signature_by_file(const char *path, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return signature_by_file(&subject, type);
}

/* The first catalog of the database that lists a file's hash, with what it
 * took to find it; released by catalog_release in the reverse order. */
typedef struct catalog_lookup {
    HCATADMIN admin;
    HANDLE file;
    BYTE *hash;
    wchar_t *tag;
    HCATINFO catalog;
    CATALOG_INFO info;
} catalog_lookup;

static void catalog_release(catalog_lookup *c)
{
    if (c->catalog)
        verify_calls()->cat_release_catalog(c->admin, c->catalog, 0);
    free(c->tag);
    free(c->hash);
    if (c->file != INVALID_HANDLE_VALUE)
        CloseHandle(c->file);
    if (c->admin)
        verify_calls()->cat_release_context(c->admin, 0);
}

/* 0 with c filled (release it either way), -1 when any step fails. */
static int catalog_find(const wchar_t *wpath, catalog_lookup *c)
{
    memset(c, 0, sizeof *c);
    c->file = INVALID_HANDLE_VALUE;
    if (!verify_calls()->cat_acquire_context(&c->admin, NULL, 0) || !c->admin)
        return -1;
    c->file = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                          OPEN_EXISTING, 0, NULL);
    if (c->file == INVALID_HANDLE_VALUE)
        return -1;
    DWORD size = 0;
    if (!verify_calls()->cat_calc_hash(c->file, &size, NULL, 0) || size == 0)
        return -1;
    c->hash = calloc(size, 1);
    if (!c->hash || !verify_calls()->cat_calc_hash(c->file, &size, c->hash, 0))
        return -1;
    c->tag = calloc(2 * (size_t)size + 1, sizeof *c->tag);
    if (!c->tag)
        return -1;
    wide_hex(c->hash, size, c->tag);
    c->catalog = verify_calls()->cat_enum_from_hash(c->admin, c->hash, size, 0, NULL);
    if (!c->catalog)
        return -1;
    c->info.cbStruct = sizeof c->info;
    if (!verify_calls()->cat_info_from_context(c->catalog, &c->info, 0))
        return -1;
    return 0;
}

static int signature_by_catalog(const kt_subject *subject, int type)
{
    static const check_site site = {"check_signature_by_catalog", 120, 124};
    const char *path = subject->path;
    if (!input_ok(&site, subject, 1, NULL, type))
        return -1;
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", 127, "checking signature by catalog (%s)",
               path);

    catalog_lookup c;
    int result = -1;
    if (catalog_find(subject->wpath, &c) == 0) {
        WINTRUST_CATALOG_INFO info;
        WINTRUST_DATA data;
        catalog_request(&data, &info, c.info.wszCatalogFile, c.tag, subject->wpath);
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        if (verify_calls()->win_verify_trust(NULL, &action, &data) == 0) {
            result = 0;
        } else {
            DWORD error = GetLastError();
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", 155,
                       "unable to verify trust for [%s]: %u", path, (unsigned int)error);
            verify_note(subject, KT_VERIFY_SIGNATURE, error, NULL);
        }
    }
    catalog_release(&c);
    return result;
}

int check_signature_by_catalog(const char *path, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return signature_by_catalog(&subject, type);
}

/* The signer's certificate must chain to a trusted root for code signing,
 * as of the signature's verified time stamp (now without one). WinVerifyTrust
 * checks this itself on Windows; Wine's skips it for certificates signed with
 * SHA-256, so it is checked here for every platform. */
static int signer_chain_trusted(const char *function, const kt_subject *subject, const signed_message *m,
                                PCCERT_CONTEXT cert)
{
    FILETIME stamp;
    const FILETIME *when = verified_stamp_time(m->store, m->signer, &stamp) == 0 ? &stamp : NULL;
    DWORD status = certificate_chain_status(cert, m->store, when, OID_CODE_SIGNING, CERT_CHAIN_POLICY_AUTHENTICODE);
    if (status == 0)
        return 0;
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 173, "signer's certificate chain not trusted (0x%08lx)",
               (unsigned long)status);
    verify_note(subject, KT_VERIFY_CHAIN, status, NULL);
    return -1;
}

/* The first signer must have signed the message's content (its message
 * digest is the content's), and its certificate must have the name signer,
 * byte for byte, and a name the ANSI code page represents exactly: its
 * simple display name, or with name_attribute the value of that subject
 * attribute, the subject's one attribute of that type (its one common name
 * for the display name), whole, without an embedded NUL; and it must chain
 * to a trusted root. */
static int compare_signer(const char *function, const kt_subject *subject, DWORD content, const char *signer,
                          const char *name_attribute)
{
    signed_message m;
    PCCERT_CONTEXT cert = NULL;
    int result = -1;

    int opened = message_open(function, subject, content, &m) == 0;
    if (opened && !content_bound(&m)) {
        /* Wine's crypt32 checks the signature over the authenticated
         * attributes but not that they name this content: a signer's
         * attributes moved onto other content would pass. */
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 197, "signed content does not match the signer's digest");
        verify_note(subject, KT_VERIFY_CONTENT, 0, NULL);
    } else if (opened) {
        cert = signer_certificate(m.store, m.signer);
        if (!cert) {
            DWORD error = GetLastError();
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 205, "CertFindCertificateInStore failed with (%d)", (int)error);
            verify_note(subject, KT_VERIFY_UNREADABLE, error, "CertFindCertificateInStore");
        } else {
            wchar_t wname[NAME_UNITS];
            memset(wname, 0, sizeof wname);
            DWORD count = name_attribute ? verify_calls()->get_name_string(cert, CERT_NAME_ATTR_TYPE, 0,
                                                                           (void *)name_attribute, wname, NAME_UNITS)
                                         : verify_calls()->get_name_string(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                                           NULL, wname, NAME_UNITS);
            int attributes = 0;
            if (count < 2 || count > NAME_UNITS) {
                DWORD error = GetLastError();
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 216, "CertGetNameString failed with (%d)", (int)error);
                verify_note(subject, error ? KT_VERIFY_UNREADABLE : KT_VERIFY_SIGNER_NO_NAME, error,
                            "CertGetNameString");
            } else if (wcsnlen(wname, count) != count - 1) {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 219, "signer name has an embedded NUL");
                verify_note(subject, KT_VERIFY_SIGNER_NUL, 0, NULL);
            } else if ((attributes = subject_attribute_count(cert, name_attribute ? name_attribute : szOID_COMMON_NAME)) !=
                       1) {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 222, "signer name is not the subject's one (%d found)",
                           attributes);
                verify_note(subject, KT_VERIFY_SIGNER_NAMES, 0, NULL);
            } else {
                char name[2 * NAME_UNITS];
                wchar_t back[NAME_UNITS];
                wname[NAME_UNITS - 1] = L'\0';
                kt_wide_to_str(name, wname, sizeof name);
                /* The narrow form must convert back to the very name: the
                 * code page's best fit would otherwise turn a look-alike
                 * (a full-width letter, an en space) into the expected
                 * signer. */
                kt_str_to_wide(back, name, NAME_UNITS);
                if (wcscmp(back, wname) == 0 && strcmp(name, signer) == 0) {
                    result = signer_chain_trusted(function, subject, &m, cert);
                } else {
                    kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 237, "signer comparison failed");
                    verify_note(subject, KT_VERIFY_SIGNER_NAME, 0, NULL);
                }
            }
        }
    }
    free(m.signer);
    if (cert)
        verify_calls()->free_certificate(cert);
    message_close(&m);
    return result;
}

static int signer_by_file(const kt_subject *subject, const char *signer, int type)
{
    static const check_site site = {"check_signer_by_file", 252, 256};
    const char *path = subject->path;
    if (!input_ok(&site, subject, 0, signer, type))
        return -1;
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signer_by_file", 259, "checking signer by file (%s):(%s)", path,
               signer);
    return compare_signer("check_signer_by_file", subject, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, signer, NULL);
}

int check_signer_by_file(const char *path, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return signer_by_file(&subject, signer, type);
}

/* The catalog that listed the file (the first that lists its hash, as in
 * check_signature_by_catalog) must be signed by signer: the organisation of
 * its first signer's certificate is compared. The system's catalogs are
 * signed by certificates named "Microsoft Windows" (and the like) whose
 * organisation is "Microsoft Corporation". */
static int signer_by_catalog(const kt_subject *subject, const char *signer, int type)
{
    static const check_site site = {"check_signer_by_catalog", 279, 283};
    const char *path = subject->path;
    if (!input_ok(&site, subject, 0, signer, type))
        return -1;
    catalog_lookup c;
    int result = -1;
    if (catalog_find(subject->wpath, &c) != 0) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", 291, "no catalog lists (%s)", path);
    } else {
        char catalog[KT_PATH_SIZE];
        c.info.wszCatalogFile[MAX_PATH - 1] = L'\0';
        kt_wide_to_str(catalog, c.info.wszCatalogFile, sizeof catalog);
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signer_by_catalog", 296, "checking signer by catalog (%s):(%s)",
                   catalog, signer);
        kt_subject catalog_file = {catalog, c.info.wszCatalogFile, INVALID_HANDLE_VALUE, subject->why};
        result = compare_signer("check_signer_by_catalog", &catalog_file, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, signer,
                                szOID_ORGANIZATION_NAME);
    }
    catalog_release(&c);
    return result;
}

int check_signer_by_catalog(const char *path, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return signer_by_catalog(&subject, signer, type);
}

static int subject_by_file(const kt_subject *subject, const char *signer, int type)
{
    static const check_site site = {"verify_by_file", 309, 0};
    if (!input_ok(&site, subject, 0, signer, type))
        return -1;
    int r = signature_by_file(subject, type);
    if (r == 0)
        r = signer_by_file(subject, signer, type);
    return r;
}

int verify_by_file(const char *path, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return subject_by_file(&subject, signer, type);
}

static int subject_by_catalog(const kt_subject *subject, const char *signer, int type)
{
    static const check_site site = {"verify_by_catalog", 328, 0};
    if (!input_ok(&site, subject, 0, signer, type))
        return -1;
    if (strcmp(signer, CATALOG_SIGNER) != 0)
        return -1;
    int r = signature_by_catalog(subject, type);
    if (r == 0)
        r = signer_by_catalog(subject, signer, type);
    return r;
}

int verify_by_catalog(const char *path, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return subject_by_catalog(&subject, signer, type);
}

/* The check of a subject whose reason is noted in subject->why. */
static int check_subject(const kt_subject *subject, const char *signer, int type, unsigned long long killdate)
{
    const char *path = subject->path;
    if (!kt_str_nonempty(path) || !signer) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "kt_file_verify_with_killdate", 343, "invalid input");
        verify_note(subject, KT_VERIFY_BAD_INPUT, 0, NULL);
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_file_verify_with_killdate", 346,
               "verifying file signature: file = [%s], signer = [%s], type = [%d]", path, signer, type);
    int accepted;
    if (subject_by_file(subject, signer, type) == 0) {
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_file_verify_with_killdate", 349, "file signature verified by file.");
        accepted = KT_VERIFY_OK;
    } else if (subject_by_catalog(subject, signer, type) == 0) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "kt_file_verify_with_killdate", 351,
                   "file signature verified by catalog.");
        accepted = KT_VERIFY_BY_CATALOG;
    } else {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", 354,
                   "unable to verify file signature: (%s)", path);
        return -1;
    }
    /* From here on the verdict is the stamp's alone. */
    kt_verify_reason verdict = {accepted, 0, NULL};
    int r = 0;
    if (strcmp(signer, verify_settings()->publisher) == 0) {
        unsigned long long stamp = 0;
        int stamped = subject_stamp(subject, &stamp);
        if (stamped != 0) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", 362,
                       "unable to get timestamp from file: (%s)", path);
            verdict.code = stamped == KT_STAMP_REFUSED ? KT_VERIFY_STAMP_REFUSED : KT_VERIFY_NO_STAMP;
            r = -1;
        } else if (stamp < killdate) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", 368, "timestamp expired for file: (%s).",
                       path);
            verdict.code = KT_VERIFY_KILL_DATE;
            r = -1;
        }
    }
    *subject->why = verdict;
    return r;
}

/* The check of subject, its reason published for kt_verify_last_reason and
 * copied to out (unless NULL). */
static int verify_subject(kt_subject subject, const char *signer, int type, unsigned long long killdate,
                          kt_verify_reason *out)
{
    kt_verify_reason why = {KT_VERIFY_OTHER, 0, NULL};
    subject.why = &why;
    int r = check_subject(&subject, signer, type, killdate);
    kt_verify_publish(&why);
    if (out)
        *out = why;
    return r;
}

int kt_file_verify_with_killdate(const char *path, const char *signer, int type, unsigned long long killdate)
{
    wchar_t wpath[KT_PATH_SIZE];
    return verify_subject(subject_by_path(path, wpath), signer, type, killdate, NULL);
}

int kt_file_verify_held(const char *path, HANDLE file, const char *signer, int type, kt_verify_reason *why)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    subject.file = file;
    return verify_subject(subject, signer, type, verify_settings()->default_killdate, why);
}

int kt_file_verify(const char *path, const char *signer, int type)
{
    return kt_file_verify_with_killdate(path, signer, type, verify_settings()->default_killdate);
}
