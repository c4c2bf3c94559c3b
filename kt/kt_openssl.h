/* Where the crypto library lives: "tcorvexcrypto.dll" in the predeploy
 * directory of the client's installation. */
#ifndef KT_OPENSSL_H
#define KT_OPENSSL_H

#include "kt_limits.h"
#include "kt_product.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The path tree's application: the client product's folder. */
#define KT_OPENSSL_APP_NAME KT_PRODUCT_DIR
#define KT_OPENSSL_LIB_NAME "tcorvexcrypto.dll"

/* Fills buf (KT_PATH_SIZE bytes) with the library's full path,
 * setting up the path tree first. 0; -1 when the path tree or the
 * predeploy directory is not available. */
int kt_openssl_path_to_corvexcrypto_lib(char *buf);

#ifdef __cplusplus
}
#endif

#endif
