// ServerSet, ServerGet, ServerReopenLogs and SetSettings.
#include "revireraz/lib/wire/bp_trans_server_set.h"

#include <strings.h>

#include <functional>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {

// The value of max_clients that means no limit; bp_vserver_settings_text prints it as "Unlimited"
// and not as a number.
constexpr uint32_t kUnlimited = 0xffffffff;
constexpr const char* kInvalid = "The settings provided are invalid.";

// One log level setting. The table below serves both parsing and printing, so a new row is
// accepted by server_changes and reported by bp_server_settings_text at once, and the row order is
// the order of the printed items.
struct LevelKey {
  const char* key;
  uint32_t facility;  // 0: the network log
};
constexpr LevelKey kLevelKeys[] = {{"LogFileSeverity", LOG_FACILITY_FILE},
                                   {"LogStreamSeverity", LOG_FACILITY_STREAM},
                                   {"LogSystemSeverity", LOG_FACILITY_SYSLOG},
                                   {"NetworkLogSeverity", 0}};

using Change = std::function<void()>;

// Splits the text into items and hands each key and value to check, which
// returns its error or adds what applying it would do to changes.
error_stack* walk(const std::string& text, const char* invalid_item,
                  const std::function<error_stack*(const std::string&, const std::string&)>& check) {
  size_t at = 0;
  // Empty text has no items and succeeds. A single trailing colon is accepted, as in
  // "MaxClients=5:", because at then equals the size; a leading or doubled colon gives an empty
  // item, which is refused below.
  while (at < text.size()) {
    size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    // Only the first '=' splits, so "a=b=c" is key "a" with value "b=c". An item with nothing
    // before or after it is refused.
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
      return errstack_create(BP_ERR_BAD_SETTINGS, invalid_item, item.c_str());
    if (error_stack* es = check(item.substr(0, eq), item.substr(eq + 1))) return es;
    at = end + 1;
  }
  return nullptr;
}

