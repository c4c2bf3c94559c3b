// Shared by the crypto tests: the crypto library put in place in the
// prefix's predeploy directory (the build's signed library unless a test
// chooses another file), the logger's records, and the files made at test
// time (signed fixtures, known answers from the Linux openssl command).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt_crypto_internal.h"
#include "log_capture.h"

namespace kt_test {

// Windows paths of the files the build and the fixture scripts made.
std::string signed_library();                 // the build's tcorvexcrypto.dll
std::string crypto_fixture(const char *name); // made by make_fixtures.sh
std::string crypto_vector(const char *name);  // made by make_vectors.sh
std::string vector_bytes(const char *name);   // a vector file's content

// Puts a file in place as the predeploy directory's crypto library, with the
// plain library beside it as "libcrypto-3.dll" for the 1.0-interface
// fixtures, which run over it. The destructor removes what it put there and
// the directories it made, and the per-user tree that binding makes.
//
// The real library is pinned once bound: it stays mapped, and its file
// can be neither replaced nor removed, until the process ends. A test
// program therefore keeps one file in place for its whole run, or runs its
// groups of tests as separate processes (one CTest test per suite), and the
// crypto.cleanup step removes what pinned files were left.
class CryptoInstall {
public:
    explicit CryptoInstall(const std::string &library = signed_library());
    ~CryptoInstall();
    CryptoInstall(const CryptoInstall &) = delete;
    CryptoInstall &operator=(const CryptoInstall &) = delete;

    bool ok() const { return ok_; }
    // Replaces the library (the file must not be loaded).
    bool use(const std::string &library);
    // Takes the library file away, or the whole predeploy directory.
    bool remove_library();
    bool remove_predeploy();

    const std::string &predeploy() const { return predeploy_; } // ends with '\'
    std::string library_path() const { return predeploy_ + "tcorvexcrypto.dll"; }

private:
    std::vector<std::string> made_; // directories made here, innermost last
    std::string predeploy_, local_tree_;
    bool had_local_tree_ = false, ok_ = false;
};

// Whether a module of that path is mapped (a fixture library stays loaded
// exactly while a back end holds it).
bool library_loaded(const std::string &path);

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        ASSERT_TRUE(install_.ok());
        kt_openssl_set_api(nullptr);
    }
    void TearDown() override { kt_openssl_set_api(nullptr); }

    // The records since the last take, all of them or those of the given
    // source files only.
    std::vector<LogRecord> records() { return log_.take(); }
    std::vector<LogRecord> records_of(const std::vector<std::string> &files);

    LogCapture log_{KT_LOG_ALL};
    CryptoInstall install_;
};

// The 1.0-interface fixture library's failure switch (KT_FIXTURE_FAIL), set
// for the object's lifetime: its functions named in entries fail (NAME:
// every call; NAME:N: the N-th call since the switch was set).
class FixtureFailure {
public:
    explicit FixtureFailure(const char *entries) { SetEnvironmentVariableA("KT_FIXTURE_FAIL", entries); }
    ~FixtureFailure() { SetEnvironmentVariableA("KT_FIXTURE_FAIL", nullptr); }
    FixtureFailure(const FixtureFailure &) = delete;
    FixtureFailure &operator=(const FixtureFailure &) = delete;
};

// Shorthands for expected records.
LogRecord rec(const std::string &file, const std::string &function, int line, const std::string &level,
              const std::string &message);

// The binding's records for a library that loads: one "using" line, at
// the back end's level.
LogRecord using_library(const std::string &file, const std::string &function, int line, const std::string &level,
                        const std::string &path);

// A string's bytes, for the facades' byte arguments.
inline const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// n bytes of test text: byte i is (7 i + 3) mod 256, as make_vectors.sh
// makes its plaintexts.
std::string pattern(size_t n);

// An allocator that fails the n-th call from now (1-based) and passes the
// others on to calloc.
void fail_allocation(int n);

std::string hex(const std::string &bytes);
std::string unhex(const std::string &text);

}  // namespace kt_test
