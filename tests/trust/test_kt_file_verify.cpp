// Signature verification against libraries signed at test time, through the
// real WinTrust and Crypt32 under Wine, and through a swapped table of those
// calls for the answers Wine never gives.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <utility>
#include <string>
#include <vector>

#include "test_support.h"
#include "trust_fixture.h"

using kt_test::counts;
using kt_test::counting_api;
using kt_test::signed_file;

namespace {

const char kMaker[] = TRUST_TEST_PUBLISHER;
const unsigned long long kKill = TRUST_TEST_KILLDATE;
const char kMicrosoft[] = "Microsoft Corporation";
const char kStranger[] = "tpelora stranger";
// Codes as the messages print them, as unsigned decimals: 2148204800 is 0x800B0100 and 2148098064
// is 0x80096010.
const std::string kNoSignature = "2148204800";  // TRUST_E_NOSIGNATURE
const std::string kBadDigest = "2148098064";    // TRUST_E_BAD_DIGEST

std::string verifying(const std::string &p, const std::string &s, int type = 1)
{
    return "trace: verifying file signature: file = [" + p + "], signer = [" + s + "], type = [" +
           std::to_string(type) + "]";
}
std::string by_file_checks(const std::string &p, const std::string &s)
{
    // Two messages in one string, with the line feed already between them. joined() puts the same
    // line feed between entries, so the result equals a log with two separate messages.
    return "trace: checking signature by file (" + p + ")\ntrace: checking signer by file (" + p + "):(" + s + ")";
}
std::string fallback(const std::string &p) { return "warn: Falling back to old method to get timestamp for (" + p + ")"; }
std::string trust_failed(const std::string &p, const std::string &code)
{
    return "debug: unable to verify trust for [" + p + "]: " + code;
}
std::string unverified(const std::string &p) { return "error: unable to verify file signature: (" + p + ")"; }
std::string expired(const std::string &p) { return "error: timestamp expired for file: (" + p + ")."; }
const std::string kByFile = "trace: file signature verified by file.";

// Messages joined by line feeds, each placeholder "@" replaced by the path.
std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += (out.empty() ? "" : "\n") + l;
    return out;
}

FILETIME unix_to_filetime(unsigned long long seconds)
{
    // A FILETIME counts units of 100 ns from 1601, and 11644473600 seconds lie between 1601 and
    // 1970. So 0 gives 116444736000000000. The product must fit in 64 bits, so a value such as
    // ULLONG_MAX cannot be passed.
    unsigned long long t = (seconds + 11644473600ULL) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)t;
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}

class FileVerify : public kt_test::TrustTest {};

// ---------------------------------------------------------------------------
// Real signed files.

struct RealCase {
    // Also becomes part of the test's name, with other characters than letters and digits
    // replaced, so two rows must still differ after that.
    const char *name;
    const char *file;
    const char *signer;
    int type;
    // In seconds since 1970. A stamp equal to it is accepted and an earlier one is refused.
    unsigned long long killdate;
    int result;
    // Messages after "verifying ..."; "@" stands for the file's path, "$" for
    // the signer.
    std::vector<std::string> after;
};

// gtest finds this overload through the argument's namespace and prints the row's name in a
// failure instead of the bytes of the structure.
void PrintTo(const RealCase &c, std::ostream *os) { *os << c.name; }

// Fills in the path for each "@", then the signer for each "$". Each search starts again at the
// front, so a path containing "@" or a signer containing "$" would keep the loop going for ever,
// and a "$" in the path would be taken for the signer.
std::string expand(std::string s, const std::string &path, const std::string &signer)
{
    for (size_t at; (at = s.find('@')) != std::string::npos;)
        s.replace(at, 1, path);
    for (size_t at; (at = s.find('$')) != std::string::npos;)
        s.replace(at, 1, signer);
    return s;
}

const std::string kChecks = "trace: checking signature by file (@)\ntrace: checking signer by file (@):($)";
const std::string kFallback = "warn: Falling back to old method to get timestamp for (@)";
const std::string kNotVerified = "debug: counter-signature not verified (@)";
const std::string kNoStamp = "error: unable to get timestamp from file: (@)";
const std::string kLegacy = "debug: time stamp used: legacy counter-signature (@)";
const std::string kToken = "debug: time stamp used: RFC 3161 token (@)";
const std::string kExpired = "error: timestamp expired for file: (@).";
const std::string kNotTimeValid = "debug: signer's certificate chain not trusted (0x00000001)";

