// Why the signature check or the verified load refused a file, told in the
// terms of the check: read from the records the trust module logged on the
// way (its debug records carry the causes, its errors only the verdicts),
// with the file's actual signer and the system's text for error codes.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli_text.h"
#include "kt_log.h"

struct CheckRecord {
    int level;
    std::string text;
};

// The module's text without the trailing blanks and line ends that the
// system's error descriptions bring.
inline CheckRecord check_record(int level, const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\n'))
        t.pop_back();
    return {level, t};
}

// A record that ends in an error code ("...: 126", "... failed with
// (-2146762496)") with the system's text in its place.
inline bool trailing_code(const std::string &text, std::string &head, DWORD &code)
{
    static const std::regex pattern("^(.*?)(?:: | with \\()(-?[0-9]{1,11})\\)?$");
    std::smatch m;
    if (!std::regex_match(text, m, pattern))
        return false;
    head = m[1].str();
    code = static_cast<DWORD>(std::strtoll(m[2].str().c_str(), nullptr, 10));
    return true;
}

// The system's text for a code; for the trust provider's verdicts that a
// system may have no text for (Wine has none for some), words of our own.
inline std::wstring trust_error_text(DWORD code)
{
    static const struct {
        DWORD code;
        const wchar_t *text;
    } kTrust[] = {
        {0x800B0100, L"the file is not signed"},
        {0x80096010, L"the file's contents do not match its signature (changed after signing)"},
        {0x800B0109, L"the signer's chain ends in a root certificate that is not trusted"},
        {0x800B0101, L"a certificate of the signer's chain is outside its validity period"},
        {0x800B010A, L"the signer's chain cannot be built up to a root certificate"},
        {0x800B0111, L"a certificate of the signer's chain is explicitly distrusted"},
        {0x800B0004, L"the subject is not trusted for the action"},
    };
    if (system_message(code).empty())
        for (const auto &t : kTrust)
            if (t.code == code)
                return std::wstring(t.text) + L" (" + error_number(code) + L")";
    return system_text(code);
}

inline std::wstring with_error_text(const std::string &text)
{
    std::string head;
    DWORD code;
    return trailing_code(text, head, code) ? from_ansi(head) + L": " + trust_error_text(code) : from_ansi(text);
}

// The simple display name of the first signer of a file's embedded
// signature, as the system shows it; empty when there is none to read.
inline std::wstring file_signer(const std::wstring &path)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    std::wstring name;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr))
        return name;
    DWORD size = 0;
    std::vector<BYTE> info;
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size) {
        info.resize(size);
        if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, info.data(), &size))
            info.clear();
    }
    if (!info.empty()) {
        auto *signer = reinterpret_cast<CMSG_SIGNER_INFO *>(info.data());
        CERT_INFO wanted = {};
        wanted.Issuer = signer->Issuer;
        wanted.SerialNumber = signer->SerialNumber;
        PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
        if (cert) {
            DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
            if (n > 1) {
                std::vector<wchar_t> buf(n);
                CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf.data(), n);
                name = buf.data();
            }
            CertFreeCertificateContext(cert);
        }
    }
    CryptMsgClose(msg);
    CertCloseStore(store, 0);
    return name;
}

// "2023-11-14 22:13:20 UTC", or the seconds when no calendar date fits.
inline std::wstring utc_time(unsigned long long seconds)
{
    if (seconds <= 253402300799ull) { // 9999-12-31 23:59:59
        ULARGE_INTEGER ticks;
        ticks.QuadPart = (seconds + 11644473600ull) * 10000000ull;
        FILETIME ft = {ticks.LowPart, ticks.HighPart};
        SYSTEMTIME st;
        if (FileTimeToSystemTime(&ft, &st)) {
            wchar_t buf[32];
            std::swprintf(buf, 32, L"%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth, st.wDay, st.wHour,
                          st.wMinute, st.wSecond);
            return buf;
        }
    }
    return std::to_wstring(seconds) + L" s after 1970 UTC";
}

inline const CheckRecord *find_record(const std::vector<CheckRecord> &records, int level, const std::string &start)
{
    for (const CheckRecord &r : records)
        if ((level == 0 || r.level == level) && r.text.compare(0, start.size(), start) == 0)
            return &r;
    return nullptr;
}