bool same_key(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A decimal u32; the parser's complaint as the first line otherwise.
error_stack* number(const std::string& value, uint32_t* out) {
  // The parser returns null on success and a complaint otherwise. The text goes through "%s" so
  // that a percent sign in it is not taken as a format.
  if (const char* complaint = bv_string_to_u32(value.c_str(), out))
    return errstack_create(BP_ERR_BAD_SETTINGS, "%s", complaint);
  return nullptr;
}

// Adds the setting's own line and the general one below the cause already in es, and returns the
// same stack, so ownership passes straight through.
error_stack* with_lines(error_stack* es, const char* setting) {
  errstack_add(es, "%s", setting);
  errstack_add(es, "%s", kInvalid);
  errstack_set_code(es, BP_ERR_BAD_SETTINGS);
  return es;
}

// Checks every item but changes nothing; each valid one adds a closure to *changes. server and log
// may be null while checking, which lets a client test its text without having either.
error_stack* server_changes(const char* text, bv_server* server, bv_log* log, std::vector<Change>* changes) {
  return walk(text ? text : "", "Invalid single setting \"%s\".",
              [&](const std::string& key, const std::string& value) -> error_stack* {
                for (const LevelKey& k : kLevelKeys) {
                  if (!same_key(key, k.key)) continue;
                  const int level = log_level_from_name(value.c_str());
                  // A negative level marks a name that the lookup does not know; LOG_SILENCE
                  // itself is still allowed.
                  if (level < 0 || level > LOG_SILENCE) return errstack_create(BP_ERR_BAD_SETTINGS, "%s", kInvalid);
                  const uint32_t facility = k.facility;
                  // Captures by copy, because key, value and the loop variables are gone by the
                  // time run calls this.
                  changes->push_back([=] {
                    if (facility == 0)
                      bv_network_log_set_level(static_cast<unsigned>(level));
                    else if (log != nullptr)
                      log_set_level(log, facility, level);
                  });
                  return nullptr;
                }
                if (same_key(key, "MaxClients")) {
                  uint32_t n = 0;
                  error_stack* es = number(value, &n);
                  // The accepted range is 1 to BP_SERVER_MAX_CLIENTS_LIMIT inclusive. Each test is
                  // skipped once es is set, so the first complaint is kept and not leaked.
                  if (!es && n == 0) es = errstack_create(BP_ERR_BAD_SETTINGS, "Value must be greater than 0.");
                  if (!es && n > BP_SERVER_MAX_CLIENTS_LIMIT)
                    es = errstack_create(BP_ERR_BAD_SETTINGS, "Maximum number of clients must not be greater than %u.",
                                         BP_SERVER_MAX_CLIENTS_LIMIT);
                  if (es) return with_lines(es, "MaxClients setting invalid.");
                  changes->push_back([=] {
                    // Asserted when the change is applied, not when it is checked, since a null
                    // server is normal for a check alone.
                    BV_ASSERT(server != nullptr, "NULL revireraz server.");
                    server_set_max_clients(server, n);
                  });
                  return nullptr;
                }
                return errstack_create(BP_ERR_BAD_SETTINGS, "%s is not a run time setting.", key.c_str());
              });
}

// Shifts only A to Z, whatever the locale; used for the values in the log lines, so "Unlimited" is
// logged as "unlimited".
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

error_stack* vserver_changes(const char* text, bp_vserver_t* v, bv_log* log, std::vector<Change>* changes) {
  return walk(text ? text : "", "Invalid single vsetting \"%s\".",
              [&](const std::string& key, const std::string& value) -> error_stack* {
                if (!same_key(key, "MaxClients"))
                  return errstack_create(BP_ERR_BAD_SETTINGS, "%s is not a run time setting.", key.c_str());
                // Stays at this value when the text is "Unlimited" in any letter case; otherwise
                // number overwrites it.
                uint32_t n = kUnlimited;
                if (!same_key(value, "Unlimited")) {
                  if (error_stack* es = number(value, &n)) return with_lines(es, "VServer MaxClients setting invalid.");
                }
                changes->push_back([=] {
                  if (v == nullptr) return;
                  // Held to the end of the closure, so that the old value logged, the new number
                  // and its text change as one step for others that take this lock, such as
                  // bp_vserver_settings_text. The closure keeps a plain pointer, so v must outlive
                  // the call to run.
                  bv::MutexLock hold(&v->access);
                  const std::string id = v->id ? rope_data_const(v->id) : "";
                  const std::string old = lower(v->max_clients_text ? rope_data_const(v->max_clients_text) : "");
                  if (log != nullptr) {
                    // Logged before the assignments below, while the old text is still there.
                    // Existing connections are left alone; the count logged next shows whether the
                    // new limit is already exceeded.
                    server_log(log, LOG_NOTICE, "VServer \"%s\" setting MaxClients changed from %s to %s.", id.c_str(),
                             old.c_str(), lower(value).c_str());
                  server_log(log, LOG_NOTICE, "VServer \"%s\" current connection count is %u.", id.c_str(),
                               v->connection_count);
                  }
                  v->max_clients = n;
                  // The text keeps the client's spelling and letter case. The rope is created on
                  // the first change and reused after that.
                  if (v->max_clients_text == nullptr)
                    v->max_clients_text = rope_create_from_text(value.c_str());
                  else
                    rope_set_text(v->max_clients_text, value.c_str());
                });
                return nullptr;
              });
}

// Applies changes in the order of the text, so a repeated key ends with its last value:
// "MaxClients=5:MaxClients=9" leaves 9.
void run(const std::vector<Change>& changes) {
  for (const Change& change : changes) change();
}

}  // namespace

// The changes run only after the whole text has passed, so one bad item leaves every setting as it
// was. With apply false this is a pure check.
error_stack* bp_server_settings_parse(const char* text, bv_server* server, bv_log* log, bool apply) {
  std::vector<Change> changes;
  if (error_stack* es = server_changes(text, server, log, &changes)) return es;
  if (apply) run(changes);
  return nullptr;
}

