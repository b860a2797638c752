// The plain loop built with the flags bench/CMakeLists.txt gives this file.
#include "plain_scan.h"

#define ENGRAM_PLAIN_SCAN PlainScanNative
#include "plain_scan.inc"
