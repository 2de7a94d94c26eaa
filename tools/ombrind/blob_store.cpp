#include "tools/ombrind/blob_store.h"

#include "revireraz/lib/wire/bp_trans_remote_connect.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "common/pgn_data_password.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/cryptmisc.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_trans_remote_connect.h"
#include "tools/ombrind/data_path.h"
#include "tools/ombrind/users.h"

namespace ombrind {
namespace {

constexpr const char* kConfigName = "/revireraz_config.txt";

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The verifier a password method holds of a password: "SHA-" and 40
// digits, or (sha256) "SHA256-" and 64.
std::string verifier_of(const char* password, size_t n, bool sha256) {
  uint8_t digest[32];
  std::string text;
  if (sha256) {
    bv_sha256_repeat(password, n, 2, digest);
    text = "SHA256-" + hex(digest, 32);
  } else {
    bv_sha1_repeat(password, n, 2, digest);
    text = "SHA-" + hex(digest, 20);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return text;
}

// The verifier the password methods of `bytes` password bytes hold of the
// data connection password.
std::string verifier(size_t password_bytes) {
  char password[64];
  size_t n = pgn_data_connection_password_for(password_bytes, password, sizeof password);
  std::string text = verifier_of(password, n, password_bytes == 32);
  OPENSSL_cleanse(password, sizeof password);
  return text;
}

constexpr const char* kAdminSecretName = "/admin.secret";

// The security item of the administration virtual server.
std::string admin_security(const std::string& secret) {
  return "SHA256-AES256:" + verifier_of(secret.data(), secret.size(), true);
}

std::string admin_block(const std::string& secret) {
  return "-----(BeginVirtualServer)-----\n"
         "ID " + std::string(kAdminVserver) + "\n"
         "Desc Administration\n"
         "Security " + admin_security(secret) + "\n"
         "-----(EndVirtualServer)-----\n";
}

// ROOT/admin.secret, made on the first start: 32 bytes of the system's
// random source as 64 hexadecimal digits, mode 0600.
bool ensure_admin_secret(const std::string& root, std::string* secret, std::string* err) {
  const std::string path = root + kAdminSecretName;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return read_admin_secret(root, secret, err);
  uint8_t bytes[32];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    *err = std::string("cannot read the system's random source: ") + strerror(errno);
    return false;
  }
  *secret = hex(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  const std::string line = *secret + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *err = "cannot write " + path;
    unlink(path.c_str());
  }
  return ok;
}

// A path in a configuration value: "$" stands for itself as "$$".
std::string value(const std::string& path) {
  std::string out;
  for (char c : path) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_whole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return !in.bad();
}

constexpr const char* kTlsMethod = "TLS-SHA256-AES256:";

// ",TLS-SHA256-AES256:..." naming the certificates when dir/tls (dir ends
// with '/') holds them; empty otherwise.
std::string tls_item(const std::string& dir) {
  std::string tls = dir + "tls/";
  if (!file_exists(tls + "cacert.pem") || !file_exists(tls + "cert.pem") || !file_exists(tls + "key.pem")) return "";
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string item = ",";
  item += kTlsMethod;
  item += value(tls + "cacert.pem");
  item += ':';
  item += value(tls + "cert.pem");
  item += ':';
  item += value(tls + "key.pem");
  if (file_exists(tls + "crl.pem")) item += ":" + value(tls + "crl.pem");
  return item;
}

// The line of text starting with `key` at or after `from` and before `end`
// (npos: none): [start of its value, end of line) without a line end's
// carriage return (a file edited elsewhere).
std::pair<size_t, size_t> line_value(const std::string& text, const std::string& key, size_t from, size_t end) {
  for (size_t at = from; at < end && at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    if (text.compare(at, key.size(), key) == 0) {
      const size_t value = at + key.size();
      return {value, eol > value && text[eol - 1] == '\r' ? eol - 1 : eol};
    }
    at = eol + 1;
  }
  return {std::string::npos, std::string::npos};
}

// What an earlier start wrote from its own arguments follows this start's:
// the listen address (a server moved to another address would otherwise
// leave its data connections on the old one), the verifiers of the data
// connection password (a password chosen later would otherwise be
// refused) and the TLS method of "ost" (certificates put in DIR/tls after
// the first start would otherwise run MI under TLS and refuse every file's
// data connection). The rest is kept as written or edited; a wildcard
// listen address stays. Returns what changed ("" when nothing did).
std::string follow_start(std::string* text, const std::string& dir, const std::string& listen_ip,
                         const std::string& admin_secret) {
  std::string& t = *text;
  std::string changed;
  auto note = [&](const std::string& what) { changed += (changed.empty() ? "" : ", ") + what; };
  auto [ip_at, ip_end] = line_value(t, "ListenIP ", 0, t.find("-----(EndMasterServer)-----"));
  if (ip_at != std::string::npos) {
    const std::string ip = t.substr(ip_at, ip_end - ip_at);
    if (ip != listen_ip && ip != "*" && ip != "0.0.0.0" && ip != "::") {
      t.replace(ip_at, ip_end - ip_at, listen_ip);
      note("ListenIP now " + listen_ip);
    }
  }
  // The password methods' verifiers follow the data connection password.
  const std::string long_verifier = verifier(32), short_verifier = verifier(8);
  bool renewed = false;
  for (size_t from = 0;;) {
    auto [at, end] = line_value(t, "Security ", from, t.size());
    if (at == std::string::npos) break;
    // The administration virtual server holds the verifier of its own secret.
    const size_t block = t.rfind("-----(BeginVirtualServer)-----", at);
    const size_t block_end = block == std::string::npos ? block : t.find("-----(EndVirtualServer)-----", block);
    if (block != std::string::npos && block_end != std::string::npos && block_end > at) {
      auto [id_at, id_end] = line_value(t, "ID ", block, at);
      if (id_at != std::string::npos && t.compare(id_at, id_end - id_at, kAdminVserver) == 0) {
        const std::string items = admin_security(admin_secret);
        if (items != t.substr(at, end - at)) {
          t.replace(at, end - at, items);
          note("verifier of the administration secret renewed");
        }
        from = at + items.size();
        continue;
      }
    }
    std::string items;
    bool first = true;
    for (size_t i = at;; first = false) {
      size_t comma = t.find(',', i);
      if (comma == std::string::npos || comma > end) comma = end;
      std::string item = t.substr(i, comma - i);
      const std::string method = item.substr(0, item.find(':'));
      if (method == "SHA256-AES256" || method == "SHA256-None") item = method + ":" + long_verifier;
      if (method == "SHA-AES" || method == "SHA-None") item = method + ":" + short_verifier;
      items += (first ? "" : ",") + item;
      if (comma == end) break;
      i = comma + 1;
    }
    if (items != t.substr(at, end - at)) {
      t.replace(at, end - at, items);
      renewed = true;
    }
    from = at + items.size();
  }
  if (renewed) note("verifiers of the data connection password renewed");
  // A configuration written before there was an administration virtual
  // server gets one.
  bool has_admin = false;
  for (size_t block = t.find("-----(BeginVirtualServer)-----"); block != std::string::npos && !has_admin;
       block = t.find("-----(BeginVirtualServer)-----", block + 1)) {
    auto [id_at, id_end] = line_value(t, "ID ", block, t.find("-----(EndVirtualServer)-----", block));
    has_admin = id_at != std::string::npos && t.compare(id_at, id_end - id_at, kAdminVserver) == 0;
  }
  const size_t config_end = t.find("=====(EndRevirerazServerConfigV1)=====");
  if (!has_admin && config_end != std::string::npos) {
    t.insert(config_end, admin_block(admin_secret));
    note("virtual server \"" + std::string(kAdminVserver) + "\" added");
  }
  const std::string tls = tls_item(dir);
  if (!tls.empty()) {
    for (size_t block = t.find("-----(BeginVirtualServer)-----"); block != std::string::npos;
         block = t.find("-----(BeginVirtualServer)-----", block + 1)) {
      const size_t block_end = t.find("-----(EndVirtualServer)-----", block);
      auto [id_at, id_end] = line_value(t, "ID ", block, block_end);
      if (id_at == std::string::npos || t.compare(id_at, id_end - id_at, "ost") != 0) continue;
      auto [sec_at, sec_end] = line_value(t, "Security ", block, block_end);
      if (sec_at != std::string::npos && t.substr(sec_at, sec_end - sec_at).find(kTlsMethod) == std::string::npos) {
        t.insert(sec_end, tls);
        note("TLS-SHA256-AES256 added to ost");
      }
      break;
    }
  }
  return changed;
}

}  // namespace

bool read_admin_secret(const std::string& root, std::string* secret, std::string* err) {
  const std::string path = root + kAdminSecretName;
  std::string text;
  if (!read_private_file(path, &text, err)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const bool ok = text.size() >= 16 && text.find_first_of(" \t\r\n") == std::string::npos;
  if (ok) *secret = text;
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) *err = path + " must hold one line, the secret (16 characters or more), without blanks";
  return ok;
}

bool blob_store_config_text(const std::string& root, const std::string& listen_ip, const std::string& admin_secret,
                            std::string* text, std::string* err) {
  // Security items lose blanks and split at commas and colons.
  if (root.empty() || root[0] != '/' || root.find_first_of(" ,:\t\r\n") != std::string::npos) {
    *err = "the root directory \"" + root + "\" must be absolute and hold no blank, comma or colon";
    return false;
  }
  std::string dir = root.back() == '/' ? root : root + "/";
  std::string security_ost = "SHA256-AES256:" + verifier(32) + ",SHA-AES:" + verifier(8) + ",SHA256-None:" +
                             verifier(32) + tls_item(dir);
  *text =
      "# Blob-store service of the stand-in server, written on its first start.\n"
      "=====(BeginRevirerazServerConfigV1)=====\n"
      "-----(BeginMasterServer)-----\n"
      "Arguments None\n"
      "ListenIP " + listen_ip + "\n"
      "ServerIP *\n"
      "ClientIP *\n"
      "Port 1062\n"
      "MaxClients 256\n"
      "MemoryLimit None\n"
      "ServerDir " + value(dir) + "\n"
      "LogFile " + value(dir + "blobstore.log") + "\n"
      "PIDFile " + value(dir + "blobstore.pid") + "\n"
      "User *\n"
      "Group *\n"
      "TimeoutMillisecs 30000\n"
      "NeedsSuper No\n"
      "AdminEmail root@localhost\n"
      "-----(EndMasterServer)-----\n"
      "-----(BeginDefaultSettings)-----\n"
      "Enabled Yes\n"
      "Domain None\n"
      "DomainAlias None\n"
      "ServerIP *\n"
      "ClientIP *\n"
      "Compression *\n"
      "BPRootDir " + value(dir + "pool/") + "\n"
      "User *\n"
      "Group *\n"
      "TimeoutMillisecs 30000\n"
      "AdminEmail root@localhost\n"
      "FileWriteRoot " + value(dir + "files/") + "\n"
      "-----(EndDefaultSettings)-----\n"
      "-----(BeginVirtualServer)-----\n"
      "ID ost\n"
      "Desc Object store\n"
      "Security " + security_ost + "\n"
      "-----(EndVirtualServer)-----\n"
      "-----(BeginVirtualServer)-----\n"
      "ID ost-no-encrypt\n"
      "Desc Object store without link encryption\n"
      "Security SHA-None:" + verifier(8) + "\n"
      "-----(EndVirtualServer)-----\n" +
      admin_block(admin_secret) +
      "=====(EndRevirerazServerConfigV1)=====\n";
  return true;
}

bool load_replication_targets(const std::string& root, std::vector<std::string>* targets, std::string* err) {
  targets->clear();
  const std::string path = root + "/replication_targets.txt";
  std::string text;
  if (!read_whole(path, &text)) {
    if (access(path.c_str(), F_OK) != 0) return true;
    *err = "cannot read " + path;
    return false;
  }
  std::string problem;
  if (!bp_replication_targets_parse(text, targets, &problem)) {
    *err = path + ": " + problem;
    return false;
  }
  return true;
}

bool load_data_connection_password(const std::string& root, std::string* err) {
  const std::string path = root + "/data_connection_password";
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    pgn_set_data_connection_password("");
    return true;
  }
  std::string text;
  if (!read_private_file(path, &text, err)) return false;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const bool ok = !text.empty() && text.find_first_of(" \t\r\n") == std::string::npos;
  if (ok) pgn_set_data_connection_password(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) *err = path + " must hold one line, the password, without blanks";
  return ok;
}

