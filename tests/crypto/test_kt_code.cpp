// Base64 through the front end and back end with the build's signed crypto
// library: the published vectors, size requests, single-line output, too
// small buffers, decoding, and the refusals with their records.
#include <gtest/gtest.h>

#include <cstring>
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

// Runs Base64 both ways and checks output bytes, lengths, return codes and log records. A handle
// made in SetUp is shared by the helpers and tests: encode goes through the front end, while
// decode calls the back end directly with the handle's backend. Both helpers first ask for the
// size with a null output, then convert into a buffer filled with 0xee, so that a stray write
// shows. Reading records empties them, so checks depend on the order of calls. Tests of
// initialization itself use the plain CryptoTest fixture and manage their own handles.
class Base64 : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        handle_ = kt_code_init(KT_CODE_BASE64);
        ASSERT_NE(handle_, nullptr);
        // Drops what initialization logged. Tests that compare the complete list of records would
        // otherwise find those lines in front of their own.
        records();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at its assertion. Freeing a null handle returns
        // -1, which would add a second, misleading failure.
        if (handle_) {
            EXPECT_EQ(kt_code_free(handle_), 0);
            }
        // The base goes last, in reverse order of SetUp, because the handle is still being freed
        // above.
        CryptoTest::TearDown();
    }

    // Size request, then the encoding into exactly that many bytes; the byte
    // after them must stay untouched.
    std::string encode(const std::string &in)
    {
        int size = -1;
        EXPECT_EQ(kt_code_encode(handle_, bytes(in), static_cast<int>(in.size()), nullptr, &size), 0);
        // One byte more than announced serves as a guard. For "foob" the size is 8, the vector has
        // 9 bytes and out[8] must still be 0xee, which also rules out a terminating zero.
        std::vector<unsigned char> out(size + 1, 0xee);
        // The length works in both directions: it goes in as the capacity and comes back as the
        // number of bytes written.
        int length = size;
        EXPECT_EQ(kt_code_encode(handle_, bytes(in), static_cast<int>(in.size()), out.data(), &length), 0);
        EXPECT_EQ(length, size);
        EXPECT_EQ(out[size], 0xee);
        return std::string(reinterpret_cast<char *>(out.data()), length);
    }

    // Decodes into a buffer of the given capacity (the announced size when
    // negative); bytes past what was written must stay untouched.
    std::string decode(const std::string &in, int capacity = -1)
    {
        int announced = -1;
        EXPECT_EQ(kt_code_decode_openssl(handle_->backend, bytes(in), static_cast<int>(in.size()), nullptr,
                                         &announced),
                  0);
        // The announced size is an upper bound that ignores padding: "Zg==" announces 3 bytes but
        // decodes to 1. Callers must use the length from the second call.
        EXPECT_EQ(announced, 3 * (static_cast<int>(in.size()) / 4));
        if (capacity < 0)
            capacity = announced;
        // The 16 spare bytes catch writes past the capacity. They also keep the pointer non-null
        // when the capacity is 0, since a null output would turn the call into a size request.
        std::vector<unsigned char> out(capacity + 16, 0xee);
        int length = capacity;
        EXPECT_EQ(kt_code_decode_openssl(handle_->backend, bytes(in), static_cast<int>(in.size()), out.data(),
                                         &length),
                  0);
        EXPECT_LE(length, capacity);
        // The scan starts at the written length, not at the capacity, so unused room inside the
        // buffer must be untouched too. For "Zg==" that means bytes 1 to 18.
        for (size_t i = length; i < out.size(); i++)
            EXPECT_EQ(out[i], 0xee) << "byte " << i << " written";
        return std::string(reinterpret_cast<char *>(out.data()), length);
    }

    // Null until SetUp succeeds, which TearDown relies on.
    kt_code_handle *handle_ = nullptr;
};