const RealCase kRealCases[] = {
    {"maker, stamped a second before the kill date", "maker_before.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kLegacy, "error: timestamp expired for file: (@)."}},
    {"maker, stamped at the kill date", "maker_at.dll", kMaker, 1, kKill, 0, {kChecks, kByFile, kFallback, kLegacy}},
    {"maker, stamped a second after the kill date", "maker_after.dll", kMaker, 1, kKill, 0,
     {kChecks, kByFile, kFallback, kLegacy}},
    {"maker, kill date 0", "maker_before.dll", kMaker, 1, 0, 0, {kChecks, kByFile, kFallback, kLegacy}},
    {"maker, kill date at the end of time", "maker_after.dll", kMaker, 1, ULLONG_MAX, -1,
     {kChecks, kByFile, kFallback, kLegacy, "error: timestamp expired for file: (@)."}},
    // Counted from 1970, not wrapped round to a time after every kill date.
    {"maker, stamped in 1969", "maker_1969.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kLegacy, "error: timestamp expired for file: (@)."}},
    {"maker, no counter-signature", "maker_nostamp.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, "error: unable to get timestamp from file: (@)"}},
    {"maker, counter-signature without signing time", "maker_notime.dll", kMaker, 1, 1, -1,
     {kChecks, kByFile, kFallback, kLegacy, "error: timestamp expired for file: (@)."}},
    // Stamped a second before the kill date, then its time moved past it.
    {"maker, counter-signature re-timed after signing", "maker_retimed.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"maker, stamped by a certificate not for time stamps", "maker_wrongtsa.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    // The genuine stamp of maker_before.dll replaced without the signer's key
    // (forge_stamp.py) by one an hour after the kill date: by the trusted
    // time-stamping certificate, which counts, and by others, which do not.
    {"maker, re-stamped by the trusted time-stamping certificate", "restamped.dll", kMaker, 1, kKill, 0,
     {kChecks, kByFile, kFallback, kLegacy}},
    {"forged stamp, certificate under a self-made root", "forged_selfroot.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged stamp, certificate's issuer absent", "forged_noissuer.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged stamp, self-signed certificate", "forged_selfsigned.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged stamp, certificate expired at the stamp's time", "forged_expired.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged stamp, CA certificate for time stamps", "forged_ca.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged stamp, certificate under an intermediate for server authentication only", "forged_server_ca.dll",
     kMaker, 1, kKill, -1, {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged stamp, SHA-1 throughout under a self-made root", "forged_sha1.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    // Made by the trusted certificate, the later time first.
    {"two signing-time attributes", "forged_twotimes.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"one signing-time attribute with two values", "forged_twovalues.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    // Only the first counter-signature is read: the genuine one behind it
    // does not rescue the file.
    {"forged counter-signature ahead of the genuine one", "forged_ahead.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged counter-signature ahead of the genuine one, kill date 0", "forged_ahead.dll", kMaker, 1, 0, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    // The signing certificate was valid for a year around the kill date and
    // has expired since: its chain counts as of the verified stamp, else now.
    {"certificate expired since, stamped while valid", "expired_stamped.dll", kMaker, 1, kKill, 0,
     {kChecks, kByFile, kFallback, kLegacy}},
    {"certificate expired since, no stamp", "expired_nostamp.dll", kMaker, 1, kKill, -1,
     {kChecks, kNotTimeValid, "error: unable to verify file signature: (@)"}},
    {"certificate expired since, stamp forged", "expired_forged.dll", kMaker, 1, kKill, -1,
     {kChecks, kNotTimeValid, "error: unable to verify file signature: (@)"}},
    {"unsigned", "unsigned.dll", kMaker, 1, kKill, -1,
     {"trace: checking signature by file (@)", "debug: unable to verify trust for [@]: " + kNoSignature,
      "error: unable to verify file signature: (@)"}},
    {"signed, then altered", "altered.dll", kMaker, 1, kKill, -1,
     {"trace: checking signature by file (@)", "debug: unable to verify trust for [@]: " + kBadDigest,
      "error: unable to verify file signature: (@)"}},
    {"stranger's signature, maker expected", "stranger.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signer comparison failed", "error: unable to verify file signature: (@)"}},
    {"stranger's signature, stranger expected: no kill date", "stranger.dll", kStranger, 1, ULLONG_MAX, 0,
     {kChecks, kByFile}},
    {"name differing in letter case only", "case.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signer comparison failed", "error: unable to verify file signature: (@)"}},
    // Its first letter is the full-width form, which the ANSI code page's
    // best fit turns into the publisher's own.
    {"name that only looks like the publisher's", "lookalike.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signer comparison failed", "error: unable to verify file signature: (@)"}},
    {"certificate without a display name", "noname.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: CertGetNameString failed with (0)", "error: unable to verify file signature: (@)"}},
    {"unsupported signature type", "maker_at.dll", kMaker, 2, kKill, -1,
     {"debug: unsupported signature type", "error: unable to verify file signature: (@)"}},
    {"empty expected signer", "maker_at.dll", "", 1, kKill, -1,
     {"debug: invalid input", "debug: invalid input", "error: unable to verify file signature: (@)"}},
    // Attacks on what is taken for the maker's, each with what refuses it.
    // The maker's signature with other code's signed content: Wine checks
    // the file against the content and the signer over its attributes, not
    // the attributes' digest against the content.
    {"maker's signature moved onto other code", "transplanted.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signed content does not match the signer's digest",
      "error: unable to verify file signature: (@)"}},
    {"signed, then a byte of a section changed", "altered_section.dll", kMaker, 1, kKill, -1,
     {"trace: checking signature by file (@)", "debug: unable to verify trust for [@]: " + kBadDigest,
      "error: unable to verify file signature: (@)"}},
    {"publisher's name, then an embedded NUL and more", "nul_name.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signer name has an embedded NUL", "error: unable to verify file signature: (@)"}},
    {"publisher's name as the first of two common names", "two_names.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signer name is not the subject's one (2 found)",
      "error: unable to verify file signature: (@)"}},
    // CERT_TRUST_IS_NOT_VALID_FOR_USAGE: Wine's chain engine does not
    // intersect usages along the chain.
    {"under an intermediate for server authentication only", "server_only_ca.dll", kMaker, 1, kKill, -1,
     {kChecks, "debug: signer's certificate chain not trusted (0x00000010)",
      "error: unable to verify file signature: (@)"}},
    {"under an intermediate without usages", "plain_ca.dll", kMaker, 1, kKill, 0, {kChecks, kByFile, kFallback, kLegacy}},
    // Stamped in 2030: no usable time, and the signer's chain is judged now.
    {"stamp in the future", "stamp_future.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"stamp before the signer's certificate was valid", "stamp_before_cert.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"stamp of a second trusted authority, no authority named", "maker_tsa2.dll", kMaker, 1, kKill, 0,
     {kChecks, kByFile, kFallback, kLegacy}},
    // RFC 3161 tokens: read only when there is no legacy counter-signature,
    // checked as strictly; forged ones rewrite only unsigned bytes.
    {"token a second before the kill date", "token_before.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kToken, kExpired}},
    {"token at the kill date", "token_at.dll", kMaker, 1, kKill, 0, {kChecks, kByFile, kFallback, kToken}},
    {"token a second after the kill date", "token_after.dll", kMaker, 1, kKill, 0,
     {kChecks, kByFile, kFallback, kToken}},
    {"token with a SHA-1 imprint", "token_sha1.dll", kMaker, 1, kKill, 0, {kChecks, kByFile, kFallback, kToken}},
    {"both kinds, the legacy one before the kill date", "both_legacy_before.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kLegacy, kExpired}},
    {"both kinds, the legacy one at the kill date", "both_legacy_at.dll", kMaker, 1, kKill, 0,
     {kChecks, kByFile, kFallback, kLegacy}},
    {"forged token, self-made authority", "token_selfroot.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, imprint of another signature", "token_other_imprint.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, genTime edited, signature left", "token_retimed.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, CA certificate", "token_ca.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, code-signing certificate", "token_codesign.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, time-stamping usage not critical", "token_noncritical.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, two common names", "token_two_names.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token, its signature value changed", "token_bad_signature.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"token in the future", "token_future.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"forged token ahead of a genuine one", "token_forged_first.dll", kMaker, 1, kKill, -1,
     {kChecks, kByFile, kFallback, kNotVerified, kNoStamp}},
    {"unsigned, Microsoft Corporation expected: no catalog under Wine", "unsigned.dll", kMicrosoft, 1, kKill, -1,
     {"trace: checking signature by file (@)", "debug: unable to verify trust for [@]: " + kNoSignature,
      "debug: checking signature by catalog (@)", "error: unable to verify file signature: (@)"}},
};

// With the authorities named, a stamp of any other trusted authority has no
// usable time: each fixture's stamp counts only under the settings that name
// its authority, by its certificate's SHA-256 thumbprint (either case) or its
// issuer (whole).
TEST_F(FileVerify, StampsOnlyFromTheAuthoritiesNamed)
{
    // Text files made by make_fixtures.sh.
    std::string thumb = kt_test::read_file(signed_file("tsa.sha256"));
    std::string issuer2 = kt_test::read_file(signed_file("tsa2_issuer.txt"));
    ASSERT_EQ(thumb.size(), 64u);
    ASSERT_FALSE(issuer2.empty());
    std::string lower = thumb;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    struct {
        const char *name;
        std::string authorities;
        int first, second;
    } cases[] = {
        {"none named: any trusted authority", "", 0, 0},
        {"the first's thumbprint", thumb, 0, -1},
        {"the first's thumbprint in lower case, after another name", "CN=nobody; " + lower, 0, -1},
        {"the second's issuer", issuer2, -1, 0},
        {"both", thumb + ";" + issuer2, 0, 0},
        {"a name that only begins with the second's issuer", issuer2 + " x", -1, -1},
        {"the thumbprint cut short", thumb.substr(0, 63), -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        use_authorities(c.authorities.c_str());
        for (auto [file, want] : {std::make_pair("maker_at.dll", c.first), std::make_pair("token_at.dll", c.first),
                                  std::make_pair("maker_tsa2.dll", c.second)}) {
            kt_test::received().clear();
            std::string path = signed_file(file);
            EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), want) << file;
            if (want != 0) {
                EXPECT_NE(joined(logged()).find("debug: counter-signature not verified (" + path + ")"),
                          std::string::npos)
                    << joined(logged());
            }
        }
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

class RealFiles : public kt_test::TrustTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealFiles, ResultMessagesAndReleases)
{
    const RealCase &c = GetParam();
    std::string path = signed_file(c.file);
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), c.signer, c.type, c.killdate), c.result);

    // The opening message gives the type as it was passed, even the unsupported 2, because it is
    // logged before the type is checked.
    std::vector<std::string> want = {verifying(path, c.signer, c.type)};
    for (const std::string &m : c.after)
        want.push_back(expand(m, path, c.signer));
    EXPECT_EQ(joined(logged()), joined(want));
    // Checked for refused files too: a path that returns early must still release each store,
    // message and certificate it opened.
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

INSTANTIATE_TEST_SUITE_P(Trust, RealFiles, ::testing::ValuesIn(kRealCases),
                         [](const ::testing::TestParamInfo<RealCase> &i) {
                             std::string n;
                             // gtest takes only letters, digits and underscores in these names, so
                             // "maker, kill date 0" becomes "maker__kill_date_0". The cast keeps
                             // isalnum from getting a negative value, for which it is undefined.
                             for (const char *p = i.param.name; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST_F(FileVerify, RefusedFileCanBeVerifiedAgain)
{
    std::string before = signed_file("maker_before.dll"), at = signed_file("maker_at.dll");
    // Two rounds of a refused and an accepted file in one process: a handle or result kept from
    // the first round would change the second.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(kt_file_verify_with_killdate(before.c_str(), kMaker, 1, kKill), -1);
        EXPECT_EQ(kt_file_verify_with_killdate(at.c_str(), kMaker, 1, kKill), 0);
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

BOOL WINAPI query_denied(DWORD, const void *, DWORD, DWORD, DWORD, DWORD *, DWORD *, DWORD *, HCERTSTORE *, HCRYPTMSG *,
                         const void **)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// The reason beside the result: one for each way a real file is refused,
// the one a tool reports when a check meets several (a file refused by its
// own signature is then tried by catalog), and the trust provider's error or
// the chain's status where the reason names one.
TEST_F(FileVerify, ReasonBesideTheResult)
{
    struct {
        const char *file;
        const char *signer;
        unsigned long long killdate;
        int result, code;
        unsigned long detail;
    } cases[] = {
        {"maker_at.dll", kMaker, kKill, 0, KT_VERIFY_OK, 0},
        {"maker_before.dll", kMaker, kKill, -1, KT_VERIFY_KILL_DATE, 0},
        {"maker_nostamp.dll", kMaker, kKill, -1, KT_VERIFY_NO_STAMP, 0},
        {"unsigned.dll", kMaker, kKill, -1, KT_VERIFY_SIGNATURE, 0x800B0100UL},
        {"altered.dll", kMaker, kKill, -1, KT_VERIFY_SIGNATURE, 0x80096010UL},
        {"unsigned.dll", kMicrosoft, kKill, -1, KT_VERIFY_SIGNATURE, 0x800B0100UL},
        {"transplanted.dll", kMaker, kKill, -1, KT_VERIFY_CONTENT, 0},
        {"stranger.dll", kMaker, kKill, -1, KT_VERIFY_SIGNER_NAME, 0},
        {"lookalike.dll", kMaker, kKill, -1, KT_VERIFY_SIGNER_NAME, 0},
        {"nul_name.dll", kMaker, kKill, -1, KT_VERIFY_SIGNER_NUL, 0},
        {"two_names.dll", kMaker, kKill, -1, KT_VERIFY_SIGNER_NAMES, 0},
        {"expired_nostamp.dll", kMaker, kKill, -1, KT_VERIFY_CHAIN, CERT_TRUST_IS_NOT_TIME_VALID},
        {"maker_at.dll", "", kKill, -1, KT_VERIFY_BAD_INPUT, 0},
    };
    for (const auto &c : cases) {
        std::string path = signed_file(c.file);
        SCOPED_TRACE(std::string(c.file) + " for \"" + c.signer + "\"");
        kt_verify_reason before = {-1, 1, "stale"};
        kt_verify_publish(&before);
        EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), c.signer, 1, c.killdate), c.result);
        kt_verify_reason why = {-1, 1, "unset"};
        kt_verify_last_reason(&why);
        EXPECT_EQ(why.code, c.code);
        EXPECT_EQ(why.detail, c.detail);
        EXPECT_EQ(why.call, nullptr);
    }
    // A step that cannot read the signer names the call and its error.
    kt_verify_api api = counting_api();
    api.query_object = query_denied;
    use_api(api);
    std::string path = signed_file("stranger.dll");
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), -1);
    kt_verify_reason why;
    kt_verify_last_reason(&why);
    EXPECT_EQ(why.code, KT_VERIFY_UNREADABLE);
    EXPECT_EQ(why.detail, (unsigned long)ERROR_ACCESS_DENIED);
    EXPECT_STREQ(why.call, "CryptQueryObject");
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(FileVerify, BuiltInKillDate)
{
    EXPECT_EQ(kt_file_verify_default_killdate(), kKill);
    EXPECT_STREQ(kt_file_verify_publisher(), kMaker);
    // No kill date is passed here, so the default has to give the same split as kKill does: the
    // stamp at the date passes and the one a second earlier does not.
    EXPECT_EQ(kt_file_verify(signed_file("maker_at.dll").c_str(), kMaker, KT_SIG_TYPE_AUTHENTICODE), 0);
    EXPECT_EQ(kt_file_verify(signed_file("maker_before.dll").c_str(), kMaker, KT_SIG_TYPE_AUTHENTICODE), -1);
}

TEST_F(FileVerify, InvalidInput)
{
    std::string path = signed_file("maker_at.dll");
    EXPECT_EQ(kt_file_verify_with_killdate(nullptr, kMaker, 1, 0), -1);
    EXPECT_EQ(kt_file_verify_with_killdate("", kMaker, 1, 0), -1);
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), nullptr, 1, 0), -1);
    EXPECT_EQ(kt_file_verify(nullptr, kMaker, 1), -1);
    // Four calls and four messages: null or empty input is refused before the "verifying" line, so
    // nothing tries to print a null string.
    EXPECT_EQ(joined(logged()), "debug: invalid input\ndebug: invalid input\ndebug: invalid input\ndebug: invalid input");
    EXPECT_EQ(counts().file_requests, 0);
}

