// The "random" signature function's shared generator: set up once at library
// start-up, before any computation of function 12 exists.
#pragma once

// Initialises the "sf_random" mutex and seeds the shared generator with the
// processor's time-stamp counter. Called by the library initialisation.
void sf_random_init();
// Releases them (library shut-down; safe when init never ran).
void sf_random_finalise();
