// ktlogdecrypt: reads encrypted log files back with the private key whose
// public half the logger was built with. A native (Linux) program over the
// system's OpenSSL, for wherever that key is kept.
//
// A header line, <log version="1" keyIV="..."/>, holds the record key and
// IV wrapped with RSA-OAEP; it applies to the lines after it up to the next
// header. Each "^" line after it is one record: Base64 of AES-256-CBC,
// started afresh with that key and IV. Other lines pass through.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: ktlogdecrypt --key PRIVATE.pem FILE...\n"
    "\n"
    "Prints the records of encrypted log files in file order, decrypted with\n"
    "the private key (PEM) that matches the logger's built-in public key.\n"
    "Each key header applies to the lines after it, up to the next one (a\n"
    "file appended to across restarts holds several); lines that are not\n"
    "encrypted are printed as they are. Give rotated generations oldest\n"
    "first to read them in time order: FILE.5 ... FILE.1 FILE.\n"
    "\n"
    "Problems go to standard error with the file and line: a header the key\n"
    "does not open, a record that does not decrypt (reading goes on), records\n"
    "before any header.\n"
    "\n"
    "Exit status: 0 everything decrypted; 1 something did not (or a file\n"
    "could not be read); 2 bad arguments or a key that cannot be read.\n";

const char kHeaderStart[] = "<log version=\"1\" keyIV=\"";
const char kHeaderEnd[] = "\"/>";

struct Deleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Strict single-line Base64; false for anything else.
bool base64_decode(const std::string &text, std::string *out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::vector<unsigned char> buf(text.size() / 4 * 3 + 1);
    for (char c : text)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return false;
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t pad = 0;
    if (text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    if (text.find('=') < text.size() - pad)
        return false;
    out->assign(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n) - pad);
    return true;
}

bool unwrap_key(EVP_PKEY *key, const std::string &wrapped, unsigned char key_iv[48])
{
    std::unique_ptr<EVP_PKEY_CTX, Deleter> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char *>(wrapped.data()),
                         wrapped.size()) <= 0)
        return false;
    std::vector<unsigned char> plain(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, reinterpret_cast<const unsigned char *>(wrapped.data()),
                         wrapped.size()) <= 0 ||
        n != 48)
        return false;
    std::memcpy(key_iv, plain.data(), 48);
    return true;
}

bool decrypt_record(const unsigned char key_iv[48], const std::string &cipher, std::string *text)
{
    std::unique_ptr<EVP_CIPHER_CTX, Deleter> ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(cipher.size() + 16);
    int a = 0, b = 0;
    if (!ctx || cipher.empty() || cipher.size() % 16 != 0 ||
        !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_iv, key_iv + 32) ||
        !EVP_DecryptUpdate(ctx.get(), out.data(), &a, reinterpret_cast<const unsigned char *>(cipher.data()),
                           static_cast<int>(cipher.size())) ||
        !EVP_DecryptFinal_ex(ctx.get(), out.data() + a, &b))
        return false;
    text->assign(reinterpret_cast<char *>(out.data()), static_cast<size_t>(a + b));
    // A record cut at the end of the logger's buffer carries its
    // terminating zero byte.
    while (!text->empty() && text->back() == '\0')
        text->pop_back();
    return true;
}

void problem(const std::string &file, size_t line, const std::string &what)
{
    std::fprintf(stderr, "ktlogdecrypt: %s:%zu: %s\n", file.c_str(), line, what.c_str());
}

// 0 when every record of the file decrypted, 1 otherwise.
int read_file(EVP_PKEY *key, const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ktlogdecrypt: %s: cannot be read\n", path.c_str());
        return 1;
    }
    int status = 0;
    enum { NONE, OPEN, UNUSABLE } header = NONE;
    unsigned char key_iv[48] = {0};
    bool told_no_header = false;
    std::string line;
    for (size_t number = 1; std::getline(in, line); number++) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, sizeof kHeaderStart - 1, kHeaderStart) == 0) {
            size_t end = line.find('"', sizeof kHeaderStart - 1);
            std::string wrapped;
            if (end == std::string::npos || line.compare(end, std::string::npos, kHeaderEnd) != 0 ||
                !base64_decode(line.substr(sizeof kHeaderStart - 1, end - (sizeof kHeaderStart - 1)), &wrapped)) {
                problem(path, number, "damaged key header: the records up to the next header cannot be read");
                header = UNUSABLE;
            } else if (!unwrap_key(key, wrapped, key_iv)) {
                problem(path, number, "the key does not open this key header: the records up to the next "
                                      "header cannot be read");
                header = UNUSABLE;
            } else {
                header = OPEN;
            }
            if (header == UNUSABLE)
                status = 1;
            continue;
        }
        if (line.empty() || line[0] != '^') {
            std::printf("%s\n", line.c_str());
            continue;
        }
        if (line.size() == 1) // the lone "^" that ends a header
            continue;
        if (header == NONE) {
            if (!told_no_header)
                problem(path, number, "records before any key header: they cannot be read");
            told_no_header = true;
            status = 1;
            continue;
        }
        if (header == UNUSABLE) {
            status = 1;
            continue;
        }
        std::string cipher, text;
        if (!base64_decode(line.substr(1), &cipher) || !decrypt_record(key_iv, cipher, &text)) {
            problem(path, number, "damaged record: it does not decrypt");
            status = 1;
            continue;
        }
        std::printf("%s\n", text.c_str());
    }
    OPENSSL_cleanse(key_iv, sizeof key_iv);
    return status;
}

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ktlogdecrypt: %s\nTry 'ktlogdecrypt --help'.\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string key_path;
    std::vector<std::string> files;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--key" || arg.compare(0, 6, "--key=") == 0) {
            if (arg == "--key") {
                if (i + 1 >= argc)
                    return usage_error("--key needs a file");
                key_path = argv[++i];
            } else {
                key_path = arg.substr(6);
            }
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }
    if (key_path.empty())
        return usage_error("--key PRIVATE.pem missing");
    if (files.empty())
        return usage_error("no FILE given");

    FILE *f = std::fopen(key_path.c_str(), "r");
    if (!f)
        return usage_error("the key " + key_path + " cannot be read");
    std::unique_ptr<EVP_PKEY, Deleter> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return usage_error(key_path + " holds no RSA private key in PEM form");

    int status = 0;
    for (const std::string &file : files)
        status |= read_file(key.get(), file);
    return status;
}
