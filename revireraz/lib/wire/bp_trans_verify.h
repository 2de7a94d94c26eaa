// The verification requests (client and server halves):
//
//   Verify         2 action (decimal text).
//                  Reply: status pair 0/1; 2 status text.
//   Verify2        3 wait flag "Yes"/"No"; 4 cluster list (decimal numbers
//                  joined by ',', only when clusters are given); 1 action
//                  (decimal text), written last; no EOT yet. While the run
//                  lasts the client may write the cancel byte 'C' on 2.
//                  Reply: status pair 0/1; 2 status text, its channel ended
//                  when the run is over; then the client sends its EOT.
//   VerifyBLOB     1 tag bytes. Reply: status pair 0/1; 2 "Valid" or "Fail".
//   VerifyCluster  2 action (4096 or 8192; empty: 4096); 1 cluster number;
//                  3 wait flag ("No", "Yes"; empty: yes).
//                  Reply: status pair 0/1; 2 status text.
// Status texts: "OK" 0, "Corrupt" 1, "Error" 2, "Requested" 3 (a cluster
// check queued without waiting). Each channel is written and closed.
//
// Refusals: an action text that is no unsigned 32-bit decimal, or a bad
// cluster list, wait flag or cluster number, is logged ("Invalid verify
// action value.", "Invalid wait verify value.") and ends the connection;
// Verify2 still answers first, with code 8 in its status pair and "Error".
// An action word the engine would not run as asked (bp_verify_check_actions)
// is answered with code 8 and "Error" and the connection goes on.
//
// Verify2 runs the verification on a foundation thread "Verify" that
// shares the handler thread's cancel flag; the handler watches the
// connection every 250 ms, and a 'C' (or a broken connection) sets the
// observation "Cancel Transaction" to "TRUE", which the run's next
// progress step turns into code 10017.
//
// Everything runs on the thread that owns the transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_session_handle;
struct bv_log;
struct bv_transact;
struct error_stack;

// The status of a reply text: "OK" 0, "Corrupt" 1, "Requested" 3 when
// requested_allowed, anything else 2.
uint32_t bp_trans_verify_status_from_text(const std::string& text, bool requested_allowed);
// The wire text of a status ("Error" for unknown values).
const char* bp_trans_verify_status_wire_text(uint32_t status);

// ---- What a server takes from a request ----

struct bp_verify_request {
  uint32_t action = 0;
  bool flag = false;  // Verify2: skip compaction ("Yes"); VerifyCluster: wait
  bool with_clusters = false;
  std::vector<uint32_t> clusters;
  uint32_t number = 0;  // VerifyCluster
};
// Verify2's channels 1, 3 and 4 (texts as received). Code 8 for an action
// that is no valid decimal word or a bad cluster list (*end: the connection
// ends after the answer), or for a word the engine refuses
// (bp_verify_check_actions; the connection goes on).
[[nodiscard]] error_stack* bp_trans_verify2_parse(const std::string& action, const std::string& wait,
                                                  const std::string& list, bp_verify_request* out, bool* end);
// VerifyCluster's channels 2, 1 and 3: code 8 "Invalid verify action
// value." or "Invalid wait verify value." (the connection ends).
[[nodiscard]] error_stack* bp_trans_verify_cluster_parse(const std::string& action, const std::string& number,
                                                         const std::string& wait, bp_verify_request* out);

// ---- Client halves ----

// *status starts at 2; a refusal in the status pair is returned.
[[nodiscard]] error_stack* bp_trans_verify(bv_transact* tr, uint32_t action, uint32_t* status);
// clusters: NULL or non-empty.
[[nodiscard]] error_stack* bp_trans_verify2_start(bv_transact* tr, uint32_t action, bool wait,
                                                  const std::vector<uint32_t>* clusters);
// Receives what has arrived (never waits); *running until the server ended
// channel 2.
[[nodiscard]] error_stack* bp_trans_verify2_poll(bv_transact* tr, bool* running);
// Waits up to wait_us for the next parcel (the wait a poller sleeps in).
[[nodiscard]] error_stack* bp_trans_verify2_wait(bv_transact* tr, int64_t wait_us, bool* running);
[[nodiscard]] error_stack* bp_trans_verify2_cancel(bv_transact* tr);
// Ends the conversation; *status starts at 2. The server's refusal or run
// error is returned (the status says "Error" then).
[[nodiscard]] error_stack* bp_trans_verify2_finish(bv_transact* tr, uint32_t* status);
// Start, poll every 250 ms, honour bp_check_cancelled (sends 'C'), finish.
// A cancellation is no error: *status is 2.
[[nodiscard]] error_stack* bp_trans_verify2_request(bv_transact* tr, uint32_t action, bool wait,
                                                    const std::vector<uint32_t>* clusters, uint32_t* status);
// *valid starts false.
[[nodiscard]] error_stack* bp_trans_verify_blob(bv_transact* tr, const uint8_t* tag, uint64_t length, bool* valid);
[[nodiscard]] error_stack* bp_trans_verify_cluster(bv_transact* tr, uint32_t action, uint32_t number, bool wait,
                                                   uint32_t* status);

// ---- Server halves (handler results of the server loop: 0 done, 1 done
// after a refusal, 2 end the connection) ----

int bp_trans_verify_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_verify2_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_verify_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_verify_cluster_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);

// ---- Front ends on a session (local: the engine; remote: the requests) ----

// Verify2 when the server has the feature, else Verify with the action
// only (logging that the skip-compact flag and the cluster list are not
// passed on).
[[nodiscard]] error_stack* bp_handle_verify(bp_session_handle* session, bv_log* log, uint32_t actions,
                                            bool skip_compact, const std::vector<uint32_t>* clusters,
                                            uint32_t* status);
[[nodiscard]] error_stack* bp_handle_verify_blob(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                 uint64_t length, bool* valid);
[[nodiscard]] error_stack* bp_handle_verify_cluster(bp_session_handle* session, bv_log* log, uint32_t number,
                                                    uint32_t action, bool wait, uint32_t* status);
