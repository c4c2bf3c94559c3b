/* Time stamps of Authenticode signatures, and the certificate chains that
 * signers and time stamps must have. A time stamp is an unsigned attribute
 * of the file's signature: the legacy counter-signature, or (only where
 * there is none) an RFC 3161 time-stamp token; the certificates that come
 * with the signature are an unsigned bag, so anyone can replace all of it.
 * Its time counts only when its own signature verifies over the file's
 * signature (the token's through its TSTInfo's message imprint) and its
 * certificate is an end entity for time stamps that chains to a trusted root
 * at the stamp's time, and that time is usable: not ahead of this machine's
 * clock by more than STAMP_CLOCK_ALLOWANCE, within the validity of the
 * signer's certificate, and, when the build names the authorities it
 * accepts, made by one of them. */
#include "kt_file_verify_win_internal.h"

#include <softpub.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kt_log.h"

#define OID_COUNTER_SIGNATURE "1.2.840.113549.1.9.6"
#define OID_SIGNING_TIME "1.2.840.113549.1.9.5"
#define OID_ANY_USAGE "2.5.29.37.0"
#define OID_TIME_STAMP_TOKEN "1.3.6.1.4.1.311.3.3.1"
#define OID_TST_INFO "1.2.840.113549.1.9.16.1.4"
/* How far a stamp may be ahead of this machine's clock and still count, for
 * a clock that is slow: a day, in FILETIME units. A stamp further ahead
 * would judge the signer's chain as of a time that has not come. */
#define STAMP_CLOCK_ALLOWANCE (86400ULL * 10000000ULL)
#define THUMBPRINT_BYTES 32

/* Times before 1970 count as 0 rather than wrapping to a huge value that
 * would pass any kill date. */
unsigned long long filetime_to_unix(const FILETIME *ft)
{
    return kt_filetime_since_1970((unsigned long long)ft->dwHighDateTime << 32 | ft->dwLowDateTime) / 10000000ULL;
}

/* Whether the certificate's extended key usage extension names usage (or,
 * with any_usage, any usage at all); without the extension, unrestricted
 * when that is what absent means. An extension that cannot be read allows
 * nothing. */
static int has_usage(PCCERT_CONTEXT cert, const char *usage, int any_usage, int absent)
{
    DWORD size = 0;
    int found = 0;
    if (!cert)
        return 0;
    if (!CertFindExtension(szOID_ENHANCED_KEY_USAGE, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension))
        return absent;
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, NULL, &size) || size == 0)
        return 0;
    CERT_ENHKEY_USAGE *eku = calloc(size, 1);
    if (eku && CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, eku, &size))
        for (DWORD i = 0; i < eku->cUsageIdentifier && !found; i++)
            found = eku->rgpszUsageIdentifier[i] && (strcmp(eku->rgpszUsageIdentifier[i], usage) == 0 ||
                                                     (any_usage && strcmp(eku->rgpszUsageIdentifier[i], OID_ANY_USAGE) == 0));
    free(eku);
    return found;
}

/* Whether every certificate of the chain that names usages allows usage or
 * any usage. Windows intersects the usages along a chain; Wine's chain
 * engine looks at the end entity's only. */
static int chain_allows(PCCERT_CHAIN_CONTEXT chain, const char *usage)
{
    if (chain->cChain == 0 || !chain->rgpChain || !chain->rgpChain[0])
        return 0;
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; i++)
        if (!simple->rgpElement[i] || !has_usage(simple->rgpElement[i]->pCertContext, usage, 1, 1))
            return 0;
    return 1;
}

/* Whether the certificate is no CA: its basic constraints (either form)
 * say so, or it has none. One that cannot be read counts as a CA. */
