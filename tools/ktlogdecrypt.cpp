// ktlogdecrypt: reads encrypted log files back with the private key whose
// public half the logger was built with. One source for two programs: a
// native (Linux) one over the system's OpenSSL, and ktlogdecrypt.exe over
// the crypto library that ships beside it, for wherever that key is kept.
//
// A header line, <log version="1" keyIV="..."/>, holds the record key and
// IV wrapped with RSA-OAEP; it applies to the lines after it up to the next
// header. Each "^" line after it is one record: Base64 of AES-256-CBC,
// started afresh with that key and IV. Other lines are the logger's plain
// notices.
//
// A file may hold what a full disk, a crash or two writers leave behind: a
// torn line with the next record or header glued onto it, a header cut
// short, the logger's notice of dropped records. A record is read with its
// header's key and, failing that, with the keys read before; what it
// decrypts to must have the logger's record layout, so that a wrong key's
// output, which passes the padding check one time in a few hundred, is never
// printed.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kt_log_format.h"

#ifdef _WIN32
#include "check_reason.h"
#include "cli_text.h"
#include "dll_search.h"
#include "kt_dlhandler.h"
#include "kt_file_verify_win.h"
#include "kt_log.h"
#include "kt_openssl.h"
#endif

namespace {

const char kUsage[] =
    "Usage: ktlogdecrypt --key PRIVATE.pem FILE...\n"
    "\n"
    "Prints the records of encrypted log files in file order, decrypted with\n"
    "the private key (PEM) that matches the logger's built-in public key; a\n"
    "key protected by a passphrase asks for it on the terminal. Each key\n"
    "header applies to the lines after it, up to the next one (a file\n"
    "appended to across restarts holds several); a record that its header's\n"
    "key does not open is tried with the keys of the headers read before it,\n"
    "also in earlier files. Lines that are not encrypted (the logger's\n"
    "notices) are printed after \"(plain) \". Give rotated generations oldest\n"
    "first to read them in time order: FILE.5 ... FILE.1 FILE.\n"
    "\n"
    "Each record is one line: control characters other than tab (line ends\n"
    "included), C1 controls and bytes that are not UTF-8 are shown as \\xHH,\n"
    "so that a log cannot drive the terminal.\n"
    "\n"
    "Problems go to standard error with the file and line: a header the key\n"
    "does not open, a record that does not decrypt to a record, a torn line\n"
    "(a record or header glued onto it), a line longer than any header or\n"
    "record (reading goes on), records no key opens, the logger's notice\n"
    "that it dropped records; and with the file: one that is not a regular\n"
    "file, cannot be read, or holds no header and no record. At the end, the\n"
    "counts: records read, damaged, skipped (no key read opens them) and\n"
    "loss notices.\n"
    "\n"
    "Exit status: 0 every record read; 1 a record damaged or skipped, a loss\n"
    "notice, a header the key does not open, a file that could not be read,\n"
    "or output that could not be written; 2 bad arguments or a key that\n"
    "cannot be read.\n";

const char kHeaderStart[] = KT_LOG_KEY_HEADER_START;
const char kHeaderEnd[] = KT_LOG_KEY_HEADER_END;
const size_t kHeaderStartLength = sizeof kHeaderStart - 1;
const size_t kKeyIvSize = KT_LOG_KEY_IV_SIZE;
// The logger's plain warning in place of flagged records it could not write.
const char kLossNotice[] = KT_LOG_LOSS_NOTICE;
const char kPlainMark[] = "(plain) ";

// The longest line the logger writes is a record of its longest text,
// AES-padded to whole blocks, in Base64 after its "^"; a key header is
// formatted into a buffer of that text size, so it is shorter. A longer
// record or header is damaged. A line can be longer than that when a torn
// one has the next record or header glued onto it; a line longer than a few
// of them is damaged and is never held whole.
const size_t kLongestText = KT_PATH_SIZE;
const size_t kLongestCipher = KT_LOG_CIPHER_SIZE;
const size_t kLongestLine = 1 + (kLongestCipher + 2) / 3 * 4;
const size_t kLongestHeld = 4 * kLongestLine;
// A private key in PEM is a few kilobytes.
const size_t kLongestKeyFile = 64 * 1024;
// Keys remembered for records whose own header is torn or unusable.
const size_t kKeyring = 256;

// The crypto library's functions the reader calls: linked by the native
// reader, bound at run time by ktlogdecrypt.exe (from the verified library).
#define READER_CRYPTO(X)                                                                                      \
    X(CRYPTO_set_mem_functions) X(OPENSSL_init_crypto) X(OPENSSL_cleanse) X(ERR_clear_error) X(CRYPTO_secure_malloc_init)               \
    X(CRYPTO_secure_zalloc) X(CRYPTO_secure_clear_free) X(BIO_new_mem_buf) \
    X(BIO_free) X(PEM_read_bio_PrivateKey) X(EVP_PKEY_free) X(EVP_PKEY_get_size) X(EVP_PKEY_get_base_id)      \
    X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_free) X(EVP_PKEY_decrypt_init) X(EVP_PKEY_CTX_set_rsa_padding)         \
    X(EVP_PKEY_decrypt) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_aes_256_cbc) X(EVP_DecryptInit_ex) \
    X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(EVP_DecodeBlock)

