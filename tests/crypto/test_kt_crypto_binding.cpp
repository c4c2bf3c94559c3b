// Binding the crypto library, for each of the four back ends: where the
// library is looked for, every file the verified loader refuses, a library
// lacking one name of a table, the 3.0 library's names beside the 1.0
// interface of the field, and one load per initialisation.
//
// Each suite runs as a process of its own, with one kind of file in the
// library's place: the real library is pinned once bound (Binding, and
// RefusedLibrary's last step), so it cannot be replaced or removed after.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "kt_path.h"
#include "kt_trust_internal.h"
#include "test_support.h"

using kt_test::crypto_fixture;
using kt_test::CryptoTest;
using kt_test::LogRecord;
using kt_test::rec;

namespace {

// One back end as the tests see it: how to start and release it, and what it logs at each stage of
// starting. The stages run in the order path, allocation, load, "using" record, and a failure at
// one stops those after it. Message and level are held per back end, because kt_acrypt_openssl
// words its load failure differently and logs the library's path at debug level.
struct BackEnd {
    const char *file;
    const char *function;
    int path_line, calloc_line, load_line, using_line;
    const char *load_message;
    const char *using_level;
    // Hands the back end's own handle over as a void pointer, null on failure. It has to go back
    // to release of the same entry, which casts it to the type it had.
    std::function<void *()> init;
    std::function<void(void *)> release;
};

const std::vector<BackEnd> &back_ends()
{
    // Built at the first call and kept until the process ends, so references into it stay valid.
    // The order matters: RefusedLibrary takes kt_random_openssl by its index 2.
    static const std::vector<BackEnd> all = {
        {"kt_crypt_openssl", "kt_crypt_init_openssl", 75, 83, 91, 95, "kt_dl_load failed", "trace",
         [] { return static_cast<void *>(kt_crypt_init_openssl(KT_CRYPT_AES_256_CBC)); },
         [](void *h) { kt_crypt_free_openssl(static_cast<kt_crypt_openssl_handle *>(h)); }},
        {"kt_code_openssl", "kt_code_init_openssl", 49, 57, 65, 69, "kt_dl_load failed", "trace",
         [] { return static_cast<void *>(kt_code_init_openssl(KT_CODE_BASE64)); },
         [](void *h) { kt_code_free_openssl(static_cast<kt_code_openssl_handle *>(h)); }},
        {"kt_random_openssl", "kt_random_init_openssl", 36, 44, 52, 56, "kt_dl_load failed", "trace",
         [] { return static_cast<void *>(kt_random_init_openssl(7)); },
         [](void *h) { kt_random_free_openssl(static_cast<kt_random_openssl_handle *>(h)); }},
        {"kt_acrypt_openssl", "kt_acrypt_init_openssl", 74, 82, 90, 94, "kt_dl_load for loading OpenSSL failed",
         "debug", [] { return static_cast<void *>(kt_acrypt_init_openssl()); },
         [](void *h) { kt_acrypt_free_openssl(static_cast<kt_acrypt_openssl_handle *>(h)); }},
    };
    return all;
}

const BackEnd &back_end(const std::string &file)
{
    for (const BackEnd &b : back_ends())
        if (file == b.file)
            return b;
    // A misspelt name in a test table ends that test with this text, as GoogleTest reports an
    // escaped exception as a failure.
    throw std::runtime_error("no back end " + file);
}

// The names the loader could not find, in the order they were asked for.
std::vector<std::string> missing_names(const std::vector<LogRecord> &records)
{
    std::vector<std::string> out;
    for (const LogRecord &r : records)
        if (r.file == "kt_dlhandler" && r.function == "kt_dl_getfunc") {
            // Cuts the name out of the message: "unable to get symbol BIO_free_all: ..." gives
            // BIO_free_all. Without a colon the rest of the message is taken.
            std::string m = r.message.substr(std::string("unable to get symbol ").size());
            out.push_back(m.substr(0, m.find(':')));
        }
    return out;
}

// Filters a list that has already been fetched and keeps its order. Fetching clears the log, so a
// test calls records() once and narrows that copy as often as it needs.
std::vector<LogRecord> of_file(const std::vector<LogRecord> &records, const std::string &file)
{
    std::vector<LogRecord> out;
    for (const LogRecord &r : records)
        if (r.file == file)
            out.push_back(r);
    return out;
}

// The five classes add nothing to CryptoTest; their names make separate suites. A new test belongs
// in the suite whose library file it can live with: one that swaps the file cannot follow a test
// in Binding that has pinned the real library.
class Binding : public CryptoTest {};
class NoLibrary : public CryptoTest {};
class RefusedLibrary : public CryptoTest {};
class FixtureLibrary : public CryptoTest {};
class InitialisingFixture : public CryptoTest {};

TEST_F(Binding, LibraryPathIsThePredeployDirectoryAndTheFileName)
{
    char buf[KT_PATH_SIZE];
    ASSERT_EQ(kt_openssl_path_to_corvexcrypto_lib(buf), 0);
    EXPECT_STRCASEEQ(buf, install_.library_path().c_str());
    EXPECT_STREQ(kt_path_get_appname(), "Corvex Tidelink Wayfarer");
    EXPECT_TRUE(records_of({"kt_openssl"}).empty());
}

TEST_F(Binding, EachBackEndBindsTheSignedLibraryAndReleasesIt)
{
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        void *h = b.init();
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(kt_test::library_loaded(install_.library_path()));
        b.release(h);
        // Pinned at the first binding: its exit handler lives in it.
        EXPECT_TRUE(kt_test::library_loaded(install_.library_path()));
        std::vector<LogRecord> got = records();
        // The exact list for a good start: a single "using" record with the library's path, and no
        // record of a failed name even where the loader logged one.
        std::vector<LogRecord> want_records = {
            kt_test::using_library(b.file, b.function, b.using_line, b.using_level, install_.library_path())};
        // This back end goes on to log the chosen coding once its names are bound.
        if (std::string(b.file) == "kt_code_openssl")
            want_records.push_back(rec(b.file, b.function, 161, "trace", "coding base64"));
        EXPECT_EQ(of_file(got, b.file), want_records);
        // The 3.0 library lacks three names of the 1.0 interface; the cipher
        // back end asks for each 1.0 name first, then its equivalent.
        std::vector<std::string> want;
        if (std::string(b.file) == "kt_crypt_openssl")
            want = {"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_cleanup", "OpenSSL_add_all_ciphers"};
        // For the other three back ends the expected list is empty: the signed library has the
        // names they ask for.
        EXPECT_EQ(missing_names(got), want);
    }
}

