// What the gateway saw and did, written to a record folder for tests:
//
//   ready                 written once the listener accepts connections
//   requests.jsonl        one line per request: seq, conn, method, target, files
//   requests/NNN.http     the request exactly as received, head and body
//   answers/NNN.http      the answer exactly as sent (tunnel answers: the head)
//   events.jsonl          connections, handshakes, sessions, tunnels and their ends
//   counters.json         traffic counters, rewritten while traffic flows
//   frames/T-up.bin       with data.record_frames: the CSTP bytes tunnel T
//   frames/T-down.bin     received from the client and sent to it
//
// Requests hold the lab's test credentials as sent; the folder is private to
// root (0700) and lives only as long as the lab instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo::lab {

// Counters of the whole gateway; bumped by the data path with relaxed adds.
struct Counters {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> handshakeFailures{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> tunnels{0};
  std::atomic<uint64_t> tunnelsActive{0};
  std::atomic<uint64_t> bytesReceived{0};  // CSTP bytes after the tunnel answer, both ways
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> dataFramesReceived{0};
  std::atomic<uint64_t> dataFramesSent{0};
  std::atomic<uint64_t> dpdRequestsReceived{0};
  std::atomic<uint64_t> dpdResponsesSent{0};
  std::atomic<uint64_t> dpdRequestsSent{0};
  std::atomic<uint64_t> dpdResponsesReceived{0};
  std::atomic<uint64_t> keepalivesReceived{0};
  std::atomic<uint64_t> disconnectsReceived{0};
  std::atomic<uint64_t> otherFramesReceived{0};
  std::atomic<uint64_t> badHeaders{0};  // frames not starting "STF" 0x01
  std::atomic<uint64_t> tunWriteErrors{0};
  std::atomic<uint64_t> recordsSent{0};  // SSL_write calls of the tunnel

  nlohmann::json ToJson() const;
};

class Recorder {
 public:
  explicit Recorder(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Saves one exchange; returns its sequence number. Any thread.
  int Exchange(int conn, std::string_view method, std::string_view target, std::string_view request,
               std::string_view answer, const nlohmann::json& extra);
  // Appends {"event": name, ...fields}. Any thread.
  void Event(std::string_view name, nlohmann::json fields);
  // Rewrites counters.json atomically.
  void WriteCounters(const Counters& c);
  void MarkReady(const nlohmann::json& info);
  std::filesystem::path FramesFile(int tunnel, const char* direction);

 private:
  void writeAtomically(const std::string& name, const std::string& text);

  std::filesystem::path dir_;
  std::mutex mu_;
  int seq_ = 0;  // guarded by mu_
};

}  // namespace velmo::lab
