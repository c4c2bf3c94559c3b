// RSA public-key encryption with the build's signed crypto library and keys
// made by the Linux openssl command: size requests, OAEP ciphertexts that
// the command decrypts (check_oaep.sh), padding selectors and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "test_support.h"

using kt_test::CryptoTest;
using kt_test::LogRecord;
using kt_test::bytes;
using kt_test::pattern;
using kt_test::rec;

namespace {

// Encrypts short inputs under fixed RSA public keys and checks the return code, the length and the
// log records of each outcome. The fixture loads a PEM key before each test, and its encrypt
// helper makes the two calls a caller needs: a size request with a null output, then the
// encryption into a buffer of the answered size. Tests that look at refusals call the function
// directly, so that they can spoil one argument at a time. Reading the records also empties them,
// so a check sees what was logged since the previous read.
const char kFn[] = "kt_acrypt_encrypt_oneshot_openssl";

class RsaOaep : public CryptoTest {
protected:
    // The base fixture has to be set up first. A fatal failure here makes GoogleTest skip the test
    // body, so a missing or wrong key file shows up as such and not as a failed encryption.
    void SetUp() override
    {
        CryptoTest::SetUp();
        key_ = kt_test::vector_bytes("rsa_public.pem");
        ASSERT_NE(key_.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    }

    // Size request, then the real call into a buffer of that size.
    int encrypt(const std::string &in, int padding, std::string *out)
    {
        int size = 0;
        int r = kt_acrypt_encrypt_oneshot_openssl(static_cast<int>(in.size()), bytes(in), nullptr, &size,
                                                  key_.c_str(), padding);
        // A size request that worked returns its own code, not 0. Anything else, such as a refused
        // key, is handed back before a buffer exists, and out and last_length_ keep their old
        // values.
        if (r != KT_ACRYPT_SIZE_ANSWERED)
            return r;
        std::vector<unsigned char> buf(size);
        // The length goes in as -1 and encryption still succeeds, so it is not read as the
        // buffer's capacity. Providing enough room, 512 bytes for the default key, is up to the
        // caller.
        int length = -1;
        r = kt_acrypt_encrypt_oneshot_openssl(static_cast<int>(in.size()), bytes(in), buf.data(), &length,
                                              key_.c_str(), padding);
        if (r == 0)
            out->assign(reinterpret_cast<char *>(buf.data()), length);
        last_length_ = length;
        return r;
    }

    std::string key_;
    int last_length_ = 0;
};

TEST_F(RsaOaep, SizeRequestGivesTheKeysSize)
{
    // An RSA ciphertext is as long as the modulus: 4096 bits give 512 bytes and 2048 bits give
    // 256, whatever the length of the input.
    for (auto [key, size] : std::vector<std::pair<const char *, int>>{{"rsa_public.pem", 512},
                                                                      {"rsa2048_public.pem", 256}}) {
        SCOPED_TRACE(key);
        int length = 0;
        std::string pem = kt_test::vector_bytes(key);
        EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, bytes(pattern(48)), nullptr, &length, pem.c_str(),
                                                    KT_ACRYPT_PKCS1_OAEP_PADDING),
                  -8);
        EXPECT_EQ(length, size);
        std::vector<LogRecord> got = records_of({"kt_acrypt_openssl"});
        // Both rounds of the loop expect the library record again, so it is logged per call and
        // not once per process. A size request that succeeds still leaves a warning.
        EXPECT_EQ(got, (std::vector<LogRecord>{
                           kt_test::using_library("kt_acrypt_openssl", "kt_acrypt_init_openssl", 94, "debug",
                                                  install_.library_path()),
                           rec("kt_acrypt_openssl", kFn, 296, "warn", "Memory not allocated for the input."),
                       }));
    }
}

TEST_F(RsaOaep, WritesCiphertextsForTheCommandLine)
{
    // check_oaep.sh decrypts these with the private key.
    const std::string text = pattern(48);
    // Two rounds encrypt the same text, giving the script two different ciphertexts with one
    // plaintext file beside each. The size assertion comes before the writes, so a ciphertext of
    // the wrong length never reaches the folder.
    for (int i = 1; i <= 2; i++) {
        std::string cipher;
        ASSERT_EQ(encrypt(text, KT_ACRYPT_PKCS1_OAEP_PADDING, &cipher), 0);
        ASSERT_EQ(cipher.size(), 512u);
        ASSERT_TRUE(kt_test::write_file(kt_test::crypto_vector(("oaep_cipher_" + std::to_string(i) + ".bin").c_str()),
                                        cipher));
        ASSERT_TRUE(kt_test::write_file(kt_test::crypto_vector(("oaep_plain_" + std::to_string(i) + ".bin").c_str()),
                                        text));
    }
}

