// Flagged records to an encrypting log file, against a loop in the same run
// that makes the same calls into the same crypto library directly (cipher
// init, update and final on one context; the Base64 filter chain: filter,
// memory sink, no-newline flag, push, write, flush, buffer, release) and
// writes each line with the same runtime calls (fprintf, fflush, ftell).
// The logger takes its Windows mutex several times per flagged record (the
// record's settings, the file output's hold over encryption and write, the
// encryption's copy of the key, the write), each a wineserver round trip
// under Wine: the takings are counted through the import table, and a third
// loop adds as many takings of an unnamed mutex to the baseline, so that
// the share of the lock shows apart.
// The signed crypto library must be in place in the predeploy directory
// (scripts/bench.sh puts it there). Informative rows: how long a flagged
// record, a rotation of the encrypting file and a re-key hold the logger's
// lock, which every other logging thread waits out.
//   bench_log_encrypted [RECORDS] [ROUNDS]
// Exit 0 whether or not the target is met; 1 when a run went wrong, also
// when the logger's file lacks its key header or a record it timed.

#include "kt_log.h"
#include "kt_openssl.h"

#include <windows.h>

#include "bench_clock.h"
#include "bench_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kTarget = 0.9;
const char kBench[] = "encrypted log file";
const char kApp[] = "benchapp";
const char kText[] = "record of the benchmark with some text to give it the length of a usual message";

struct Crypto {
    void *(*ctx_new)();
    const void *(*cipher_by_name)(const char *);
    int (*init)(void *, const void *, void *, const unsigned char *, const unsigned char *);
    int (*update)(void *, unsigned char *, int *, const unsigned char *, int);
    int (*final)(void *, unsigned char *, int *);
    void *(*bio_new)(const void *);
    void (*bio_free_all)(void *);
    void *(*bio_push)(void *, void *);
    int (*bio_write)(void *, const void *, int);
    const void *(*bio_s_mem)();
    const void *(*bio_f_base64)();
    long (*bio_ctrl)(void *, int, long, void *);
    void (*bio_set_flags)(void *, int);
};

template <typename F> bool bind(HMODULE m, const char *name, F &f)
{
    f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
    return f != nullptr;
}

bool bind_all(HMODULE m, Crypto &c)
{
    return bind(m, "EVP_CIPHER_CTX_new", c.ctx_new) && bind(m, "EVP_get_cipherbyname", c.cipher_by_name) &&
           bind(m, "EVP_EncryptInit_ex", c.init) && bind(m, "EVP_EncryptUpdate", c.update) &&
           bind(m, "EVP_EncryptFinal_ex", c.final) && bind(m, "BIO_new", c.bio_new) &&
           bind(m, "BIO_free_all", c.bio_free_all) && bind(m, "BIO_push", c.bio_push) &&
           bind(m, "BIO_write", c.bio_write) && bind(m, "BIO_s_mem", c.bio_s_mem) &&
           bind(m, "BIO_f_base64", c.bio_f_base64) && bind(m, "BIO_ctrl", c.bio_ctrl) &&
           bind(m, "BIO_set_flags", c.bio_set_flags);
}

bool start_logger(const std::string &path)
{
    DeleteFileA(path.c_str());
    if (kt_log_init_ex(0, KT_LOG_INFO | KT_LOG_ENCRYPT, 0, path.c_str(), nullptr, kApp) != 0)
        return false;
    kt_log_set_max_size(0x7FFFFFFFu);
    return true;
}

void log_records(int records)
{
    for (int i = 0; i < records; i++)
        kt_log_msg(KT_LOG_INFO, 1, "bench_log_encrypted", "logger_records", 77, "%s %d", kText, i);
}

// Whether the logger's file holds its key header and one encrypted line for
// each record timed, and nothing else: a logger that drops its records (a
// library it refuses, a header that failed) gives no figure.
bool holds_header_and_records(const std::string &path, int records)
{
    std::ifstream in(path);
    std::string line;
    int lines = 0, encrypted = 0;
    bool ok = true;
    while (ok && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines++;
        if (lines == 1)
            ok = line.size() == 711 && line.compare(0, 24, "<log version=\"1\" keyIV=\"") == 0 &&
                 line.compare(708, 3, "\"/>") == 0;
        else if (lines == 2)
            ok = line == "^";
        else
            ok = line.size() > 1 && line[0] == '^' && (line.size() - 1) % 4 == 0 &&
                 line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 1) ==
                     std::string::npos &&
                 ++encrypted <= records;
    }
    if (!ok || encrypted != records) {
        std::fprintf(stderr, "bench_log_encrypted: %s does not hold the key header and the %d records timed "
                             "(line %d)\n", path.c_str(), records, lines);
        return false;
    }
    return true;
}

