// Failures the real library gives only on a bad day, made on demand by the
// signed 1.0-interface fixture library over the real one: its functions
// named in KT_FIXTURE_FAIL fail (NAME: every call; NAME:N: the N-th call
// since the variable was set). Each step's own record and the summary lines
// after it, and what the call still gives.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "test_support.h"

using kt_test::CryptoTest;
using kt_test::FixtureFailure;
using kt_test::LogRecord;
using kt_test::bytes;
using kt_test::pattern;
using kt_test::rec;

namespace {

// Each test runs with the fixture library in place of the installed one, so a fault can be
// switched on and off around a single call. The base class sets up first because install_ has to
// be ready before use() swaps the library. If the swap fails, the ASSERT in SetUp keeps the test
// body from running against the wrong library.
class Faults : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        ASSERT_TRUE(install_.use(kt_test::crypto_fixture("fixture_v10.dll")));
    }
    void TearDown() override
    {
        // Passing nullptr deletes the variable, so a fault still set when a test ends cannot reach
        // the teardown below or the next test in the same process.
        SetEnvironmentVariableA("KT_FIXTURE_FAIL", nullptr);
        CryptoTest::TearDown();
    }
};

// One row of a fault table. Besides NAME and NAME:N, fail may be NAME=V, which makes the function
// return V: "BIO_write=5" reports 5 of the 20 bytes as written.
struct Case {
    const char *fail;
    int result;
    std::vector<LogRecord> want; // the records of the modules under test, in order
};

TEST_F(Faults, Base64Steps)
{
    kt_code_handle *h = kt_code_init(KT_CODE_BASE64);
    ASSERT_NE(h, nullptr);
    const std::string text = "some bytes to encode";
    // The 20 input bytes make six full groups of three and a rest of two, so the encoding has 7 *
    // 4 = 28 characters and ends in a single "=".
    const std::string encoded = "c29tZSBieXRlcyB0byBlbmNvZGU=";
    const char *enc = "kt_code_encode_openssl";
    const char *dec = "kt_code_decode_openssl";
    // kt_code_encode adds this record after the back end's own, so every encode row ends with it.
    auto failed = rec("kt_code", "kt_code_encode", 126, "error", "encoding failed");
    // The rows follow the encoder's steps in order. Where one function serves two steps, the call
    // number picks the step: BIO_new:1 is bioCmd and BIO_new:2 is bmem, while BIO_ctrl:1 is the
    // flush (BIO_flush is a macro over BIO_ctrl) and BIO_ctrl:2 the call after it.
    std::vector<Case> encode_cases = {
        {"BIO_s_mem", -1, {rec("kt_code_openssl", enc, 275, "error", "BIO_s_mem failed"), failed}},
        {"BIO_new:1", -1, {rec("kt_code_openssl", enc, 282, "error", "BIO_new failed - bioCmd"), failed}},
        {"BIO_new:2", -1, {rec("kt_code_openssl", enc, 289, "error", "BIO_new failed - bmem"), failed}},
        {"BIO_test_flags", -1, {rec("kt_code_openssl", enc, 298, "error", "BIO_set_flags failed"), failed}},
        {"BIO_push", -1, {rec("kt_code_openssl", enc, 306, "error", "BIO_push failed"), failed}},
        // A write that takes less than all, or a flush that fails, leaves
        // the sink with the encoding of less than the input: no result.
        {"BIO_write", -1, {rec("kt_code_openssl", enc, 313, "warn", "BIO_write wrote no data"), failed}},
        {"BIO_write=-2", -1, {rec("kt_code_openssl", enc, 313, "warn", "BIO_write wrote no data"), failed}},
        {"BIO_write=5", -1,
         {rec("kt_code_openssl", enc, 314, "warn", "BIO_write wrote only part of the data"), failed}},
        {"BIO_ctrl:1", -1, {rec("kt_code_openssl", enc, 319, "warn", "BIO_flush failed"), failed}},
        {"BIO_ctrl:2", -1, {rec("kt_code_openssl", enc, 325, "warn", "BIO_ctrl failed"), failed}},
    };
    for (const Case &c : encode_cases) {
        SCOPED_TRACE(c.fail);
        // Drops what was logged so far, such as the records of kt_code_init before the first row,
        // so that the comparison below sees this row's records alone.
        records();
        unsigned char out[64];
        // Goes in as the room in out and comes back as the encoded length.
        int length = sizeof out;
        {
            // A new failure for each row also restarts the call count, so "BIO_new:2" means the
            // second call within this one encode.
            FixtureFailure f(c.fail);
            EXPECT_EQ(kt_code_encode(h, bytes(text), static_cast<int>(text.size()), out, &length), c.result);
        }
        EXPECT_EQ(records_of({"kt_code", "kt_code_openssl"}), c.want);
        // A failed encode must leave length at the 64 it was given, so a caller cannot take it for
        // the size of a result.
        if (c.result == -1) {
            EXPECT_EQ(length, 64);
        }
    }
    // A read that yields nothing is the one row that is no failure: the decoder warns, returns 0
    // and sets length to 0. The other rows return -1.
    std::vector<Case> decode_cases = {
        {"BIO_new_mem_buf", -1, {rec("kt_code_openssl", dec, 405, "error", "BIO_new_mem_buf failed")}},
        {"BIO_new", -1, {rec("kt_code_openssl", dec, 412, "error", "BIO_new failed")}},
        {"BIO_test_flags", -1, {rec("kt_code_openssl", dec, 422, "error", "BIO_set_flags failed")}},
        {"BIO_push", -1, {rec("kt_code_openssl", dec, 430, "error", "BIO_push failed")}},
        {"BIO_read", 0, {rec("kt_code_openssl", dec, 437, "warn", "BIO_read read no data")}},
    };
    for (const Case &c : decode_cases) {
        SCOPED_TRACE(c.fail);
        records();
        unsigned char out[64];
        int length = sizeof out;
        {
            FixtureFailure f(c.fail);
            // Calls the back end directly through the handle, which is why the rows above hold
            // only kt_code_openssl records and none from a front function.
            EXPECT_EQ(kt_code_decode_openssl(h->backend, bytes(encoded), static_cast<int>(encoded.size()), out,
                                             &length),
                      c.result);
        }
        EXPECT_EQ(records_of({"kt_code", "kt_code_openssl"}), c.want);
        EXPECT_EQ(length, c.result == 0 ? 0 : 64);
    }
    // And without a failure, the fixture encodes as the real library does.
    unsigned char out[64];
    int length = sizeof out;
    // The same handle that went through all the failures must still work. The string is built from
    // the returned length, so a wrong length shows up as well as wrong text.
    ASSERT_EQ(kt_code_encode(h, bytes(text), static_cast<int>(text.size()), out, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), encoded);
    EXPECT_EQ(kt_code_free(h), 0);
}

