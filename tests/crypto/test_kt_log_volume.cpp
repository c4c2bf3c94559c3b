// Encrypted logging on a small volume of its own (a size-limited tmpfs that
// volume.sh mounts as drive R: of the prefix) and over the fixture crypto
// library, whose RSA call fails once at a chosen call: a disk that fills
// and has room again mid-file, during a rotation and during a re-key; a key
// header that fails once at start, at a rotation and at a re-key; an
// earlier run's file whose last line is torn. For each: every record
// written after recovery is read back whole under a key the logger used,
// the gap is marked by the plain notice, no line holds more than one record
// and every header starts a line.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "encrypted_log.h"
#include "test_support.h"
#include "volume_fixture.h"

namespace {

using kt_test::FixtureFailure;
using kt_test::key_iv;
using kt_test::LogRecord;

const int kEncryptingInfo = KT_LOG_INFO | KT_LOG_ENCRYPT;
const char *const kGenerations[] = {".5", ".4", ".3", ".2", ".1", ""};

void flagged(const std::string &message)
{
    kt_log_msg(KT_LOG_INFO, 1, "test_kt_log_encrypted", "flagged", 77, "%s", message.c_str());
}

size_t generations(const std::string &path)
{
    size_t n = 0;
    for (const char *g : kGenerations)
        n += kt_test::file_exists(path + g);
    return n;
}

// What the files of one path hold, oldest generation first.
struct Reading {
    std::vector<std::pair<std::string, int>> items; // ("record"|"earlier"|"notice", number)
    size_t headers = 0, torn = 0;
    std::set<std::string> keys_used;
    std::vector<std::string> wrong; // lines that break the layout
};

Reading read_back(const std::string &path, const std::set<std::string> &keys)
{
    static const std::regex numbered = kt_test::record_of("flagged", 77, "(record|earlier|t\\d) (\\d+) x+");
    kt_test::Decryptor decrypt;
    Reading r;
    for (const char *g : kGenerations) {
        std::vector<std::string> lines = kt_test::read_lines(path + g);
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string &l = lines[i];
            std::string where = std::string("P") + g + ":" + std::to_string(i + 1) + ": ";
            size_t header_at = l.find("<log version=");
            if (std::regex_match(l, kt_test::key_header())) {
                r.headers++;
                if (i + 1 >= lines.size() || lines[i + 1] != "^")
                    r.wrong.push_back(where + "a header without its \"^\" line");
                else
                    i++;
                continue;
            }
            if (header_at != std::string::npos && header_at != 0) {
                r.wrong.push_back(where + "a header inside a line: " + l.substr(0, 80));
                continue;
            }
            if (kt_test::is_lost_notice(l)) {
                r.items.push_back({"notice", 0});
                continue;
            }
            bool read = false;
            if (l.size() > 1 && l[0] == '^')
                for (const std::string &k : keys) {
                    std::smatch m;
                    std::string text = decrypt(l, k);
                    if (std::regex_match(text, m, numbered)) {
                        r.items.push_back({m[1], std::stoi(m[2])});
                        r.keys_used.insert(k);
                        read = true;
                        break;
                    }
                }
            if (!read)
                r.torn++; // cut by the full disk (a record or a header), or glued
        }
    }
    return r;
}

class EncryptedLogOnAVolume : public kt_test::CryptoTest {
protected:
    void SetUp() override
    {
        std::string why = kt_test::SmallVolume::skip_reason();
        if (!why.empty())
            GTEST_SKIP() << "no size-limited volume for these tests: " << why;
        ASSERT_TRUE(kt_test::SmallVolume::mapped()) << "run through the crypto_volume fixture (volume.sh)";
        CryptoTest::SetUp();
        ASSERT_TRUE(install_.use(kt_test::crypto_fixture("fixture_v10.dll")));
        public_key_ = kt_test::vector_bytes("rsa_public.pem");
        ASSERT_FALSE(public_key_.empty());
    }
    void TearDown() override
    {
        failure_.reset();
        kt_log_free();
        CryptoTest::TearDown();
    }

    void restart(const std::string &path, unsigned int max)
    {
        kt_log_free();
        ASSERT_EQ(kt_log_init_ex(KT_LOG_ALL, 0, 0, nullptr, nullptr, "kt_test"), 0);
        ASSERT_EQ(kt_log_set_public_key(public_key_.c_str()), 0);
        ASSERT_EQ(kt_log_set_max_size(max), 0);
        ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
        ASSERT_EQ(kt_log_set_file(path.c_str()), 0);
    }

