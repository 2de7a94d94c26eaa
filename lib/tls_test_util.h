// Test helper: certificate authorities and certificates made by the openssl
// command at test set-up, laid out as TLS certificate directories
// (cacert.pem, cert.pem, key.pem).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tlstest {

namespace fs = std::filesystem;

inline void run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A scratch directory holding one or more CAs and the certificates they
// sign; removed with the object.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/vvtlsXXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
  }
  ~Pki() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& root() const { return root_; }

  // A self-signed CA named `name` (files NAME.key, NAME.pem).
  void make_ca(const std::string& name) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + p(name + ".key") +
        " -out " + p(name + ".pem"));
  }

  // A certificate signed by `ca` for the given IP addresses (usable by a
  // client and a server), with its key (files NAME.key, NAME.pem).
  void make_cert(const std::string& name, const std::string& ca, const std::vector<std::string>& ips) {
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < ips.size(); ++i) san += (i ? ",IP:" : "IP:") + ips[i];
    std::ofstream(p(name + ".ext")) << san << "\nbasicConstraints=CA:FALSE\n"
                                    << "keyUsage=digitalSignature,keyEncipherment\n"
                                    << "extendedKeyUsage=serverAuth,clientAuth\n";
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + p(name + ".key") + " -out " +
        p(name + ".csr"));
    run("openssl x509 -req -days 2 -in " + p(name + ".csr") + " -CA " + p(ca + ".pem") + " -CAkey " +
        p(ca + ".key") + " -CAcreateserial -extfile " + p(name + ".ext") + " -out " + p(name + ".pem"));
  }

  // A certificate directory at `dir` (created): the CA that the peer must
  // chain to, this side's certificate, and a key (by default its own).
  void make_dir(const std::string& dir, const std::string& trust_ca, const std::string& cert,
                const std::string& key = "") const {
    fs::create_directories(dir);
    fs::copy_file(p(trust_ca + ".pem"), dir + "/cacert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(p(cert + ".pem"), dir + "/cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(p((key.empty() ? cert : key) + ".key"), dir + "/key.pem", fs::copy_options::overwrite_existing);
    chmod((dir + "/key.pem").c_str(), 0600);
  }

  std::string p(const std::string& file) const { return root_ + "/" + file; }

 private:
  std::string root_;
};

}  // namespace tlstest
