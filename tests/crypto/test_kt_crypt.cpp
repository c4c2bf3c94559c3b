// The symmetric cipher through its front end and back end, with the build's
// signed crypto library in the predeploy directory: known answers, the
// Linux openssl command's ciphertexts, output sizes, re-keying, and every
// refusal with its records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "test_support.h"

using kt_test::CryptoTest;
using kt_test::hex;
using kt_test::LogRecord;
using kt_test::bytes;
using kt_test::pattern;
using kt_test::rec;
using kt_test::unhex;

namespace {

// Passed to records_of to pick out the front end's and the back end's own records, so that what
// the loader or the path code logs while binding does not enter the comparison.
const std::vector<std::string> kCipherFiles = {"kt_crypt", "kt_crypt_openssl"};

// 32 bytes counting 00 to 1f, the key length AES-256 takes; the tests below also pass 32 as a
// literal. The stored aes_N.bin ciphertexts are compared with output under this key and the IV
// below, so changing either one means making those files again.
const std::string kVectorKey = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::string kVectorIv = unhex("f0e0d0c0b0a090807060504030201000");

// The outcome of one message. The starting values lie outside what the calls return here: -99 in a
// status means that the step was not run, which differs from a refusal with -1, and -1 in a length
// means that the call did not write it.
struct Encrypted {
    int init = -99, update = -99, final = -99;
    int update_length = -1, final_length = -1;
    std::string bytes;
};

// Runs init, update and final on one message. A failed init is recorded but does not stop the
// update, so a test of a refused init also collects whatever the update logs. A null iv is handed
// on as a null pointer with length 0.
Encrypted encrypt(kt_crypt_handle *h, const std::string &key, const std::string *iv, const std::string &text)
{
    Encrypted e;
    // Padding adds between 1 and 16 bytes, so 32 spare bytes are enough: a text of 4096 bytes
    // gives 4112 bytes of ciphertext in a buffer of 4128.
    std::vector<unsigned char> out(text.size() + 32, 0xee);
    e.init = kt_crypt_encrypt_init(h, bytes(key), static_cast<int>(key.size()), iv ? bytes(*iv) : nullptr,
                                   iv ? static_cast<int>(iv->size()) : 0);
    e.update = kt_crypt_encrypt_update(h, out.data(), &e.update_length, bytes(text), static_cast<int>(text.size()));
    // After a refused update the length may still be -1, and final would then write before the
    // start of the buffer; so final runs on success alone and otherwise keeps its -99.
    if (e.update == 0)
        e.final = kt_crypt_encrypt_final(h, out.data() + e.update_length, &e.final_length);
    // The two pieces lie next to each other because final wrote at the offset update reported. On
    // failure the string stays empty.
    if (e.final == 0)
        e.bytes.assign(reinterpret_cast<char *>(out.data()), e.update_length + e.final_length);
    return e;
}

// Gives each test a fresh AES-256-CBC handle and an empty record list. Tests may damage the
// handle's members, but must put them back, because TearDown frees the handle and expects 0.
class Cipher : public CryptoTest {
protected:
    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so the handle is made and freed
        // while the base's surroundings exist.
        CryptoTest::SetUp();
        handle_ = kt_crypt_init(KT_CRYPT_AES_256_CBC);
        ASSERT_NE(handle_, nullptr);
        // Reading the records also clears them. This drops those of kt_crypt_init, so that a test
        // can compare its list exactly from the first entry.
        records();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so the handle can be
        // null here, and kt_crypt_free answers null with -1.
        if (handle_) {
            EXPECT_EQ(kt_crypt_free(handle_), 0);
            }
        CryptoTest::TearDown();
    }
    kt_crypt_handle *handle_ = nullptr;
};