TEST_F(FileVerify, MissingFile)
{
    std::string path = signed_file("no_such.dll");
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, 0), -1);
    std::vector<std::string> got = logged();
    ASSERT_EQ(got.size(), 4u) << joined(got);
    EXPECT_EQ(got[1], "trace: checking signature by file (" + path + ")");
    // rfind with start position 0 is a test for a prefix. The error code after the path is left
    // open.
    EXPECT_EQ(got[2].rfind("debug: unable to verify trust for [" + path + "]: ", 0), 0u) << got[2];
    EXPECT_EQ(got[3], unverified(path));
}

// The steps on their own, with the messages of their failures.
TEST_F(FileVerify, StepsRefuseBadInput)
{
    std::string path = signed_file("maker_at.dll");
    const char *p = path.c_str();
    // The calls run while the table is being initialised. Initialisers in braces are evaluated
    // from left to right, so the log holds the messages in row order and can be compared with the
    // list built from the same rows.
    struct {
        int result;
        const char *message;
    } cases[] = {
        {verify_by_file(nullptr, kMaker, 1), "debug: invalid input"},
        {verify_by_file(p, "", 1), "debug: invalid input"},
        {verify_by_catalog("", kMicrosoft, 1), "debug: invalid input"},
        {verify_by_catalog(p, nullptr, 1), "debug: invalid input"},
        {check_signature_by_file("", 1), "debug: invalid input"},
        {check_signature_by_file(p, 0), "debug: unsupported signature type"},
        {check_signature_by_catalog(nullptr, 1), "debug: invalid input"},
        {check_signature_by_catalog(p, -1), "debug: unsupported signature type"},
        {check_signer_by_file(p, nullptr, 1), "debug: invalid input"},
        {check_signer_by_file(p, kMaker, 3), "debug: unsupported signature type"},
        {check_signer_by_catalog(nullptr, kMicrosoft, 1), "debug: invalid input"},
        {check_signer_by_catalog(p, kMicrosoft, 2), "debug: unsupported signature type"},
        {GetTimestampFromFileSignatureByOID(nullptr, nullptr), "debug: invalid input"},
    };
    std::vector<std::string> want;
    for (const auto &c : cases) {
        // Only the sign is checked, since what the steps have in common is that a failure is
        // negative.
        EXPECT_LT(c.result, 0) << c.message;
        want.push_back(c.message);
    }
    EXPECT_EQ(joined(logged()), joined(want));
    // Bad arguments are refused before a trust request is made or a store or catalog context is
    // opened.
    EXPECT_EQ(counts().file_requests + counts().catalog_requests + counts().stores + counts().admins, 0);
}

TEST_F(FileVerify, CatalogOnlyForMicrosoftCorporation)
{
    std::string path = signed_file("unsigned.dll");
    // Called directly, without the check by file before it. The second call differs from the
    // accepted name in letter case only. Both are refused without a message and without acquiring
    // a catalog context.
    EXPECT_EQ(verify_by_catalog(path.c_str(), kMaker, 1), -1);
    EXPECT_EQ(verify_by_catalog(path.c_str(), "microsoft corporation", 1), -1);
    EXPECT_TRUE(logged().empty()) << joined(logged());
    EXPECT_EQ(counts().admins, 0);
}