TEST_F(Base64, PublishedVectors)
{
    // The lengths 1 to 6 go twice through the three endings: two padding characters, one and none.
    struct {
        const char *text, *encoded;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.text), c.encoded);
        EXPECT_EQ(decode(c.encoded), c.text);
    }
    // Every byte value, through both directions.
    std::string all;
    // The string holds a zero byte at its start, so neither direction may treat the data as a C
    // string. The 256 bytes are 85 groups of three and one byte over, hence 344 characters ending
    // in "==".
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    std::string encoded = encode(all);
    EXPECT_EQ(encoded.substr(0, 12), "AAECAwQFBgcI");
    // Bytes 252 to 254 become "/P3+" and the lone 255 becomes "/w==", so both non-alphanumeric
    // characters of the standard alphabet are covered.
    EXPECT_EQ(encoded.substr(encoded.size() - 8), "/P3+/w==");
    EXPECT_EQ(decode(encoded), all);
}

TEST_F(Base64, SizeRequests)
{
    // The size is four characters for each started group of three bytes: 512 bytes make 171 groups
    // and 684 characters, and 1000000 make 333334 groups and 1333336. No line breaks or terminator
    // are counted.
    struct {
        int in, out;
    } cases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 8}, {48, 64}, {512, 684}, {1000000, 1333336}};
    std::string big = pattern(1000000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        int size = -1;
        EXPECT_EQ(kt_code_encode(handle_, bytes(big), c.in, nullptr, &size), 0);
        EXPECT_EQ(size, c.out);
    }
    // Besides checking the last record, this read clears those of the whole loop, so the
    // comparison at the end of the test sees just the two back end calls.
    EXPECT_EQ(records_of({"kt_code_openssl"}).back(),
              rec("kt_code_openssl", "kt_code_encode_openssl", 250, "debug", "coding size requested"));
    // The front end refuses 0 bytes; the back end answers it.
    int size = -1;
    EXPECT_EQ(kt_code_encode_openssl(handle_->backend, bytes(big), 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0);
    // The answer follows from the length: 684 / 4 * 3 = 513. That is one more than the 512 bytes
    // that encode to 684 characters, because padding is not looked at.
    EXPECT_EQ(kt_code_decode_openssl(handle_->backend, bytes(big), 684, nullptr, &size), 0);
    EXPECT_EQ(size, 513);
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_code_openssl", "kt_code_encode_openssl", 250, "debug", "coding size requested"),
                             rec("kt_code_openssl", "kt_code_decode_openssl", 387, "debug", "coding size requested"),
                         }));
}

TEST_F(Base64, LargeInputsStayOnOneLine)
{
    // 57 bytes encode to 76 characters, the longest line MIME allows, and 58 bytes to 80.
    // OpenSSL's Base64 BIO breaks lines unless told otherwise, so these lengths and the far larger
    // ones would reveal a break.
    for (size_t n : {57u, 58u, 4096u, 100000u}) {
        SCOPED_TRACE(n);
        std::string in = pattern(n);
        std::string out = encode(in);
        // Adding 2 before dividing rounds up to whole groups: 100000 bytes give 33334 groups and
        // 133336 characters. An added newline would already break this equality.
        EXPECT_EQ(out.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(decode(out), in);
    }
}

TEST_F(Base64, ABufferTooSmallFailsAndIsLeftUntouched)
{
    std::string in = pattern(512);
    // 512 bytes need 684 characters and the call is told 683, one too few. The vector is really
    // 700 bytes long, so an overrun would land in the guard bytes and be seen instead of damaging
    // memory.
    std::vector<unsigned char> out(700, 0xee);
    int length = 683;
    EXPECT_EQ(kt_code_encode(handle_, bytes(in), 512, out.data(), &length), -1);
    EXPECT_EQ(length, 683);
    // No byte may change, not even within the 683 allowed: encoding into a short buffer is refused
    // as a whole and never leaves a partial result.
    for (unsigned char c : out)
        ASSERT_EQ(c, 0xee);
    // One failure logs twice, the back end giving the cause first and the front end then reporting
    // that encoding failed.
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_code_openssl", "kt_code_encode_openssl", 330, "error",
                                 "Final buffer smaller than output"),
                             rec("kt_code", "kt_code_encode", 126, "error", "encoding failed"),
                         }));
    // The size it asked for is enough, and no terminator is added.
    length = 684;
    EXPECT_EQ(kt_code_encode(handle_, bytes(in), 512, out.data(), &length), 0);
    EXPECT_EQ(length, 684);
    EXPECT_EQ(out[684], 0xee);
}

