// Shared utilities of the client transport library: message routing to the
// program's log, error-code names, data-mover settings, 64-bit atomic
// counters, bounded copy, prime search and MD5.
//
// The registered functions and flags are written once at start-up, before
// any other thread uses the library; everything else is safe from any thread
// unless noted.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Library log function: (syslog level, source file, line, format, args).
typedef void (*LibLogFuncPtr_t)(int level, const char* file, unsigned long line,
                                const char* fmt, va_list ap);

// Program log function handed over by dm_log_init: (log context, level,
// source file, line, printf format, ...).
typedef void (*ProgramLogFuncPtr_t)(void* log_ctx, int level, const char* file,
                                    unsigned long line, const char* fmt, ...);

// Message output. Levels are syslog severities: 3 error .. 7 debug, 8 trace.
// Nothing is sent while no log function is registered.
void stdmsg_error(int severity_class, const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void stdmsg_info(const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_print(const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_debug(const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_trace(int detail, const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Registers `fn` as the library's log function. Both names must be null.
void stdmsg_init(const char* log_fname, const char* out_fname, LibLogFuncPtr_t fn);

// Hands the library the program's log level and log function: a level above
// 6 turns debug output on, above 7 also trace detail 1 and verbose transport
// output. Lower levels switch nothing off.
void dm_log_init(int level, ProgramLogFuncPtr_t fn);

// The registered LibLogFuncPtr_t: formats into 1024 bytes (longer text is
// cut) and forwards to the program log function as "%s".
void lib_log_callback(int level, const char* file, unsigned long line, const char* fmt,
                      va_list ap);

// The program log function given to dm_log_init, or null.
ProgramLogFuncPtr_t dm_program_log();

// Flags read by the transport and the data mover.
bool stdmsg_debug_enabled();
int stdmsg_trace_level();
bool xcomm_verbose_enabled();

// Name of a library error code (-501..-511, -601..-603, -701..-730,
// -801..-814); "undefined" for other codes <= 0, strerror for positive ones.
// The returned text is constant or thread-local; valid until the next call
// on the same thread.
const char* file_error_string(int code);

// ENOMEM -> -501, ENOSPC -> -511, anything else -> -508.
int file_errno_to_err(int err);

// Copies at most size-1 bytes and always terminates when size > 0.
// Returns strlen(src) + 1.
size_t util_strlcpy(char* dst, const char* src, size_t size);

// Largest odd number <= n without an odd divisor in [3, sqrt]; n >= 1.
unsigned find_prime(unsigned n);

void dm_set_checksums(int on);
int dm_get_checksums();
void dm_set_read_ahead_mb(int mb);
int dm_get_read_ahead_mb();

void atomic_inc64(volatile uint64_t* counter);
void atomic_dec64(volatile uint64_t* counter);

// MD5 (RFC 1321).
struct md5_ctx_t {
  uint32_t bits[2];  // bit count, low word first
  uint32_t state[4];
  unsigned char buffer[64];
};

void md5_ctx_init(md5_ctx_t* ctx);
// A length below 1 does nothing.
void md5_ctx_update(md5_ctx_t* ctx, const void* data, int len);
void md5_ctx_final(md5_ctx_t* ctx, unsigned char digest[16]);
void md5_buffer(const void* data, int len, unsigned char digest[16]);
// Writes 32 lower-case hex digits and a NUL into out (>= 33 bytes); 0, or -1
// when either pointer is null (nothing written).
int md5_digest_hex(const unsigned char* digest, char* out);

// Message helpers that carry the caller's location.
#define STDMSG_ERROR(cls, ...) stdmsg_error((cls), __FILE__, __LINE__, __VA_ARGS__)
#define STDMSG_INFO(...) stdmsg_info(__FILE__, __LINE__, __VA_ARGS__)
#define STDMSG_PRINT(...) stdmsg_print(__FILE__, __LINE__, __VA_ARGS__)
#define STDMSG_DEBUG(...) stdmsg_debug(__FILE__, __LINE__, __VA_ARGS__)
#define STDMSG_TRACE(d, ...) stdmsg_trace((d), __FILE__, __LINE__, __VA_ARGS__)