double logger_records(const std::string &path, int records)
{
    if (!start_logger(path))
        return -1;
    double t0 = seconds_now();
    log_records(records);
    double t1 = seconds_now();
    kt_log_free();
    return holds_header_and_records(path, records) ? records / (t1 - t0) : -1;
}

// The logger's mutex takings per flagged record, counted once, untimed.
int lock_takings(const std::string &path)
{
    if (!start_logger(path))
        return -1;
    const int records = 100;
    bench::WaitCount waits;
    log_records(records);
    int per_record = waits.ok() ? int((waits.calls() + records / 2) / records) : -1;
    kt_log_free();
    return per_record;
}

unsigned long long file_size(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a))
        return 0;
    return (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// How long the logger's lock is held, in milliseconds (median): by a
// flagged record that rotates its file (close, the generations' moves, the
// new file's opening and key header: all under the lock), by a re-key with
// the file open (random key, RSA wrap, header), and by a flagged record
// that does neither. Every other logging thread waits that long.
struct LockHeld {
    double rotation = -1, rekey = -1, record = -1;
};

void delete_generations(const std::string &path)
{
    for (const char *g : {"", ".1", ".2", ".3", ".4", ".5"})
        DeleteFileA((path + g).c_str());
}

LockHeld lock_held(const std::string &path)
{
    LockHeld held;
    delete_generations(path);
    if (!start_logger(path))
        return held;
    kt_log_set_max_size(20000);
    std::vector<double> rotations, rekeys, records;
    for (int i = 0; i < 2000; i++) {
        unsigned long long before = file_size(path);
        double t0 = seconds_now();
        kt_log_msg(KT_LOG_INFO, 1, "bench_log_encrypted", "lock_held", 78, "%s %d", kText, i);
        double ms = (seconds_now() - t0) * 1000;
        (file_size(path) < before ? rotations : records).push_back(ms);
        if (i % 100 == 50) {
            t0 = seconds_now();
            kt_log_set_file_mask(KT_LOG_INFO | KT_LOG_ENCRYPT);
            rekeys.push_back((seconds_now() - t0) * 1000);
        }
    }
    kt_log_free();
    delete_generations(path);
    held.rotation = median(rotations);
    held.rekey = median(rekeys);
    held.record = median(records);
    return held;
}

// The same record text, encrypted, encoded and written as the logger does.
double direct_records(const Crypto &c, const std::string &path, int records, HANDLE mutex, int takings)
{
    DeleteFileA(path.c_str());
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f)
        return -1;
    void *ctx = c.ctx_new();
    const void *cipher = c.cipher_by_name("AES-256-CBC");
    unsigned char key_iv[48];
    for (int i = 0; i < 48; i++)
        key_iv[i] = static_cast<unsigned char>(i * 37 + 11);
    char text[4096], line[8192];
    unsigned char ct[4128];
    double t0 = seconds_now();
    for (int i = 0; i < records; i++) {
        for (int k = 0; k < takings && mutex; k++) {
            WaitForSingleObject(mutex, INFINITE);
            ReleaseMutex(mutex);
        }
        SYSTEMTIME st;
        GetLocalTime(&st);
        int n = std::snprintf(text, sizeof text,
                              "[Thu Dec 24 %02d:%02d:%02d.%03d 2026][%s]Function: logger_records Thread Id: 0x%lX "
                              "File: bench_log_encrypted Line: 77 Level: info :%s %d",
                              st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, kApp, GetCurrentThreadId(), kText, i);
        int a = 0, b = 0;
        if (!c.init(ctx, cipher, nullptr, key_iv, key_iv + 32) ||
            !c.update(ctx, ct, &a, reinterpret_cast<unsigned char *>(text), n) || !c.final(ctx, ct + a, &b))
            return -1;
        void *b64 = c.bio_new(c.bio_f_base64());
        void *mem = c.bio_new(c.bio_s_mem());
        c.bio_set_flags(b64, 0x100);
        void *chain = c.bio_push(b64, mem);
        c.bio_write(chain, ct, a + b);
        c.bio_ctrl(chain, 11, 0, nullptr);
        struct {
            size_t length;
            char *data;
        } *buf = nullptr;
        c.bio_ctrl(chain, 115, 0, &buf);
        line[0] = '^';
        std::copy(buf->data, buf->data + buf->length, line + 1);
        line[1 + buf->length] = '\0';
        c.bio_free_all(chain);
        std::fprintf(f, "%s\n", line);
        std::fflush(f);
        std::ftell(f);
    }
    double t1 = seconds_now();
    std::fclose(f);
    return records / (t1 - t0);
}

}  // namespace

