// A stand-in of the pool lines (tests only): opens any root directory with
// fixed settings, holds BLOBs in memory and counts open pools and local
// transactions, so that the server's Open, Close, TransactionStart,
// TransactionFinish and the queries can be driven without a pool engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct bp_settings_t;

namespace bp {
class Bnp4Session;
class StreamBlobSession;
}

namespace vvtest {

// Installs the stand-in for pools created from now on (and removes it).
void pool_double_install();
void pool_double_uninstall();
// The BLOB streams every local transaction hands out ("StreamBLOB"); null
// (the default) refuses with code 7. The caller keeps them alive.
void pool_double_set_streams(bp::StreamBlobSession* streams);
// Makes the BNP4 target session of each local transaction that asks for
// one ("BNP4Server"), kept until the transaction ends; null (the default)
// refuses with code 7.
void pool_double_set_bnp4(std::function<std::unique_ptr<bp::Bnp4Session>()> factory);
// Forgets every BLOB and count, the hooks and the hash function.
void pool_double_reset();
// Runs hook on the serving thread whenever a pool is opened (before its
// settings are set).
void pool_double_set_open_hook(std::function<void()> hook);
// The same for every local transaction created (TransactionStart).
void pool_double_set_transaction_hook(std::function<void()> hook);
// The hash function setting opened pools report (kPoolDoubleHash by
// default; 11 is SHA-256).
void pool_double_set_hash(int64_t hash);
// The BLOB tag algorithm (BLOBTag) opened pools report (kPoolDoubleTag by
// default; 0: tags are hashes of the data).
void pool_double_set_blob_tag(int64_t algorithm);
// A BLOB of the pool at root: its tag bytes, reference count, length and
// flags (bit 0 corrupt, bit 5 unfiltered).
void pool_double_add_blob(const std::string& root, const std::string& tag, uint32_t references, uint64_t length,
                          uint32_t flags = 0);
// Pools open now, and local transactions open now, over all roots.
int pool_double_open_pools();
int pool_double_open_transactions();
// Fills s with the settings an opened pool has now (as the Open reply
// carries them), so that an engine stand-in cuts and hashes alike.
void pool_double_fill_settings(bp_settings_t* s);
// The settings every opened pool has (as the Open reply carries them).
inline constexpr int64_t kPoolDoubleParser = 5;
inline constexpr int64_t kPoolDoubleMinimum = 2048;
inline constexpr int64_t kPoolDoubleMean = 8192;
inline constexpr int64_t kPoolDoubleMaximum = 32768;
inline constexpr int64_t kPoolDoubleHash = 0;
inline constexpr int64_t kPoolDoubleTag = 1;
inline constexpr int64_t kPoolDoubleCompression = 7;
inline constexpr uint64_t kPoolDoubleRepository = 4242;

}  // namespace vvtest
