// Text of the command-line tools. Arguments arrive in UTF-16 (wmain); the
// support library's interface takes strings in the ANSI code page; output
// goes to a console in UTF-16 and to a file or pipe in UTF-8, so that a name
// in any script is shown whole.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// ANSI text (what the support library gives back) in UTF-16.
inline std::wstring from_ansi(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0)
        return std::wstring(s.begin(), s.end());
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// UTF-16 in the ANSI code page, refused unless every character has its own
// exact form there: a best fit ("?" or a look-alike letter) would name
// another file or another signer.
inline bool to_ansi(const std::wstring &w, std::string &out)
{
    out.clear();
    if (w.empty())
        return true;
    // The UTF-8 code page takes neither the flag nor the default-character
    // report; the round trip below decides for it.
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL *report = utf8 ? nullptr : &lossy;
    int n = WideCharToMultiByte(CP_ACP, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, report);
    if (n <= 0 || lossy)
        return false;
    std::string a(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_ACP, flags, w.data(), static_cast<int>(w.size()), &a[0], n, nullptr, report) != n ||
        lossy || from_ansi(a) != w)
        return false;
    out = a;
    return true;
}

// "the path "X" has characters that the ANSI code page (1252) cannot
// express, and the support library takes paths only in that code page"
inline std::wstring not_in_ansi(const wchar_t *what, const std::wstring &value)
{
    return std::wstring(L"the ") + what + L" \"" + value + L"\" has characters that the ANSI code page (" +
           std::to_wstring(GetACP()) + L") cannot express, and the support library takes " + what +
           L"s only in that code page";
}

inline std::string to_utf8(const std::wstring &w)
{
    if (w.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// Writes text to stdout or stderr: WriteConsoleW on a console, UTF-8
// through the C stream (which ends lines in CRLF) otherwise.
inline void put(FILE *stream, const std::wstring &text)
{
    std::fflush(stream);
    HANDLE h = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode)) {
        DWORD written = 0;
        WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::string u = to_utf8(text);
    std::fwrite(u.data(), 1, u.size(), stream);
    std::fflush(stream);
}

inline void put_line(FILE *stream, const std::wstring &text)
{
    put(stream, text + L"\n");
}

// A system message text with its inserts ("%1" to "%99", each with an
// optional "!format!") filled from the call's own arguments: inserts[0] for
// %1 and so on. An insert with no argument is left out together with the
// blank before it, so that no "%1" reaches the user. %n is a line break
// (a blank here, the text is one line), %% a percent sign, %0 the end.
inline std::wstring fill_inserts(const std::wstring &text, const std::vector<std::wstring> &inserts)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        wchar_t c = text[i + 1];
        if (c == L'0')
            break;
        if (c < L'1' || c > L'9') {
            out += c == L'n' ? L' ' : c;  // %n, %%, %. and the like
            ++i;
            continue;
        }
        size_t j = i + 1;
        unsigned number = 0;
        while (j < text.size() && j < i + 3 && text[j] >= L'0' && text[j] <= L'9')
            number = number * 10 + (text[j++] - L'0');
        if (j < text.size() && text[j] == L'!') {
            size_t end = text.find(L'!', j + 1);
            j = end == std::wstring::npos ? text.size() : end + 1;
        }
        if (number <= inserts.size()) {
            out += inserts[number - 1];
        } else {
            while (!out.empty() && out.back() == L' ')
                out.pop_back();
            if (out.empty())
                while (j < text.size() && text[j] == L' ')
                    ++j;
        }
        i = j - 1;
    }
    return out;
}

// The system's description of an error code, its inserts filled from
// INSERTS (or left out), without its final period; empty when it has none.
inline std::wstring system_message(DWORD code, const std::vector<std::wstring> &inserts = {})
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring w = text ? fill_inserts(text, inserts) : L"";
    if (text)
        LocalFree(text);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return w;
}

// "error 126", and an HRESULT in hexadecimal: "0x800B0100".
inline std::wstring error_number(DWORD code)
{
    wchar_t number[24];
    if (code & 0x80000000u)
        std::swprintf(number, 24, L"0x%08lX", static_cast<unsigned long>(code));
    else
        std::swprintf(number, 24, L"error %lu", static_cast<unsigned long>(code));
    return number;
}

// "The specified module could not be found (error 126)"; the number alone
// when the system has no text for it.
inline std::wstring system_text(DWORD code, const std::vector<std::wstring> &inserts = {})
{
    std::wstring text = system_message(code, inserts);
    return text.empty() ? error_number(code) : text + L" (" + error_number(code) + L")";
}