TEST_F(FileVerify, SignedMessageFailures)
{
    std::string path = signed_file("unsigned.dll");
    // A value that no step writes, so that the check below shows a failure leaves the caller's
    // variable alone.
    unsigned long long stamp = 77;
    EXPECT_EQ(check_signer_by_file(path.c_str(), kMaker, 1), -1);
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(path.c_str(), &stamp), -1);
    EXPECT_EQ(stamp, 77u);
    std::vector<std::string> got = logged();
    ASSERT_EQ(got.size(), 3u) << joined(got);
    EXPECT_EQ(got[0], "trace: checking signer by file (" + path + "):(" + kMaker + ")");
    EXPECT_EQ(got[1].rfind("debug: CryptQueryObject failed with (", 0), 0u) << got[1];
    // Both steps open the signed message by the same call, so an unsigned file makes them fail
    // with the same message and code.
    EXPECT_EQ(got[2], got[1]);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(FileVerify, FallbackReadsTheCounterSignature)
{
    unsigned long long stamp = 1;
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(signed_file("maker_at.dll").c_str(), &stamp), 0);
    EXPECT_EQ(stamp, kKill);
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(signed_file("maker_after.dll").c_str(), &stamp), 0);
    EXPECT_EQ(stamp, kKill + 1);
    stamp = 1;
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(signed_file("maker_notime.dll").c_str(), &stamp), 0);
    EXPECT_EQ(stamp, 0u);
    stamp = 1;
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(signed_file("maker_1969.dll").c_str(), &stamp), 0);
    EXPECT_EQ(stamp, 0u);
    stamp = 1;
    EXPECT_LT(GetTimestampFromFileSignatureByOID(signed_file("maker_nostamp.dll").c_str(), &stamp), 0);
    EXPECT_EQ(stamp, 1u);
    std::vector<std::string> want;
    for (const char *f : {"maker_at.dll", "maker_after.dll", "maker_notime.dll", "maker_1969.dll"})
        want.push_back("debug: time stamp used: legacy counter-signature (" + signed_file(f) + ")");
    EXPECT_EQ(joined(logged()), joined(want));
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// Without a legacy counter-signature the fallback reads the first RFC 3161
// token: its genTime, counted in UTC.
TEST_F(FileVerify, FallbackReadsTheToken)
{
    unsigned long long stamp = 1;
    for (auto [file, when] : {std::make_pair("token_at.dll", kKill), std::make_pair("token_after.dll", kKill + 1),
                              std::make_pair("token_before.dll", kKill - 1)}) {
        EXPECT_EQ(GetTimestampFromFileSignatureByOID(signed_file(file).c_str(), &stamp), 0) << file;
        EXPECT_EQ(stamp, when) << file;
    }
    stamp = 1;
    EXPECT_LT(GetTimestampFromFileSignatureByOID(signed_file("token_retimed.dll").c_str(), &stamp), 0);
    EXPECT_EQ(stamp, 1u);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(FileVerify, PrimaryMethodRefusesUnsignedFile)
{
    std::string path = signed_file("unsigned.dll");
    unsigned long long stamp = 0;
    EXPECT_EQ(GetTimestampFromFileSignature(path.c_str(), &stamp), -1);
    EXPECT_EQ(joined(logged()), "error: unable to verify trust for [" + path + "]: " + kNoSignature);
    // The verify request leaves a provider state that only a close request frees, so both numbers
    // must agree even though the verification failed.
    EXPECT_EQ(counts().states, counts().states_closed);
}

TEST(FiletimeToUnix, SecondsSince1970)
{
    // Times before 1970 give 0, and fractions of a second are dropped: 9999999 units are one short
    // of a second and still give 0. The last row is the largest FILETIME: 1844674407370 whole
    // seconds since 1601, less 11644473600, gives 1833029933770.
    struct {
        unsigned long long filetime;
        unsigned long long unix_time;
    } cases[] = {
        {116444736000000000ULL, 0},                      // 1970-01-01
        {116444736000000000ULL + 9999999ULL, 0},         // cut, not rounded
        {116444736000000000ULL + 10000000ULL, 1},
        {(1700000000ULL + 11644473600ULL) * 10000000ULL, 1700000000ULL},
        {0, 0},                                          // 1601: before 1970, not a wrapped huge value
        {116444736000000000ULL - 10000000ULL, 0},        // 1969-12-31 23:59:59
        {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL / 10000000ULL - 11644473600ULL},
    };
    for (const auto &c : cases) {
        FILETIME ft;
        // A FILETIME is two 32-bit halves, so the value is split by cast and shift instead of
        // being copied over the structure.
        ft.dwLowDateTime = (DWORD)c.filetime;
        ft.dwHighDateTime = (DWORD)(c.filetime >> 32);
        EXPECT_EQ(filetime_to_unix(&ft), c.unix_time) << c.filetime;
    }
}

// ---------------------------------------------------------------------------
// The primary time-stamp method, which finds no counter-signer under Wine:
// the provider's signer is the real one with a counter-signer added.

FILETIME g_counter_time;
// Global because signer_with_counter_signer returns pointers into them, which the caller reads
// after the function has returned. Each call overwrites them, so they serve one verification at a
// time.
CRYPT_PROVIDER_SGNR g_signer_copy, g_counter_signer;
CRYPT_PROVIDER_CERT g_counter_cert;
// Non-zero makes the matching provider call return null, so that a test can reach the failure of
// each step separately.
int g_no_prov_data, g_no_signer;
// What the provider says of its counter-signer: its verification result and
// its certificate (none, the time-stamping one or the maker's code-signing
// one, taken from a signed fixture's certificates).
DWORD g_counter_error;
// Borrowed, not owned: the fixture or the test that made the context frees it, and must clear this
// pointer or set it anew first.
PCCERT_CONTEXT g_counter_certificate;

// A certificate of a signed fixture's bag, by subject.
PCCERT_CONTEXT fixture_certificate(const char *subject, const char *fixture = "maker_at.dll")
{
    std::wstring file = kt_test::windows_path_w((std::string(TRUST_SIGNED) + "/" + fixture).c_str());
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    DWORD enc, content, format;
    // Reads the signature embedded in the file and opens both a certificate store and a message.
    // Null on failure, which the callers check before they rely on the certificate.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &enc, &content, &format, &store, &msg, nullptr))
        return nullptr;
    // Gives the first certificate whose subject contains the text. The context holds a reference
    // of its own, so it stays valid after the store is closed with flags 0, and the caller must
    // free it.
    PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                  CERT_FIND_SUBJECT_STR_A, subject, nullptr);
    CertCloseStore(store, 0);
    CryptMsgClose(msg);
    return c;
}

CRYPT_PROVIDER_SGNR *WINAPI signer_with_counter_signer(CRYPT_PROVIDER_DATA *d, DWORD s, BOOL cs, DWORD ci)
{
    if (g_no_signer)
        return nullptr;
    // The real signer is asked for first, so that everything except the counter-signer is genuine.
    CRYPT_PROVIDER_SGNR *real = kt_verify_real_api()->prov_signer_from_chain(d, s, cs, ci);
    if (!real)
        return nullptr;
    // A copy is changed and not the provider's own structure, which belongs to the provider's
    // state and is freed with it.
    g_signer_copy = *real;
    memset(&g_counter_signer, 0, sizeof g_counter_signer);
    g_counter_signer.cbStruct = sizeof g_counter_signer;
    // The time the primary method takes as the time stamp; the tests set it on either side of the
    // kill date.
    g_counter_signer.sftVerifyAsOf = g_counter_time;
    g_counter_signer.dwError = g_counter_error;
    // Without a certificate the chain stays as memset left it, with count 0 and a null pointer,
    // which is the "no certificate" row of the test below.
    if (g_counter_certificate) {
        memset(&g_counter_cert, 0, sizeof g_counter_cert);
        g_counter_cert.cbStruct = sizeof g_counter_cert;
        g_counter_cert.pCert = g_counter_certificate;
        g_counter_signer.csCertChain = 1;
        g_counter_signer.pasCertChain = &g_counter_cert;
    }
    g_signer_copy.csCounterSigners = 1;
    g_signer_copy.pasCounterSigners = &g_counter_signer;
    return &g_signer_copy;
}

CRYPT_PROVIDER_DATA *WINAPI maybe_no_prov_data(HANDLE state)
{
    return g_no_prov_data ? nullptr : kt_verify_real_api()->prov_data_from_state(state);
}

class PrimaryTimestamp : public kt_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        g_no_prov_data = g_no_signer = 0;
        g_counter_error = 0;
        // Each test starts from a counter-signer that counts: no error and the time-stamping
        // certificate. A test then spoils one thing.
        g_counter_certificate = tsa_;
        // A failed assertion ends SetUp and gtest skips the test body, so a fixture that cannot be
        // read shows up here and not as a refusal that some row expects.
        ASSERT_NE(tsa_, nullptr);
        ASSERT_NE(maker_, nullptr);
        kt_verify_api api = counting_api();
        api.prov_signer_from_chain = signer_with_counter_signer;
        api.prov_data_from_state = maybe_no_prov_data;
        use_api(api);
    }
    void TearDown() override
    {
        TrustTest::TearDown();
        // Cleared before the contexts are freed, so that the global never points to a freed
        // certificate.
        g_counter_certificate = nullptr;
        CertFreeCertificateContext(tsa_);
        CertFreeCertificateContext(maker_);
    }
    // Fetched while the fixture object is built, before SetUp, and by direct Crypt32 calls that
    // bypass the counting table. They therefore do not upset balanced().
    PCCERT_CONTEXT tsa_ = fixture_certificate("tpelora test time stamps");
    PCCERT_CONTEXT maker_ = fixture_certificate(TRUST_TEST_PUBLISHER);
};