TEST_F(Cipher, PublishedKnownAnswers)
{
    // CBC-AES256 of the published examples: their four ciphertext blocks
    // open the padded ciphertext, and a whole block of padding follows.
    const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    // Four blocks of 16 bytes, an exact multiple of the block size.
    const std::string text = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    Encrypted e = encrypt(handle_, key, &iv, text);
    ASSERT_EQ(e.final, 0);
    // Encryption can hand out a block as soon as it is full, so update returns 64 of the 64 bytes
    // and nothing of the text waits for final.
    EXPECT_EQ(e.update_length, 64);
    EXPECT_EQ(e.final_length, 16);
    // The published answer has no padding, so the comparison leaves out the fifth block; the size
    // check below covers it.
    EXPECT_EQ(hex(e.bytes.substr(0, 64)), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                          "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    EXPECT_EQ(e.bytes.size(), 80u);
}

TEST_F(Cipher, MatchesTheOpensslCommandForEveryLength)
{
    // Update gives back full blocks and final gives the padded rest. With 17 bytes, update returns
    // 16 and final encrypts the one left over with 15 bytes of padding. With 16 bytes nothing is
    // left over, yet final still adds a whole block, since the padding cannot be empty.
    struct {
        size_t length;
        int update, final;
    } cases[] = {{1, 0, 16}, {5, 0, 16}, {15, 0, 16}, {16, 16, 16}, {17, 16, 16}, {4096, 4096, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // The one handle of the fixture serves all the lengths, so a remainder carried over from
        // the previous message would show as a wrong ciphertext.
        Encrypted e = encrypt(handle_, kVectorKey, &kVectorIv, pattern(c.length));
        ASSERT_EQ(e.init, 0);
        ASSERT_EQ(e.update, 0);
        ASSERT_EQ(e.final, 0);
        EXPECT_EQ(e.update_length, c.update);
        EXPECT_EQ(e.final_length, c.final);
        // The length picks the stored ciphertext: 17 reads aes_17.bin.
        std::string want = kt_test::vector_bytes(("aes_" + std::to_string(c.length) + ".bin").c_str());
        // Stops here when the stored ciphertext could not be had, so that the trouble is not taken
        // for a wrong cipher result.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(hex(e.bytes), hex(want));
    }
    // Nothing but successes was logged.
    for (const LogRecord &r : records_of(kCipherFiles))
        EXPECT_EQ(r.level, "trace") << r;
}

// Keying starts a message from scratch: the result depends on key, IV and text, not on what the
// handle did before. The same text is encrypted at the start and again after an abandoned message
// and a different one.
TEST_F(Cipher, OneHandleReKeyedGivesEqualCiphertextsForEqualTexts)
{
    const std::string text = pattern(40);
    Encrypted first = encrypt(handle_, kVectorKey, &kVectorIv, text);
    // A message left half done (update without final) is discarded by the
    // next init.
    unsigned char scratch[64];
    int n = 0;
    ASSERT_EQ(kt_crypt_encrypt_init(handle_, bytes(kVectorKey), 32, bytes(kVectorIv), 16), 0);
    // 7 bytes do not fill a block, so the library holds them back in its context, and they are
    // still waiting when the next init comes.
    ASSERT_EQ(kt_crypt_encrypt_update(handle_, scratch, &n, bytes(text), 7), 0);
    Encrypted other = encrypt(handle_, kVectorKey, &kVectorIv, pattern(41));
    Encrypted again = encrypt(handle_, kVectorKey, &kVectorIv, text);
    ASSERT_EQ(first.final, 0);
    ASSERT_EQ(again.final, 0);
    EXPECT_EQ(hex(first.bytes), hex(again.bytes));
    // Texts of 40 and 41 bytes both pad to 48, so the cut keeps the whole of the other ciphertext.
    // The last plaintext byte differs in any case: the padding value is 8 for 40 bytes and 7 for
    // 41.
    EXPECT_NE(hex(first.bytes), hex(other.bytes.substr(0, first.bytes.size())));
    const std::string other_iv = unhex("00000000000000000000000000000001");
    // In CBC the IV is mixed into the first block and each later block depends on the one before,
    // so a single changed IV bit alters the ciphertext from its start.
    EXPECT_NE(hex(encrypt(handle_, kVectorKey, &other_iv, text).bytes), hex(first.bytes));
}

TEST_F(Cipher, WithoutAnIvTheZeroIvIsUsed)
{
    Encrypted e = encrypt(handle_, kVectorKey, nullptr, pattern(16));
    ASSERT_EQ(e.final, 0);
    // The length is given explicitly, since a string built from a plain literal would end at its
    // first zero byte.
    const std::string zero(16, '\0');
    EXPECT_EQ(hex(e.bytes), hex(encrypt(handle_, kVectorKey, &zero, pattern(16)).bytes));
    std::vector<LogRecord> got = records_of(kCipherFiles);
    ASSERT_FALSE(got.empty());
    // The records of both encryptions are in this list; the first entry belongs to the call
    // without an IV, which came first.
    EXPECT_EQ(got[0], rec("kt_crypt", "kt_crypt_encrypt_init", 135, "trace", "No IV provided"));
}

// The entry points check their arguments before touching the caller's length, so a caller sees its
// old value after a refusal. Each refusal leaves two records, one from the check and one from the
// common failure exit of the function.
TEST_F(Cipher, FrontEndRefusesBadArgumentsAndLeavesTheLengthAlone)
{
    unsigned char out[64];
    const unsigned char *key = bytes(kVectorKey);
    const unsigned char in[4] = {1, 2, 3, 4};
    // A call and the two records it must leave. The lambdas capture nothing, which lets them
    // convert to a plain function pointer; the values they need therefore come in as parameters,
    // and each lambda replaces one of them with the bad value.
    struct Case {
        const char *what;
        int (*call)(kt_crypt_handle *, const unsigned char *, const unsigned char *, unsigned char *, int *);
        bool with_handle;
        int line;
        const char *summary;
        int summary_line;
    } cases[] = {
        {"init without handle", [](kt_crypt_handle *, const unsigned char *k, const unsigned char *, unsigned char *,
                                   int *) { return kt_crypt_encrypt_init(nullptr, k, 32, nullptr, 0); },
         false, 123, "encrypting init failed", 143},
        {"init without key", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *, unsigned char *,
                                int *) { return kt_crypt_encrypt_init(h, nullptr, 32, nullptr, 0); },
         true, 123, "encrypting init failed", 143},
        {"init with key length 0", [](kt_crypt_handle *h, const unsigned char *k, const unsigned char *,
                                      unsigned char *, int *) { return kt_crypt_encrypt_init(h, k, 0, nullptr, 0); },
         true, 123, "encrypting init failed", 143},
        {"update without handle", [](kt_crypt_handle *, const unsigned char *, const unsigned char *i, unsigned char *o,
                                     int *n) { return kt_crypt_encrypt_update(nullptr, o, n, i, 4); },
         false, 156, "encrypting update failed", 171},
        {"update without output", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *i,
                                     unsigned char *, int *n) { return kt_crypt_encrypt_update(h, nullptr, n, i, 4); },
         true, 156, "encrypting update failed", 171},
        {"update without length", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *i,
                                     unsigned char *o, int *) { return kt_crypt_encrypt_update(h, o, nullptr, i, 4); },
         true, 156, "encrypting update failed", 171},
        {"update without input", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *, unsigned char *o,
                                    int *n) { return kt_crypt_encrypt_update(h, o, n, nullptr, 4); },
         true, 156, "encrypting update failed", 171},
        {"update of 0 bytes", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *i, unsigned char *o,
                                 int *n) { return kt_crypt_encrypt_update(h, o, n, i, 0); },
         true, 156, "encrypting update failed", 171},
        {"final without handle", [](kt_crypt_handle *, const unsigned char *, const unsigned char *, unsigned char *o,
                                    int *n) { return kt_crypt_encrypt_final(nullptr, o, n); },
         false, 183, "encrypting final failed", 198},
        {"final without output", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *, unsigned char *,
                                    int *n) { return kt_crypt_encrypt_final(h, nullptr, n); },
         true, 183, "encrypting final failed", 198},
        {"final without length", [](kt_crypt_handle *h, const unsigned char *, const unsigned char *,
                                    unsigned char *o, int *) { return kt_crypt_encrypt_final(h, o, nullptr); },
         true, 183, "encrypting final failed", 198},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An arbitrary value that no 4-byte update or final would produce, so a write to it is
        // noticed.
        int length = 12345;
        EXPECT_EQ(c.call(handle_, key, in, out, &length), -1);
        EXPECT_EQ(length, 12345);
        // The function name follows from the line of the check: 123 is init, 156 is update and
        // anything else counts as final. If one of those lines changes in the table, it must
        // change here too.
        std::string function = c.line == 123 ? "kt_crypt_encrypt_init"
                               : c.line == 156 ? "kt_crypt_encrypt_update"
                                               : "kt_crypt_encrypt_final";
        // Reading the list empties it for the next case, so an extra record fails the case that
        // caused it.
        EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_crypt", function, c.line, "error", "invalid input"),
                                                     rec("kt_crypt", function, c.summary_line, "error", c.summary)}));
    }
}

