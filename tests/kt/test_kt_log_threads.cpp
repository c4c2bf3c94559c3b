// The logger under concurrent use: worker threads log numbered records while
// another thread keeps changing masks, path and maximum size. Every line on
// disk must stay one whole record, and rotation must lose nothing that its
// five generations can hold.

#include "kt_log.h"

#include "log_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt_test::file_exists;
using kt_test::read_lines;
using kt_test::TempDir;

const char kApp[] = "ktthreads";
constexpr int kWorkers = 6;
const std::string kPad(40, 'x');

std::string worker_message(int worker, int n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "w%d n%04d ", worker, n);
    return buf + kPad;
}

// Every kind of line these tests can leave on disk, whole.
const std::regex &line_regex()
{
    static const std::regex re(
        "\\[(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} [0-9]{4}\\]\\[ktthreads\\]"
        "(?:Function: worker Thread Id: 0x[0-9A-F]+ File: threads Line: ([0-9]) Level: (info|debug) "
        ":w([0-9]) n([0-9]{4}) x{40}"
        "|Function: changer Thread Id: 0x[0-9A-F]+ File: threads Line: 99 Level: info :changer [0-9]+"
        "|Function: callback Thread Id: 0x[0-9A-F]+ File: threads Line: 98 Level: info :from callback"
        "|Function: kt_log_free Thread Id: 0x[0-9A-F]+ File: kt_log Line: 436 Level: info :Logging system shutdown)");
    return re;
}

struct Found {
    int worker;
    int n;
};

// Checks every line of one file; returns the worker records in file order.
std::vector<Found> check_file(const std::string &path)
{
    std::vector<Found> found;
    std::vector<std::string> lines = read_lines(path);
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, line_regex())) {
            ADD_FAILURE() << path << " line " << i + 1 << " is not one whole record: " << lines[i];
            continue;
        }
        if (m[1].matched) {
            int line = std::stoi(m[1].str());
            int worker = std::stoi(m[3].str());
            EXPECT_EQ(line, worker) << lines[i];
            found.push_back({worker, std::stoi(m[4].str())});
        }
    }
    return found;
}

std::vector<std::string> generations(const std::string &path)
{
    std::vector<std::string> names{path};
    for (int g = 1; g <= 5; g++)
        names.push_back(path + "." + std::to_string(g));
    return names;
}

void worker(int id, int records)
{
    for (int n = 0; n < records; n++)
        kt_log_msg(n % 2 ? KT_LOG_DEBUG : KT_LOG_INFO, 0, "threads", "worker", id, "%s",
                   worker_message(id, n).c_str());
}

std::atomic<int> g_callbacks{0};

void logging_callback(int, const char *)
{
    g_callbacks++;
    // Logged from inside the callback: must not come back to it.
    kt_log_msg(KT_LOG_INFO, 0, "threads", "callback", 98, "from callback");
}

// Runs body on its own thread; a run that does not end in time is a
// deadlock, and the process is ended since that thread cannot be joined.
void with_watchdog(std::chrono::seconds limit, const std::function<void()> &body)
{
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: not done after %lld s, deadlock assumed\n", (long long)limit.count());
        std::fflush(stderr);
        std::_Exit(3);
    }
    t.join();
    done.get();
}

class LogThreads : public kt_test::LoggerTest {
protected:
    TempDir dir_;
};

