#include "app/veverezu/dalvexfsd.h"

int main(int argc, char** argv) { return dlv::run(argc, argv); }
