// ktlogdecrypt: reads encrypted log files back with the private key whose
// public half the logger was built with. One source for two programs: a
// native (Linux) one over the system's OpenSSL, and ktlogdecrypt.exe over
// the crypto library that ships beside it, for wherever that key is kept.
//
// A header line, <log version="1" keyIV="..."/>, holds the record key and
// IV wrapped with RSA-OAEP; it applies to the lines after it up to the next
// header. Each "^" line after it is one record: Base64 of AES-256-CBC,
// started afresh with that key and IV. Other lines pass through.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kt_log_format.h"

namespace {

const char kUsage[] =
    "Usage: ktlogdecrypt --key PRIVATE.pem FILE...\n"
    "\n"
    "Prints the records of encrypted log files in file order, decrypted with\n"
    "the private key (PEM) that matches the logger's built-in public key; a\n"
    "key protected by a passphrase asks for it on the terminal. Each key\n"
    "header applies to the lines after it, up to the next one (a file\n"
    "appended to across restarts holds several); lines that are not\n"
    "encrypted are printed as they are. Give rotated generations oldest\n"
    "first to read them in time order: FILE.5 ... FILE.1 FILE.\n"
    "\n"
    "Control characters in what is printed, other than tab and line ends,\n"
    "are shown as \\xHH, so that a log cannot drive the terminal.\n"
    "\n"
    "Problems go to standard error with the file and line: a header the key\n"
    "does not open, a record that does not decrypt, a line longer than any\n"
    "header or record (reading goes on), records before any header; and with\n"
    "the file: one that is not a regular file, cannot be read, or holds no\n"
    "header and no record.\n"
    "\n"
    "Exit status: 0 everything decrypted; 1 something did not, a file could\n"
    "not be read, or the output could not be written; 2 bad arguments or a\n"
    "key that cannot be read.\n";

const char kHeaderStart[] = KT_LOG_KEY_HEADER_START;
const char kHeaderEnd[] = KT_LOG_KEY_HEADER_END;
const size_t kKeyIvSize = KT_LOG_KEY_IV_SIZE;

// The longest line the logger writes is a record of its longest text,
// AES-padded to whole blocks, in Base64 after its "^"; a key header
// is formatted into a buffer of that text size, so it is shorter. A longer
// line is damaged and is never held whole.
const size_t kLongestText = KT_LOG_RECORD_TEXT_SIZE;
const size_t kLongestCipher = (kLongestText / 16 + 1) * 16;
const size_t kLongestLine = 1 + (kLongestCipher + 2) / 3 * 4;

struct Deleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(BIO *b) const { BIO_free(b); }
    void operator()(FILE *f) const { std::fclose(f); }
};

// Wipes a block that held key material or plaintext when it goes, on
// every path (a failed write throws).
struct Wipe {
    void *p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
};

// The output cannot be written: reading stops, exit 1.
struct WriteFailed {
    int error;
};

void write_out(const char *text, size_t n)
{
    if (std::fwrite(text, 1, n, stdout) != n)
        throw WriteFailed{errno};
}

void write_out(const std::string &text)
{
    write_out(text.data(), text.size());
}

// One line of output. Control characters are escaped so that the log cannot
// drive the terminal: C0 and DEL, and C1 in its UTF-8 form. Tab stays, and
// so do a decrypted record's own line ends, as this platform's line end.
void print_line(const std::string &text)
{
    // Sized once for the longest escaping (4 characters a byte), so that no
    // copy of the text is left behind by a reallocation.
    std::string out(text.size() * 4 + 1, '\0');
    Wipe wipe{&out[0], out.size()};
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        std::memcpy(&out[n], s, len);
        n += len;
    };
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        char hex[12];
        if (c == '\t' || c == '\n') {
            out[n++] = static_cast<char>(c);
        } else if (c == '\r' && next == '\n') {
            // the line feed that follows ends the line
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            put(hex, std::strlen(hex));
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            std::snprintf(hex, sizeof hex, "\\x%02X\\x%02X", c, next);
            put(hex, std::strlen(hex));
            i++;
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n++] = '\n';
    write_out(out.data(), n);
}