bool write_blob_store_config(const std::string& root, const std::string& listen_ip, std::string* err) {
  std::string path = root + kConfigName;
  std::string admin_secret;
  if (!ensure_admin_secret(root, &admin_secret, err)) return false;
  if (access(path.c_str(), F_OK) == 0) {
    std::string text;
    if (!read_whole(path, &text)) {
      *err = "cannot read " + path + ": " + strerror(errno);
      return false;
    }
    const std::string changed =
        follow_start(&text, root.back() == '/' ? root : root + "/", listen_ip, admin_secret);
    if (changed.empty()) return true;
    if (!write_synced(path, text)) {
      *err = "cannot rewrite " + path + ": " + strerror(errno);
      return false;
    }
    fprintf(stderr, "ombrind: %s: %s\n", path.c_str(), changed.c_str());
    return true;
  }
  std::string text;
  if (!blob_store_config_text(root, listen_ip, admin_secret, &text, err)) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *err = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *err = "cannot write " + path;
    unlink(path.c_str());
    return false;
  }
  for (const char* sub : {"/pool", "/files"}) mkdir((root + sub).c_str(), 0700);
  return true;
}

// Chosen by measurement (bench/compress_bench.sh, figures in the README).
const uint32_t kDefaultPoolCompression = BV_COMPRESS_FAST_GZIP;

