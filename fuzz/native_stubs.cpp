/*
 * Log calls append formatted records to one unlocked, process-wide list, which TakeNativeLog hands
 * over and empties, while a call to one of the file operations aborts the process by name.
 */
#include "native_stubs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "StoragePath.h"
#include "kt_log.h"

namespace {

std::vector<NativeLogRecord> g_log;

// Being noreturn lets the int file functions below end without a return statement.
[[noreturn]] void not_native(const char *what)
{
    std::fprintf(stderr, "%s is not part of the native build\n", what);
    std::abort();
}

}  // namespace

std::vector<NativeLogRecord> TakeNativeLog() { return std::exchange(g_log, {}); }

std::string StoragePath::GetPostureFilePath(std::string fileName)
{
    return "C:\\ProgramData\\Corvex\\Corvex Tidelink Wayfarer\\Pelora Posture\\" + fileName;
}

extern "C" {

void kt_log_msg(int level, unsigned char, const char *, const char *, int line, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    // n leaves out the terminator: for "%d" with 208, n is 3 and the second pass gets size 4, its
    // zero landing on the string's own. A negative n logs an empty text.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    va_end(args);
    g_log.push_back({level, line, std::move(text)});
}

int kt_file_exists(const char *) { not_native("kt_file_exists"); }
int kt_file_size(const char *) { not_native("kt_file_size"); }
int kt_file_open(const char *, int, int) { not_native("kt_file_open"); }
int kt_file_read(int, void *, unsigned int) { not_native("kt_file_read"); }
void kt_file_close(int) { not_native("kt_file_close"); }

}  // extern "C"