TEST_F(Base64, DecodingJunkGivesNothingAndDecodingNeverPassesTheCapacity)
{
    // Junk is not an error by return code: the helper expects 0 from both calls. The signs are a
    // length of 0 and the warning in the log.
    EXPECT_EQ(decode("!!!!****"), "");
    EXPECT_EQ(records_of({"kt_code_openssl"}).back(),
              rec("kt_code_openssl", "kt_code_decode_openssl", 437, "warn", "BIO_read read no data"));
    std::string text = pattern(300);
    std::string encoded = encode(text);
    // The 300 bytes encode to 400 characters, so each of these capacities is too small. Unlike
    // encoding, decoding then still returns 0 and delivers the prefix that fits. Capacity 17 ends
    // inside a group of three, and 299 lacks a single byte.
    for (int capacity : {0, 1, 2, 3, 17, 299}) {
        SCOPED_TRACE(capacity);
        EXPECT_EQ(decode(encoded, capacity), text.substr(0, capacity));
    }
}

TEST_F(Base64, FrontEndRefusals)
{
    std::string in = "abc";
    unsigned char out[8];
    int length = 8;
    // Each of the four calls has one bad argument and is otherwise valid. An empty input counts as
    // bad here, although the back end accepts it.
    EXPECT_EQ(kt_code_encode(nullptr, bytes(in), 3, out, &length), -1);
    EXPECT_EQ(kt_code_encode(handle_, nullptr, 3, out, &length), -1);
    EXPECT_EQ(kt_code_encode(handle_, bytes(in), 0, out, &length), -1);
    EXPECT_EQ(kt_code_encode(handle_, bytes(in), 3, out, nullptr), -1);
    std::vector<LogRecord> want;
    // The expected pairs hold no back end record, so the front end turns these calls away before
    // passing them on.
    for (int i = 0; i < 4; i++) {
        want.push_back(rec("kt_code", "kt_code_encode", 111, "error", "invalid input"));
        want.push_back(rec("kt_code", "kt_code_encode", 126, "error", "encoding failed"));
    }
    EXPECT_EQ(records(), want);
    // The front end needs the encode pointer in the handle. The whole struct is copied and put
    // back, because TearDown still has to free this handle.
    kt_code_handle saved = *handle_;
    handle_->encode = nullptr;
    EXPECT_EQ(kt_code_encode(handle_, bytes(in), 3, out, &length), -1);
    *handle_ = saved;
    EXPECT_EQ(length, 8);
    EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_code", "kt_code_encode", 117, "error", "not initialized"),
                                                 rec("kt_code", "kt_code_encode", 126, "error", "encoding failed")}));
}

TEST_F(Base64, BackEndRefusals)
{
    kt_code_openssl_handle *b = handle_->backend;
    std::string in = "abcd";
    unsigned char out[8];
    int length = 8;
    EXPECT_EQ(kt_code_encode_openssl(nullptr, bytes(in), 4, out, &length), -1);
    EXPECT_EQ(kt_code_decode_openssl(nullptr, bytes(in), 4, out, &length), -1);
    EXPECT_EQ(kt_code_encode_openssl(b, nullptr, 4, out, &length), -1);
    EXPECT_EQ(kt_code_decode_openssl(b, bytes(in), 4, out, nullptr), -1);
    // A negative length is no length: the library would read it as "up to
    // a terminator".
    EXPECT_EQ(kt_code_encode_openssl(b, bytes(in), -1, out, &length), -1);
    EXPECT_EQ(kt_code_decode_openssl(b, bytes(in), -1, out, &length), -1);
    // Without one of its library functions the back end refuses with the same record as for a null
    // handle. The pointer must be restored before the fixture frees the handle.
    auto saved = b->fn.bio_read;
    b->fn.bio_read = nullptr;
    EXPECT_EQ(kt_code_decode_openssl(b, bytes(in), 4, out, &length), -1);
    b->fn.bio_read = saved;
    EXPECT_EQ(length, 8);
    // Seven refused calls give seven records in call order. No "encoding failed" line from the
    // front end appears, since these calls bypass it.
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_code_openssl", "kt_code_encode_openssl", 238, "error",
                                 "Handle or function pointers corrupt"),
                             rec("kt_code_openssl", "kt_code_decode_openssl", 375, "error",
                                 "Handle or function pointers corrupt"),
                             rec("kt_code_openssl", "kt_code_encode_openssl", 244, "error",
                                 "input or output pointers invalid"),
                             rec("kt_code_openssl", "kt_code_decode_openssl", 381, "error",
                                 "input or output pointers invalid"),
                             rec("kt_code_openssl", "kt_code_encode_openssl", 244, "error",
                                 "input or output pointers invalid"),
                             rec("kt_code_openssl", "kt_code_decode_openssl", 381, "error",
                                 "input or output pointers invalid"),
                             rec("kt_code_openssl", "kt_code_decode_openssl", 375, "error",
                                 "Handle or function pointers corrupt"),
                         }));
    kt_code_free_openssl(nullptr); // ignored
}

