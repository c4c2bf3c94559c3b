// Encrypted logging against the build's signed crypto library: the key
// header of each file the encrypting file output opens, "^" records that
// decrypt to the record text, rotation, restarts and re-keying with a file
// open, the encrypting callback, and the logger without a usable library.
// The logger wraps its key with the test's public key; check_encrypted.sh
// reads what WritesFilesForTheReader leaves with the native reader and the
// private key.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto_fixture.h"
#include "encrypted_log.h"
#include "kt_log_internal.h"
#include "log_fixture.h"
#include "test_support.h"

using kt_test::CryptoTest;
using kt_test::FixtureFailure;
using kt_test::LogRecord;
using kt_test::bytes;
using kt_test::decrypt;
using kt_test::is_lost_notice;
using kt_test::key_iv;
using kt_test::lost_notice_record;
using kt_test::pattern;
using kt_test::rec;
using kt_test::record_of;

namespace {

const int kEncryptingInfo = KT_LOG_INFO | KT_LOG_ENCRYPT;
const std::regex &kHeader = kt_test::key_header();

// Whether text lies in this thread's stack below the caller's frame, where
// the frames of the calls it made before were.
__attribute__((noinline)) bool left_on_stack(const std::string &text)
{
    volatile char here = 0;
    // The lowest committed byte of the stack: StackLimit of the thread's
    // NT_TIB, at fs:8 (a 32-bit program).
    const char *low;
    __asm__("movl %%fs:8, %0" : "=r"(low));
    const char *high = const_cast<const char *>(&here);
    return std::search(low, high, text.begin(), text.end()) != high;
}

class EncryptedLog : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        public_key_ = kt_test::vector_bytes("rsa_public.pem");
        ASSERT_FALSE(public_key_.empty());
        use_test_key();
        path_ = dir_.file("enc.log");
    }

    // The logger wraps with the test's key, whose private half the reader
    // holds.
    void use_test_key()
    {
        ASSERT_EQ(kt_log_set_public_key(public_key_.c_str()), 0);
    }

    void start(int mask = kEncryptingInfo)
    {
        ASSERT_EQ(kt_log_set_file_mask(mask), 0);
        ASSERT_EQ(kt_log_set_file(path_.c_str()), 0);
    }

    // Stops the logger and starts it again as from scratch.
    void restart(int mask = kEncryptingInfo)
    {
        kt_log_free();
        ASSERT_EQ(kt_log_init_ex(KT_LOG_ALL, 0, 0, nullptr, nullptr, "kt_test"), 0);
        use_test_key();
        start(mask);
    }

    void TearDown() override
    {
        kt_log_free(); // closes the file before its folder goes
        CryptoTest::TearDown();
    }

    std::vector<std::string> lines() const { return kt_test::read_lines(path_); }

    static void flagged(const char *text) { kt_log_msg(KT_LOG_INFO, 1, "test_kt_log_encrypted", "flagged", 77, "%s", text); }
    static void plain(const char *text) { kt_log_msg(KT_LOG_INFO, 0, "test_kt_log_encrypted", "plain", 78, "%s", text); }

    std::string public_key_, path_;
    kt_test::TempDir dir_;
};

void expect_header(const std::vector<std::string> &l, size_t at)
{
    ASSERT_GT(l.size(), at + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[at], m, kHeader)) << l[at];
    EXPECT_EQ(m[1].length(), 684);
    EXPECT_EQ(l[at].size(), 711u);
    EXPECT_EQ(l[at + 1], "^");
}