static int is_end_entity(PCCERT_CONTEXT cert)
{
    const CERT_INFO *info = cert->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
    if (ext) {
        CERT_BASIC_CONSTRAINTS2_INFO bc;
        DWORD size = sizeof bc;
        return verify_calls()->decode_object(ENCODING, X509_BASIC_CONSTRAINTS2, ext->Value.pbData, ext->Value.cbData,
                                             0, &bc, &size) &&
               !bc.fCA;
    }
    ext = CertFindExtension(szOID_BASIC_CONSTRAINTS, info->cExtension, info->rgExtension);
    if (!ext)
        return 1;
    DWORD size = 0;
    int end_entity = 0;
    if (!verify_calls()->decode_object(ENCODING, X509_BASIC_CONSTRAINTS, ext->Value.pbData, ext->Value.cbData, 0, NULL,
                                       &size))
        return 0;
    CERT_BASIC_CONSTRAINTS_INFO *bc = calloc(size ? size : 1, 1);
    if (bc && verify_calls()->decode_object(ENCODING, X509_BASIC_CONSTRAINTS, ext->Value.pbData, ext->Value.cbData, 0,
                                            bc, &size))
        end_entity = bc->SubjectType.cbData == 0 || !(bc->SubjectType.pbData[0] & CERT_CA_SUBJECT_FLAG);
    free(bc);
    return end_entity;
}

DWORD certificate_chain_status(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME *when, const char *usage,
                               LPCSTR policy)
{
    if (!cert)
        return (DWORD)CRYPT_E_NOT_FOUND;
    if (!is_end_entity(cert))
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    LPSTR usages[1] = {(LPSTR)usage};
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    FILETIME at;
    if (when)
        at = *when;
    PCCERT_CHAIN_CONTEXT chain = NULL;
    if (!verify_calls()->get_chain(NULL, cert, when ? &at : NULL, extra, &para, 0, NULL, &chain) || !chain)
        return (DWORD)last_error_hresult();
    /* The base policy lets a partial chain through: the chain's own status
     * must be clean as well. */
    DWORD status = chain->TrustStatus.dwErrorStatus;
    if (status == CERT_TRUST_NO_ERROR && !chain_allows(chain, usage))
        status = CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    if (status == CERT_TRUST_NO_ERROR) {
        CERT_CHAIN_POLICY_PARA policy_para;
        CERT_CHAIN_POLICY_STATUS policy_status;
        memset(&policy_para, 0, sizeof policy_para);
        policy_para.cbSize = sizeof policy_para;
        memset(&policy_status, 0, sizeof policy_status);
        policy_status.cbSize = sizeof policy_status;
        if (!CertVerifyCertificateChainPolicy(policy, chain, &policy_para, &policy_status))
            status = (DWORD)last_error_hresult();
        else
            status = policy_status.dwError;
    }
    verify_calls()->free_chain(chain);
    return status;
}

/* The certificate's SHA-256 thumbprint as upper-case hexadecimal. */
static int thumbprint(PCCERT_CONTEXT cert, wchar_t out[2 * THUMBPRINT_BYTES + 1])
{
    BYTE value[THUMBPRINT_BYTES];
    DWORD size = sizeof value;
    int ok = digest_of(CALG_SHA_256, cert->pbCertEncoded, cert->cbCertEncoded, value, &size) && size == sizeof value;
    out[0] = L'\0';
    if (ok)
        wide_hex(value, sizeof value, out);
    return ok;
}

/* Whether the build accepts stamps of the authority that cert belongs to:
 * any, unless it names the authorities it accepts, by the issuer of their
 * certificates (X.500 text, compared whole) or by the certificate's SHA-256
 * thumbprint (hexadecimal, either case). A trusted public authority would
 * otherwise give an old maker file a stamp after the kill date. */
static int authority_accepted(PCCERT_CONTEXT cert)
{
    const char *list = verify_settings()->accepted_tsa;
    if (!kt_str_nonempty(list))
        return 1;
    wchar_t print[2 * THUMBPRINT_BYTES + 1];
    wchar_t issuer[1024];
    int have_print = thumbprint(cert, print);
    DWORD n = CertNameToStrW(ENCODING, &cert->pCertInfo->Issuer, CERT_X500_NAME_STR, issuer, 1024);
    /* A name with an embedded NUL, or cut short, matches nothing. */
    int have_issuer = n >= 2 && n <= 1024 && wcslen(issuer) == n - 1;
    int accepted = 0;
    for (const char *p = list; *p && !accepted;) {
        const char *end = strchr(p, ';');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        while (len > 0 && *p == ' ')
            p++, len--;
        while (len > 0 && p[len - 1] == ' ')
            len--;
        if (len > 0 && len < 1024) {
            char entry[1024];
            wchar_t wentry[1024];
            memcpy(entry, p, len);
            entry[len] = '\0';
            kt_str_to_wide(wentry, entry, 1024);
            accepted = (have_print && len == 2 * THUMBPRINT_BYTES && _wcsicmp(wentry, print) == 0) ||
                       (have_issuer && wcscmp(wentry, issuer) == 0);
        }
        p = end ? end + 1 : p + len;
    }
    return accepted;
}