TEST_F(CryptoTest, OnlyBase64IsACodingMethod)
{
    // The order of the records shows that the library is bound before the method is judged, and
    // that the failed init cleans up through kt_code_free. The caller gets null and has nothing to
    // free.
    EXPECT_EQ(kt_code_init(1), nullptr);
    std::vector<LogRecord> got = records_of({"kt_code", "kt_code_openssl"});
    EXPECT_EQ(got, (std::vector<LogRecord>{
                       rec("kt_code", "kt_code_init", 36, "trace", "initialization"),
                       kt_test::using_library("kt_code_openssl", "kt_code_init_openssl", 69, "trace",
                                              install_.library_path()),
                       rec("kt_code_openssl", "kt_code_init_openssl", 167, "warn", "unsupported coding method given"),
                       rec("kt_code", "kt_code_init", 60, "error", "initialization failed"),
                       rec("kt_code", "kt_code_free", 80, "trace", "de-initialization"),
                       rec("kt_code", "kt_code_free", 99, "trace", "de-initialization done"),
                   }));
    // The front end reports a null handle as an error, whereas kt_code_free_openssl accepts null
    // silently.
    EXPECT_EQ(kt_code_free(nullptr), -1);
    EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_code", "kt_code_free", 80, "trace", "de-initialization"),
                                                 rec("kt_code", "kt_code_free", 84, "error", "invalid handle")}));
    // With the handle's allocation failing, init stops before the library is bound. No
    // de-initialization lines follow, as there is no handle to release.
    kt_test::fail_allocation(1);
    EXPECT_EQ(kt_code_init(KT_CODE_BASE64), nullptr);
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_code", "kt_code_init", 36, "trace", "initialization"),
                             rec("kt_code", "kt_code_init", 41, "error", "memory allocation failure"),
                             rec("kt_code", "kt_code_init", 60, "error", "initialization failed"),
                         }));
}

TEST_F(CryptoTest, Base64SuccessLogsOnlyTraceLines)
{
    kt_code_handle *h = kt_code_init(KT_CODE_BASE64);
    ASSERT_NE(h, nullptr);
    // Read before the handle is freed, so that the lines of initialization and of release are
    // compared separately. An extra record from either component would fail the match.
    std::vector<LogRecord> got = records_of({"kt_code", "kt_code_openssl"});
    EXPECT_EQ(got, (std::vector<LogRecord>{
                       rec("kt_code", "kt_code_init", 36, "trace", "initialization"),
                       kt_test::using_library("kt_code_openssl", "kt_code_init_openssl", 69, "trace",
                                              install_.library_path()),
                       rec("kt_code_openssl", "kt_code_init_openssl", 161, "trace", "coding base64"),
                       rec("kt_code", "kt_code_init", 70, "trace", "initialization done"),
                   }));
    // CryptoTest knows nothing of this handle, so the test frees it itself. A normal release logs
    // the same two lines as the cleanup after a failed init.
    EXPECT_EQ(kt_code_free(h), 0);
    EXPECT_EQ(records(), (std::vector<LogRecord>{rec("kt_code", "kt_code_free", 80, "trace", "de-initialization"),
                                                 rec("kt_code", "kt_code_free", 99, "trace", "de-initialization done")}));
}

}  // namespace
