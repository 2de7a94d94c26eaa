// The daemon's global object and its version.
#pragma once

// The build version text.
const char* dlv_version_string();
