/* Authenticode verification: the file's embedded signature (or, for the
 * operating system's own files, a catalog) must verify and name the expected
 * publisher; the maker's own files must also carry a time stamp no older
 * than the kill date. WinTrust and Crypt32 do the trust work; this module
 * builds the requests, reads the answers and logs. */
#include "kt_trust_internal.h"

#include <softpub.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kt_log.h"

#ifndef KT_PUBLISHER_NAME
#error "KT_PUBLISHER_NAME (the maker's publisher name) is set by the build"
#endif
#ifndef KT_DEFAULT_KILLDATE
#error "KT_DEFAULT_KILLDATE (seconds since 1970 UTC) is set by the build"
#endif

#define SRC "kt_file_verify_win"
#define ENCODING (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)
#define PATH_UNITS 4096
#define NAME_UNITS 512
#define CATALOG_SIGNER "Microsoft Corporation"
#define OID_COUNTER_SIGNATURE "1.2.840.113549.1.9.6"
#define OID_SIGNING_TIME "1.2.840.113549.1.9.5"
#define OID_MESSAGE_DIGEST "1.2.840.113549.1.9.4"
#define OID_TIME_STAMPING "1.3.6.1.5.5.7.3.8"
#define UNIX_EPOCH_SECONDS 11644473600ULL

static const kt_verify_api g_real_api = {
    WinVerifyTrust,
    WinVerifyTrustEx,
    WTHelperProvDataFromStateData,
    WTHelperGetProvSignerFromChain,
    CryptCATAdminAcquireContext,
    CryptCATAdminCalcHashFromFileHandle,
    CryptCATAdminEnumCatalogFromHash,
    CryptCATCatalogInfoFromContext,
    CryptCATAdminReleaseCatalogContext,
    CryptCATAdminReleaseContext,
    CryptQueryObject,
    CryptMsgGetParam,
    CryptMsgClose,
    CertFindCertificateInStore,
    CertGetNameStringW,
    CertFreeCertificateContext,
    CertCloseStore,
    CryptDecodeObject,
};
static kt_verify_api g_api = g_real_api;

void kt_file_verify_set_api(const kt_verify_api *api)
{
    g_api = api ? *api : g_real_api;
}

const kt_verify_api *kt_file_verify_real_api(void)
{
    return &g_real_api;
}

const char *kt_file_verify_publisher(void)
{
    return KT_PUBLISHER_NAME;
}

unsigned long long kt_file_verify_default_killdate(void)
{
    return KT_DEFAULT_KILLDATE;
}

/* Times before 1970 count as 0 rather than wrapping to a huge value that
 * would pass any kill date. */
unsigned long long filetime_to_unix(const FILETIME *ft)
{
    unsigned long long t = ((unsigned long long)ft->dwHighDateTime << 32 | ft->dwLowDateTime) / 10000000ULL;
    return t < UNIX_EPOCH_SECONDS ? 0 : t - UNIX_EPOCH_SECONDS;
}

static HRESULT last_error_hresult(void)
{
    DWORD e = GetLastError();
    if ((LONG)e > 0)
        return (HRESULT)((e & 0xFFFF) | 0x80070000UL);
    /* A failed call that left no error must not read as success. */
    return e == 0 ? E_FAIL : (HRESULT)e;
}

static int nonempty(const char *s)
{
    return s && s[0] != '\0';
}

/* A trust request on a file, without state, or (state_action set) keeping
 * the provider's state in data->hWVTStateData. */
static void file_request(WINTRUST_DATA *data, WINTRUST_FILE_INFO *info, const wchar_t *wpath, DWORD state_action)
{
    memset(info, 0, sizeof *info);
    info->cbStruct = sizeof *info;
    info->pcwszFilePath = wpath;
    memset(data, 0, sizeof *data);
    data->cbStruct = sizeof *data;
    data->dwUIChoice = WTD_UI_NONE;
    data->fdwRevocationChecks = WTD_REVOKE_NONE;
    data->dwUnionChoice = WTD_CHOICE_FILE;
    data->pFile = info;
    data->dwStateAction = state_action;
    data->dwProvFlags = WTD_REVOCATION_CHECK_NONE;
}

