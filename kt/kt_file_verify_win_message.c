/* The ground floor of the signature check, below both the signer checks
 * (kt_file_verify_win.c) and the time stamps with their chains
 * (kt_file_verify_win_stamp.c): the table of WinTrust and Crypt32 calls with
 * the build's settings, trust requests, a file's signed message read from
 * its path or from a handle held on it, and the binding of a signer's
 * authenticated attributes to what it signed. */
#include "kt_file_verify_win_internal.h"

#include <stdlib.h>
#include <string.h>

#include "kt_log.h"

#ifndef KT_PUBLISHER_NAME
#error "KT_PUBLISHER_NAME (the maker's publisher name) is set by the build"
#endif
#ifndef KT_DEFAULT_KILLDATE
#error "KT_DEFAULT_KILLDATE (seconds since 1970 UTC) is set by the build"
#endif
#ifndef KT_ACCEPTED_TSA
#define KT_ACCEPTED_TSA ""
#endif

#define OID_MESSAGE_DIGEST "1.2.840.113549.1.9.4"
#define OID_DATA "1.2.840.113549.1.7.1"
/* A signature block larger than this is no signature of ours. */
#define MAX_SIGNATURE_BYTES (16u << 20)

static const kt_verify_api g_real_api = {
    .win_verify_trust = WinVerifyTrust,
    .win_verify_trust_ex = WinVerifyTrustEx,
    .prov_data_from_state = WTHelperProvDataFromStateData,
    .prov_signer_from_chain = WTHelperGetProvSignerFromChain,
    .cat_acquire_context = CryptCATAdminAcquireContext,
    .cat_calc_hash = CryptCATAdminCalcHashFromFileHandle,
    .cat_enum_from_hash = CryptCATAdminEnumCatalogFromHash,
    .cat_info_from_context = CryptCATCatalogInfoFromContext,
    .cat_release_catalog = CryptCATAdminReleaseCatalogContext,
    .cat_release_context = CryptCATAdminReleaseContext,
    .query_object = CryptQueryObject,
    .msg_get_param = CryptMsgGetParam,
    .msg_close = CryptMsgClose,
    .find_certificate = CertFindCertificateInStore,
    .get_name_string = CertGetNameStringW,
    .free_certificate = CertFreeCertificateContext,
    .close_store = CertCloseStore,
    .decode_object = CryptDecodeObject,
    .get_chain = CertGetCertificateChain,
    .free_chain = CertFreeCertificateChain,
};
static kt_verify_api g_calls = g_real_api;

static const kt_verify_settings g_real_settings = {
    .publisher = KT_PUBLISHER_NAME,
    .default_killdate = KT_DEFAULT_KILLDATE,
    .accepted_tsa = KT_ACCEPTED_TSA,
};
static kt_verify_settings g_settings = g_real_settings;

void kt_verify_set_api(const kt_verify_api *api)
{
    g_calls = api ? *api : g_real_api;
}

const kt_verify_api *kt_verify_real_api(void)
{
    return &g_real_api;
}

const kt_verify_api *verify_calls(void)
{
    return &g_calls;
}

void kt_verify_set_settings(const kt_verify_settings *settings)
{
    g_settings = settings ? *settings : g_real_settings;
}

const kt_verify_settings *kt_verify_real_settings(void)
{
    return &g_real_settings;
}

const kt_verify_settings *verify_settings(void)
{
    return &g_settings;
}

const char *kt_file_verify_publisher(void)
{
    return g_settings.publisher;
}

unsigned long long kt_file_verify_default_killdate(void)
{
    return g_settings.default_killdate;
}

HRESULT last_error_hresult(void)
{
    DWORD e = GetLastError();
    if ((LONG)e > 0)
        return (HRESULT)((e & 0xFFFF) | 0x80070000UL);
    /* A failed call that left no error must not read as success. */
    return e == 0 ? E_FAIL : (HRESULT)e;
}

/* A trust request without user interface or revocation checks on the
 * subject described by info (choice says which kind). */
static void trust_request(WINTRUST_DATA *data, DWORD choice, void *info, DWORD state_action)
{
    memset(data, 0, sizeof *data);
    data->cbStruct = sizeof *data;
    data->dwUIChoice = WTD_UI_NONE;
    data->fdwRevocationChecks = WTD_REVOKE_NONE;
    data->dwUnionChoice = choice;
    if (choice == WTD_CHOICE_CATALOG)
        data->pCatalog = info;
    else
        data->pFile = info;
    data->dwStateAction = state_action;
    data->dwProvFlags = WTD_REVOCATION_CHECK_NONE;
}