// Strict single-line Base64; false for anything else.
bool base64_decode(const std::string &text, std::vector<unsigned char> *out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    for (char c : text)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return false;
    size_t pad = 0;
    if (text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    if (text.find('=') < text.size() - pad)
        return false;
    out->assign(text.size() / 4 * 3 + 1, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    out->resize(static_cast<size_t>(n) - pad);
    return true;
}

const char kLost[] = "the records up to the next header cannot be read";

// Opens a key header into key_iv; the reason when it does not.
bool unwrap_key(EVP_PKEY *key, const std::vector<unsigned char> &wrapped, unsigned char key_iv[kKeyIvSize],
                std::string *why)
{
    int block = EVP_PKEY_get_size(key);
    if (block <= 0 || wrapped.size() != static_cast<size_t>(block)) {
        *why = "the key does not open this key header: it holds " + std::to_string(wrapped.size()) +
               " bytes, a block of this key is " + std::to_string(block) + "; " + kLost;
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, Deleter> ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::vector<unsigned char> plain(wrapped.size());
    Wipe wipe{plain.data(), plain.size()};
    size_t n = plain.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, wrapped.data(), wrapped.size()) <= 0) {
        *why = std::string("the key does not open this key header: ") + kLost;
        return false;
    }
    if (n != kKeyIvSize) {
        *why = "damaged key header: it opens to " + std::to_string(n) + " bytes, not a key and IV; " + kLost;
        return false;
    }
    std::memcpy(key_iv, plain.data(), kKeyIvSize);
    return true;
}

bool decrypt_record(const unsigned char key_iv[kKeyIvSize], const std::vector<unsigned char> &cipher,
                    std::string *text)
{
    std::unique_ptr<EVP_CIPHER_CTX, Deleter> ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(cipher.size() + 16);
    Wipe wipe{out.data(), out.size()};
    int a = 0, b = 0;
    if (!ctx || cipher.empty() || cipher.size() % 16 != 0 ||
        !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_iv, key_iv + KT_LOG_KEY_SIZE) ||
        !EVP_DecryptUpdate(ctx.get(), out.data(), &a, cipher.data(), static_cast<int>(cipher.size())) ||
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

int file_problem(const std::string &file, const std::string &what)
{
    std::fprintf(stderr, "ktlogdecrypt: %s: %s\n", file.c_str(), what.c_str());
    return 1;
}

// The lines of a file, each held up to one character past the longest line
// the logger writes (and its CR); what is longer is read past, not kept.
class LineReader {
public:
    explicit LineReader(FILE *f) : f_(f), buf_(64 * 1024) {}

    enum Result { LINE, END, READ_ERROR };

    // The next line without its line end; *overlong when it was longer than
    // any header or record, with its start in *line.
    Result next(std::string *line, bool *overlong)
    {
        line->clear();
        *overlong = false;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                pos_ = 0;
                len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
                if (len_ == 0) {
                    if (std::ferror(f_))
                        return READ_ERROR;
                    if (!any)
                        return END;
                    break;  // a last line without its line end
                }
            }
            any = true;
            const char *start = buf_.data() + pos_;
            size_t avail = len_ - pos_;
            const char *nl = static_cast<const char *>(std::memchr(start, '\n', avail));
            size_t take = nl ? static_cast<size_t>(nl - start) : avail;
            size_t room = kLongestLine + 2 - line->size();
            if (take > room)
                *overlong = true;
            line->append(start, take < room ? take : room);
            pos_ += take + (nl ? 1 : 0);
            if (nl)
                break;
        }
        if (!*overlong && !line->empty() && line->back() == '\r')
            line->pop_back();
        if (line->size() > kLongestLine)
            *overlong = true;
        return LINE;
    }

private:
    FILE *f_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
};