// A refused file fails at the load stage, before the "using" record. The four files go through all
// the back ends, and the accepted one comes last because it stays mapped and could not be
// replaced.
TEST_F(RefusedLibrary, FilesTheLoaderRefusesAreNeverSearchedForNames)
{
    struct {
        const char *what;
        std::string file;
    } cases[] = {
        {"unsigned", crypto_fixture("unsigned.dll")},
        {"altered after signing", crypto_fixture("altered.dll")},
        {"signed by a stranger", crypto_fixture("stranger.dll")},
        {"stamped before the kill date", crypto_fixture("before_killdate.dll")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the file works because the previous one was refused and is not mapped, which
        // the last check of the inner loop confirms.
        ASSERT_TRUE(install_.use(c.file));
        for (const BackEnd &b : back_ends()) {
            SCOPED_TRACE(b.file);
            EXPECT_EQ(b.init(), nullptr);
            std::vector<LogRecord> got = records();
            EXPECT_EQ(of_file(got, b.file),
                      (std::vector<LogRecord>{rec(b.file, b.function, b.load_line, "error", b.load_message)}));
            EXPECT_TRUE(missing_names(got).empty());
            // Refusal must not leave the file mapped in the process either.
            EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
        }
    }
    // The same publisher stamped a second after the kill date is accepted
    // (and pins the library: the last step of this suite).
    ASSERT_TRUE(install_.use(crypto_fixture("after_killdate.dll")));
    // Index 2 is kt_random_openssl. One back end is enough here, since the loader's decision on
    // the file is the same step for each.
    void *h = back_ends()[2].init();
    EXPECT_NE(h, nullptr);
    back_ends()[2].release(h);
}

TEST_F(NoLibrary, WithoutTheFileOrItsDirectoryNothingIsSearchedForNames)
{
    // No file: the loader refuses. No predeploy directory: the path is
    // never composed.
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "no predeploy directory" : "no library file");
        // The file goes in the first pass and the directory in the second; the other way round
        // there would be no file left to remove.
        ASSERT_TRUE(directory ? install_.remove_predeploy() : install_.remove_library());
        for (const BackEnd &b : back_ends()) {
            SCOPED_TRACE(b.file);
            EXPECT_EQ(b.init(), nullptr);
            std::vector<LogRecord> got = records();
            // The path code's records are put before the back end's, which is also their order in
            // time, since the path is composed first.
            std::vector<LogRecord> mine = of_file(got, "kt_openssl");
            for (const LogRecord &r : of_file(got, b.file))
                mine.push_back(r);
            std::vector<LogRecord> want = {rec(b.file, b.function, b.load_line, "error", b.load_message)};
            // Without the directory the back end stops one stage earlier: it reports its path line
            // in place of its load line, after the warning from the path code.
            if (directory)
                want = {rec("kt_openssl", "kt_openssl_path_to_corvexcrypto_lib", 47, "warn",
                            "Failed to initialize the path"),
                        rec(b.file, b.function, b.path_line, "error", "failed to get the path to corvex crypto library")};
            EXPECT_EQ(mine, want);
            EXPECT_TRUE(missing_names(got).empty());
            if (directory) {
                // The path failed, so the loader was not called at all; with just the file gone,
                // the loader does run and refuses.
                EXPECT_TRUE(of_file(got, "kt_dlhandler").empty());
            }
        }
    }
}