/* Whether cert may have made a time stamp at when (null: now): an end
 * entity for time stamps, chained to a trusted root, of an accepted
 * authority. */
static int stamp_certificate_trusted(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME *when)
{
    return cert && has_usage(cert, OID_TIME_STAMPING, 0, 0) && authority_accepted(cert) &&
           certificate_chain_status(cert, extra, when, OID_TIME_STAMPING, CERT_CHAIN_POLICY_BASE) == 0;
}

/* Whether a stamp's time can stand for the signing time: not ahead of now
 * beyond the allowance, and within the validity of the signer's certificate
 * signer_cert, as Windows judges a stamp. */
static int stamp_time_usable(const FILETIME *when, PCCERT_CONTEXT signer_cert)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsigned long long t = (unsigned long long)when->dwHighDateTime << 32 | when->dwLowDateTime;
    unsigned long long n = (unsigned long long)now.dwHighDateTime << 32 | now.dwLowDateTime;
    if (t > n + STAMP_CLOCK_ALLOWANCE)
        return 0;
    FILETIME at = *when;
    return signer_cert && CertVerifyTimeValidity(&at, signer_cert->pCertInfo) == 0;
}

/* The provider's counter-signer counts only when the provider verified it,
 * its certificate may make time stamps at the stamp's time, and that time
 * is usable for signer's certificate. */
static int counter_signer_trusted(const CRYPT_PROVIDER_SGNR *signer, const CRYPT_PROVIDER_SGNR *counter)
{
    if (counter->dwError != 0 || counter->csCertChain == 0 || !counter->pasCertChain)
        return 0;
    PCCERT_CONTEXT cert = counter->pasCertChain[0].pCert;
    PCCERT_CONTEXT signer_cert = signer->csCertChain > 0 && signer->pasCertChain ? signer->pasCertChain[0].pCert : NULL;
    return cert && stamp_certificate_trusted(cert, cert->hCertStore, &counter->sftVerifyAsOf) &&
           stamp_time_usable(&counter->sftVerifyAsOf, signer_cert);
}

/* The one signing time of a counter-signer: S_OK with *found 0 when it has
 * none; a failure when it has more than one attribute or value, as a reader
 * taking the first and one taking the last would then disagree. */
static HRESULT signing_time(PCMSG_SIGNER_INFO counter, FILETIME *ft, int *found)
{
    CRYPT_ATTRIBUTE *attr;
    *found = 0;
    if (!single_auth_attribute(counter, OID_SIGNING_TIME, &attr))
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    if (!attr)
        return S_OK;
    if (attr->cValue != 1)
        return attr->cValue == 0 ? E_FAIL : HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    DWORD size = sizeof *ft;
    if (!verify_calls()->decode_object(ENCODING, OID_SIGNING_TIME, attr->rgValue[0].pbData, attr->rgValue[0].cbData,
                                       0, ft, &size))
        return last_error_hresult();
    *found = 1;
    return S_OK;
}

/* The signed attributes of an encoded signer information as they were
 * signed: the [0] element (after version, issuer and serial, digest
 * algorithm) with the SET tag. Points into encoded; 0 when absent. */
