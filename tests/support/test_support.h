// Shared helpers for the tests that run under Wine.
#pragma once

#include <string>
#include <vector>

namespace kt_test {

// A fresh directory under the prefix's temporary folder, removed with all
// its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "\\" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

bool write_file(const std::string &path, const std::string &content);
// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Its size, 64-bit; 0 when there is no such file.
unsigned long long file_size(const std::string &path);
// Lines of a text file as written on disk, split at "\r\n".
std::vector<std::string> read_lines(const std::string &path);
// Removes a file or a directory tree; true when nothing is left.
bool remove_tree(const std::string &path);

// The Windows path Wine gives a Unix path (the build hands the tests Unix
// paths; Wine maps the Unix root to drive Z:).
std::string windows_path(const char *unix_path);
std::wstring windows_path_w(const char *unix_path);

// A wide string in the ANSI code page, as the library's narrow texts are;
// a null pointer gives "".
std::string ansi(const wchar_t *w);

// A program run to its end (bounded by timeout_ms, then ended) with its
// standard output and error on one pipe.
struct ProgramRun {
    bool started = false;             // CreateProcessW succeeded
    unsigned long exit_code = 0xFFFFFFFF;
    std::string output;               // as written, CR LF and all
};
ProgramRun run_program(const std::wstring &command_line, unsigned long timeout_ms = 60000);

}  // namespace kt_test
