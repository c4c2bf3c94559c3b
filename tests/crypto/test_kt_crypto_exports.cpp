// The set-up's check of the crypto library it builds names, in check_dll,
// every function the back ends bind: for each row of a binding table its
// name, or its alias where the row has one (the 3.0 library exports only the
// alias), and no name that no row asks for. A row added to a table without
// the set-up knowing of it would otherwise pass set-up and fail at binding.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kt_crypto_internal.h"
#include "test_support.h"

namespace {

// The words of the list that check_dll's loop runs over; empty when the
// loop is not found.
std::set<std::string> setup_names(const std::string &script)
{
    size_t function = script.find("check_dll() {");
    size_t loop = script.find("for name in ", function);
    size_t end = script.find("; do", loop);
    if (function == std::string::npos || loop == std::string::npos || end == std::string::npos)
        return {};
    std::istringstream words(script.substr(loop + 12, end - loop - 12));
    std::set<std::string> out;
    for (std::string w; words >> w;)
        if (w != "\\")
            out.insert(w);
    return out;
}

std::string joined(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += " " + n;
    return out;
}

TEST(SetupExports, TheSetupRequiresWhatTheBindingTablesLookUpInThe30Library)
{
    std::string script = kt_test::read_file(kt_test::windows_path(SETUP_SCRIPT));
    ASSERT_FALSE(script.empty()) << SETUP_SCRIPT;
    std::set<std::string> listed = setup_names(script);
    ASSERT_FALSE(listed.empty()) << "no name list in check_dll";

    std::set<std::string> wanted;
    for (const kt_openssl_binding *b : {&kt_crypt_openssl_binding, &kt_code_openssl_binding,
                                        &kt_random_openssl_binding, &kt_acrypt_openssl_binding}) {
        ASSERT_GT(b->count, 0u) << b->file;
        for (unsigned int i = 0; i < b->count; i++) {
            const kt_openssl_symbol &s = b->symbols[i];
            wanted.insert(s.alias ? s.alias : s.name);
        }
    }

    std::set<std::string> unlisted, unbound;
    for (const std::string &n : wanted)
        if (!listed.count(n))
            unlisted.insert(n);
    for (const std::string &n : listed)
        if (!wanted.count(n))
            unbound.insert(n);
    EXPECT_TRUE(unlisted.empty()) << "bound but not checked by setup.sh:" << joined(unlisted);
    EXPECT_TRUE(unbound.empty()) << "checked by setup.sh but bound by no table:" << joined(unbound);
}

}  // namespace