int main(int argc, char **argv)
{
    int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (records <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_log_encrypted [RECORDS] [ROUNDS] (positive numbers)\n");
        return 2;
    }
    char lib[KT_PATH_SIZE] = {0};
    if (kt_openssl_path_to_corvexcrypto_lib(lib) != 0) {
        std::fprintf(stderr, "bench_log_encrypted: no predeploy directory\n");
        return 1;
    }
    std::wstring wlib(lib, lib + std::char_traits<char>::length(lib));
    HMODULE m = LoadLibraryW(wlib.c_str());
    Crypto c{};
    if (!m || !bind_all(m, c)) {
        std::fprintf(stderr, "bench_log_encrypted: the crypto library (%s) cannot be used\n", lib);
        return 1;
    }
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string ours = std::string(temp) + "bench_log_encrypted.log", theirs = std::string(temp) + "bench_direct.log";
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);

    int takings = lock_takings(ours);
    if (takings < 0) {
        std::fprintf(stderr, "bench_log_encrypted: the mutex takings could not be counted\n");
        return 1;
    }
    LockHeld held = lock_held(ours);
    if (held.rotation < 0 || held.rekey < 0 || held.record < 0) {
        std::fprintf(stderr, "bench_log_encrypted: the lock's hold times could not be measured\n");
        return 1;
    }
    bench::Rounds rounds_of;
    int logger = rounds_of.add([&] { return logger_records(ours, records); });
    int direct = rounds_of.add([&] { return direct_records(c, theirs, records, nullptr, 0); });
    int locked = rounds_of.add([&] { return direct_records(c, theirs, records, mutex, takings); });
    bool ok = rounds_of.run(rounds);
    DeleteFileA(ours.c_str());
    DeleteFileA(theirs.c_str());
    CloseHandle(mutex);
    FreeLibrary(m);
    if (!ok) {
        std::fprintf(stderr, "bench_log_encrypted: a run failed\n");
        return 1;
    }
    double r_logger = rounds_of.best(logger), r_direct = rounds_of.best(direct), r_locked = rounds_of.best(locked);
    std::printf("flagged records to an encrypting file (%d records, best of %d rounds)\n", records, rounds);
    std::printf("  direct calls into the library + fprintf/fflush      %9.0f /s\n", r_direct);
    std::printf("  the same + %d takings of a Windows mutex per record  %9.0f /s  (the lock's share %.0f%%)\n",
                takings, r_locked, 100.0 * (1.0 - r_locked / r_direct));
    std::printf("  kt_log_msg, flag 1, encrypting file output           %9.0f /s  ratio %.2f to the direct calls\n",
                r_logger, r_logger / r_direct);
    std::printf("  outside the lock: ratio %.2f to the direct calls with the same lock takings (target %.1f)\n",
                r_logger / r_locked, kTarget);
    std::printf("  the logger's lock held by a flagged record %.3f ms, by its rotation %.3f ms, by a re-key %.3f ms\n",
                held.record, held.rotation, held.rekey);
    bench::row(kBench, "lock held by a flagged record (median)", held.record, "ms");
    bench::row(kBench, "lock held by a rotation of the encrypting file (median)", held.rotation, "ms");
    bench::row(kBench, "lock held by a re-key, file open (median)", held.rekey, "ms");
    bench::row(kBench, "(a) direct crypto calls + fprintf/fflush", r_direct, "records/s");
    bench::row(kBench, "(b) (a) + " + std::to_string(takings) + " mutex takings a record", r_locked, "records/s");
    bench::row_rate(kBench, "kt_log_msg, flagged, encrypting file", r_logger, "records/s", "(a)", rounds_of.ratio(logger, direct), 0);
    bench::row_rate(kBench, "kt_log_msg, flagged, encrypting file", r_logger, "records/s", "(b)", rounds_of.ratio(logger, locked), kTarget);
    return 0;
}