int check_signature_by_file(const char *path, int type)
{
    if (!nonempty(path)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", __LINE__, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", __LINE__, "unsupported signature type");
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signature_by_file", __LINE__, "checking signature by file (%s)", path);

    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
    WINTRUST_FILE_INFO info;
    WINTRUST_DATA data;
    file_request(&data, &info, wpath, WTD_STATEACTION_IGNORE);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    if (g_api.win_verify_trust(INVALID_HANDLE_VALUE, &action, &data) == 0)
        return 0;
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_file", __LINE__, "unable to verify trust for [%s]: %u", path,
               (unsigned int)GetLastError());
    return -1;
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
        g_api.cat_release_catalog(c->admin, c->catalog, 0);
    free(c->tag);
    free(c->hash);
    if (c->file != INVALID_HANDLE_VALUE)
        CloseHandle(c->file);
    if (c->admin)
        g_api.cat_release_context(c->admin, 0);
}

/* 0 with c filled (release it either way), -1 when any step fails. */
static int catalog_find(const wchar_t *wpath, catalog_lookup *c)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";

    memset(c, 0, sizeof *c);
    c->file = INVALID_HANDLE_VALUE;
    if (!g_api.cat_acquire_context(&c->admin, NULL, 0) || !c->admin)
        return -1;
    c->file = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                          OPEN_EXISTING, 0, NULL);
    if (c->file == INVALID_HANDLE_VALUE)
        return -1;
    DWORD size = 0;
    if (!g_api.cat_calc_hash(c->file, &size, NULL, 0) || size == 0)
        return -1;
    c->hash = calloc(size, 1);
    if (!c->hash || !g_api.cat_calc_hash(c->file, &size, c->hash, 0))
        return -1;
    c->tag = calloc(2 * (size_t)size + 1, sizeof *c->tag);
    if (!c->tag)
        return -1;
    for (DWORD i = 0; i < size; i++) {
        c->tag[2 * i] = hex[c->hash[i] >> 4];
        c->tag[2 * i + 1] = hex[c->hash[i] & 0xF];
    }
    c->catalog = g_api.cat_enum_from_hash(c->admin, c->hash, size, 0, NULL);
    if (!c->catalog)
        return -1;
    c->info.cbStruct = sizeof c->info;
    if (!g_api.cat_info_from_context(c->catalog, &c->info, 0))
        return -1;
    return 0;
}

int check_signature_by_catalog(const char *path, int type)
{
    if (!nonempty(path)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", __LINE__, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", __LINE__, "unsupported signature type");
        return -1;
    }
    kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", __LINE__, "checking signature by catalog (%s)",
               path);

    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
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
        if (g_api.win_verify_trust(NULL, &action, &data) == 0)
            result = 0;
        else
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signature_by_catalog", __LINE__,
                       "unable to verify trust for [%s]: %u", path, (unsigned int)GetLastError());
    }
    catalog_release(&c);
    return result;
}

/* The signed message embedded in (or making up) a file, and its first
 * signer's information. */
typedef struct signed_message {
    HCERTSTORE store;
    HCRYPTMSG msg;
    PCMSG_SIGNER_INFO signer;
} signed_message;

/* Closes the store, then the message; the callers free the signer's
 * information first, before what they took from it. */
static void message_close(signed_message *m)
{
    if (m->store)
        g_api.close_store(m->store, 0);
    if (m->msg)
        g_api.msg_close(m->msg);
}

/* 0 with m filled, -1 after logging why under function's name; free
 * m->signer and close m either way. */