TEST_F(FixtureLibrary, ALibraryLackingOneNameOfATableFailsThatBackEndAtThatName)
{
    // Each row names a library without one export, the back end that needs it and the record it
    // must end on. The first row expects two names: the cipher back end tries EVP_CIPHER_CTX_reset
    // when EVP_CIPHER_CTX_init is not there, and still reports the 1.0 name. BIO_free_all has two
    // rows because two back ends need it.
    struct {
        const char *fixture;
        const char *back_end;
        std::vector<std::string> asked; // the names not found, in order
        const char *message;
        int line;
    } cases[] = {
        {"fixture_v10_no_EVP_CIPHER_CTX_init.dll", "kt_crypt_openssl", {"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset"},
         "unable to get func EVP_CIPHER_CTX_init", 101},
        {"fixture_v10_no_EVP_get_cipherbyname.dll", "kt_crypt_openssl", {"EVP_get_cipherbyname"},
         "unable to get func EVP_get_cipherbyname", 173},
        {"fixture_v10_no_BIO_free_all.dll", "kt_code_openssl", {"BIO_free_all"}, "unable to get func BIO_free_all", 83},
        {"fixture_v10_no_BIO_test_flags.dll", "kt_code_openssl", {"BIO_test_flags"},
         "unable to get func BIO_test_flags", 155},
        {"fixture_v10_no_RAND_pseudo_bytes.dll", "kt_random_openssl", {"RAND_pseudo_bytes"},
         "unable to get func RAND_pseudo_bytes", 62},
        // Names the one-shot never calls are required all the same.
        {"fixture_v10_no_RSA_verify.dll", "kt_acrypt_openssl", {"RSA_verify"}, "unable to get function RSA_verify", 131},
        {"fixture_v10_no_BIO_free_all.dll", "kt_acrypt_openssl", {"BIO_free_all"},
         "unable to get function BIO_free_all", 175},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.back_end);
        // The previous row has to leave the library unmapped for this to succeed, so handles
        // opened further down are released again.
        ASSERT_TRUE(install_.use(crypto_fixture(c.fixture)));
        const BackEnd &b = back_end(c.back_end);
        EXPECT_EQ(b.init(), nullptr);
        std::vector<LogRecord> got = records();
        // The "using" record shows that the file was accepted and loaded; the second record is the
        // name that stopped the binding.
        EXPECT_EQ(of_file(got, b.file),
                  (std::vector<LogRecord>{
                      kt_test::using_library(b.file, b.function, b.using_line, b.using_level, install_.library_path()),
                      rec(b.file, b.function, c.line, "error", c.message)}));
        EXPECT_EQ(missing_names(got), c.asked);
        // The last record is the back end's: nothing was asked for after it.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), rec(b.file, b.function, c.line, "error", c.message));
        // The failed start gave back its own load, so no count on the library remains.
        EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
        // The other back ends do not need the name.
        for (const BackEnd &other : back_ends()) {
            // Looks through the table for a row with this fixture and the other back end. For the
            // library without BIO_free_all this skips both kt_code_openssl and kt_acrypt_openssl,
            // so the cipher and the random back end are tried.
            bool needs = false;
            for (const auto &d : cases)
                needs |= std::string(d.fixture) == c.fixture && std::string(d.back_end) == other.file;
            if (needs)
                continue;
            void *h = other.init();
            EXPECT_NE(h, nullptr) << other.file;
            other.release(h);
        }
        // Clears the records of the back ends that did start, so that the next row compares its
        // own from the beginning.
        records();
    }
}