struct Crypto {
#define READER_SLOT(name) decltype(&::name) name;
    READER_CRYPTO(READER_SLOT)
#undef READER_SLOT
};

#ifdef _WIN32
Crypto g_crypto;
#else
const Crypto g_crypto = {
#define READER_LINKED(name) &::name,
    READER_CRYPTO(READER_LINKED)
#undef READER_LINKED
};
#endif
const Crypto &ossl = g_crypto;

struct Deleter {
    void operator()(EVP_PKEY *k) const { ossl.EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX *c) const { ossl.EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX *c) const { ossl.EVP_CIPHER_CTX_free(c); }
    void operator()(BIO *b) const { ossl.BIO_free(b); }
    void operator()(FILE *f) const { std::fclose(f); }
};

// Wipes a block that held key material or plaintext when it goes, on
// every path (a failed write throws).
struct Wipe {
    void *p;
    size_t n;
    ~Wipe() { ossl.OPENSSL_cleanse(p, n); }
};

// A block for the key file and the passphrase: from the crypto library's
// secure heap where it has one (locked in memory, left out of core dumps),
// wiped when it goes in any case.
class SecureBlock {
public:
    explicit SecureBlock(size_t n) : p_(static_cast<char *>(ossl.CRYPTO_secure_zalloc(n, "ktlogdecrypt", 0))), n_(n)
    {
        if (!p_)
            throw std::bad_alloc();
    }
    ~SecureBlock() { ossl.CRYPTO_secure_clear_free(p_, n_, "ktlogdecrypt", 0); }
    SecureBlock(const SecureBlock &) = delete;
    SecureBlock &operator=(const SecureBlock &) = delete;
    char *data() { return p_; }
    size_t size() const { return n_; }

private:
    char *p_;
    size_t n_;
};

// Every block the crypto library frees is wiped first: decoding a key
// leaves its text and numbers in blocks that the library frees without
// wiping, outside the secure heap.
size_t block_size(void *p)
{
#ifdef _WIN32
    return _msize(p);
#else
    return malloc_usable_size(p);
#endif
}

void *wiping_malloc(size_t n, const char *, int)
{
    return std::malloc(n);
}

void wiping_free(void *p, const char *, int)
{
    if (!p)
        return;
    ossl.OPENSSL_cleanse(p, block_size(p));
    std::free(p);
}

void *wiping_realloc(void *p, size_t n, const char *file, int line)
{
    if (!p)
        return std::malloc(n);
    if (n == 0) {
        wiping_free(p, file, line);
        return nullptr;
    }
    void *q = std::malloc(n);
    if (!q)
        return nullptr;
    size_t old = block_size(p);
    std::memcpy(q, p, old < n ? old : n);
    wiping_free(p, file, line);
    return q;
}

// Decoding the key and the RSA operations leave parts of its numbers in
// stack frames that are long gone; once the key is freed the stack below
// the caller is wiped too, deeper than those calls reach.
__attribute__((noinline)) void wipe_stack()
{
    // Not the library's cleanse: this also runs when it was never bound.
    volatile unsigned char used[256 * 1024];
    for (size_t i = 0; i < sizeof used; i++)
        used[i] = 0;
}

// The vector registers last used to copy the key's numbers keep them, and a
// core dump holds the registers too.
__attribute__((noinline)) void wipe_vector_registers()
{
#if defined(__x86_64__) && defined(__GNUC__)
    // Registers the compiler never uses without AVX-512: no clobbers.
    if (__builtin_cpu_supports("avx512f"))
        __asm__ volatile(
            "vpxord %zmm16, %zmm16, %zmm16\n\tvpxord %zmm17, %zmm17, %zmm17\n\t"
            "vpxord %zmm18, %zmm18, %zmm18\n\tvpxord %zmm19, %zmm19, %zmm19\n\t"
            "vpxord %zmm20, %zmm20, %zmm20\n\tvpxord %zmm21, %zmm21, %zmm21\n\t"
            "vpxord %zmm22, %zmm22, %zmm22\n\tvpxord %zmm23, %zmm23, %zmm23\n\t"
            "vpxord %zmm24, %zmm24, %zmm24\n\tvpxord %zmm25, %zmm25, %zmm25\n\t"
            "vpxord %zmm26, %zmm26, %zmm26\n\tvpxord %zmm27, %zmm27, %zmm27\n\t"
            "vpxord %zmm28, %zmm28, %zmm28\n\tvpxord %zmm29, %zmm29, %zmm29\n\t"
            "vpxord %zmm30, %zmm30, %zmm30\n\tvpxord %zmm31, %zmm31, %zmm31");
    if (__builtin_cpu_supports("avx"))
        __asm__ volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                         "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    else
        __asm__ volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                         "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                         "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                         "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                         "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                         "pxor %%xmm15, %%xmm15" ::
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                               "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#elif defined(__i386__) && defined(__GNUC__) && !defined(__SSE__)
    // Built without SSE, the compiler uses no vector register: no clobbers.
    if (__builtin_cpu_supports("avx"))
        __asm__ volatile("vzeroall");
    else if (__builtin_cpu_supports("sse2"))
        __asm__ volatile(
            "pxor %xmm0, %xmm0\n\tpxor %xmm1, %xmm1\n\tpxor %xmm2, %xmm2\n\tpxor %xmm3, %xmm3\n\t"
            "pxor %xmm4, %xmm4\n\tpxor %xmm5, %xmm5\n\tpxor %xmm6, %xmm6\n\tpxor %xmm7, %xmm7");
#endif
}