static int message_open(const char *function, const wchar_t *wpath, DWORD content, signed_message *m)
{
    memset(m, 0, sizeof *m);
    DWORD encoding = 0, content_type = 0, format_type = 0;
    if (!g_api.query_object(CERT_QUERY_OBJECT_FILE, wpath, content, CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding,
                            &content_type, &format_type, &m->store, &m->msg, NULL)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "CryptQueryObject failed with (%d)", (int)GetLastError());
        return -1;
    }
    DWORD size = 0;
    if (!g_api.msg_get_param(m->msg, CMSG_SIGNER_INFO_PARAM, 0, NULL, &size)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "CryptMsgGetParam failed with (%d)", (int)GetLastError());
        return -1;
    }
    m->signer = calloc(size ? size : 1, 1);
    if (!m->signer) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "Memory allocation failure");
        return -1;
    }
    if (!g_api.msg_get_param(m->msg, CMSG_SIGNER_INFO_PARAM, 0, m->signer, &size)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "CryptMsgGetParam failed with (%d)", (int)GetLastError());
        return -1;
    }
    return 0;
}

/* The first signer's certificate must have the name signer, byte for byte,
 * and a name the ANSI code page represents exactly: its simple display name,
 * or with name_attribute the value of that subject attribute. */
static int compare_signer(const char *function, const wchar_t *wpath, DWORD content, const char *signer,
                          const char *name_attribute)
{
    signed_message m;
    PCCERT_CONTEXT cert = NULL;
    int result = -1;

    if (message_open(function, wpath, content, &m) == 0) {
        CERT_INFO issuer_serial;
        memset(&issuer_serial, 0, sizeof issuer_serial);
        issuer_serial.Issuer = m.signer->Issuer;
        issuer_serial.SerialNumber = m.signer->SerialNumber;
        cert = g_api.find_certificate(m.store, ENCODING, 0, CERT_FIND_SUBJECT_CERT, &issuer_serial, NULL);
        if (!cert) {
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "CertFindCertificateInStore failed with (%d)",
                       (int)GetLastError());
        } else {
            wchar_t wname[NAME_UNITS];
            memset(wname, 0, sizeof wname);
            DWORD count = name_attribute ? g_api.get_name_string(cert, CERT_NAME_ATTR_TYPE, 0,
                                                                 (void *)name_attribute, wname, NAME_UNITS)
                                         : g_api.get_name_string(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, NULL,
                                                                 wname, NAME_UNITS);
            if (count < 2 || count > NAME_UNITS) {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "CertGetNameString failed with (%d)",
                           (int)GetLastError());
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
                    result = 0;
                else
                    kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, __LINE__, "signer comparison failed");
            }
        }
    }
    free(m.signer);
    if (cert)
        g_api.free_certificate(cert);
    message_close(&m);
    return result;
}

int check_signer_by_file(const char *path, const char *signer, int type)
{
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_file", __LINE__, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_file", __LINE__, "unsupported signature type");
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signer_by_file", __LINE__, "checking signer by file (%s):(%s)", path,
               signer);
    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
    return compare_signer("check_signer_by_file", wpath, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, signer, NULL);
}

/* The catalog that listed the file (the first that lists its hash, as in
 * check_signature_by_catalog) must be signed by signer: the organisation of
 * its first signer's certificate is compared. The system's catalogs are
 * signed by certificates named "Microsoft Windows" (and the like) whose
 * organisation is "Microsoft Corporation". */
int check_signer_by_catalog(const char *path, const char *signer, int type)
{
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", __LINE__, "invalid input");
        return -1;
    }
    if (type != KT_SIG_TYPE_AUTHENTICODE) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", __LINE__, "unsupported signature type");
        return -1;
    }
    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
    catalog_lookup c;
    int result = -1;
    if (catalog_find(wpath, &c) != 0) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "check_signer_by_catalog", __LINE__, "no catalog lists (%s)", path);
    } else {
        char catalog[PATH_UNITS];
        c.info.wszCatalogFile[MAX_PATH - 1] = L'\0';
        kt_wide_to_str(catalog, c.info.wszCatalogFile, sizeof catalog);
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "check_signer_by_catalog", __LINE__, "checking signer by catalog (%s):(%s)",
                   catalog, signer);
        result = compare_signer("check_signer_by_catalog", c.info.wszCatalogFile, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                                signer, szOID_ORGANIZATION_NAME);
    }
    catalog_release(&c);
    return result;
}