// A handle can exist and still lack a part. Init and update are tried without the back end's
// function they need, final without the back end itself, and the failure is told apart from bad
// arguments by its message.
TEST_F(Cipher, FrontEndRefusesAHandleWithoutItsBackEnd)
{
    unsigned char out[64];
    const unsigned char in[4] = {1, 2, 3, 4};
    int n = 7;
    // A copy of the members, pointers included. It is put back after each step, because the next
    // step needs the other members whole and TearDown needs the back end to free it.
    kt_crypt_handle saved = *handle_;
    handle_->encrypt_init = nullptr;
    EXPECT_EQ(kt_crypt_encrypt_init(handle_, bytes(kVectorKey), 32, nullptr, 0), -1);
    *handle_ = saved;
    handle_->encrypt_update = nullptr;
    EXPECT_EQ(kt_crypt_encrypt_update(handle_, out, &n, in, 4), -1);
    *handle_ = saved;
    handle_->backend = nullptr;
    EXPECT_EQ(kt_crypt_encrypt_final(handle_, out, &n), -1);
    *handle_ = saved;
    EXPECT_EQ(n, 7);
    // The records are read once after the three calls, so the pairs stand in call order: init,
    // update, final.
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_crypt", "kt_crypt_encrypt_init", 129, "error", "not initialized"),
                             rec("kt_crypt", "kt_crypt_encrypt_init", 143, "error", "encrypting init failed"),
                             rec("kt_crypt", "kt_crypt_encrypt_update", 162, "error", "not initialized"),
                             rec("kt_crypt", "kt_crypt_encrypt_update", 171, "error", "encrypting update failed"),
                             rec("kt_crypt", "kt_crypt_encrypt_final", 189, "error", "not initialized"),
                             rec("kt_crypt", "kt_crypt_encrypt_final", 198, "error", "encrypting final failed"),
                         }));
}

