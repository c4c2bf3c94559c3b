// The crypto library through the support library against the same library
// used directly, in one run:
//  - the verified load (path tree, signature check with the time stamp,
//    LoadLibraryW, binding the cipher table, unload) against a bare
//    LoadLibraryW + one WinVerifyTrust of the same file + FreeLibrary, and
//    against the OS calls the check makes (trust, signed message, chains) +
//    LoadLibraryW + FreeLibrary, with the loader's own calls around them
//    (every folder and the file held, the module's file compared after the
//    load); the logger's share (a mutex round trip to
//    the wineserver for each of the binding's trace lines) shown apart by
//    loading with the logger stopped;
//  - AES-256-CBC through kt_crypt_* against direct EVP calls on one context
//    of the same loaded library, on 256-byte and 4 KiB texts.
// The library must be in place in the predeploy directory (scripts/bench.sh
// puts it there).
//   bench_crypto [LOADS] [MESSAGES] [ROUNDS]
// Exit 0 whether or not the target is met; 1 when a run went wrong.

#include "kt_crypt.h"
#include "kt_file_verify_win.h"
#include "kt_log.h"
#include "kt_openssl.h"

#include <windows.h>

#include "bench_clock.h"
#include "bench_report.h"
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kTarget = 0.95;
// The verified load against the OS calls its check and hold make.
constexpr double kLoadTarget = 0.85;

std::wstring wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Loads per second, or a negative value when one failed.
double verified_loads(int n)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        kt_crypt_openssl_handle *h = kt_crypt_init_openssl(KT_CRYPT_AES_256_CBC);
        if (!h)
            return -1;
        kt_crypt_free_openssl(h);
    }
    return n / (seconds_now() - t0);
}

// One WinVerifyTrust of the file, or as the signature check goes (what it
// asks of the operating system for the maker's file): WinVerifyTrust for the
// signature, CryptQueryObject for the signer with the chains of the time
// stamp's certificate and the signer's, WinVerifyTrust again for the time
// stamp through the provider, which finds none under Wine, and
// CryptQueryObject again for the counter-signature with its certificate's
// chain.
bool trust(const std::wstring &path, HANDLE held = INVALID_HANDLE_VALUE)
{
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    if (held != INVALID_HANDLE_VALUE)
        file.hFile = held;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    LONG r = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return r == 0;
}

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The usages every certificate of a chain is asked for.
bool usages_allow(PCCERT_CHAIN_CONTEXT chain, const char *usage)
{
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; i++) {
        PCCERT_CONTEXT c = simple->rgpElement[i]->pCertContext;
        DWORD size = 0;
        if (!CertFindExtension(szOID_ENHANCED_KEY_USAGE, c->pCertInfo->cExtension, c->pCertInfo->rgExtension))
            continue;
        if (!CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size))
            return false;
        std::vector<BYTE> block(size);
        auto *eku = reinterpret_cast<CERT_ENHKEY_USAGE *>(block.data());
        if (!CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, eku, &size))
            return false;
        bool found = false;
        for (DWORD j = 0; j < eku->cUsageIdentifier && !found; j++)
            found = std::string(eku->rgpszUsageIdentifier[j]) == usage;
        if (!found)
            return false;
    }
    return true;
}

// The subject's common names counted, as the signer's name check does.
int common_names(PCCERT_CONTEXT cert)
{
    DWORD size = 0;
    const CERT_NAME_BLOB &subject = cert->pCertInfo->Subject;
    if (!CryptDecodeObject(kEncoding, X509_NAME, subject.pbData, subject.cbData, 0, nullptr, &size))
        return -1;
    std::vector<BYTE> block(size);
    auto *name = reinterpret_cast<CERT_NAME_INFO *>(block.data());
    if (!CryptDecodeObject(kEncoding, X509_NAME, subject.pbData, subject.cbData, 0, name, &size))
        return -1;
    int n = 0;
    for (DWORD i = 0; i < name->cRDN; i++)
        for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; j++)
            n += std::string(name->rgRDN[i].rgRDNAttr[j].pszObjId) == szOID_COMMON_NAME;
    return n;
}

// The content's SHA-256, as the check compares it with the message digest.
bool content_digest(HCRYPTMSG msg)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, CMSG_INNER_CONTENT_TYPE_PARAM, 0, nullptr, &size) ||
        !CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size))
        return false;
    std::vector<BYTE> content(size);
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    BYTE value[32];
    DWORD n = sizeof value;
    bool ok = CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content.data(), &size) &&
              CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
              CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) && CryptHashData(hash, content.data(), size, 0) &&
              CryptGetHashParam(hash, HP_HASHVAL, value, &n, 0);
    if (hash)
        CryptDestroyHash(hash);
    if (prov)
        CryptReleaseContext(prov, 0);
    return ok;
}