int verify_by_file(const char *path, const char *signer, int type)
{
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "verify_by_file", __LINE__, "invalid input");
        return -1;
    }
    int r = check_signature_by_file(path, type);
    if (r == 0)
        r = check_signer_by_file(path, signer, type);
    return r;
}

int verify_by_catalog(const char *path, const char *signer, int type)
{
    if (!nonempty(path) || !nonempty(signer)) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "verify_by_catalog", __LINE__, "invalid input");
        return -1;
    }
    if (strcmp(signer, CATALOG_SIGNER) != 0)
        return -1;
    int r = check_signature_by_catalog(path, type);
    if (r == 0)
        r = check_signer_by_catalog(path, signer, type);
    return r;
}

/* Whether a certificate may sign time stamps: its extended key usage
 * extension names time stamping. */
static int has_time_stamping_usage(PCCERT_CONTEXT cert)
{
    DWORD size = 0;
    int found = 0;
    if (!cert || !CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, NULL, &size) || size == 0)
        return 0;
    CERT_ENHKEY_USAGE *usage = calloc(size, 1);
    if (usage && CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size))
        for (DWORD i = 0; i < usage->cUsageIdentifier && !found; i++)
            found = usage->rgpszUsageIdentifier[i] && strcmp(usage->rgpszUsageIdentifier[i], OID_TIME_STAMPING) == 0;
    free(usage);
    return found;
}

/* The provider's counter-signer counts only when the provider verified it
 * and its certificate is one for time stamps. */
static int counter_signer_trusted(const CRYPT_PROVIDER_SGNR *counter)
{
    return counter->dwError == 0 && counter->csCertChain > 0 && counter->pasCertChain &&
           has_time_stamping_usage(counter->pasCertChain[0].pCert);
}

/* Length of the DER element at p (tag, length and content) within size
 * bytes; 0 when it is malformed or runs past size. */
static DWORD der_element(const BYTE *p, DWORD size)
{
    if (size < 2)
        return 0;
    DWORD header = 2, length = p[1];
    if (length & 0x80) {
        DWORD count = length & 0x7F;
        if (count == 0 || count > 4 || size < 2 + count)
            return 0;
        length = 0;
        for (DWORD i = 0; i < count; i++)
            length = length << 8 | p[2 + i];
        header += count;
    }
    return length <= size - header ? header + length : 0;
}

/* The signed attributes of an encoded signer information as they were
 * signed: the [0] element (after version, issuer and serial, digest
 * algorithm) with the SET tag. Points into encoded; 0 when absent. */
static DWORD signed_attributes(const BYTE *encoded, DWORD size, const BYTE **out)
{
    DWORD all = encoded ? der_element(encoded, size) : 0;
    if (all == 0 || encoded[0] != 0x30)
        return 0;
    /* The content starts after the outer header. */
    DWORD header = (encoded[1] & 0x80) ? 2 + (encoded[1] & 0x7F) : 2;
    const BYTE *p = encoded + header, *end = encoded + all;
    for (int skip = 0; skip < 3; skip++) {
        DWORD n = der_element(p, (DWORD)(end - p));
        if (n == 0)
            return 0;
        p += n;
    }
    DWORD n = p < end ? der_element(p, (DWORD)(end - p)) : 0;
    if (n == 0 || p[0] != 0xA0)
        return 0;
    *out = p;
    return n;
}

/* Whether hash (of the given algorithm) over data equals expected. */
static int digest_matches(HCRYPTPROV prov, ALG_ID alg, const BYTE *data, DWORD size, const BYTE *expected,
                          DWORD expected_size)
{
    HCRYPTHASH hash = 0;
    BYTE value[64];
    DWORD value_size = sizeof value;
    int ok = CryptCreateHash(prov, alg, 0, 0, &hash) && CryptHashData(hash, data, size, 0) &&
             CryptGetHashParam(hash, HP_HASHVAL, value, &value_size, 0) && value_size == expected_size &&
             memcmp(value, expected, value_size) == 0;
    if (hash)
        CryptDestroyHash(hash);
    return ok;
}

