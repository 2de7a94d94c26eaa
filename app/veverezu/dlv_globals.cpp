#include "app/veverezu/dlv_globals.h"

const char* dlv_version_string() { return "10.0.0-4674X"; }