struct WipeStackAtEnd {
    ~WipeStackAtEnd()
    {
        wipe_stack();
        wipe_vector_registers();
    }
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

// The length of the well-formed UTF-8 sequence at text[i], 0 for none
// (an overlong form, a surrogate, beyond U+10FFFF, a stray or missing
// continuation byte).
size_t utf8_length(const std::string &text, size_t i)
{
    auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    auto cont = [&](size_t k, unsigned lo, unsigned hi) { return at(k) >= lo && at(k) <= hi; };
    unsigned c = at(i);
    if (c >= 0xc2 && c <= 0xdf)
        return cont(i + 1, 0x80, 0xbf) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xbf) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xbf) && cont(i + 3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// One line of output, after mark. What could drive the terminal or split
// the line is escaped as \xHH: C0 controls (line ends too) but tab, DEL, C1
// controls (U+0080 to U+009F, both bytes of their UTF-8 form) and every byte
// that is not part of well-formed UTF-8.
void print_line(const char *mark, const std::string &text)
{
    size_t mark_length = std::strlen(mark);
    // Sized once for the longest escaping (4 characters a byte), so that no
    // copy of the text is left behind by a reallocation.
    std::string out(mark_length + text.size() * 4 + 1, '\0');
    Wipe wipe{&out[0], out.size()};
    size_t n = 0;
    auto hex = [&](unsigned char c) {
        static const char digits[] = "0123456789ABCDEF";
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = digits[c >> 4];
        out[n++] = digits[c & 15];
    };
    std::memcpy(&out[0], mark, mark_length);
    n = mark_length;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
            out[n++] = static_cast<char>(c);
            i++;
            continue;
        }
        size_t length = c < 0x80 ? 0 : utf8_length(text, i);
        if (length == 0) {
            hex(c);
            i++;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            hex(c);
            hex(static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            std::memcpy(&out[n], &text[i], length);
            n += length;
            i += length;
        }
    }
    out[n++] = '\n';
    write_out(out.data(), n);
}

bool is_base64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Strict single-line Base64; false for anything else.
bool base64_decode(const char *text, size_t size, std::vector<unsigned char> *out)
{
    if (size == 0 || size % 4 != 0)
        return false;
    for (size_t i = 0; i < size; i++)
        if (!is_base64(text[i]))
            return false;
    size_t pad = 0;
    if (text[size - 1] == '=')
        pad = text[size - 2] == '=' ? 2 : 1;
    const char *first_pad = static_cast<const char *>(std::memchr(text, '=', size));
    if (first_pad && static_cast<size_t>(first_pad - text) < size - pad)
        return false;
    out->assign(size / 4 * 3 + 1, 0);
    int n = ossl.EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text), static_cast<int>(size));
    if (n < 0)
        return false;
    out->resize(static_cast<size_t>(n) - pad);
    return true;
}

const char kLost[] = "the records after it are read only where a key read before opens them";