// Paths are UTF-8 here; Windows takes them in UTF-16, so that any name opens.
#ifdef _WIN32
std::wstring widen(const std::string &utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}
typedef struct _stat64 Stat;
int stat_path(const std::string &path, Stat *st) { return _wstat64(widen(path).c_str(), st); }
int stat_file(FILE *f, Stat *st) { return _fstat64(_fileno(f), st); }
FILE *open_file(const std::string &path) { return _wfopen(widen(path).c_str(), L"rb"); }
#else
typedef struct stat Stat;
int stat_path(const std::string &path, Stat *st) { return stat(path.c_str(), st); }
int stat_file(FILE *f, Stat *st) { return fstat(fileno(f), st); }
FILE *open_file(const std::string &path) { return std::fopen(path.c_str(), "rb"); }
#endif

// 0 when every record of the file decrypted, 1 otherwise.
int read_file(EVP_PKEY *key, const std::string &path)
{
    // Windows opens no folder as a file, so ask first for the true reason.
    Stat st;
    if (stat_path(path, &st) == 0 && !S_ISREG(st.st_mode))
        return file_problem(path, S_ISDIR(st.st_mode) ? "is a directory, not a log file" : "is not a regular file");
    std::unique_ptr<FILE, Deleter> f(open_file(path));
    if (!f)
        return file_problem(path, std::string("cannot be read: ") + std::strerror(errno));
    if (stat_file(f.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return file_problem(path, "is not a regular file");

    int status = 0;
    enum { NONE, OPEN, UNUSABLE } header = NONE;
    unsigned char key_iv[kKeyIvSize] = {0};
    Wipe wipe_key{key_iv, sizeof key_iv};
    bool told_no_header = false, seen_header = false, seen_record = false;
    std::string line;
    line.reserve(kLongestLine + 2);
    LineReader reader(f.get());
    size_t number = 0;
    for (;;) {
        bool overlong = false;
        LineReader::Result r = reader.next(&line, &overlong);
        if (r == LineReader::END)
            break;
        if (r == LineReader::READ_ERROR) {
            int error = errno;
            return file_problem(path, "read error at line " + std::to_string(number + 1) + ": " +
                                          std::strerror(error));
        }
        number++;
        bool is_header = line.compare(0, sizeof kHeaderStart - 1, kHeaderStart) == 0;
        if (overlong) {
            status = 1;
            if (is_header) {
                seen_header = true;
                header = UNUSABLE;
                problem(path, number, std::string("damaged key header: longer than a header can be; ") + kLost);
            } else {
                problem(path, number, "damaged line: longer than any key header or record can be (" +
                                          std::to_string(kLongestLine) + " characters); skipped");
            }
            continue;
        }
        if (is_header) {
            seen_header = true;
            size_t end = line.find('"', sizeof kHeaderStart - 1);
            std::vector<unsigned char> wrapped;
            std::string why;
            if (end == std::string::npos || line.compare(end, std::string::npos, kHeaderEnd) != 0 ||
                !base64_decode(line.substr(sizeof kHeaderStart - 1, end - (sizeof kHeaderStart - 1)), &wrapped)) {
                problem(path, number, std::string("damaged key header: ") + kLost);
                header = UNUSABLE;
            } else if (!unwrap_key(key, wrapped, key_iv, &why)) {
                problem(path, number, why);
                header = UNUSABLE;
            } else {
                header = OPEN;
            }
            if (header == UNUSABLE)
                status = 1;
            continue;
        }
        if (line.empty() || line[0] != KT_LOG_RECORD_MARK) {
            print_line(line);
            continue;
        }
        if (line.size() == 1)  // the lone "^" that ends a header
            continue;
        seen_record = true;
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
        std::vector<unsigned char> cipher;
        std::string text;
        if (!base64_decode(line.substr(1), &cipher) || !decrypt_record(key_iv, cipher, &text)) {
            problem(path, number, "damaged record: it does not decrypt");
            status = 1;
            continue;
        }
        Wipe wipe_text{&text[0], text.size()};
        print_line(text);
    }
    if (!seen_header && !seen_record)
        return file_problem(path, number == 0 ? "is empty: no key header and no record"
                                              : "holds no key header and no record: not an encrypted log");
    return status;
}

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ktlogdecrypt: %s\nTry 'ktlogdecrypt --help'.\n", what.c_str());
    return 2;
}

int key_error(const std::string &what)
{
    std::fprintf(stderr, "ktlogdecrypt: %s\n", what.c_str());
    return 2;
}

struct Passphrase {
    std::string key_path;
    bool asked = false, no_terminal = false, entered = false;
};

#ifdef _WIN32
// From the console only, without echo; as UTF-8, as OpenSSL takes it.
bool read_passphrase(const std::string &prompt, char *buf, int size, bool *no_terminal)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
        *no_terminal = true;
        return false;
    }
    // Echo off before the prompt, so nothing typed after it is shown.
    SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    wchar_t typed[1024];
    DWORD n = 0;
    BOOL ok = ReadConsoleW(in, typed, sizeof typed / sizeof typed[0] - 1, &n, nullptr);
    SetConsoleMode(in, mode);
    std::fputs("\n", stderr);
    while (ok && n > 0 && (typed[n - 1] == L'\n' || typed[n - 1] == L'\r'))
        n--;
    int length = ok ? WideCharToMultiByte(CP_UTF8, 0, typed, static_cast<int>(n), buf, size - 1, nullptr, nullptr) : 0;
    SecureZeroMemory(typed, sizeof typed);
    if (!ok || (n > 0 && length <= 0))
        return false;
    buf[length] = '\0';
    return true;
}
#else
// From the terminal only: read from anything else, the prompt could wait for
// good on a pipe no one writes to.
bool read_passphrase(const std::string &prompt, char *buf, int size, bool *no_terminal)
{
    if (!isatty(fileno(stdin))) {
        *no_terminal = true;
        return false;
    }
    return EVP_read_pw_string(buf, size, prompt.c_str(), 0) == 0;
}
#endif