TEST_F(Faults, CipherSteps)
{
    // AES-256-CBC takes a 32-byte key and a 16-byte IV. The text is one 16-byte block and 4 bytes
    // more, which leaves a partial block for the final step to pad.
    const std::string key(32, 'k'), iv(16, 'i'), text(20, 't');
    kt_crypt_handle *h = kt_crypt_init(KT_CRYPT_AES_256_CBC);
    ASSERT_NE(h, nullptr);
    unsigned char out[64];
    int n = 0, last = 0;
    // The calls capture by reference, so all steps work on the one handle h and share out, n and
    // last.
    struct Step {
        const char *fail;
        std::function<int()> call;
        std::vector<LogRecord> want;
    } steps[] = {
        {"EVP_EncryptInit_ex",
         [&] { return kt_crypt_encrypt_init(h, bytes(key), 32, bytes(iv), 16); },
         {rec("kt_crypt_openssl", "kt_crypt_encrypt_init_openssl", 245, "error", "EVP_EncryptInit_ex failed"),
          rec("kt_crypt", "kt_crypt_encrypt_init", 143, "error", "encrypting init failed")}},
        {"EVP_EncryptUpdate",
         [&] { return kt_crypt_encrypt_update(h, out, &n, bytes(text), 20); },
         {rec("kt_crypt_openssl", "kt_crypt_encrypt_update_openssl", 270, "error", "EVP_EncryptUpdate failed"),
          rec("kt_crypt", "kt_crypt_encrypt_update", 171, "error", "encrypting update failed")}},
        {"EVP_EncryptFinal_ex",
         [&] { return kt_crypt_encrypt_final(h, out, &last); },
         {rec("kt_crypt_openssl", "kt_crypt_encrypt_final_openssl", 294, "error", "EVP_EncryptFinal_ex failed"),
          rec("kt_crypt", "kt_crypt_encrypt_final", 198, "error", "encrypting final failed")}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.fail);
        // Starts the cipher afresh without a fault, so a step that failed in the row before leaves
        // nothing behind. The EVP_EncryptInit_ex row then repeats this same call with the fault
        // on.
        ASSERT_EQ(kt_crypt_encrypt_init(h, bytes(key), 32, bytes(iv), 16), 0);
        // Feeds the text in before the fault is set, so the final step has the 4 left-over bytes
        // to work on.
        if (std::string(s.fail) == "EVP_EncryptFinal_ex") {
            ASSERT_EQ(kt_crypt_encrypt_update(h, out, &n, bytes(text), 20), 0);
        }
        // Taken after the preparing calls, so only the failing call's records are compared. The
        // failure below lasts to the end of this pass and is gone before the next row's init,
        // which has to succeed.
        records();
        FixtureFailure f(s.fail);
        EXPECT_EQ(s.call(), -1);
        EXPECT_EQ(records_of({"kt_crypt", "kt_crypt_openssl"}), s.want);
    }
    // A cleanup that fails is reported, and the handle is released all the
    // same.
    {
        FixtureFailure f("EVP_CIPHER_CTX_cleanup");
        EXPECT_EQ(kt_crypt_free(h), 0);
    }
    // The warning stands between the two trace records: kt_crypt_free goes on to its end after the
    // failed cleanup.
    EXPECT_EQ(records_of({"kt_crypt", "kt_crypt_openssl"}),
              (std::vector<LogRecord>{
                  rec("kt_crypt", "kt_crypt_free", 92, "trace", "de-initialization"),
                  rec("kt_crypt_openssl", "kt_crypt_free_openssl", 216, "warn", "EVP_CIPHER_CTX_cleanup failed"),
                  rec("kt_crypt", "kt_crypt_free", 111, "trace", "de-initialization done"),
              }));
    // With its only handle freed, the library must be unloaded too, even though the cleanup
    // failed.
    EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
    // No context, no handle.
    {
        FixtureFailure f("EVP_CIPHER_CTX_new");
        EXPECT_EQ(kt_crypt_init(KT_CRYPT_AES_256_CBC), nullptr);
    }
    std::vector<LogRecord> got = records_of({"kt_crypt", "kt_crypt_openssl"});
    // Guards the indexes below. Only the two error records are compared, the back end's before the
    // front's.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2], rec("kt_crypt_openssl", "kt_crypt_init_openssl", 200, "error", "EVP_CIPHER_CTX_new failed"));
    EXPECT_EQ(got[3], rec("kt_crypt", "kt_crypt_init", 72, "error", "initialization failed"));
    // A failed init has no handle to give back, so it must unload the library itself.
    EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
}

