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

#define NAME_UNITS 512
#define CATALOG_SIGNER "Microsoft Corporation"

static int signature_by_file(const kt_subject *subject, int type)
{
    const char *path = subject->path;
    if (!nonempty(path)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", 23, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", 27, "unsupported signature type");
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signature_by_file", 30, "checking signature by file (%s)", path);

    WINTRUST_FILE_INFO info;
    WINTRUST_DATA data;
    file_request(&data, &info, subject->wpath, subject->file, WTD_STATEACTION_IGNORE);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    if (kt_verify_calls.win_verify_trust(INVALID_HANDLE_VALUE, &action, &data) == 0)
        return 0;
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", 38, "unable to verify trust for [%s]: %u", path,
               (unsigned int)GetLastError());
    return -1;
}

/* A subject read by its path. */
static kt_subject by_path(const char *path, wchar_t wpath[KT_PATH_SIZE])
{
    kt_subject subject = {path, wpath, INVALID_HANDLE_VALUE};
    if (path)
        kt_str_to_wide(wpath, path, KT_PATH_SIZE);
    return subject;
}

int check_signature_by_file(const char *path, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = by_path(path, wpath);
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
        kt_verify_calls.cat_release_catalog(c->admin, c->catalog, 0);
    free(c->tag);
    free(c->hash);
    if (c->file != INVALID_HANDLE_VALUE)
        CloseHandle(c->file);
    if (c->admin)
        kt_verify_calls.cat_release_context(c->admin, 0);
}

/* 0 with c filled (release it either way), -1 when any step fails. */
static int catalog_find(const wchar_t *wpath, catalog_lookup *c)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";

    memset(c, 0, sizeof *c);
    c->file = INVALID_HANDLE_VALUE;
    if (!kt_verify_calls.cat_acquire_context(&c->admin, NULL, 0) || !c->admin)
        return -1;
    c->file = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                          OPEN_EXISTING, 0, NULL);
    if (c->file == INVALID_HANDLE_VALUE)
        return -1;
    DWORD size = 0;
    if (!kt_verify_calls.cat_calc_hash(c->file, &size, NULL, 0) || size == 0)
        return -1;
    c->hash = calloc(size, 1);
    if (!c->hash || !kt_verify_calls.cat_calc_hash(c->file, &size, c->hash, 0))
        return -1;
    c->tag = calloc(2 * (size_t)size + 1, sizeof *c->tag);
    if (!c->tag)
        return -1;
    for (DWORD i = 0; i < size; i++) {
        c->tag[2 * i] = hex[c->hash[i] >> 4];
        c->tag[2 * i + 1] = hex[c->hash[i] & 0xF];
    }
    c->catalog = kt_verify_calls.cat_enum_from_hash(c->admin, c->hash, size, 0, NULL);
    if (!c->catalog)
        return -1;
    c->info.cbStruct = sizeof c->info;
    if (!kt_verify_calls.cat_info_from_context(c->catalog, &c->info, 0))
        return -1;
    return 0;
}

int check_signature_by_catalog(const char *path, int type)
{
    if (!nonempty(path)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", 120, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", 124, "unsupported signature type");
        return -1;
    }
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", 127, "checking signature by catalog (%s)",
               path);

    wchar_t wpath[KT_PATH_SIZE];
    kt_str_to_wide(wpath, path, KT_PATH_SIZE);
    catalog_lookup c;
    int result = -1;
    if (catalog_find(wpath, &c) == 0) {
        WINTRUST_CATALOG_INFO info;
        memset(&info, 0, sizeof info);
        info.cbStruct = sizeof info;
        info.dwCatalogVersion = 0;
        info.pcwszCatalogFilePath = c.info.wszCatalogFile;
        info.pcwszMemberTag = c.tag;
        info.pcwszMemberFilePath = wpath;
        WINTRUST_DATA data;
        memset(&data, 0, sizeof data);
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_CATALOG;
        data.pCatalog = &info;
        data.dwStateAction = WTD_STATEACTION_IGNORE;
        data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        if (kt_verify_calls.win_verify_trust(NULL, &action, &data) == 0)
            result = 0;
        else
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", 155,
                       "unable to verify trust for [%s]: %u", path, (unsigned int)GetLastError());
    }
    catalog_release(&c);
    return result;
}

/* The signer's certificate must chain to a trusted root for code signing,
 * as of the signature's verified time stamp (now without one). WinVerifyTrust
 * checks this itself on Windows; Wine's skips it for certificates signed with
 * SHA-256, so it is checked here for every platform. */