// The provider's counter-signer counts only when the provider verified it and
// its certificate is an end entity for time stamps that chains to a trusted
// root at the stamp's time. One it refused stays refused: the fallback, which
// would find the file's genuine stamp at the kill date, is not asked.
TEST_F(PrimaryTimestamp, CounterSignerMustVerifyAndChainToATrustedRoot)
{
    std::string path = signed_file("maker_at.dll");
    // A second after the kill date, so the time itself would pass and each refusal must come from
    // the counter-signer or its certificate.
    g_counter_time = unix_to_filetime(kKill + 1);
    // The subject asked for is the same four times; the fixture decides which certificate comes
    // back.
    PCCERT_CONTEXT self_made = fixture_certificate("tpelora test time stamps", "forged_selfroot.dll");
    PCCERT_CONTEXT ca = fixture_certificate("tpelora test time stamps", "forged_ca.dll");
    PCCERT_CONTEXT expired = fixture_certificate("tpelora test time stamps", "forged_expired.dll");
    PCCERT_CONTEXT lost = fixture_certificate("tpelora test time stamps", "forged_noissuer.dll");
    struct {
        const char *name;
        DWORD error;
        PCCERT_CONTEXT cert;
        int result;
    } rows[] = {
        {"verified, time-stamping certificate", 0, tsa_, 0},
        {"counter-signature failed to verify", (DWORD)TRUST_E_BAD_DIGEST, tsa_, -1},
        {"code-signing certificate", 0, maker_, -1},
        {"no certificate", 0, nullptr, -1},
        {"certificate under a self-made root", 0, self_made, -1},
        {"CA certificate", 0, ca, -1},
        {"certificate expired at the stamp's time", 0, expired, -1},
        {"certificate whose issuer is absent", 0, lost, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        kt_test::received().clear();
        g_counter_error = r.error;
        g_counter_certificate = r.cert;
        // Removes the previous row's counter-signer, so that nothing of it is left to be read
        // should the hook not run for this row.
        memset(&g_counter_signer, 0, sizeof g_counter_signer);
        EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), r.result);
        std::vector<std::string> want = {verifying(path, kMaker), by_file_checks(path, kMaker), kByFile};
        // Neither branch expects the "Falling back" warning. The accepted row logs the provider's
        // stamp, kKill + 1, which differs from the file's own stamp at kKill and so shows which of
        // the two was used.
        if (r.result == 0) {
            want.push_back("debug: timestamp for (" + path + ") - " + std::to_string(kKill + 1));
        } else {
            want.push_back("debug: counter-signature not verified (" + path + ")");
            want.push_back("error: unable to get timestamp from file: (" + path + ")");
        }
        EXPECT_EQ(joined(logged()), joined(want));
    }
    // The last row left its certificate here, and that is about to be freed.
    g_counter_certificate = nullptr;
    for (PCCERT_CONTEXT c : {self_made, ca, expired, lost}) {
        // Matters for the rows above: a certificate that could not be fetched would be null, and
        // its row would be refused as "no certificate" while seeming to pass.
        EXPECT_NE(c, nullptr);
        CertFreeCertificateContext(c);
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// The provider's counter-signer's time counts only when it is not ahead of
// the clock by more than a day (the allowance for a slow clock) and, when
// the build names the authorities it accepts, the stamp is one of theirs.
TEST_F(PrimaryTimestamp, TimeMustBeUsableAndFromAnAcceptedAuthority)
{
    std::string path = signed_file("maker_at.dll");
    unsigned long long now = (unsigned long long)time(nullptr);
    struct {
        const char *name;
        unsigned long long when;
        const char *authorities;
        int result;
    } rows[] = {
        {"an hour ahead, within the allowance", now + 3600, "", 0},
        {"two days ahead", now + 2 * 86400, "", -1},
        {"in 2030", 1893456000ULL, "", -1},
        {"its certificate's issuer named", kKill + 1, "CN=tpelora trust test root", 0},
        {"only another authority named", kKill + 1, "CN=tpelora second stamp authority", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        kt_test::received().clear();
        g_counter_time = unix_to_filetime(r.when);
        kt_verify_api api = counting_api();
        api.prov_signer_from_chain = signer_with_counter_signer;
        use_api(api);
        use_authorities(r.authorities);
        EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), r.result);
        std::vector<std::string> want = {verifying(path, kMaker), by_file_checks(path, kMaker), kByFile};
        if (r.result == 0) {
            want.push_back("debug: timestamp for (" + path + ") - " + std::to_string(r.when));
        } else {
            want.push_back("debug: counter-signature not verified (" + path + ")");
            want.push_back("error: unable to get timestamp from file: (" + path + ")");
        }
        EXPECT_EQ(joined(logged()), joined(want));
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// The test runs with the clock east of UTC (see CMakeLists.txt): counting
// the counter-signer's time in local time would move it hours later and
// accept the stamp a second before the kill date.
TEST_F(PrimaryTimestamp, CountsInUtc)
{
    FILETIME utc = unix_to_filetime(kKill), local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // In UTC both times are equal and a mix-up of local time and UTC could not show, so the test
    // fails there instead of passing without proving anything.
    ASSERT_NE(CompareFileTime(&utc, &local), 0) << "the test needs a time zone other than UTC";

    // This file has no counter-signature of its own, so an accepted row can only have used the
    // time given by the hook.
    std::string path = signed_file("maker_nostamp.dll");
    struct {
        unsigned long long stamp;
        int result;
    } cases[] = {{kKill - 1, -1}, {kKill, 0}, {kKill + 1, 0}};
    for (const auto &c : cases) {
        kt_test::received().clear();
        g_counter_time = unix_to_filetime(c.stamp);
        EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), c.result) << c.stamp;
        std::vector<std::string> want = {verifying(path, kMaker), by_file_checks(path, kMaker), kByFile,
                                         "debug: timestamp for (" + path + ") - " + std::to_string(c.stamp)};
        if (c.result != 0)
            want.push_back(expired(path));
        EXPECT_EQ(joined(logged()), joined(want));
    }
    // One provider state for each of the three rows, since the counts are not reset between them.
    EXPECT_EQ(counts().states, 3);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(PrimaryTimestamp, ProviderFailuresFallBackAndCloseTheState)
{
    std::string path = signed_file("maker_at.dll");
    g_counter_time = unix_to_filetime(0);  // would be refused if it were read
    struct {
        int *flag;
        std::string message;
    } cases[] = {
        {&g_no_prov_data, "error: unable to get Data using WTHelperProvDataFromStateData for [" + path + "]"},
        {&g_no_signer, "error: unable to get signer from chain for [" + path + "]"},
    };
    for (const auto &c : cases) {
        kt_test::received().clear();
        counts() = kt_test::Counts();
        *c.flag = 1;
        EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), 0);
        *c.flag = 0;
        EXPECT_EQ(joined(logged()), joined({verifying(path, kMaker), by_file_checks(path, kMaker), kByFile, c.message,
                                            fallback(path),
                                            "debug: time stamp used: legacy counter-signature (" + path + ")"}));
        EXPECT_EQ(counts().states, 1);
        EXPECT_TRUE(counts().balanced()) << counts().text();
    }
}

// Only its address is used, as a state handle that the real provider never issued. A close request
// for it must therefore not be passed on to the real call.
int g_state_token;
int g_closed_with_token;

HRESULT WINAPI verify_fails_leaving_state(HWND, GUID *, WINTRUST_DATA *d)
{
    // Fails the verification but leaves a state handle behind, as a provider may. The close
    // request that should follow is recognised by that handle, and a close with any other handle
    // is not counted.
    if (d->dwStateAction == WTD_STATEACTION_VERIFY) {
        d->hWVTStateData = &g_state_token;
        SetLastError((DWORD)TRUST_E_NOSIGNATURE);
        return TRUST_E_NOSIGNATURE;
    }
    if (d->dwStateAction == WTD_STATEACTION_CLOSE && d->hWVTStateData == &g_state_token)
        g_closed_with_token++;
    d->hWVTStateData = nullptr;
    return 0;
}

TEST_F(PrimaryTimestamp, StateLeftByAFailedVerificationIsClosed)
{
    kt_verify_api api = counting_api();
    api.win_verify_trust_ex = verify_fails_leaving_state;
    use_api(api);
    g_closed_with_token = 0;
    std::string path = signed_file("maker_at.dll");
    unsigned long long stamp = 5;
    EXPECT_EQ(GetTimestampFromFileSignature(path.c_str(), &stamp), -1);
    EXPECT_EQ(stamp, 5u);
    // Exactly one close with the handle left behind: none would leak the state, and two would free
    // it twice.
    EXPECT_EQ(g_closed_with_token, 1);
    EXPECT_EQ(joined(logged()), "error: unable to verify trust for [" + path + "]: " + kNoSignature);
}

// ---------------------------------------------------------------------------
// The signer's own chain: WinVerifyTrust under Wine accepts a SHA-256 signer
// under any root, the check through Crypt32 does not.

// The same file is accepted once its root is trusted: ktverify.trusted_root,
// in processes of their own, as Wine's chain engine reads the Root store once
// per process.
TEST_F(FileVerify, SignerMustChainToATrustedRoot)
{
    // Named exactly as the publisher, stamped after the kill date by the
    // trusted time-stamping certificate, under a root of its own.
    std::string path = signed_file("other_root.dll");
    // 0x00000020 is CERT_TRUST_IS_UNTRUSTED_ROOT. Both "checking" lines appear and no comparison
    // failure does, so the signature and the name passed and the chain alone refuses the file.
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, kKill), -1);
    EXPECT_EQ(joined(logged()),
              joined({verifying(path, kMaker), by_file_checks(path, kMaker),
                      "debug: signer's certificate chain not trusted (0x00000020)", unverified(path)}));
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// ---------------------------------------------------------------------------
// The order of the releases that go through the table.

std::vector<std::string> g_released;
BOOL WINAPI released_certificate(PCCERT_CONTEXT c)
{
    // Noted before the call is passed to the counting table, so one test can check the order of
    // the releases and their balance together.
    g_released.push_back("certificate");
    return counting_api().free_certificate(c);
}
BOOL WINAPI released_store(HCERTSTORE s, DWORD f)
{
    // A close with flags gets a different name, so a changed flag breaks the expected list
    // although the order is still right.
    g_released.push_back(f ? "store with flags" : "store");
    return counting_api().close_store(s, f);
}
BOOL WINAPI released_message(HCRYPTMSG m)
{
    g_released.push_back("message");
    return counting_api().msg_close(m);
}
BOOL WINAPI released_admin(HCATADMIN a, DWORD f)
{
    g_released.push_back("admin");
    return counting_api().cat_release_context(a, f);
}

kt_verify_api recording(kt_verify_api api)
{
    // Empties the list and replaces the four release calls of the table it was given. The wrappers
    // pass on to the counting table whatever that table was, so the releases are counted even when
    // it is the real one.
    g_released.clear();
    api.free_certificate = released_certificate;
    api.close_store = released_store;
    api.msg_close = released_message;
    api.cat_release_context = released_admin;
    return api;
}

TEST_F(FileVerify, SignedMessageReleasedInOrder)
{
    std::string path = signed_file("maker_at.dll");
    use_api(recording(counting_api()));
    EXPECT_EQ(check_signer_by_file(path.c_str(), kMaker, 1), 0);
    // For the time stamp (its time is the signer's chain's): the signer's
    // certificate, whose validity the stamp's time must lie in, and the
    // stamp's; then the signer's found for the name.
    EXPECT_EQ(joined(g_released), "certificate\ncertificate\ncertificate\nstore\nmessage");
    g_released.clear();
    EXPECT_EQ(check_signer_by_file(path.c_str(), kStranger, 1), -1);
    EXPECT_EQ(joined(g_released), "certificate\nstore\nmessage");
    g_released.clear();
    unsigned long long stamp = 0;
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(path.c_str(), &stamp), 0);
    // The signer's and the counter-signer's certificates, found to verify
    // the counter-signature.
    EXPECT_EQ(joined(g_released), "certificate\ncertificate\nstore\nmessage");
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// ---------------------------------------------------------------------------
// Catalogs: Wine installs none, so the database lookup and the catalog's
// trust answer are stand-ins; the catalog file is a real signed message.

