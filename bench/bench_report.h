// What every benchmark shares: the rows of scripts/bench.sh's table, best of
// interleaved rounds with ratios paired by round, and a count of one imported OS call.
//
// A row is one line of standard output, fields separated by tabs:
//   @row  BENCHMARK  CASE  RATE  UNIT  RATIO  AGAINST  TARGET
// RATIO is "-" for a reference, else "r" (our rate over AGAINST's) or
// "t" (our time over AGAINST's) and the number; TARGET is ">=0.95",
// "<=1.50" or "-". bench.sh collects the rows of every program into one
// table and decides the verdicts; everything else a program prints is
// detail shown as it runs.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline void row(const char *benchmark, const std::string &what, double rate, const char *unit)
{
    std::printf("@row\t%s\t%s\t%.6g\t%s\t-\t-\t-\n", benchmark, what.c_str(), rate, unit);
}

// Rate against the reference's: ratio is ours over the reference's rate
// (paired_ratio); target: at least `at_least` of it.
inline void row_rate(const char *benchmark, const std::string &what, double rate, const char *unit,
                     const std::string &against, double ratio, double at_least)
{
    std::printf("@row\t%s\t%s\t%.6g\t%s\tr%.3f\t%s\t", benchmark, what.c_str(), rate, unit, ratio,
                against.c_str());
    if (at_least > 0)
        std::printf(">=%.2f\n", at_least);
    else
        std::printf("-\n");
}

// Time against the reference's time: ratio is ours over the reference's
// rate, as for row_rate, shown as time; target: at most `at_most` times it.
inline void row_time(const char *benchmark, const std::string &what, double rate, const char *unit,
                     const std::string &against, double ratio, double at_most)
{
    std::printf("@row\t%s\t%s\t%.6g\t%s\tt%.3f\t%s\t", benchmark, what.c_str(), rate, unit, 1.0 / ratio,
                against.c_str());
    if (at_most > 0)
        std::printf("<=%.2f\n", at_most);
    else
        std::printf("-\n");
}

// Our rate over the reference's, from rates measured in the same rounds:
// the median of each round's own ratio. Under Wine the cost of a wineserver
// round trip drifts by several times over seconds, which moves both cases
// of a round alike; the best rates of the two may come from rounds far
// apart, so their ratio carries the drift.
inline double paired_ratio(const std::vector<double> &ours, const std::vector<double> &reference)
{
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < reference.size(); i++)
        if (ours[i] > 0 && reference[i] > 0)
            r.push_back(ours[i] / reference[i]);
    if (r.empty())
        return 0;
    std::sort(r.begin(), r.end());
    const size_t n = r.size();
    return n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
}

// Runs every case once per round, in turn, and keeps each round's rates:
// a case's rate is its best (background noise only ever slows a run), a
// ratio between cases is paired by round (paired_ratio). A case returns its
// rate, or a negative value when it failed; the best of a case that failed
// once is negative.
class Rounds {
public:
    int add(std::function<double()> run)
    {
        runs_.push_back(std::move(run));
        rates_.emplace_back();
        return int(runs_.size()) - 1;
    }
    bool run(int rounds)
    {
        for (int r = 0; r < rounds; r++)
            for (size_t i = 0; i < runs_.size(); i++) {
                // Alternate the order, so that no case always follows the same one.
                size_t k = r % 2 ? runs_.size() - 1 - i : i;
                rates_[k].push_back(runs_[k]());
            }
        for (size_t i = 0; i < runs_.size(); i++)
            if (best(int(i)) <= 0)
                return false;
        return true;
    }
    double best(int i) const
    {
        const std::vector<double> &v = rates_[size_t(i)];
        if (v.empty() || *std::min_element(v.begin(), v.end()) < 0)
            return -1;
        return *std::max_element(v.begin(), v.end());
    }
    double ratio(int ours, int reference) const { return paired_ratio(rates_[size_t(ours)], rates_[size_t(reference)]); }

private:
    std::vector<std::function<double()>> runs_;
    std::vector<std::vector<double>> rates_;
};

// Counts the calls that this program's own code (and the static libraries
// linked into it) makes to one imported function, by swapping its entry in
// the program's import table for a counting one while the object lives.
// The count tells a baseline how often to make the same call; it is never
// in place while anything is timed.
class ImportCount {
public:
    ImportCount(const char *dll, const char *name, void *counting) : slot_(find(dll, name))
    {
        if (slot_) {
            original_ = *slot_;
            set(counting);
        }
    }
    ~ImportCount()
    {
        if (slot_)
            set(original_);
    }
    ImportCount(const ImportCount &) = delete;
    ImportCount &operator=(const ImportCount &) = delete;

    bool ok() const { return slot_ != nullptr; }
    void *original() const { return original_; }

private:
    static void **find(const char *dll, const char *name)
    {
        auto *base = reinterpret_cast<unsigned char *>(GetModuleHandleW(nullptr));
        auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
        auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (!dir.VirtualAddress)
            return nullptr;
        for (auto *imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); imp->Name; imp++) {
            if (_stricmp(reinterpret_cast<char *>(base + imp->Name), dll) != 0 || !imp->OriginalFirstThunk)
                continue;
            auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
            auto *slots = reinterpret_cast<void **>(base + imp->FirstThunk);
            for (; names->u1.AddressOfData; names++, slots++) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                auto *by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<char *>(by_name->Name), name) == 0)
                    return slots;
            }
        }
        return nullptr;
    }
    void set(void *value)
    {
        DWORD was;
        if (VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &was)) {
            *slot_ = value;
            VirtualProtect(slot_, sizeof *slot_, was, &was);
        }
    }

    void **slot_;
    void *original_ = nullptr;
};

// This program's calls to WaitForSingleObject (the takings of a mutex)
// while the object lives.
class WaitCount {
public:
    WaitCount() : import_("kernel32.dll", "WaitForSingleObject", reinterpret_cast<void *>(counting))
    {
        next() = import_.original();
        count() = 0;
    }
    bool ok() const { return import_.ok(); }
    long calls() const { return count(); }

private:
    static DWORD WINAPI counting(HANDLE h, DWORD ms)
    {
        InterlockedIncrement(&count());
        return reinterpret_cast<decltype(&WaitForSingleObject)>(next())(h, ms);
    }
    static volatile LONG &count()
    {
        static volatile LONG c;
        return c;
    }
    static void *&next()
    {
        static void *n;
        return n;
    }
    ImportCount import_;
};

}  // namespace bench
