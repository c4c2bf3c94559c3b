// Trusts (or stops trusting) root certificates for the current user of a
// Wine prefix or Windows machine, as an administrator does for the maker's
// root: the development and test roots of this build, so that the files they
// signed verify. A development tool; not shipped.
//   kttrust add|remove CERT...    (PEM or DER files)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string last_error(const char *what)
{
    char text[64];
    snprintf(text, sizeof text, "%s failed: 0x%08lx", what, (unsigned long)GetLastError());
    return text;
}

HCERTSTORE open_root()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// The registry store under the current user's Root store, where an added
// certificate is kept: deleting through the system store's collection
// leaves it there under Wine.
HCERTSTORE open_root_registry()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// The certificate in a PEM or DER file, as DER; false when unreadable.
bool read_certificate(const char *path, std::string *der, std::string *error)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        *error = std::string("cannot open ") + path;
        return false;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);
    DWORD size = 0;
    if (CryptStringToBinaryA(text.data(), (DWORD)text.size(), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                             nullptr) &&
        size > 0) {
        der->assign(size, '\0');
        if (!CryptStringToBinaryA(text.data(), (DWORD)text.size(), CRYPT_STRING_BASE64HEADER, (BYTE *)&(*der)[0],
                                  &size, nullptr, nullptr)) {
            *error = last_error("CryptStringToBinary");
            return false;
        }
        der->resize(size);
    } else {
        *der = text;
    }
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, (const BYTE *)der->data(), (DWORD)der->size());
    if (!cert) {
        *error = std::string(path) + " holds no certificate";
        return false;
    }
    CertFreeCertificateContext(cert);
    return true;
}

// Adds the certificate, replacing an equal one.
bool trust(const std::string &der, std::string *error)
{
    HCERTSTORE store = open_root();
    if (!store) {
        *error = last_error("CertOpenStore");
        return false;
    }
    bool ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, (const BYTE *)der.data(), (DWORD)der.size(),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!ok)
        *error = last_error("CertAddEncodedCertificateToStore");
    CertCloseStore(store, 0);
    return ok;
}

// Removes every copy of the certificate.
bool distrust(const std::string &der, std::string *error)
{
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, (const BYTE *)der.data(), (DWORD)der.size());
    if (!cert) {
        *error = last_error("CertCreateCertificateContext");
        return false;
    }
    HCERTSTORE store = open_root_registry();
    bool ok = store != nullptr;
    if (!ok)
        *error = last_error("CertOpenStore");
    while (ok) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
        if (!found)
            break;
        // Frees found, whatever the result.
        if (!CertDeleteCertificateFromStore(found)) {
            *error = last_error("CertDeleteCertificateFromStore");
            ok = false;
        }
    }
    if (store)
        CertCloseStore(store, 0);
    CertFreeCertificateContext(cert);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    bool add = argc >= 3 && strcmp(argv[1], "add") == 0;
    if (argc < 3 || (!add && strcmp(argv[1], "remove") != 0)) {
        fprintf(stderr, "Usage: kttrust add|remove CERT...\n"
                        "Adds the certificates to (or removes them from) the current user's Root store.\n");
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++) {
        std::string der, error;
        bool ok = read_certificate(argv[i], &der, &error) &&
                  (add ? trust(der, &error) : distrust(der, &error));
        if (ok) {
            printf("%s %s\n", add ? "trusted" : "no longer trusted:", argv[i]);
        } else {
            fprintf(stderr, "kttrust: %s: %s\n", argv[i], error.c_str());
            status = 1;
        }
    }
    return status;
}