TEST_F(RsaOaep, OaepIsRandomisedAndBoundedByTheKeySize)
{
    std::string a, b;
    ASSERT_EQ(encrypt(pattern(48), KT_ACRYPT_PKCS1_OAEP_PADDING, &a), 0);
    ASSERT_EQ(encrypt(pattern(48), KT_ACRYPT_PKCS1_OAEP_PADDING, &b), 0);
    EXPECT_EQ(a.size(), 512u);
    EXPECT_NE(a, b);
    // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the block, which leaves 512 - 42 = 470 for
    // the message. One byte more must fail.
    std::string c;
    EXPECT_EQ(encrypt(pattern(470), KT_ACRYPT_PKCS1_OAEP_PADDING, &c), 0);
    records();
    EXPECT_EQ(encrypt(pattern(471), KT_ACRYPT_PKCS1_OAEP_PADDING, &c), -1);
    EXPECT_EQ(last_length_, -1); // the library's own result
    EXPECT_EQ(records_of({"kt_acrypt_openssl"}).back(),
              rec("kt_acrypt_openssl", kFn, 305, "warn", "Failed to encrypt the data"));
}

TEST_F(RsaOaep, PaddingSelectors)
{
    // Selectors 1 to 5 pass through unchanged. Anything outside that range falls back to 3, which
    // is no padding, not to OAEP. A caller with a wrong selector therefore gets a failure for a
    // 48-byte input, as the next loop shows.
    struct {
        int selector, padding;
    } table[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {0, 3}, {6, 3}, {-1, 3}};
    for (const auto &t : table)
        EXPECT_EQ(kt_acrypt_padding_openssl(t.selector), t.padding) << t.selector;
    // No padding takes only inputs exactly as long as the key.
    for (int selector : {0, 6, KT_ACRYPT_NO_PADDING}) {
        SCOPED_TRACE(selector);
        std::string out;
        EXPECT_EQ(encrypt(pattern(48), selector, &out), -1);
        EXPECT_EQ(records_of({"kt_acrypt_openssl"}).back(),
                  rec("kt_acrypt_openssl", kFn, 305, "warn", "Failed to encrypt the data"));
    }
    // Without padding the block is read as one big-endian number, which must be smaller than the
    // modulus. Zeros with a last byte of 5 make the number 5, which fits any 4096-bit key.
    std::string block(512, '\0');
    block[511] = 5; // below the modulus
    std::string out;
    EXPECT_EQ(encrypt(block, KT_ACRYPT_NO_PADDING, &out), 0);
    EXPECT_EQ(out.size(), 512u);
    // PKCS #1 v1.5 gives 512 bytes too.
    EXPECT_EQ(encrypt(pattern(48), KT_ACRYPT_PKCS1_PADDING, &out), 0);
    EXPECT_EQ(out.size(), 512u);
}

TEST_F(RsaOaep, KeysThatAreNoPemPublicKeyFailEvenTheSizeRequest)
{
    // The private key is valid PEM but carries another label, and the cut key has lost its end
    // line. Both must fail while the key is parsed, before a size can be answered.
    std::string priv = kt_test::vector_bytes("rsa_private.pem");
    std::string cut = key_.substr(0, key_.size() / 2);
    for (const std::string &bad : {std::string("not a key"), std::string(), cut, priv}) {
        SCOPED_TRACE(bad.substr(0, 30));
        int length = 77;
        EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, bytes(pattern(48)), nullptr, &length, bad.c_str(),
                                                    KT_ACRYPT_PKCS1_OAEP_PADDING),
                  -1);
        // The starting value 77 shows that a refused key leaves the caller's length alone, so the
        // length means nothing unless the return code was checked.
        EXPECT_EQ(length, 77);
        EXPECT_EQ(records_of({"kt_acrypt_openssl"}).back(),
                  rec("kt_acrypt_openssl", kFn, 288, "warn", "Failed to create RSA structure"));
    }
    // A null key fails one step earlier than a malformed one: there is no text to wrap in a memory
    // BIO, so parsing is not reached.
    int length = 0;
    EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, bytes(pattern(48)), nullptr, &length, nullptr, 4), -1);
    EXPECT_EQ(records_of({"kt_acrypt_openssl"}).back(),
              rec("kt_acrypt_openssl", kFn, 282, "warn", "Failed to create memory BIO"));
}

TEST_F(RsaOaep, ArgumentsTheLibraryCannotTakeAreRefusedBeforeBinding)
{
    // The buffer is real and large enough, so in each call just one argument is at fault: the
    // length pointer, the input pointer or the negative input size.
    unsigned char out[512];
    int length = 9;
    EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, bytes(pattern(48)), out, nullptr, key_.c_str(), 4), -1);
    EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(48, nullptr, out, &length, key_.c_str(), 4), -1);
    EXPECT_EQ(kt_acrypt_encrypt_oneshot_openssl(-1, bytes(pattern(48)), out, &length, key_.c_str(), 4), -1);
    EXPECT_EQ(length, 9);
    // Comparing the full list proves the order: had the library been bound first, its own record
    // would stand before each "invalid input".
    std::vector<LogRecord> want(3, rec("kt_acrypt_openssl", kFn, 270, "warn", "invalid input"));
    EXPECT_EQ(records(), want);
}

}  // namespace
