// The DTLS side is not built yet: the offer is announced, nothing answers it.
#include "dtls_server.h"
#include "logger/logger.h"

namespace velmo::lab {

namespace {

class NoDtlsServer : public DtlsServer {
 public:
  explicit NoDtlsServer(Recorder& r) : recorder_(r) {}
  base::Status Start() override {
    recorder_.Event("dtls_unavailable", {{"reason", "no DTLS server in this build"}});
    logger::Info("dtls offered but no DTLS server is built; clients fall back to TLS");
    return {};
  }
  void Stop() override {}

 private:
  Recorder& recorder_;
};

}  // namespace

std::unique_ptr<DtlsServer> MakeDtlsServer(const Scenario&, Registry&, Recorder& recorder, Counters&) {
  return std::make_unique<NoDtlsServer>(recorder);
}

}  // namespace velmo::lab