error_stack* bp_vserver_settings_parse(const char* text, bp_vserver_t* vserver, bv_log* log, bool apply) {
  std::vector<Change> changes;
  if (error_stack* es = vserver_changes(text, vserver, log, &changes)) return es;
  // With no virtual server the text is still checked, but there is nothing to apply it to.
  if (apply && vserver != nullptr) run(changes);
  return nullptr;
}

// Writes the same key=value:key=value form that server_changes reads. Items without a usable value
// are left out, so with neither server nor log the text holds at most the network log level.
std::string bp_server_settings_text(bv_server* server, bv_log* log) {
  std::string text;
  for (const LevelKey& k : kLevelKeys) {
    int level = k.facility == 0 ? static_cast<int>(bv_network_log_get_level())
                                : log != nullptr ? log_get_level(log, k.facility) : LOG_NO_LEVEL;
    // The same range that server_changes accepts; a level outside it is left out of the text.
    if (level < 0 || level > LOG_SILENCE) continue;
    text += std::string(text.empty() ? "" : ":") + k.key + "=" + log_level_name(level);
  }
  // Another thread may set the limit meanwhile. A relaxed atomic load is enough because no other
  // data is read on the strength of it. Zero means there is no server or no limit to report, and
  // the item is dropped.
  const uint32_t clients = server ? __atomic_load_n(&server->max_clients, __ATOMIC_RELAXED) : 0;
  if (clients != 0) text += std::string(text.empty() ? "" : ":") + "MaxClients=" + std::to_string(clients);
  return text;
}

std::string bp_vserver_settings_text(bp_vserver_t* v) {
  if (v == nullptr) return "";
  // The same lock the MaxClients change holds, so the test and the printing see one value.
  bv::MutexLock hold(&v->access);
  if (v->max_clients == kUnlimited) return "MaxClients=Unlimited";
  return "MaxClients=" + std::to_string(v->max_clients);
}

// ---- Client halves -------------------------------------------------------------

namespace {

// Sends what the caller wrote, then reads the status pair; the transaction
// is ended after a refusal too.
error_stack* finish_request(bv_transact* tr, error_stack* es, const std::function<void()>& on_success = {}) {
  // es carries the result of the caller's writes, so a failure there skips the exchange and is
  // reported as a network error.
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  // Runs after the server has reported success but before tr_end_e, while the reply's channels can
  // still be taken.
  if (on_success) on_success();
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

}  // namespace

error_stack* bp_trans_server_set(bv_transact* tr, const std::string& server_text, const std::string& vserver_text) {
  // Checked locally first, so a malformed text fails here with nothing yet written to the
  // transaction. The null server and log are fine because apply is false.
  if (error_stack* es = bp_server_settings_parse(server_text.c_str(), nullptr, nullptr, false)) return es;
  if (error_stack* es = bp_vserver_settings_parse(vserver_text.c_str(), nullptr, nullptr, false)) return es;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "ServerSet");
  if (!es) es = bp_admin::write_eoc(tr, 1, server_text);
  if (!es) es = bp_admin::write_eoc(tr, 2, vserver_text);
  return finish_request(tr, es);
}

// The dump option goes up on channel 3; the server's text comes back on 2 and the virtual server's
// on 4. Both outputs are cleared first and so stay empty after a failure.
error_stack* bp_trans_server_get(bv_transact* tr, std::string* server_text, bool dump, std::string* vserver_text) {
  server_text->clear();
  if (vserver_text) vserver_text->clear();
  error_stack* es = bp_admin::write_eoc(tr, 3, dump ? "Yes" : "No");
  if (!es) es = tr_write_string_eoc_e(tr, 0, "ServerGet");
  return finish_request(tr, es, [&] {
    *server_text = bp_admin::take(tr, 2);
    // Taken from the channel even when the caller did not ask for it.
    std::string v = bp_admin::take(tr, 4);
    if (vserver_text) *vserver_text = std::move(v);
  });
}

