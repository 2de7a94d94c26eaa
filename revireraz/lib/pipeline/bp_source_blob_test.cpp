#include "revireraz/lib/pipeline/bp_source_blob.h"