static DWORD signed_attributes(const BYTE *encoded, DWORD size, const BYTE **out)
{
    DWORD all = encoded ? der_element(encoded, size) : 0;
    if (all == 0 || encoded[0] != 0x30)
        return 0;
    const BYTE *p = encoded + der_header(encoded), *end = encoded + all;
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

/* Verifies a legacy counter-signature (counter, decoded from encoded, the
 * value of signer's counter-signature attribute): its signature must verify
 * under the certificate it names, found in the message's store, over its
 * signed attributes, whose message digest must be the digest of signer's
 * encrypted digest (or, without signed attributes, directly over that
 * digest); it must have at most one signing time; and that certificate
 * must be an end entity for time stamps that chains to a trusted root as of
 * that time (a certificate in the bag proves nothing by itself). Crypt32's
 * CryptMsgVerifyCountersignatureEncoded(Ex) would do the first part, but
 * Wine's are stubs that always fail, so the check is made here through
 * CryptoAPI. */
static int counter_signature_verifies(HCERTSTORE store, PCMSG_SIGNER_INFO signer, const CRYPT_DATA_BLOB *encoded,
                                      PCMSG_SIGNER_INFO counter)
{
    if (!encoded)
        return 0;
    FILETIME when;
    int timed = 0;
    if (signing_time(counter, &when, &timed) != S_OK)
        return 0;
    PCCERT_CONTEXT cert = signer_certificate(store, counter);
    if (!cert)
        return 0;
    int ok = 0;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BYTE *reversed = NULL;
    ALG_ID alg = counter->HashAlgorithm.pszObjId ? CertOIDToAlgId(counter->HashAlgorithm.pszObjId) : 0;
    PCCERT_CONTEXT signer_cert = signer_certificate(store, signer);
    /* Without a signing time the stamp reads as 0 and can only be refused;
     * its certificate is then checked as of now. */
    if (!stamp_certificate_trusted(cert, store, timed ? &when : NULL) || (timed && !stamp_time_usable(&when, signer_cert)) ||
        GET_ALG_CLASS(alg) != ALG_CLASS_HASH ||
        !CryptAcquireContextW(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        goto done;

    const BYTE *signed_data = signer->EncryptedHash.pbData;
    DWORD signed_size = signer->EncryptedHash.cbData;
    BYTE *attributes = NULL;
    if (counter->AuthAttrs.cAttr > 0) {
        /* The message digest attribute binds the stamp to this signature. */
        const BYTE *raw = NULL;
        DWORD raw_size = signed_attributes(encoded->pbData, encoded->cbData, &raw);
        if (raw_size == 0 ||
            !message_digest_matches(counter, signer->EncryptedHash.pbData, signer->EncryptedHash.cbData))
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
    if (signer_cert)
        verify_calls()->free_certificate(signer_cert);
    verify_calls()->free_certificate(cert);
    return ok;
}

/* The encoded value of the signer's first unsigned attribute of type oid
 * (for the counter-signature, as FindCounterSigner takes it); NULL when it
 * has none. */
static const CRYPT_DATA_BLOB *unsigned_value(PCMSG_SIGNER_INFO signer, const char *oid)
{
    for (DWORD i = 0; i < signer->UnauthAttrs.cAttr; i++) {
        CRYPT_ATTRIBUTE *attr = &signer->UnauthAttrs.rgAttr[i];
        if (attr->pszObjId && strcmp(attr->pszObjId, oid) == 0)
            return attr->cValue > 0 ? &attr->rgValue[0] : NULL;
    }
    return NULL;
}

/* The next element of a DER sequence's contents, of tag tag: its length, 0
 * when absent or malformed; *p moves past it. */
static DWORD der_next(const BYTE **p, const BYTE *end, BYTE tag, const BYTE **element)
{
    DWORD n = *p < end ? der_element(*p, (DWORD)(end - *p)) : 0;
    if (n == 0 || (*p)[0] != tag)
        return 0;
    *element = *p;
    *p += n;
    return n;
}

/* GeneralizedTime "YYYYMMDDHHMMSS[.fraction]Z" as a FILETIME (the fraction
 * dropped). */
static int generalized_time(const BYTE *p, DWORD n, FILETIME *out)
{
    if (n < 15 || p[n - 1] != 'Z' || (n > 15 && (n < 17 || p[14] != '.')))
        return 0;
    for (DWORD i = 0; i < n - 1; i++)
        if (i != 14 && (p[i] < '0' || p[i] > '9'))
            return 0;
#define DIGITS2(i) ((WORD)((p[i] - '0') * 10 + (p[(i) + 1] - '0')))
    SYSTEMTIME st;
    memset(&st, 0, sizeof st);
    st.wYear = (WORD)(DIGITS2(0) * 100 + DIGITS2(2));
    st.wMonth = DIGITS2(4);
    st.wDay = DIGITS2(6);
    st.wHour = DIGITS2(8);
    st.wMinute = DIGITS2(10);
    st.wSecond = DIGITS2(12);
#undef DIGITS2
    return SystemTimeToFileTime(&st, out);
}

/* The digest algorithms a message imprint may name, by the DER of their
 * object identifiers. */
static const struct {
    BYTE size;
    BYTE der[11];
    ALG_ID alg;
} kImprintAlgorithms[] = {
    {7, {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}, CALG_SHA1},
    {11, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, CALG_SHA_256},
    {11, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, CALG_SHA_384},
    {11, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, CALG_SHA_512},
};

/* A TSTInfo's message imprint (its algorithm and hashed message, within
 * tst) and its genTime: 1, or 0 when it is malformed. */
static int tst_info(const BYTE *tst, DWORD size, ALG_ID *alg, const BYTE **hashed, DWORD *hashed_size,
                    FILETIME *when)
{
    const BYTE *e = NULL, *imprint = NULL, *algorithm = NULL, *oid = NULL;
    if (der_element(tst, size) != size || tst[0] != 0x30)
        return 0;
    const BYTE *p = tst + der_header(tst), *end = tst + size;
    DWORD imprint_size;
    if (!der_next(&p, end, 0x02, &e) || !der_next(&p, end, 0x06, &e) ||  /* version, policy */
        (imprint_size = der_next(&p, end, 0x30, &imprint)) == 0 || !der_next(&p, end, 0x02, &e))  /* serial */
        return 0;
    DWORD time_size = der_next(&p, end, 0x18, &e);
    if (time_size == 0 || !generalized_time(e + der_header(e), time_size - der_header(e), when))
        return 0;
    const BYTE *q = imprint + der_header(imprint), *imprint_end = imprint + imprint_size;
    DWORD algorithm_size = der_next(&q, imprint_end, 0x30, &algorithm);
    const BYTE *a = algorithm ? algorithm + der_header(algorithm) : NULL;
    DWORD oid_size = algorithm_size ? der_next(&a, algorithm + algorithm_size, 0x06, &oid) : 0;
    DWORD hash_size = oid_size ? der_next(&q, imprint_end, 0x04, &e) : 0;
    if (hash_size == 0 || q != imprint_end)
        return 0;
    *hashed = e + der_header(e);
    *hashed_size = hash_size - der_header(e);
    for (size_t i = 0; i < sizeof kImprintAlgorithms / sizeof kImprintAlgorithms[0]; i++)
        if (oid_size == kImprintAlgorithms[i].size && memcmp(oid, kImprintAlgorithms[i].der, oid_size) == 0) {
            *alg = kImprintAlgorithms[i].alg;
            return 1;
        }
    return 0;
}

/* Whether the certificate's extended key usage extension is critical. */
static int usage_critical(PCCERT_CONTEXT cert)
{
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_ENHANCED_KEY_USAGE, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    return ext && ext->fCritical;
}

/* An RFC 3161 time-stamp token (token, the value of signer's token
 * attribute, whose certificates come with it) counts, with its genTime in
 * *out, only when its signature verifies over its signed attributes, whose
 * message digest is the digest of its TSTInfo; the TSTInfo's message imprint
 * is the digest of signer's encrypted digest; its signer is an end entity
 * with the time-stamping usage, marked critical, and one common name, of an
 * accepted authority, chained to a trusted root at genTime; and genTime is
 * usable for the file signer's certificate (found in file_store). */
static int token_time(HCERTSTORE file_store, PCMSG_SIGNER_INFO signer, const CRYPT_DATA_BLOB *token, FILETIME *out)
{
    signed_message t;
    if (!token || message_decode(token, &t) != 0)
        return -1;
    BYTE *block = NULL;
    char *type = NULL;
    DWORD size = 0, hashed_size = 0;
    const BYTE *hashed = NULL;
    ALG_ID alg = 0;
    FILETIME when;
    PCCERT_CONTEXT cert = NULL, signer_cert = NULL;
    int ok = 0;
    const BYTE *tst = message_content(&t, &block, &size, &type);
    if (tst && strcmp(type, OID_TST_INFO) == 0 && message_digest_matches(t.signer, tst, size) &&
        tst_info(tst, size, &alg, &hashed, &hashed_size, &when) &&
        digest_matches(alg, signer->EncryptedHash.pbData, signer->EncryptedHash.cbData, hashed, hashed_size)) {
        cert = signer_certificate(t.store, t.signer);
        signer_cert = signer_certificate(file_store, signer);
        ok = cert && signer_cert && CryptMsgControl(t.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo) &&
             usage_critical(cert) && subject_attribute_count(cert, szOID_COMMON_NAME) == 1 &&
             stamp_certificate_trusted(cert, t.store, &when) && stamp_time_usable(&when, signer_cert);
    }
    if (ok)
        *out = when;
    if (signer_cert)
        verify_calls()->free_certificate(signer_cert);
    if (cert)
        verify_calls()->free_certificate(cert);
    free(type);
    free(block);
    free(t.signer);
    message_close(&t);
    return ok ? 0 : -1;
}

/* The primary method: the trust provider's first counter-signer. The time
 * is counted in UTC, as the kill date and the fallback count it. */
static int stamp_from_provider(const kt_subject *subject, unsigned long long *out)
{
    const char *path = subject->path;
    WINTRUST_FILE_INFO info;
    WINTRUST_DATA data;
    file_request(&data, &info, subject->wpath, subject->file, WTD_STATEACTION_VERIFY);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    int result = -1;

    HRESULT hr = verify_calls()->win_verify_trust_ex(INVALID_HANDLE_VALUE, &action, &data);
    if (hr != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, SRC, "GetTimestampFromFileSignature", 552,
                   "unable to verify trust for [%s]: %u", path, (unsigned int)GetLastError());
    } else {
        CRYPT_PROVIDER_DATA *prov = verify_calls()->prov_data_from_state(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR *signer = prov ? verify_calls()->prov_signer_from_chain(prov, 0, FALSE, 0) : NULL;
        if (!prov) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "GetTimestampFromFileSignature", 558,
                       "unable to get Data using WTHelperProvDataFromStateData for [%s]", path);
        } else if (!signer) {
            kt_log_msg(KT_LOG_ERROR, 0, SRC, "GetTimestampFromFileSignature", 561,
                       "unable to get signer from chain for [%s]", path);
        } else if (signer->csCounterSigners > 0 && signer->pasCounterSigners) {
            if (counter_signer_trusted(signer, &signer->pasCounterSigners[0])) {
                *out = filetime_to_unix(&signer->pasCounterSigners[0].sftVerifyAsOf);
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignature", 566,
                           "timestamp for (%s) - %llu", path, *out);
                result = 0;
            } else {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignature", 570,
                           "counter-signature not verified (%s)", path);
                result = KT_STAMP_REFUSED;
            }
        }
    }
    /* A failed verification can leave state behind too. */
    if (hr == 0 || data.hWVTStateData) {
        DWORD saved = GetLastError();
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        verify_calls()->win_verify_trust_ex(INVALID_HANDLE_VALUE, &action, &data);
        SetLastError(saved);
    }
    return result;
}

