// <regex> for tests, without GCC 12's false -Wmaybe-uninitialized reports
// from the std::function inside its automaton (hundreds of lines per test
// file at -O2). The suppression covers only these standard headers; include
// this before anything else that pulls in <functional>, so that the header
// lines the warnings point at fall inside it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <functional>
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
