#include "trust_fixture.h"

#include <sstream>

#include "test_support.h"

namespace kt_test {

std::string signed_file(const char *name)
{
    return windows_path((std::string(TRUST_SIGNED) + "/" + name).c_str());
}

Counts &counts()
{
    // The table holds plain function pointers, which carry no state of their own, so the counters
    // meet in this one static object.
    static Counts c;
    return c;
}

bool Counts::balanced() const
{
    // The request counts stay out of this, as a request has no release to pair with. Equality also
    // catches a surplus release: stores 1/2 fails just as 2/1 does.
    return stores == stores_closed && messages == messages_closed && certificates == certificates_freed &&
           admins == admins_released && catalogs == catalogs_released && states == states_closed &&
           chains == chains_freed;
}

std::string Counts::text() const
{
    std::ostringstream s;
    s << "stores " << stores << "/" << stores_closed << ", messages " << messages << "/" << messages_closed
      << ", certificates " << certificates << "/" << certificates_freed << ", catalog admins " << admins << "/"
      << admins_released << ", catalogs " << catalogs << "/" << catalogs_released << ", trust states " << states
      << "/" << states_closed << ", chains " << chains << "/" << chains_freed;
    return s.str();
}

namespace {

const kt_verify_api &real() { return *kt_verify_real_api(); }

LONG WINAPI count_verify(HWND w, GUID *a, LPVOID d)
{
    auto *data = static_cast<WINTRUST_DATA *>(d);
    // Null data is counted as a file request too.
    if (data && data->dwUnionChoice == WTD_CHOICE_CATALOG)
        counts().catalog_requests++;
    else
        counts().file_requests++;
    return real().win_verify_trust(w, a, d);
}

HRESULT WINAPI count_verify_ex(HWND w, GUID *a, WINTRUST_DATA *d)
{
    bool closing = d && d->dwStateAction == WTD_STATEACTION_CLOSE;
    HRESULT hr = real().win_verify_trust_ex(w, a, d);
    if (closing)
        counts().states_closed++;
    else if (d && d->dwStateAction == WTD_STATEACTION_VERIFY)
        counts().states++;
    return hr;
}

BOOL WINAPI count_acquire(HCATADMIN *admin, const GUID *s, DWORD f)
{
    BOOL ok = real().cat_acquire_context(admin, s, f);
    if (ok && *admin)
        counts().admins++;
    return ok;
}

BOOL WINAPI count_release_context(HCATADMIN admin, DWORD f)
{
    // Counted before the real call and regardless of its result, so the tally shows attempts to
    // release.
    counts().admins_released++;
    return real().cat_release_context(admin, f);
}

HCATINFO WINAPI count_enum(HCATADMIN admin, BYTE *h, DWORD n, DWORD f, HCATINFO *prev)
{
    HCATINFO c = real().cat_enum_from_hash(admin, h, n, f, prev);
    if (c)
        counts().catalogs++;
    return c;
}

BOOL WINAPI count_release_catalog(HCATADMIN admin, HCATINFO c, DWORD f)
{
    counts().catalogs_released++;
    return real().cat_release_catalog(admin, c, f);
}

BOOL WINAPI count_query(DWORD t, const void *o, DWORD c, DWORD fmt, DWORD fl, DWORD *enc, DWORD *ct, DWORD *ft,
                        HCERTSTORE *store, HCRYPTMSG *msg, const void **ctx)
{
    BOOL ok = real().query_object(t, o, c, fmt, fl, enc, ct, ft, store, msg, ctx);
    // The store and message outputs are optional, hence the null checks. One call that returns
    // both adds one to each pair.
    if (ok && store && *store)
        counts().stores++;
    if (ok && msg && *msg)
        counts().messages++;
    return ok;
}

BOOL WINAPI count_msg_close(HCRYPTMSG msg)
{
    counts().messages_closed++;
    return real().msg_close(msg);
}

BOOL WINAPI count_close_store(HCERTSTORE store, DWORD f)
{
    counts().stores_closed++;
    return real().close_store(store, f);
}

PCCERT_CONTEXT WINAPI count_find(HCERTSTORE s, DWORD e, DWORD ff, DWORD ft, const void *p, PCCERT_CONTEXT prev)
{
    PCCERT_CONTEXT c = real().find_certificate(s, e, ff, ft, p, prev);
    // The real call frees a non-null prev itself, and that is not counted here, so the pair
    // balances for searches that start from null.
    if (c)
        counts().certificates++;
    return c;
}

BOOL WINAPI count_free_cert(PCCERT_CONTEXT c)
{
    counts().certificates_freed++;
    return real().free_certificate(c);
}

BOOL WINAPI count_get_chain(HCERTCHAINENGINE e, PCCERT_CONTEXT c, LPFILETIME t, HCERTSTORE s, PCERT_CHAIN_PARA p,
                            DWORD f, LPVOID r, PCCERT_CHAIN_CONTEXT *chain)
{
    BOOL ok = real().get_chain(e, c, t, s, p, f, r, chain);
    // Success means a chain was built, not that it is trusted; an untrusted one must be freed as
    // well.
    if (ok && *chain)
        counts().chains++;
    return ok;
}

void WINAPI count_free_chain(PCCERT_CHAIN_CONTEXT chain)
{
    counts().chains_freed++;
    real().free_chain(chain);
}

kt_verify_api make_counting()
{
    // Starting from the real table keeps every entry not replaced below working.
    kt_verify_api api = real();
    api.win_verify_trust = count_verify;
    api.win_verify_trust_ex = count_verify_ex;
    api.cat_acquire_context = count_acquire;
    api.cat_release_context = count_release_context;
    api.cat_enum_from_hash = count_enum;
    api.cat_release_catalog = count_release_catalog;
    api.query_object = count_query;
    api.msg_close = count_msg_close;
    api.close_store = count_close_store;
    api.find_certificate = count_find;
    api.free_certificate = count_free_cert;
    api.get_chain = count_get_chain;
    api.free_chain = count_free_chain;
    return api;
}

const char *level_name(int level)
{
    switch (level) {
    case KT_LOG_ERROR: return "error";
    case KT_LOG_WARN: return "warn";
    case KT_LOG_INFO: return "info";
    case KT_LOG_DEBUG: return "debug";
    case KT_LOG_TRACE: return "trace";
    default: return "?";
    }
}

}  // namespace

const kt_verify_api &counting_api()
{
    // Built on first use, then shared; being const, it has to be copied before entries are
    // swapped.
    static const kt_verify_api api = make_counting();
    return api;
}

void TrustTest::SetUp()
{
    LoggerTest::SetUp();
    counts() = Counts();
    use_api(counting_api());
    use_authorities(nullptr);
    kt_dl_set_api(nullptr);
    ASSERT_EQ(kt_log_init_ex(0, 0, KT_LOG_ALL, nullptr, collect, "trust"), 0);
}

void TrustTest::TearDown()
{
    kt_verify_set_api(nullptr);
    kt_verify_set_settings(nullptr);
    kt_dl_set_api(nullptr);
    LoggerTest::TearDown();
}

void TrustTest::use_api(const kt_verify_api &api)
{
    kt_verify_set_api(&api);
}

void TrustTest::use_authorities(const char *accepted_tsa)
{
    kt_verify_settings maker = *kt_verify_real_settings();
    maker.publisher = TRUST_TEST_PUBLISHER;
    maker.default_killdate = TRUST_TEST_KILLDATE;
    if (accepted_tsa)
        maker.accepted_tsa = accepted_tsa;
    kt_verify_set_settings(&maker);
}

void TrustTest::use_load_library(HMODULE(WINAPI *load)(LPCWSTR path))
{
    // Starts from the real table, not the installed one, so a second call keeps nothing of the
    // first.
    kt_dl_api api = *kt_dl_real_api();
    api.load_library = load;
    kt_dl_set_api(&api);
}

std::vector<std::string> TrustTest::logged() const
{
    std::vector<std::string> out;
    // A KT_LOG_WARN record with text "x" becomes "warn: x"; a level without a name gives "?: x".
    for (const Received &r : received())
        out.push_back(std::string(level_name(r.level)) + ": " + r.text);
    return out;
}

}  // namespace kt_test