TEST_F(EncryptedLog, ANewFileHoldsTheHeaderAndOnlyFlaggedRecords)
{
    start();
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 2u);
    expect_header(l, 0);
    // On disk every line ends with CR LF.
    std::string raw = kt_test::read_file(path_);
    EXPECT_EQ(raw.substr(711, 5), "\r\n^\r\n");

    plain("not for an encrypting output");
    kt_log_msg(KT_LOG_DEBUG, 1, "test_kt_log_encrypted", "flagged", 77, "below the mask");
    EXPECT_EQ(lines().size(), 2u);
    flagged("one\nflagged record");
    l = lines();
    ASSERT_EQ(l.size(), 3u);
    ASSERT_EQ(l[2][0], '^');
    // Exactly the record text the file output is handed, line feeds blank.
    std::string text = decrypt(l[2], key_iv());
    EXPECT_TRUE(std::regex_match(text, record_of("flagged", 77, "one flagged record"))) << text;
}

TEST_F(EncryptedLog, ARecordCutAtTheEndOfItsBufferKeepsItsTerminator)
{
    start();
    std::string long_message(5000, 'x');
    flagged(long_message.c_str());
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 3u);
    std::string text = decrypt(l[2], key_iv());
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(text.back(), '\0');
    EXPECT_EQ(text[4094], 'x');
    // The longest record fits its line: "^" and 5,484 characters.
    EXPECT_EQ(l[2].size(), 1u + 4 * ((4096 + 16) / 3 + 1));
}

TEST_F(EncryptedLog, EqualTextsReachAnEncryptingCallbackAsEqualTexts)
{
    ASSERT_EQ(kt_log_set_callback(kt_test::collect), 0);
    ASSERT_EQ(kt_log_set_callback_mask(kEncryptingInfo), 0);
    start();
    kt_test::received().clear();
    flagged("the same text");
    plain("not for the callback");
    flagged("the same text");
    flagged("another text");
    const auto &got = kt_test::received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text[0], '^');
    EXPECT_EQ(got[0].text, got[1].text);
    EXPECT_NE(got[0].text, got[2].text);
    // The callback is handed the message alone.
    EXPECT_EQ(decrypt(got[0].text, key_iv()), "the same text");
    kt_log_set_callback(nullptr);
}

TEST_F(EncryptedLog, EachRotatedFileStartsWithItsOwnHeader)
{
    ASSERT_EQ(kt_log_set_max_size(2000), 0);
    start();
    const int count = 12;
    for (int i = 0; i < count; i++)
        flagged(("record " + std::to_string(i) + " with some text to take room").c_str());
    std::string key = key_iv();
    // Oldest generation first: every record once, in order, whole.
    std::vector<std::string> headers;
    std::vector<int> seen;
    const std::regex numbered("Level: info :record (\\d+) with some text to take room$");
    for (const char *suffix : {".5", ".4", ".3", ".2", ".1", ""}) {
        if (!kt_test::file_exists(path_ + suffix))
            continue;
        SCOPED_TRACE(suffix);
        std::vector<std::string> l = kt_test::read_lines(path_ + suffix);
        expect_header(l, 0);
        if (l.empty())
            continue;
        headers.push_back(l[0]);
        for (size_t i = 2; i < l.size(); i++) {
            std::smatch m;
            std::string text = decrypt(l[i], key);
            ASSERT_TRUE(std::regex_search(text, m, numbered)) << l[i];
            seen.push_back(std::stoi(m[1]));
        }
    }
    std::vector<int> all(count);
    for (int i = 0; i < count; i++)
        all[i] = i;
    EXPECT_EQ(seen, all);
    EXPECT_GE(headers.size(), 3u);
    // The same key, wrapped afresh for each file.
    for (size_t i = 1; i < headers.size(); i++)
        EXPECT_NE(headers[i], headers[0]);
}

TEST_F(EncryptedLog, AFlaggedRecordsTextIsNotLeftOnTheStack)
{
    start();
    const std::string secret = "a flagged text that must not stay behind in a dead stack frame";
    flagged(secret.c_str());
    EXPECT_FALSE(left_on_stack(secret));
    ASSERT_EQ(lines().size(), 3u);
    // The search sees what a plain record leaves in the same frames.
    const std::string plain_text = "a plain text that may stay behind in a dead stack frame";
    plain(plain_text.c_str());
    EXPECT_TRUE(left_on_stack(plain_text));
}

