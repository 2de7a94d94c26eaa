// Private access to an observe object's entry list for the transfer of
// observations over transactions (bv_trans_observe). The caller holds the
// object's mutex between bv_observe_lock and bv_observe_unlock around every
// other call here.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/bv_observe.h"

void bv_observe_lock(bv_observe_t* observe);
void bv_observe_unlock(bv_observe_t* observe);
// The entries in use (count of them); valid until the list changes.
const bv_observe_data_t* bv_observe_entries_locked(bv_observe_t* observe, uint32_t* count);
// Copies count entries over the start of the list (growing it when it is
// shorter) and makes count the number in use.
void bv_observe_replace_entries_locked(bv_observe_t* observe, const bv_observe_data_t* entries,
                                       uint32_t count);