void file_request(WINTRUST_DATA *data, WINTRUST_FILE_INFO *info, const wchar_t *wpath, HANDLE file,
                  DWORD state_action)
{
    memset(info, 0, sizeof *info);
    info->cbStruct = sizeof *info;
    info->pcwszFilePath = wpath;
    if (file != INVALID_HANDLE_VALUE)
        info->hFile = file;
    trust_request(data, WTD_CHOICE_FILE, info, state_action);
}

void catalog_request(WINTRUST_DATA *data, WINTRUST_CATALOG_INFO *info, const wchar_t *catalog, const wchar_t *tag,
                     const wchar_t *wpath)
{
    memset(info, 0, sizeof *info);
    info->cbStruct = sizeof *info;
    info->dwCatalogVersion = 0;
    info->pcwszCatalogFilePath = catalog;
    info->pcwszMemberTag = tag;
    info->pcwszMemberFilePath = wpath;
    trust_request(data, WTD_CHOICE_CATALOG, info, WTD_STATEACTION_IGNORE);
}

kt_subject subject_by_path(const char *path, wchar_t wpath[KT_PATH_SIZE])
{
    kt_subject subject = {path, path ? wpath : NULL, INVALID_HANDLE_VALUE, NULL};
    if (path)
        kt_str_to_wide(wpath, path, KT_PATH_SIZE);
    return subject;
}

void verify_note(const kt_subject *subject, int code, unsigned long detail, const char *call)
{
    kt_verify_reason *why = subject->why;
    if (!why || code >= why->code)
        return;
    why->code = code;
    why->detail = detail;
    why->call = call;
}

/* The reason of the last check or load, for the tools; a lock keeps a copy
 * whole when several threads check at once. */
static SRWLOCK g_reason_lock = SRWLOCK_INIT;
static kt_verify_reason g_last_reason = {KT_VERIFY_OTHER, 0, NULL};

void kt_verify_publish(const kt_verify_reason *why)
{
    AcquireSRWLockExclusive(&g_reason_lock);
    g_last_reason = *why;
    ReleaseSRWLockExclusive(&g_reason_lock);
}

void kt_verify_last_reason(kt_verify_reason *out)
{
    if (!out)
        return;
    AcquireSRWLockShared(&g_reason_lock);
    *out = g_last_reason;
    ReleaseSRWLockShared(&g_reason_lock);
}

void wide_hex(const BYTE *data, DWORD size, wchar_t *out)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    for (DWORD i = 0; i < size; i++) {
        out[2 * i] = hex[data[i] >> 4];
        out[2 * i + 1] = hex[data[i] & 0xF];
    }
    out[2 * size] = L'\0';
}

DWORD der_element(const BYTE *p, DWORD size)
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

DWORD der_header(const BYTE *p)
{
    return (p[1] & 0x80) ? 2 + (p[1] & 0x7F) : 2;
}

static int read_at(HANDLE file, DWORD offset, void *out, DWORD size)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = offset;
    DWORD got = 0;
    return ReadFile(file, out, size, &got, &at) && got == size;
}

/* The PKCS#7 signature of the PE image open as file: its certificate table's
 * first entry, read through the handle (so from the very file that is held),
 * trimmed to its DER element. NULL when there is none; free it. */
