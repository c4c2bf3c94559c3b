// On a small volume of its own (a size-limited tmpfs that volume.sh mounts
// as drive Q: of the prefix): moves to another drive, and log files on a
// disk that fills up and in a folder that becomes read-only.

#include "kt_log.h"
#include "kt_util.h"

#include "eventlog_trace.h"
#include "log_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

using kt_test::collect;
using kt_test::file_exists;
using kt_test::read_file;
using kt_test::read_lines;
using kt_test::Received;
using kt_test::received;

const std::string kDrive = KT_VOLUME_DRIVE;

std::string ctrl(const std::string &name) { return kt_test::windows_path(KT_VOLUME_CTRL) + "\\" + name; }

std::string gen(const std::string &path, int i) { return path + "." + std::to_string(i); }

size_t count_prefix(const std::string &prefix)
{
    size_t n = 0;
    for (const Received &r : received())
        n += r.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Asks volume.sh to make a folder of the volume read-only ("lock") or
// writable ("unlock"); true when done.
bool ask(const std::string &what, const std::string &dir)
{
    static int serial = 0;
    std::string name = "r" + std::to_string(++serial);
    if (!kt_test::write_file(ctrl(name + ".tmp"), what + " " + dir + "\n") ||
        !MoveFileA(ctrl(name + ".tmp").c_str(), ctrl(name + ".req").c_str()))
        return false;
    for (int i = 0; i < 600; i++) {
        if (file_exists(ctrl(name + ".done"))) {
            std::string rc = read_file(ctrl(name + ".done"));
            DeleteFileA(ctrl(name + ".done").c_str());
            return rc == "0\n";
        }
        Sleep(50);
    }
    return false;
}

class Volume : public kt_test::LoggerTest {
protected:
    void SetUp() override
    {
        std::string why = read_file(ctrl("skip"));
        if (!why.empty())
            GTEST_SKIP() << "no size-limited volume for these tests: " << why;
        DWORD attrs = GetFileAttributesA((kDrive + "\\").c_str());
        ASSERT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            << kDrive << " is not mapped: run through the kt_volume fixture (volume.sh)";
        LoggerTest::SetUp();
    }
    void TearDown() override
    {
        LoggerTest::TearDown();
        for (const std::string &d : locked_)
            ask("unlock", d);
        DeleteFileA(filler().c_str());
        for (const std::string &d : made_)
            kt_test::remove_tree(d);
    }

    std::string folder(const std::string &name)
    {
        std::string d = kDrive + "\\" + name;
        kt_test::remove_tree(d);
        EXPECT_TRUE(CreateDirectoryA(d.c_str(), nullptr)) << GetLastError();
        made_.push_back(d);
        return d;
    }
    bool lock(const std::string &name)
    {
        locked_.push_back(name);
        return ask("lock", name);
    }
    bool unlock(const std::string &name)
    {
        locked_.clear();
        return ask("unlock", name);
    }

    static std::string filler() { return kDrive + "\\filler"; }
    // Fills the volume to its last byte; false when it never filled.
    static bool fill()
    {
        HANDLE h = CreateFileA(filler().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        std::vector<char> block(4096, 'f');
        bool full = true;
        for (DWORD chunk = 4096; chunk >= 1; chunk /= 2) {
            DWORD n = 0;
            int i = 0;
            while (i++ < 100000 && WriteFile(h, block.data(), chunk, &n, nullptr) && n == chunk) {
            }
            DWORD e = GetLastError();
            full = full && (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL);
        }
        CloseHandle(h);
        return full;
    }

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

    std::vector<std::string> made_, locked_;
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

// The volume fills up: records are lost while it is full (write failures go
// unnoticed), but the logger keeps running, the other outputs get every
// record, no generation is rotated away for records that never reached the
// disk, and once there is room again the file output writes again.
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

    // Room again: the next records are written whole.
    ASSERT_TRUE(DeleteFileA(filler().c_str()));
    log_info("room again 1");
    log_info("room again 2");
    EXPECT_TRUE(ends_with_record(p, "room again 2")) << read_lines(p).back();
    std::vector<std::string> lines = read_lines(p);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].size() > 12 &&
                lines[lines.size() - 2].compare(lines[lines.size() - 2].size() - 13, 13, ":room again 1") == 0)
        << lines[lines.size() - 2];
    // And the file rotates again at its maximum.
    for (int i = 0; i < 200 && !file_exists(gen(p, 3)); i++)
        log_info("filling again " + std::to_string(i) + std::string(100, '.'));
    EXPECT_EQ(read_file(gen(p, 3)), "generation 2\r\n");
    EXPECT_EQ(read_file(gen(p, 2)), "generation 1\r\n");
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