std::wstring g_catalog_path;
std::string g_hash_hex;
// What catalog_trust was last asked: the member tag, the member's path and the catalog's path,
// copied for the checks after the call.
std::wstring g_seen_tag, g_seen_member, g_seen_catalog;
HWND g_seen_window;
DWORD g_seen_version;
LONG g_catalog_answer;
// Only its address is used, as the catalog handle. The hooks that receive it back check for it, so
// a mixed-up handle shows.
int g_catalog_token;

BOOL WINAPI hash_recorded(HANDLE file, DWORD *size, BYTE *hash, DWORD flags)
{
    BOOL ok = kt_verify_real_api()->cat_calc_hash(file, size, hash, flags);
    // The hash is calculated in two calls, the first with a null buffer to learn the size. Only
    // the call that fills the buffer is recorded.
    if (ok && hash) {
        static const char hex[] = "0123456789ABCDEF";
        g_hash_hex.clear();
        for (DWORD i = 0; i < *size; i++) {
            // High four bits first, so the byte 0xA7 becomes "A7".
            g_hash_hex += hex[hash[i] >> 4];
            g_hash_hex += hex[hash[i] & 15];
        }
    }
    return ok;
}

HCATINFO WINAPI catalog_found(HCATADMIN, BYTE *, DWORD, DWORD, HCATINFO *prev)
{
    // A null prev means the search starts from the beginning, so the first catalog found is the
    // one used.
    EXPECT_EQ(prev, nullptr);
    // Counted by hand because no real lookup takes place; catalog_released counts the other side,
    // and balanced() compares them.
    counts().catalogs++;
    return (HCATINFO)&g_catalog_token;
}

BOOL WINAPI catalog_info(HCATINFO c, CATALOG_INFO *info, DWORD)
{
    EXPECT_EQ(c, (HCATINFO)&g_catalog_token);
    // A shorter path is padded with zeros and so terminated. The last element is never written, so
    // a path that fills the rest relies on the caller having cleared it.
    wcsncpy(info->wszCatalogFile, g_catalog_path.c_str(), MAX_PATH - 1);
    return TRUE;
}

BOOL WINAPI catalog_released(HCATADMIN, HCATINFO c, DWORD)
{
    EXPECT_EQ(c, (HCATINFO)&g_catalog_token);
    counts().catalogs_released++;
    return TRUE;
}

LONG WINAPI catalog_trust(HWND w, GUID *a, LPVOID d)
{
    auto *data = static_cast<WINTRUST_DATA *>(d);
    // pCatalog shares a union with pFile, so it may be read for a catalog request only. Other
    // requests get the real answer, which lets an unsigned file fail by file first.
    if (data->dwUnionChoice != WTD_CHOICE_CATALOG)
        return counting_api().win_verify_trust(w, a, d);
    counts().catalog_requests++;
    g_seen_window = w;
    g_seen_version = data->pCatalog->dwCatalogVersion;
    // Copied into strings, since the pointers in the request belong to the caller and need not
    // outlive the call.
    g_seen_tag = data->pCatalog->pcwszMemberTag;
    g_seen_member = data->pCatalog->pcwszMemberFilePath;
    g_seen_catalog = data->pCatalog->pcwszCatalogFilePath;
    // The answer is set as the last error as well as returned, so both agree whichever of them a
    // message is made from.
    SetLastError((DWORD)g_catalog_answer);
    return g_catalog_answer;
}

class Catalog : public kt_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        // 0 accepts the catalog. A test that wants a refusal sets another answer after this.
        g_catalog_answer = 0;
        g_hash_hex.clear();
        g_seen_tag.clear();
        // A real signed message on disk: only the lookup and the trust answer are replaced, while
        // the catalog's signer is still read from this file by Crypt32.
        g_catalog_path = kt_test::windows_path_w((std::string(TRUST_SIGNED) + "/catalog_msg.cat").c_str());
        use_api(catalog_api());
    }
    // The counting table with a catalog that lists every file.
    static kt_verify_api catalog_api()
    {
        // Returned by value, so a test can replace further entries before it hands the table to
        // use_api. Acquiring the catalog context still goes through the counting table.
        kt_verify_api api = counting_api();
        api.cat_calc_hash = hash_recorded;
        api.cat_enum_from_hash = catalog_found;
        api.cat_info_from_context = catalog_info;
        api.cat_release_catalog = catalog_released;
        api.win_verify_trust = catalog_trust;
        return api;
    }
};

TEST_F(Catalog, AcceptedByCatalogWithoutTimeStamp)
{
    std::string path = signed_file("unsigned.dll");
    std::string catalog = signed_file("catalog_msg.cat");
    // With ULLONG_MAX any stamp would count as expired, so acceptance shows that a file verified
    // by catalog is not held to the kill date.
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMicrosoft, 1, ULLONG_MAX), 0);
    EXPECT_EQ(joined(logged()),
              joined({verifying(path, kMicrosoft), "trace: checking signature by file (" + path + ")",
                      trust_failed(path, kNoSignature), "debug: checking signature by catalog (" + path + ")",
                      "trace: checking signer by catalog (" + catalog + "):(" + kMicrosoft + ")",
                      "debug: file signature verified by catalog."}));
    // The request: the file's hash as upper-case hexadecimal, the member's
    // path, the catalog found, no window.
    ASSERT_EQ(g_hash_hex.size(), 40u);
    // The forty digits are the 20 bytes of a SHA-1 hash. They are ASCII, so widening them one by
    // one is exact.
    EXPECT_EQ(g_seen_tag, std::wstring(g_hash_hex.begin(), g_hash_hex.end()));
    EXPECT_EQ(g_seen_member, kt_test::windows_path_w((std::string(TRUST_SIGNED) + "/unsigned.dll").c_str()));
    EXPECT_EQ(g_seen_catalog, g_catalog_path);
    EXPECT_EQ(g_seen_window, nullptr);
    EXPECT_EQ(g_seen_version, 0u);
    EXPECT_EQ(counts().states, 0);  // no time stamp read
    // Two lookups for one verification: the signature step finds the catalog and releases it, and
    // the signer step looks it up again.
    EXPECT_EQ(counts().catalogs, 2);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(Catalog, CatalogTrustRefused)
{
    g_catalog_answer = TRUST_E_BAD_DIGEST;
    std::string path = signed_file("unsigned.dll");
    // Kill date 0 rules out the time as the cause. The expected log has no "checking signer by
    // catalog" line, because a catalog that is not accepted is not asked for its signer.
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMicrosoft, 1, 0), -1);
    EXPECT_EQ(joined(logged()),
              joined({verifying(path, kMicrosoft), "trace: checking signature by file (" + path + ")",
                      trust_failed(path, kNoSignature), "debug: checking signature by catalog (" + path + ")",
                      trust_failed(path, kBadDigest), unverified(path)}));
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// The catalog's signer is judged by its organisation: a stranger's, and a
// certificate whose common name alone is "Microsoft Corporation", are refused.
TEST_F(Catalog, CatalogSignedBySomeoneElse)
{
    for (const char *file : {"stranger_msg.cat", "catalog_cn_msg.cat"}) {
        SCOPED_TRACE(file);
        kt_test::received().clear();
        // Set after SetUp chose the accepted catalog. The trust answer stays 0, so only the signer
        // of this file can cause the refusal.
        g_catalog_path = kt_test::windows_path_w((std::string(TRUST_SIGNED) + "/" + file).c_str());
        std::string path = signed_file("unsigned.dll");
        std::string catalog = signed_file(file);
        EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMicrosoft, 1, 0), -1);
        EXPECT_EQ(joined(logged()),
                  joined({verifying(path, kMicrosoft), "trace: checking signature by file (" + path + ")",
                          trust_failed(path, kNoSignature), "debug: checking signature by catalog (" + path + ")",
                          "trace: checking signer by catalog (" + catalog + "):(" + kMicrosoft + ")",
                          "debug: signer comparison failed", unverified(path)}));
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// Every setting of the trust requests, as the calls receive them.
struct SeenRequest {
    // One trust request as it was received. The WINTRUST_DATA is a shallow copy whose pointers may
    // be stale once the call returns, so what matters behind pFile is taken out at once into
    // file_info_plain and path.
    HWND window;
    WINTRUST_DATA data;
    bool file_info_plain; // path given, no handle, no known subject
    std::wstring path;
};
std::vector<SeenRequest> g_requests;
std::string g_sharing;      // what another open of the file could do while hashed
std::string g_sharing_path; // the file hashed: a copy no other test opens

void record_request(HWND w, const WINTRUST_DATA *d)
{
    SeenRequest r{w, *d, false, L""};
    // pFile is one member of a union and is valid only when the choice says file; a catalog
    // request keeps an empty path.
    if (d->dwUnionChoice == WTD_CHOICE_FILE && d->pFile) {
        r.file_info_plain = d->pFile->cbStruct == sizeof(WINTRUST_FILE_INFO) && !d->pFile->hFile &&
                            !d->pFile->pgKnownSubject;
        r.path = d->pFile->pcwszFilePath ? d->pFile->pcwszFilePath : L"";
    }
    g_requests.push_back(r);
}