// The decrypting functions are reached through the handle's pointers and take the back end's
// handle, not the front end's. The same back end context serves both directions, so decrypt_init
// has to switch it over before the update.
TEST_F(Cipher, BackEndDecryptsWhatTheFrontEndEncrypted)
{
    const std::string text = pattern(100);
    Encrypted e = encrypt(handle_, kVectorKey, &kVectorIv, text);
    ASSERT_EQ(e.final, 0);
    kt_crypt_openssl_handle *b = handle_->backend;
    // 100 bytes of text became 112 of ciphertext, and the library may write up to a block more
    // than its input while decrypting, hence 16 extra.
    std::vector<unsigned char> plain(e.bytes.size() + 16);
    int n = 0, last = 0;
    ASSERT_EQ(handle_->decrypt_init(b, bytes(kVectorKey), 32, bytes(kVectorIv), 16), 0);
    // While decrypting, the library keeps the last block back, since it may hold the padding:
    // update gives 96 bytes here, and final takes the padding off and gives the remaining 4.
    ASSERT_EQ(handle_->decrypt_update(b, plain.data(), &n, bytes(e.bytes), static_cast<int>(e.bytes.size())), 0);
    ASSERT_EQ(handle_->decrypt_final(b, plain.data() + n, &last), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain.data()), n + last), text);

    // A damaged last block fails in the library, and says so.
    std::string damaged = e.bytes;
    // One flipped bit in the last ciphertext block scrambles the whole decrypted block, padding
    // included, and final checks the padding. Key, IV and text are fixed, so the outcome is the
    // same in every run.
    damaged.back() ^= 1;
    ASSERT_EQ(kt_crypt_decrypt_init_openssl(b, bytes(kVectorKey), 32, bytes(kVectorIv), 16), 0);
    ASSERT_EQ(kt_crypt_decrypt_update_openssl(b, plain.data(), &n, bytes(damaged), static_cast<int>(damaged.size())),
              0);
    // Clears what came before, so that the list below holds the record of the failing final alone.
    records();
    EXPECT_EQ(kt_crypt_decrypt_final_openssl(b, plain.data() + n, &last), -1);
    EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_crypt_openssl", "kt_crypt_decrypt_final_openssl", 368,
                                                     "error", "EVP_DecryptFinal_ex failed")}));
}