TEST_F(FixtureLibrary, ALibraryWithTheFieldsInterfaceBindsByItsOwnNames)
{
    ASSERT_TRUE(install_.use(crypto_fixture("fixture_v10.dll")));
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        void *h = b.init();
        ASSERT_NE(h, nullptr);
        b.release(h);
        // No name was asked for in vain, whereas the signed library makes the cipher back end miss
        // three. This shows that the 1.0 names are tried first and suffice.
        EXPECT_TRUE(missing_names(records()).empty());
    }
}

// Global because the loader's table holds a plain function pointer, which leaves no place for a
// counter of the test's own.
int g_loads;
// Counts the call and passes it on, so the library is really loaded and the back ends start as
// usual. It forwards to the real table, not to the one installed, which would lead back here.
HMODULE WINAPI counted_load(LPCWSTR path)
{
    g_loads++;
    return kt_dl_real_api()->load_library(path);
}

TEST_F(Binding, EveryInitialisationLoadsTheLibrary)
{
    // Starts from a copy of the real table, so that everything but the load call behaves as
    // before.
    kt_dl_api api = *kt_dl_real_api();
    api.load_library = counted_load;
    kt_dl_set_api(&api);
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        g_loads = 0;
        void *first = b.init();
        void *second = b.init();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Two handles open at the same time make two load calls: a back end does not reuse the
        // load of an earlier handle.
        EXPECT_EQ(g_loads, 2);
        int using_lines = 0;
        // rfind from position 0 can match at the very start only, so this adds 1 for a message
        // that begins with the text and 0 otherwise.
        for (const LogRecord &r : of_file(records(), b.file))
            using_lines += r.message.rfind("using openssl library ", 0) == 0;
        EXPECT_EQ(using_lines, 2);
        b.release(first);
        b.release(second);
    }
    // Takes the counting table out again before the local one goes out of scope.
    kt_dl_set_api(nullptr);
}

TEST_F(FixtureLibrary, EveryReleaseUnloadsTheLibrary)
{
    // The fixture library does not pin itself: each handle holds one count.
    ASSERT_TRUE(install_.use(crypto_fixture("fixture_v10.dll")));
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        void *first = b.init();
        void *second = b.init();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        b.release(first);
        // Two starts give a load count of 2. The first release brings it to 1 and the file stays
        // mapped; the second brings it to 0 and it goes.
        EXPECT_TRUE(kt_test::library_loaded(install_.library_path()));
        b.release(second);
        EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
    }
}

TEST_F(Binding, AFailedAllocationOfTheBackEndsBlockLoadsNothing)
{
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        // The back end is called directly here, so its block is the first allocation; through
        // kt_crypt_init it is the second, after the front end's.
        kt_test::fail_allocation(1);
        EXPECT_EQ(b.init(), nullptr);
        std::vector<LogRecord> got = records();
        EXPECT_EQ(of_file(got, b.file),
                  (std::vector<LogRecord>{rec(b.file, b.function, b.calloc_line, "error", "calloc failed")}));
        // Tests before this one may have pinned the library, so whether it is mapped would say
        // nothing. That the loader has no record shows that it was not called.
        EXPECT_TRUE(of_file(got, "kt_dlhandler").empty());
    }
}

