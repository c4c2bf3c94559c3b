// ktverify as the tests run it: its checks held to the fixtures' maker (their
// publisher name and kill date) in place of the build's, set before wmain.
#include "kt_trust_internal.h"

namespace {

struct FixturesMaker {
    FixturesMaker()
    {
        kt_verify_settings maker = *kt_verify_real_settings();
        maker.publisher = TRUST_TEST_PUBLISHER;
        maker.default_killdate = TRUST_TEST_KILLDATE;
        kt_verify_set_settings(&maker);
    }
} g_fixtures_maker;

}  // namespace
