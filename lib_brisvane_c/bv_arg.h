// Command-line steps shared by the library's programs, on top of the
// command-line object: the memory limit (M) and huge-page limit (H),
// bounded numeric parameters, reading a credential, and the remote-argument
// syntax that names a server (and a file or directory on it):
//
//   [ID][/securitymethod][:credential]@domain-or-IP[:port][/path]
//
// Problems in the user's arguments are written as lines to the output
// stream and counted in the caller's diagnostic tuple: "F: " lines as
// fatal, "S: " lines as severe. The caller stops when a count is not zero.
#pragma once

#include <cstdint>

struct comline;
struct dg_tuple_t;
struct error_stack;
struct o_stream;
struct rope;

// What a remote argument names. The ropes are the caller's and must be empty
// on entry; port keeps its value when the text gives none.
struct bv_arg_remote {
  rope* id;
  rope* security_method;
  rope* domain;
  rope* credential;
  rope* path;
  uint16_t port;
  bool empty_credential;  // the text gave a credential field that is empty
};

// Remote-argument modes: a node only, a node with a file path, a directory
// path, either; mode 4 only selects the certificate syntax of the help text.
constexpr int BV_ARG_NODE = 0;
constexpr int BV_ARG_FILE = 1;
constexpr int BV_ARG_DIR = 2;
constexpr int BV_ARG_FILE_OR_DIR = 3;
constexpr int BV_ARG_CERTIFICATE_HELP = 4;

constexpr int32_t BV_ARG_ERROR_CODE = 50003;

bool bv_arg_memory_limit(o_stream* os, const comline* cl, dg_tuple_t* report, uint64_t minimum,
                         uint64_t default_limit, uint64_t* limit);
bool bv_arg_huge_page_limit(o_stream* os, const comline* cl, dg_tuple_t* report, uint64_t default_limit,
                            uint64_t* limit);
[[nodiscard]] error_stack* bv_arg_get_u32_range(const comline* cl, const char* description, char name,
                                                uint32_t minimum, uint32_t maximum, uint32_t* out);
[[nodiscard]] error_stack* bv_arg_get_double_range(const comline* cl, const char* description, char name,
                                                   double minimum, double maximum, double* out);
// Prompts on the terminal (echo off) when asked and the rope is empty, then
// falls back to the environment variable. Always true.
bool bv_arg_get_credential(rope* credential, bool prompt, const char* label, const char* env_name);

bool bv_arg_parse_remote(o_stream* os, dg_tuple_t* report, const char* description, bv_arg_remote* remote,
                         int mode, char name, const char* text);
// Mode 0: the network parameter name, whose sign decides; other modes parse
// the parameter's value as the first argument.
bool cl_get_network_argument(o_stream* os, const comline* cl, dg_tuple_t* report, bv_arg_remote* remote,
                             int mode, char name);
// Combines the first unnamed argument (parameter 1) with parameter N.
bool bv_arg_process_network_combo(o_stream* os, comline* cl, dg_tuple_t* report, bv_arg_remote* remote,
                                  bool* network, bool* empty_credential, int mode);
void bv_arg_remote_help(o_stream* os, int mode, char name);