static BYTE *embedded_signature(HANDLE file, DWORD *size)
{
    IMAGE_DOS_HEADER dos;
    DWORD signature = 0;
    IMAGE_FILE_HEADER header;
    if (!read_at(file, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        !read_at(file, (DWORD)dos.e_lfanew, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE ||
        !read_at(file, (DWORD)dos.e_lfanew + 4, &header, sizeof header))
        return NULL;
    DWORD optional = (DWORD)dos.e_lfanew + 4 + sizeof header;
    WORD magic = 0;
    if (!read_at(file, optional, &magic, sizeof magic))
        return NULL;
    DWORD directories;
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        directories = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
    else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        directories = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
    else
        return NULL;
    if (header.SizeOfOptionalHeader < directories + (IMAGE_DIRECTORY_ENTRY_SECURITY + 1) * sizeof(IMAGE_DATA_DIRECTORY))
        return NULL;
    IMAGE_DATA_DIRECTORY security;
    WIN_CERTIFICATE entry;
    if (!read_at(file, optional + directories + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof security, &security,
                 sizeof security) ||
        security.VirtualAddress == 0 || security.Size < offsetof(WIN_CERTIFICATE, bCertificate) ||
        !read_at(file, security.VirtualAddress, &entry, offsetof(WIN_CERTIFICATE, bCertificate)) ||
        entry.wCertificateType != WIN_CERT_TYPE_PKCS_SIGNED_DATA || entry.dwLength > security.Size ||
        entry.dwLength <= offsetof(WIN_CERTIFICATE, bCertificate) || entry.dwLength > MAX_SIGNATURE_BYTES)
        return NULL;
    DWORD n = entry.dwLength - offsetof(WIN_CERTIFICATE, bCertificate);
    BYTE *der = malloc(n);
    if (!der || !read_at(file, security.VirtualAddress + offsetof(WIN_CERTIFICATE, bCertificate), der, n) ||
        (*size = der_element(der, n)) == 0) {
        free(der);
        return NULL;
    }
    return der;
}

void message_close(signed_message *m)
{
    if (m->store)
        verify_calls()->close_store(m->store, 0);
    if (m->msg)
        verify_calls()->msg_close(m->msg);
}

int message_decode(const CRYPT_DATA_BLOB *blob, signed_message *m)
{
    memset(m, 0, sizeof *m);
    DWORD encoding = 0, content_type = 0, format_type = 0, size = 0;
    if (verify_calls()->query_object(CERT_QUERY_OBJECT_BLOB, blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                                     CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content_type, &format_type,
                                     &m->store, &m->msg, NULL) &&
        (m->signer = (PCMSG_SIGNER_INFO)message_param(m->msg, CMSG_SIGNER_INFO_PARAM, &size)) != NULL)
        return 0;
    message_close(m);
    memset(m, 0, sizeof *m);
    return -1;
}

int message_open(const char *function, const kt_subject *subject, DWORD content, signed_message *m)
{
    memset(m, 0, sizeof *m);
    DWORD encoding = 0, content_type = 0, format_type = 0;
    BOOL opened;
    if (subject->file != INVALID_HANDLE_VALUE) {
        CRYPT_DATA_BLOB blob = {0, NULL};
        blob.pbData = embedded_signature(subject->file, &blob.cbData);
        if (!blob.pbData)
            SetLastError((DWORD)CRYPT_E_NO_MATCH);
        opened = blob.pbData && verify_calls()->query_object(CERT_QUERY_OBJECT_BLOB, &blob,
                                                             CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                                                             CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding,
                                                             &content_type, &format_type, &m->store, &m->msg, NULL);
        free(blob.pbData);
    } else {
        opened = verify_calls()->query_object(CERT_QUERY_OBJECT_FILE, subject->wpath, content,
                                              CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content_type,
                                              &format_type, &m->store, &m->msg, NULL);
    }
    if (!opened) {
        DWORD error = GetLastError();
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 225, "CryptQueryObject failed with (%d)", (int)error);
        verify_note(subject, KT_VERIFY_UNREADABLE, error, "CryptQueryObject");
        return -1;
    }
    DWORD size = 0;
    if (!verify_calls()->msg_get_param(m->msg, CMSG_SIGNER_INFO_PARAM, 0, NULL, &size)) {
        DWORD error = GetLastError();
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 230, "CryptMsgGetParam failed with (%d)", (int)error);
        verify_note(subject, KT_VERIFY_UNREADABLE, error, "CryptMsgGetParam");
        return -1;
    }
    m->signer = calloc(size ? size : 1, 1);
    if (!m->signer) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 235, "Memory allocation failure");
        return -1;
    }
    if (!verify_calls()->msg_get_param(m->msg, CMSG_SIGNER_INFO_PARAM, 0, m->signer, &size)) {
        DWORD error = GetLastError();
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, function, 239, "CryptMsgGetParam failed with (%d)", (int)error);
        verify_note(subject, KT_VERIFY_UNREADABLE, error, "CryptMsgGetParam");
        return -1;
    }
    return 0;
}

PCCERT_CONTEXT signer_certificate(HCERTSTORE store, PCMSG_SIGNER_INFO signer)
{
    CERT_INFO id;
    memset(&id, 0, sizeof id);
    id.Issuer = signer->Issuer;
    id.SerialNumber = signer->SerialNumber;
    return verify_calls()->find_certificate(store, ENCODING, 0, CERT_FIND_SUBJECT_CERT, &id, NULL);
}

int subject_attribute_count(PCCERT_CONTEXT cert, const char *oid)
{
    DWORD size = 0;
    const CERT_NAME_BLOB *subject = &cert->pCertInfo->Subject;
    if (!verify_calls()->decode_object(ENCODING, X509_NAME, subject->pbData, subject->cbData, 0, NULL, &size) ||
        size == 0)
        return -1;
    CERT_NAME_INFO *name = calloc(size, 1);
    int count = -1;
    if (name && verify_calls()->decode_object(ENCODING, X509_NAME, subject->pbData, subject->cbData, 0, name, &size)) {
        count = 0;
        for (DWORD i = 0; i < name->cRDN; i++)
            for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; j++)
                count += name->rgRDN[i].rgRDNAttr[j].pszObjId && strcmp(name->rgRDN[i].rgRDNAttr[j].pszObjId, oid) == 0;
    }
    free(name);
    return count;
}

