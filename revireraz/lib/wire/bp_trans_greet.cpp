/*
 * Carries a new connection from plain text to transactions, for both ends. The client half checks
 * the banner character by character, waits for the prompt, sends its command and insists on the
 * acknowledgement; the server half prints the banner and loops over typed lines until one switches
 * or ends the session. Both halves work on plain streams, with thin wrappers that supply those of
 * a connection. The wrapper on the server side also finds the host name for the banner, through a
 * process-wide cache guarded by a mutex.
 */
#include "revireraz/lib/wire/bp_trans_greet.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/platform.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server.h"
#include "revireraz/lib/bp_error.h"

namespace {

// Counts the characters after "BNIP-V1" and before the prompt's final blank.
constexpr uint64_t kBannerLimit = 2000;
constexpr const char* kPrompt = "\r\nCommand> ";

error_stack* protocol_error(const char* text) { return errstack_create(BP_ERR_PROTOCOL, "%s", text); }

// Peeks before it consumes, so the end of the input is not stepped over and can be asked for
// again.
struct Reader {
  i_stream* input;
  // The next character, or -1 at the end of the input.
  int next() {
    int c = is_peek(input);
    if (c == IS_END) return -1;
    is_next_char(input);
    return c;
  }
};

error_stack* connection_errors(void* context) {
  auto* cs = static_cast<bv_client_server*>(context);
  if (error_stack* es = cs_get_read_error(cs)) return es;
  return cs_get_write_error(cs);
}

}  // namespace

error_stack* bp_trans_greet_streams(i_stream* input, o_stream* output, error_stack* (*stream_error)(void*),
                                    void* context) {
  Reader r{input};
  // The connection's own error goes first, so a broken socket is not reported as a server that
  // breaks the protocol.
  auto ended = [&]() -> error_stack* {
    if (stream_error)
      if (error_stack* es = stream_error(context)) return es;
    return protocol_error(
        "This server appears to be a Revireraz-compatible server. However, it terminated the connection during the "
        "BNIP phase.");
  };
  if (is_peek(input) == IS_END)
    return protocol_error(
        "This server has either terminated the connection unexpectedly or is not a Revireraz-compatible server.");
  // An input that ends inside these four letters gives -1, which matches none of them, so it
  // counts as a foreign server.
  for (char expected : {'B', 'N', 'I', 'P'}) {
    if (r.next() != expected)
      return protocol_error(
          "This server is not a Revireraz-compatible server. It did not greet with \"BNIP\" following connection.");
  }
  const char* unknown =
      "This server appears to be a Revireraz-compatible server. However, it is running a version of the BNIP "
      "protocol unknown to this client.";
  int c = r.next();
  if (c < 0) return ended();
  if (c != '-') return protocol_error(unknown);
  c = r.next();
  if (c < 0) return ended();
  if (c == 'E') {
    // The full word is required before the server is reported as full; a differing letter makes it
    // an unknown protocol version instead.
    for (const char* p = "XHAUSTED"; *p; ++p) {
      c = r.next();
      if (c < 0) return ended();
      if (c != *p) return protocol_error(unknown);
    }
    return errstack_create(BP_ERR_SERVER_FULL,
                           "The server has reached its maximum number of client connections. It is unable to service "
                           "this request at this time.");
  }
  if (c != 'V') return protocol_error(unknown);
  c = r.next();
  if (c < 0) return ended();
  if (c != '1') return protocol_error(unknown);
  // Only the tail of the banner matters: the prompt that ends it.
  std::string tail;
  // The prompt has 11 characters, so tail is a sliding window of the last 11 read.
  const size_t prompt_length = std::strlen(kPrompt);
  uint64_t counted = 0;
  while (true) {
    c = r.next();
    if (c < 0) return ended();
    tail.push_back(static_cast<char>(c));
    if (tail.size() > prompt_length) tail.erase(0, 1);
    // The comparison with the blank is a cheap first test that spares most characters the string
    // comparison. The prompt includes its line break, so "Command> " in the middle of a banner
    // line does not end the banner.
    if (c == ' ' && tail == kPrompt) break;
    // The prompt's blank leaves the loop before it is counted. 2,000 characters and then the blank
    // are accepted, while the 2,001st character that does not complete the prompt is refused.
    if (++counted > kBannerLimit)
      return protocol_error(
          "This server appears to be a Revireraz-compatible server. However, its greeting message was implausibly "
          "long.");
  }
  os_write_text(output, "BNTP-V1\r\n");
  // The server answers only after it has the command, so without the flush both ends would wait
  // for each other.
  os_flush(output);
  // The line end is consumed as well, which leaves the input at the first byte of the transaction
  // protocol.
  for (char expected : {'O', 'K', '\r', '\n'}) {
    c = r.next();
    if (c < 0) return ended();
    if (c != expected)
      return protocol_error(
          "This server appears to be a Revireraz-compatible server. However, it did not reply OK in response to the "
          "BNTP-V1 command.");
  }
  return nullptr;
}

error_stack* bp_trans_greet(bv_client_server* connection) {
  return bp_trans_greet_streams(cs_get_input_stream(connection), cs_get_output_stream(connection), connection_errors,
                                connection);
}