TEST_F(EncryptedLog, ARestartAppendsItsHeaderBelowTheEarlierRecords)
{
    start();
    flagged("before the restart");
    std::string first_key = key_iv();
    restart();
    flagged("after the restart");
    std::string second_key = key_iv();
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 6u);
    expect_header(l, 0);
    expect_header(l, 3);
    EXPECT_NE(first_key, second_key);
    EXPECT_TRUE(std::regex_match(decrypt(l[2], first_key), record_of("flagged", 77, "before the restart")));
    EXPECT_TRUE(std::regex_match(decrypt(l[5], second_key), record_of("flagged", 77, "after the restart")));
    EXPECT_EQ(decrypt(l[5], first_key).rfind("(does not", 0), 0u);
}

TEST_F(EncryptedLog, ReKeyingWithAFileOpenWritesANewHeaderIntoIt)
{
    start();
    flagged("under the first key");
    std::string first_key = key_iv();
    ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0); // a new key; the file stays open
    flagged("under the second key");
    std::string second_key = key_iv();
    EXPECT_NE(first_key, second_key);
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 6u);
    expect_header(l, 0);
    expect_header(l, 3);
    EXPECT_TRUE(std::regex_match(decrypt(l[2], first_key), record_of("flagged", 77, "under the first key")));
    EXPECT_TRUE(std::regex_match(decrypt(l[5], second_key), record_of("flagged", 77, "under the second key")));

    // A file opened before its output encrypted gets its header when the
    // output starts to.
    std::string plain_path = dir_.file("plain_first.log");
    ASSERT_EQ(kt_log_set_file_mask(KT_LOG_INFO), 0);
    ASSERT_EQ(kt_log_set_file(plain_path.c_str()), 0);
    plain("a plain record");
    ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
    flagged("an encrypted record");
    l = kt_test::read_lines(plain_path);
    std::string all;
    for (const std::string &x : l)
        all += x.substr(0, 160) + "\n";
    ASSERT_EQ(l.size(), 4u) << all;
    EXPECT_NE(l[0].find("a plain record"), std::string::npos);
    expect_header(l, 1);
    EXPECT_TRUE(std::regex_match(decrypt(l[3], key_iv()), record_of("flagged", 77, "an encrypted record")));
}

TEST_F(EncryptedLog, ThreadsLoggingWhileTheFileRotatesAndTheKeyChanges)
{
    // Every line must decrypt whole under the header above it: the native
    // reader checks the files this leaves (check_encrypted.sh).
    std::string out = kt_test::windows_path(ENCRYPTED_OUT);
    CreateDirectoryA(out.c_str(), nullptr);
    path_ = out + "\\threads.log";
    for (const char *suffix : {"", ".1", ".2", ".3", ".4", ".5"})
        DeleteFileA((path_ + suffix).c_str());
    ASSERT_EQ(kt_log_set_max_size(20000), 0);
    ASSERT_EQ(kt_log_set_eventlog_mask(KT_LOG_ERROR), 0);
    start();
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < 150; i++) {
                std::string m = "thread " + std::to_string(t) + " record " + std::to_string(i) + " " +
                                std::string(40 + (i * 7) % 90, 'a' + t);
                flagged(m.c_str());
            }
        });
    std::thread rekey([&] {
        while (!done) {
            kt_log_set_file_mask(kEncryptingInfo);
            Sleep(100);
        }
    });
    for (auto &w : writers)
        w.join();
    done = true;
    rekey.join();
    // Each generation: a header first, then records and later headers, each
    // header with its "^" line; with no generation dropped, all 600 records.
    const std::regex record_line("\\^[A-Za-z0-9+/]{22,}={0,2}");
    size_t generations = 0, records = 0;
    for (const char *suffix : {".5", ".4", ".3", ".2", ".1", ""}) {
        if (!kt_test::file_exists(path_ + suffix))
            continue;
        SCOPED_TRACE(suffix);
        generations++;
        std::vector<std::string> l = kt_test::read_lines(path_ + suffix);
        ASSERT_GE(l.size(), 2u);
        ASSERT_TRUE(std::regex_match(l[0], kHeader)) << l[0].substr(0, 80);
        for (size_t i = 1; i < l.size(); i++) {
            if (std::regex_match(l[i], kHeader)) {
                ASSERT_LT(i + 1, l.size());
                EXPECT_EQ(l[++i], "^");
            } else if (i == 1) {
                EXPECT_EQ(l[i], "^");
            } else {
                EXPECT_TRUE(std::regex_match(l[i], record_line)) << i << ": " << l[i].substr(0, 80);
                records++;
            }
        }
    }
    EXPECT_GE(generations, 2u);
    if (!kt_test::file_exists(path_ + ".5")) {
        EXPECT_EQ(records, 600u);
    }
}