// Builds, checks and frees the chain of the certificate that made info.
bool chain_of(HCERTSTORE store, const CMSG_SIGNER_INFO &info, const char *usage, LPCSTR policy)
{
    CERT_INFO id = {};
    id.Issuer = info.Issuer;
    id.SerialNumber = info.SerialNumber;
    PCCERT_CONTEXT cert = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &id, nullptr);
    if (!cert)
        return false;
    LPSTR usages[] = {const_cast<LPSTR>(usage)};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_POLICY_PARA policy_para = {};
    policy_para.cbSize = sizeof policy_para;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof status;
    bool ok = CertGetCertificateChain(nullptr, cert, nullptr, store, &para, 0, nullptr, &chain) &&
              chain->TrustStatus.dwErrorStatus == 0 && usages_allow(chain, usage) &&
              CertVerifyCertificateChainPolicy(policy, chain, &policy_para, &status) && status.dwError == 0 &&
              (policy != CERT_CHAIN_POLICY_AUTHENTICODE || common_names(cert) == 1);
    if (chain)
        CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    return ok;
}

// The signed message, with the chain of the first counter-signature's
// certificate and, with signer_chain, the signer's.
bool query(const std::wstring &path, bool signer_chain)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    DWORD encoding = 0, content = 0, format = 0, size = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &msg, nullptr))
        return false;
    std::vector<BYTE> signer, counter;
    bool ok = CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0;
    if (ok) {
        signer.resize(size);
        ok = CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, signer.data(), &size);
    }
    const auto *info = reinterpret_cast<const CMSG_SIGNER_INFO *>(signer.data());
    const CRYPT_ATTRIBUTE *stamp = nullptr;
    for (DWORD i = 0; ok && i < info->UnauthAttrs.cAttr && !stamp; i++)
        if (std::string(info->UnauthAttrs.rgAttr[i].pszObjId) == szOID_RSA_counterSign)
            stamp = &info->UnauthAttrs.rgAttr[i];
    ok = ok && stamp && stamp->cValue > 0 &&
         CryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, stamp->rgValue[0].pbData, stamp->rgValue[0].cbData, 0,
                           nullptr, &size);
    if (ok) {
        counter.resize(size);
        ok = CryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, stamp->rgValue[0].pbData, stamp->rgValue[0].cbData, 0,
                               counter.data(), &size) &&
             chain_of(store, *reinterpret_cast<const CMSG_SIGNER_INFO *>(counter.data()),
                      szOID_PKIX_KP_TIMESTAMP_SIGNING, CERT_CHAIN_POLICY_BASE);
    }
    ok = ok && (!signer_chain || (content_digest(msg) && chain_of(store, *info, szOID_PKIX_KP_CODE_SIGNING,
                                                                  CERT_CHAIN_POLICY_AUTHENTICODE)));
    CryptMsgClose(msg);
    CertCloseStore(store, 0);
    return ok;
}

// Opens name as the loader holds a path's components: its attributes, a
// handle (denying deletion; the file also writing), the handle's
// information.
HANDLE hold(const std::wstring &name, bool file, BY_HANDLE_FILE_INFORMATION &info)
{
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES)
        return INVALID_HANDLE_VALUE;
    HANDLE h = file ? CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                    : CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE && !GetFileInformationByHandle(h, &info)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}

// Whether the module's file is the one held, as the loader compares them.
bool same_file(HMODULE m, const BY_HANDLE_FILE_INFORMATION &held)
{
    wchar_t name[4096];
    DWORD n = GetModuleFileNameW(m, name, 4096);
    if (n == 0 || n >= 4096)
        return false;
    HANDLE f = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    bool same = f != INVALID_HANDLE_VALUE && GetFileInformationByHandle(f, &info) &&
                info.nFileIndexLow == held.nFileIndexLow && info.nFileIndexHigh == held.nFileIndexHigh &&
                info.dwVolumeSerialNumber == held.dwVolumeSerialNumber;
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    return same;
}

double bare_loads(const std::wstring &path, int n, bool as_the_check)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        std::vector<HANDLE> held;
        BY_HANDLE_FILE_INFORMATION info = {};
        bool ok = true;
        if (as_the_check) {
            for (size_t at = path.find(L'\\', 3); ok && at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
                held.push_back(hold(path.substr(0, at), false, info));
                ok = held.back() != INVALID_HANDLE_VALUE;
            }
            held.push_back(hold(path, true, info));
            ok = ok && held.back() != INVALID_HANDLE_VALUE;
        }
        ok = ok && trust(path, as_the_check ? held.back() : INVALID_HANDLE_VALUE);
        if (ok && as_the_check)
            ok = query(path, true) && trust(path, held.back()) && query(path, false);
        HMODULE m = ok ? LoadLibraryW(path.c_str()) : nullptr;
        ok = m && (!as_the_check || same_file(m, info));
        if (m)
            FreeLibrary(m);
        for (HANDLE h : held)
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        if (!ok)
            return -1;
    }
    return n / (seconds_now() - t0);
}