// Opens a key header into key_iv; the reason when it does not.
bool unwrap_key(EVP_PKEY *key, const std::vector<unsigned char> &wrapped, unsigned char key_iv[kKeyIvSize],
                std::string *why)
{
    int block = ossl.EVP_PKEY_get_size(key);
    if (block <= 0 || wrapped.size() != static_cast<size_t>(block)) {
        *why = "the key does not open this key header: it holds " + std::to_string(wrapped.size()) +
               " bytes, a block of this key is " + std::to_string(block) + "; " + kLost;
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, Deleter> ctx(ossl.EVP_PKEY_CTX_new(key, nullptr));
    std::vector<unsigned char> plain(wrapped.size());
    Wipe wipe{plain.data(), plain.size()};
    size_t n = plain.size();
    if (!ctx || ossl.EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        ossl.EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        ossl.EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, wrapped.data(), wrapped.size()) <= 0) {
        ossl.ERR_clear_error();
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

// False when the padding does not check out; *cut when the text carries the
// terminating zero byte of a record cut at the end of the logger's buffer
// (taken off).
bool decrypt_record(const unsigned char key_iv[kKeyIvSize], const std::vector<unsigned char> &cipher,
                    std::string *text, bool *cut)
{
    std::unique_ptr<EVP_CIPHER_CTX, Deleter> ctx(ossl.EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(cipher.size() + 16);
    Wipe wipe{out.data(), out.size()};
    int a = 0, b = 0;
    if (!ctx || cipher.empty() || cipher.size() % 16 != 0 ||
        !ossl.EVP_DecryptInit_ex(ctx.get(), ossl.EVP_aes_256_cbc(), nullptr, key_iv, key_iv + KT_LOG_KEY_SIZE) ||
        !ossl.EVP_DecryptUpdate(ctx.get(), out.data(), &a, cipher.data(), static_cast<int>(cipher.size())) ||
        !ossl.EVP_DecryptFinal_ex(ctx.get(), out.data() + a, &b)) {
        ossl.ERR_clear_error();
        return false;
    }
    size_t n = static_cast<size_t>(a + b);
    *cut = n == kLongestText && out[n - 1] == '\0';
    while (n > 0 && out[n - 1] == '\0')
        n--;
    // Assigned within the room reserved, so no reallocation leaves a copy.
    text->assign(reinterpret_cast<char *>(out.data()), n);
    return true;
}

// Where the message of a text with the logger's record layout begins:
// "[" time stamp (28 characters, or none) "][" application "]Function: ...
// Thread Id: 0x... File: ... Line: ... Level: ... :" message. A record cut
// at the end of the logger's buffer (cut) may end anywhere after its time
// stamp. std::string::npos for a text without the layout.
size_t record_message(const std::string &t, bool cut)
{
    const size_t none = std::string::npos;
    size_t i = 0;
    auto has = [&](const char *s) {
        size_t n = std::strlen(s);
        if (t.compare(i, n, s) != 0)
            return false;
        i += n;
        return true;
    };
    // Runs a step; out of text, a cut record has passed.
    auto ended = [&]() { return i >= t.size(); };
    auto find = [&](const char *s) {
        size_t at = t.find(s, i);
        if (at == none)
            return false;
        i = at + std::strlen(s);
        return true;
    };
    auto digits = [&](bool hex) {
        size_t start = i;
        while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (hex && t[i] >= 'A' && t[i] <= 'F')))
            i++;
        return i > start;
    };
    if (!has("["))
        return none;
    if (!has("]")) {
        // "Thu Dec 19 02:21:33.123 2024"
        static const char shape[] = "aaa aaa 00 00:00:00.000 0000";
        if (t.size() < i + sizeof shape - 1)
            return none;
        for (size_t k = 0; k < sizeof shape - 1; k++) {
            unsigned char c = static_cast<unsigned char>(t[i + k]);
            bool ok = shape[k] == 'a' ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
                      : shape[k] == '0' ? (c >= '0' && c <= '9')
                                        : c == static_cast<unsigned char>(shape[k]);
            if (!ok)
                return none;
        }
        i += sizeof shape - 1;
        if (!has("]"))
            return none;
    }
    if (!has("["))
        return none;
    if (!find("]Function: "))
        return cut && ended() ? t.size() : none;
    if (!find(" Thread Id: 0x"))
        return cut ? t.size() : none;
    if (!digits(true))
        return cut && ended() ? t.size() : none;
    if (!has(" File: "))
        return cut && ended() ? t.size() : none;
    if (!find(" Line: "))
        return cut ? t.size() : none;
    has("-");
    if (!digits(false))
        return cut && ended() ? t.size() : none;
    if (!has(" Level: "))
        return cut && ended() ? t.size() : none;
    while (i < t.size() && t[i] >= 'a' && t[i] <= 'z')
        i++;
    if (!has(" :"))
        return cut && ended() ? t.size() : none;
    return i;
}

// What is said of a header, or of any line, longer than the logger writes.
std::string overlong_header()
{
    return std::string("damaged key header: longer than a header can be; ") + kLost;
}

std::string overlong_line()
{
    return "damaged line: longer than any key header or record can be (" + std::to_string(kLongestLine) +
           " characters); skipped";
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

// The lines of a file, each held up to kLongestHeld characters (and its
// CR); what is longer is read past, not kept.
class LineReader {
public:
    explicit LineReader(FILE *f) : f_(f), buf_(64 * 1024) {}

    enum Result { LINE, END, READ_ERROR };

    // The next line without its line end; *overlong when it was longer than
    // kLongestHeld, with its start in *line.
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
            size_t room = kLongestHeld + 2 - line->size();
            if (take > room)
                *overlong = true;
            line->append(start, take < room ? take : room);
            pos_ += take + (nl ? 1 : 0);
            if (nl)
                break;
        }
        if (!*overlong && !line->empty() && line->back() == '\r')
            line->pop_back();
        if (line->size() > kLongestHeld)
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

// The record keys read so far, newest first, in one block wiped at the end.
class Keyring {
public:
    Keyring() { std::memset(keys_, 0, sizeof keys_); }
    ~Keyring() { ossl.OPENSSL_cleanse(keys_, sizeof keys_); }
    Keyring(const Keyring &) = delete;
    Keyring &operator=(const Keyring &) = delete;

    // Puts key first; a key already held moves there.
    void add(const unsigned char key[kKeyIvSize])
    {
        size_t at = count_;
        for (size_t i = 0; i < count_; i++)
            if (std::memcmp(keys_[i], key, kKeyIvSize) == 0)
                at = i;
        if (at == count_) {
            if (count_ < kKeyring)
                count_++;
            at = count_ - 1;  // the oldest goes when the ring is full
        }
        std::memmove(keys_[1], keys_[0], at * kKeyIvSize);
        std::memcpy(keys_[0], key, kKeyIvSize);
    }
    size_t size() const { return count_; }
    const unsigned char *operator[](size_t i) const { return keys_[i]; }

private:
    unsigned char keys_[kKeyring][kKeyIvSize];
    size_t count_ = 0;
};

struct Counts {
    unsigned long long read = 0, damaged = 0, skipped = 0, notices = 0;
};

// Reads the files of one run in order; the keys read in one file are tried
// in the next, whose header a full disk may have cut at a rotation.
class Reader {
public:
    explicit Reader(EVP_PKEY *key) : key_(key) {}

    // 0 when the file was read whole, 1 otherwise.
    int read_file(const std::string &path);
    const Counts &counts() const { return counts_; }

private:
    enum Header { NONE, OPEN, UNUSABLE };

    void segments(const std::string &line, bool overlong);
    void header(const std::string &line, size_t start, size_t end, bool whole);
    void record(const std::string &line, size_t start, size_t end, bool torn);
    void plain(const std::string &line, size_t start, size_t end, bool torn);
    bool try_keys(const std::vector<unsigned char> &cipher, std::string *text);
    void damaged(const std::string &what)
    {
        counts_.damaged++;
        status_ = 1;
        problem(path_, number_, what);
    }

    EVP_PKEY *key_;
    Keyring ring_;
    Counts counts_;
    // Of the file being read.
    std::string path_;
    size_t number_ = 0;
    int status_ = 0;
    Header header_ = NONE;
    bool told_skipped_ = false, seen_header_ = false, seen_record_ = false;
};

size_t find_header(const std::string &line, size_t from)
{
    return line.find(kHeaderStart, from);
}

// Where the next record or key header begins in line from from on; the
// line's end when none does.
size_t next_line_start(const std::string &line, size_t from)
{
    return std::min(std::min(line.find(KT_LOG_RECORD_MARK, from), find_header(line, from)), line.size());
}

// A line is split where what the logger writes as lines of their own
// begins inside it: a key header, and in a record line a record ("^" is no
// Base64 character) or a plain record.
void Reader::segments(const std::string &line, bool overlong)
{
    if (overlong) {
        if (line.compare(0, kHeaderStartLength, kHeaderStart) == 0) {
            seen_header_ = true;
            header_ = UNUSABLE;
            status_ = 1;
            problem(path_, number_, overlong_header());
        } else {
            damaged(overlong_line());
        }
        return;
    }
    if (line.empty()) {
        plain(line, 0, 0, false);
        return;
    }
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end;
        if (line.compare(pos, kHeaderStartLength, kHeaderStart) == 0) {
            end = pos + kHeaderStartLength;
            while (end < line.size() && is_base64(line[end]))
                end++;
            bool whole = line.compare(end, sizeof kHeaderEnd - 1, kHeaderEnd) == 0;
            if (whole) {
                end += sizeof kHeaderEnd - 1;
            } else {
                // A damaged header reaches up to what begins a line next.
                end = next_line_start(line, end);
            }
            header(line, pos, end, whole);
        } else if (line[pos] == KT_LOG_RECORD_MARK) {
            end = pos + 1;
            while (end < line.size() && is_base64(line[end]))
                end++;
            if (end < line.size() && line[end] != KT_LOG_RECORD_MARK && find_header(line, end) != end &&
                record_message(line.substr(end), false) == std::string::npos) {
                // Not Base64 up to what begins a line next.
                end = next_line_start(line, end);
            }
            record(line, pos, end, end < line.size());
        } else {
            end = find_header(line, pos);
            if (end == std::string::npos)
                end = line.size();
            plain(line, pos, end, end < line.size());
        }
        pos = end;
    }
}

void Reader::header(const std::string &line, size_t start, size_t end, bool whole)
{
    seen_header_ = true;
    std::vector<unsigned char> wrapped;
    std::string why;
    unsigned char key_iv[kKeyIvSize];
    Wipe wipe{key_iv, sizeof key_iv};
    size_t value = start + kHeaderStartLength;
    size_t value_length = end - value - (whole ? sizeof kHeaderEnd - 1 : 0);
    header_ = UNUSABLE;
    told_skipped_ = false;
    if (end - start > kLongestLine)
        why = overlong_header();
    else if (!whole || !base64_decode(line.data() + value, value_length, &wrapped))
        why = std::string("damaged key header: ") + kLost;
    else if (unwrap_key(key_, wrapped, key_iv, &why))
        header_ = OPEN;
    if (header_ == OPEN) {
        ring_.add(key_iv);
    } else {
        status_ = 1;
        problem(path_, number_, why);
    }
}

// The keys newest first, so the current header's key (put first when it
// opened) before the others; only a text with the record layout counts as
// read.
bool Reader::try_keys(const std::vector<unsigned char> &cipher, std::string *text)
{
    for (size_t i = 0; i < ring_.size(); i++) {
        bool cut = false;
        if (decrypt_record(ring_[i], cipher, text, &cut) && record_message(*text, cut) != std::string::npos)
            return true;
        ossl.OPENSSL_cleanse(&(*text)[0], text->size());
        text->clear();
    }
    return false;
}

void Reader::record(const std::string &line, size_t start, size_t end, bool torn)
{
    size_t length = end - start;
    if (length == 1 && !torn)  // the lone "^" that ends a header
        return;
    seen_record_ = true;
    if (length > kLongestLine) {
        damaged(overlong_line());
        return;
    }
    std::vector<unsigned char> cipher;
    std::string text;
    text.reserve(kLongestCipher + 16);
    Wipe wipe_text{&text[0], text.capacity()};
    bool decodes = base64_decode(line.data() + start + 1, length - 1, &cipher) && cipher.size() % 16 == 0;
    if (decodes && ring_.size() > 0 && try_keys(cipher, &text)) {
        counts_.read++;
        print_line("", text);
        return;
    }
    if (torn || !decodes || header_ == OPEN) {
        std::string what = torn ? "torn record: cut short, what follows on its line begins at character " +
                                      std::to_string(end + 1) + "; skipped"
                                : "damaged record: it does not decrypt to a record";
        damaged(what);
        return;
    }
    counts_.skipped++;
    status_ = 1;
    if (!told_skipped_)
        problem(path_, number_,
                header_ == NONE ? "records before any key header that no key read before opens: skipped"
                                : "records after an unusable key header that no key read before opens: skipped");
    told_skipped_ = true;
}

void Reader::plain(const std::string &line, size_t start, size_t end, bool torn)
{
    std::string text = line.substr(start, end - start);
    size_t message = record_message(text, false);
    if (torn) {
        damaged("torn line: a key header begins inside it, at character " + std::to_string(end + 1));
    } else if (message != std::string::npos && text.compare(message, sizeof kLossNotice - 1, kLossNotice) == 0) {
        counts_.notices++;
        status_ = 1;
        problem(path_, number_, "loss notice: the logger dropped records here");
    }
    print_line(kPlainMark, text);
}

int Reader::read_file(const std::string &path)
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

    path_ = path;
    number_ = 0;
    status_ = 0;
    header_ = NONE;
    told_skipped_ = seen_header_ = seen_record_ = false;
    unsigned long long notices_before = counts_.notices;
    std::string line;
    line.reserve(kLongestHeld + 2);
    LineReader reader(f.get());
    for (;;) {
        bool overlong = false;
        LineReader::Result r = reader.next(&line, &overlong);
        if (r == LineReader::END)
            break;
        if (r == LineReader::READ_ERROR) {
            int error = errno;
            return file_problem(path, "read error at line " + std::to_string(number_ + 1) + ": " +
                                          std::strerror(error));
        }
        number_++;
        segments(line, overlong);
    }
    // A file whose every record was dropped holds the logger's notice alone.
    if (!seen_header_ && !seen_record_ && counts_.notices == notices_before)
        return file_problem(path, number_ == 0 ? "is empty: no key header and no record"
                                               : "holds no key header and no record: not an encrypted log");
    return status_;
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
// The terminal's settings while echo is off, for a signal to put back.
struct termios g_terminal;
int g_terminal_fd = -1;

void restore_terminal_and_die(int signal)
{
    if (g_terminal_fd >= 0)
        tcsetattr(g_terminal_fd, TCSAFLUSH, &g_terminal);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// From the terminal only: read from anything else, the prompt could wait for
// good on a pipe no one writes to. Read a byte at a time with read(2)
// straight into buf, so that no stdio buffer keeps a copy.
bool read_passphrase(const std::string &prompt, char *buf, int size, bool *no_terminal)
{
    if (!isatty(STDIN_FILENO)) {
        *no_terminal = true;
        return false;
    }
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool own = fd >= 0;
    if (!own)
        fd = STDIN_FILENO;
    struct termios quiet;
    if (tcgetattr(fd, &g_terminal) != 0) {
        if (own)
            close(fd);
        *no_terminal = true;
        return false;
    }
    quiet = g_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    struct sigaction before[sizeof kSignals / sizeof kSignals[0]], die;
    std::memset(&die, 0, sizeof die);
    die.sa_handler = restore_terminal_and_die;
    sigemptyset(&die.sa_mask);
    g_terminal_fd = fd;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &die, &before[i]);
    tcsetattr(fd, TCSAFLUSH, &quiet);
    ssize_t ignored = write(own ? fd : STDERR_FILENO, prompt.data(), prompt.size());
    size_t n = 0;
    bool ok = true;
    for (;;) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = n > 0;
            break;
        }
        if (c == '\n' || c == '\r')
            break;
        if (n + 1 < static_cast<size_t>(size))
            buf[n++] = c;
        c = 0;
    }
    buf[n] = '\0';
    tcsetattr(fd, TCSAFLUSH, &g_terminal);
    g_terminal_fd = -1;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &before[i], nullptr);
    ignored = write(own ? fd : STDERR_FILENO, "\n", 1);
    (void)ignored;
    if (own)
        close(fd);
    return ok;
}
#endif