TEST_F(Cipher, BackEndCallsWithoutAHandleSayTheHandleIsCorrupt)
{
    unsigned char buf[32];
    int n = 0;
    const unsigned char *key = bytes(kVectorKey);
    // The 32-byte key also stands in as IV and as input in these calls; it is long enough for the
    // 16 bytes they name, which leaves the null handle as the one thing wrong.
    EXPECT_EQ(kt_crypt_encrypt_init_openssl(nullptr, key, 32, key, 16), -1);
    EXPECT_EQ(kt_crypt_encrypt_update_openssl(nullptr, buf, &n, key, 16), -1);
    EXPECT_EQ(kt_crypt_encrypt_final_openssl(nullptr, buf, &n), -1);
    EXPECT_EQ(kt_crypt_decrypt_init_openssl(nullptr, key, 32, key, 16), -1);
    EXPECT_EQ(kt_crypt_decrypt_update_openssl(nullptr, buf, &n, key, 16), -1);
    EXPECT_EQ(kt_crypt_decrypt_final_openssl(nullptr, buf, &n), -1);
    // A handle whose address for the call is gone.
    kt_crypt_openssl_handle *b = handle_->backend;
    // Taken out for a single call and put back, as the other tests' rule for the handle demands.
    auto saved = b->fn.encrypt_update;
    b->fn.encrypt_update = nullptr;
    EXPECT_EQ(kt_crypt_encrypt_update_openssl(b, buf, &n, key, 16), -1);
    b->fn.encrypt_update = saved;
    // One record per call in call order. The update appears twice with the same line and message:
    // a null handle and a lost function address end in the same report.
    std::vector<LogRecord> want;
    for (auto [function, line] : std::vector<std::pair<const char *, int>>{
             {"kt_crypt_encrypt_init_openssl", 239},
             {"kt_crypt_encrypt_update_openssl", 264},
             {"kt_crypt_encrypt_final_openssl", 288},
             {"kt_crypt_decrypt_init_openssl", 313},
             {"kt_crypt_decrypt_update_openssl", 338},
             {"kt_crypt_decrypt_final_openssl", 362},
             {"kt_crypt_encrypt_update_openssl", 264},
         })
        want.push_back(rec("kt_crypt_openssl", function, line, "error", "handle data corrupt"));
    EXPECT_EQ(records(), want);
    kt_crypt_free_openssl(nullptr); // ignored
    // Freeing null in the back end leaves no record, unlike kt_crypt_free, which reports an
    // invalid handle.
    EXPECT_TRUE(records().empty());
}

TEST_F(CryptoTest, UnsupportedAlgorithmsAreRefusedBeforeAnythingIsLoaded)
{
    // 2 is the first number after the two known algorithms, 0 and 1; -1 and 100 lie below and well
    // above them.
    for (int id : {2, -1, 100}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(kt_crypt_init(id), nullptr);
        // The list is complete, so it also shows that the loader logged nothing. The last two
        // records come from the front end, which clears up its half-made handle through
        // kt_crypt_free.
        EXPECT_EQ(records(), (std::vector<LogRecord>{
                                 rec("kt_crypt", "kt_crypt_init", 42, "trace", "initialization"),
                                 rec("kt_crypt_openssl", "kt_crypt_init_openssl", 69, "error", "Unsupported algorithm"),
                                 rec("kt_crypt", "kt_crypt_init", 72, "error", "initialization failed"),
                                 rec("kt_crypt", "kt_crypt_free", 92, "trace", "de-initialization"),
                                 rec("kt_crypt", "kt_crypt_free", 111, "trace", "de-initialization done"),
                             }));
    }
    // The std::string on the right makes this a comparison of text; two plain pointers would be
    // compared by address.
    EXPECT_EQ(kt_crypt_cipher_name_openssl(0), std::string("AES-256-CBC"));
    EXPECT_EQ(kt_crypt_cipher_name_openssl(1), std::string("RC4"));
    EXPECT_EQ(kt_crypt_cipher_name_openssl(2), nullptr);
}