LONG WINAPI trust_recorded(HWND w, GUID *a, LPVOID d)
{
    // Recorded before the call, because the provider may fill in fields of the request while it
    // works.
    record_request(w, static_cast<WINTRUST_DATA *>(d));
    return catalog_trust(w, a, d);
}

HRESULT WINAPI trust_ex_recorded(HWND w, GUID *a, WINTRUST_DATA *d)
{
    record_request(w, d);
    return counting_api().win_verify_trust_ex(w, a, d);
}

BOOL WINAPI hash_checks_sharing(HANDLE file, DWORD *size, BYTE *hash, DWORD flags)
{
    // Only the size query comes here, so the sharing is tried once for each hash, while the file
    // under test is open. A later hash replaces the string, so the test sees the last one.
    if (!hash) {
        const std::string &path = g_sharing_path;
        g_sharing.clear();
        // One letter for each access in this order, read, write, delete: "yyn" would mean that a
        // delete is refused. These opens share everything themselves, so a refusal comes from the
        // handle being hashed.
        for (DWORD access : {(DWORD)GENERIC_READ, (DWORD)GENERIC_WRITE, (DWORD)DELETE}) {
            HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            g_sharing += h != INVALID_HANDLE_VALUE ? "y" : "n";
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
    }
    return hash_recorded(file, size, hash, flags);
}

// The requests' settings, each of which a changed constant would break: the
// window, no user interface, no revocation checks (in both fields), the
// union choice, the state action, no policy or SIP data, no URL or UI
// context, a file given by its path alone; and the catalog's file opened
// sharing read, write and delete.
TEST_F(Catalog, RequestSettings)
{
    g_requests.clear();
    kt_verify_api api = catalog_api();
    api.cat_calc_hash = hash_checks_sharing;
    api.win_verify_trust = trust_recorded;
    api.win_verify_trust_ex = trust_ex_recorded;
    use_api(api);
    // Tests running beside this one may hold the shared fixture open with
    // less sharing, so the file hashed is a copy of its own.
    std::string unsigned_dll = signed_file("unsigned.request_settings.dll"), maker = signed_file("maker_at.dll");
    // FALSE lets the copy overwrite one left by an earlier run that did not get as far as deleting
    // it.
    ASSERT_TRUE(CopyFileA(signed_file("unsigned.dll").c_str(), unsigned_dll.c_str(), FALSE));
    g_sharing_path = unsigned_dll;
    // The copy is unsigned, so this call makes a file request that fails and then a catalog
    // request that passes. The next call makes a file request and the two requests of the time
    // stamp. These are the five rows below, in order.
    EXPECT_EQ(kt_file_verify_with_killdate(unsigned_dll.c_str(), kMicrosoft, 1, 0), 0);
    EXPECT_EQ(kt_file_verify_with_killdate(maker.c_str(), kMaker, 1, kKill), 0);
    // Deleted before the assertion on the number of requests, which could end the test and leave
    // the copy among the fixtures.
    EXPECT_TRUE(DeleteFileA(unsigned_dll.c_str()));
    EXPECT_EQ(g_sharing, "yyy");

    struct Want {
        const char *name;
        HWND window;
        DWORD choice, state_action;
        std::string path; // file requests
    } want[] = {
        {"signature by file", (HWND)INVALID_HANDLE_VALUE, WTD_CHOICE_FILE, 0, unsigned_dll},
        {"signature by catalog", nullptr, WTD_CHOICE_CATALOG, 0, ""},
        {"signature by file", (HWND)INVALID_HANDLE_VALUE, WTD_CHOICE_FILE, 0, maker},
        {"time stamp", (HWND)INVALID_HANDLE_VALUE, WTD_CHOICE_FILE, WTD_STATEACTION_VERIFY, maker},
        {"time stamp closed", (HWND)INVALID_HANDLE_VALUE, WTD_CHOICE_FILE, WTD_STATEACTION_CLOSE, maker},
    };
    // Must end the test on a mismatch, because the loop uses the index of a request to pick its
    // row in want.
    ASSERT_EQ(g_requests.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < g_requests.size(); i++) {
        const SeenRequest &r = g_requests[i];
        SCOPED_TRACE(want[i].name);
        // The two window values are not interchangeable: INVALID_HANDLE_VALUE tells WinVerifyTrust
        // that there is no interactive user, while null is expected for the catalog request.
        EXPECT_EQ(r.window, want[i].window);
        EXPECT_EQ(r.data.cbStruct, sizeof(WINTRUST_DATA));
        EXPECT_EQ(r.data.dwUIChoice, 2u);            // WTD_UI_NONE
        EXPECT_EQ(r.data.fdwRevocationChecks, 0u);   // WTD_REVOKE_NONE
        EXPECT_EQ(r.data.dwProvFlags, 0x10u);        // WTD_REVOCATION_CHECK_NONE
        EXPECT_EQ(r.data.dwUnionChoice, want[i].choice);
        EXPECT_EQ(r.data.dwStateAction, want[i].state_action);
        EXPECT_EQ(r.data.pPolicyCallbackData, nullptr);
        EXPECT_EQ(r.data.pSIPClientData, nullptr);
        EXPECT_EQ(r.data.pwszURLReference, nullptr);
        EXPECT_EQ(r.data.dwUIContext, 0u);
        if (want[i].choice == WTD_CHOICE_FILE) {
            // The close goes with the same request, which the provider may
            // have given a file handle meanwhile.
            if (want[i].state_action != WTD_STATEACTION_CLOSE) {
                EXPECT_TRUE(r.file_info_plain);
            }
            EXPECT_EQ(kt_test::ansi(r.path.c_str()), want[i].path);
        }
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

BOOL WINAPI catalog_released_recorded(HCATADMIN a, HCATINFO c, DWORD f)
{
    // Goes into the same list as the entries of recording(), so the catalog's place relative to
    // the admin context can be compared.
    g_released.push_back("catalog");
    return catalog_released(a, c, f);
}

TEST_F(Catalog, ReleasedInOrder)
{
    std::string path = signed_file("unsigned.dll");
    // Accepted and refused: both ways out of the step must release the same things in the same
    // order.
    for (LONG answer : {(LONG)0, (LONG)TRUST_E_BAD_DIGEST}) {
        g_catalog_answer = answer;
        kt_verify_api api = recording(*kt_verify_real_api());
        // The table is based on the real one, but its release of the admin context is counted
        // through released_admin. The acquiring call must therefore be the counting one as well,
        // or balanced() would see a release without its acquire.
        api.cat_acquire_context = counting_api().cat_acquire_context;
        api.cat_calc_hash = hash_recorded;
        api.cat_enum_from_hash = catalog_found;
        api.cat_info_from_context = catalog_info;
        api.cat_release_catalog = catalog_released_recorded;
        api.win_verify_trust = catalog_trust;
        use_api(api);
        EXPECT_EQ(check_signature_by_catalog(path.c_str(), 1), answer == 0 ? 0 : -1);
        // The catalog context was obtained through the admin context, so it has to be released
        // while that one still exists.
        EXPECT_EQ(joined(g_released), "catalog\nadmin") << answer;
        // The file handle of the hash is closed too: nothing else holds it.
        HANDLE only = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(only, INVALID_HANDLE_VALUE) << GetLastError();
        if (only != INVALID_HANDLE_VALUE)
            CloseHandle(only);
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(Catalog, NotConsultedForOtherSigners)
{
    std::string path = signed_file("unsigned.dll");
    // The hooks would find a catalog for this file and accept it, so the refusal and the zero
    // counts show that the maker's name never leads to the catalog.
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kMaker, 1, 0), -1);
    EXPECT_EQ(counts().catalog_requests + counts().admins, 0);
}

TEST_F(Catalog, SignedFileAcceptedByFileFirst)
{
    // Signed by file for the expected signer: the catalog is never asked.
    std::string path = signed_file("stranger.dll");
    // The hooks would accept a catalog here too, so the count of 0 shows that the check by file
    // comes first and ends the search.
    EXPECT_EQ(kt_file_verify_with_killdate(path.c_str(), kStranger, 1, 0), 0);
    EXPECT_EQ(counts().catalog_requests, 0);
}

// ---------------------------------------------------------------------------
// Answers of single Crypt32 calls that Wine gives only for broken input.

DWORD g_name_count;
DWORD WINAPI name_fails(PCCERT_CONTEXT, DWORD, DWORD, void *, LPWSTR name, DWORD count)
{
    // Leaves an empty string in the buffer, so a caller that ignored the returned count would
    // still find no name to compare.
    if (name && count)
        name[0] = L'\0';
    SetLastError(ERROR_MORE_DATA);
    return g_name_count;
}

PCCERT_CONTEXT WINAPI no_certificate(HCERTSTORE, DWORD, DWORD, DWORD, const void *, PCCERT_CONTEXT)
{
    SetLastError((DWORD)CRYPT_E_NOT_FOUND);
    return nullptr;
}

// Calls are numbered from 1. The one whose number equals g_param_fail_at fails, and the others
// reach the real call, so a failure can be placed at a chosen read.
int g_param_calls, g_param_fail_at;
BOOL WINAPI param_fails(HCRYPTMSG msg, DWORD p, DWORD i, void *d, DWORD *size)
{
    if (++g_param_calls == g_param_fail_at) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return kt_verify_real_api()->msg_get_param(msg, p, i, d, size);
}

TEST_F(FileVerify, SignerCheckFailures)
{
    std::string path = signed_file("maker_at.dll");
    const std::string head = "trace: checking signer by file (" + path + "):(" + kMaker + ")\n";
    // CertGetNameString counts the terminating null, so 1 means an empty name and 0 none at all.
    // 513 claims a long name although the hook wrote only the terminator. Each must be refused;
    // 234 is the ERROR_MORE_DATA that the hook sets.
    for (DWORD count : {0u, 1u, 513u}) {
        kt_test::received().clear();
        kt_verify_api api = counting_api();
        g_name_count = count;
        api.get_name_string = name_fails;
        use_api(api);
        EXPECT_EQ(check_signer_by_file(path.c_str(), kMaker, 1), -1);
        EXPECT_EQ(joined(logged()), head + "debug: CertGetNameString failed with (234)") << count;
    }
    {
        kt_test::received().clear();
        kt_verify_api api = counting_api();
        api.find_certificate = no_certificate;
        use_api(api);
        EXPECT_EQ(check_signer_by_file(path.c_str(), kMaker, 1), -1);
        // This message prints the code as a signed number: CRYPT_E_NOT_FOUND, 0x80092004, appears
        // as -2146885628.
        EXPECT_EQ(joined(logged()), head + "debug: CertFindCertificateInStore failed with (" +
                                        std::to_string((int)CRYPT_E_NOT_FOUND) + ")");
    }
    // In the first round the first read of the message fails, in the second round the second read,
    // so the step has to check both. The 6 is ERROR_INVALID_HANDLE from param_fails.
    for (int fail_at : {1, 2}) {
        kt_test::received().clear();
        kt_verify_api api = counting_api();
        g_param_calls = 0;
        g_param_fail_at = fail_at;
        api.msg_get_param = param_fails;
        use_api(api);
        EXPECT_EQ(check_signer_by_file(path.c_str(), kMaker, 1), -1);
        EXPECT_EQ(joined(logged()), head + "debug: CryptMsgGetParam failed with (6)") << fail_at;
        unsigned long long stamp = 9;
        // Set back to 0, so that the call with the same number fails in this function too and not
        // one counted on from the signer check.
        g_param_calls = 0;
        EXPECT_EQ(GetTimestampFromFileSignatureByOID(path.c_str(), &stamp), -1);
        EXPECT_EQ(stamp, 9u);
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// The certificate's name as the name call gives it; the comparison must
// not let a conversion to the ANSI code page make a different name equal.
const wchar_t *g_name;
DWORD WINAPI name_given(PCCERT_CONTEXT, DWORD, DWORD, void *, LPWSTR name, DWORD count)
{
    // Needs a real buffer with count at least 1. wcsncpy leaves a name that is too long without a
    // terminator, so the last element is set here; the result counts that terminator, as the real
    // call does.
    wcsncpy(name, g_name, count - 1);
    name[count - 1] = L'\0';
    return (DWORD)wcslen(name) + 1;
}

TEST_F(FileVerify, SignerNameComparedExactly)
{
    std::string path = signed_file("maker_at.dll");
    kt_verify_api api = counting_api();
    api.get_name_string = name_given;
    use_api(api);
    // The second row needs an ANSI code page in which the byte 0xE1 is U+00E1, as in Windows-1252.
    // The refused rows are names that a lossy conversion could make equal: a best-fit match for
    // the full-width T and the en space, and "?" for the Cyrillic letter.
    struct {
        const wchar_t *name;
        const char *signer;
        int result;
    } cases[] = {
        {L"Tpelora Test Publisher", "Tpelora Test Publisher", 0},
        {L"Tpelor\u00E1 Test", "Tpelor\xE1 Test", 0},                          // in the code page: exact
        {L"\uFF34pelora Test Publisher", "Tpelora Test Publisher", -1},       // full-width T
        {L"Tpelora\u2002Test Publisher", "Tpelora Test Publisher", -1},       // en space
        {L"Tpelora \u0422est Publisher", "Tpelora ?est Publisher", -1},       // Cyrillic, replaced by '?'
        {L"Tpelora \u0422est Publisher", "Tpelora Test Publisher", -1},
    };
    for (const auto &c : cases) {
        kt_test::received().clear();
        g_name = c.name;
        EXPECT_EQ(check_signer_by_file(path.c_str(), c.signer, 1), c.result) << c.signer;
        std::vector<std::string> got = logged();
        ASSERT_FALSE(got.empty());
        // An accepted name logs the "checking signer" line and nothing else, hence the size of 1.
        if (c.result != 0)
            EXPECT_EQ(got.back(), "debug: signer comparison failed") << c.signer;
        else
            EXPECT_EQ(got.size(), 1u) << joined(got);
    }
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

DWORD g_decode_error;
BOOL WINAPI decode_fails(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *)
{
    SetLastError(g_decode_error);
    return FALSE;
}

TEST_F(FileVerify, CounterSignatureSteps)
{
    // Starts as a non-null pointer that is never followed, so that finding null afterwards proves
    // the function wrote its result.
    PCMSG_SIGNER_INFO out = reinterpret_cast<PCMSG_SIGNER_INFO>(&g_state_token);
    CMSG_SIGNER_INFO empty;
    memset(&empty, 0, sizeof empty);
    unsigned long long stamp = 3;
    EXPECT_EQ(FindCounterSigner(nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(FindCounterSigner(&empty, nullptr), E_INVALIDARG);
    // Having no counter-signature is not an error of this step: it returns 0 with a null result,
    // and the caller must look at the pointer as well as the return value.
    EXPECT_EQ(FindCounterSigner(&empty, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ReadSigningTime(nullptr, &stamp), E_INVALIDARG);
    EXPECT_EQ(ReadSigningTime(&empty, nullptr), E_INVALIDARG);
    // A missing signing time is a success too and leaves stamp as it was, so the caller must set
    // its variable beforehand.
    EXPECT_EQ(ReadSigningTime(&empty, &stamp), 0);
    EXPECT_EQ(stamp, 3u);

    // A failed decode gives the HRESULT form of the last error.
    BYTE value[2] = {0x05, 0x00};
    CRYPT_ATTR_BLOB blob = {sizeof value, value};
    // This identifier is the PKCS #9 counter-signature and the one below is the signing time. The
    // casts are needed because pszObjId is not const; the structures are only read.
    CRYPT_ATTRIBUTE counter = {const_cast<char *>("1.2.840.113549.1.9.6"), 1, &blob};
    CRYPT_ATTRIBUTE signing_time = {const_cast<char *>("1.2.840.113549.1.9.5"), 1, &blob};
    CMSG_SIGNER_INFO with_counter = empty, with_time = empty;
    // A counter-signature belongs to the unauthenticated attributes, since it is added after
    // signing. The signing time belongs to the authenticated ones, which the signature covers.
    // Both structures keep pointers to the local attributes.
    with_counter.UnauthAttrs = {1, &counter};
    with_time.AuthAttrs = {1, &signing_time};
    kt_verify_api api = counting_api();
    api.decode_object = decode_fails;
    use_api(api);
    // A Win32 error keeps its low 16 bits under 0x80070000: 13 becomes 0x8007000D, and 0x0001FFFF
    // becomes 0x8007FFFF. A code that is already a negative HRESULT passes unchanged.
    struct {
        DWORD error;
        HRESULT hr;
    } cases[] = {
        {ERROR_INVALID_DATA, (HRESULT)0x8007000D},
        {0x0001FFFF, (HRESULT)0x8007FFFF},
        {(DWORD)CRYPT_E_ASN1_BADTAG, CRYPT_E_ASN1_BADTAG},
        {0, E_FAIL},  // a failure that left no error is still a failure
    };
    for (const auto &c : cases) {
        g_decode_error = c.error;
        EXPECT_EQ(FindCounterSigner(&with_counter, &out), c.hr) << c.error;
        // A failed decode must give null, so that a caller does not use or free a pointer from an
        // earlier call.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ReadSigningTime(&with_time, &stamp), c.hr) << c.error;
        EXPECT_EQ(stamp, 3u);
    }

    // An attribute without any value is refused rather than read past its
    // end; no decode is tried.
    g_decode_error = ERROR_INVALID_DATA;
    // with_counter and with_time point to these attributes, so the change reaches both. The decode
    // hook would now give 0x8007000D, so the E_FAIL below shows that it was not called.
    counter.cValue = signing_time.cValue = 0;
    counter.rgValue = signing_time.rgValue = nullptr;
    EXPECT_EQ(FindCounterSigner(&with_counter, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ReadSigningTime(&with_time, &stamp), E_FAIL);
    EXPECT_EQ(stamp, 3u);
    // These steps report only through their return value; any message about a failure is left to
    // their callers.
    EXPECT_TRUE(logged().empty()) << joined(logged());
}

}  // namespace