int ask_passphrase(char *buf, int size, int, void *user)
{
    Passphrase *p = static_cast<Passphrase *>(user);
    p->asked = true;
    if (size <= 1 || !read_passphrase("Passphrase for " + p->key_path + ": ", buf, size, &p->no_terminal)) {
        ossl.OPENSSL_cleanse(buf, static_cast<size_t>(size > 0 ? size : 0));
        return -1;
    }
    p->entered = true;
    return static_cast<int>(std::strlen(buf));
}

// The key file, whole, into block; its length, or -1 with errno set.
long read_key_file(const std::string &path, SecureBlock *block)
{
#ifdef _WIN32
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return -1;
    }
    size_t n = 0;
    for (;;) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(block->size() - n);
        if (want == 0 || !ReadFile(f, block->data() + n, want, &got, nullptr) || got == 0)
            break;
        n += got;
    }
    CloseHandle(f);
#else
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t n = 0;
    for (;;) {
        ssize_t got = read(fd, block->data() + n, block->size() - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
        if (n == block->size())
            break;
    }
    close(fd);
#endif
    if (n == block->size()) {
        errno = EFBIG;
        return -1;
    }
    return static_cast<long>(n);
}

// The private key, or nullptr after its message (exit 2 in *status).
EVP_PKEY *read_key(const std::string &key_path, int *status)
{
    *status = 2;
    // One byte more than the longest key taken, to see a longer file.
    SecureBlock pem(kLongestKeyFile + 1);
    long length = read_key_file(key_path, &pem);
    if (length < 0) {
        usage_error("the key " + key_path + " cannot be read" + (errno == EFBIG ? ": longer than a key can be" : ""));
        return nullptr;
    }
    std::unique_ptr<BIO, Deleter> bio(ossl.BIO_new_mem_buf(pem.data(), static_cast<int>(length)));
    if (!bio)
        throw std::bad_alloc();
    Passphrase passphrase;
    passphrase.key_path = key_path;
    std::unique_ptr<EVP_PKEY, Deleter> key(ossl.PEM_read_bio_PrivateKey(bio.get(), nullptr, ask_passphrase, &passphrase));
    bio.reset();
    ossl.ERR_clear_error();
    if (!key && passphrase.no_terminal)
        key_error(key_path + " is protected by a passphrase: run ktlogdecrypt on a terminal to type it");
    else if (!key && passphrase.entered)
        key_error(key_path + ": wrong passphrase");
    else if (!key && passphrase.asked)
        key_error(key_path + ": no passphrase given");
    else if (!key || ossl.EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        usage_error(key_path + " holds no RSA private key in PEM form");
    else
        *status = 0;
    return *status == 0 ? key.release() : nullptr;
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

    int status = 0;
    std::unique_ptr<EVP_PKEY, Deleter> key(read_key(key_path, &status));
    if (!key)
        return status;
    Reader reader(key.get());
    for (const std::string &file : files)
        status |= reader.read_file(file);
    key.reset();
    const Counts &c = reader.counts();
    std::fprintf(stderr, "ktlogdecrypt: records read: %llu, damaged: %llu, skipped: %llu, loss notices: %llu\n", c.read,
                 c.damaged, c.skipped, c.notices);
    if (c.damaged || c.skipped || c.notices)
        status = 1;
    return status;
}

#ifdef _WIN32
// The library's records while it is verified and loaded: the reason of a
// refusal is read from them.
std::vector<CheckRecord> g_records;
void collect(int level, const char *text)
{
    g_records.push_back(check_record(level, text));
}

// The folder of this program, with its trailing backslash; empty when the
// path has no ANSI form (the loader takes ANSI paths).
std::string own_folder()
{
    std::vector<wchar_t> self(32768);
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size())
        return std::string();
    std::wstring path(self.data(), n);
    size_t slash = path.find_last_of(L"\\/");
    std::string folder;
    if (slash == std::wstring::npos || !to_ansi(path.substr(0, slash + 1), folder))
        return std::string();
    return folder;
}