TEST_F(LogThreads, SettingsChangingUnderLoadKeepEveryLineWhole)
{
    const std::string a = dir_.file("a.log"), b = dir_.file("b.log");
    const int records = 400;
    g_callbacks = 0;
    ASSERT_EQ(kt_log_init_ex(KT_LOG_INFO, KT_LOG_ALL, 0, a.c_str(), nullptr, kApp), 0);
    ASSERT_EQ(kt_log_set_max_size(2000), 0);

    int changes = 0;
    with_watchdog(std::chrono::seconds(120), [&] {
        std::atomic<int> running{kWorkers};
        std::vector<std::thread> workers;
        for (int id = 1; id <= kWorkers; id++)
            workers.emplace_back([id, &running] {
                worker(id, records);
                running--;
            });
        std::thread changer([&] {
            kt_log_set_callback(logging_callback);
            std::mt19937 rng(12345);
            auto next = [&rng](unsigned range) { return static_cast<unsigned>(rng() % range); };
            const int file_masks[] = {0, KT_LOG_ALL, KT_LOG_INFO, KT_LOG_DEBUG, KT_LOG_INFO | KT_LOG_DEBUG};
            const int other_masks[] = {0, KT_LOG_INFO, KT_LOG_ALL};
            while (running > 0) {
                switch (next(6)) {
                case 0: kt_log_set_file_mask(file_masks[next(5)]); break;
                case 1: kt_log_set_eventlog_mask(other_masks[next(3)]); break;
                case 2: kt_log_set_callback_mask(other_masks[next(3)]); break;
                case 3: kt_log_set_file(next(2) ? a.c_str() : b.c_str()); break;
                case 4: kt_log_set_max_size(200 + next(3000)); break;
                default: kt_log_msg(KT_LOG_INFO, 0, "threads", "changer", 99, "changer %d", changes); break;
                }
                changes++;
                std::this_thread::yield();
            }
            kt_log_set_file_mask(KT_LOG_ALL);
        });
        for (std::thread &t : workers)
            t.join();
        changer.join();
    });
    kt_log_free();
    EXPECT_GT(changes, 50);

    std::set<std::pair<int, int>> seen;
    size_t lines = 0;
    for (const std::string &base : {a, b}) {
        EXPECT_FALSE(file_exists(base + ".6"));
        for (const std::string &name : generations(base)) {
            SCOPED_TRACE(name);
            std::vector<Found> found = check_file(name);
            lines += found.size();
            std::map<int, int> last; // per worker: appended in the order logged
            for (const Found &f : found) {
                EXPECT_TRUE(seen.insert({f.worker, f.n}).second) << "record written twice: w" << f.worker << " n"
                                                                 << f.n;
                auto it = last.find(f.worker);
                if (it != last.end()) {
                    EXPECT_GT(f.n, it->second) << "w" << f.worker << " out of order";
                }
                last[f.worker] = f.n;
            }
        }
    }
    // Rotations at a few hundred bytes drop most records; some must remain.
    EXPECT_GT(lines, 0u);
    RecordProperty("changes", changes);
    RecordProperty("records_on_disk", static_cast<int>(lines));
    RecordProperty("callbacks", g_callbacks.load());
}

TEST_F(LogThreads, ConcurrentRotationLosesNothingTheGenerationsCanHold)
{
    const std::string p = dir_.file("r.log");
    const int records = 250;
    const int total = kWorkers * records;

    // Longest possible line: an eight-digit thread id; shortest: one digit.
    auto line_bytes = [](const char *thread_hex) {
        return 1 + 28 + 2 + std::string(kApp).size() + 1 +
               std::string("Function: worker Thread Id: 0x").size() + std::strlen(thread_hex) +
               std::string(" File: threads Line: 1 Level: debug :").size() + worker_message(1, 0).size() + 2;
    };
    const size_t longest = line_bytes("FFFFFFFF"), shortest = line_bytes("1") - 1; // "info" is shorter
    // Each rotated file holds at least the maximum, so at most four rotations
    // happen: P and P.1 to P.4 hold everything.
    const size_t max_size = total * longest / 4 + 1;
    ASSERT_GE(total * shortest, 3 * max_size) << "too few rotations to test";

    ASSERT_EQ(kt_log_init_ex(0, KT_LOG_INFO | KT_LOG_DEBUG, 0, p.c_str(), nullptr, kApp), 0);
    ASSERT_EQ(kt_log_set_max_size(static_cast<unsigned int>(max_size)), 0);
    with_watchdog(std::chrono::seconds(120), [&] {
        std::vector<std::thread> workers;
        for (int id = 1; id <= kWorkers; id++)
            workers.emplace_back(worker, id, records);
        for (std::thread &t : workers)
            t.join();
    });
    kt_log_set_file_mask(0); // no shutdown record: it could rotate once more
    kt_log_free();

    EXPECT_TRUE(file_exists(p + ".3")) << "expected three rotations or more";
    EXPECT_FALSE(file_exists(p + ".5"));
    std::set<std::pair<int, int>> seen;
    for (const std::string &name : generations(p)) {
        SCOPED_TRACE(name);
        for (const Found &f : check_file(name))
            EXPECT_TRUE(seen.insert({f.worker, f.n}).second) << "w" << f.worker << " n" << f.n << " twice";
    }
    EXPECT_EQ(seen.size(), size_t(total));
    for (int id = 1; id <= kWorkers; id++)
        for (int n = 0; n < records; n++)
            if (!seen.count({id, n})) {
                ADD_FAILURE() << "lost " << worker_message(id, n);
                return;
            }
}