// The reason the check (or the load) of path for signer refused, from its
// records; killdate is the one the check used.
inline std::wstring refusal_reason(const std::vector<CheckRecord> &records, const std::wstring &path,
                                   const std::wstring &signer, unsigned long long killdate)
{
    // After a signature and signer that passed: the time stamp.
    if (find_record(records, KT_LOG_ERROR, "timestamp expired for file:"))
        return L"the file's time stamp is older than the kill date (" + utc_time(killdate) + L")";
    if (find_record(records, KT_LOG_ERROR, "unable to get timestamp from file:"))
        return L"the file has no time stamp that verifies, and the publisher's files need one no older than the "
               L"kill date (" +
               utc_time(killdate) + L")";
    // Before the name: the signature must be over this file's contents.
    if (find_record(records, KT_LOG_DEBUG, "signed content does not match the signer's digest"))
        return L"the file's signature was made over other contents than the file's (a signature moved from "
               L"another file)";
    // The signature itself, then its signer.
    if (const CheckRecord *r = find_record(records, KT_LOG_DEBUG, "unable to verify trust for [")) {
        std::string head;
        DWORD code;
        return L"the file's signature does not verify" +
               (trailing_code(r->text, head, code) ? L": " + trust_error_text(code) : std::wstring());
    }
    // A signer named as wanted whose chain Crypt32 does not trust; the
    // record holds the chain's error status.
    if (const CheckRecord *r = find_record(records, KT_LOG_DEBUG, "signer's certificate chain not trusted (")) {
        static const struct {
            DWORD bit;
            const wchar_t *text;
        } kChain[] = {
            {CERT_TRUST_IS_UNTRUSTED_ROOT, L"chains to a root that is not trusted"},
            {CERT_TRUST_IS_PARTIAL_CHAIN, L"cannot be chained to a root certificate"},
            {CERT_TRUST_IS_NOT_TIME_VALID, L"or one of its issuers is outside its validity period"},
            {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, L"or one of its issuers breaks its basic constraints (a CA "
                                                   L"certificate cannot sign code)"},
            {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, L"or one of its issuers is not valid for code signing"},
            {CERT_TRUST_IS_REVOKED, L"has been revoked"},
        };
        const size_t open = r->text.rfind('(');
        const DWORD status = static_cast<DWORD>(std::strtoul(r->text.c_str() + open + 1, nullptr, 16));
        std::wstring what = L"is not trusted";
        for (const auto &c : kChain)
            if (status & c.bit) {
                what = c.text;
                break;
            }
        return L"the signer's certificate " + what + L" (" + from_ansi(r->text.substr(open + 1, 10)) + L")";
    }
    if (find_record(records, KT_LOG_DEBUG, "signer comparison failed")) {
        std::wstring actual = file_signer(path);
        if (!actual.empty())
            return L"the file is signed by \"" + actual + L"\", not by \"" + signer + L"\"";
        return L"the file's signer is not \"" + signer + L"\"";
    }
    if (find_record(records, KT_LOG_DEBUG, "signer name has an embedded NUL"))
        return L"the file's signer name has an embedded NUL character: it only begins with the text shown";
    if (find_record(records, KT_LOG_DEBUG, "signer name is not the subject's one"))
        return L"the file's signer certificate has not exactly one common name";
    if (const CheckRecord *r = find_record(records, KT_LOG_DEBUG, "CertGetNameString failed")) {
        std::string head;
        DWORD code = 0;
        if (!trailing_code(r->text, head, code) || code == 0)
            return L"the file's signer certificate has no name";
    }
    for (const char *step : {"CryptQueryObject failed", "CryptMsgGetParam failed", "CertFindCertificateInStore failed",
                             "CertGetNameString failed"})
        if (const CheckRecord *r = find_record(records, KT_LOG_DEBUG, step))
            return L"the file's signer cannot be read: " + with_error_text(r->text);
    // Anything else (the loader's own steps): its first error, else the
    // last warning, which is the loader's when the library did not load.
    if (const CheckRecord *r = find_record(records, KT_LOG_ERROR, ""))
        return with_error_text(r->text);
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        if (r->level == KT_LOG_WARN)
            return with_error_text(r->text);
    return L"no reason reported";
}