int digest_of(ALG_ID alg, const BYTE *data, DWORD size, BYTE *out, DWORD *out_size)
{
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    int ok = GET_ALG_CLASS(alg) == ALG_CLASS_HASH &&
             CryptAcquireContextW(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
             CryptCreateHash(prov, alg, 0, 0, &hash) && CryptHashData(hash, data, size, 0) &&
             CryptGetHashParam(hash, HP_HASHVAL, out, out_size, 0);
    if (hash)
        CryptDestroyHash(hash);
    if (prov)
        CryptReleaseContext(prov, 0);
    return ok;
}

int digest_matches(ALG_ID alg, const BYTE *data, DWORD size, const BYTE *expected, DWORD expected_size)
{
    BYTE value[64];
    DWORD value_size = sizeof value;
    return digest_of(alg, data, size, value, &value_size) && value_size == expected_size &&
           memcmp(value, expected, value_size) == 0;
}

int single_auth_attribute(PCMSG_SIGNER_INFO signer, const char *oid, CRYPT_ATTRIBUTE **out)
{
    *out = NULL;
    for (DWORD i = 0; i < signer->AuthAttrs.cAttr; i++) {
        CRYPT_ATTRIBUTE *a = &signer->AuthAttrs.rgAttr[i];
        if (!a->pszObjId || strcmp(a->pszObjId, oid) != 0)
            continue;
        if (*out)
            return 0;
        *out = a;
    }
    return 1;
}

int message_digest_matches(PCMSG_SIGNER_INFO signer, const BYTE *data, DWORD size)
{
    /* Exactly one message-digest attribute with one value: with more, a
     * reader taking another one than we do could be shown other content. */
    CRYPT_ATTRIBUTE *digest;
    if (!single_auth_attribute(signer, OID_MESSAGE_DIGEST, &digest) || !digest || digest->cValue != 1)
        return 0;
    BYTE value[sizeof(CRYPT_DATA_BLOB) + 64];
    DWORD value_size = sizeof value;
    if (!verify_calls()->decode_object(ENCODING, X509_OCTET_STRING, digest->rgValue[0].pbData,
                                       digest->rgValue[0].cbData, 0, value, &value_size))
        return 0;
    const CRYPT_DATA_BLOB *expected = (const CRYPT_DATA_BLOB *)value;
    ALG_ID alg = signer->HashAlgorithm.pszObjId ? CertOIDToAlgId(signer->HashAlgorithm.pszObjId) : 0;
    return digest_matches(alg, data, size, expected->pbData, expected->cbData);
}

BYTE *message_param(HCRYPTMSG msg, DWORD param, DWORD *size)
{
    *size = 0;
    if (!verify_calls()->msg_get_param(msg, param, 0, NULL, size) || *size == 0)
        return NULL;
    BYTE *block = malloc(*size);
    if (block && !verify_calls()->msg_get_param(msg, param, 0, block, size)) {
        free(block);
        return NULL;
    }
    return block;
}

const BYTE *message_content(const signed_message *m, BYTE **block, DWORD *size, char **type)
{
    DWORD type_size = 0, content_size = 0;
    *type = (char *)message_param(m->msg, CMSG_INNER_CONTENT_TYPE_PARAM, &type_size);
    *block = message_param(m->msg, CMSG_CONTENT_PARAM, &content_size);
    if (!*type || !*block || (*type)[type_size - 1] != '\0')
        return NULL;
    /* Data comes decoded; any other content (the file's SpcIndirectData, a
     * catalog's list, a time-stamp token's TSTInfo in its OCTET STRING) as
     * its DER element, of which only the contents octets are digested. */
    if (strcmp(*type, OID_DATA) == 0) {
        *size = content_size;
        return *block;
    }
    if (der_element(*block, content_size) != content_size)
        return NULL;
    DWORD header = der_header(*block);
    *size = content_size - header;
    return *block + header;
}

int content_bound(const signed_message *m)
{
    BYTE *block = NULL;
    char *type = NULL;
    DWORD size = 0;
    const BYTE *content = message_content(m, &block, &size, &type);
    int ok = content && message_digest_matches(m->signer, content, size);
    free(type);
    free(block);
    return ok;
}
