// Shared by the signature and loader tests: the signed fixtures, a logger
// whose callback collects every level, and a table of the WinTrust and
// Crypt32 calls that passes each call on to the real one while it counts
// what was opened and released.
#pragma once

#include <string>
#include <vector>

#include "kt_trust_internal.h"
#include "log_fixture.h"

namespace kt_test {

// Windows path of a file made by make_fixtures.sh.
std::string signed_file(const char *name);

// What was acquired and released through the counting table.
struct Counts {
    int stores = 0, stores_closed = 0;
    int messages = 0, messages_closed = 0;
    int certificates = 0, certificates_freed = 0;
    int admins = 0, admins_released = 0;
    int catalogs = 0, catalogs_released = 0;
    int states = 0, states_closed = 0;
    int chains = 0, chains_freed = 0;
    int file_requests = 0, catalog_requests = 0;
    // Every acquisition has its release.
    bool balanced() const;
    std::string text() const;
};
Counts &counts();

// The counting table (real calls underneath); tests copy it and swap
// entries for fakes.
const kt_verify_api &counting_api();

class TrustTest : public LoggerTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Installs api.
    void use_api(const kt_verify_api &api);
    // Holds the checks to the fixtures' maker (their publisher name and kill
    // date) in place of the build's, accepting the time-stamping authorities
    // named (the build's when NULL).
    void use_authorities(const char *accepted_tsa);
    // Installs load in place of LoadLibraryW.
    void use_load_library(HMODULE(WINAPI *load)(LPCWSTR path));
    // What reached the callback since SetUp, as "level: text".
    std::vector<std::string> logged() const;
};

}  // namespace kt_test
