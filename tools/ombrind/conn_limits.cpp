#include "tools/ombrind/conn_limits.h"

namespace ombrind {

Admission::Verdict Admission::accept(const std::string& peer) {
  // The per-peer rule comes first: a peer over its share must not even
  // take a busy record.
  if (unauthenticated(peer) >= limits_.max_unauth_per_peer) {
    peer_refusals_++;
    return Verdict::kPeerCap;
  }
  if (admitted_ >= limits_.max_connections) {
    busy_refusals_++;
    return Verdict::kBusy;
  }
  admitted_++;
  unauth_[peer]++;
  return Verdict::kAdmit;
}

void Admission::authenticated(const std::string& peer) {
  auto it = unauth_.find(peer);
  if (it == unauth_.end()) return;
  if (--it->second == 0) unauth_.erase(it);
}

void Admission::login_lost(const std::string& peer) { unauth_[peer]++; }

void Admission::closed(const std::string& peer, bool authenticated) {
  if (admitted_ > 0) admitted_--;
  if (!authenticated) this->authenticated(peer);
}

int Admission::unauthenticated(const std::string& peer) const {
  auto it = unauth_.find(peer);
  return it == unauth_.end() ? 0 : it->second;
}

}  // namespace ombrind