bool parse_pool_compression(const char* name, uint32_t* algorithm) {
  const uint32_t n = bv_compress_algorithm_from_name(name);
  switch (n) {
    case BV_COMPRESS_NONE:
    case BV_COMPRESS_LZJB:
    case BV_COMPRESS_TOOFAST:
    case BV_COMPRESS_FAST_GZIP:
    case BV_COMPRESS_GZIP:
    case BV_COMPRESS_BZIP2:
      *algorithm = n;
      return true;
    default:
      return false;
  }
}

namespace {

constexpr uint32_t kSettingCompressionFunction = 5;

// An existing pool keeps the compression it was made with; one asked for
// that differs is reported, not taken.
void note_kept_compression(const std::string& pool, int64_t asked) {
  if (asked < 0) return;
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  bp_settings_t* settings = bp_settings_create();
  error_stack* es = bp_settings_load(nullptr, log, settings, bp_revireraz_settings_file_path(pool.c_str()).c_str());
  if (es != nullptr) {
    errstack_destroy(es);
  } else {
    const int64_t kept = bp_settings_get_int(settings, kSettingCompressionFunction);
    if (kept != asked) {
      const char* name = bv_compress_algorithm_name(static_cast<uint32_t>(kept));
      fprintf(stderr,
              "ombrind: the pool at %s keeps the compression it was made with (%s); --pool-compression applies to "
              "a new pool only\n",
              pool.c_str(), name != nullptr ? name : "unknown");
    }
  }
  bp_settings_destroy(settings);
  log_destroy(log);
}

}  // namespace

