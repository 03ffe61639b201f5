/*
 * Turns live counters, HTTP exchanges and events into files under one folder. Exchanges and events
 * are appended as JSON lines, while the counters and the ready mark are replaced as a whole
 * through a temporary file. One mutex covers the sequence number and the writes made here, so
 * connection threads can share a single Recorder.
 */
#include "recorder.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/core.h>

namespace velmo::lab {

namespace fs = std::filesystem;

// Each counter is loaded on its own, so the result is no snapshot of one instant: a frame may
// already be counted while its bytes are not.
nlohmann::json Counters::ToJson() const {
  auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {
      {"connections", v(connections)},
      {"handshake_failures", v(handshakeFailures)},
      {"requests", v(requests)},
      {"tunnels", v(tunnels)},
      {"tunnels_active", v(tunnelsActive)},
      {"bytes_received", v(bytesReceived)},
      {"bytes_sent", v(bytesSent)},
      {"frames_received", v(framesReceived)},
      {"frames_sent", v(framesSent)},
      {"data_frames_received", v(dataFramesReceived)},
      {"data_frames_sent", v(dataFramesSent)},
      {"dpd_requests_received", v(dpdRequestsReceived)},
      {"dpd_responses_sent", v(dpdResponsesSent)},
      {"dpd_requests_sent", v(dpdRequestsSent)},
      {"dpd_responses_received", v(dpdResponsesReceived)},
      {"keepalives_received", v(keepalivesReceived)},
      {"disconnects_received", v(disconnectsReceived)},
      {"other_frames_received", v(otherFramesReceived)},
      {"bad_headers", v(badHeaders)},
      {"tun_write_errors", v(tunWriteErrors)},
      {"records_sent", v(recordsSent)},
  };
}

namespace {

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void appendLine(const fs::path& p, const nlohmann::json& j) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  // Invalid UTF-8, which a client can put into a request target, would make a plain dump throw.
  // The replace handler writes a substitute character instead and keeps the line.
  f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

Recorder::Recorder(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_ / "requests");
  fs::create_directories(dir_ / "answers");
  fs::create_directories(dir_ / "frames");
  ::chmod(dir_.c_str(), 0700);
}

int Recorder::Exchange(int conn, std::string_view method, std::string_view target, std::string_view request,
                       std::string_view answer, const nlohmann::json& extra) {
  // Held over numbering, both files and the line, so that lines appear in seq order and a line is
  // added only after its files were written.
  std::lock_guard lock(mu_);
  int seq = ++seq_;
  // Padded to three digits: 7 gives "007.http", and 1000 simply grows to "1000.http".
  std::string name = fmt::format("{:03}.http", seq);
  writeFile(dir_ / "requests" / name, request);
  writeFile(dir_ / "answers" / name, answer);
  nlohmann::json line = {{"seq", seq},
                         {"conn", conn},
                         {"method", std::string(method)},
                         {"target", std::string(target)},
                         {"request", "requests/" + name},
                         {"answer", "answers/" + name}};
  // A key in extra that is also set above replaces that value.
  if (extra.is_object()) line.update(extra);
  appendLine(dir_ / "requests.jsonl", line);
  return seq;
}

void Recorder::Event(std::string_view name, nlohmann::json fields) {
  nlohmann::json line = {{"event", std::string(name)}};
  if (fields.is_object()) line.update(fields);
  std::lock_guard lock(mu_);
  appendLine(dir_ / "events.jsonl", line);
}

void Recorder::writeAtomically(const std::string& name, const std::string& text) {
  // The temporary file lies in the same folder, so the rename replaces the target in one step and
  // a reader finds either the old text or the new one. Its name is fixed, so callers must hold
  // mu_.
  fs::path tmp = dir_ / (name + ".tmp");
  writeFile(tmp, text);
  fs::rename(tmp, dir_ / name);
}

void Recorder::WriteCounters(const Counters& c) {
  std::lock_guard lock(mu_);
  writeAtomically("counters.json", c.ToJson().dump(2) + "\n");
}

void Recorder::MarkReady(const nlohmann::json& info) {
  std::lock_guard lock(mu_);
  writeAtomically("ready", info.dump() + "\n");
}

// Only builds the path, such as frames/3-up.bin. It needs no lock because dir_ does not change
// after construction.
fs::path Recorder::FramesFile(int tunnel, const char* direction) {
  return dir_ / "frames" / fmt::format("{}-{}.bin", tunnel, direction);
}

}  // namespace velmo::lab