    std::string public_key_;
    std::unique_ptr<FixtureFailure> failure_;
    kt_test::SmallVolume volume_;
};

// One row: where the disk fills (at a record, or once the file has entered
// the last page below its maximum, so that the write cut at the page's end
// rotates it), how many records later it has room again, where a re-key
// comes, where the fixture's failure switch is set, and whether the run
// appends to an earlier run's file with a torn last line.
struct Case {
    const char *name;
    unsigned int max;
    int fill_at, room_after;
    bool fill_in_last_page;
    int rekey_at;
    const char *fail;
    int fail_at; // -1: never; -2: before the start
    bool fail_in_last_page;
    bool torn;
    bool loses; // a gap the notice marks; otherwise every record is read
};

const int kRecords = 200;
const unsigned int kLarge = 1u << 30;
const Case kCases[] = {
    {"disk full mid-file", kLarge, 120, 40, false, -1, nullptr, -1, false, false, true},
    {"disk full during a rotation", 16384, 100, 20, true, -1, nullptr, -1, false, false, true},
    {"disk full during a re-key", kLarge, 100, 30, false, 100, nullptr, -1, false, false, true},
    {"header fails once at start", kLarge, -1, 0, false, -1, "RSA_public_encrypt:1", -2, false, false, false},
    {"header fails once at a rotation", 16384, -1, 0, false, -1, "RSA_public_encrypt:1", 60, true, false, false},
    {"header fails once at a re-key", kLarge, -1, 0, false, 100, "RSA_public_encrypt:1", 100, false, false, false},
    {"torn last line, then a new run", kLarge, -1, 0, false, -1, nullptr, -1, false, true, false},
};

TEST_F(EncryptedLogOnAVolume, EveryRecordAfterRecoveryIsReadAndTheGapIsMarked)
{
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = volume_.folder("enc" + std::to_string(n++)) + "\\enc.log";
        std::set<std::string> keys;
        if (c.torn) {
            restart(path, c.max);
            for (int i = 0; i < 10; i++)
                flagged("earlier " + std::to_string(i) + " " + std::string(80, 'x'));
            keys.insert(key_iv());
            kt_log_free();
            std::string raw = kt_test::read_file(path);
            ASSERT_GT(raw.size(), 40u);
            ASSERT_TRUE(kt_test::write_file(path, raw.substr(0, raw.size() - 40)));
        }
        if (c.fail_at == -2)
            failure_.reset(new FixtureFailure(c.fail));
        restart(path, c.max);
        keys.insert(key_iv());
        std::vector<LogRecord> logged = records();
        int filled_at = -1, recovered_at = 0;
        size_t generations_when_full = 0, generations_with_room = 0;
        for (int i = 0; i < kRecords; i++) {
            bool last_page = kt_test::file_size(path) > c.max - 4096;
            if (filled_at < 0 && c.fill_at >= 0 && i >= c.fill_at && (!c.fill_in_last_page || last_page)) {
                ASSERT_TRUE(volume_.fill());
                filled_at = i;
                generations_when_full = generations(path);
            }
            if (filled_at >= 0 && i == filled_at + c.room_after) {
                generations_with_room = generations(path);
                ASSERT_TRUE(volume_.free());
                recovered_at = i;
            }
            if (c.fail_at >= 0 && !failure_ && i >= c.fail_at && (!c.fail_in_last_page || last_page))
                failure_.reset(new FixtureFailure(c.fail));
            if (i == c.rekey_at) {
                ASSERT_EQ(kt_log_set_file_mask(kEncryptingInfo), 0);
                keys.insert(key_iv());
            }
            flagged("record " + std::to_string(i) + " " + std::string(120, 'x'));
            keys.insert(key_iv());
        }
        kt_log_free();
        failure_.reset();
        if (c.fill_at >= 0) {
            ASSERT_GT(recovered_at, 0) << "the disk was not freed";
        }
        if (c.fill_in_last_page) {
            EXPECT_GT(generations_with_room, generations_when_full) << "no rotation while the disk was full";
        }
        if (c.fail) {
            size_t told = 0;
            std::vector<LogRecord> later = records();
            logged.insert(logged.end(), later.begin(), later.end());
            for (const LogRecord &r : logged)
                told += r.line == 1789;
            EXPECT_EQ(told, 1u) << "the header did not fail";
        }

        Reading r = read_back(path, keys);
        EXPECT_EQ(r.wrong, std::vector<std::string>{});
        EXPECT_GE(r.headers, c.torn ? 2u : 1u);
        EXPECT_LE(r.torn, c.loses || c.torn ? 2u : 0u) << "cut or glued lines";
        std::vector<int> read, earlier;
        size_t notices = 0;
        int last = -1;
        bool noted = false;
        for (const auto &item : r.items) {
            if (item.first == "notice") {
                notices++;
                noted = true;
            } else if (item.first == "earlier") {
                earlier.push_back(item.second);
            } else {
                EXPECT_GT(item.second, last) << "read twice or out of order";
                EXPECT_TRUE(item.second == last + 1 || noted)
                    << "records " << last + 1 << " to " << item.second - 1 << " are missing with no notice";
                last = item.second;
                noted = false;
                read.push_back(item.second);
            }
        }
        // Every record from the recovery on is there, each once.
        for (int i = recovered_at; i < kRecords; i++)
            EXPECT_EQ(std::count(read.begin(), read.end(), i), 1) << "record " << i;
        if (c.loses) {
            EXPECT_LT(read.size(), size_t(kRecords)) << "the disk was not full";
            EXPECT_GE(notices, 1u);
        } else {
            EXPECT_EQ(read.size(), size_t(kRecords));
            EXPECT_EQ(notices, 0u);
        }
        if (c.rekey_at >= 0) {
            EXPECT_EQ(r.keys_used.size(), 2u) << "the re-key never took effect";
        }
        if (c.torn) {
            // The earlier run's records but the torn last one.
            EXPECT_EQ(earlier, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
        }
    }
}