static int signer_chain_trusted(const char *function, const signed_message *m, PCCERT_CONTEXT cert)
{
    FILETIME stamp;
    const FILETIME *when = verified_stamp_time(m->store, m->signer, &stamp) == 0 ? &stamp : NULL;
    DWORD status = certificate_chain_status(cert, m->store, when, OID_CODE_SIGNING, CERT_CHAIN_POLICY_AUTHENTICODE);
    if (status == 0)
        return 0;
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 173, "signer's certificate chain not trusted (0x%08lx)",
               (unsigned long)status);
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
    } else if (opened) {
        CERT_INFO issuer_serial;
        memset(&issuer_serial, 0, sizeof issuer_serial);
        issuer_serial.Issuer = m.signer->Issuer;
        issuer_serial.SerialNumber = m.signer->SerialNumber;
        cert = kt_verify_calls.find_certificate(m.store, ENCODING, 0, CERT_FIND_SUBJECT_CERT, &issuer_serial, NULL);
        if (!cert) {
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 205, "CertFindCertificateInStore failed with (%d)",
                       (int)GetLastError());
        } else {
            wchar_t wname[NAME_UNITS];
            memset(wname, 0, sizeof wname);
            DWORD count = name_attribute ? kt_verify_calls.get_name_string(cert, CERT_NAME_ATTR_TYPE, 0,
                                                                           (void *)name_attribute, wname, NAME_UNITS)
                                         : kt_verify_calls.get_name_string(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                                           NULL, wname, NAME_UNITS);
            int attributes = 0;
            if (count < 2 || count > NAME_UNITS) {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 216, "CertGetNameString failed with (%d)",
                           (int)GetLastError());
            } else if (wcsnlen(wname, count) != count - 1) {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 219, "signer name has an embedded NUL");
            } else if ((attributes = subject_attribute_count(cert, name_attribute ? name_attribute : szOID_COMMON_NAME)) !=
                       1) {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 222, "signer name is not the subject's one (%d found)",
                           attributes);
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
                if (wcscmp(back, wname) == 0 && strcmp(name, signer) == 0)
                    result = signer_chain_trusted(function, &m, cert);
                else
                    kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 237, "signer comparison failed");
            }
        }
    }
    free(m.signer);
    if (cert)
        kt_verify_calls.free_certificate(cert);
    message_close(&m);
    return result;
}

static int signer_by_file(const kt_subject *subject, const char *signer, int type)
{
    const char *path = subject->path;
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_file", 252, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_file", 256, "unsupported signature type");
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signer_by_file", 259, "checking signer by file (%s):(%s)", path,
               signer);
    return compare_signer("check_signer_by_file", subject, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, signer, NULL);
}

int check_signer_by_file(const char *path, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = by_path(path, wpath);
    return signer_by_file(&subject, signer, type);
}

/* The catalog that listed the file (the first that lists its hash, as in
 * check_signature_by_catalog) must be signed by signer: the organisation of
 * its first signer's certificate is compared. The system's catalogs are
 * signed by certificates named "Microsoft Windows" (and the like) whose
 * organisation is "Microsoft Corporation". */
int check_signer_by_catalog(const char *path, const char *signer, int type)
{
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", 279, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", 283, "unsupported signature type");
        return -1;
    }
    wchar_t wpath[KT_PATH_SIZE];
    kt_str_to_wide(wpath, path, KT_PATH_SIZE);
    catalog_lookup c;
    int result = -1;
    if (catalog_find(wpath, &c) != 0) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", 291, "no catalog lists (%s)", path);
    } else {
        char catalog[KT_PATH_SIZE];
        c.info.wszCatalogFile[MAX_PATH - 1] = L'\0';
        kt_wide_to_str(catalog, c.info.wszCatalogFile, sizeof catalog);
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signer_by_catalog", 296, "checking signer by catalog (%s):(%s)",
                   catalog, signer);
        kt_subject catalog_file = {catalog, c.info.wszCatalogFile, INVALID_HANDLE_VALUE};
        result = compare_signer("check_signer_by_catalog", &catalog_file, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, signer,
                                szOID_ORGANIZATION_NAME);
    }
    catalog_release(&c);
    return result;
}

static int subject_by_file(const kt_subject *subject, const char *signer, int type)
{
    if (!nonempty(subject->path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "verify_by_file", 309, "invalid input");
        return -1;
    }
    int r = signature_by_file(subject, type);
    if (r == 0)
        r = signer_by_file(subject, signer, type);
    return r;
}

int verify_by_file(const char *path, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = by_path(path, wpath);
    return subject_by_file(&subject, signer, type);
}

int verify_by_catalog(const char *path, const char *signer, int type)
{
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "verify_by_catalog", 328, "invalid input");
        return -1;
    }
    if (strcmp(signer, CATALOG_SIGNER) != 0)
        return -1;
    int r = check_signature_by_catalog(path, type);
    if (r == 0)
        r = check_signer_by_catalog(path, signer, type);
    return r;
}

static int verify_subject(const kt_subject *subject, const char *signer, int type, unsigned long long killdate)
{
    const char *path = subject->path;
    if (!nonempty(path) || !signer) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "kt_file_verify_with_killdate", 343, "invalid input");
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_file_verify_with_killdate", 346,
               "verifying file signature: file = [%s], signer = [%s], type = [%d]", path, signer, type);
    if (subject_by_file(subject, signer, type) == 0) {
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_file_verify_with_killdate", 349, "file signature verified by file.");
    } else if (verify_by_catalog(path, signer, type) == 0) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "kt_file_verify_with_killdate", 351,
                   "file signature verified by catalog.");
    } else {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", 354,
                   "unable to verify file signature: (%s)", path);
        return -1;
    }
    if (strcmp(signer, kt_verify_calls.publisher) != 0)
        return 0;
    unsigned long long stamp = 0;
    if (subject_timestamp(subject, &stamp) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", 362,
                   "unable to get timestamp from file: (%s)", path);
        return -1;
    }
    if (stamp >= killdate)
        return 0;
    kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", 368, "timestamp expired for file: (%s).",
               path);
    return -1;
}

int kt_file_verify_with_killdate(const char *path, const char *signer, int type, unsigned long long killdate)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = by_path(path, wpath);
    return verify_subject(&subject, signer, type, killdate);
}

int kt_file_verify_held(const char *path, HANDLE file, const char *signer, int type)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = by_path(path, wpath);
    subject.file = file;
    return verify_subject(&subject, signer, type, kt_verify_calls.default_killdate);
}

int kt_file_verify(const char *path, const char *signer, int type)
{
    return kt_file_verify_with_killdate(path, signer, type, kt_verify_calls.default_killdate);
}