/* Verifies a legacy counter-signature (counter, decoded from encoded, the
 * value of signer's counter-signature attribute): its signature must verify
 * under the certificate it names, found in the message's store, over its
 * signed attributes, whose message digest must be the digest of signer's
 * encrypted digest (or, without signed attributes, directly over that
 * digest); and that certificate must be one for time stamps. Crypt32's
 * CryptMsgVerifyCountersignatureEncoded(Ex) would do the first part, but
 * Wine's are stubs that always fail, so the check is made here through
 * CryptoAPI. */
static int counter_signature_verifies(HCERTSTORE store, PCMSG_SIGNER_INFO signer, const CRYPT_DATA_BLOB *encoded,
                                      PCMSG_SIGNER_INFO counter)
{
    if (!encoded)
        return 0;
    CERT_INFO issuer_serial;
    memset(&issuer_serial, 0, sizeof issuer_serial);
    issuer_serial.Issuer = counter->Issuer;
    issuer_serial.SerialNumber = counter->SerialNumber;
    PCCERT_CONTEXT cert = g_api.find_certificate(store, ENCODING, 0, CERT_FIND_SUBJECT_CERT, &issuer_serial, NULL);
    if (!cert)
        return 0;
    int ok = 0;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BYTE *reversed = NULL;
    ALG_ID alg = counter->HashAlgorithm.pszObjId ? CertOIDToAlgId(counter->HashAlgorithm.pszObjId) : 0;
    if (!has_time_stamping_usage(cert) || GET_ALG_CLASS(alg) != ALG_CLASS_HASH ||
        !CryptAcquireContextW(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        goto done;

    const BYTE *signed_data = signer->EncryptedHash.pbData;
    DWORD signed_size = signer->EncryptedHash.cbData;
    BYTE *attributes = NULL;
    if (counter->AuthAttrs.cAttr > 0) {
        /* The message digest attribute binds the stamp to this signature. */
        CRYPT_ATTRIBUTE *digest = NULL;
        for (DWORD i = 0; i < counter->AuthAttrs.cAttr && !digest; i++)
            if (counter->AuthAttrs.rgAttr[i].pszObjId &&
                strcmp(counter->AuthAttrs.rgAttr[i].pszObjId, OID_MESSAGE_DIGEST) == 0 &&
                counter->AuthAttrs.rgAttr[i].cValue == 1)
                digest = &counter->AuthAttrs.rgAttr[i];
        BYTE value[sizeof(CRYPT_DATA_BLOB) + 64];
        DWORD value_size = sizeof value;
        const BYTE *raw = NULL;
        DWORD raw_size = signed_attributes(encoded->pbData, encoded->cbData, &raw);
        if (!digest || raw_size == 0 ||
            !CryptDecodeObject(ENCODING, X509_OCTET_STRING, digest->rgValue[0].pbData, digest->rgValue[0].cbData, 0,
                               value, &value_size))
            goto done;
        const CRYPT_DATA_BLOB *expected = (const CRYPT_DATA_BLOB *)value;
        if (!digest_matches(prov, alg, signer->EncryptedHash.pbData, signer->EncryptedHash.cbData, expected->pbData,
                            expected->cbData))
            goto done;
        /* Signed as a SET, not under the implicit [0] tag it is stored with. */
        attributes = malloc(raw_size);
        if (!attributes)
            goto done;
        memcpy(attributes, raw, raw_size);
        attributes[0] = 0x31;
        signed_data = attributes;
        signed_size = raw_size;
    }
    /* CryptoAPI takes the signature least significant byte first. */
    reversed = malloc(counter->EncryptedHash.cbData ? counter->EncryptedHash.cbData : 1);
    if (reversed) {
        for (DWORD i = 0; i < counter->EncryptedHash.cbData; i++)
            reversed[i] = counter->EncryptedHash.pbData[counter->EncryptedHash.cbData - 1 - i];
        ok = CryptImportPublicKeyInfo(prov, ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key) &&
             CryptCreateHash(prov, alg, 0, 0, &hash) && CryptHashData(hash, signed_data, signed_size, 0) &&
             CryptVerifySignatureW(hash, reversed, counter->EncryptedHash.cbData, key, NULL, 0);
    }
    free(attributes);

done:
    free(reversed);
    if (hash)
        CryptDestroyHash(hash);
    if (key)
        CryptDestroyKey(key);
    if (prov)
        CryptReleaseContext(prov, 0);
    g_api.free_certificate(cert);
    return ok;
}

/* The encoded value of the signer's first counter-signature attribute, as
 * FindCounterSigner takes it. */
static const CRYPT_DATA_BLOB *counter_signature_value(PCMSG_SIGNER_INFO signer)
{
    for (DWORD i = 0; i < signer->UnauthAttrs.cAttr; i++) {
        CRYPT_ATTRIBUTE *attr = &signer->UnauthAttrs.rgAttr[i];
        if (attr->pszObjId && strcmp(attr->pszObjId, OID_COUNTER_SIGNATURE) == 0)
            return attr->cValue > 0 ? &attr->rgValue[0] : NULL;
    }
    return NULL;
}

/* The primary method: the trust provider's first counter-signer. The time
 * is counted in UTC, as the kill date and the fallback count it. */
int GetTimestampFromFileSignature(const char *path, unsigned long long *out)
{
    if (!nonempty(path) || !out)
        return -1;
    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
    WINTRUST_FILE_INFO info;
    WINTRUST_DATA data;
    file_request(&data, &info, wpath, WTD_STATEACTION_VERIFY);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    int result = -1;

    HRESULT hr = g_api.win_verify_trust_ex(INVALID_HANDLE_VALUE, &action, &data);
    if (hr != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "GetTimestampFromFileSignature", __LINE__,
                   "unable to verify trust for [%s]: %u", path, (unsigned int)GetLastError());
    } else {
        CRYPT_PROVIDER_DATA *prov = g_api.prov_data_from_state(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR *signer = prov ? g_api.prov_signer_from_chain(prov, 0, FALSE, 0) : NULL;
        if (!prov) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "GetTimestampFromFileSignature", __LINE__,
                       "unable to get Data using WTHelperProvDataFromStateData for [%s]", path);
        } else if (!signer) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "GetTimestampFromFileSignature", __LINE__,
                       "unable to get signer from chain for [%s]", path);
        } else if (signer->csCounterSigners > 0 && signer->pasCounterSigners &&
                   counter_signer_trusted(&signer->pasCounterSigners[0])) {
            *out = filetime_to_unix(&signer->pasCounterSigners[0].sftVerifyAsOf);
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignature", __LINE__, "timestamp for (%s) - %llu",
                       path, *out);
            result = 0;
        }
    }
    /* A failed verification can leave state behind too. */
    if (hr == 0 || data.hWVTStateData) {
        DWORD saved = GetLastError();
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        g_api.win_verify_trust_ex(INVALID_HANDLE_VALUE, &action, &data);
        SetLastError(saved);
    }
    return result;
}