// Four threads write flagged records while the disk fills at the 120th
// record and has room again at the 160th: each thread's records come in
// order, whole, every one logged after the room came back is read, and
// wherever a thread's records are missing a notice stands between.
TEST_F(EncryptedLogOnAVolume, FourWritersOnAFullDiskLeaveEveryGapMarked)
{
    std::string path = volume_.folder("enc4") + "\\enc.log";
    restart(path, kLarge);
    std::set<std::string> keys = {key_iv()};
    std::atomic<int> next{0};
    std::atomic<bool> filled{false}, freed{false};
    std::vector<std::vector<int>> mine(4);  // what each thread logged, in order
    std::vector<size_t> after_room(4, 0);   // from which of its records the room was back
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
        after_room[t] = 1000;
        writers.emplace_back([&, t] {
            for (int n = next++; n < 400; n = next++) {
                if (n == 120)
                    filled = volume_.fill();
                if (n == 160)
                    freed = kt_test::SmallVolume::free();
                if (freed && after_room[t] == 1000)
                    after_room[t] = mine[t].size();
                mine[t].push_back(n);
                flagged("t" + std::to_string(t) + " " + std::to_string(n) + " " + std::string(60 + n % 50, 'x'));
            }
        });
    }
    for (std::thread &w : writers)
        w.join();
    kt_log_free();
    ASSERT_TRUE(filled);
    ASSERT_TRUE(freed);

    Reading r = read_back(path, keys);
    EXPECT_EQ(r.wrong, std::vector<std::string>{});
    EXPECT_LE(r.torn, 4u) << "cut or glued lines";
    std::vector<size_t> at(4, 0); // each thread's next record in mine
    std::vector<bool> noted(4, false);
    size_t total = 0;
    for (const auto &item : r.items) {
        if (item.first == "notice") {
            noted.assign(4, true);
            continue;
        }
        ASSERT_EQ(item.first.size(), 2u) << item.first;
        int t = item.first[1] - '0';
        ASSERT_TRUE(t >= 0 && t < 4) << item.first;
        size_t found = std::find(mine[t].begin() + at[t], mine[t].end(), item.second) - mine[t].begin();
        ASSERT_LT(found, mine[t].size()) << "thread " << t << " record " << item.second << " read twice or out of order";
        EXPECT_TRUE(found == at[t] || noted[t])
            << "thread " << t << ": " << found - at[t] << " records before " << item.second << " missing with no notice";
        EXPECT_TRUE(found <= after_room[t] || found == at[t])
            << "thread " << t << ": records lost after the room came back, before " << item.second;
        at[t] = found + 1;
        noted[t] = false;
        total++;
    }
    EXPECT_LT(total, 400u) << "the disk was not full";
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(at[t], mine[t].size()) << "thread " << t << ": its last records are missing";
}

}  // namespace