int GetTimestampFromFileSignature(const char *path, unsigned long long *out)
{
    if (!kt_str_nonempty(path) || !out)
        return -1;
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return stamp_from_provider(&subject, out);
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
        if (!verify_calls()->decode_object(ENCODING, PKCS7_SIGNER_INFO, attr->rgValue[0].pbData,
                                           attr->rgValue[0].cbData, 0, NULL, &size))
            return last_error_hresult();
        PCMSG_SIGNER_INFO block = calloc(size ? size : 1, 1);
        if (!block)
            return E_OUTOFMEMORY;
        if (!verify_calls()->decode_object(ENCODING, PKCS7_SIGNER_INFO, attr->rgValue[0].pbData,
                                           attr->rgValue[0].cbData, 0, block, &size)) {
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
    FILETIME ft;
    int found = 0;
    HRESULT hr = signing_time(counter_signer, &ft, &found);
    if (hr == S_OK && found)
        *out = filetime_to_unix(&ft);
    return hr;
}

int verified_stamp_time(HCERTSTORE store, PCMSG_SIGNER_INFO signer, FILETIME *out)
{
    /* The legacy kind first; a token only when there is none. */
    if (!unsigned_value(signer, OID_COUNTER_SIGNATURE))
        return token_time(store, signer, unsigned_value(signer, OID_TIME_STAMP_TOKEN), out);
    PCMSG_SIGNER_INFO counter = NULL;
    int found = 0;
    int ok = FindCounterSigner(signer, &counter) == 0 && counter &&
             counter_signature_verifies(store, signer, unsigned_value(signer, OID_COUNTER_SIGNATURE), counter) &&
             signing_time(counter, out, &found) == S_OK && found;
    free(counter);
    return ok ? 0 : -1;
}

static int stamp_from_attribute(const kt_subject *subject, unsigned long long *out)
{
    const char *path = subject->path;
    signed_message m;
    PCMSG_SIGNER_INFO counter_signer = NULL;
    int r = -1;
    if (message_open("GetTimestampFromFileSignatureByOID", subject, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, &m) ==
        0) {
        const CRYPT_DATA_BLOB *token = unsigned_value(m.signer, OID_TIME_STAMP_TOKEN);
        HRESULT hr = FindCounterSigner(m.signer, &counter_signer);
        if (hr == S_OK && !counter_signer && token) {
            /* Only a file without a legacy counter-signature is read for
             * an RFC 3161 token, and one that fails is no time stamp. */
            FILETIME when;
            r = token_time(m.store, m.signer, token, &when);
            if (r == 0) {
                *out = filetime_to_unix(&when);
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", 669,
                           "time stamp used: RFC 3161 token (%s)", path);
            } else {
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", 672,
                           "counter-signature not verified (%s)", path);
            }
            goto done;
        }
        /* A counter-signature whose own signature fails, or that a
         * certificate that may not make time stamps made, is no time
         * stamp. */
        if (hr == S_OK && counter_signer &&
            !counter_signature_verifies(m.store, m.signer, unsigned_value(m.signer, OID_COUNTER_SIGNATURE), counter_signer)) {
            kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", 682,
                       "counter-signature not verified (%s)", path);
            goto done;
        }
        if (hr == S_OK) {
            unsigned long long stamp = 0;
            hr = ReadSigningTime(counter_signer, &stamp);
            if (hr == S_OK) {
                *out = stamp;
                kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", 691,
                           "time stamp used: legacy counter-signature (%s)", path);
            }
        }
        /* A failed HRESULT is the result as it is. */
        r = (int)hr;
    }