int ask_passphrase(char *buf, int size, int, void *user)
{
    Passphrase *p = static_cast<Passphrase *>(user);
    p->asked = true;
    if (size <= 1 || !read_passphrase("Passphrase for " + p->key_path + ": ", buf, size, &p->no_terminal)) {
        OPENSSL_cleanse(buf, static_cast<size_t>(size > 0 ? size : 0));
        return -1;
    }
    p->entered = true;
    return static_cast<int>(std::strlen(buf));
}

int run(int argc, char **argv)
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
            write_out(kUsage);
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

    std::unique_ptr<BIO, Deleter> bio(BIO_new_file(key_path.c_str(), "r"));
    if (!bio)
        return usage_error("the key " + key_path + " cannot be read");
    Passphrase passphrase;
    passphrase.key_path = key_path;
    std::unique_ptr<EVP_PKEY, Deleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, ask_passphrase, &passphrase));
    bio.reset();
    ERR_clear_error();
    if (!key && passphrase.no_terminal)
        return key_error(key_path + " is protected by a passphrase: run ktlogdecrypt on a terminal to type it");
    if (!key && passphrase.entered)
        return key_error(key_path + ": wrong passphrase");
    if (!key && passphrase.asked)
        return key_error(key_path + ": no passphrase given");
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return usage_error(key_path + " holds no RSA private key in PEM form");

    int status = 0;
    for (const std::string &file : files)
        status |= read_file(key.get(), file);
    return status;
}

int start(int argc, char **argv)
{
#ifdef _WIN32
    // OpenSSL's built-in configuration folder is C:\usr\local\ssl on
    // Windows, which any user can create; a configuration planted there
    // could load modules into the reader. It needs none.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
    int status;
    try {
        status = run(argc, argv);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw WriteFailed{errno};
    } catch (const WriteFailed &w) {
        std::fprintf(stderr, "ktlogdecrypt: the output cannot be written: %s\n", std::strerror(w.error));
        return 1;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "ktlogdecrypt: out of memory\n");
        return 1;
    }
    return status;
}

}  // namespace

#ifdef _WIN32
// Arguments in UTF-16, handed on in UTF-8: OpenSSL opens the key by a UTF-8
// name, and the logs are opened by their UTF-16 names.
int wmain(int argc, wchar_t **argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) {
        std::wstring w = argv[i];
        int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        std::string a(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &a[0], n, nullptr, nullptr);
        args.push_back(a);
    }
    std::vector<char *> pointers;
    for (std::string &a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    return start(argc, pointers.data());
}
#else
int main(int argc, char **argv)
{
    return start(argc, argv);
}
#endif