int bp_trans_interactive_serve_streams(i_stream* input, o_stream* output, const char* host, uint16_t port,
                                       bv_log* log) {
  os_printf(output, "BNIP-V1 protocol on %s:%u.\r\n", host, static_cast<unsigned>(port));
  os_printf(output, "This is %s for %s.\r\n", bp_product_version_line().c_str(), pl_str(PL_LINUX));
  os_write_text(output, "Revireraz blob-store service.\r\n\r\n\r\n");
  os_write_text(output, "Type HELP for help and QUIT to end the session.\r\n");
  // One rope serves all lines and is freed after the loop, which is why the loop is left by break
  // and not by return.
  rope* line = rope_create_from_text("");
  // Stays 2 for a quit or an ended input; the switch command alone makes it 0.
  int result = 2;
  while (true) {
    os_write_text(output, "Command> ");
    os_flush(output);
    if (!server_read_line(input, line)) break;
    std::string typed = rope_data_const(line);
    // Compares the text as typed, so lower case does not match. The line then goes on as an
    // ordinary command and is answered as unknown too.
    if (typed.compare(0, 4, "YOHO") == 0) os_write_text(output, "BOTRUM\r\n");
    if (typed.empty()) continue;
    BP_WIRE_LOG(log, LOG_DEBUG, "BNIP-V1 command \"%s\".", typed.c_str());
    std::string command = typed;
    // The cast matters because toupper is undefined for negative values, which bytes above 127
    // have where char is signed.
    for (char& ch : command) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (command == "BNTP-V1") {
      os_write_text(output, "OK\r\n");
      os_flush(output);
      result = 0;
      break;
    }
    if (command == "QUIT" || command == "EXIT" || command == "LOGOUT" || command == "BYE") break;
    if (command == "HELP") {
      os_write_text(output,
                    "   HELP            - Writes out this help message.\r\n"
                    "   BNTP-V1         - Switch to the Revireraz Network Transaction Protocol V1.\r\n"
                    "                     You should only attempt this if you are a computer.\r\n"
                    "   QUIT            - Terminates the interactive session.\r\n"
                    "                     (EXIT, LOGOUT and BYE also work).\r\n");
    } else if (command == "TESTING123") {
      os_write_text(output, "Loud and clear!\r\n");
    } else {
      os_printf(output, "Unknown command \"%s\".\r\n", command.c_str());
    }
  }
  os_flush(output);
  rope_destroy(line);
  return result;
}

namespace {

// The banner names this end by the reverse lookup of its address. A slow or
// lossy resolver makes that lookup take seconds, and every connection would
// wait for it before its first byte; the few addresses a server listens on
// keep their name (or the failure) for a while instead.
constexpr std::chrono::seconds kHostNameLife(300);

// The expiry uses the steady clock, so setting the system time neither prolongs nor shortens an
// entry's life.
struct KnownName {
  std::string name;
  std::chrono::steady_clock::time_point until;
};

std::mutex g_names_mutex;
std::map<std::string, KnownName> g_names;  // numeric address -> name

// Gives an empty string when the conversion fails; the error is dropped here. Kind 0 is used for
// the numeric text and 1 for the reverse lookup.
std::string text_of(const bv_net_addr_t* addr, int kind) {
  rope* r = rope_create_from_text("");
  std::string text;
  if (error_stack* es = bv_net_addr_to_text(addr, kind, r)) {
    errstack_destroy(es);
  } else {
    text = rope_data_const(r);
  }
  rope_destroy(r);
  return text;
}

std::string local_host_name(const bv_net_addr_t* addr) {
  const std::string numeric = text_of(addr, 0);
  const auto now = std::chrono::steady_clock::now();
  // Without a numeric text there is no key, so the cache is neither read nor filled.
  if (!numeric.empty()) {
    std::lock_guard<std::mutex> hold(g_names_mutex);
    auto it = g_names.find(numeric);
    if (it != g_names.end() && now < it->second.until) return it->second.name;
  }
  // Looked up without the mutex, so a slow resolver does not block connections whose name is
  // already known. Two connections that miss at the same moment both look up, and the later one
  // overwrites the entry.
  std::string name = text_of(addr, 1);
  // The placeholder is stored like a name, so a failing resolver is also left alone until the
  // entry expires.
  if (name.empty()) name = "<cannot reverse map>";
  if (!numeric.empty()) {
    std::lock_guard<std::mutex> hold(g_names_mutex);
    g_names[numeric] = KnownName{name, now + kHostNameLife};
  }
  return name;
}

}  // namespace

void bp_trans_greet_forget_host_names() {
  std::lock_guard<std::mutex> hold(g_names_mutex);
  g_names.clear();
}

int bp_trans_interactive_serve(bv_client_server* connection, bv_log* log) {
  const std::string host = local_host_name(cs_get_local_addr(connection));
  return bp_trans_interactive_serve_streams(cs_get_input_stream(connection), cs_get_output_stream(connection),
                                            host.c_str(), cs_get_local_port(connection), log);
}

void bp_server_send_exhausted(bv_client_server* connection) {
  o_stream* out = cs_get_output_stream(connection);
  os_write_text(out, "BNIP-EXHAUSTED\r\n");
  os_flush(out);
}
