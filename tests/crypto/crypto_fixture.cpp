/*
 * Puts the crypto library and its plain companion into the predeploy directory for a test's
 * lifetime, and supplies the log filters, allocation failures and byte helpers the crypto tests
 * share. CryptoInstall's constructor notes what already exists and what it creates, and its
 * destructor undoes only that. Allocation failures run through one file-wide countdown, armed by
 * fail_allocation and consumed by the calloc replacement it installs.
 */
#include "crypto_fixture.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "path_fixture.h"
#include "test_support.h"

namespace kt_test {

namespace {

bool is_dir(const std::string &path)
{
    // kt_dir_exists reports success as zero, hence the comparison.
    return kt_dir_exists(path.c_str()) == 0;
}

// The library, once bound, stays mapped until the process ends (it is
// pinned), so a file already in place is left as it is when it is the same.
bool place(const std::string &from, const std::string &to)
{
    std::string have = read_file(to);
    // An empty read never counts as a match, so a missing target goes on to the copy.
    if (!have.empty() && have == read_file(from))
        return true;
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

int g_fail_at;
void *counted_calloc(size_t count, size_t size)
{
    // With 2 armed, the first call lowers it to 1 and allocates, the second reaches 0 and fails;
    // later calls pass because 0 is no longer positive.
    if (g_fail_at > 0 && --g_fail_at == 0)
        return nullptr;
    return calloc(count, size);
}

}  // namespace

std::string signed_library() { return windows_path(CRYPTO_LIBRARY); }
std::string crypto_fixture(const char *name) { return windows_path(CRYPTO_SIGNED) + "\\" + name; }
std::string crypto_vector(const char *name) { return windows_path(CRYPTO_VECTORS) + "\\" + name; }
std::string vector_bytes(const char *name) { return read_file(crypto_vector(name)); }

CryptoInstall::CryptoInstall(const std::string &library)
{
    std::string pf = shell_folder(CSIDL_PROGRAM_FILES);
    std::string local = shell_folder(CSIDL_LOCAL_APPDATA);
    if (pf.empty() || local.empty())
        return;
    local_tree_ = local + "\\Corvex\\" KT_OPENSSL_APP_NAME;
    // Must be recorded before any test binds the library, since binding creates this tree and the
    // destructor deletes it only if it was absent here.
    had_local_tree_ = is_dir(local_tree_);
    std::string dir = pf;
    for (const char *part : {"Corvex", KT_OPENSSL_APP_NAME}) {
        dir += std::string("\\") + part;
        if (!is_dir(dir)) {
            if (!CreateDirectoryA(dir.c_str(), nullptr))
                return;
            made_.push_back(dir);
        }
    }
    // Set only once both directories exist; an earlier return leaves it empty and ok_ false, and
    // the destructor then skips the file deletions but still removes made_.
    predeploy_ = dir + "\\";
    ok_ = place(windows_path(CRYPTO_LIBCRYPTO), predeploy_ + "libcrypto-3.dll") && use(library);
}

CryptoInstall::~CryptoInstall()
{
    if (!predeploy_.empty()) {
        DeleteFileA(library_path().c_str());
        DeleteFileA((predeploy_ + "libcrypto-3.dll").c_str());
    }
    // Innermost first, because RemoveDirectoryA refuses a directory that is not empty.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        RemoveDirectoryA(it->c_str());
    if (!had_local_tree_ && !local_tree_.empty()) {
        remove_tree(local_tree_);
        RemoveDirectoryA(local_tree_.substr(0, local_tree_.rfind('\\')).c_str()); // only when empty
    }
}

bool CryptoInstall::use(const std::string &library)
{
    return place(library, library_path());
}

bool CryptoInstall::remove_library()
{
    return DeleteFileA(library_path().c_str()) != 0;
}

bool CryptoInstall::remove_predeploy()
{
    DeleteFileA(library_path().c_str());
    DeleteFileA((predeploy_ + "libcrypto-3.dll").c_str());
    // The trailing backslash is cut off; the result is false if any other file keeps the directory
    // in place.
    return RemoveDirectoryA(predeploy_.substr(0, predeploy_.size() - 1).c_str()) != 0;
}

bool library_loaded(const std::string &path)
{
    std::wstring w(path.begin(), path.end());
    return GetModuleHandleW(w.c_str()) != nullptr;
}

std::vector<LogRecord> CryptoTest::records_of(const std::vector<std::string> &files)
{
    std::vector<LogRecord> out;
    // Taking empties the log, so records of other files are dropped, not kept for a later call.
    for (LogRecord &r : log_.take())
        for (const std::string &f : files)
            if (r.file == f) {
                out.push_back(r);
                break;
            }
    return out;
}

LogRecord rec(const std::string &file, const std::string &function, int line, const std::string &level,
              const std::string &message)
{
    return expected_record(file, function, line, level, message);
}

LogRecord using_library(const std::string &file, const std::string &function, int line, const std::string &level,
                        const std::string &path)
{
    return rec(file, function, line, level, "using openssl library " + path);
}

void fail_allocation(int n)
{
    g_fail_at = n;
    // Works on a copy so that the real table keeps its own calloc.
    kt_openssl_api api = *kt_openssl_real_api();
    api.calloc = counted_calloc;
    kt_openssl_set_api(&api);
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // Byte 0 is 3, byte 36 is 255, and byte 37 wraps to 6.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((7 * i + 3) % 256);
    return s;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &text)
{
    std::string out;
    // An odd last digit is ignored: "0aff1" gives the two bytes 0a and ff.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

}  // namespace kt_test