TEST_F(NoLibrary, RandomOneShotRecordsTheFailureOfEachStep)
{
    ASSERT_TRUE(install_.remove_library());
    unsigned char buf[16] = {0};
    EXPECT_EQ(kt_random_buffer_oneshot(0, buf, sizeof buf), -1);
    // The release runs twice. Init clears up after its own failure and hands back no handle; the
    // one-shot then frees what it has, a null, which is refused as an invalid handle and reported
    // as the last record. The cause is the load failure in third place, and what follows comes
    // from it.
    EXPECT_EQ(records_of(std::vector<std::string>{"kt_random", "kt_random_openssl"}),
              (std::vector<LogRecord>{
                  rec("kt_random", "kt_random_init", 39, "trace", "initialization"),
                  rec("kt_random", "kt_random_init", 43, "trace", "seed is 0"),
                  rec("kt_random_openssl", "kt_random_init_openssl", 52, "error", "kt_dl_load failed"),
                  rec("kt_random", "kt_random_init", 71, "error", "initialization failed"),
                  rec("kt_random", "kt_random_free", 93, "trace", "de-initialization"),
                  rec("kt_random", "kt_random_free", 112, "trace", "de-initialization done"),
                  rec("kt_random", "kt_random_buffer_oneshot", 204, "error", "Failed to obtain handle"),
                  rec("kt_random", "kt_random_free", 93, "trace", "de-initialization"),
                  rec("kt_random", "kt_random_free", 97, "error", "invalid handle"),
                  rec("kt_random", "kt_random_buffer_oneshot", 219, "error", "kt_random_free failed"),
              }));
}

TEST_F(NoLibrary, RsaOneShotFailsAfterTheBindingsMessage)
{
    ASSERT_TRUE(install_.remove_library());
    int length = 0;
    EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, reinterpret_cast<const unsigned char *>("0123456789abcdef0123456789abcdef0123456789abcdef"), nullptr, &length, "-----BEGIN PUBLIC KEY-----", 4), -1);
    // The back end's load record comes before the one-shot's own, so the cause can be read above
    // its effect. The list ends there: without a handle the one-shot goes no further.
    EXPECT_EQ(records_of({"kt_acrypt_openssl"}),
              (std::vector<LogRecord>{
                  rec("kt_acrypt_openssl", "kt_acrypt_init_openssl", 90, "error",
                      "kt_dl_load for loading OpenSSL failed"),
                  rec("kt_acrypt_openssl", "kt_acrypt_encrypt_oneshot_openssl", 276, "debug", " Failed to get the openssl handle"),
              }));
    kt_acrypt_free_openssl(nullptr); // ignored
}

}  // namespace

TEST_F(InitialisingFixture, ALibraryWithTheInitialisationIsPinnedAndAFailedOneBindsNothing)
{
    // fixture_v10 with OPENSSL_init_crypto exported, as 1.1 and later have
    // it. Unlike fixture_v10 it stays mapped after its last release: the
    // binding pins it, as its exit handler would live in it.
    ASSERT_TRUE(install_.use(crypto_fixture("fixture_v10_init.dll")));
    // As the library stays mapped from the first back end on, the fixture file can no longer be
    // replaced in this process, which is why the test has a suite of its own.
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        void *h = b.init();
        ASSERT_NE(h, nullptr);
        b.release(h);
        EXPECT_TRUE(kt_test::library_loaded(install_.library_path()));
        EXPECT_TRUE(missing_names(records()).empty());
    }
    // The initialisation fails: no handle, and nothing is looked up after it.
    SetEnvironmentVariableA("KT_FIXTURE_FAIL", "OPENSSL_init_crypto");
    // The library is still mapped from the loop above and is loaded again without trouble, so the
    // "using" record is expected and the failure falls after it.
    for (const BackEnd &b : back_ends()) {
        SCOPED_TRACE(b.file);
        EXPECT_EQ(b.init(), nullptr);
        std::vector<LogRecord> got = records();
        // The back end adds no failure record of its own here: the shared binding step has already
        // logged the reason.
        EXPECT_EQ(of_file(got, b.file), (std::vector<LogRecord>{kt_test::using_library(
                                            b.file, b.function, b.using_line, b.using_level, install_.library_path())}));
        EXPECT_TRUE(missing_names(got).empty());
        ASSERT_FALSE(got.empty());
        // Being the last record, it shows that the binding stopped at the failed initialisation.
        // Its fields are compared one by one, which leaves the line number open.
        const LogRecord &last = got.back();
        EXPECT_EQ(last.file, "kt_openssl");
        EXPECT_EQ(last.function, "kt_openssl_bind");
        EXPECT_EQ(last.level, "error");
        EXPECT_EQ(last.message, "OPENSSL_init_crypto failed");
    }
    // A null value deletes the variable, so that a later test in the same process finds the
    // initialisation working.
    SetEnvironmentVariableA("KT_FIXTURE_FAIL", nullptr);
}
