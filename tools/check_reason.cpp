#include "check_reason.h"

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "cli_text.h"
#include "kt_file_verify_win.h"
#include "kt_log.h"
#include "kt_util.h"

CheckRecord check_record(int level, const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\n'))
        t.pop_back();
    return {level, t};
}

bool trailing_code(const std::string &text, std::string &head, DWORD &code)
{
    static const std::regex pattern("^(.*?)(?:: | with \\()(-?[0-9]{1,11})\\)?$");
    std::smatch m;
    if (!std::regex_match(text, m, pattern))
        return false;
    head = m[1].str();
    code = static_cast<DWORD>(std::strtoll(m[2].str().c_str(), nullptr, 10));
    return true;
}

std::wstring trust_error_text(DWORD code)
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

std::wstring with_error_text(const std::string &text)
{
    std::string head;
    DWORD code;
    return trailing_code(text, head, code) ? from_ansi(head) + L": " + trust_error_text(code) : from_ansi(text);
}

std::wstring file_signer(const std::wstring &path)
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

std::wstring utc_time(unsigned long long seconds)
{
    if (seconds <= 253402300799ull) { // 9999-12-31 23:59:59
        ULARGE_INTEGER ticks;
        ticks.QuadPart = KT_FILETIME_1970 + seconds * 10000000ull;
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

const CheckRecord *find_record(const std::vector<CheckRecord> &records, int level, const std::string &start)
{
    for (const CheckRecord &r : records)
        if ((level == 0 || r.level == level) && r.text.compare(0, start.size(), start) == 0)
            return &r;
    return nullptr;
}

namespace {

// The signer certificate's chain status in words, by its first error bit.
std::wstring chain_text(DWORD status)
{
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
    std::wstring what = L"is not trusted";
    for (const auto &c : kChain)
        if (status & c.bit) {
            what = c.text;
            break;
        }
    wchar_t hex[16];
    std::swprintf(hex, 16, L"0x%08lx", static_cast<unsigned long>(status));
    return what + L" (" + hex + L")";
}

}  // namespace

kt_verify_reason last_reason()
{
    kt_verify_reason why;
    kt_verify_last_reason(&why);
    return why;
}

std::wstring refusal_reason(const kt_verify_reason &why, const std::vector<CheckRecord> &records,
                            const std::wstring &path, const std::wstring &signer, unsigned long long killdate)
{
    switch (why.code) {
    case KT_VERIFY_KILL_DATE:
        return L"the file's time stamp is older than the kill date (" + utc_time(killdate) + L")";
    case KT_VERIFY_NO_STAMP:
    case KT_VERIFY_STAMP_REFUSED:
        return L"the file has no time stamp that verifies, and the publisher's files need one no older than the "
               L"kill date (" +
               utc_time(killdate) + L")";
    case KT_VERIFY_CONTENT:
        return L"the file's signature was made over other contents than the file's (a signature moved from "
               L"another file)";
    case KT_VERIFY_SIGNATURE:
        return L"the file's signature does not verify: " + trust_error_text(static_cast<DWORD>(why.detail));
    case KT_VERIFY_CHAIN:
        return L"the signer's certificate " + chain_text(static_cast<DWORD>(why.detail));
    case KT_VERIFY_SIGNER_NAME: {
        std::wstring actual = file_signer(path);
        if (!actual.empty())
            return L"the file is signed by \"" + actual + L"\", not by \"" + signer + L"\"";
        return L"the file's signer is not \"" + signer + L"\"";
    }
    case KT_VERIFY_SIGNER_NUL:
        return L"the file's signer name has an embedded NUL character: it only begins with the text shown";
    case KT_VERIFY_SIGNER_NAMES:
        return L"the file's signer certificate has not exactly one common name";
    case KT_VERIFY_SIGNER_NO_NAME:
        return L"the file's signer certificate has no name";
    case KT_VERIFY_UNREADABLE:
        return L"the file's signer cannot be read: " + from_ansi(why.call ? why.call : "a call") + L" failed: " +
               trust_error_text(static_cast<DWORD>(why.detail));
    default:
        break;
    }
    // Anything else (the loader's own steps): its first error, else the
    // last warning, which is the loader's when the library did not load.
    if (const CheckRecord *r = find_record(records, KT_LOG_ERROR, ""))
        return with_error_text(r->text);
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        if (r->level == KT_LOG_WARN)
            return with_error_text(r->text);
    return L"no reason reported";
}
