// ombrind: the stand-in storage server (see server_main.cpp for its
// options).
#include "tools/ombrind/server_main.h"

int main(int argc, char** argv) { return ombrind::server_main(argc, argv); }