error_stack* bp_trans_server_reopen_logs(bv_transact* tr) {
  return finish_request(tr, tr_write_string_eoc_e(tr, 0, "ServerReopenLogs"));
}

error_stack* bp_trans_set_settings(bv_transact* tr, const bp_settings_array_t* array) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, "SetSettings");
  if (!es) es = bp_settings_array_to_transaction(array, tr);
  // Closes channels 1 to 4 once the array is written; the first failure ends the loop and is
  // handed to finish_request.
  for (uint32_t channel = 1; !es && channel <= 4; ++channel) es = tr_send_eoc_e(tr, channel);
  return finish_request(tr, es);
}

// ---- Server halves -------------------------------------------------------------

int bp_trans_server_set_serve(bv_transact* tr, bv_server* server, bp_vserver_t* vserver, bv_log* server_log,
                              bv_log* tlog) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;
  if (!fatal) {
    const std::string server_text = bp_admin::take(tr, 1), vserver_text = bp_admin::take(tr, 2);
    // Both texts are checked whole before anything changes.
    std::vector<Change> server_side, vserver_side;
    // reply holds the first complaint, and a fault in the virtual server's text also holds back
    // the server's changes. For example, "MaxClients=20" with a bad second text leaves the
    // server's limit untouched.
    reply = server_changes(server_text.c_str(), server, server_log, &server_side);
    if (!reply) reply = vserver_changes(vserver_text.c_str(), vserver, server_log, &vserver_side);
    if (!reply) {
      run(server_side);
      // Without a virtual server its text must still be valid, but its changes are dropped and the
      // request succeeds.
      if (vserver != nullptr) run(vserver_side);
    }
  }
  return bp_trans_serve_end(tr, tlog, fatal, reply, 2, kStatus, kError);
}

int bp_trans_server_get_serve(bv_transact* tr, bv_server* server, bp_vserver_t* vserver, bv_log* server_log,
                              bv_log* tlog) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (!fatal) {
    (void)bp_admin::take(tr, 3);  // the dump option: nothing here to dump
    // A text that cannot be written counts as fatal, not as a refusal; this request has no refusal
    // of its own, hence the null reply below.
    fatal = bp_admin::write_eoc(tr, 2, bp_server_settings_text(server, server_log));
    if (!fatal) fatal = bp_admin::write_eoc(tr, 4, bp_vserver_settings_text(vserver));
  }
  return bp_trans_serve_end(tr, tlog, fatal, nullptr, 0, kStatus, kError);
}

int bp_trans_server_reopen_logs_serve(bv_transact* tr, bv_log* server_log, bv_log* tlog) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;
  // server_log is the log being reopened, while tlog belongs to this exchange. A failed reopen is
  // sent to the client as the reply.
  if (!fatal) reply = log_reopen_file(server_log);
  return bp_trans_serve_end(tr, tlog, fatal, reply, 0, kStatus, kError);
}

int bp_trans_set_settings_serve(bv_transact* tr, bv_log* log, bp_handle* pool) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;
  if (!fatal) {
    bp_settings_array_t* array = bp_settings_array_create();
    // The array is read before the handle is looked at, so a malformed array is reported ahead of
    // a wrong handle.
    reply = bp_settings_array_from_transaction(array, tr);
    // Must come before bp_handle_get_revireraz below, which is reached only with a non-null local
    // handle.
    if (!reply && (pool == nullptr || bp_handle_get_type(pool) != BP_HANDLE_LOCAL))
      reply = errstack_create(BP_ERR_INTERNAL, "Invalid handle type.");
    if (!reply) reply = bp_revireraz_update_settings(bp_handle_get_revireraz(pool), array, log);
    // Reached on success and on every refusal above, so the array is freed exactly once.
    bp_settings_array_destroy(array);
  }
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
}
