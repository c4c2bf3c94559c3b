/* Internals of the signature check and the verified loader, shared with
 * the tests: the steps of a verification; the WinTrust, Crypt32 and loader
 * calls, swappable so that tests can reach answers Wine never gives (a
 * counter-signer from the trust provider, a catalog, a failing name call);
 * and the build's settings, replaceable apart from them. */
#ifndef KT_TRUST_INTERNAL_H
#define KT_TRUST_INTERNAL_H

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <mscat.h>

#include "kt_dlhandler.h"
#include "kt_file_verify_win.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kt_verify_api {
    LONG(WINAPI *win_verify_trust)(HWND window, GUID *action, LPVOID data);
    HRESULT(WINAPI *win_verify_trust_ex)(HWND window, GUID *action, WINTRUST_DATA *data);
    CRYPT_PROVIDER_DATA *(WINAPI *prov_data_from_state)(HANDLE state);
    CRYPT_PROVIDER_SGNR *(WINAPI *prov_signer_from_chain)(CRYPT_PROVIDER_DATA *data, DWORD signer,
                                                          BOOL counter_signer, DWORD counter_index);
    BOOL(WINAPI *cat_acquire_context)(HCATADMIN *admin, const GUID *subsystem, DWORD flags);
    BOOL(WINAPI *cat_calc_hash)(HANDLE file, DWORD *size, BYTE *hash, DWORD flags);
    HCATINFO(WINAPI *cat_enum_from_hash)(HCATADMIN admin, BYTE *hash, DWORD size, DWORD flags, HCATINFO *prev);
    BOOL(WINAPI *cat_info_from_context)(HCATINFO catalog, CATALOG_INFO *info, DWORD flags);
    BOOL(WINAPI *cat_release_catalog)(HCATADMIN admin, HCATINFO catalog, DWORD flags);
    BOOL(WINAPI *cat_release_context)(HCATADMIN admin, DWORD flags);
    BOOL(WINAPI *query_object)(DWORD object_type, const void *object, DWORD content, DWORD format, DWORD flags,
                               DWORD *encoding, DWORD *content_type, DWORD *format_type, HCERTSTORE *store,
                               HCRYPTMSG *msg, const void **context);
    BOOL(WINAPI *msg_get_param)(HCRYPTMSG msg, DWORD param, DWORD index, void *data, DWORD *size);
    BOOL(WINAPI *msg_close)(HCRYPTMSG msg);
    PCCERT_CONTEXT(WINAPI *find_certificate)(HCERTSTORE store, DWORD encoding, DWORD find_flags, DWORD find_type,
                                             const void *find_para, PCCERT_CONTEXT prev);
    DWORD(WINAPI *get_name_string)(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void *type_para, LPWSTR name,
                                   DWORD count);
    BOOL(WINAPI *free_certificate)(PCCERT_CONTEXT cert);
    BOOL(WINAPI *close_store)(HCERTSTORE store, DWORD flags);
    BOOL(WINAPI *decode_object)(DWORD encoding, LPCSTR type, const BYTE *encoded, DWORD encoded_size, DWORD flags,
                                void *out, DWORD *out_size);
    BOOL(WINAPI *get_chain)(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, LPFILETIME when, HCERTSTORE extra,
                            PCERT_CHAIN_PARA para, DWORD flags, LPVOID reserved, PCCERT_CHAIN_CONTEXT *chain);
    void(WINAPI *free_chain)(PCCERT_CHAIN_CONTEXT chain);
} kt_verify_api;

/* Copies api; NULL restores the operating system's calls. */
void kt_verify_set_api(const kt_verify_api *api);
/* The operating system's calls, for swapped tables that wrap them. */
const kt_verify_api *kt_verify_real_api(void);

/* The build's settings, replaceable so that a test build holds files to its
 * own fixtures' maker. */
typedef struct kt_verify_settings {
    /* The maker's publisher name, whose files must carry a time stamp. */
    const char *publisher;
    /* The built-in kill date, seconds since 1970 UTC. */
    unsigned long long default_killdate;
    /* The time-stamping authorities whose stamps count on the maker's files,
     * separated by ";": each the issuer of the stamp's certificate as X.500
     * text ("CN=..., O=...") or that certificate's SHA-256 thumbprint in
     * hexadecimal. Empty or NULL: any authority that chains to a trusted
     * root. */
    const char *accepted_tsa;
} kt_verify_settings;

/* Copies settings (the strings are used in place); NULL restores the
 * build's. */
void kt_verify_set_settings(const kt_verify_settings *settings);
const kt_verify_settings *kt_verify_real_settings(void);

/* The loader's call, swappable by tests. */
typedef struct kt_dl_api {
    HMODULE(WINAPI *load_library)(LPCWSTR path);
} kt_dl_api;

/* Copies api; NULL restores LoadLibraryW. */
void kt_dl_set_api(const kt_dl_api *api);
const kt_dl_api *kt_dl_real_api(void);

/* The verification of the file open as file (held by the caller, denying
 * writes), which is path: its signature and signer are read through the
 * handle, so that what is checked is that file whatever happens to the
 * folders on path meanwhile. As kt_file_verify otherwise, with its reason
 * copied to why (unless NULL). */
int kt_file_verify_held(const char *path, HANDLE file, const char *signer, int type, kt_verify_reason *why);
/* Makes why the reason kt_verify_last_reason answers with. */
void kt_verify_publish(const kt_verify_reason *why);

/* The steps of a verification: 0 on success, negative on failure. */
int verify_by_file(const char *path, const char *signer, int type);
int verify_by_catalog(const char *path, const char *signer, int type);
int check_signature_by_file(const char *path, int type);
int check_signature_by_catalog(const char *path, int type);
int check_signer_by_file(const char *path, const char *signer, int type);
int check_signer_by_catalog(const char *path, const char *signer, int type);
int GetTimestamp(const char *path, unsigned long long *out);
/* KT_STAMP_REFUSED (kt_result.h) when the trust provider reported a
 * counter-signer that does not count: no other method is then tried. */
int GetTimestampFromFileSignature(const char *path, unsigned long long *out);
int GetTimestampFromFileSignatureByOID(const char *path, unsigned long long *out);
HRESULT FindCounterSigner(PCMSG_SIGNER_INFO signer, PCMSG_SIGNER_INFO *out);
HRESULT ReadSigningTime(PCMSG_SIGNER_INFO counter_signer, unsigned long long *out);
/* Seconds since 1970 UTC; 0 for a time before 1970. */
unsigned long long filetime_to_unix(const FILETIME *ft);

#ifdef __cplusplus
}
#endif

#endif
