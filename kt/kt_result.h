/* The results the kt_ functions return, and the reasons the signature check
 * and the verified loader give beside theirs. The functions keep their
 * documented results (0, -1, a handle or NULL); a reason is asked for
 * separately (kt_verify_last_reason), so that a tool tells why a file was
 * refused without reading the log's texts. */
#ifndef KT_RESULT_H
#define KT_RESULT_H

#define KT_OK 0
#define KT_FAIL (-1)
/* kt_dl_unload: the operating system refused to release the library. */
#define KT_DL_UNLOAD_REFUSED 1
/* GetTimestampFromFileSignature: the trust provider reported a
 * counter-signer that does not count; no other method is then tried. */
#define KT_STAMP_REFUSED (-2)

/* Why a check or a verified load ended as it did. The refusals are in the
 * order a tool reports them in when a check met several: one met later
 * replaces one met earlier only when it comes first here. */
enum {
    KT_VERIFY_OK = 0,         /* accepted by the file's own signature (loaded) */
    KT_VERIFY_BY_CATALOG,     /* accepted through a system catalog */
    KT_VERIFY_KILL_DATE,      /* the maker's file is stamped before the kill date */
    KT_VERIFY_NO_STAMP,       /* the maker's file has no time stamp that verifies */
    KT_VERIFY_STAMP_REFUSED,  /* the trust provider's counter-signer does not count */
    KT_VERIFY_CONTENT,        /* the signature was made over other contents */
    KT_VERIFY_SIGNATURE,      /* the signature does not verify; detail: the trust provider's error */
    KT_VERIFY_CHAIN,          /* the signer's chain is not trusted; detail: its status */
    KT_VERIFY_SIGNER_NAME,    /* the signer is not the one expected */
    KT_VERIFY_SIGNER_NUL,     /* the signer's name has an embedded NUL */
    KT_VERIFY_SIGNER_NAMES,   /* the signer's subject has not exactly one such name */
    KT_VERIFY_SIGNER_NO_NAME, /* the signer's certificate has no name */
    KT_VERIFY_UNREADABLE,     /* a step reading the signer failed; call: which; detail: its error */
    KT_VERIFY_BAD_INPUT,      /* no path or signer, or an unsupported signature type */
    KT_VERIFY_LOAD_PATH,      /* the loader refused the path or could not hold it */
    KT_VERIFY_LOAD_FAILED,    /* the verified file did not load; detail: the loader's error */
    KT_VERIFY_LOAD_MISMATCH,  /* what the loader mapped is not the file verified */
    KT_VERIFY_OTHER           /* refused for a reason only the log holds */
};

typedef struct kt_verify_reason {
    int code;             /* KT_VERIFY_* */
    unsigned long detail; /* the error or status the code names, else 0 */
    const char *call;     /* KT_VERIFY_UNREADABLE: the call that failed, else NULL */
} kt_verify_reason;

#endif