std::atomic<int> g_owner_calls{0};
void owner_callback(int, const char *text)
{
    if (std::strcmp(text, "owner") == 0)
        g_owner_calls++;
}

// Messages of other threads pass the callback output too: each empties the
// callback field and puts back what it copied. Two of them overlapping can
// copy the emptied field and put back "none" after the other restored the
// callback, unregistering it for good.
TEST_F(LogThreads, OtherThreadsLoggingDoNotUnregisterTheCallback)
{
    ASSERT_EQ(kt_log_init_ex(0, 0, KT_LOG_ALL, nullptr, nullptr, kApp), 0);
    ASSERT_EQ(kt_log_set_callback(owner_callback), 0);
    g_owner_calls = 0;
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        with_watchdog(std::chrono::seconds(120), [] {
            std::vector<std::thread> others;
            for (int id = 1; id <= 4; id++)
                others.emplace_back([id] {
                    for (int n = 0; n < 2000; n++)
                        kt_log_msg(KT_LOG_INFO, 0, "threads", "other", id, "other %d", n);
                });
            for (std::thread &t : others)
                t.join();
        });
        kt_log_msg(KT_LOG_INFO, 0, "threads", "owner", 1, "owner");
        ASSERT_EQ(g_owner_calls.load(), round) << "the callback was unregistered by other threads' messages";
    }
}

// While the owner's callback runs (the field emptied), a second thread
// registers its own. The owner's restore must leave that registration alone:
// putting the owner's callback back over it would lose the second thread's
// registration and call the owner's callback on the second thread.
std::mutex g_calls_lock;
std::vector<std::pair<DWORD, std::string>> g_owner_seen, g_second_seen;
std::function<void()> g_while_owner_runs;

void owner_cb(int, const char *text)
{
    {
        std::lock_guard<std::mutex> hold(g_calls_lock);
        g_owner_seen.emplace_back(GetCurrentThreadId(), text);
    }
    if (g_while_owner_runs) {
        std::function<void()> f;
        f.swap(g_while_owner_runs);
        f();
    }
}

void second_cb(int, const char *text)
{
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_second_seen.emplace_back(GetCurrentThreadId(), text);
}

TEST_F(LogThreads, RegistrationOnAnotherThreadWhileTheCallbackRunsStands)
{
    ASSERT_EQ(kt_log_init_ex(0, 0, KT_LOG_ALL, nullptr, nullptr, kApp), 0);
    g_owner_seen.clear();
    g_second_seen.clear();
    std::atomic<DWORD> owner{0}, second_id{0};
    std::promise<void> registered, owner_done;
    std::thread second;
    // The body runs on a thread of its own: that thread is the owner.
    with_watchdog(std::chrono::seconds(60), [&] {
        owner = GetCurrentThreadId();
        kt_log_set_callback(owner_cb);
        g_while_owner_runs = [&] {
            second = std::thread([&] {
                second_id = GetCurrentThreadId();
                kt_log_set_callback(second_cb);
                registered.set_value();
                owner_done.get_future().wait();
                kt_log_msg(KT_LOG_INFO, 0, "threads", "second", 2, "from the second thread");
            });
            registered.get_future().wait();
        };
        kt_log_msg(KT_LOG_INFO, 0, "threads", "owner", 1, "owner, first");
        kt_log_msg(KT_LOG_INFO, 0, "threads", "owner", 1, "owner, after");
        owner_done.set_value();
        second.join();
    });
    ASSERT_EQ(g_owner_seen.size(), 1u) << "the owner's callback was called again, on thread "
                                       << (g_owner_seen.size() > 1 ? g_owner_seen[1].first : 0);
    EXPECT_EQ(g_owner_seen[0], std::make_pair(owner.load(), std::string("owner, first")));
    ASSERT_EQ(g_second_seen.size(), 1u) << "the second thread's registration was lost";
    EXPECT_EQ(g_second_seen[0], std::make_pair(second_id.load(), std::string("from the second thread")));
}

}  // namespace
