// Why the signature check or the verified load refused a file, told in the
// terms of the check: from the reason the trust module gives beside its
// result (kt_verify_last_reason), with the file's actual signer and the
// system's text for error codes; the module's records (its errors and
// warnings) for what only they hold.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "kt_result.h"

struct CheckRecord {
    int level;
    std::string text;
};

// The module's text without the trailing blanks and line ends that the
// system's error descriptions bring.
CheckRecord check_record(int level, const char *text);

// A record that ends in an error code ("...: 126", "... failed with
// (-2146762496)") with the system's text in its place.
bool trailing_code(const std::string &text, std::string &head, DWORD &code);

// The system's text for a code; for the trust provider's verdicts that a
// system may have no text for (Wine has none for some), words of our own.
std::wstring trust_error_text(DWORD code);

// text with a trailing error code told in words.
std::wstring with_error_text(const std::string &text);

// The simple display name of the first signer of a file's embedded
// signature, as the system shows it; empty when there is none to read.
std::wstring file_signer(const std::wstring &path);

// "2023-11-14 22:13:20 UTC", or the seconds when no calendar date fits.
std::wstring utc_time(unsigned long long seconds);

// The first record of level (any with 0) whose text begins with start.
const CheckRecord *find_record(const std::vector<CheckRecord> &records, int level, const std::string &start);

// The reason of the last check or verified load (kt_verify_last_reason).
kt_verify_reason last_reason();

// The reason the check (or the load) of path for signer refused: why as the
// module gave it, records what it logged meanwhile; killdate is the one the
// check used.
std::wstring refusal_reason(const kt_verify_reason &why, const std::vector<CheckRecord> &records,
                            const std::wstring &path, const std::wstring &signer, unsigned long long killdate);