TEST_F(EncryptedLog, AHeaderTheFileDoesNotTakeIsAFailure)
{
    // A device that takes no byte: the header is formatted, its write fails.
    path_ = "Z:\\dev\\full";
    restart();
    flagged("into a full device");
    std::vector<LogRecord> mine;
    for (const LogRecord &r : records_of({"kt_log"}))
        if (r.function != "kt_log_free")
            mine.push_back(r);
    EXPECT_EQ(mine, (std::vector<LogRecord>{
                        rec("kt_log", "logKeyInfo", 1806, "error", "Failed to write the key header"),
                        rec("kt_log", "open_logfile", 1064, "error", "Failed to log key info"),
                        lost_notice_record(),
                    }));
    // And so is a new key's header while that file is open; the header's
    // own failure was told already and is not repeated while it lasts.
    ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
    EXPECT_EQ(records_of({"kt_log"}), (std::vector<LogRecord>{
                                          rec("kt_log", "initialize_key", 1716, "error", "Failed to log key info"),
                                      }));
}

TEST_F(EncryptedLog, WritesFilesForTheReader)
{
    // An appended file: a plain run, then two encrypting runs.
    std::string out = kt_test::windows_path(ENCRYPTED_OUT);
    CreateDirectoryA(out.c_str(), nullptr);
    path_ = out + "\\appended.log";
    DeleteFileA(path_.c_str());
    start(KT_LOG_INFO);
    plain("a plain line");
    restart();
    flagged("the first secret");
    flagged("the second secret");
    restart();
    flagged("the third secret");
    // The plain run also wrote its shutdown record.
    EXPECT_EQ(lines().size(), 2u + 4 + 3);
}

class EncryptedLogWithoutLibrary : public EncryptedLog {};

TEST_F(EncryptedLogWithoutLibrary, FlaggedRecordsAreDroppedAndTheLossIsReported)
{
    for (const char *what : {"no library", "an unsigned library"}) {
        SCOPED_TRACE(what);
        if (std::string(what) == "no library")
            ASSERT_TRUE(install_.remove_library());
        else
            ASSERT_TRUE(install_.use(kt_test::crypto_fixture("unsigned.dll")));
        restart();
        flagged("never written");
        plain("not for an encrypting output");
        flagged("never written either");
        // The file tells of the loss once, in plain text.
        std::vector<std::string> l = kt_test::read_lines(path_);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_TRUE(is_lost_notice(l[0])) << l[0];
        std::vector<LogRecord> got = records_of({"kt_log"});
        std::vector<LogRecord> want = {
            rec("kt_log", "initialize_key", 1710, "error", "kt_random_buffer_oneshot failed. Key not initialized"),
            rec("kt_log", "logKeyInfo", 1773, "error", "Key not initialized"),
            rec("kt_log", "open_logfile", 1064, "error", "Failed to log key info"),
            lost_notice_record(),
        };
        std::vector<LogRecord> mine;
        for (const LogRecord &r : got)
            if (r.function != "kt_log_free")
                mine.push_back(r);
        EXPECT_EQ(mine, want);
        kt_log_free();
        ASSERT_EQ(kt_log_init_ex(KT_LOG_ALL, 0, 0, nullptr, nullptr, "kt_test"), 0);
        use_test_key();
        DeleteFileA(path_.c_str());
    }
}