namespace {

// The settings text of a --new-pool-settings file read into settings.
bool apply_settings_file(const std::string& path, bp_settings_t* settings, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read the settings file " + path + ": " + strerror(errno);
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A settings text is a few KiB of text; anything else is not one.
  constexpr size_t kMaxSettingsText = 1 << 20;
  if (text.size() > kMaxSettingsText || text.find('\0') != std::string::npos) {
    *err = "the settings file " + path + " is not a settings text";
    return false;
  }
  error_stack* es = bp_settings_parse_text_into(text.c_str(), settings);
  if (es == nullptr) return true;
  *err = "the settings file " + path + ": " + errstack_to_text(es, kErrstackSingleLine);
  errstack_destroy(es);
  return false;
}

}  // namespace

bool prepare_pool(const std::string& root, std::string* err, bool reference_counts, int64_t compression,
                  const std::string& settings_path) {
  bp_revireraz_allow_local(true);
  const std::string pool = (root.back() == '/' ? root : root + "/") + "pool/";
  struct stat st {};
  if (stat((pool + "admin").c_str(), &st) == 0) {
    note_kept_compression(pool, compression);
    if (!settings_path.empty())
      fprintf(stderr, "ombrind: the pool at %s keeps the settings it was made with; --new-pool-settings applies to "
              "a new pool only\n", pool.c_str());
    return true;
  }
  bp_settings_t* settings = bp_settings_create();
  bp_settings_set_int(settings, kSettingCompressionFunction, compression >= 0 ? compression : kDefaultPoolCompression);
  if (!reference_counts) {
    constexpr uint32_t kSettingReferenceCounting = 8;
    bp_settings_set_int(settings, kSettingReferenceCounting, 0);
    // Room for a second BLOB sub-tree: liberation reads one sub-tree while
    // stores go on into another.
    constexpr uint32_t kSettingBlobTreeMaximumSubTrees = 165;
    bp_settings_set_int(settings, kSettingBlobTreeMaximumSubTrees, 4);
  }
  // sha256 rather than the default MD5: a crafted MD5 collision would let
  // one file's blocklet stand in for another's.
  constexpr uint32_t kSettingHashFunction = 6;
  bp_settings_set_int(settings, kSettingHashFunction, 11);
  // Index cycles held whole in memory: menu lookups and new entries then
  // cost no disk I/O on the storing thread (on disk, every write cache
  // flush reads and rewrites a whole cycle). When memory runs short the
  // pool rolls cycles down to hybrid and disk mode one at a time; a crash
  // loses only entries of the index, a hint the matcher checks against
  // the clusters, never stored data.
  constexpr uint32_t kSettingIndexCacheMode = 13;
  constexpr int64_t kIndexCacheMemory = 2;
  bp_settings_set_int(settings, kSettingIndexCacheMode, kIndexCacheMemory);
  // Eight cycles from the start (4 MiB, in memory): room for a few GiB of
  // blocklets before the first split, whose cycle writes would otherwise
  // land on the storing thread every few hundred MiB of new data.
  constexpr uint32_t kSettingIndexMinSize = 79;
  constexpr int64_t kIndexMinSize = 4 << 20;
  bp_settings_set_int(settings, kSettingIndexMinSize, kIndexMinSize);
  // For cycles rolled down to hybrid: a bitmap large enough that a new key
  // almost never passes it (one in a million at a full cycle instead of one
  // in 1400; each false hit costs a direct bucket read), and a write cache
  // four times the default, so a whole cycle is reread and rewritten about
  // every 5000 new entries rather than every 1400.
  constexpr uint32_t kSettingBitmapSize = 88;
  constexpr int64_t kBitmapSize = 128 << 10;
  bp_settings_set_int(settings, kSettingBitmapSize, kBitmapSize);
  constexpr uint32_t kSettingIndexCycleWriteCacheSize = 19;
  constexpr int64_t kIndexCycleWriteCacheSize = 64 << 10;
  bp_settings_set_int(settings, kSettingIndexCycleWriteCacheSize, kIndexCycleWriteCacheSize);
  // Cluster numbers are taken 128 at a time (the most allowed), each batch
  // entered in the session journal with one synced write. That write's
  // sync waits behind the body writes already queued on the disk, so with
  // small batches the storing thread stalled there every few clusters and
  // the client waited for its menu replies; numbers a store did not use
  // are given back at its flush.
  constexpr uint32_t kSettingClusterAllocateBatchCount = 91;
  bp_settings_set_int(settings, kSettingClusterAllocateBatchCount, 128);
  // Cluster writes waiting for the disk, at most: 128 MiB (sixteen 8 MiB
  // bodies) rather than 40, so a burst of new data is taken while earlier
  // bodies are still being written. The finish of a store still waits for
  // every write of its clusters.
  constexpr uint32_t kSettingClusterQueueSize = 27;
  bp_settings_set_int(settings, kSettingClusterQueueSize, int64_t{128} << 20);
  // Cluster bodies through the page cache rather than direct I/O: a store
  // hands its bodies to memory and the disk takes them behind it (each
  // body's write-back starts at once, and every flush of the cluster queue,
  // so every commit, syncs the bodies written since), and reads of recent
  // data are served from memory. Direct writes waited for the disk on the
  // storing thread.
  constexpr uint32_t kSettingDirectIO = 52;
  bp_settings_set_int(settings, kSettingDirectIO, 0);
  // BLOB index nodes of 2 KiB rather than 8: each new BLOB commits one
  // leaf and the index header, each through the journal and then in place,
  // so a small file's index commit writes a quarter of the bytes (about
  // 14 KB rather than 40 for a 16 KiB file); a leaf still holds about
  // fifteen BLOBs.
  constexpr uint32_t kSettingBlobIndexNodeSize = 73;
  bp_settings_set_int(settings, kSettingBlobIndexNodeSize, 2048);
  if (!settings_path.empty() && !apply_settings_file(settings_path, settings, err)) {
    bp_settings_destroy(settings);
    return false;
  }
  error_stack* es = bp_revireraz_create_pool(pool.c_str(), settings, nullptr);
  bp_settings_destroy(settings);
  if (es == nullptr) return true;
  *err = "cannot create the pool at " + pool + ": " + errstack_to_text(es, kErrstackSingleLine);
  errstack_destroy(es);
  return false;
}