HRESULT FindCounterSigner(PCMSG_SIGNER_INFO signer, PCMSG_SIGNER_INFO *out)
{
    if (!signer || !out)
        return E_INVALIDARG;
    *out = NULL;
    for (DWORD i = 0; i < signer->UnauthAttrs.cAttr; i++) {
        CRYPT_ATTRIBUTE *attr = &signer->UnauthAttrs.rgAttr[i];
        if (!attr->pszObjId || strcmp(attr->pszObjId, OID_COUNTER_SIGNATURE) != 0)
            continue;
        if (attr->cValue == 0)
            return E_FAIL;
        DWORD size = 0;
        if (!g_api.decode_object(ENCODING, PKCS7_SIGNER_INFO, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                                 NULL, &size))
            return last_error_hresult();
        PCMSG_SIGNER_INFO block = calloc(size ? size : 1, 1);
        if (!block)
            return E_OUTOFMEMORY;
        if (!g_api.decode_object(ENCODING, PKCS7_SIGNER_INFO, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                                 block, &size)) {
            HRESULT hr = last_error_hresult();
            free(block);
            return hr;
        }
        *out = block;
        return 0;
    }
    return 0;
}

HRESULT ReadSigningTime(PCMSG_SIGNER_INFO counter_signer, unsigned long long *out)
{
    if (!counter_signer || !out)
        return E_INVALIDARG;
    for (DWORD i = 0; i < counter_signer->AuthAttrs.cAttr; i++) {
        CRYPT_ATTRIBUTE *attr = &counter_signer->AuthAttrs.rgAttr[i];
        if (!attr->pszObjId || strcmp(attr->pszObjId, OID_SIGNING_TIME) != 0)
            continue;
        if (attr->cValue == 0)
            return E_FAIL;
        FILETIME ft;
        DWORD size = sizeof ft;
        if (!g_api.decode_object(ENCODING, OID_SIGNING_TIME, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0, &ft,
                                 &size))
            return last_error_hresult();
        *out = filetime_to_unix(&ft);
        return 0;
    }
    return 0;
}