// The steps of a verified load on their own, to show where its time goes.
double path_inits(int n)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        char path[KT_PATH_SIZE];
        if (kt_openssl_path_to_corvexcrypto_lib(path) != 0)
            return -1;
    }
    return n / (seconds_now() - t0);
}

double signature_checks(const char *path, int n)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++)
        if (kt_file_verify(path, KT_PUBLISHER_NAME, KT_SIG_TYPE_AUTHENTICODE) != 0)
            return -1;
    return n / (seconds_now() - t0);
}

// The library's EVP calls, for the direct loop.
struct Evp {
    void *(*ctx_new)();
    void (*ctx_free)(void *);
    const void *(*cipher_by_name)(const char *);
    int (*init)(void *, const void *, void *, const unsigned char *, const unsigned char *);
    int (*update)(void *, unsigned char *, int *, const unsigned char *, int);
    int (*final)(void *, unsigned char *, int *);
};

template <typename F> bool bind(HMODULE m, const char *name, F &f)
{
    f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
    return f != nullptr;
}

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Messages per second; the ciphertext of the last message goes to out.
double facade_messages(kt_crypt_handle *h, const std::vector<unsigned char> &text, int n,
                       std::vector<unsigned char> &out)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        int a = 0, b = 0;
        if (kt_crypt_encrypt_init(h, kKey, 32, kIv, 16) != 0 ||
            kt_crypt_encrypt_update(h, out.data(), &a, text.data(), int(text.size())) != 0 ||
            kt_crypt_encrypt_final(h, out.data() + a, &b) != 0)
            return -1;
    }
    return n / (seconds_now() - t0);
}

double direct_messages(const Evp &evp, void *ctx, const void *cipher, const std::vector<unsigned char> &text, int n,
                       std::vector<unsigned char> &out)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        int a = 0, b = 0;
        if (!evp.init(ctx, cipher, nullptr, kKey, kIv) ||
            !evp.update(ctx, out.data(), &a, text.data(), int(text.size())) || !evp.final(ctx, out.data() + a, &b))
            return -1;
    }
    return n / (seconds_now() - t0);
}