TEST_F(CryptoTest, FreeingNoHandleIsRefused)
{
    EXPECT_EQ(kt_crypt_free(nullptr), -1);
    // The entry is traced before the handle is checked, and the refusal ends the call without the
    // closing record.
    EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_crypt", "kt_crypt_free", 92, "trace", "de-initialization"),
                                                 rec("kt_crypt", "kt_crypt_free", 96, "error", "invalid handle")}));
}

TEST_F(CryptoTest, Rc4IsSelectedButThisLibraryRefusesToKeyIt)
{
    // The library keeps RC4 in its legacy provider, which is not loaded: the
    // name is known, keying fails in the library, and the handle says so.
    kt_crypt_handle *h = kt_crypt_init(KT_CRYPT_RC4);
    // Making the handle succeeds; the refusal comes at keying.
    ASSERT_NE(h, nullptr);
    records();
    Encrypted e = encrypt(h, std::string(16, 'k'), nullptr, "text");
    EXPECT_EQ(e.init, -1);
    std::vector<LogRecord> got = records_of(kCipherFiles);
    // At least three, not exactly three, because encrypt goes on to the update after the failed
    // init, and that may add records.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], rec("kt_crypt", "kt_crypt_encrypt_init", 135, "trace", "No IV provided"));
    EXPECT_EQ(got[1], rec("kt_crypt_openssl", "kt_crypt_encrypt_init_openssl", 245, "error", "EVP_EncryptInit_ex failed"));
    EXPECT_EQ(got[2], rec("kt_crypt", "kt_crypt_encrypt_init", 143, "error", "encrypting init failed"));
    // A failed keying leaves the handle whole enough to be freed normally.
    EXPECT_EQ(kt_crypt_free(h), 0);
}

TEST_F(CryptoTest, AllocationFailuresAreReportedAndLeaveNothingLoaded)
{
    // The front end's block.
    kt_test::fail_allocation(1);
    EXPECT_EQ(kt_crypt_init(KT_CRYPT_AES_256_CBC), nullptr);
    // With no front end block there is nothing to release, so the de-initialization records are
    // absent, in contrast to the second case.
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_crypt", "kt_crypt_init", 42, "trace", "initialization"),
                             rec("kt_crypt", "kt_crypt_init", 48, "error", "memory allocation failure"),
                             rec("kt_crypt", "kt_crypt_init", 72, "error", "initialization failed"),
                         }));
    // The back end's block, after the path and before the load.
    kt_test::fail_allocation(2);
    // The first allocation, the front end's, now succeeds and the second, the back end's, fails.
    EXPECT_EQ(kt_crypt_init(KT_CRYPT_AES_256_CBC), nullptr);
    // The loader's file is included on purpose: the list below has no entry of it, which shows
    // that the load was not reached.
    std::vector<LogRecord> got = records_of({"kt_crypt", "kt_crypt_openssl", "kt_dlhandler"});
    EXPECT_EQ(got, (std::vector<LogRecord>{
                       rec("kt_crypt", "kt_crypt_init", 42, "trace", "initialization"),
                       rec("kt_crypt_openssl", "kt_crypt_init_openssl", 83, "error", "calloc failed"),
                       rec("kt_crypt", "kt_crypt_init", 72, "error", "initialization failed"),
                       rec("kt_crypt", "kt_crypt_free", 92, "trace", "de-initialization"),
                       rec("kt_crypt", "kt_crypt_free", 111, "trace", "de-initialization done"),
                   }));
}

}  // namespace