int GetTimestampFromFileSignatureByOID(const char *path, unsigned long long *out)
{
    if (!path || !out) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", __LINE__, "invalid input");
        return -1;
    }
    wchar_t wpath[PATH_UNITS];
    kt_str_to_wide(wpath, path, PATH_UNITS);
    signed_message m;
    PCMSG_SIGNER_INFO counter_signer = NULL;
    int r = -1;
    if (message_open("GetTimestampFromFileSignatureByOID", wpath, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, &m) ==
        0) {
        r = FindCounterSigner(m.signer, &counter_signer);
        /* A counter-signature whose own signature fails, or that a
         * certificate not meant for time stamps made, is no time stamp. */
        if (r == 0 && counter_signer &&
            !counter_signature_verifies(m.store, m.signer, counter_signature_value(m.signer), counter_signer)) {
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", __LINE__,
                       "counter-signature not verified (%s)", path);
            r = -1;
        }
        if (r == 0) {
            unsigned long long stamp = 0;
            r = ReadSigningTime(counter_signer, &stamp);
            if (r == 0)
                *out = stamp;
        }
    }
    free(m.signer);
    free(counter_signer);
    message_close(&m);
    return r;
}

int GetTimestamp(const char *path, unsigned long long *out)
{
    if (GetTimestampFromFileSignature(path, out) == 0)
        return 0;
    kt_log_msg(KT_LOG_WARN, 0, SRC, "GetTimestamp", __LINE__, "Falling back to old method to get timestamp for (%s)",
               path);
    return GetTimestampFromFileSignatureByOID(path, out);
}

int kt_file_verify_with_killdate(const char *path, const char *signer, int type, unsigned long long killdate)
{
    if (!nonempty(path) || !signer) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "kt_file_verify_with_killdate", __LINE__, "invalid input");
        return -1;
    }
    kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_file_verify_with_killdate", __LINE__,
               "verifying file signature: file = [%s], signer = [%s], type = [%d]", path, signer, type);
    if (verify_by_file(path, signer, type) == 0) {
        kt_log_msg(KT_LOG_TRACE, 0, SRC, "kt_file_verify_with_killdate", __LINE__, "file signature verified by file.");
    } else if (verify_by_catalog(path, signer, type) == 0) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "kt_file_verify_with_killdate", __LINE__,
                   "file signature verified by catalog.");
    } else {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", __LINE__,
                   "unable to verify file signature: (%s)", path);
        return -1;
    }
    if (strcmp(signer, KT_PUBLISHER_NAME) != 0)
        return 0;
    unsigned long long stamp = 0;
    if (GetTimestamp(path, &stamp) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", __LINE__,
                   "unable to get timestamp from file: (%s)", path);
        return -1;
    }
    if (stamp >= killdate)
        return 0;
    kt_log_msg(KT_LOG_ERROR, 0, SRC, "kt_file_verify_with_killdate", __LINE__, "timestamp expired for file: (%s).",
               path);
    return -1;
}

int kt_file_verify(const char *path, const char *signer, int type)
{
    return kt_file_verify_with_killdate(path, signer, type, KT_DEFAULT_KILLDATE);
}