done:
    free(m.signer);
    free(counter_signer);
    message_close(&m);
    return r;
}

int GetTimestampFromFileSignatureByOID(const char *path, unsigned long long *out)
{
    if (!path || !out) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", 706, "invalid input");
        return -1;
    }
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return stamp_from_attribute(&subject, out);
}

int subject_stamp(const kt_subject *subject, unsigned long long *out)
{
    int r = kt_str_nonempty(subject->path) && out ? stamp_from_provider(subject, out) : -1;
    if (r == 0)
        return 0;
    /* The fallback reads the same counter-signature: it is no second
     * opinion on one the provider refused. */
    if (r == KT_STAMP_REFUSED)
        return KT_STAMP_REFUSED;
    kt_log_msg(KT_LOG_WARN, 0, SRC, "GetTimestamp", 724, "Falling back to old method to get timestamp for (%s)",
               subject->path);
    if (!subject->path || !out) {
        kt_log_msg(KT_LOG_DEBUG, 0, SRC, "GetTimestampFromFileSignatureByOID", 727, "invalid input");
        return -1;
    }
    return stamp_from_attribute(subject, out);
}

int subject_timestamp(const kt_subject *subject, unsigned long long *out)
{
    int r = subject_stamp(subject, out);
    return r == KT_STAMP_REFUSED ? -1 : r;
}

int GetTimestamp(const char *path, unsigned long long *out)
{
    wchar_t wpath[KT_PATH_SIZE];
    kt_subject subject = subject_by_path(path, wpath);
    return subject_timestamp(&subject, out);
}

