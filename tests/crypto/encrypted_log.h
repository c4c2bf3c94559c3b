// Encrypted log files as the crypto tests read them back: the key in use,
// a "^" line decrypted with a key, the record text the file output writes,
// the header line and the plain notice of lost flagged records.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "kt_code.h"
#include "kt_crypt.h"
#include "kt_log_internal.h"
#include "log_fixture.h"

namespace kt_test {

inline const std::regex &key_header()
{
    static const std::regex h("<log version=\"1\" keyIV=\"([A-Za-z0-9+/]+=*)\"/>");
    return h;
}

// The key and IV the logger encrypts with now.
inline std::string key_iv()
{
    kt_log_state *s = kt_log_acquire();
    std::string k = s ? std::string(reinterpret_cast<char *>(s->key_iv), KT_LOG_KEY_IV_SIZE) : std::string();
    if (s)
        kt_log_release();
    return k;
}

// "^" lines decrypted with a key and IV, as the reader does it; the
// handles (each a verified load of the library) made once.
class Decryptor {
public:
    Decryptor() : code_(kt_code_init(KT_CODE_BASE64)), crypt_(kt_crypt_init(KT_CRYPT_AES_256_CBC)) {}
    ~Decryptor()
    {
        kt_code_free(code_);
        kt_crypt_free(crypt_);
    }
    Decryptor(const Decryptor &) = delete;
    Decryptor &operator=(const Decryptor &) = delete;

    std::string operator()(const std::string &line, const std::string &key) const
    {
        if (line.size() < 2 || line[0] != '^' || key.size() != KT_LOG_KEY_IV_SIZE)
            return "(not a record)";
        std::vector<unsigned char> cipher(line.size()), plain(line.size() + 16);
        int n = static_cast<int>(cipher.size()), a = 0, b = 0;
        if (code_ && crypt_ &&
            kt_code_decode_openssl(code_->backend, bytes(line) + 1, static_cast<int>(line.size()) - 1,
                                   cipher.data(), &n) == 0 &&
            crypt_->decrypt_init(crypt_->backend, bytes(key), 32, bytes(key) + 32, 16) == 0 &&
            crypt_->decrypt_update(crypt_->backend, plain.data(), &a, cipher.data(), n) == 0 &&
            crypt_->decrypt_final(crypt_->backend, plain.data() + a, &b) == 0)
            return std::string(reinterpret_cast<char *>(plain.data()), a + b);
        return "(does not decrypt)";
    }

private:
    kt_code_handle *code_;
    kt_crypt_handle *crypt_;
};

inline std::string decrypt(const std::string &line, const std::string &key) { return Decryptor()(line, key); }

// The file output's record text for a message (a regex: the message holds
// no regex specials), of the given source file and level.
inline std::regex record_of(const std::string &function, int line, const std::string &message,
                            const std::string &file = "test_kt_log_encrypted", const std::string &level = "info")
{
    return std::regex("\\[[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d{4}\\]\\[kt_test\\]"
                      "Function: " + function + " Thread Id: 0x[0-9A-F]+ File: " + file + " Line: " +
                      std::to_string(line) + " Level: " + level + " :" + message);
}

// The plain line that stands in an encrypting file for flagged records that
// could not go into it.
inline bool is_lost_notice(const std::string &line)
{
    return std::regex_match(line, record_of("kt_log_encrypt_text", 1830, lost_record_notice(), "kt_log", "warn"));
}

inline LogRecord lost_notice_record()
{
    return rec("kt_log", "kt_log_encrypt_text", 1830, "warn", lost_record_notice());
}

}  // namespace kt_test