int print_pool_stats(const std::string& root, FILE* out) {
  const std::string pool = (root.back() == '/' ? root : root + "/") + "pool/";
  const std::string path = pool + "admin/statistics.dat";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "ombrind: no pool at %s (a first start of the server without --no-pool makes it)\n", pool.c_str());
    return 1;
  }
  // A damaged file is reported by the load's warning on standard error.
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  bp_statistics_t* stats = bp_statistics_create();
  error_stack* es = bp_statistics_load(stats, log, path.c_str());
  int rc = 0;
  if (es != nullptr) {
    fprintf(stderr, "ombrind: %s", errstack_to_text(es, kErrstackDisplay));
    errstack_destroy(es);
    rc = 1;
  } else {
    char name[BP_STAT_NAME_MAX + 1];
    for (uint32_t id = 0; id < BP_STAT_COUNT; ++id)
      if (bp_statistics_name(id, name)) fprintf(out, "%s %lld\n", name, static_cast<long long>(bp_statistics_get(stats, id)));
  }
  bp_statistics_destroy(stats);
  log_destroy(log);
  return rc;
}

int run_blob_store(const std::string& root, const bp_server_limits& limits) {
  std::string path = root + kConfigName;
  linemac* macros = lm_create();
  bp_config_t* config = nullptr;
  error_stack* es = bp_config_load(path.c_str(), macros, &config);
  lm_destroy(macros);
  if (es) {
    fprintf(stderr, "ombrind: %s", errstack_to_text(es, kErrstackDisplay));
    errstack_destroy(es);
    return 1;
  }
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  o_stream* messages = os_create();
  os_att_file(messages, file_get_console(FILE_CONSOLE_STDERR));
  es = bp_server_run(config, log, messages, false, &limits);
  int rc = 0;
  if (es) {
    fprintf(stderr, "ombrind: blob-store service: %s", errstack_to_text(es, kErrstackDisplay));
    errstack_destroy(es);
    rc = 1;
  }
  os_destroy(messages);
  log_destroy(log);
  bp_config_destroy(config);
  return rc;
}

}  // namespace ombrind