double best(std::vector<double> v)
{
    return *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char **argv)
{
    int loads = argc > 1 ? std::atoi(argv[1]) : 100;
    int messages = argc > 2 ? std::atoi(argv[2]) : 20000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 8;
    if (loads <= 0 || messages <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_crypto [LOADS] [MESSAGES] [ROUNDS] (positive numbers)\n");
        return 2;
    }
    char path[KT_PATH_SIZE] = {0};
    if (kt_openssl_path_to_corvexcrypto_lib(path) != 0 || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "bench_crypto: no crypto library in the predeploy directory (%s)\n", path);
        return 1;
    }
    std::wstring wpath = wide(path);
    std::printf("crypto library: %s\n", path);

    // Loads: best of the rounds, interleaved so that both meet the same
    // machine.
    std::vector<double> ours, ours_logging, bare, bare_stamp, paths, checks;
    for (int r = 0; r < rounds; r++) {
        paths.push_back(path_inits(loads));
        checks.push_back(signature_checks(path, loads));
        kt_log_free();
        ours.push_back(verified_loads(loads));
        kt_log_init_ex(15, 0, 0, nullptr, nullptr, "bench_crypto"); // as the plug-in runs it
        ours_logging.push_back(verified_loads(loads));
        kt_log_free();
        bare.push_back(bare_loads(wpath, loads, false));
        bare_stamp.push_back(bare_loads(wpath, loads, true));
    }
    if (best(ours) < 0 || best(ours_logging) < 0 || best(bare) < 0 || best(bare_stamp) < 0 || best(paths) < 0 || best(checks) < 0) {
        std::fprintf(stderr, "bench_crypto: a load failed\n");
        return 1;
    }
    std::printf("\nverified load, bind and unload (%d loads, best of %d rounds)\n", loads, rounds);
    std::printf("  bare LoadLibraryW + WinVerifyTrust + FreeLibrary  %9.1f /s\n", best(bare));
    std::printf("  the check's own calls (WinVerifyTrust and\n"
                "    CryptQueryObject twice each, three chains, the\n"
                "    content's digest; the folders and file held, the\n"
                "    module's file compared)\n"
                "    + LoadLibraryW + FreeLibrary                    %9.1f /s\n", best(bare_stamp));
    std::printf("  kt_crypt_init_openssl + free, logger stopped      %9.1f /s  ratio %.2f (%.2f of the check's calls)\n",
                best(ours), best(ours) / best(bare), best(ours) / best(bare_stamp));
    std::printf("  kt_crypt_init_openssl + free, logger running (15) %9.1f /s  ratio %.2f\n", best(ours_logging),
                best(ours_logging) / best(bare));
    std::printf("  the logger's share (its lock on each trace line)  %8.1f%% of a load\n",
                100.0 * (1.0 / best(ours_logging) - 1.0 / best(ours)) * best(ours_logging));
    std::printf("  of which the path tree (kt_path_init, folders)    %8.1f%%\n", 100.0 * best(ours) / best(paths));
    std::printf("  of which the signature check (kt_file_verify:     %8.1f%%\n"
                "    WinVerifyTrust, signer, the time stamp read from the signed message)\n",
                100.0 * best(ours) / best(checks));
    const char *kLoad = "crypto library load";
    bench::row(kLoad, "(a) LoadLibraryW + WinVerifyTrust + FreeLibrary", best(bare), "loads/s");
    bench::row(kLoad, "(b) the check's and the hold's OS calls + load", best(bare_stamp), "loads/s");
    bench::row_rate(kLoad, "kt_crypt_init_openssl + free, logger stopped", best(ours), "loads/s", "(a)",
                    bench::paired_ratio(ours, bare), 0);
    bench::row_rate(kLoad, "kt_crypt_init_openssl + free, logger stopped", best(ours), "loads/s", "(b)",
                    bench::paired_ratio(ours, bare_stamp), kLoadTarget);
    bench::row_rate(kLoad, "kt_crypt_init_openssl + free, logger running", best(ours_logging), "loads/s", "(b)",
                    bench::paired_ratio(ours_logging, bare_stamp), 0);

    // Messages.
    kt_crypt_handle *h = kt_crypt_init(KT_CRYPT_AES_256_CBC);
    HMODULE m = LoadLibraryW(wpath.c_str()); // the same module, counted once more
    Evp evp{};
    if (!h || !m || !bind(m, "EVP_CIPHER_CTX_new", evp.ctx_new) || !bind(m, "EVP_CIPHER_CTX_free", evp.ctx_free) ||
        !bind(m, "EVP_get_cipherbyname", evp.cipher_by_name) || !bind(m, "EVP_EncryptInit_ex", evp.init) ||
        !bind(m, "EVP_EncryptUpdate", evp.update) || !bind(m, "EVP_EncryptFinal_ex", evp.final)) {
        std::fprintf(stderr, "bench_crypto: the cipher could not be bound\n");
        return 1;
    }
    void *ctx = evp.ctx_new();
    const void *cipher = evp.cipher_by_name("AES-256-CBC");
    int status = 0;
    std::printf("\nAES-256-CBC messages (init, update, final; %d messages, best of %d rounds)\n", messages, rounds);
    for (size_t size : {256u, 4096u}) {
        std::vector<unsigned char> text(size, 0x5a), a(size + 16), b(size + 16);
        std::vector<double> facade, direct;
        // Alternating which goes first, so that neither always meets a
        // machine just woken or just tired.
        for (int r = 0; r < rounds; r++) {
            if (r % 2 == 0)
                direct.push_back(direct_messages(evp, ctx, cipher, text, messages, a));
            facade.push_back(facade_messages(h, text, messages, b));
            if (r % 2 == 1)
                direct.push_back(direct_messages(evp, ctx, cipher, text, messages, a));
        }
        if (best(facade) < 0 || best(direct) < 0 || a != b) {
            std::fprintf(stderr, "bench_crypto: encryption failed or the two paths disagree\n");
            status = 1;
            continue;
        }
        double ratio = bench::paired_ratio(facade, direct);
        std::printf("  %4zu bytes  direct %9.0f /s (%6.1f MB/s)  kt_crypt %9.0f /s (%6.1f MB/s)  ratio %.3f  %s\n",
                    size, best(direct), best(direct) * size / 1e6, best(facade), best(facade) * size / 1e6, ratio,
                    ratio >= kTarget ? "meets 0.95" : "below 0.95");
        const std::string what = std::to_string(size) + "-byte messages";
        bench::row("AES-256-CBC", "direct EVP calls, " + what, best(direct) * size / 1e6, "MB/s");
        bench::row_rate("AES-256-CBC", "kt_crypt_*, " + what, best(facade) * size / 1e6, "MB/s", "direct",
                        ratio, kTarget);
    }
    evp.ctx_free(ctx);
    FreeLibrary(m);
    kt_crypt_free(h);
    return status;
}
