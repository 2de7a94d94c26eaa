// Process-wide store of named text parameters that tune the engine without
// recompiling: loaded from an optional INI-style parameters file (key
// "section.name", or the bare name outside a section), read as texts or
// bounded integers, with subscribers told after each successful load.
// Components also register help texts about the parameters they read.
//
// The bv::kvparam operations report failures by throwing bv::ErrorStack;
// the bv_kvparam_* entries turn that back into an error stack. Readers and
// the loader serialise on the parameters mutex; subscribers and their
// notify calls on the subscribers mutex (a notify must not subscribe or
// unsubscribe). The documentation list is changed only during static
// start-up and exit.
#pragma once

#include <cstdarg>
#include <cstdint>

struct bv_seer;
struct error_stack;
struct o_stream;
struct rope;

namespace bv {

// An exception carrying one error stack (owned until released).
class ErrorStack {
 public:
  ErrorStack(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Code and first line from errno, then the formatted line.
  struct FromErrno {};
  ErrorStack(FromErrno, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Takes ownership of an existing stack (not NULL).
  explicit ErrorStack(error_stack* stack) noexcept : stack_(stack) {}
  ErrorStack(ErrorStack&& other) noexcept;
  ErrorStack(const ErrorStack&) = delete;
  ErrorStack& operator=(const ErrorStack&) = delete;
  ~ErrorStack();
  void add_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  error_stack* get() const { return stack_; }
  // Hands the stack to the caller; the exception then holds none.
  error_stack* release();

 private:
  error_stack* stack_;
};

namespace kvparam {

class INotify {
 public:
  virtual void notify() = 0;
  virtual ~INotify() = default;
};

using print_doc_fn = void (*)(o_stream* os);

// A static documentation record, linked newest first.
struct kvparam_doco {
  print_doc_fn print;
  kvparam_doco* next;
};

void initialise();
// Destroys the store and its Seer (closing the Seer's library).
void finalise();
// Attaches seer as the fallback provider of values, taking ownership;
// NULL detaches. A Seer attached before is destroyed.
void set_seer(bv_seer* seer);
// Throws bv::ErrorStack (code 50005 when no value is set). A key missing
// from the map is asked of the attached Seer, if any; its failures pass
// through.
rope* get_string(const char* key);
// Throws bv::ErrorStack (50003 for a bad or out-of-range number).
int64_t get_integer(const char* key, int64_t minimum, int64_t maximum);
// Replaces all parameters with the file's; throws bv::ErrorStack.
void load_file(const char* path);
// Adds the subscriber (once) and notifies it at once.
void subscribe(INotify* subscriber);
void unsubscribe(INotify* subscriber);
void register_doc(kvparam_doco* record, print_doc_fn print);
void unregister_doc(kvparam_doco* record);
void print_docs(o_stream* os);

}  // namespace kvparam
}  // namespace bv

void bv_kvparam_initialise();
void bv_kvparam_finalise();
error_stack* bv_kvparam_load_file(const char* path);
// New rope with the value, or NULL when it cannot be had.
rope* bv_kvparam_get_rope(const char* key);
void bv_kvparam_print_docs(o_stream* os);
