// Random bytes through the one-shot and the handles, with the build's signed
// crypto library: filled buffers, the seed's trace line, and the one-shot's
// records when a step fails.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "test_support.h"

using kt_test::CryptoTest;
using kt_test::LogRecord;
using kt_test::rec;

namespace {

// Records are compared just for these two sources, so lines logged by other parts of the library
// do not enter the expected lists.
const std::vector<std::string> kRandomFiles = {"kt_random", "kt_random_openssl"};

TEST_F(CryptoTest, OneShotFillsBuffersThatDifferFromCallToCall)
{
    std::set<std::string> seen;
    for (int i = 0; i < 4; i++) {
        std::string buf(48, '\0');
        ASSERT_EQ(kt_random_buffer_oneshot(0, reinterpret_cast<unsigned char *>(&buf[0]), 48), 0);
        EXPECT_NE(buf, std::string(48, '\0'));
        // The set drops duplicates, so a size of 4 below means that no two of the four fills were
        // equal.
        seen.insert(buf);
    }
    EXPECT_EQ(seen.size(), 4u);
    // Every byte of a large buffer is written: two fills over different
    // starting contents agree nowhere by chance only.
    std::string a(4096, '\0'), b(4096, '\xff');
    ASSERT_EQ(kt_random_buffer_oneshot(5, reinterpret_cast<unsigned char *>(&a[0]), 4096), 0);
    ASSERT_EQ(kt_random_buffer_oneshot(5, reinterpret_cast<unsigned char *>(&b[0]), 4096), 0);
    int equal = 0;
    // Two independent random bytes match once in 256 times, so about 16 of the 4096 positions are
    // expected to agree. The limit of 64 leaves ample room for chance, while a repeated stream
    // would agree in all 4096.
    for (size_t i = 0; i < a.size(); i++)
        equal += a[i] == b[i];
    EXPECT_LT(equal, 64);
    EXPECT_NE(a.find_first_not_of('\0'), std::string::npos);
    EXPECT_NE(b.find_first_not_of('\xff'), std::string::npos);
}

TEST_F(CryptoTest, OneShotRecordsWithSeedZero)
{
    unsigned char buf[16];
    ASSERT_EQ(kt_random_buffer_oneshot(0, buf, sizeof buf), 0);
    // One call runs the whole life of a handle: init, library load, then free. The source line
    // numbers are part of the comparison, so moving these log calls in their source means updating
    // the list here.
    EXPECT_EQ(records_of(kRandomFiles),
              (std::vector<LogRecord>{
                  rec("kt_random", "kt_random_init", 39, "trace", "initialization"),
                  rec("kt_random", "kt_random_init", 43, "trace", "seed is 0"),
                  kt_test::using_library("kt_random_openssl", "kt_random_init_openssl", 56, "trace",
                                         install_.library_path()),
                  rec("kt_random", "kt_random_init", 81, "trace", "initialization done"),
                  rec("kt_random", "kt_random_free", 93, "trace", "de-initialization"),
                  rec("kt_random", "kt_random_free", 112, "trace", "de-initialization done"),
              }));
    // Any other seed has no line of its own.
    ASSERT_EQ(kt_random_buffer_oneshot(1, buf, sizeof buf), 0);
    // The first call did log the seed line, so this check relies on the earlier records_of having
    // consumed those records.
    for (const LogRecord &r : records_of(kRandomFiles))
        EXPECT_NE(r.message, "seed is 0");
}

TEST_F(CryptoTest, OneShotWithoutABufferLoadsNothing)
{
    // The null buffer is refused before init. The unfiltered record list below holds a single
    // entry, with no trace of a handle or a library load.
    EXPECT_EQ(kt_random_buffer_oneshot(0, nullptr, 16), -1);
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_random", "kt_random_buffer_oneshot", 197, "error", "Invalid input")}));
}

TEST_F(CryptoTest, HandlesGiveIntegersAndBuffers)
{
    kt_random_handle *h = kt_random_init(0x12345678u);
    ASSERT_NE(h, nullptr);
    std::set<unsigned int> values;
    for (int i = 0; i < 8; i++) {
        unsigned int v = 0;
        ASSERT_EQ(h->get_int(h->backend, &v), 0);
        values.insert(v);
    }
    // The seed only starts the value, which the generator overwrites.
    EXPECT_GE(values.size(), 7u);
    EXPECT_EQ(values.count(0x12345678u), 0u);
    // Discards what init and the draws logged, so that the next comparison starts from an empty
    // list.
    records();
    EXPECT_EQ(kt_random_int_openssl(h->backend, nullptr), -1);
    // With both arguments null the handle is checked first, hence the record from 119 and not the
    // 125 of the call above.
    EXPECT_EQ(kt_random_int_openssl(nullptr, nullptr), -1);
    EXPECT_EQ(kt_random_buffer_openssl(h->backend, nullptr, 4), -1);
    unsigned char buf[4];
    EXPECT_EQ(kt_random_buffer_openssl(nullptr, buf, 4), -1);
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             rec("kt_random_openssl", "kt_random_int_openssl", 125, "error", "invalid input"),
                             rec("kt_random_openssl", "kt_random_int_openssl", 119, "error",
                                 "Handle or function pointers corrupt"),
                             rec("kt_random_openssl", "kt_random_buffer_openssl", 157, "error", "Invalid Input"),
                             rec("kt_random_openssl", "kt_random_buffer_openssl", 151, "error",
                                 "Invalid handle or function pointer"),
                         }));
    EXPECT_EQ(kt_random_free(h), 0);
    EXPECT_EQ(kt_random_free(nullptr), -1);
    kt_random_free_openssl(nullptr); // ignored
    kt_test::fail_allocation(1);
    EXPECT_EQ(kt_random_init(3), nullptr);
    // Looks at the last record alone, whatever init logged before it gave up.
    EXPECT_EQ(records_of(kRandomFiles).back(),
              rec("kt_random", "kt_random_init", 71, "error", "initialization failed"));
}

}  // namespace
