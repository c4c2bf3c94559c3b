// On a small volume of its own (a size-limited tmpfs that volume.sh mounts
// as drive Q: of the prefix): moves to another drive, and log files on a
// disk that fills up and in a folder that becomes read-only.

#include "kt_log.h"
#include "kt_util.h"

#include "eventlog_trace.h"
#include "log_fixture.h"
#include "test_support.h"
#include "volume_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt_test::collect;
using kt_test::file_exists;
using kt_test::read_file;
using kt_test::read_lines;
using kt_test::Received;
using kt_test::received;

const std::string kDrive = KT_VOLUME_DRIVE;

std::string gen(const std::string &path, int i) { return path + "." + std::to_string(i); }

size_t count_prefix(const std::string &prefix)
{
    size_t n = 0;
    for (const Received &r : received())
        n += r.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

class Volume : public kt_test::LoggerTest {
protected:
    void SetUp() override
    {
        std::string why = kt_test::SmallVolume::skip_reason();
        if (!why.empty())
            GTEST_SKIP() << "no size-limited volume for these tests: " << why;
        ASSERT_TRUE(kt_test::SmallVolume::mapped())
            << kDrive << " is not mapped: run through the kt_volume fixture (volume.sh)";
        LoggerTest::SetUp();
    }
    std::string folder(const std::string &name) { return volume_.folder(name); }
    bool lock(const std::string &name) { return volume_.lock(name); }
    bool unlock(const std::string &name) { return volume_.unlock(name); }
    bool fill() { return volume_.fill(); }

    void start(const std::string &path, unsigned int max)
    {
        ASSERT_EQ(kt_log_init(), 0);
        ASSERT_EQ(kt_log_set_app_name("ktvolume"), 0);
        ASSERT_EQ(kt_log_set_max_size(max), 0);
        ASSERT_EQ(kt_log_set_callback_mask(KT_LOG_ALL), 0);
        ASSERT_EQ(kt_log_set_callback(collect), 0);
        ASSERT_EQ(kt_log_set_eventlog_mask(KT_LOG_ERROR | KT_LOG_WARN), 0);
        ASSERT_EQ(kt_log_set_file_mask(KT_LOG_ALL), 0);
        ASSERT_EQ(kt_log_set_file(path.c_str()), 0);
    }

    kt_test::SmallVolume volume_;
};

void log_info(const std::string &m) { kt_log_msg(KT_LOG_INFO, 0, "src", "f", 42, "%s", m.c_str()); }

bool ends_with_record(const std::string &path, const std::string &message)
{
    std::vector<std::string> lines = read_lines(path);
    return !lines.empty() && lines.back().size() > message.size() &&
           lines.back().compare(lines.back().size() - message.size() - 1, std::string::npos, ":" + message) == 0;
}

// A move onto another drive (another file system underneath) copies and
// deletes: the result is the same as a rename's.
TEST_F(Volume, FileMoveToAnotherDrive)
{
    kt_test::TempDir local;
    std::string d = folder("moves");
    struct Row {
        const char *name;
        bool existing; // a file is already at the destination
    } rows[] = {{"new destination", false}, {"existing destination replaced", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string from = local.file("from.txt"), to = d + "\\to.txt";
        ASSERT_TRUE(kt_test::write_file(from, "moved content"));
        if (r.existing) {
            ASSERT_TRUE(kt_test::write_file(to, "old destination"));
        }
        EXPECT_EQ(kt_file_move(from.c_str(), to.c_str()), 0) << GetLastError();
        EXPECT_EQ(read_file(to), "moved content");
        EXPECT_FALSE(file_exists(from));
        // And back again.
        EXPECT_EQ(kt_file_move(to.c_str(), from.c_str()), 0) << GetLastError();
        EXPECT_EQ(read_file(from), "moved content");
        EXPECT_FALSE(file_exists(to));
        DeleteFileA(from.c_str());
    }
}

// What a plain log file holds: each line one whole record of this test (its
// message), or the one record a full disk cut short; a line that holds more
// than one record's start is glued.
struct PlainLines {
    std::vector<std::string> messages; // of the whole records, in order
    size_t cut = 0, glued = 0;
};

PlainLines plain_lines(const std::string &path)
{
    static const std::regex record("\\[[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d{4}\\]"
                                   "\\[ktvolume\\]Function: [^ ]+ Thread Id: 0x[0-9A-F]+ File: [^ ]+ Line: \\d+ "
                                   "Level: [a-z]+ :(.*)");
    PlainLines out;
    for (const std::string &l : read_lines(path)) {
        size_t starts = 0;
        for (size_t at = l.find("][ktvolume]"); at != std::string::npos; at = l.find("][ktvolume]", at + 1))
            starts++;
        std::smatch m;
        if (starts > 1)
            out.glued++;
        else if (std::regex_match(l, m, record))
            out.messages.push_back(m[1]);
        else
            out.cut++;
    }
    return out;
}

size_t count_in(const std::vector<std::string> &v, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &x : v)
        n += x.compare(0, prefix.size(), prefix) == 0;
    return n;
}

const std::string kLostWrites = " could not be written to the log file and were lost: ";

// The reports of records the file did not take since mark, in the event log:
// their counts.
std::vector<unsigned long> lost_write_reports(size_t mark)
{
    std::vector<unsigned long> counts;
    for (const kt_test::ReportedEvent &e : kt_test::EventTrace::since(mark)) {
        size_t at = e.text.find(kLostWrites);
        if (at == std::string::npos)
            continue;
        size_t start = e.text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        counts.push_back(std::stoul(e.text.substr(start, at - start)));
        EXPECT_GT(e.text.size(), at + kLostWrites.size() + 2) << "no reason given: " << e.text;
        EXPECT_NE(e.text.find("Level: error"), std::string::npos) << e.text;
    }
    return counts;
}

// The volume fills up: records are lost while it is full, the one cut short
// stays alone on its line, and the loss is told once, with the count of
// records lost, when the file takes records again (the event log and the
// callback, never the failing file). The logger keeps running, the other
// outputs get every record, no generation is rotated away for records that
// never reached the disk, and once there is room again every record goes in
// whole on a line of its own.
TEST_F(Volume, FullDiskLosesNoGenerationAndLoggingResumes)
{
    std::string d = folder("full");
    std::string p = d + "\\app.log";
    ASSERT_TRUE(kt_test::write_file(gen(p, 1), "generation 1\r\n"));
    ASSERT_TRUE(kt_test::write_file(gen(p, 2), "generation 2\r\n"));
    const unsigned int max = 16384;
    start(p, max);
    log_info("before the disk filled");
    ASSERT_TRUE(ends_with_record(p, "before the disk filled"));
    ASSERT_TRUE(fill());
    const size_t on_disk = read_file(p).size();

    size_t mark = kt_test::EventTrace::mark();
    const int records = 300; // several maximums' worth
    for (int i = 0; i < records; i++)
        log_info("while full " + std::to_string(i) + std::string(100, '.'));
    kt_log_msg(KT_LOG_ERROR, 0, "src", "f", 43, "an error while full");

    EXPECT_EQ(count_prefix("while full "), size_t(records)) << "the callback output lost records";
    ASSERT_TRUE(kt_test::EventTrace::available()) << "run through kt_add_test(... EVENTLOG)";
    size_t errors = 0;
    for (const kt_test::ReportedEvent &e : kt_test::EventTrace::since(mark))
        errors += e.text.find("an error while full") != std::string::npos;
    EXPECT_EQ(errors, 1u) << "the event-log output lost the record";
    EXPECT_EQ(read_file(gen(p, 1)), "generation 1\r\n");
    EXPECT_EQ(read_file(gen(p, 2)), "generation 2\r\n");
    EXPECT_FALSE(file_exists(gen(p, 3))) << "rotated for records that never reached the disk";
    EXPECT_LE(read_file(p).size(), on_disk + 4096);
    EXPECT_EQ(read_file(p).find("while full " + std::to_string(records - 1)), std::string::npos)
        << "the disk was not full";
    EXPECT_EQ(count_prefix("Could not open the log file"), 0u);
    EXPECT_EQ(lost_write_reports(mark).size(), 0u) << "told before the run of losses ended";

    // Room again: the next records are written whole, each on its own line.
    ASSERT_TRUE(volume_.free());
    log_info("room again 1");
    log_info("room again 2");
    EXPECT_TRUE(ends_with_record(p, "room again 2")) << read_lines(p).back();
    PlainLines got = plain_lines(p);
    EXPECT_EQ(got.glued, 0u);
    EXPECT_LE(got.cut, 1u);
    ASSERT_GE(got.messages.size(), 3u);
    EXPECT_EQ(got.messages.end()[-2], "room again 1");
    EXPECT_EQ(got.messages.end()[-3].rfind("while full ", 0), 0u) << got.messages.end()[-3];
    // One report, counting the records the file lacks (and the one a full
    // disk cut just before its line end, which reads whole).
    size_t kept = count_in(got.messages, "while full ") + count_in(got.messages, "an error while full");
    std::vector<unsigned long> reports = lost_write_reports(mark);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GE(reports[0], records + 1 - kept);
    EXPECT_LE(reports[0], records + 2 - kept);
    EXPECT_EQ(count_prefix(std::to_string(reports[0]) + " records" + kLostWrites), 1u);
    EXPECT_EQ(read_file(p).find(kLostWrites), std::string::npos) << "reported into the failing file";
    // And the file rotates again at its maximum.
    for (int i = 0; i < 200 && !file_exists(gen(p, 3)); i++)
        log_info("filling again " + std::to_string(i) + std::string(100, '.'));
    EXPECT_EQ(read_file(gen(p, 3)), "generation 2\r\n");
    EXPECT_EQ(read_file(gen(p, 2)), "generation 1\r\n");
    EXPECT_EQ(lost_write_reports(mark).size(), 1u);
}

// Four threads log while the disk fills at the 120th record and has room
// again at the 160th: no record is glued onto another, one report counts
// exactly the records the file lacks, and every record logged after the
// room came back is in the file. (A record cut just before its line end
// reads whole; the report counts it among the lost.)
TEST_F(Volume, FourWritersOnAFullDiskLoseNoLineAndGetOneReport)
{
    std::string d = folder("full4");
    std::string p = d + "\\app.log";
    start(p, 1u << 30);
    size_t mark = kt_test::EventTrace::mark();
    std::atomic<int> next{0};
    std::atomic<bool> filled{false}, freed{false};
    std::vector<std::vector<std::string>> after_room(4);
    std::vector<std::thread> writers;
    const int total = 400;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([&, t] {
            for (int n = next++; n < total; n = next++) {
                if (n == 120)
                    filled = fill();
                if (n == 160)
                    freed = volume_.free();
                bool room = freed;
                std::string m = "record " + std::to_string(n) + " " + std::string(60 + n % 50, 'a' + t);
                log_info(m);
                if (room)
                    after_room[t].push_back(m);
            }
        });
    for (std::thread &w : writers)
        w.join();
    ASSERT_TRUE(filled);
    ASSERT_TRUE(freed);
    PlainLines got = plain_lines(p);
    EXPECT_EQ(got.glued, 0u);
    EXPECT_LE(got.cut, 4u);
    size_t kept = count_in(got.messages, "record ");
    EXPECT_LT(kept, size_t(total)) << "the disk was not full";
    std::vector<unsigned long> reports = lost_write_reports(mark);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GE(reports[0], total - kept);
    EXPECT_LE(reports[0], total - kept + 1);
    for (const auto &mine : after_room)
        for (const std::string &m : mine)
            EXPECT_NE(std::find(got.messages.begin(), got.messages.end(), m), got.messages.end()) << m;
}

// The folder becomes read-only while the file is open: the open file is
// still written, its rotation fails with the warning and moves nothing; a
// new file cannot be made there (reported per record); once the folder is
// writable again, logging and rotation go on.
TEST_F(Volume, ReadOnlyFolderKeepsTheGenerationsAndLoggingResumes)
{
    std::string d = folder("ro");
    std::string p = d + "\\app.log";
    ASSERT_TRUE(kt_test::write_file(gen(p, 1), "generation 1\r\n"));
    const unsigned int max = 4096;
    start(p, max);
    log_info("before");
    ASSERT_TRUE(lock("ro"));
    ASSERT_FALSE(kt_test::write_file(d + "\\probe", "x")) << "the folder did not become read-only";

    const std::string warning = "Log Rotating failed, keep using the original file " + p + ".";
    int n = 0;
    while (count_prefix(warning) == 0 && n < 200)
        log_info("read-only " + std::to_string(n++) + std::string(100, '.'));
    EXPECT_EQ(count_prefix(warning), 1u);
    EXPECT_EQ(read_file(gen(p, 1)), "generation 1\r\n");
    EXPECT_FALSE(file_exists(gen(p, 2)));
    log_info("still written");
    EXPECT_TRUE(ends_with_record(p, "still written"));
    EXPECT_EQ(count_prefix(warning), 1u) << "retried at once";

    // A new file cannot be made in the folder.
    std::string other = d + "\\other.log";
    const std::string cannot = "Could not open the log file: ";
    ASSERT_EQ(kt_log_set_file(other.c_str()), 0);
    log_info("lost 1");
    log_info("lost 2");
    EXPECT_EQ(count_prefix(cannot), 3u);
    for (const Received &m : received())
        if (m.text.rfind(cannot, 0) == 0) {
            EXPECT_EQ(m.level, KT_LOG_ERROR);
            EXPECT_GT(m.text.size(), cannot.size() + 2) << m.text;
        }
    EXPECT_FALSE(file_exists(other));
    EXPECT_EQ(count_prefix("lost "), 2u);

    ASSERT_TRUE(unlock("ro"));
    log_info("writable again");
    EXPECT_TRUE(ends_with_record(other, "writable again"));
    // Back on the full file: it rotates at its opening, shifting everything.
    ASSERT_EQ(kt_log_set_file(p.c_str()), 0);
    EXPECT_EQ(read_file(gen(p, 2)), "generation 1\r\n");
    EXPECT_TRUE(ends_with_record(gen(p, 1), "still written"));
    log_info("rotated");
    EXPECT_TRUE(ends_with_record(p, "rotated"));
}

}  // namespace
