// Codes of the kinds of file-system object that the file package creates,
// renames and deletes, each with a name and a one-letter form.
#pragma once

#include <cstdint>

typedef uint8_t ft_k;

constexpr ft_k FT_DIRECTORY = 1;       // "directory", D
constexpr ft_k FT_FILE = 2;            // "file", F
constexpr ft_k FT_SYMLINK = 3;         // "symbolic link", S
constexpr ft_k FT_VOLATILE = 4;        // "volatile file", V
constexpr ft_k FT_REGISTRY_KEY = 5;    // "registry key", K
constexpr ft_k FT_REGISTRY_VALUE = 6;  // "registry value", A
constexpr ft_k FT_SOCKET = 7;          // "socket", T

bool ft_is_valid(ft_k code);
// Match filter for directory-tree walks; the context is not read.
bool ft_is_directory(void* context, ft_k code);
// Another code than 1-7 asserts.
const char* ft_name(ft_k code);
char ft_ktc(ft_k code);
// Upper-case letters only; another letter asserts.
ft_k ft_ctk(char letter);