// The logger over the fixture library, whose failure switch makes the
// crypto library fail in one place on demand.
class EncryptedLogFaults : public EncryptedLog {
protected:
    void SetUp() override
    {
        EncryptedLog::SetUp();
        ASSERT_TRUE(install_.use(kt_test::crypto_fixture("fixture_v10.dll")));
    }

    // The kt_log records since the last take, the logger's shutdown left out.
    std::vector<LogRecord> logger_records()
    {
        std::vector<LogRecord> mine;
        for (const LogRecord &r : records_of({"kt_log"}))
            if (r.function != "kt_log_free")
                mine.push_back(r);
        return mine;
    }
};

TEST_F(EncryptedLogFaults, RecordsThatCannotBeEncryptedLeaveOneNoticePerRunOfLosses)
{
    // The Base64 write that writes nothing or part, its flush, the cipher.
    int n = 0;
    for (const char *fail : {"BIO_write", "BIO_write=5", "BIO_ctrl", "EVP_EncryptUpdate"}) {
        SCOPED_TRACE(fail);
        path_ = dir_.file("lost" + std::to_string(n++) + ".log");
        restart();
        flagged("before");
        {
            FixtureFailure f(fail);
            flagged("lost one");
            flagged("lost two");
        }
        flagged("between");
        {
            FixtureFailure f(fail);
            flagged("lost three");
        }
        flagged("after");
        std::string key = key_iv();
        std::vector<std::string> l = lines();
        ASSERT_EQ(l.size(), 7u);
        expect_header(l, 0);
        EXPECT_TRUE(std::regex_match(decrypt(l[2], key), record_of("flagged", 77, "before")));
        EXPECT_TRUE(is_lost_notice(l[3])) << l[3];
        EXPECT_TRUE(std::regex_match(decrypt(l[4], key), record_of("flagged", 77, "between")));
        EXPECT_TRUE(is_lost_notice(l[5])) << l[5];
        EXPECT_TRUE(std::regex_match(decrypt(l[6], key), record_of("flagged", 77, "after")));
        EXPECT_EQ(kt_test::read_file(path_).find("lost"), std::string::npos);
        std::vector<LogRecord> notices;
        for (const LogRecord &r : logger_records())
            if (r.line == 1830)
                notices.push_back(r);
        EXPECT_EQ(notices, (std::vector<LogRecord>{lost_notice_record(), lost_notice_record()}));
    }
}

