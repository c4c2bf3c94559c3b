#include "kt_log.h"