TEST_F(Faults, RandomGenerator)
{
    unsigned char buf[48] = {0};
    {
        FixtureFailure f("RAND_bytes");
        EXPECT_EQ(kt_random_buffer_oneshot(0, buf, sizeof buf), -1);
    }
    std::vector<LogRecord> got = records_of({"kt_random", "kt_random_openssl"});
    // The oneshot call logs its own init and free around the failure. The last record shows that
    // the free still runs after the error.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[4], rec("kt_random_openssl", "kt_random_buffer_openssl", 162, "error", "RAND_bytes failed."));
    EXPECT_EQ(got[5], rec("kt_random", "kt_random_buffer_oneshot", 211, "error", " kt_random_buffer failed"));
    EXPECT_EQ(got[7], rec("kt_random", "kt_random_free", 112, "trace", "de-initialization done"));
    // "Not supported" (-1) fills nothing either: the buffer is not random.
    {
        // RAND_bytes returns 1 on success, so a check for nonzero alone would take this -1 for
        // success and pass on an unfilled buffer.
        FixtureFailure f("RAND_bytes=-1");
        EXPECT_EQ(kt_random_buffer_oneshot(0, buf, sizeof buf), -1);
    }
    got = records_of({"kt_random_openssl"});
    EXPECT_EQ(got.back(), rec("kt_random_openssl", "kt_random_buffer_openssl", 162, "error", "RAND_bytes failed."));

    kt_random_handle *h = kt_random_init(9);
    ASSERT_NE(h, nullptr);
    unsigned int v = 0;
    // Both the plain failure and the "not supported" value of -1 must give -1 and leave v at 0.
    for (const char *entries : {"RAND_pseudo_bytes", "RAND_pseudo_bytes=-1"}) {
        SCOPED_TRACE(entries);
        records();
        FixtureFailure f(entries);
        EXPECT_EQ(kt_random_int_openssl(h->backend, &v), -1);
        EXPECT_EQ(v, 0u);
        // Compares the records of all modules, not a chosen few: a direct call to the back end
        // logs this one line and nothing else.
        EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_random_openssl", "kt_random_int_openssl", 133, "error",
                                                         "RAND_pseudo_bytes failed")}));
    }
    EXPECT_EQ(kt_random_free(h), 0);
}

TEST_F(Faults, RsaSteps)
{
    const std::string key = kt_test::vector_bytes("rsa_public.pem");
    const std::string text(48, 'x');
    const char *fn = "kt_acrypt_encrypt_oneshot_openssl";
    std::vector<Case> cases = {
        {"BIO_new_mem_buf", -1, {rec("kt_acrypt_openssl", fn, 282, "warn", "Failed to create memory BIO")}},
        {"PEM_read_bio_RSA_PUBKEY", -1, {rec("kt_acrypt_openssl", fn, 288, "warn", "Failed to create RSA structure")}},
        {"RSA_public_encrypt", -1, {rec("kt_acrypt_openssl", fn, 305, "warn", "Failed to encrypt the data")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        unsigned char out[512];
        // Only an output here, unlike the length of kt_code_encode: the call at the end succeeds
        // with 0 passed in, so out itself must be large enough.
        int length = 0;
        records();
        {
            FixtureFailure f(c.fail);
            EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, bytes(text), out, &length, key.c_str(), 4), c.result);
        }
        std::vector<LogRecord> got = records_of({"kt_acrypt_openssl"});
        // The first of the two records is not compared; the second is the one for the failing
        // step.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], c.want[0]);
        // The oneshot call loads the library for itself and must unload it on each of these error
        // paths, as the caller has no handle to free.
        EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
    }
    // Through the fixture, a real ciphertext.
    unsigned char out[512];
    int length = 0;
    EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, bytes(text), out, &length, key.c_str(), 4), 0);
    // An RSA ciphertext is as long as the key's modulus whatever the input size, so 48 bytes
    // become 512 with this 4096-bit key.
    EXPECT_EQ(length, 512);
}

}  // namespace