TEST_F(EncryptedLogFaults, AFileWhoseHeaderFailedTakesNoRecordUntilItHasOne)
{
    struct {
        const char *fail;
        int line;
        const char *message;
    } cases[] = {
        {"RSA_public_encrypt", 1789, "failed to encrypt"},
        {"BIO_write", 1801, "Failed to do base-64 conversion"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        path_ = dir_.file(std::string(c.fail) + ".log");
        {
            FixtureFailure f(c.fail);
            restart();
            flagged("below no header");
            flagged("below no header either");
        }
        std::vector<std::string> l = lines();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_TRUE(is_lost_notice(l[0])) << l[0];
        EXPECT_EQ(logger_records(), (std::vector<LogRecord>{
                                        rec("kt_log", "logKeyInfo", c.line, "error", c.message),
                                        rec("kt_log", "open_logfile", 1064, "error", "Failed to log key info"),
                                        lost_notice_record(),
                                    }));
        // A new key writes its header into the open file; records follow.
        ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
        flagged("below its header");
        l = lines();
        ASSERT_EQ(l.size(), 4u);
        expect_header(l, 1);
        EXPECT_TRUE(std::regex_match(decrypt(l[3], key_iv()), record_of("flagged", 77, "below its header")));
    }
}

TEST_F(EncryptedLogFaults, AReKeyWhoseHeaderFailsKeepsTheKeyOfTheFilesHeaderUntilItsHeaderIsIn)
{
    struct {
        const char *fail;
        std::vector<LogRecord> want;
        bool new_key; // a new key was made, its header waits for the next record
    } cases[] = {
        {"RSA_public_encrypt",
         {rec("kt_log", "logKeyInfo", 1789, "error", "failed to encrypt"),
          rec("kt_log", "initialize_key", 1716, "error", "Failed to log key info")},
         true},
        {"BIO_write",
         {rec("kt_log", "logKeyInfo", 1801, "error", "Failed to do base-64 conversion"),
          rec("kt_log", "initialize_key", 1716, "error", "Failed to log key info")},
         true},
        {"RAND_bytes",
         {rec("kt_log", "initialize_key", 1710, "error", "kt_random_buffer_oneshot failed. Key not initialized")},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        path_ = dir_.file(std::string("rekey_") + c.fail + ".log");
        restart();
        flagged("under the first key");
        std::string first = key_iv();
        logger_records();
        {
            FixtureFailure f(c.fail);
            ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
        }
        EXPECT_EQ(logger_records(), c.want);
        EXPECT_EQ(key_iv(), first);
        // The next flagged record writes the new key's header first.
        flagged("after the failed re-key");
        std::string second = key_iv();
        EXPECT_EQ(second != first, c.new_key);
        EXPECT_EQ(logger_records(), std::vector<LogRecord>{});
        std::vector<std::string> l = lines();
        ASSERT_EQ(l.size(), c.new_key ? 6u : 4u);
        expect_header(l, 0);
        EXPECT_TRUE(std::regex_match(decrypt(l[2], first), record_of("flagged", 77, "under the first key")));
        if (c.new_key)
            expect_header(l, 3);
        EXPECT_TRUE(std::regex_match(decrypt(l.back(), second), record_of("flagged", 77, "after the failed re-key")));
    }
}

TEST_F(EncryptedLogFaults, AReKeyWhoseWrapFailsAgainIsGivenUpAndTheOldKeyStays)
{
    restart();
    flagged("under the first key");
    std::string first = key_iv();
    logger_records();
    {
        FixtureFailure f("RSA_public_encrypt");
        ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
        flagged("the wrap fails again");
        flagged("not tried a third time");
    }
    flagged("still under the first key");
    EXPECT_EQ(key_iv(), first);
    EXPECT_EQ(logger_records(), (std::vector<LogRecord>{
                                    rec("kt_log", "logKeyInfo", 1789, "error", "failed to encrypt"),
                                    rec("kt_log", "initialize_key", 1716, "error", "Failed to log key info"),
                                }));
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 6u);
    expect_header(l, 0);
    const char *texts[] = {"under the first key", "the wrap fails again", "not tried a third time",
                           "still under the first key"};
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(std::regex_match(decrypt(l[2 + i], first), record_of("flagged", 77, texts[i]))) << texts[i];
}

TEST_F(EncryptedLogFaults, FreeingTheKeyWipesItAndReleasesTheHandles)
{
    restart();
    flagged("a record");
    kt_log_state *s = kt_log_acquire();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->key_ready && s->crypt_handle && s->code_handle);
    kt_log_release();
    EXPECT_NE(key_iv(), std::string(KT_LOG_KEY_IV_SIZE, '\0'));
    EXPECT_TRUE(kt_test::library_loaded(install_.library_path()));

    EXPECT_EQ(kt_log_free_key(), 0);
    EXPECT_EQ(key_iv(), std::string(KT_LOG_KEY_IV_SIZE, '\0'));
    s = kt_log_acquire();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->key_ready, 0);
    EXPECT_EQ(s->crypt_handle, nullptr);
    EXPECT_EQ(s->code_handle, nullptr);
    kt_log_release();
    EXPECT_FALSE(kt_test::library_loaded(install_.library_path()));
    // Without a key the file takes no more records, and says so once.
    flagged("after the key is gone");
    flagged("after the key is gone too");
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_TRUE(is_lost_notice(l[3])) << l[3];
}

}  // namespace