// tcorvexcrypto.dll from this program's folder, else from the predeploy
// folder, each only through the verified loader (the maker's signature, its
// time stamp); false after saying why none was taken.
bool bind_crypto()
{
    if (kt_log_init_ex(0, 0, KT_LOG_ALL, nullptr, collect, "ktlogdecrypt") < 0) {
        std::fprintf(stderr, "ktlogdecrypt: the logger did not start\n");
        return false;
    }
    kt_dl_handle library = nullptr;
    std::wstring reasons;
    bool refused = false;
    auto load = [&](const std::string &place) {
        std::wstring wplace = from_ansi(place);
        if (GetFileAttributesW(wplace.c_str()) == INVALID_FILE_ATTRIBUTES) {
            reasons += L"\n  " + wplace + L": not found";
            return;
        }
        g_records.clear();
        library = kt_dl_load(place.c_str(), kt_file_verify_publisher());
        if (library)
            return;
        refused = true;
        reasons += L"\n  " + wplace + L": refused: " +
                   refusal_reason(last_reason(), g_records, wplace, from_ansi(kt_file_verify_publisher()),
                                  kt_file_verify_default_killdate());
    };
    std::string folder = own_folder();
    if (!folder.empty())
        load(folder + KT_OPENSSL_LIB_NAME);
    else
        reasons += L"\n  this program's folder has no name in the ANSI code page";
    // The predeploy folder only when needed: finding it sets up the
    // client's per-user folders, which a reader on an analyst's machine has
    // no use for.
    char predeploy[KT_PATH_SIZE] = {0};
    if (!library) {
        g_records.clear();
        if (kt_openssl_path_to_corvexcrypto_lib(predeploy) != 0) {
            const CheckRecord *why = find_record(g_records, KT_LOG_ERROR, "");
            reasons += L"\n  the predeploy folder: " + (why ? from_ansi(why->text) : std::wstring(L"not found"));
        } else if (folder + KT_OPENSSL_LIB_NAME != predeploy) {
            load(predeploy);
        }
    }
    kt_log_set_callback_mask(KT_LOG_OFF);
    kt_log_free();
    if (!library) {
        std::fprintf(stderr, "ktlogdecrypt: no %s signed by \"%s\" to be loaded:%s\n", KT_OPENSSL_LIB_NAME,
                     kt_file_verify_publisher(), to_utf8(reasons).c_str());
        return false;
    }
    // A library beside the program that is not the maker's was put there
    // by someone: said even when the predeploy folder's is taken.
    if (refused)
        std::fprintf(stderr, "ktlogdecrypt: warning: a %s that is not the maker's was passed over:%s\n",
                     KT_OPENSSL_LIB_NAME, to_utf8(reasons).c_str());
    std::string missing;
#define READER_BOUND(name)                                                                         \
    g_crypto.name = reinterpret_cast<decltype(&::name)>(kt_dl_getfunc(library, #name));            \
    if (!g_crypto.name)                                                                            \
        missing += std::string(missing.empty() ? "" : ", ") + #name;
    READER_CRYPTO(READER_BOUND)
#undef READER_BOUND
    if (!missing.empty()) {
        std::fprintf(stderr, "ktlogdecrypt: %s does not have %s\n", KT_OPENSSL_LIB_NAME, missing.c_str());
        return false;
    }
    // The library stays loaded until the process ends: its first
    // initialisation registers an exit handler inside it.
    return true;
}

#endif

int start(int argc, char **argv)
{
    WipeStackAtEnd wipe_stack_at_end;
    int status;
    try {
#ifdef _WIN32
        if (!bind_crypto())
            return 2;
#endif
        // OpenSSL's built-in configuration folder is C:\usr\local\ssl on
        // Windows, which any user can create; a configuration planted there
        // could load modules into the reader. It needs none.
        ossl.CRYPTO_set_mem_functions(wiping_malloc, wiping_realloc, wiping_free);
        ossl.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        // The key's text, its numbers and the passphrase in locked memory
        // that no core dump holds, where the library has it; 0 where it
        // has not, and they are wiped then too.
        ossl.CRYPTO_secure_malloc_init(1 << 20, 16);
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
// Arguments in UTF-16, handed on in UTF-8: the key and the logs are opened
// by their UTF-16 names.
int wmain(int argc, wchar_t **argv)
{
    restrict_dll_search();
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++)
        args.push_back(to_utf8(argv[i]));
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
